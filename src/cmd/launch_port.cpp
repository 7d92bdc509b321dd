#include "cmd/launch_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "app/app.h"
#include "cmd/commands.h"
#include "platform/gofmt.h"
#include "platform/http_client.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/tcp_listeners.h"

namespace quorvex::cmd {

using platform::Clock;
using platform::Fail;
using platform::Logf;

namespace {

// A search through other processes' descriptors stops here; a holder not
// found by then is taken for another program's.
constexpr size_t kMaxProcsSearched = 1 << 17;
constexpr size_t kMaxFdsSearched = 1 << 18;
// The proxy's health answer is 15 bytes; anything longer is not it.
constexpr size_t kMaxHealthAnswer = 64;
constexpr std::string_view kProxyHealth = R"({"status":"ok"})";
// A process name is at most 15 bytes.
constexpr size_t kMaxComm = 64;

// While the tool runs on another process's proxy: how often its port is
// looked at (its process's end is seen at once), and how long the port may
// stay free while that process runs on before it counts as given up: a
// restart of its proxy waits up to the proxy's shutdown limit for the
// requests in flight before it listens again.
constexpr auto kPortCheckEvery = std::chrono::milliseconds(250);
constexpr auto kRestartLimit = app::kProxyShutdown + std::chrono::seconds(3);
// After a takeover, how often the process that left is looked at until it
// ends and lets its dashboard's port go.
constexpr auto kLeftProcessCheckEvery = std::chrono::seconds(1);
// A tool stopped because its port was lost has this long to end on SIGTERM
// before it is killed.
constexpr auto kToolStopLimit = std::chrono::seconds(10);

const platform::Error& ErrProxyGone() {
  static const platform::Error e = platform::Error::Sentinel("the process no longer serves the port");
  return e;
}

const platform::Error& ErrNotOurProxy() {
  static const platform::Error e = platform::Error::Sentinel("not a quorvex proxy of this user");
  return e;
}

std::string socketLink(uint64_t inode) { return fmt::format("socket:[{}]", inode); }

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

// The process's name as the kernel keeps it (any bytes the process chose).
std::string commOf(int dirfd) {
  platform::UniqueFd fd(::openat(dirfd, "comm", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  platform::FileReader file(fd, "comm");
  std::string comm = platform::ReadRest(file, kMaxComm);
  if (comm.ends_with('\n')) comm.pop_back();
  return comm;
}

// The process of this user that holds the socket, with its /proc directory
// open; pid 0 when none is found within bounds.
struct Process {
  int pid = 0;
  platform::UniqueFd dir;
};
Process holderOf(uint64_t socket, uid_t me) {
  const std::string want = socketLink(socket);
  Process found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self_pid = ::getpid();
  size_t budget = kMaxFdsSearched;
  size_t procs = 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self_pid) continue;
    if (++procs > kMaxProcsSearched || budget == 0) break;
    // Only processes of this user can hold it (the socket is this user's);
    // one that /proc shows as anyone else's is passed over without a look
    // at its descriptors.
    platform::UniqueFd pdir(::openat(::dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (pdir.get() < 0 || ::fstat(pdir.get(), &st) != 0 || st.st_uid != me) continue;
    if (!holdsSocket(pdir.get(), want, budget)) continue;
    found = {static_cast<int>(pid), std::move(pdir)};
    break;
  }
  ::closedir(proc);
  return found;
}

PortHolder refused(std::string what) { return {PortHolder::kRefused, std::nullopt, std::move(what)}; }

}  // namespace

platform::Error portInUse(int64_t port, std::string_view what) {
  return platform::Error(fmt::format("port {} is in use by {}: stop it, or pass another port with --port", port, what));
}

std::string changingHands(int attempts) {
  return fmt::format("the port changed hands {} times while this launch looked at it", attempts);
}

void sayReused(int64_t port, const ReusedProxy& proxy) {
  Logf("Claude Code uses the quorvex proxy already running on port {} (process {}): --model, --opus, --sonnet and "
       "--haiku of this launch apply through Claude Code's model names; --coordinator and --token do not (that "
       "process keeps its own settings)",
       port, proxy.pid());
}

PortHolder judgePortHolder(int64_t port, std::chrono::milliseconds answer_limit) {
  auto all = platform::TcpListeners(static_cast<uint16_t>(port));
  if (!all) return refused(fmt::format("a holder that cannot be told ({})", all.error().message()));
  const platform::TcpListener* taker = nullptr;
  int takers = 0;
  for (const auto& l : *all) {
    if (!l.takes_loopback) continue;
    ++takers;
    if (taker == nullptr || l.on_loopback) taker = &l;
  }
  if (taker == nullptr) return {};
  const uid_t me = ::geteuid();
  if (taker->uid != me) return refused("another program of another user");
  Process holder = holderOf(taker->inode, me);
  if (holder.pid == 0) return refused("another program");
  // Judged through the directory opened in the search: a process id taken
  // again meanwhile fails these reads rather than answer for it.
  if (!runsQuorvex(holder.dir.get()) || !runBy(holder.dir.get(), me)) {
    return refused(fmt::format("another program (process {}, {})", holder.pid, platform::Quote(commOf(holder.dir.get()))));
  }
  const std::string not_proxy =
      fmt::format("a quorvex dashboard or other server that is not a proxy (process {})", holder.pid);
  // A quorvex proxy listens on 127.0.0.1 alone.
  if (takers != 1 || !taker->on_loopback) return refused(not_proxy);
  auto watch = ReusedProxy::watch(port, holder.pid, taker->inode, holder.dir.get(), answer_limit);
  if (watch) return {PortHolder::kOurProxy, std::move(*watch), ""};
  if (watch.error().Is(ErrProxyGone())) return {};
  if (watch.error().Is(ErrNotOurProxy())) return refused(not_proxy);
  return refused(fmt::format("the quorvex proxy of process {}, which this launch cannot watch ({})", holder.pid,
                             watch.error().message()));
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

platform::Result<ReusedProxy> ReusedProxy::watch(int64_t port, int pid, uint64_t socket, int pdir,
                                                 std::chrono::milliseconds answer_limit) {
  ReusedProxy r;
  r.pid_ = pid;
  r.socket_ = socket;
  // The C library's wrapper is missing from older releases and from the
  // C++ view of some.
  r.pidfd_ = platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (r.pidfd_.get() < 0) {
    if (errno == ESRCH) return Fail(ErrProxyGone());
    return Fail(fmt::format("pidfd_open: {}", platform::ErrnoText(errno)));
  }
  // The process whose directory was judged still runs after the pidfd was
  // made: the pidfd is that process's, not a later one's with the same id.
  std::set<std::string, std::less<>> sockets;
  size_t budget = kMaxFdsSearched;
  findSocket(pdir, budget, [&](std::string_view link) {
    sockets.emplace(link);
    return false;
  });
  if (r.Ended() || !sockets.contains(socketLink(socket))) return Fail(ErrProxyGone());

  // A quorvex listens on its proxy's port and its dashboard's, and only the
  // proxy answers its health; the dashboard is its other listener, when it
  // has exactly one.
  if (!answersAsProxy(port, answer_limit)) return Fail(ErrNotOurProxy());
  auto all = platform::TcpListeners();
  if (!all) return Fail(all.error());
  int others = 0;
  bool still = false;
  for (const auto& l : *all) {
    if (l.inode == socket) still = true;
    if (l.on_loopback && l.port != port && sockets.contains(socketLink(l.inode))) {
      ++others;
      r.dashboard_port_ = l.port;
    }
  }
  if (others != 1) r.dashboard_port_.reset();
  // The answer came from whoever listens now: still the watched socket.
  if (!still || r.Ended()) return Fail(ErrProxyGone());
  return r;
}

bool ReusedProxy::Ended() const { return WaitEnded(std::chrono::milliseconds(0)); }

bool ReusedProxy::WaitEnded(std::chrono::milliseconds limit) const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that fails cannot watch any more: as if the process ended, what
    // holds the port is looked at again.
    return n != 0;
  }
}

PortKeeper::PortKeeper(Setup setup) : s_(std::move(setup)) {}

void PortKeeper::Keep(ReusedProxy reused) {
  for (;;) {
    switch (waitUntilGiven(reused)) {
      case Given::kToolEnded:
        return;
      case Given::kTaken: {
        PortHolder holder = judgePortHolder(s_.port, kProxyStartLimit);
        if (tool_ended_.Done()) return;
        if (holder.kind == PortHolder::kRefused) {
          return stopTool(fmt::format("Claude Code was stopped: the quorvex proxy of process {} stopped serving port "
                                      "{}, and {} took the port",
                                      reused.pid(), s_.port, holder.what));
        }
        if (holder.kind == PortHolder::kOurProxy) {
          // Its own proxy back after a restart, or another one.
          if (holder.proxy->pid() != reused.pid()) sayReused(s_.port, *holder.proxy);
          reused = std::move(*holder.proxy);
        }
        continue;
      }
      case Given::kGiven:
        break;
    }
    Logf("The quorvex proxy of process {} no longer serves port {}", reused.pid(), s_.port);
    Taken taken = takePort();
    if (tool_ended_.Done()) return;
    if (taken.why) {
      return stopTool(fmt::format("Claude Code was stopped: the quorvex proxy of process {} stopped serving port {}, "
                                  "and {}",
                                  reused.pid(), s_.port, *taken.why));
    }
    if (!taken.next) return serveAfter(std::move(reused));
    reused = std::move(*taken.next);
    sayReused(s_.port, reused);
  }
}

PortKeeper::Given PortKeeper::waitUntilGiven(const ReusedProxy& reused) const {
  // When the port was first seen free; the epoch while it is served.
  Clock::time_point free_since{};
  while (!tool_ended_.Done()) {
    if (reused.WaitEnded(kPortCheckEvery)) return Given::kGiven;
    if (tool_ended_.Done()) break;
    auto listeners = platform::TcpListeners(static_cast<uint16_t>(s_.port));
    if (!listeners) continue;  // cannot tell: the process is still watched
    bool serves = false;
    bool other = false;
    for (const auto& l : *listeners) {
      serves = serves || l.inode == reused.socket();
      other = other || (l.takes_loopback && l.inode != reused.socket());
    }
    const auto now = Clock::now();
    if (serves) {
      free_since = {};
    } else if (other) {
      return Given::kTaken;
    } else if (free_since == Clock::time_point{}) {
      free_since = now;
    } else if (now - free_since >= kRestartLimit) {
      return Given::kGiven;
    }
  }
  return Given::kToolEnded;
}

PortKeeper::Taken PortKeeper::takePort() {
  const auto own_failed = [](const platform::Error& why) {
    return Taken{std::nullopt, why.Wrap("this launch's own proxy could not take the port").message()};
  };
  if (s_.cannot_listen) return own_failed(platform::Error(*s_.cannot_listen));
  const std::string addr = fmt::format("127.0.0.1:{}", s_.port);
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (tool_ended_.Done()) return {};
    auto fd = platform::http::ListenSocket(addr);
    if (fd) {
      held_->Hold(addr, std::move(*fd));
      start_app_.Cancel();
      if (auto st = waitForProxy(s_.proxy_url, kProxyStartLimit, *s_.outcome); !st) return own_failed(st.error());
      return {};
    }
    if (!fd.error().Is(platform::http::ErrAddressInUse())) return own_failed(fd.error());
    PortHolder holder = judgePortHolder(s_.port, kProxyStartLimit);
    if (holder.kind == PortHolder::kOurProxy) return {std::move(holder.proxy), std::nullopt};
    if (holder.kind == PortHolder::kRefused) return {std::nullopt, holder.what + " took the port"};
  }
  return {std::nullopt, changingHands(kClaimAttempts)};
}

void PortKeeper::serveAfter(ReusedProxy left) {
  Logf("quorvex proxy ready at {}", s_.proxy_url);
  const bool runs_on = !left.Ended();
  s_.say_where(runs_on ? &left : nullptr);
  // Its dashboard's port is free once it has ended.
  while (runs_on && !tool_ended_.Done() && !left.WaitEnded(kLeftProcessCheckEvery)) {
  }
  left_ended_.Cancel();
}

std::optional<std::string> PortKeeper::ToolEnded() {
  std::lock_guard lk(mu_);
  tool_ended_.Cancel();
  return stopped_why_;
}

void PortKeeper::stopTool(std::string why) {
  {
    std::lock_guard lk(mu_);
    if (tool_ended_.Done()) return;
    stopped_why_ = std::move(why);
  }
  s_.signal_tool(SIGTERM);
  if (tool_ended_.SleepFor(kToolStopLimit)) s_.signal_tool(SIGKILL);
}

}  // namespace quorvex::cmd
