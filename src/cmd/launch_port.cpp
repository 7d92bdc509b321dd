// Who holds the launcher's port: the proxy running in this process,
// another quorvex of this user, or some other program.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "cmd/commands.h"
#include "platform/files.h"
#include "platform/http_server.h"
#include "platform/io.h"

namespace quorvex::cmd {

platform::Status portFree(int64_t port) {
  platform::http::Server probe([](platform::http::ResponseWriter&, platform::http::ServerRequest&) {});
  auto st = probe.Listen(fmt::format("127.0.0.1:{}", port));
  probe.Shutdown(std::chrono::milliseconds(0));
  return st;
}

namespace {

// A search through other processes' descriptors stops here; a holder not
// found by then is taken for another program's.
constexpr size_t kMaxProcsSearched = 1 << 17;
constexpr size_t kMaxFdsSearched = 1 << 18;

// Whether the descriptor directory (open, at dirfd) holds the socket, within
// the budget of entries left.
bool holdsSocket(int dirfd, std::string_view want, size_t& budget) {
  int fd = ::openat(dirfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (budget == 0) break;
    --budget;
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether the process (its /proc directory open at dirfd) runs quorvex: the
// very file this process runs, or an executable named quorvex (one an
// update replaced reads "... (deleted)").
bool runsQuorvex(int dirfd) {
  struct stat theirs {}, mine {};
  if (::fstatat(dirfd, "exe", &theirs, 0) == 0 && ::stat("/proc/self/exe", &mine) == 0 &&
      theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino) {
    return true;
  }
  char target[PATH_MAX];
  ssize_t n = ::readlinkat(dirfd, "exe", target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  std::string_view path(target, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return path.substr(path.rfind('/') + 1) == "quorvex";
}

// Whether the process (its /proc directory open at dirfd) runs with this
// user's ids alone: real, effective, saved and file system. The owner of
// its /proc directory does not tell: a process that changed its ids shows
// as root's.
bool runBy(int dirfd, uid_t me) {
  platform::UniqueFd fd(::openat(dirfd, "status", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  platform::FileReader file(fd, "status");
  // The ids come in the first dozen short lines.
  const std::string status = platform::ReadRest(file, 4096);
  std::string_view text(status);
  constexpr std::string_view kUid = "\nUid:";
  size_t at = text.find(kUid);
  if (at == std::string_view::npos) return false;
  text.remove_prefix(at + kUid.size());
  std::istringstream fields(std::string(text.substr(0, text.find('\n'))));
  int ids = 0;
  for (unsigned long long id = 0; fields >> id; ++ids) {
    if (id != me) return false;
  }
  return ids == 4;
}

}  // namespace

PortHolder portHolder(int64_t port) {
  // The listening socket on 127.0.0.1:port as the kernel lists it: the
  // address as the kernel prints it (the network-order word in hex), the
  // state 0A (listen), the owner's user id and the socket's inode.
  auto table = platform::ReadRegularFile("/proc/net/tcp", kMaxProcNetTCP);
  if (!table) return {};
  const std::string local = fmt::format("{:08X}:{:04X}", htonl(INADDR_LOOPBACK), static_cast<unsigned>(port));
  std::string inode, owner;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string sl, addr, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> sl >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (addr == local && state == "0A") {
      inode = node;
      owner = uid;
      break;
    }
  }
  if (inode.empty()) return {PortHolder::kNone};
  const std::string want = "socket:[" + inode + "]";
  size_t budget = kMaxFdsSearched;
  {
    platform::UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t unbounded = SIZE_MAX;
    if (self.get() >= 0 && holdsSocket(self.get(), want, unbounded)) return {PortHolder::kThisProcess};
  }
  const uid_t me = ::geteuid();
  if (owner != std::to_string(me)) return {PortHolder::kOther};

  // Only processes of this user can be the quorvex sought; one that /proc
  // shows as anyone else's is passed over without a look at its
  // descriptors.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {PortHolder::kOther};
  const pid_t self_pid = ::getpid();
  PortHolder found{PortHolder::kOther};
  size_t procs = 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self_pid) continue;
    if (++procs > kMaxProcsSearched || budget == 0) break;
    platform::UniqueFd pdir(::openat(::dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (pdir.get() < 0 || ::fstat(pdir.get(), &st) != 0 || st.st_uid != me) continue;
    if (!holdsSocket(pdir.get(), want, budget)) continue;
    // Judged through the directory opened before the search: a process id
    // taken again meanwhile fails these reads rather than answer for it.
    if (runsQuorvex(pdir.get()) && runBy(pdir.get(), me)) {
      found = {PortHolder::kOurQuorvex, static_cast<int>(pid)};
    }
    break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace quorvex::cmd
