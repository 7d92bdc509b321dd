// Where the log of a launch goes: the terminal until the tool takes it, and
// a small file of this user's throughout.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/commands.h"
#include "platform/files.h"
#include "platform/io.h"

namespace quorvex::cmd {

using platform::Fail;

namespace {

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

LaunchLog::LaunchLog(std::string path, size_t cap)
    : path_(std::move(path)), name_(baseName(path_)), cap_(cap) {}

platform::Status LaunchLog::Open() {
  std::lock_guard lk(mu_);
  // The directory's owner alone may put names in it; all that follows
  // works on names inside this open directory, never on a path again.
  auto dir = platform::OpenPrivateDir(platform::DirOf(path_));
  if (!dir) return Fail(dir.error());
  dir_ = std::move(*dir);
  // Afresh at each launch: what an earlier one left is of no use here.
  const std::string older = name_ + ".1";
  if (ownFileOrNone(older)) (void)::unlinkat(dir_.get(), older.c_str(), 0);
  auto fd = openFile();
  if (!fd) return Fail(fd.error());
  fd_ = std::move(*fd);
  return {};
}

platform::Result<platform::UniqueFd> LaunchLog::openFile() {
  auto refuse = [&](std::string_view why) { return Fail(platform::Error(fmt::format("open {}: {}", path_, why))); };
  // Nothing at the name is followed, and a FIFO does not hold the launch:
  // without a reader the open fails at once, with one the type check does.
  platform::UniqueFd fd(::openat(dir_.get(), name_.c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    int e = errno;
    if (e == ELOOP) return refuse("is a symbolic link");
    if (e == ENXIO) return refuse("not a regular file");
    return Fail(platform::PathError("open", path_, e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(platform::PathError("stat", path_, errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("owned by another user");
  // Another name for the same file would be emptied and filled too.
  if (st.st_nlink != 1) return refuse("has other links");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(platform::PathError("fcntl", path_, errno));
  }
  if (::ftruncate(fd.get(), 0) != 0) return Fail(platform::PathError("truncate", path_, errno));
  // An older file may carry other bits; the log may hold request payloads.
  (void)::fchmod(fd.get(), 0600);
  return fd;
}

// True when name is free in the directory, or a file this log could have
// made there: regular, this user's, with no other name.
bool LaunchLog::ownFileOrNone(const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

void LaunchLog::rotate() {
  // The full file becomes the one older file kept, and a new one begins;
  // when either name holds what is not this log's, the file only begins
  // again in place.
  const std::string older = name_ + ".1";
  struct stat open_st {}, named_st {};
  bool same = ::fstat(fd_.get(), &open_st) == 0 &&
              ::fstatat(dir_.get(), name_.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
              open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
  if (same && ownFileOrNone(older) && ::renameat(dir_.get(), name_.c_str(), dir_.get(), older.c_str()) == 0) {
    auto fd = openFile();
    if (fd) {
      fd_ = std::move(*fd);
    } else {
      fd_.reset();
    }
  } else if (::ftruncate(fd_.get(), 0) != 0) {
    fd_.reset();
  }
  written_ = 0;
}

void LaunchLog::LeaveTerminal() {
  std::lock_guard lk(mu_);
  terminal_ = false;
}

void LaunchLog::ReturnTerminal() {
  std::lock_guard lk(mu_);
  terminal_ = true;
}

bool LaunchLog::Write(std::string_view entry) {
  std::lock_guard lk(mu_);
  bool out = true;
  if (terminal_) out = platform::WriteAll(STDERR_FILENO, entry, "standard error").has_value();
  if (fd_.get() < 0) return out;
  std::string cut;
  if (entry.size() > cap_) {  // a whole payload at debug level 2
    cut = platform::CutText(entry, cap_ - platform::kTruncatedMark.size() - 1) + "\n";
    entry = cut;
  }
  if (written_ + entry.size() > cap_ && written_ > 0) {
    rotate();
    if (fd_.get() < 0) return out;
  }
  // A failed write (a full disk) still counts: the file is only cut sooner.
  (void)platform::WriteAll(fd_.get(), entry, path_);
  written_ += entry.size();
  // Once the tool has the terminal, the file and the dashboard are where
  // the entry goes: it always counts as written.
  return out;
}

}  // namespace quorvex::cmd
