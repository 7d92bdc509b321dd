// Battery-aware pausing: what one check does by battery mode, running mode
// and power source, the pause flag across checks, the status record's
// battery fields and the monitor loop's timing and stop.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/core.h>

#include "app/app.h"
#include "app_env.h"

namespace quorvex::app {
namespace {

using namespace test_env;
using namespace std::chrono_literals;

class RecordingTray : public TrayView {
 public:
  void Update(const StatusInfo& s) override {
    std::lock_guard lk(mu);
    seen.push_back(s);
  }
  std::vector<StatusInfo> Take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<StatusInfo> seen;
};

// A controller whose power source the test sets, with a tray that records
// what it is shown.
class BatteryTest : public AppTest {
 protected:
  std::shared_ptr<App> NewPoweredApp(config::Config cfg) {
    Timing t = FastTiming();
    t.battery_check = check_period_;
    t.battery_probe = [power = power_] {
      ++power->probes;
      return battery::Reading{power->on_battery.load(), power->percent.load()};
    };
    auto a = App::New("v0.7.0", std::move(cfg), std::make_shared<LogBuffer>(), "", t);
    a->SetTray(tray_);
    apps_.push_back(a);
    return a;
  }
  // Settings with every mode's terms accepted, running the given mode.
  std::shared_ptr<App> Running(const std::string& battery_mode, const std::string& mode) {
    config::Config cfg = BaseSettings();
    cfg.PrivacyAccepted = true;
    cfg.BatteryMode = battery_mode;
    WriteSettings(cfg);
    auto app = NewPoweredApp(cfg);
    const size_t before = Registrations();
    if (mode != "idle") {
      EXPECT_TRUE(app->SetMode(mode));
    }
    if (mode == "serve" || mode == "both") {
      EXPECT_TRUE(coordinator_.Wait([&] { return Registrations() == before + 1; }));
    }
    tray_->Take();
    return app;
  }
  size_t Registrations() const { return coordinator_.Registrations().size(); }
  // Every compute node registers once when it starts and says so once when
  // it stops.
  bool NodesRunning(size_t n) {
    return Eventually([&] { return logs_.Count("Shutting down serve mode") + n == Registrations(); });
  }
  void SetPower(bool on_battery) { power_->on_battery = on_battery; }
  std::vector<std::string> NewLines() {
    auto all = logs_.entries();
    std::vector<std::string> out;
    for (size_t i = seen_lines_; i < all.size(); ++i) {
      // The compute node's own lines are not the monitor's business here.
      if (all[i].find("attery") != std::string::npos || all[i].find("AC power") != std::string::npos ||
          all[i].find("resume") != std::string::npos) {
        out.push_back(all[i]);
      }
    }
    seen_lines_ = all.size();
    return out;
  }

  struct Power {
    std::atomic<bool> on_battery{false};
    std::atomic<int64_t> percent{-1};
    std::atomic<int> probes{0};
  };
  std::shared_ptr<Power> power_ = std::make_shared<Power>();
  std::chrono::milliseconds check_period_ = 1h;
  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
  LogCapture logs_;
  size_t seen_lines_ = 0;
};

TEST_F(BatteryTest, PauseOnBatteryAndResumeOnMains) {
  struct Case {
    std::string battery_mode;
    std::string mode;
    // After the check on battery:
    bool paused;
    std::string mode_after, status_after;
    bool node_stopped;
    int proxy_after;  // /health status, 0 when nothing answers; -1: no proxy to look at
    // Compute nodes started from the switch to the end of the check on mains.
    size_t nodes_started;
  };
  const std::vector<Case> cases = {
      {"", "serve", true, "serve", "serving", true, -1, 2},
      {"pause_serve", "both", true, "both", "connected", true, 200, 2},
      {"stop_all", "both", true, "idle", "idle", true, 0, 2},
      {"stop_all", "serve", true, "idle", "idle", true, -1, 2},
      {"eco", "serve", true, "serve", "serving", true, -1, 2},
      {"keep_running", "serve", false, "serve", "serving", false, -1, 1},
      {"", "connect", false, "connect", "connected", false, 200, 0},
      {"", "idle", false, "idle", "idle", false, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("battery_mode={:?} mode={}", c.battery_mode, c.mode));
    SetPower(false);
    const size_t registrations_before = Registrations();
    auto app = Running(c.battery_mode, c.mode);
    NewLines();

    SetPower(true);
    app->checkBattery();
    StatusInfo s = app->Status();
    EXPECT_EQ(s.BatteryPaused, c.paused);
    EXPECT_EQ(s.Mode, c.mode_after);
    EXPECT_EQ(s.Status, c.status_after);
    const std::string shown_mode = c.battery_mode.empty() ? "pause_serve" : c.battery_mode;
    if (c.paused) {
      EXPECT_EQ(NewLines(),
                std::vector<std::string>{"Battery detected \u2014 pausing serve (mode: " + shown_mode + ")"});
      auto shown = tray_->Take();
      ASSERT_FALSE(shown.empty());
      EXPECT_TRUE(shown.back().BatteryPaused);
      EXPECT_EQ(shown.back().Mode, c.mode_after);
    } else {
      EXPECT_EQ(NewLines(), std::vector<std::string>{});
      EXPECT_EQ(tray_->Take().size(), 0u);
    }
    if (c.node_stopped) {
      EXPECT_TRUE(NodesRunning(0));
    }
    const int64_t port = s.Config.ListenPort;
    if (c.proxy_after >= 0) {
      EXPECT_EQ(HealthStatus(port), c.proxy_after);
    }

    // A second check on battery changes nothing.
    app->checkBattery();
    EXPECT_EQ(app->Status().BatteryPaused, c.paused);
    EXPECT_EQ(NewLines(), std::vector<std::string>{});

    SetPower(false);
    app->checkBattery();
    s = app->Status();
    EXPECT_FALSE(s.BatteryPaused);
    EXPECT_EQ(s.Mode, c.mode);
    if (c.paused) {
      EXPECT_EQ(NewLines(), std::vector<std::string>{"AC power restored \u2014 resuming serve"});
      EXPECT_EQ(s.Status, c.mode == "serve" ? "serving" : "connected");
      EXPECT_TRUE(tray_->Take().size() >= 1u);
      if (c.mode == "both") {
        EXPECT_TRUE(Eventually([&] { return HealthStatus(port) == 200; }));
      }
    } else {
      EXPECT_EQ(NewLines(), std::vector<std::string>{});
    }
    EXPECT_TRUE(coordinator_.Wait([&] { return Registrations() == registrations_before + c.nodes_started; }));
    app->stopService();
    ASSERT_TRUE(NodesRunning(0));
  }
}

TEST_F(BatteryTest, FlagHoldsUntilMainsAndKeepRunningClearsIt) {
  auto app = Running("", "serve");
  SetPower(true);
  app->checkBattery();
  ASSERT_TRUE(app->Status().BatteryPaused);

  // A switch while paused starts a node on battery; no second pause follows.
  ASSERT_TRUE(app->SetMode("serve"));
  ASSERT_TRUE(coordinator_.Wait([&] { return Registrations() == 2; }));
  ASSERT_TRUE(NodesRunning(1));
  app->checkBattery();
  EXPECT_EQ(logs_.Count("Battery detected"), 1u);

  // keep_running clears the flag without a probe and without a restart.
  {
    auto lk = app->Lock();
    app->configLocked().BatteryMode = "keep_running";
  }
  const int probes = power_->probes.load();
  SetPower(false);
  app->checkBattery();
  StatusInfo s = app->Status();
  EXPECT_FALSE(s.BatteryPaused);
  EXPECT_EQ(s.Mode, "serve");
  EXPECT_EQ(power_->probes.load(), probes + 1);  // the status read only
  EXPECT_FALSE(logs_.Has("AC power restored"));
}

TEST_F(BatteryTest, ResumeRestartsOnlyTheSavedMode) {
  auto app = Running("stop_all", "serve");
  SetPower(true);
  app->checkBattery();
  ASSERT_EQ(app->Status().Mode, "idle");
  // The user picks another mode during the pause: mains power leaves it.
  ASSERT_TRUE(app->SetMode("connect"));
  SetPower(false);
  app->checkBattery();
  StatusInfo s = app->Status();
  EXPECT_FALSE(s.BatteryPaused);
  EXPECT_EQ(s.Mode, "connect");
  EXPECT_EQ(s.Status, "connected");
  EXPECT_TRUE(logs_.HasLine("AC power restored \u2014 resuming serve"));
  EXPECT_EQ(Registrations(), 1u);
}

TEST_F(BatteryTest, StatusRecordCarriesTheProbe) {
  auto app = Running("", "idle");
  power_->on_battery = true;
  power_->percent = 42;
  StatusInfo s = app->Status();
  ASSERT_TRUE(s.Battery.has_value());
  EXPECT_EQ(*s.Battery, (BatteryInfo{true, 42}));
  EXPECT_FALSE(s.BatteryPaused);
}

TEST_F(BatteryTest, MonitorChecksOncePerPeriodFromItsStart) {
  for (auto period : {std::chrono::milliseconds(1h), std::chrono::milliseconds(2)}) {
    SCOPED_TRACE(period.count());
    check_period_ = period;
    auto app = Running("", "idle");
    power_->probes = 0;
    platform::Context stop = platform::Context().WithCancel();
    std::thread monitor([&] { app->monitorBattery(stop); });
    if (period == 2ms) {
      EXPECT_TRUE(Eventually([&] { return power_->probes.load() >= 3; }));
    }
    stop.Cancel();
    monitor.join();
    // The first check is a period away, not at the start.
    if (period == 1h) {
      EXPECT_EQ(power_->probes.load(), 0);
    }
  }
}

TEST_F(BatteryTest, StartedMonitorPausesAndStops) {
  check_period_ = 2ms;
  auto app = Running("", "serve");
  SetPower(true);
  app->startBatteryMonitor();
  EXPECT_TRUE(logs_.WaitFor("Battery detected \u2014 pausing serve (mode: pause_serve)"));
  app->stopBatteryMonitor();
  app->stopBatteryMonitor();
  EXPECT_TRUE(app->Status().BatteryPaused);
}

}  // namespace
}  // namespace quorvex::app
