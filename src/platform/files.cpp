#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/core.h>

#include "platform/strings.h"

namespace quorvex::platform {

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::Close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

std::string ErrnoText(int e) {
  char buf[256];
  std::string s = ::strerror_r(e, buf, sizeof buf);
  if (!s.empty()) s[0] = LowerASCII(s[0]);
  return s;
}

Error PathError(std::string_view op, std::string_view path, int e) {
  if (e == ENOENT) return ErrNotExist().Wrap(fmt::format("{} {}", op, path));
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(e)));
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<CreatedFile> CreateExclusive(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                    mode_t mode) {
  // Names taken by others only cost another draw; this many are plenty.
  constexpr int kAttempts = 10000;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string path;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    path = fmt::format("{}/{}{}{}", dir, prefix, rng() % 10000000000ULL, suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return CreatedFile{UniqueFd(fd), path};
    if (errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  return Fail(PathError("open", path, EEXIST));
}

const Error& ErrNotExist() {
  static const Error e = Error::Sentinel("no such file or directory");
  return e;
}

namespace {

// The rest of an open file, at most limit bytes (more: "file too large").
Result<std::string> readOpen(const UniqueFd& fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Fail(TooLargeError(limit, "file").Wrap(fmt::format("read {}", path)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  return readOpen(fd, path, SIZE_MAX);
}

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("read {}: not a regular file", path)));
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  auto fd = OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  // The size is not trusted (the file may grow while it is read): the
  // limit holds for what is read.
  return readOpen(*fd, path, limit);
}

Result<size_t> FileReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffix = 6;  // the X's of mkostemp
// A temporary file that a clean-up took before its writer locked it is
// replaced by a new one; this many times at most.
constexpr int kTempAttempts = 5;

// True for a name of our temporary pattern, "." + base + ".tmp-" + six
// characters; any base when base is empty.
bool tempName(std::string_view name, std::string_view base) {
  if (name.size() < 1 + kTempInfix.size() + kTempSuffix || !name.starts_with('.')) return false;
  std::string_view stem = name.substr(1, name.size() - 1 - kTempInfix.size() - kTempSuffix);
  if (!name.substr(1 + stem.size()).starts_with(kTempInfix)) return false;
  return base.empty() ? !stem.empty() : stem == base;
}

// Removes the temporary files that earlier writes left behind when they
// were killed: only names of our own pattern, only regular files, only
// those that no live writer holds locked (a writer locks its file from
// just after creating it until after the rename, and makes a new one
// should a clean-up take it in between).
void removeLeftovers(const std::string& dir, std::string_view base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (!tempName(e->d_name, base)) continue;
    UniqueFd fd(::openat(::dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name still has the file that was locked.
    struct stat now;
    if (::fstatat(::dirfd(d), e->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev) {
      continue;
    }
    (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// A new temporary file for path, locked, that no clean-up took: its name
// goes to *tmp.
Result<UniqueFd> createTemp(const std::string& path, const std::string& pattern, std::string* tmp) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    *tmp = pattern;
    int raw = ::mkostemp(tmp->data(), O_CLOEXEC);
    if (raw < 0) return Fail(PathError("open", path, errno));
    UniqueFd fd(raw);
    // A file system without locks still gets its write, unguarded.
    const bool held_elsewhere = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct stat st;
    if (!held_elsewhere && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd;
    // A clean-up holds it, and removes it, or has removed it already.
  }
  return Fail(Error(fmt::format("open {}: temporary file removed while it was written", path)));
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirOf(path);
  auto slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  removeLeftovers(dir, base);
  std::string tmp;
  const std::string pattern = (dir == "/" ? "/" : dir + "/") + "." + base + std::string(kTempInfix) + "XXXXXX";
  auto created = createTemp(path, pattern, &tmp);
  if (!created) return Fail(created.error());
  UniqueFd fd = std::move(*created);
  // The lock stays with this copy until the file is renamed or removed:
  // tells a clean-up elsewhere that this write is alive.
  UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  auto fail = [&](std::string_view op, int e) {
    ::unlink(tmp.c_str());
    return Fail(PathError(op, path, e));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (auto st = WriteAll(fd.get(), data, path); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error(fmt::format("rename {} {}: {}", tmp, path, ErrnoText(e))));
  }
  // Make the rename itself durable; the new content is already in place, so
  // a failure here is not worth failing the write for.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return {};
}

void RemoveAbandonedWrites(const std::string& dir) { removeLeftovers(dir, ""); }

Status EnsureDir(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Parents first, as far up as they are missing.
  std::string parent = DirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    auto st_parent = EnsureDir(parent, mode);
    if (!st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  // The umask may have taken bits away; the caller asked for exactly these.
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

Result<UniqueFd> OpenPrivateDir(const std::string& path) {
  auto refuse = [&](std::string_view why) { return Fail(Error(fmt::format("use {}: {}", path, why))); };
  const uid_t me = ::geteuid();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("open", path, errno));
  // A link is followed only when it is ours: whoever may write where the
  // link lives could otherwise point it into a directory of ours. A real
  // directory is opened without following, so a link swapped in after the
  // look fails the open.
  const bool link = S_ISLNK(st.st_mode);
  if (link && st.st_uid != me) return refuse("owned by another user");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) {
    int e = errno;
    if (e == ENOTDIR || e == ELOOP) return refuse("not a directory");
    return Fail(PathError("open", path, e));
  }
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return refuse("not a directory");
  if (st.st_uid != me) return refuse("owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by group or others");
  return fd;
}

}  // namespace quorvex::platform
