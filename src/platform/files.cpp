#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

#include "platform/io.h"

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
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, std::string_view path, int e) {
  if (e == ENOENT) return ErrNotExist().Wrap(fmt::format("{} {}", op, path));
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(e)));
}

namespace {

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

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

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("read {}: not a regular file", path)));
  // The size is not trusted (the file may grow while it is read): the
  // limit holds for what is read.
  return readOpen(fd, path, limit);
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffix = 6;  // the X's of mkostemp

// How old a temporary file must be before it counts as left behind: a live
// writer takes milliseconds, and this keeps a fresh file of another writer
// that has not locked it yet.
constexpr time_t kLeftoverAge = 60;

// Removes the temporary files that an earlier write of <dir>/<base> left
// behind when it was killed: only names of our own pattern, only regular
// files, only old ones that no live writer holds locked.
void removeLeftovers(const std::string& dir, std::string_view base) {
  const std::string prefix = fmt::format(".{}{}", base, kTempInfix);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + kTempSuffix || !name.starts_with(prefix)) continue;
    UniqueFd fd(::openat(::dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || now - st.st_mtime < kLeftoverAge) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = parentDir(path);
  auto slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  removeLeftovers(dir, base);
  std::string tmp = (dir == "/" ? "/" : dir + "/") + "." + base + std::string(kTempInfix) + "XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return Fail(PathError("open", path, errno));
  UniqueFd fd(raw);
  // Held until the file is renamed or removed: tells a later writer's
  // clean-up that this one is alive.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  auto fail = [&](std::string_view op, int e) {
    ::unlink(tmp.c_str());
    return Fail(PathError(op, path, e));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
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

Status EnsureDir(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Parents first, as far up as they are missing.
  std::string parent = parentDir(path);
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

}  // namespace quorvex::platform
