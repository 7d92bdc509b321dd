// The controller: the terms gate, mode switches and what they save, service
// failures after a switch, terms acceptance, settings replacement, the tray
// refresh points and model migration.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "app/app.h"
#include "app_env.h"

namespace quorvex::app {
namespace {

using namespace test_env;
using namespace std::chrono_literals;

class ControllerTest : public AppTest {};

// Each case writes the three acceptance flags to the settings file, then tries a single switch. A
// refused switch must leave the controller idle, with status idle, and must leave the file byte
// for byte as it was.
TEST_F(ControllerTest, TermsGate) {
  struct Case {
    bool privacy, use, give;
    std::string mode;
    bool allowed;
    std::string status;  // after an allowed switch
  };
  // From the rows: privacy alone allows every mode. Without it, connect needs use, serve needs
  // give, and both needs use and give together. Idle and the empty name pass with no flag at all.
  // The empty name is reported as idle, and both mode reports connected rather than serving.
  const std::vector<Case> cases = {
      {false, true, false, "connect", true, "connected"},
      {false, false, true, "connect", false, ""},
      {false, false, true, "serve", true, "serving"},
      {false, true, false, "serve", false, ""},
      {false, false, true, "both", false, ""},
      {false, true, false, "both", false, ""},
      {false, true, true, "both", true, "connected"},
      {true, false, false, "connect", true, "connected"},
      {true, false, false, "serve", true, "serving"},
      {true, false, false, "both", true, "connected"},
      {false, false, false, "idle", true, "idle"},
      {false, false, false, "", true, "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("privacy={} use={} give={} mode={:?}", c.privacy, c.use, c.give, c.mode));
    config::Config cfg = BaseSettings();
    cfg.PrivacyAccepted = c.privacy;
    cfg.TermsAcceptedUse = c.use;
    cfg.TermsAcceptedGive = c.give;
    WriteSettings(cfg);
    // The file's bytes are taken before the switch so that a refused case can prove nothing was
    // written.
    const std::string before = ReadFileOr(SettingsFile());
    auto app = NewApp(cfg);

    auto st = app->SetMode(c.mode);
    StatusInfo s = app->Status();
    if (c.allowed) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(s.Status, c.status);
      EXPECT_EQ(s.Mode, c.mode.empty() ? "idle" : c.mode);
    } else {
      ASSERT_FALSE(st);
      // The refusal is matched by identity through Is, and its text is checked on its own line.
      EXPECT_TRUE(st.error().Is(ErrPrivacyRequired()));
      EXPECT_EQ(st.error().message(), "privacy notice must be accepted");
      EXPECT_EQ(s.Mode, "idle");
      EXPECT_EQ(s.Status, "idle");
      EXPECT_EQ(ReadFileOr(SettingsFile()), before);
    }
    // Stops whatever this case started, so the next case begins with nothing running.
    app->stopService();
  }
}

TEST_F(ControllerTest, ErrPrivacyRequiredIsKnownThroughWrapping) {
  // Two wraps add context in front of the message, yet Is still finds the sentinel. A fresh error
  // with the very same text does not match, so matching goes by identity and not by message.
  platform::Error wrapped = ErrPrivacyRequired().Wrap("start").Wrap("tray");
  EXPECT_TRUE(wrapped.Is(ErrPrivacyRequired()));
  EXPECT_FALSE(platform::Error("privacy notice must be accepted").Is(ErrPrivacyRequired()));
}

// Only use is accepted, so connect runs and serve is refused. The refusal must come before
// anything is stopped: the proxy still answers 200 and the saved mode stays connect.
TEST_F(ControllerTest, RefusedSwitchLeavesTheRunningServiceRunning) {
  config::Config cfg = BaseSettings();
  cfg.TermsAcceptedUse = true;
  WriteSettings(cfg);
  auto app = NewApp(cfg);
  ASSERT_TRUE(app->SetMode("connect"));
  // The test waits for the first 200, so the later check shows the proxy survived the refused
  // switch and is not just slow to start.
  ASSERT_TRUE(Eventually([&] { return HealthStatus(cfg.ListenPort) == 200; }));

  auto st = app->SetMode("serve");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPrivacyRequired()));
  StatusInfo s = app->Status();
  EXPECT_EQ(s.Mode, "connect");
  EXPECT_EQ(s.Status, "connected");
  EXPECT_EQ(HealthStatus(cfg.ListenPort), 200);
  EXPECT_EQ(SavedSettings().Mode, "connect");
}

TEST_F(ControllerTest, SuccessfulSwitchSavesTheModeAndIdleClearsIt) {
  config::Config cfg = BaseSettings();
  cfg.TermsAcceptedGive = true;
  WriteSettings(cfg);
  auto app = NewApp(cfg);

  ASSERT_TRUE(app->SetMode("serve"));
  EXPECT_EQ(app->Status().Status, "serving");
  EXPECT_EQ(SavedSettings().Mode, "serve");
  // A node registers after SetMode returns, so the count is polled on the fake coordinator.
  ASSERT_TRUE(coordinator_.Wait([&] { return coordinator_.Registrations().size() == 1; }));

  // The same mode again restarts it: a second node registers.
  ASSERT_TRUE(app->SetMode("serve"));
  ASSERT_TRUE(coordinator_.Wait([&] { return coordinator_.Registrations().size() == 2; }));

  ASSERT_TRUE(app->SetMode("idle"));
  StatusInfo s = app->Status();
  EXPECT_EQ(s.Mode, "idle");
  EXPECT_EQ(s.Status, "idle");
  // Idle is stored as an empty mode, both in memory and in the file, while Status still reports it
  // as idle.
  EXPECT_EQ(s.Config.Mode, "");
  EXPECT_EQ(SavedSettings().Mode, "");
}

// The controller starts from connect. An unknown mode first stops the old service and then fails,
// ending idle with status error. The log line capitalises the mode's name, so "foo" becomes "Foo
// mode error: ...". The file stays as the connect switch left it.
TEST_F(ControllerTest, UnknownModeEndsIdleWithErrorAndLeavesTheFile) {
  config::Config cfg = BaseSettings();
  cfg.PrivacyAccepted = true;
  WriteSettings(cfg);
  auto app = NewApp(cfg);
  ASSERT_TRUE(app->SetMode("connect"));
  const std::string before = ReadFileOr(SettingsFile());

  LogCapture logs;
  auto st = app->SetMode("foo");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown mode: foo");
  StatusInfo s = app->Status();
  EXPECT_EQ(s.Mode, "idle");
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, "unknown mode: foo");
  EXPECT_TRUE(logs.HasLine("Foo mode error: unknown mode: foo")) << logs.text();
  EXPECT_EQ(ReadFileOr(SettingsFile()), before);
  // The switch stopped what ran before it.
  EXPECT_EQ(HealthStatus(cfg.ListenPort), 0);
}

// The listen port is held open for the whole case, so SetMode itself succeeds and the bind failure
// only shows later as status error. The mode is kept and saved. In both modes the line is logged
// under the Connect prefix.
TEST_F(ControllerTest, ProxyPortClashShowsAsErrorAfterTheSwitchAndIsLogged) {
  for (std::string mode : {"connect", "both"}) {
    SCOPED_TRACE(mode);
    LogCapture logs;
    PortHolder taken;
    config::Config cfg = BaseSettings();
    cfg.PrivacyAccepted = true;
    cfg.ListenPort = taken.port();
    WriteSettings(cfg);
    auto app = NewApp(cfg);

    ASSERT_TRUE(app->SetMode(mode));
    // Polled, because the bind happens after the switch returns.
    ASSERT_TRUE(Eventually([&] { return app->Status().Status == "error"; }));
    StatusInfo s = app->Status();
    EXPECT_EQ(s.Mode, mode);
    EXPECT_EQ(s.Error, fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", taken.port()));
    EXPECT_TRUE(logs.HasLine("Connect mode error: " + s.Error)) << logs.text();
    EXPECT_EQ(SavedSettings().Mode, mode);
    app->stopService();
  }
}

TEST_F(ControllerTest, ComputeNodeFailureByMode) {
  struct Case {
    std::string mode;
    std::string status;  // once the node has given up
  };
  // Logged as "Serve mode error: ..." in both; the proxy of both mode goes on.
  const std::vector<Case> cases = {{"serve", "error"}, {"both", "connected"}};
  // Every registration in every case gets a 500 from the fake coordinator, so the node can never
  // register.
  coordinator_.Always(fakes::Endpoint::kRegister, fakes::Respond(500, R"({"error":"down"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture logs;
    config::Config cfg = BaseSettings();
    cfg.PrivacyAccepted = true;
    WriteSettings(cfg);
    auto app = NewApp(cfg);
    ASSERT_TRUE(app->SetMode(c.mode));

    // True once any captured line carries the failure prefix. Only the prefix is fixed, because
    // the rest depends on the response.
    auto failed = [&] {
      for (const auto& l : logs.entries()) {
        if (l.starts_with("Serve mode error: failed to register: ")) return true;
      }
      return false;
    };
    ASSERT_TRUE(Eventually(failed));
    StatusInfo s = app->Status();
    EXPECT_EQ(s.Mode, c.mode);
    EXPECT_EQ(s.Status, c.status);
    // Only serve mode puts the node's error into Status. In both mode the proxy keeps the status
    // at connected.
    if (c.status == "error") {
      EXPECT_TRUE(s.Error.starts_with("failed to register: ")) << s.Error;
    }
    app->stopService();
  }
}

// Each case accepts terms for one mode on a controller with no flags set. Connect sets use, serve
// sets give, and both sets the two. Any other name, even an unknown one, sets privacy only.
TEST_F(ControllerTest, AcceptTermsSavesTheFlagsOfTheMode) {
  struct Case {
    std::string mode;
    bool privacy, use, give;
  };
  const std::vector<Case> cases = {
      {"connect", false, true, false}, {"serve", false, false, true}, {"both", false, true, true},
      {"", true, false, false},        {"idle", true, false, false},  {"foo", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    config::Config cfg = BaseSettings();
    WriteSettings(cfg);
    auto app = NewApp(cfg);
    ASSERT_TRUE(app->AcceptTerms(c.mode));
    // The same expectations are checked against the in-memory record and the saved file, so the
    // two cannot differ.
    for (const config::Config& got : {app->Status().Config, SavedSettings()}) {
      EXPECT_EQ(got.PrivacyAccepted, c.privacy);
      EXPECT_EQ(got.TermsAcceptedUse, c.use);
      EXPECT_EQ(got.TermsAcceptedGive, c.give);
    }
  }
}

TEST_F(ControllerTest, SettingsWritesKeepTheNewestRecord) {
  // A mode switch, terms acceptance and a migrated model all end in the
  // file, whatever order they come in.
  config::Config cfg = BaseSettings();
  cfg.TermsAcceptedGive = true;
  WriteSettings(cfg);
  // The target model is already listed, so the migration succeeds without any pull lines.
  models_.SetModels({"other:7b"});
  auto app = NewApp(cfg);
  // Migration changes the model in memory only. The later switch and acceptance saves must carry
  // it into the file.
  ASSERT_TRUE(app->migrateModel("other:7b"));
  ASSERT_TRUE(app->SetMode("serve"));
  ASSERT_TRUE(app->AcceptTerms("connect"));
  config::Config saved = SavedSettings();
  EXPECT_EQ(saved.Mode, "serve");
  EXPECT_TRUE(saved.TermsAcceptedUse);
  EXPECT_EQ(saved.Model, "other:7b");
  // The whole saved record must equal the live one, so no write may lose a field set by another.
  EXPECT_EQ(saved, app->Status().Config);
}

TEST_F(ControllerTest, SaveConfigWhileIdleStartsNothing) {
  config::Config cfg = BaseSettings();
  cfg.PrivacyAccepted = true;
  WriteSettings(cfg);
  auto app = NewApp(cfg);
  config::Config next = cfg;
  next.Mode = "connect";  // a saved mode is not a switch
  next.BatteryMode = "stop_all";
  ASSERT_TRUE(app->SaveConfig(next));
  StatusInfo s = app->Status();
  EXPECT_EQ(s.Mode, "idle");
  EXPECT_EQ(s.Config, next);
  EXPECT_EQ(SavedSettings(), next);
  // HealthStatus gives 0 when nothing answers, so no proxy was started.
  EXPECT_EQ(HealthStatus(cfg.ListenPort), 0);
}

// Changing the port while connected restarts the proxy: the new port answers and the old one goes
// silent.
TEST_F(ControllerTest, SaveConfigWhileConnectedRestartsWithTheNewSettings) {
  config::Config cfg = BaseSettings();
  cfg.PrivacyAccepted = true;
  WriteSettings(cfg);
  auto app = NewApp(cfg);
  ASSERT_TRUE(app->SetMode("connect"));
  ASSERT_TRUE(Eventually([&] { return HealthStatus(cfg.ListenPort) == 200; }));

  config::Config next = app->Status().Config;
  next.ListenPort = FreePort();
  ASSERT_TRUE(app->SaveConfig(next));
  EXPECT_EQ(app->Status().Status, "connected");
  EXPECT_TRUE(Eventually([&] { return HealthStatus(next.ListenPort) == 200; }));
  EXPECT_EQ(HealthStatus(cfg.ListenPort), 0);
  EXPECT_EQ(SavedSettings().ListenPort, next.ListenPort);
}

// Removing the directory and writing a plain file at its path makes the save fail. SaveConfig must
// report the failure, and Status must still show the old record.
TEST_F(ControllerTest, SaveConfigFailureKeepsTheOldRecord) {
  config::Config cfg = BaseSettings();
  auto app = NewApp(cfg);
  // A file where the settings directory should be: nothing can be saved.
  std::filesystem::remove_all(SettingsDir());
  { std::ofstream(SettingsDir()) << "x"; }
  config::Config next = cfg;
  next.Token = "qvx_other";
  EXPECT_FALSE(app->SaveConfig(next));
  EXPECT_EQ(app->Status().Config, cfg);
  std::filesystem::remove(SettingsDir());
}

// A controller that never switched: the version given at construction, idle mode and status, no
// error and no updater info, but a battery reading is present.
TEST_F(ControllerTest, StatusOfAnIdleController) {
  config::Config cfg = BaseSettings();
  auto app = NewApp(cfg);
  StatusInfo s = app->Status();
  EXPECT_EQ(s.Version, "v0.7.0");
  EXPECT_EQ(s.Mode, "idle");
  EXPECT_EQ(s.Status, "idle");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Config.Token, kToken);
  EXPECT_FALSE(s.Update.has_value());
  // The battery reading is present without any monitor running, because Status probes the power
  // source itself, as the battery tests count.
  EXPECT_TRUE(s.Battery.has_value());
  EXPECT_FALSE(s.BatteryPaused);
}

// Its Info never changes, so Status can be compared with a freshly built instance.
class FakeUpdater : public UpdaterService {
 public:
  void Start() override {}
  void Stop() override {}
  UpdateInfo Info() const override { return {true, "v0.8.0", "v0.7.0", "2026-01-05T14:03:07Z"}; }
  platform::Status DoUpdateToVersion(const std::string&) override { return {}; }
};

TEST_F(ControllerTest, StatusCarriesTheUpdaterState) {
  auto app = NewApp(BaseSettings());
  app->SetUpdater(std::make_shared<FakeUpdater>());
  auto s = app->Status();
  ASSERT_TRUE(s.Update.has_value());
  EXPECT_EQ(*s.Update, FakeUpdater().Info());
}

// Records each refresh as "mode/status". The mutex lets Take run while refreshes are still being
// recorded.
class RecordingTray : public TrayView {
 public:
  void Update(const StatusInfo& s) override {
    std::lock_guard lk(mu);
    seen.push_back(s.Mode + "/" + s.Status);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Exact refresh order. A switch first shows the requested mode as starting, then shows the result.
// An unknown name is shown as starting under its own name, then falls to idle/error. Idle needs
// only one refresh.
TEST_F(ControllerTest, TrayIsRefreshedInsideTheSwitch) {
  config::Config cfg = BaseSettings();
  cfg.PrivacyAccepted = true;
  WriteSettings(cfg);
  auto app = NewApp(cfg);
  auto tray = std::make_shared<RecordingTray>();
  app->SetTray(tray);

  ASSERT_TRUE(app->SetMode("connect"));
  EXPECT_EQ(tray->Take(), (std::vector<std::string>{"connect/starting", "connect/connected"}));
  ASSERT_TRUE(app->SetMode("idle"));
  EXPECT_EQ(tray->Take(), (std::vector<std::string>{"idle/idle"}));
  ASSERT_FALSE(app->SetMode("foo"));
  EXPECT_EQ(tray->Take(), (std::vector<std::string>{"foo/starting", "idle/error"}));
  app->stopService();  // a stop alone does not refresh the tray
  EXPECT_EQ(tray->Take(), std::vector<std::string>{});
}

TEST_F(ControllerTest, ModelMigration) {
  struct Case {
    std::string name;
    std::vector<std::string> models;  // what Ollama lists
    int tags_status;                  // 0: the list above
    std::vector<std::string> pull_lines;
    std::string error;  // empty: success
    std::vector<std::string> logs;
  };
  // Progress is completed over total: 50 of 200 is logged as "  pulling abc: 25.0%". A bare status
  // line such as "pulling manifest" is not logged. A pull error fails the migration with the
  // message wrapped twice and leaves the old model in place. The "Pulling model" line appears even
  // when the model is already present.
  const std::vector<Case> cases = {
      {"present", {"qwen3:8b"}, 0, {}, "", {"Pulling model qwen3:8b for migration...", "Model migration to qwen3:8b complete"}},
      {"pulled with progress",
       {},
       0,
       {fakes::PullStatusLine("pulling manifest"), fakes::PullProgressLine("pulling abc", "sha256:abc", 200, 50)},
       "",
       {"Pulling model qwen3:8b for migration...", "  pulling abc: 25.0%", "Model migration to qwen3:8b complete"}},
      {"pull refused",
       {},
       0,
       {fakes::PullErrorLine("no such model")},
       "pull model qwen3:8b: pull failed: no such model",
       {"Pulling model qwen3:8b for migration..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = BaseSettings();
    cfg.Model = "llama3.1:8b";
    WriteSettings(cfg);
    const std::string before = ReadFileOr(SettingsFile());
    // The fake model list and pull stream are set before the controller is built.
    models_.SetModels(c.models);
    models_.SetPull({.lines = c.pull_lines});
    LogCapture logs;
    auto app = NewApp(cfg);

    auto st = app->migrateModel("qwen3:8b");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(app->Status().Config.Model, "qwen3:8b");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(app->Status().Config.Model, "llama3.1:8b");
    }
    // An exact match, so nothing else may be logged during the migration.
    EXPECT_EQ(logs.entries(), c.logs);
    // Not saved until the next save of the settings.
    EXPECT_EQ(ReadFileOr(SettingsFile()), before);
  }
}

}  // namespace
}  // namespace quorvex::app
