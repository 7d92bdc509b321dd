// The launch command family: the coding tool started against the proxy of
// a connect-mode application that runs inside this process.
#include <fmt/core.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "app/maintenance.h"
#include "app/run.h"
#include "build_config.h"
#include "cmd/commands.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace quorvex::cmd {

using platform::Clock;
using platform::Fail;
using platform::Logf;
using platform::Status;
namespace http = platform::http;
namespace process = platform::process;

namespace {

constexpr char kClaudeLong[] =
    "Launch Claude Code pre-configured to use the quorvex network for inference.\n\n"
    "This command:\n"
    "  1. Starts the quorvex proxy in connect mode (headless)\n"
    "  2. Configures Claude Code to use the local proxy\n"
    "  3. Launches Claude Code with the correct environment variables\n\n"
    "Equivalent to manually running:\n"
    "  quorvex connect --no-tray &\n"
    "  ANTHROPIC_BASE_URL=http://127.0.0.1:11435 claude";

constexpr char kInstallHint[] = "npm install -g @anthropic-ai/claude-code";
// The tool insists on some credential; the proxy does not look at it.
constexpr char kPlaceholderKey[] = "quorvex-local";
constexpr auto kProxyStartLimit = std::chrono::seconds(10);
// Before the notice was ever accepted a person opens the dashboard, reads
// it and accepts there while the launcher waits.
constexpr auto kAcceptLimit = std::chrono::minutes(5);
constexpr char kLaunchLogName[] = "launch.log";
constexpr std::string_view kNetworkPrefix = "network:";

// A quorvex already on the port: how long it has to answer its health, and
// how often the start looks again when it left the port while looked at.
constexpr auto kProxyAnswerLimit = std::chrono::seconds(3);
constexpr int kReuseAttempts = 3;
// While the tool runs on that proxy: how often its port is looked at (its
// process's end is seen at once); once it left, how long and how often a
// port that cannot be bound yet, and whose holder cannot be named, is tried
// again.
constexpr auto kPortCheckEvery = std::chrono::milliseconds(100);
constexpr auto kTakeoverLimit = std::chrono::seconds(2);
constexpr auto kTakeoverRetryEvery = std::chrono::milliseconds(10);
// A tool stopped because another program took its port has this long to
// end on SIGTERM before it is killed.
constexpr auto kToolStopLimit = std::chrono::seconds(10);
constexpr char kPortTaken[] = "another program took the port";

// Hands SIGINT and SIGTERM on to the tool. A signal that arrives before the
// tool runs waits for it (room for one); none is sent once the tool has
// ended, so a reused process id is never hit. Thread-safe.
class Forwarder {
 public:
  void Deliver(int sig) {
    std::lock_guard lk(mu_);
    if (ended_) return;
    if (pid_ == 0) {
      if (!pending_) pending_ = sig;
      return;
    }
    (void)::kill(pid_, sig);
  }
  void Started(pid_t pid) {
    std::lock_guard lk(mu_);
    pid_ = pid;
    if (pending_) (void)::kill(pid_, *pending_);
    pending_.reset();
  }
  void Ended() {
    std::lock_guard lk(mu_);
    ended_ = true;
  }

 private:
  std::mutex mu_;
  pid_t pid_ = 0;
  std::optional<int> pending_;
  bool ended_ = false;
};

// Waits until the child has ended without collecting it, so that its
// process id stays taken while the signal forwarding is switched off.
Status waitEnded(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return {};
    if (errno == EINTR) continue;
    return Fail(fmt::format("wait: {}", platform::ErrnoText(errno)));
  }
}

std::string envName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

platform::Error appEnded(const Status& st) {
  if (!st) return st.error().Wrap("proxy exited");
  return platform::Error("proxy exited: the application ended before the proxy answered");
}

void sayReused(int64_t port, const ReusedProxy& proxy) {
  Logf("Claude Code uses the quorvex proxy already running on port {} (process {}): --model, --opus, --sonnet and "
       "--haiku of this launch apply through Claude Code's model names; --coordinator and --token do not (that "
       "process keeps its own settings)",
       port, proxy.pid());
}

// Keeps the port with this user while the tool runs on a proxy of another
// process: once that proxy leaves the port, this launch's own application
// (held back until then) takes it, or another quorvex proxy of this user
// found there serves in turn; anything else on the port ends the tool.
// Shared by the command's thread and the watching thread.
class PortKeeper {
 public:
  // cannot_listen: why this launch's own proxy could not listen on the
  // port, when it cannot.
  PortKeeper(int64_t port, std::string proxy_url, std::shared_ptr<const AppOutcome> outcome,
             std::shared_ptr<Forwarder> forwarder, std::optional<std::string> cannot_listen)
      : port_(port),
        proxy_url_(std::move(proxy_url)),
        outcome_(std::move(outcome)),
        forwarder_(std::move(forwarder)),
        cannot_listen_(std::move(cannot_listen)) {}

  // Ends when the application may start.
  const platform::Context& StartApp() const { return start_app_; }

  // Watches the reused proxy and those after it until the tool ends or is
  // stopped. Runs on a thread of its own once the tool runs.
  void Keep(ReusedProxy reused) {
    for (;;) {
      if (!reused.WaitGone(tool_ended_, kPortCheckEvery)) return;
      const int left = reused.pid();
      Logf("The quorvex proxy of process {} no longer serves port {}", left, port_);
      auto next = takePort();
      if (tool_ended_.Done()) return;
      if (!next) {
        return stopTool(fmt::format("Claude Code was stopped: the quorvex proxy of process {} stopped serving port {}, "
                                    "and {}",
                                    left, port_, next.error().message()));
      }
      if (!*next) {
        Logf("quorvex proxy ready at {}", proxy_url_);
        return;
      }
      reused = std::move(**next);
      sayReused(port_, reused);
    }
  }

  // The tool has ended: no signal goes to it any more. Gives why the
  // launcher stopped it, when it did.
  std::optional<std::string> ToolEnded() {
    std::lock_guard lk(mu_);
    tool_ended_.Cancel();
    return stopped_why_;
  }

 private:
  // This launch's proxy on the port (none), or another quorvex proxy of
  // this user that took it meanwhile; the error says what else happened.
  platform::Result<std::optional<ReusedProxy>> takePort() {
    if (cannot_listen_) return Fail("this launch's own proxy could not take the port: " + *cannot_listen_);
    const auto deadline = Clock::now() + kTakeoverLimit;
    while (!tool_ended_.Done()) {
      if (portFree(port_)) {
        start_app_.Cancel();
        if (auto st = ownProxyListens(); !st) return Fail(st.error());
        return std::nullopt;
      }
      PortHolder holder = portHolder(port_);
      if (holder.kind == PortHolder::kOther) return Fail(kPortTaken);
      if (holder.kind == PortHolder::kOurQuorvex) {
        auto watch = ReusedProxy::Watch(port_, holder.pid, kProxyAnswerLimit);
        if (watch) return std::optional<ReusedProxy>(std::move(*watch));
        if (!watch.error().Is(ErrProxyGone())) return Fail(kPortTaken);
      }
      // Nobody to name yet (a socket on its way to listening, a holder that
      // left as it was looked at): again, a short while.
      if (Clock::now() >= deadline) return Fail(kPortTaken);
      tool_ended_.SleepFor(kTakeoverRetryEvery);
    }
    return Fail("the tool ended");
  }

  // Waits until the application's proxy listens on the port.
  platform::Status ownProxyListens() {
    auto failed = [](const platform::Error& why) {
      return Fail(why.Wrap("this launch's own proxy could not take the port"));
    };
    const auto deadline = Clock::now() + kProxyStartLimit;
    while (!tool_ended_.Done()) {
      if (auto ended = outcome_->Get()) return failed(appEnded(*ended));
      switch (portHolder(port_).kind) {
        case PortHolder::kThisProcess:
          return {};
        case PortHolder::kOther:
        case PortHolder::kOurQuorvex:
          return Fail(kPortTaken);
        case PortHolder::kNone:
        case PortHolder::kUnknown:
          break;
      }
      if (Clock::now() >= deadline) {
        return failed(platform::Error(fmt::format("timed out waiting for proxy at {}", proxy_url_)));
      }
      tool_ended_.SleepFor(kTakeoverRetryEvery);
    }
    return Fail("the tool ended");
  }

  // Ends the tool as a signal forwarded to it would; one that outlives
  // that is killed.
  void stopTool(std::string why) {
    {
      std::lock_guard lk(mu_);
      if (tool_ended_.Done()) return;
      stopped_why_ = std::move(why);
    }
    forwarder_->Deliver(SIGTERM);
    if (tool_ended_.SleepFor(kToolStopLimit)) forwarder_->Deliver(SIGKILL);
  }

  const int64_t port_;
  const std::string proxy_url_;
  const std::shared_ptr<const AppOutcome> outcome_;
  const std::shared_ptr<Forwarder> forwarder_;
  const std::optional<std::string> cannot_listen_;
  const platform::Context start_app_ = platform::Context().WithCancel();
  const platform::Context tool_ended_ = platform::Context().WithCancel();
  std::mutex mu_;  // orders the stop against the tool's end
  std::optional<std::string> stopped_why_;
};

}  // namespace

AppOutcome::AppOutcome() : arrived_(platform::Context().WithCancel()) {}

void AppOutcome::Put(Status st) {
  {
    std::lock_guard lk(mu_);
    if (value_) return;
    value_ = std::move(st);
  }
  arrived_.Cancel();
}

std::optional<Status> AppOutcome::Get() const {
  std::lock_guard lk(mu_);
  return value_;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

ModelAliases resolveModelAliases(const Command& cmd, const config::Config& cfg) {
  std::string base = firstNonEmpty({cmd.GetString("model"), cfg.Model});
  auto network = [](std::string_view model) { return std::string(kNetworkPrefix) + std::string(model); };
  ModelAliases a;
  a.Default = network(base);
  a.Opus = network(firstNonEmpty({cfg.OpusModel, base}));
  a.Sonnet = network(firstNonEmpty({cfg.SonnetModel, base}));
  a.Haiku = network(firstNonEmpty({cfg.HaikuModel, base}));
  if (auto v = cmd.GetString("opus"); !v.empty()) a.Opus = network(v);
  if (auto v = cmd.GetString("sonnet"); !v.empty()) a.Sonnet = network(v);
  if (auto v = cmd.GetString("haiku"); !v.empty()) a.Haiku = network(v);
  return a;
}

std::vector<std::string> buildClaudeEnv(const std::vector<std::string>& inherited, std::string_view proxy_url,
                                        const ModelAliases& aliases) {
  // An API key makes the interactive tool ask whether to use it, and the
  // suggested answer leaves it unable to log in; a gateway token is taken
  // without asking. The user's own key must not reach the tool either.
  std::vector<std::string> all;
  all.reserve(inherited.size() + 7);
  for (const auto& entry : inherited) {
    if (envName(entry) != "ANTHROPIC_API_KEY") all.push_back(entry);
  }
  all.push_back(fmt::format("ANTHROPIC_BASE_URL={}", proxy_url));
  all.push_back("ANTHROPIC_MODEL=" + aliases.Default);
  all.push_back("ANTHROPIC_DEFAULT_OPUS_MODEL=" + aliases.Opus);
  all.push_back("ANTHROPIC_DEFAULT_SONNET_MODEL=" + aliases.Sonnet);
  all.push_back("ANTHROPIC_DEFAULT_HAIKU_MODEL=" + aliases.Haiku);
  all.push_back(std::string("ANTHROPIC_AUTH_TOKEN=") + kPlaceholderKey);
  // A program reading its environment may take the first or the last of two
  // entries with one name: keep only the last, where it stands.
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(envName(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Status waitForProxy(std::string_view proxy_url, std::chrono::milliseconds limit, const AppOutcome& outcome,
                    std::chrono::milliseconds poll_every) {
  const std::string health = std::string(proxy_url) + "/health";
  const auto deadline = Clock::now() + limit;
  auto next = Clock::now() + poll_every;
  http::Client client;
  for (;;) {
    outcome.Arrived().SleepFor(std::min(next, deadline) - Clock::now());
    if (auto ended = outcome.Get()) return Fail(appEnded(*ended));
    if (Clock::now() >= deadline) return Fail(fmt::format("timed out waiting for proxy at {}", proxy_url));
    // A poll that hangs must not outlast the limit, nor the application.
    auto resp = client.Get(outcome.Arrived().WithDeadline(deadline), health);
    if (resp) {
      int status = (*resp)->status();
      (*resp)->Close();
      if (status == 200) return {};
    }
    next += poll_every;
    next = std::max(next, Clock::now());
  }
}

Status runLaunchClaude(Command& cmd, const std::vector<std::string>& args) {
  auto tool = process::LookPath("claude");
  if (!tool) return Fail(std::string("claude not found in PATH. Install Claude Code first: ") + kInstallHint);

  config::Config cfg;
  if (auto loaded = config::Load()) {
    cfg = std::move(*loaded);
  } else {
    Logf("Warning: could not load config: {} (using defaults)", loaded.error().message());
    cfg = config::DefaultConfig();
  }

  // The application applies a port only when it is above zero; the
  // launcher must poll the port the application will listen on.
  const bool port_flag = cmd.Changed("port") && cmd.GetInt("port") > 0;
  int64_t port = config::kDefaultListenPort;
  if (port_flag) {
    port = cmd.GetInt("port");
  } else if (cfg.ListenPort > 0) {
    port = cfg.ListenPort;
  }
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", port);
  const std::string dashboard_url = fmt::format("http://127.0.0.1:{}", cfg.DashboardPort);
  // A running quorvex proxy of this user on the port (`quorvex connect`,
  // another launch) serves the tool as this launch's own would, but with
  // its own settings. Any other program there would answer the tool with
  // who knows what.
  auto taken = [port] {
    return Fail(fmt::format("port {} is in use by another program: stop it, or pass another port with --port", port));
  };
  // The application listens on --port when given, else on the file's port.
  // One it cannot listen on would leave the launch waiting out its limit for
  // a proxy that never comes, unless a quorvex of ours already serves the
  // port polled.
  const auto app_addr = config::LoopbackListenAddr(port_flag ? port : cfg.ListenPort);
  auto cannot_listen = [&] {
    if (port_flag) return Fail(app_addr.error().Wrap("proxy failed to start"));
    return Fail(fmt::format("proxy failed to start: {} (the settings' listen_port: set another or pass --port)",
                            app_addr.error().message()));
  };
  if (!app_addr && !config::LoopbackListenAddr(port)) return cannot_listen();
  std::optional<ReusedProxy> reused;
  for (int attempt = 1; !reused && !portFree(port); ++attempt) {
    PortHolder holder = portHolder(port);
    if (holder.kind != PortHolder::kOurQuorvex || attempt > kReuseAttempts) return taken();
    auto watch = ReusedProxy::Watch(port, holder.pid, kProxyAnswerLimit);
    if (watch) {
      reused = std::move(*watch);
    } else if (watch.error().Is(ErrNotOurProxy())) {
      return taken();  // a quorvex's dashboard, say
    } else if (!watch.error().Is(ErrProxyGone())) {
      // Without the watch the port could pass to anyone unseen.
      return Fail(fmt::format("port {} is in use by the quorvex proxy of process {}, which this launch cannot watch "
                              "({}): stop it, or pass another port with --port",
                              port, holder.pid, watch.error().message()));
    }
  }
  if (reused) sayReused(port, *reused);
  if (!app_addr && !reused) return cannot_listen();

  app::RunOptions opts = buildRunOptions(cmd, "connect");
  opts.NoTray = true;
  app::CleanupOldBinary();

  // The terminal is the tool's once it runs; the log goes on in a file and
  // in the dashboard.
  std::shared_ptr<LaunchLog> log;
  std::optional<platform::Error> log_error;
  if (auto dir = config::ConfigDir(); !dir) {
    log_error = dir.error();
  } else if (auto st = platform::EnsureDir(*dir, 0700); !st) {
    log_error = st.error();
  } else {
    log = std::make_shared<LaunchLog>(*dir + "/" + kLaunchLogName);
    if (auto opened = log->Open(); !opened) log_error = opened.error();
  }
  if (!log) log = std::make_shared<LaunchLog>("");
  // Also what this launch logs while an application held back, or one that
  // ended before it set its own writer, has not replaced this one.
  platform::SetLogWriter([log](std::string_view entry) { (void)log->Write(entry); });
  app::RunEnv env;
  env.log_out = [log](std::string_view entry) { return log->Write(entry); };
  env.privacy_hint = [](int64_t dashboard_port) {
    return fmt::format(
        "Privacy notice not yet accepted: choose Use in the dashboard at http://127.0.0.1:{} and accept it while "
        "this command waits, or run `quorvex connect` once in a terminal, accept it there and launch again.",
        dashboard_port);
  };
  const bool accepted = cfg.TermsAcceptedForMode("connect");

  // While another quorvex serves the port, this launch's application waits
  // with its proxy and dashboard (which could not listen beside that
  // process's) until the port is free for it.
  auto outcome = std::make_shared<AppOutcome>();
  auto forwarder = std::make_shared<Forwarder>();
  std::shared_ptr<PortKeeper> keeper;
  if (reused) {
    std::optional<std::string> own_cannot_listen;
    if (!app_addr) own_cannot_listen = app_addr.error().message();
    keeper = std::make_shared<PortKeeper>(port, proxy_url, outcome, forwarder, std::move(own_cannot_listen));
    env.start_when = keeper->StartApp();
  }
  // The application runs until the process ends; nobody waits for it.
  std::thread([outcome, opts, env] { outcome->Put(app::Run(build::kVersion, opts, env)); }).detach();

  if (!reused) {
    if (auto st = waitForProxy(proxy_url, accepted ? kProxyStartLimit : kAcceptLimit, *outcome); !st) {
      return Fail(st.error().Wrap("proxy failed to start"));
    }
    // Whoever answered must still be this process: the port was free a
    // moment ago and anyone could have taken it since.
    switch (portHolder(port).kind) {
      case PortHolder::kThisProcess:
      case PortHolder::kUnknown:  // cannot tell: the check before the start passed
        break;
      case PortHolder::kOurQuorvex:
      case PortHolder::kOther:
      case PortHolder::kNone:
        return taken();
    }
  }
  Logf("quorvex proxy ready at {}", proxy_url);

  ModelAliases aliases = resolveModelAliases(cmd, cfg);
  process::SpawnOptions so;
  so.argv.push_back(*tool);
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.env = buildClaudeEnv(process::Environ(), proxy_url, aliases);

  auto subscription = platform::signals::Subscribe([forwarder](int sig) { forwarder->Deliver(sig); });
  Logf("Launching Claude Code (opus={}, sonnet={}, haiku={})", aliases.Opus, aliases.Sonnet, aliases.Haiku);
  if (reused) {
    const auto dashboard = reused->dashboard_port();
    Logf("While Claude Code runs, its requests are logged by process {}, {}", reused->pid(),
         dashboard ? fmt::format("in its dashboard at http://127.0.0.1:{}", *dashboard)
                   : std::string("in that process's dashboard"));
  } else if (log_error) {
    Logf("While Claude Code runs, the quorvex log shows only in the dashboard at {} (no log file: {})", dashboard_url,
         log_error->message());
  } else {
    Logf("While Claude Code runs, the quorvex log goes to {} and the dashboard at {}", log->path(), dashboard_url);
  }
  log->LeaveTerminal();
  auto pid = process::Spawn(so);
  if (!pid) return Fail(pid.error().Wrap("failed to start claude"));
  forwarder->Started(*pid);
  if (keeper) {
    std::thread([keeper, watched = std::move(*reused)]() mutable { keeper->Keep(std::move(watched)); }).detach();
  }

  Status ended = waitEnded(*pid);
  forwarder->Ended();
  const std::optional<std::string> stopped = keeper ? keeper->ToolEnded() : std::nullopt;
  subscription.Reset();
  if (!ended) return Fail(ended.error().Wrap("claude exited with error"));
  int sig = 0;
  auto code = process::Wait(*pid, &sig);
  if (stopped) {
    // Said once the tool has left the terminal, so that its screen does not
    // hide it.
    log->ReturnTerminal();
    platform::LogLine(*stopped);
    app::ExitProcess(1);
  }
  if (!code) return Fail(code.error().Wrap("claude exited with error"));
  // The tool's own status is the launcher's; 255 when a signal ended it.
  if (sig != 0) app::ExitProcess(255);
  if (*code != 0) app::ExitProcess(*code);
  return {};
}

void addLaunchCommand(Command& root) {
  auto claude = std::make_unique<Command>("claude", "Launch Claude Code with quorvex proxy", kClaudeLong);
  claude->IntFlag("port", 'p', config::kDefaultListenPort, kPortUsage)
      .StringFlag("coordinator", 0, build::kDefaultCoordinatorURL, kCoordinatorUsage)
      .StringFlag("token", 0, "", kTokenUsage)
      .StringFlag("model", 0, "", "Default network model (default: from config)")
      .StringFlag("opus", 0, "", "Model for /model opus alias")
      .StringFlag("sonnet", 0, "", "Model for /model sonnet alias")
      .StringFlag("haiku", 0, "", "Model for /model haiku alias");
  claude->action = runLaunchClaude;

  // No action: run alone it shows its help.
  auto launch = std::make_unique<Command>(
      "launch", "Launch an application with quorvex proxy",
      "Launch an application pre-configured to use quorvex as its LLM backend.");
  launch->AddCommand(std::move(claude));
  root.AddCommand(std::move(launch));
}

}  // namespace quorvex::cmd
