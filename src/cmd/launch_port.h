// The port of `launch claude`: bound by the launch itself when it is free;
// else served by a quorvex proxy of this user, which the launch watches
// while the coding tool runs and follows, or replaces, when it gives the
// port up; anything else there is named and refused. The command's thread
// judges the port once; the keeper then runs on a thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/http_server.h"

namespace quorvex::cmd {

class AppOutcome;
struct PortHolder;
PortHolder judgePortHolder(int64_t port, std::chrono::milliseconds answer_limit);

// A quorvex proxy of this user (another process) that serves the launch's
// port, watched through a pidfd, so that its end is seen at once, and
// through the kernel's socket diagnostics, so that a proxy that stops while
// its process goes on is seen too. Used by one thread at a time.
class ReusedProxy {
 public:
  int pid() const { return pid_; }
  // Where that process's dashboard listens, when that can be told: its
  // one other listener on 127.0.0.1.
  std::optional<int64_t> dashboard_port() const { return dashboard_port_; }
  // Whether the process has ended.
  bool Ended() const;
  // Waits up to limit for the process to end; true when it has.
  bool WaitEnded(std::chrono::milliseconds limit) const;
  // The socket the proxy listens on.
  uint64_t socket() const { return socket_; }

 private:
  friend PortHolder judgePortHolder(int64_t port, std::chrono::milliseconds answer_limit);
  ReusedProxy() = default;
  // The watch on process pid, found holding socket (listening on port)
  // through its /proc directory open at pdir. Fails with ErrProxyGone,
  // ErrNotOurProxy, or the error of a watch the system does not give.
  static platform::Result<ReusedProxy> watch(int64_t port, int pid, uint64_t socket, int pdir,
                                             std::chrono::milliseconds answer_limit);

  int pid_ = 0;
  platform::UniqueFd pidfd_;
  uint64_t socket_ = 0;
  std::optional<int64_t> dashboard_port_;
};

// What holds 127.0.0.1:port, looked at once because this launch could not
// bind it.
struct PortHolder {
  enum Kind {
    kLeft,      // nobody any more: the holder left while it was looked at
    kOurProxy,  // a quorvex proxy of this user, now watched (proxy)
    kRefused,   // anything else, named by what
  } kind = kLeft;
  std::optional<ReusedProxy> proxy;
  // Fits "port P is in use by <what>" and "<what> took the port":
  // "another program (process 12, "python3")", "a quorvex dashboard or
  // other server that is not a proxy (process 12)", ...
  std::string what;
};

// Only a listener that takes connections to 127.0.0.1:port counts (an
// IPv6-only one does not). A quorvex of this user (the same executable as
// this one, or one named quorvex, run with this user's ids alone) is asked
// whether it answers /health as the proxy does, within answer_limit;
// nothing else is asked anything.
PortHolder judgePortHolder(int64_t port, std::chrono::milliseconds answer_limit);

// Whether 127.0.0.1:port answers /health as the proxy does (a quorvex's
// dashboard does not), within limit.
bool answersAsProxy(int64_t port, std::chrono::milliseconds limit);

// "port P is in use by <what>: stop it, or pass another port with --port".
platform::Error portInUse(int64_t port, std::string_view what);
// What a launch that cannot bind its port, and finds nobody holding it, says
// after looking attempts times.
std::string changingHands(int attempts);

// How long this launch's own proxy, or a quorvex found on the port, has to
// answer its health.
inline constexpr auto kProxyStartLimit = std::chrono::seconds(10);
// How often the port is bound, and its holder judged, before a launch gives
// up on a port whose holders come and go.
inline constexpr int kClaimAttempts = 3;

// Logs that the tool uses the proxy of another process, and what of this
// launch applies to it.
void sayReused(int64_t port, const ReusedProxy& proxy);

// Keeps the port with this user while the tool runs on a proxy of another
// process. A restart of that proxy (a mode switch, a settings save) leaves
// the port free for a while, and the port stays that process's meanwhile;
// once the process has ended, or the port stayed free longer than a restart
// takes, this launch binds it and releases its own application (held back
// until then), or follows another quorvex proxy of this user found there;
// anything else on the port ends the tool. Shared by the command's thread
// and the keeping thread.
class PortKeeper {
 public:
  struct Setup {
    int64_t port = 0;
    std::string proxy_url;
    std::shared_ptr<const AppOutcome> outcome;
    // Why this launch's own proxy cannot listen on the port, when it cannot.
    std::optional<std::string> cannot_listen;
    // Hands a signal to the tool (none once it has ended).
    std::function<void(int sig)> signal_tool;
    // Logs where the log and the dashboard are, once this launch serves;
    // runs_on: the process that left the port, when it still runs.
    std::function<void(const ReusedProxy* runs_on)> say_where;
  };
  explicit PortKeeper(Setup setup);

  // Ends when the application may start.
  const platform::Context& StartApp() const { return start_app_; }
  // The port, bound for the application's proxy at the takeover.
  const std::shared_ptr<platform::http::HeldListener>& Held() const { return held_; }
  // Ends when the process that left the port has ended (its dashboard's
  // port is free then).
  const platform::Context& LeftProcessEnded() const { return left_ended_; }

  // Watches the reused proxy and those after it until the tool ends or is
  // stopped. Runs on a thread of its own once the tool runs.
  void Keep(ReusedProxy reused);

  // The tool has ended: no signal goes to it any more. Gives why the
  // launcher stopped it, when it did.
  std::optional<std::string> ToolEnded();

 private:
  enum class Given { kGiven, kTaken, kToolEnded };
  struct Taken {
    std::optional<ReusedProxy> next;  // another quorvex proxy, to follow
    std::optional<std::string> why;   // the tool must stop
  };
  Given waitUntilGiven(const ReusedProxy& reused) const;
  Taken takePort();
  void serveAfter(ReusedProxy left);
  void stopTool(std::string why);

  const Setup s_;
  const std::shared_ptr<platform::http::HeldListener> held_ = std::make_shared<platform::http::HeldListener>();
  const platform::Context start_app_ = platform::Context().WithCancel();
  const platform::Context left_ended_ = platform::Context().WithCancel();
  const platform::Context tool_ended_ = platform::Context().WithCancel();
  std::mutex mu_;  // orders the stop against the tool's end
  std::optional<std::string> stopped_why_;
};

}  // namespace quorvex::cmd
