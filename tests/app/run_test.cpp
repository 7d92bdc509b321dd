// The run operation: settings load and overrides, the headless run from its
// initial mode to the stop order after SIGTERM, and the tray test.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/core.h>

#include <future>
#include <optional>

#include "app/run.h"
#include "app_env.h"

namespace quorvex::app {
namespace {

using namespace test_env;
using namespace std::chrono_literals;

// What the fakes saw, in order.
struct Events {
  // mu guards list, both counters and the fakes' stopped_ flags; cv is notified after each change
  // so that WaitFor and the fakes' Start calls can re-check their predicates.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> list;
  // Rises once per signal subscription the run makes; RunUntilSigterm waits for exactly one before
  // it inspects the App.
  int subscriptions = 0;
  // Rises after each handled SIGTERM; FakeDashboard::Stop waits until it reaches two, the test's
  // own signal plus the one it raises itself.
  int deliveries = 0;

  void Add(std::string e) {
    std::lock_guard lk(mu);
    list.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return list;
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, pred);
  }
};

// Stands in for the dashboard. Its stop records what it finds of the
// service and sends a second SIGTERM, which the run must swallow.
class FakeDashboard : public Dashboard {
 public:
  // Keeps the App only through a weak_ptr and locks it just for the duration of Stop.
  FakeDashboard(std::shared_ptr<Events> ev, std::weak_ptr<App> app) : ev_(std::move(ev)), app_(std::move(app)) {}
  // Blocks like a serving loop until Stop sets stopped_ under the same mutex.
  platform::Status Start() override {
    std::unique_lock lk(ev_->mu);
    ev_->cv.wait(lk, [&] { return stopped_; });
    return {};
  }
  void Stop() override {
    auto app = app_.lock();
    StatusInfo s = app->Status();
    // Records mode and proxy health at the moment the dashboard is stopped; the tests expect
    // mode=idle and proxy=0, which shows the service was stopped before the dashboard.
    ev_->Add(fmt::format("dashboard.stop mode={} proxy={}", s.Mode, HealthStatus(s.Config.ListenPort)));
    ::raise(SIGTERM);
    // Once a second SIGTERM has been raised, waits until the handler has run twice; on timeout a
    // marker event is recorded, so the order check fails instead of the test hanging.
    bool delivered = ev_->WaitFor([&] { return ev_->deliveries >= 2; });
    std::lock_guard lk(ev_->mu);
    if (!delivered) ev_->list.push_back("second signal not delivered");
    // Only now is Start released, which lets the run's stop sequence continue to the updater.
    stopped_ = true;
    ev_->cv.notify_all();
  }

 private:
  std::shared_ptr<Events> ev_;
  std::weak_ptr<App> app_;
  bool stopped_ = false;  // guarded by ev_->mu
};

class FakeUpdater : public UpdaterService {
 public:
  explicit FakeUpdater(std::shared_ptr<Events> ev) : ev_(std::move(ev)) {}
  // Blocks until Stop, in the same way as the dashboard's Start.
  void Start() override {
    std::unique_lock lk(ev_->mu);
    ev_->cv.wait(lk, [&] { return stopped_; });
  }
  void Stop() override {
    std::lock_guard lk(ev_->mu);
    ev_->list.push_back("updater.stop");
    stopped_ = true;
    ev_->cv.notify_all();
  }
  // Always reports no update, with the same current version that the runs are given.
  UpdateInfo Info() const override { return {false, "", "v0.7.0", ""}; }
  platform::Status DoUpdateToVersion(const std::string&) override { return {}; }

 private:
  std::shared_ptr<Events> ev_;
  bool stopped_ = false;  // guarded by ev_->mu
};

class RunTest : public AppTest {
 protected:
  void TearDown() override {
    // DISPLAY is cleared after the base teardown because the headless cases set it.
    AppTest::TearDown();
    ::setenv("DISPLAY", "", 1);
  }

  // Runs the application on a thread; once it waits for signals, hands the
  // controller to inspect, then sends SIGTERM and waits for the run's end.
  platform::Status RunUntilSigterm(const RunOptions& opts, const std::function<void(App&)>& inspect) {
    // Installs fast timing and the recording fakes before each run; the dashboard factory also
    // keeps the App weakly so the test can reach the controller.
    env_.timing = FastTiming();
    env_.new_dashboard = [ev = events_, this](const std::shared_ptr<App>& app) {
      app_ = app;
      return std::make_shared<FakeDashboard>(ev, app);
    };
    env_.new_updater = [ev = events_](const std::shared_ptr<App>&) { return std::make_shared<FakeUpdater>(ev); };
    // Wraps every subscription so that each handled signal and each subscription is counted; fn
    // runs before the count rises, so a delivery counts only after the run has handled it.
    env_.subscribe_signals = [ev = events_](std::function<void(int)> fn) {
      auto sub = platform::signals::Subscribe([ev, fn](int sig) {
        fn(sig);
        std::lock_guard lk(ev->mu);
        ++ev->deliveries;
        ev->cv.notify_all();
      });
      std::lock_guard lk(ev->mu);
      ++ev->subscriptions;
      ev->cv.notify_all();
      return sub;
    };
    platform::Status result;
    // result is written on the runner thread and read only after join.
    std::thread runner([&] { result = app::Run("v0.7.0", opts, env_); });
    // Subscribing is the point where the run starts waiting for signals; if it never gets there,
    // the process aborts because the runner thread could not be joined.
    if (!events_->WaitFor([&] { return events_->subscriptions == 1; })) {
      ADD_FAILURE() << "the run never waited for a signal";
      std::abort();
    }
    // The strong reference lives only for the inspection and is dropped before the signal, so the
    // test holds no App while the run shuts down.
    auto app = app_.lock();
    // The log ring is kept so RingMessages still works after the run has released the App.
    logs_ = app->Logs();
    inspect(*app);
    app.reset();
    ::kill(::getpid(), SIGTERM);
    // Run returns only after its stop sequence, including the fake dashboard's wait for the second
    // signal.
    runner.join();
    return result;
  }

  // Ring messages without their date-and-time prefix.
  std::vector<std::string> RingMessages() const {
    std::vector<std::string> out;
    if (auto e = logs_->Entries()) {
      // Drops the first 20 characters; a message of 20 characters or fewer is kept whole.
      for (const auto& x : *e) out.push_back(x.Message.size() > 20 ? x.Message.substr(20) : x.Message);
    }
    return out;
  }

  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  RunEnv env_;
  std::weak_ptr<App> app_;
  std::shared_ptr<LogBuffer> logs_;
};

TEST_F(RunTest, HeadlessFromInitialModeToStop) {
  struct Case {
    std::string name;
    std::string saved_mode;
    bool privacy, use, give;
    RunOptions opts;
    std::string display;  // with NoTray a desktop changes nothing
    std::string mode, status;
    std::string log;  // "{dash}" stands for the dashboard port
  };
  // "terms not accepted" saves serve but has not accepted giving, so it stays idle and logs the
  // privacy notice; "start fails" ends in status error with the mode left idle.
  const std::vector<Case> cases = {
      {"saved mode starts", "connect", false, true, false, {}, "", "connect", "connected", ""},
      {"saved mode starts with a desktop present but no tray asked for", "connect", false, true, false,
       {.NoTray = true}, ":99", "connect", "connected", ""},
      {"terms not accepted", "serve", false, true, false, {}, "", "idle", "idle",
       "Privacy notice not yet accepted. Accept via dashboard at http://127.0.0.1:{dash} or re-run with stdin."},
      {"option wins over saved mode", "serve", false, true, false, {.InitialMode = "connect"}, "", "connect",
       "connected", ""},
      {"no mode at all", "", true, false, false, {}, "", "idle", "idle", ""},
      {"start fails", "", true, false, false, {.InitialMode = "foo"}, "", "idle", "error",
       "Failed to start foo: unknown mode: foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Events object per case, because the previous run left its subscription and delivery
    // counts behind.
    events_ = std::make_shared<Events>();
    config::Config cfg = BaseSettings();
    cfg.Mode = c.saved_mode;
    cfg.PrivacyAccepted = c.privacy;
    cfg.TermsAcceptedUse = c.use;
    cfg.TermsAcceptedGive = c.give;
    WriteSettings(cfg);
    ::setenv("DISPLAY", c.display.c_str(), 1);

    auto st = RunUntilSigterm(c.opts, [&](App& app) {
      StatusInfo s = app.Status();
      EXPECT_EQ(s.Mode, c.mode);
      EXPECT_EQ(s.Status, c.status);
      // The proxy answers its health check with 200 only in the connected cases; otherwise nothing
      // listens and the result is 0.
      EXPECT_EQ(HealthStatus(cfg.ListenPort), c.status == "connected" ? 200 : 0);
    });
    ASSERT_TRUE(st) << st.error().message();

    // Service first, then dashboard, then updater; one stop only.
    EXPECT_EQ(events_->Get(), (std::vector<std::string>{"dashboard.stop mode=idle proxy=0", "updater.stop"}));
    auto ring = RingMessages();
    // The shutdown line appears once despite two signals.
    EXPECT_EQ(std::count(ring.begin(), ring.end(), "Shutting down..."), 1);
    if (!c.log.empty()) {
      std::string want = c.log;
      if (auto at = want.find("{dash}"); at != std::string::npos) {
        // Replaces the six characters of "{dash}" with the dashboard port read from the written
        // settings.
        want.replace(at, 6, std::to_string(cfg.DashboardPort));
      }
      EXPECT_NE(std::find(ring.begin(), ring.end(), want), ring.end()) << want;
    }
    // The stop at the end keeps the saved mode for the next run.
    EXPECT_EQ(SavedSettings().Mode, c.mode == "idle" ? c.saved_mode : c.mode);
  }
}

// A ListenPort of 0 or below counts as not given and leaves the loaded record unchanged; "all
// given" replaces five fields.
TEST_F(RunTest, GivenOptionsOverrideTheLoadedSettings) {
  struct Case {
    std::string name;
    RunOptions opts;
    std::function<void(config::Config&)> want;  // applied to the loaded record
  };
  const std::vector<Case> cases = {
      {"nothing given", {.ListenPort = 0}, [](config::Config&) {}},
      {"negative port", {.ListenPort = -5}, [](config::Config&) {}},
      {"all given",
       {.OllamaURL = "http://127.0.0.1:1", .CoordinatorURL = "http://127.0.0.1:2", .Token = "qvx_given",
        .Model = "given:1b", .ListenPort = 12345},
       [](config::Config& c) {
         c.OllamaURL = "http://127.0.0.1:1";
         c.CoordinatorURL = "http://127.0.0.1:2";
         c.Token = "qvx_given";
         c.Model = "given:1b";
         c.ListenPort = 12345;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<Events>();
    config::Config cfg = BaseSettings();
    WriteSettings(cfg);
    // The expected value is the file as read back, plus the case's overrides, compared with the
    // whole config the App reports.
    config::Config want = SavedSettings();
    c.want(want);
    auto st = RunUntilSigterm(c.opts, [&](App& app) { EXPECT_EQ(app.Status().Config, want); });
    ASSERT_TRUE(st);
  }
}

// The model override is not written at start; it reaches the file through the save made at stop
// time.
TEST_F(RunTest, OverridesReachTheFileWithTheNextSave) {
  config::Config cfg = BaseSettings();
  cfg.TermsAcceptedUse = true;
  cfg.Mode = "connect";
  WriteSettings(cfg);
  ASSERT_TRUE(RunUntilSigterm({.Model = "given:1b"}, [](App&) {}));
  EXPECT_EQ(SavedSettings().Model, "given:1b");
}

TEST_F(RunTest, UnloadableSettingsEndTheRunAtOnce) {
  // Loading fails because the settings path is made a directory.
  std::filesystem::create_directories(SettingsFile());  // a directory cannot be read as the file
  int subscribed = 0;
  RunEnv env;
  env.subscribe_signals = [&](std::function<void(int)> fn) {
    ++subscribed;
    return platform::signals::Subscribe(std::move(fn));
  };
  auto st = app::Run("v0.7.0", {}, env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("load config: ")) << st.error().message();
  // The run returns before it subscribes to signals, so nothing was started.
  EXPECT_EQ(subscribed, 0);
}

// A flag's value is saved with the settings later: one that the settings
// file could not give back ends the run before anything starts.
TEST_F(RunTest, FlagsTheSettingsCannotHoldEndTheRunAtOnce) {
  const config::Config base = BaseSettings();
  WriteSettings(base);
  // The file's bytes are kept so each refused flag can be shown to leave the file untouched.
  const std::string before = ReadFileOr(SettingsFile());
  struct Case {
    RunOptions opts;
    std::string want;
  };
  // Refused: a model longer than the settings file can hold, a port above 65535, and a listen port
  // equal to the dashboard port.
  const std::vector<Case> cases = {
      {{.Model = std::string(70000, 'm')}, "invalid model: too long for the settings file"},
      {{.ListenPort = 70000}, "invalid listen_port: 70000 is not a port between 1 and 65535"},
      {{.ListenPort = base.DashboardPort},
       fmt::format("invalid listen_port: {} is the dashboard_port too", base.DashboardPort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    int subscribed = 0;
    RunEnv env;
    env.subscribe_signals = [&](std::function<void(int)> fn) {
      ++subscribed;
      return platform::signals::Subscribe(std::move(fn));
    };
    auto st = app::Run("v0.7.0", c.opts, env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(subscribed, 0);
    EXPECT_EQ(ReadFileOr(SettingsFile()), before);
  }
}

// Ports the settings file holds are not checked at the start, whatever
// they are: a flag's port is, a flag that repeats the file's is not.
TEST_F(RunTest, PortsFromTheFileAreNotRefused) {
  struct Case {
    std::string name;
    int64_t listen, dashboard;
    RunOptions opts;
  };
  // One free port is used for both listen and dashboard; the "no port" case writes -1 and 70000
  // and the run must still start with them unchanged.
  const int64_t shared = FreePort();
  const std::vector<Case> cases = {
      {"no port", -1, 70000, {}},
      {"one port for both", shared, shared, {}},
      {"the file's port again", shared, shared, {.ListenPort = shared}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<Events>();
    config::Config cfg = BaseSettings();
    cfg.ListenPort = c.listen;
    cfg.DashboardPort = c.dashboard;
    WriteSettings(cfg);
    auto st = RunUntilSigterm(c.opts, [&](App& app) {
      EXPECT_EQ(app.Status().Config.ListenPort, c.listen);
      EXPECT_EQ(app.Status().Config.DashboardPort, c.dashboard);
    });
    ASSERT_TRUE(st) << st.error().message();
  }
}

// A headless run whose dashboard cannot listen and in which no mode runs
// serves nothing: when asked to, it ends with both causes logged instead of
// waiting for a signal. One that serves anything goes on.
TEST_F(RunTest, HeadlessRunThatServesNothingEnds) {
  struct Case {
    std::string name;
    std::string mode;
    bool hold_dashboard, hold_proxy, register_fails, terms;
    bool asked;  // end_when_nothing_serves
    bool ends;
    std::vector<std::string> logs;  // prefixes of ring lines that must be there before the end or the check
  };
  // Only the prefix is checked, because the port and the OS error text follow it.
  const std::string dash_err = "Dashboard server error: listen tcp 127.0.0.1:";
  const std::string nothing = "Nothing to serve: the dashboard could not start and no mode is running; exiting";
  const std::vector<Case> cases = {
      {"connect on a taken port", "connect", true, true, false, true, true, true,
       {dash_err, "Connect mode error: listen tcp 127.0.0.1:", nothing}},
      {"serve refused by the coordinator", "serve", true, false, true, true, true, true,
       {dash_err, "Serve mode error: failed to register: ", nothing}},
      {"both, neither part starts", "both", true, true, true, true, true, true,
       {dash_err, "Connect mode error: ", "Serve mode error: failed to register: ", nothing}},
      {"terms not accepted", "connect", true, false, false, false, true, true,
       {dash_err, "Privacy notice not yet accepted. ", nothing}},
      {"the proxy serves", "connect", true, false, false, true, true, false, {dash_err}},
      {"both, the node serves", "both", true, true, false, true, true, false,
       {dash_err, "Connect mode error: ", "Registered as "}},
      {"the dashboard serves", "connect", false, true, false, true, true, false, {"Connect mode error: "}},
      {"not asked for, as by a launch", "connect", true, true, false, true, false, false,
       {dash_err, "Connect mode error: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<Events>();
    std::optional<PortHolder> dash_held, proxy_held;
    config::Config cfg = BaseSettings();
    // A held PortHolder keeps the port occupied so that binding it fails; the optionals free the
    // ports at the end of each iteration.
    if (c.hold_dashboard) cfg.DashboardPort = dash_held.emplace().port();
    if (c.hold_proxy) cfg.ListenPort = proxy_held.emplace().port();
    cfg.TermsAcceptedUse = cfg.TermsAcceptedGive = c.terms;
    WriteSettings(cfg);
    if (c.register_fails) {
      // Every case sets the register answer, so a failing answer from one case does not carry into
      // the next.
      coordinator_.Always(fakes::Endpoint::kRegister, fakes::Respond(500, R"({"error":"down"})"));
    } else {
      coordinator_.Always(fakes::Endpoint::kRegister, nullptr);
    }

    RunEnv env;
    env.timing = FastTiming();
    // No updater is created, so only the dashboard and the mode can serve.
    env.new_updater = nullptr;
    env.end_when_nothing_serves = c.asked;
    // The real web UI is used so a held dashboard port yields a real listen error, and the log
    // ring is captured as soon as the App exists.
    env.new_dashboard = [this](const std::shared_ptr<App>& app) {
      app_ = app;
      logs_ = app->Logs();
      return NewWebUI(app);
    };
    env.subscribe_signals = [ev = events_](std::function<void(int)> fn) {
      auto sub = platform::signals::Subscribe(std::move(fn));
      std::lock_guard lk(ev->mu);
      ++ev->subscriptions;
      ev->cv.notify_all();
      return sub;
    };
    // The promise is shared with the runner, and its future lets the test wait with a timeout
    // instead of joining blindly.
    auto done = std::make_shared<std::promise<platform::Status>>();
    auto result = done->get_future();
    std::thread runner([&, done] { done->set_value(app::Run("v0.7.0", {.InitialMode = c.mode}, env)); });
    // Even a run that ends on its own reaches the signal subscription first.
    if (!events_->WaitFor([&] { return events_->subscriptions == 1; })) {
      ADD_FAILURE() << "the run never waited for a signal";
      std::abort();
    }
    auto logged = [&](const std::string& prefix) {
      auto ring = RingMessages();
      return std::any_of(ring.begin(), ring.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    for (const auto& prefix : c.logs) EXPECT_TRUE(Eventually([&] { return logged(prefix); })) << prefix;
    if (c.ends) {
      // The run must end by itself within 20 seconds; if it does not, a SIGTERM frees the runner
      // so that join cannot hang.
      if (result.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end";
        ::kill(::getpid(), SIGTERM);
      }
    } else {
      // A run that still serves must not have ended or logged the exit line; SIGTERM then stops it
      // normally.
      EXPECT_NE(result.wait_for(0s), std::future_status::ready);
      EXPECT_FALSE(logged(nothing));
      ::kill(::getpid(), SIGTERM);
    }
    runner.join();
    auto st = result.get();
    if (c.ends) {
      ASSERT_FALSE(st);
      // The ending run returns ErrNothingToServe and never reaches the normal shutdown log.
      EXPECT_TRUE(st.error().Is(ErrNothingToServe())) << st.error().message();
      EXPECT_FALSE(logged("Shutting down..."));
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(logged("Shutting down..."));
    }
  }
}

// A desktop run whose tray cannot be made goes on headless, and so ends
// too when it serves nothing. Checked in a fresh process, before GLib
// connected anywhere.
TEST_F(RunTest, NoTrayToFallBackOnAndNothingServedEnds) {
  // The threadsafe death-test style runs the child in a freshly executed process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PortHolder dash_held, proxy_held;
  config::Config cfg = BaseSettings();
  cfg.DashboardPort = dash_held.port();
  cfg.ListenPort = proxy_held.port();
  cfg.PrivacyAccepted = true;
  WriteSettings(cfg);
  // The child exits with 1 only when Run returned ErrNothingToServe; stdio is flushed first
  // because _Exit does not flush it, and stderr must show the tray fallback before the exit
  // message.
  EXPECT_EXIT(
      {
        NoSessionBus();
        RunEnv env;
        env.timing = FastTiming();
        env.new_updater = nullptr;
        env.end_when_nothing_serves = true;
        auto st = app::Run("v0.7.0", {.InitialMode = "connect"}, env);
        std::fflush(nullptr);
        std::_Exit(!st && st.error().Is(ErrNothingToServe()) ? 1 : 0);
      },
      ::testing::ExitedWithCode(1), "Tray unavailable, running without it: .*Nothing to serve");
}

// CanShowTray is true when either variable is non-empty; both are cleared at the end.
TEST(CanShowTrayTest, DisplayOrWaylandDisplay) {
  struct Case {
    std::string display, wayland;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "", false}, {":0", "", true}, {"", "wayland-0", true}, {":0", "wayland-0", true}};
  for (const auto& c : cases) {
    ::setenv("DISPLAY", c.display.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", c.wayland.c_str(), 1);
    EXPECT_EQ(CanShowTray(), c.want) << c.display << "|" << c.wayland;
  }
  ::setenv("DISPLAY", "", 1);
  ::setenv("WAYLAND_DISPLAY", "", 1);
}

}  // namespace
}  // namespace quorvex::app
