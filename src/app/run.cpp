#include "app/run.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/tray.h"
#include "platform/log.h"

namespace quorvex::app {

using platform::Logf;

namespace {

// How long, and how often, a dashboard whose port another process let go is
// tried again.
constexpr auto kDashboardRetryFor = std::chrono::seconds(3);
constexpr auto kDashboardRetryEvery = std::chrono::milliseconds(100);

// Like the logger's own writer, but tells whether the whole entry got out:
// a record that standard error refused is not put into the ring either.
bool writeStderr(std::string_view entry) {
  while (!entry.empty()) {
    ssize_t n = ::write(STDERR_FILENO, entry.data(), entry.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    entry.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

const platform::Error& ErrNothingToServe() {
  static const platform::Error e = platform::Error::Sentinel("nothing to serve");
  return e;
}

bool CanShowTray() { return nonEmptyEnv("DISPLAY") || nonEmptyEnv("WAYLAND_DISPLAY"); }

void ExitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

platform::Status Run(const std::string& version, const RunOptions& opts, const RunEnv& env) {
  auto loaded = config::Load();
  if (!loaded) return platform::Wrapped(loaded.error(), "load config");
  config::Config cfg = std::move(*loaded);
  // The flags' values are saved with the settings at the first switch.
  if (auto st = config::CheckSettings({{"ollama_url", opts.OllamaURL},
                                       {"coordinator_url", opts.CoordinatorURL},
                                       {"token", opts.Token},
                                       {"model", opts.Model}});
      !st) {
    return st;
  }
  if (!opts.OllamaURL.empty()) cfg.OllamaURL = opts.OllamaURL;
  if (!opts.CoordinatorURL.empty()) cfg.CoordinatorURL = opts.CoordinatorURL;
  if (!opts.Token.empty()) cfg.Token = opts.Token;
  if (!opts.Model.empty()) cfg.Model = opts.Model;
  // A port given on the command line is saved at the first switch too, so
  // it is checked; the file's own ports are not (a port that cannot be used
  // fails where it is listened on).
  const bool port_given = opts.ListenPort > 0 && opts.ListenPort != cfg.ListenPort;
  if (port_given) cfg.ListenPort = opts.ListenPort;
  if (auto st = config::CheckPorts(cfg, {.listen = port_given}); !st) return st;

  auto logs = std::make_shared<LogBuffer>();
  platform::SetLogWriter([logs, out = env.log_out](std::string_view entry) {
    if (out ? out(entry) : writeStderr(entry)) logs->Write(entry);
  });

  auto app = App::New(version, std::move(cfg), logs, opts.InitialMode, env.timing);
  if (env.new_dashboard) app->SetDashboard(env.new_dashboard(app));
  if (env.new_updater) app->SetUpdater(env.new_updater(app));
  app->SetHeldListener(env.held_listener);
  if (env.start_when) env.start_when->Wait();

  if (!opts.NoTray && CanShowTray()) {
    auto tray = NewTray(app, env.tray);
    app->SetTray(tray);
    auto st = tray->RunLoop([app, tray] { app->onReady(tray); }, [app] { app->onQuit(); });
    if (st) return {};
    // A desktop without a reachable session bus cannot show a tray; the
    // application still runs, headless.
    Logf("Tray unavailable, running without it: {}", st.error().message());
    app->SetTray(nullptr);
  }

  SignalSubscriber subscribe = env.subscribe_signals;
  if (!subscribe) subscribe = [](std::function<void(int)> fn) { return platform::signals::Subscribe(std::move(fn)); };
  return app->runHeadless(subscribe, env.privacy_hint, env.end_when_nothing_serves, env.dashboard_retry_after);
}

platform::Status App::runHeadless(const SignalSubscriber& subscribe, const PrivacyHint& hint,
                                  bool end_when_nothing_serves,
                                  const std::optional<platform::Context>& dashboard_retry_after) {
  // Woken by the first signal, and, when the run ends as nothing serves,
  // by every failure that may leave it so.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
    bool dashboard_failed = false;
    bool poked = false;
    void Poke() {
      std::lock_guard lk(mu);
      poked = true;
      cv.notify_all();
    }
  };
  auto waiter = std::make_shared<Waiter>();
  if (end_when_nothing_serves) {
    std::lock_guard lk(mu_);
    on_service_failure_ = [waiter] { waiter->Poke(); };
  }

  auto dash = dashboard();
  auto upd = updater();
  if (dash) {
    std::thread([dash, waiter, retry_after = dashboard_retry_after, port = Settings().DashboardPort] {
      auto st = dash->Start();
      if (!st && retry_after) {
        Logf("Dashboard server error: {}", st.error().message());
        retry_after->Wait();
        // The holder has ended and its sockets are closed; a few more looks
        // cover a port let go a moment later. The dashboard starts (and
        // says so) only once the port can be bound.
        const auto give_up = platform::Clock::now() + kDashboardRetryFor;
        while (!platform::http::ListenSocket(fmt::format("127.0.0.1:{}", port)) &&
               platform::Clock::now() < give_up) {
          std::this_thread::sleep_for(kDashboardRetryEvery);
        }
        st = dash->Start();
      }
      if (st) return;
      Logf("Dashboard server error: {}", st.error().message());
      std::lock_guard lk(waiter->mu);
      waiter->dashboard_failed = true;
      waiter->poked = true;
      waiter->cv.notify_all();
    }).detach();
  }
  if (upd) std::thread([upd] { upd->Start(); }).detach();

  std::string mode;
  int64_t dashboard_port = 0;
  {
    std::lock_guard lk(mu_);
    mode = initial_mode_.empty() ? cfg_.Mode : initial_mode_;
    dashboard_port = cfg_.DashboardPort;
  }
  if (!mode.empty()) {
    if (auto st = SetMode(mode); !st) {
      if (st.error().Is(ErrPrivacyRequired()) && hint) {
        platform::LogLine(hint(dashboard_port));
      } else if (st.error().Is(ErrPrivacyRequired())) {
        Logf("Privacy notice not yet accepted. Accept via dashboard at http://127.0.0.1:{} or re-run with stdin.",
             dashboard_port);
      } else {
        Logf("Failed to start {}: {}", mode, st.error().message());
      }
    }
  }

  // SIGINT and SIGTERM end the process until here; from now on the first
  // one starts the stop and later ones are swallowed until the run returns.
  platform::signals::Subscription sub = subscribe([waiter](int) {
    std::lock_guard lk(waiter->mu);
    waiter->got = true;
    waiter->cv.notify_all();
  });
  bool nothing_serves = false;
  for (bool first = true;; first = false) {
    bool dashboard_failed = false;
    {
      std::unique_lock lk(waiter->mu);
      // The first round looks at what the start left, without waiting.
      if (!first) waiter->cv.wait(lk, [&] { return waiter->got || waiter->poked; });
      if (waiter->got) break;
      waiter->poked = false;
      dashboard_failed = waiter->dashboard_failed;
    }
    if (end_when_nothing_serves && dashboard_failed) {
      std::lock_guard lk(mu_);
      nothing_serves = nothingRunsLocked();
      if (nothing_serves) break;
    }
  }
  {
    std::lock_guard lk(mu_);
    on_service_failure_ = nullptr;
  }

  if (nothing_serves) {
    platform::LogLine("Nothing to serve: the dashboard could not start and no mode is running; exiting");
  } else {
    platform::LogLine("Shutting down...");
  }
  stopService();
  if (dash) dash->Stop();
  if (upd) upd->Stop();
  if (nothing_serves) return platform::Fail(ErrNothingToServe());
  return {};
}

void App::onReady(const std::shared_ptr<Tray>& tray) {
  tray->Setup();
  if (auto dash = dashboard()) {
    std::thread([dash] {
      if (auto st = dash->Start(); !st) Logf("Dashboard server error: {}", st.error().message());
    }).detach();
  }
  if (auto upd = updater()) std::thread([upd] { upd->Start(); }).detach();
  startBatteryMonitor();

  std::string mode;
  {
    std::lock_guard lk(mu_);
    mode = initial_mode_.empty() ? cfg_.Mode : initial_mode_;
  }
  if (mode.empty()) return;
  // The switch holds the controller lock for seconds; the tray's loop must
  // not wait for it.
  std::thread([self = shared_from_this(), tray, mode] {
    auto st = self->SetMode(mode);
    if (st) return;
    if (st.error().Is(ErrPrivacyRequired())) {
      platform::LogLine("Privacy notice required — open the dashboard to accept");
      tray->openDashboard();
    } else {
      Logf("Auto-start {} failed: {}", mode, st.error().message());
    }
  }).detach();
}

void App::onQuit() {
  stopBatteryMonitor();
  stopService();
  if (auto dash = dashboard()) dash->Stop();
  if (auto upd = updater()) upd->Stop();
}

}  // namespace quorvex::app
