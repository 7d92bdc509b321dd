// Who holds the launcher's port: the proxy running in this process,
// another quorvex of this user, or some other program; and the watch on a
// quorvex proxy of this user that serves the port in the launch's place.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "cmd/commands.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/io.h"

namespace quorvex::cmd {

using platform::Fail;

platform::Status portFree(int64_t port) {
  platform::http::Server probe([](platform::http::ResponseWriter&, platform::http::ServerRequest&) {});
  auto st = probe.Listen(fmt::format("127.0.0.1:{}", port));
  probe.Shutdown(std::chrono::milliseconds(0));
  return st;
}

const platform::Error& ErrProxyGone() {
  static const platform::Error e = platform::Error::Sentinel("the process no longer serves the port");
  return e;
}

const platform::Error& ErrNotOurProxy() {
  static const platform::Error e = platform::Error::Sentinel("not a quorvex proxy of this user");
  return e;
}

namespace {

// A search through other processes' descriptors stops here; a holder not
// found by then is taken for another program's.
constexpr size_t kMaxProcsSearched = 1 << 17;
constexpr size_t kMaxFdsSearched = 1 << 18;
// The proxy's health answer is 15 bytes; anything longer is not it.
constexpr size_t kMaxHealthAnswer = 64;
constexpr std::string_view kProxyHealth = R"({"status":"ok"})";

// A listening TCP socket that takes connections to 127.0.0.1.
struct TcpListener {
  int64_t port = 0;
  std::string socket;  // "socket:[inode]", as a descriptor's link reads
  std::string uid;     // of its owner
  // On 127.0.0.1 itself; else on a wildcard or mapped address, which no
  // quorvex listens on.
  bool loopback = false;
};

// An IPv6 address as the kernel's tables print it: four words in hex.
std::string tableAddr6(std::string_view text) {
  in6_addr a{};
  ::inet_pton(AF_INET6, std::string(text).c_str(), &a);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const char*>(&a) + 4 * i, sizeof word);
    out += fmt::format("{:08X}", word);
  }
  return out;
}

// Adds the listeners of one kernel table (lines of "sl local remote st ...
// uid timeout inode", the address as "ADDR:PORT" in hex, state 0A for
// listen) whose address is loopback or one of the others.
void addListeners(const std::string& table, std::string_view loopback, const std::set<std::string, std::less<>>& others,
                  std::vector<TcpListener>& out) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos || node.empty()) continue;
    std::string_view addr = std::string_view(local).substr(0, colon);
    const bool on_loopback = addr == loopback;
    if (!on_loopback && !others.contains(addr)) continue;
    char* end = nullptr;
    const long port = std::strtol(local.c_str() + colon + 1, &end, 16);
    if (*end != '\0') continue;
    out.push_back({port, "socket:[" + node + "]", uid, on_loopback});
  }
}

// Every listener that a connection to 127.0.0.1 may reach. Fails when a
// table cannot be read (a system without IPv6 has no second one).
platform::Result<std::vector<TcpListener>> loopbackListeners() {
  std::vector<TcpListener> out;
  auto v4 = platform::ReadRegularFile("/proc/net/tcp", kMaxProcNetTCP);
  if (!v4) return Fail(v4.error());
  addListeners(*v4, fmt::format("{:08X}", htonl(INADDR_LOOPBACK)), {fmt::format("{:08X}", htonl(INADDR_ANY))}, out);
  auto v6 = platform::ReadRegularFile("/proc/net/tcp6", kMaxProcNetTCP);
  if (!v6 && !v6.error().Is(platform::ErrNotExist())) return Fail(v6.error());
  if (v6) {
    // The IPv6 wildcard may take IPv4 connections too; whether it does
    // cannot be read here, so it counts.
    addListeners(*v6, tableAddr6("::ffff:127.0.0.1"), {tableAddr6("::"), tableAddr6("::ffff:0.0.0.0")}, out);
  }
  return out;
}

// Calls fn with the link of each socket descriptor of the process whose
// /proc directory is open at dirfd, within the budget of entries left,
// until fn returns true; true when it did.
bool findSocket(int dirfd, size_t& budget, const std::function<bool(std::string_view)>& fn) {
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
    std::string_view link(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (link.starts_with("socket:[") && fn(link)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool holdsSocket(int dirfd, std::string_view want, size_t& budget) {
  return findSocket(dirfd, budget, [want](std::string_view link) { return link == want; });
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

// The one listener that takes the port's connections to 127.0.0.1, when
// it listens on 127.0.0.1 itself; null when nobody listens (kNone) or
// something else does (kOther: a wildcard listener, or several sharing the
// port).
const TcpListener* listenerOn(const std::vector<TcpListener>& all, int64_t port, PortHolder::Kind* kind) {
  const TcpListener* found = nullptr;
  *kind = PortHolder::kNone;
  for (const auto& l : all) {
    if (l.port != port) continue;
    if (!l.loopback || found != nullptr) {
      *kind = PortHolder::kOther;
      return nullptr;
    }
    found = &l;
  }
  return found;
}

}  // namespace

PortHolder portHolder(int64_t port) {
  auto all = loopbackListeners();
  if (!all) return {};
  PortHolder::Kind kind;
  const TcpListener* listener = listenerOn(*all, port, &kind);
  if (listener == nullptr) return {kind};
  const std::string& want = listener->socket;
  size_t budget = kMaxFdsSearched;
  {
    platform::UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t unbounded = SIZE_MAX;
    if (self.get() >= 0 && holdsSocket(self.get(), want, unbounded)) return {PortHolder::kThisProcess};
  }
  const uid_t me = ::geteuid();
  if (listener->uid != std::to_string(me)) return {PortHolder::kOther};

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

bool answersAsProxy(int64_t port, std::chrono::milliseconds limit) {
  namespace http = platform::http;
  http::Client client(http::ClientOptions{.timeout = limit});
  auto resp = client.Get(platform::Context(), fmt::format("http://127.0.0.1:{}/health", port));
  if (!resp) return false;
  bool proxy = (*resp)->status() == 200 && (*resp)->headers().Get("Content-Type") == "application/json";
  if (proxy) {
    auto body = platform::ReadAll(**resp, kMaxHealthAnswer);
    proxy = body && *body == kProxyHealth;
  }
  (*resp)->Close();
  return proxy;
}

platform::Result<ReusedProxy> ReusedProxy::Watch(int64_t port, int pid, std::chrono::milliseconds answer_limit) {
  ReusedProxy r;
  r.port_ = port;
  r.pid_ = pid;
  // The C library's wrapper is missing from older releases and from the
  // C++ view of some.
  r.pidfd_ = platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (r.pidfd_.get() < 0) {
    if (errno == ESRCH) return Fail(ErrProxyGone());
    return Fail(fmt::format("pidfd_open: {}", platform::ErrnoText(errno)));
  }
  platform::UniqueFd pdir(
      ::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (pdir.get() < 0 || r.Ended()) return Fail(ErrProxyGone());
  // Still running after the directory was opened: the directory is the
  // watched process's, not a later one's with the same id.
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::fstat(pdir.get(), &st) != 0 || st.st_uid != me || !runsQuorvex(pdir.get()) || !runBy(pdir.get(), me)) {
    return Fail(ErrNotOurProxy());
  }
  auto all = loopbackListeners();
  if (!all) return Fail(all.error());
  PortHolder::Kind kind;
  const TcpListener* listener = listenerOn(*all, port, &kind);
  if (kind == PortHolder::kOther) return Fail(ErrNotOurProxy());
  if (listener == nullptr || listener->uid != std::to_string(me)) return Fail(ErrProxyGone());
  r.socket_ = listener->socket;
  std::set<std::string, std::less<>> sockets;
  size_t budget = kMaxFdsSearched;
  findSocket(pdir.get(), budget, [&](std::string_view link) {
    sockets.emplace(link);
    return false;
  });
  if (!sockets.contains(r.socket_)) return Fail(ErrProxyGone());

  // A quorvex listens on its proxy's port and its dashboard's, and only the
  // proxy answers its health; the dashboard is its other listener, when it
  // has exactly one.
  if (!answersAsProxy(port, answer_limit)) return Fail(ErrNotOurProxy());
  int others = 0;
  for (const auto& l : *all) {
    if (l.loopback && l.port != port && sockets.contains(l.socket)) {
      ++others;
      r.dashboard_port_ = l.port;
    }
  }
  if (others != 1) r.dashboard_port_.reset();
  // The answer came from whoever listens now: still the watched socket.
  if (r.Gone()) return Fail(ErrProxyGone());
  return r;
}

bool ReusedProxy::Ended() const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

bool ReusedProxy::Gone() const {
  if (Ended()) return true;
  auto all = loopbackListeners();
  if (!all) return false;  // cannot tell: the process is still watched
  PortHolder::Kind kind;
  const TcpListener* listener = listenerOn(*all, port_, &kind);
  return listener == nullptr || listener->socket != socket_;
}

bool ReusedProxy::WaitGone(const platform::Context& stop, std::chrono::milliseconds check_every) const {
  while (!stop.Done()) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(check_every.count()));
    if (n < 0 && errno == EINTR) continue;
    if (stop.Done()) break;
    // A failed poll cannot watch any more: what holds the port is looked at
    // again, as when the process ends.
    if (n != 0 || Gone()) return true;
  }
  return false;
}

}  // namespace quorvex::cmd
