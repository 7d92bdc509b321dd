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
#include "cmd/launch_port.h"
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
// Before the notice was ever accepted a person opens the dashboard, reads
// it and accepts there while the launcher waits.
constexpr auto kAcceptLimit = std::chrono::minutes(5);
constexpr char kLaunchLogName[] = "launch.log";
constexpr std::string_view kNetworkPrefix = "network:";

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

// Where a launch's proxy is to be found, and whether its own application
// can listen there.
struct LaunchPort {
  int64_t port = 0;
  std::string addr;       // "127.0.0.1:port"
  std::string proxy_url;  // "http://" + addr
  // Why the application cannot listen on the port, when it cannot: it
  // listens on --port when given, else on the settings' port, which may be
  // one that the launcher's fallback does not share.
  std::optional<platform::Error> app_cannot_listen;
};

LaunchPort choosePort(const Command& cmd, const config::Config& cfg) {
  // The application applies a port only when it is above zero; the
  // launcher must poll the port the application will listen on.
  const bool port_flag = cmd.Changed("port") && cmd.GetInt("port") > 0;
  LaunchPort lp;
  lp.port = config::kDefaultListenPort;
  if (port_flag) {
    lp.port = cmd.GetInt("port");
  } else if (cfg.ListenPort > 0) {
    lp.port = cfg.ListenPort;
  }
  lp.addr = fmt::format("127.0.0.1:{}", lp.port);
  lp.proxy_url = "http://" + lp.addr;
  if (auto app_addr = config::LoopbackListenAddr(port_flag ? lp.port : cfg.ListenPort); !app_addr) {
    lp.app_cannot_listen = port_flag ? app_addr.error().Wrap("proxy failed to start")
                                     : platform::Error(fmt::format("proxy failed to start: {} (the settings' "
                                                                   "listen_port: set another or pass --port)",
                                                                   app_addr.error().message()));
  }
  return lp;
}

// The port bound for this launch's own proxy, or a quorvex proxy of this
// user that serves it already (`quorvex connect`, another launch) and serves
// the tool as this launch's own would, with its own settings. Anything else
// there would answer the tool with who knows what.
struct PortUse {
  platform::UniqueFd bound;
  std::optional<ReusedProxy> reused;
};

platform::Result<PortUse> usePort(const LaunchPort& lp) {
  // A port nobody can listen on would leave the launch waiting out its limit
  // for a proxy that never comes, unless a quorvex of ours serves the port.
  if (lp.app_cannot_listen && !config::LoopbackListenAddr(lp.port)) return Fail(*lp.app_cannot_listen);
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (!lp.app_cannot_listen) {
      // Bound here, before anything starts, so that two launches at once
      // cannot both find the port free: the later one finds the earlier.
      auto fd = platform::http::ListenSocket(lp.addr);
      if (fd) return PortUse{std::move(*fd), std::nullopt};
      if (!fd.error().Is(platform::http::ErrAddressInUse())) return Fail(fd.error().Wrap("proxy failed to start"));
    }
    PortHolder holder = judgePortHolder(lp.port, kProxyStartLimit);
    if (holder.kind == PortHolder::kOurProxy) return PortUse{platform::UniqueFd(), std::move(holder.proxy)};
    // The settings' port is what is wrong, whoever has the fallback.
    if (lp.app_cannot_listen) return Fail(*lp.app_cannot_listen);
    if (holder.kind == PortHolder::kRefused) return Fail(portInUse(lp.port, holder.what));
  }
  return Fail(fmt::format("port {} cannot be taken: {}: stop what uses it, or pass another port with --port", lp.port,
                          changingHands(kClaimAttempts)));
}

// The terminal is the tool's once it runs; the log goes on in a file and
// in the dashboard.
struct LogPlace {
  std::shared_ptr<LaunchLog> log;
  std::optional<platform::Error> error;  // why there is no file
};

LogPlace openLaunchLog() {
  LogPlace place;
  if (auto dir = config::ConfigDir(); !dir) {
    place.error = dir.error();
  } else if (auto st = platform::EnsureDir(*dir, 0700); !st) {
    place.error = st.error();
  } else {
    place.log = std::make_shared<LaunchLog>(*dir + "/" + kLaunchLogName);
    if (auto opened = place.log->Open(); !opened) place.error = opened.error();
  }
  if (!place.log) place.log = std::make_shared<LaunchLog>("");
  // Also what this launch logs while an application held back, or one that
  // ended before it set its own writer, has not replaced this one.
  platform::SetLogWriter([log = place.log](std::string_view entry) { (void)log->Write(entry); });
  return place;
}

// Where this launch's own application logs while the tool runs. holder: a
// process that holds the dashboard's port until it ends.
void sayWhere(const LogPlace& place, int64_t dashboard_port, const ReusedProxy* holder = nullptr) {
  const std::string dashboard_url = fmt::format("http://127.0.0.1:{}", dashboard_port);
  const std::string dashboard =
      holder ? fmt::format("{} once process {}, whose dashboard has that port, has ended", dashboard_url, holder->pid())
             : dashboard_url;
  if (place.error) {
    Logf("While Claude Code runs, the quorvex log shows only in the dashboard at {} (no log file: {})", dashboard,
         place.error->message());
  } else {
    Logf("While Claude Code runs, the quorvex log goes to {} and the dashboard at {}", place.log->path(), dashboard);
  }
}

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

namespace {

config::Config loadSettings() {
  auto loaded = config::Load();
  if (loaded) return std::move(*loaded);
  Logf("Warning: could not load config: {} (using defaults)", loaded.error().message());
  return config::DefaultConfig();
}

// What runs beside the tool: this launch's application, the hand-over of
// signals to the tool, and the keeper of a port another process serves.
struct Launched {
  std::shared_ptr<AppOutcome> outcome = std::make_shared<AppOutcome>();
  std::shared_ptr<Forwarder> forwarder = std::make_shared<Forwarder>();
  std::shared_ptr<PortKeeper> keeper;  // with a reused proxy
};

// Starts the application in the background, headless and in connect mode,
// on the port bound for it; with a reused proxy it waits, proxy and
// dashboard (which could not listen beside that process's), until the
// keeper has the port for it.
Launched startApplication(const Command& cmd, const LaunchPort& lp, PortUse& use, const LogPlace& place,
                          int64_t dashboard_port) {
  app::RunOptions opts = buildRunOptions(cmd, "connect");
  opts.NoTray = true;
  app::RunEnv env;
  env.log_out = [log = place.log](std::string_view entry) { return log->Write(entry); };
  env.privacy_hint = [](int64_t dashboard_port) {
    return fmt::format(
        "Privacy notice not yet accepted: choose Use in the dashboard at http://127.0.0.1:{} and accept it while "
        "this command waits, or run `quorvex connect` once in a terminal, accept it there and launch again.",
        dashboard_port);
  };
  Launched launched;
  if (use.reused) {
    PortKeeper::Setup setup;
    setup.port = lp.port;
    setup.proxy_url = lp.proxy_url;
    setup.outcome = launched.outcome;
    if (lp.app_cannot_listen) setup.cannot_listen = lp.app_cannot_listen->message();
    setup.signal_tool = [forwarder = launched.forwarder](int sig) { forwarder->Deliver(sig); };
    setup.say_where = [place, dashboard_port](const ReusedProxy* runs_on) {
      // Only a process whose dashboard has this launch's port holds it.
      const bool holds_it = runs_on != nullptr && runs_on->dashboard_port() == dashboard_port;
      sayWhere(place, dashboard_port, holds_it ? runs_on : nullptr);
    };
    launched.keeper = std::make_shared<PortKeeper>(std::move(setup));
    env.start_when = launched.keeper->StartApp();
    env.held_listener = launched.keeper->Held();
    env.dashboard_retry_after = launched.keeper->LeftProcessEnded();
  } else {
    env.held_listener = std::make_shared<platform::http::HeldListener>();
    env.held_listener->Hold(lp.addr, std::move(use.bound));
  }
  // The application runs until the process ends; nobody waits for it.
  std::thread([outcome = launched.outcome, opts, env] { outcome->Put(app::Run(build::kVersion, opts, env)); })
      .detach();
  return launched;
}

// Runs the tool on the terminal until it ends, with the keeper watching a
// reused proxy meanwhile; ends the process with the tool's status, or with 1
// when the launcher had to stop it.
Status runTool(const Command& cmd, const std::string& tool, const std::vector<std::string>& args,
               const config::Config& cfg, const LaunchPort& lp, PortUse use, const LogPlace& place,
               const Launched& launched) {
  ModelAliases aliases = resolveModelAliases(cmd, cfg);
  process::SpawnOptions so;
  so.argv.push_back(tool);
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.env = buildClaudeEnv(process::Environ(), lp.proxy_url, aliases);

  auto subscription = platform::signals::Subscribe([f = launched.forwarder](int sig) { f->Deliver(sig); });
  Logf("Launching Claude Code (opus={}, sonnet={}, haiku={})", aliases.Opus, aliases.Sonnet, aliases.Haiku);
  if (use.reused) {
    const auto dashboard = use.reused->dashboard_port();
    Logf("While Claude Code runs, its requests are logged by process {}, {}", use.reused->pid(),
         dashboard ? fmt::format("in its dashboard at http://127.0.0.1:{}", *dashboard)
                   : std::string("in that process's dashboard"));
  } else {
    sayWhere(place, cfg.DashboardPort);
  }
  place.log->LeaveTerminal();
  auto pid = process::Spawn(so);
  if (!pid) return Fail(pid.error().Wrap("failed to start claude"));
  launched.forwarder->Started(*pid);
  if (launched.keeper) {
    std::thread([keeper = launched.keeper, watched = std::move(*use.reused)]() mutable {
      keeper->Keep(std::move(watched));
    }).detach();
  }

  Status ended = waitEnded(*pid);
  launched.forwarder->Ended();
  const std::optional<std::string> stopped = launched.keeper ? launched.keeper->ToolEnded() : std::nullopt;
  subscription.Reset();
  if (!ended) return Fail(ended.error().Wrap("claude exited with error"));
  int sig = 0;
  auto code = process::Wait(*pid, &sig);
  if (stopped) {
    // Said once the tool has left the terminal, so that its screen does not
    // hide it.
    place.log->ReturnTerminal();
    platform::LogLine(*stopped);
    app::ExitProcess(1);
  }
  if (!code) return Fail(code.error().Wrap("claude exited with error"));
  // The tool's own status is the launcher's; 255 when a signal ended it.
  if (sig != 0) app::ExitProcess(255);
  if (*code != 0) app::ExitProcess(*code);
  return {};
}

}  // namespace

Status runLaunchClaude(Command& cmd, const std::vector<std::string>& args) {
  auto tool = process::LookPath("claude");
  if (!tool) return Fail(std::string("claude not found in PATH. Install Claude Code first: ") + kInstallHint);
  const config::Config cfg = loadSettings();

  const LaunchPort lp = choosePort(cmd, cfg);
  auto use = usePort(lp);
  if (!use) return Fail(use.error());
  if (use->reused) sayReused(lp.port, *use->reused);

  app::CleanupOldBinary();
  const LogPlace place = openLaunchLog();
  const Launched launched = startApplication(cmd, lp, *use, place, cfg.DashboardPort);
  if (!use->reused) {
    const auto limit = cfg.TermsAcceptedForMode("connect") ? kProxyStartLimit : kAcceptLimit;
    if (auto st = waitForProxy(lp.proxy_url, limit, *launched.outcome); !st) {
      return Fail(st.error().Wrap("proxy failed to start"));
    }
  }
  Logf("quorvex proxy ready at {}", lp.proxy_url);
  return runTool(cmd, *tool, args, cfg, lp, std::move(*use), place, launched);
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
