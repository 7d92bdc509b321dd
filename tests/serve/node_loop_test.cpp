// The node loop against the fake coordinator: registration, heartbeats and
// their back-off, and the directives while the node is idle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve/node_env.h"

namespace quorvex::serve {
namespace {

using fakes::Endpoint;
using fakes::Respond;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NodeEnv;
using ::testing::StartsWith;

// The fake answers registration with a 20ms interval. The test waits for two heartbeats, stops,
// and checks the exact JSON the node sent.
TEST(NodeLoopTest, RegistersAndBeatsWithExactBodies) {
  NodeEnv env;
  env.coord.SetHeartbeatIntervalMs(20);
  env.Start();
  ASSERT_TRUE(env.Eventually([&] { return env.HeartbeatCount() >= 2; }));
  env.Stop();
  // Ending by cancellation counts as success: Result holds a value, not an error.
  ASSERT_TRUE(env.Result().has_value());

  auto regs = env.coord.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].body, R"({"model":"node-model","token":"node-token"})");
  for (const auto& hb : env.coord.Heartbeats()) {
    EXPECT_EQ(hb.body, R"({"loaded_model":"node-model","node_id":"node-1","status":"idle","version":"0.9.1"})");
  }
  EXPECT_TRUE(env.HasLog("Registered as node-1 (heartbeat every 20ms)"));
  EXPECT_EQ(env.server->NodeID(), "node-1");
  // Only the shutdown line follows registration, so a healthy idle loop logs nothing per
  // heartbeat.
  EXPECT_THAT(env.LogsAfterRegistration(), ElementsAre("Shutting down serve mode"));

  // No interval is set on this coordinator, so the log reports 0ms. Capability fields left unset
  // are sent as 0, and hardware is sent as an empty object.
  NodeEnv with_caps;
  coordinator::NodeCapabilities caps;
  caps.BenchmarkVersion = 1;
  caps.BenchmarkedAt = "2024-01-01T00:00:00Z";
  with_caps.server->Capabilities = caps;
  with_caps.Start();
  ASSERT_TRUE(with_caps.WaitLog("Registered as node-1 (heartbeat every 0ms)"));
  EXPECT_EQ(with_caps.coord.Registrations()[0].body,
            R"({"capabilities":{"benchmark_version":1,"peak_generation_tps":0,"peak_prompt_eval_tps":0,)"
            R"("max_context_length":0,"max_concurrency":0,"recommended_max_conc":0,"hardware":{},)"
            R"("benchmarked_at":"2024-01-01T00:00:00Z"},"model":"node-model","token":"node-token"})");
}

// A non-positive answer falls back to default_heartbeat (15ms from ShortTiming), yet the log still
// prints the raw answer. A positive one is used as is. Periods holds one entry because nothing
// changed the period after the start.
TEST(NodeLoopTest, RegistrationAnswerSetsTheHeartbeatPeriod) {
  struct Case {
    int64_t answer_ms;  // 0: the answer has no interval
    std::string log;
    milliseconds period;
  };
  const milliseconds fallback = NodeEnv::ShortTiming().default_heartbeat;
  const std::vector<Case> cases = {
      {0, "Registered as node-1 (heartbeat every 0ms)", fallback},
      {-5, "Registered as node-1 (heartbeat every -5ms)", fallback},
      {25, "Registered as node-1 (heartbeat every 25ms)", milliseconds(25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer_ms);
    NodeEnv env;
    env.coord.SetHeartbeatIntervalMs(c.answer_ms);
    env.Start();
    ASSERT_TRUE(env.Eventually([&] { return env.HeartbeatCount() >= 2; }));
    EXPECT_TRUE(env.HasLog(c.log));
    EXPECT_THAT(env.Periods(), ElementsAre(c.period));
  }
}

// A rejected first registration ends Run with an error that wraps the coordinator's status and
// body, and no heartbeat is sent.
TEST(NodeLoopTest, FirstRegistrationFailureEndsTheRun) {
  NodeEnv env;
  env.coord.Always(Endpoint::kRegister, Respond(400, "bad token"));
  env.Start();
  auto st = env.Result();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to register: register node: status 400: bad token");
  EXPECT_THAT(env.coord.Heartbeats(), IsEmpty());
}

// Even with stop cancelled before Start, registration is tried once and Run then returns success.
TEST(NodeLoopTest, StopDuringFirstRegistrationEndsBeforeAnyHeartbeat) {
  NodeEnv env;
  env.stop.Cancel();
  env.Start();
  ASSERT_TRUE(env.Result().has_value());
  EXPECT_EQ(env.coord.Registrations().size(), 1u);
  EXPECT_THAT(env.coord.Heartbeats(), IsEmpty());
  EXPECT_THAT(env.LogsAfterRegistration(), ElementsAre("Shutting down serve mode"));
}

// Three queued 400 answers: the first miss warns, the second reports 2 misses, and the third
// re-registers, for which the fake hands out node-2.
TEST(NodeLoopTest, ThirdMissReregistersAndLaterCallsUseTheNewId) {
  NodeEnv env;
  env.coord.SetHeartbeatIntervalMs(10);
  env.coord.Next(Endpoint::kHeartbeat, {Respond(400, "down"), Respond(400, "down"), Respond(400, "down")});
  env.Start();
  // Failed heartbeats are scripted answers and not recorded as heartbeats.
  ASSERT_TRUE(env.Eventually([&] { return env.HeartbeatCount() >= 2; }));
  env.Stop();

  EXPECT_THAT(env.LogsAfterRegistration(),
              ElementsAre("Heartbeat failed (warning): heartbeat: status 400: down",
                          "Heartbeat failed (2 misses, coordinator may be unreachable): heartbeat: status 400: down",
                          "Heartbeat failed (3 misses), attempting re-registration", "Re-registered as node-2",
                          "Shutting down serve mode"));
  EXPECT_EQ(env.coord.Registrations().size(), 2u);
  // Every recorded heartbeat came after the re-registration, so all of them carry node-2.
  for (const auto& hb : env.coord.Heartbeats()) EXPECT_EQ(hb.node_id, "node-2");
  EXPECT_EQ(env.server->NodeID(), "node-2");
  // A successful re-registration restarts the ticker at the base period.
  EXPECT_THAT(env.Periods(), ElementsAre(milliseconds(10), milliseconds(10)));
}

// With base 10 and cap 80, each failed re-registration doubles the period: 20, 40, 80, then 80
// again. With base 100 above cap 80, the period drops straight to 80.
TEST(NodeLoopTest, FailedReregistrationsDoubleThePeriodUpToTheCapThenBackToBase) {
  struct Case {
    int64_t base_ms;
    int64_t cap_ms;
    std::vector<milliseconds> backoff;  // periods after each failed re-registration, in order
  };
  const std::vector<Case> cases = {
      {10, 80, {milliseconds(20), milliseconds(40), milliseconds(80), milliseconds(80)}},
      // A base above the cap shrinks to the cap while failing.
      {100, 80, {milliseconds(80), milliseconds(80)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_ms);
    Timing t = NodeEnv::ShortTiming();
    t.max_heartbeat = milliseconds(c.cap_ms);
    NodeEnv env(t);
    env.coord.SetHeartbeatIntervalMs(c.base_ms);
    env.Start();
    ASSERT_TRUE(env.WaitLog("Registered as node-1 (heartbeat every " + std::to_string(c.base_ms) + "ms)"));
    // From here every registration and heartbeat fails, so Periods grows by one entry per failed
    // re-registration.
    env.coord.Always(Endpoint::kRegister, Respond(400, "no"));
    env.coord.Always(Endpoint::kHeartbeat, Respond(503, "gone"));
    // One entry for the period set at registration, plus the listed back-off entries.
    const size_t want = 1 + c.backoff.size();
    ASSERT_TRUE(env.Eventually([&] { return env.Periods().size() >= want; }));
    // The coordinator comes back: the next heartbeat restores the base.
    env.coord.Always(Endpoint::kHeartbeat, {});
    ASSERT_TRUE(env.Eventually([&] { return env.Periods().back() == milliseconds(c.base_ms); }));
    env.Stop();

    auto periods = env.Periods();
    ASSERT_GE(periods.size(), want + 1);
    EXPECT_EQ(periods.front(), milliseconds(c.base_ms));
    for (size_t i = 0; i < c.backoff.size(); ++i) EXPECT_EQ(periods[1 + i], c.backoff[i]) << i;
    // Any number of entries may follow the listed back-off before recovery, and each of them must
    // sit at the cap.
    for (size_t i = want; i + 1 < periods.size(); ++i) EXPECT_EQ(periods[i], milliseconds(c.cap_ms)) << i;
    EXPECT_EQ(periods.back(), milliseconds(c.base_ms));

    auto logs = env.LogsAfterRegistration();
    // Re-registration attempts go on past the third miss, with the miss count still rising.
    EXPECT_THAT(logs, ::testing::Contains("Heartbeat failed (4 misses), attempting re-registration"));
    EXPECT_THAT(logs, ::testing::Contains("Re-registration failed: register node: status 400: no"));
    // The recovery itself logs nothing.
    EXPECT_THAT(logs, ::testing::Not(::testing::Contains(StartsWith("Re-registered"))));
    EXPECT_EQ(logs.back(), "Shutting down serve mode");
    // Recovery logs nothing, so the line before shutdown is still the last failed re-registration.
    EXPECT_THAT(logs[logs.size() - 2], StartsWith("Re-registration failed: "));
  }
}

// How a callback of a directive test behaves.
enum class Fn { kAbsent, kOK, kFails };

// Each case queues directives, installs callbacks as its Fn values say, and compares the node's
// lines in order. Cases that do not end are stopped after c.next.size()+3 more heartbeats, so
// every queued directive has been answered and repeated ones have been seen more than once.
TEST(NodeLoopTest, DirectivesWhileIdle) {
  struct Case {
    std::string name;
    std::vector<std::string> next;  // directives of the first answers, one each
    std::string always;             // directives of every answer
    bool auto_update = false;
    Fn update = Fn::kAbsent;
    Fn migrate = Fn::kAbsent;
    bool offer_task = false;
    std::vector<std::string> lines;  // the node's lines after registration, in order
    bool ends = true;                // Run returns by itself
    std::vector<std::string> updates;
    std::vector<std::string> migrations;
  };
  // The node's log lines use an em dash.
  const std::string dash = "\u2014";
  // Drain ends Run at once: the offered task is never fetched and the update in the same answer is
  // not applied. With auto-update on but no UpdateFn, the notice reads as disabled. A failed
  // update still ends Run successfully. A required update without UpdateFn logs only the draining
  // line. Migration to the served model logs nothing and never calls MigrateFn.
  const std::vector<Case> cases = {
      {.name = "drain ends at once; task and update of the same answer unseen",
       .next = {R"({"drain":true,"update":{"version":"2.0.0","required":true}})"},
       .update = Fn::kOK,
       .offer_task = true,
       .lines = {"Drain directive received, finishing current task", "No active task, draining complete"}},
      {.name = "optional update, auto-update off: one notice per run",
       .always = R"({"update":{"version":"2.0.0"}})",
       .update = Fn::kOK,
       .lines = {"Update available: 2.0.0 (auto-update disabled; update from the tray or dashboard)"},
       .ends = false},
      {.name = "optional update, auto-update on but nothing to install with",
       .always = R"({"update":{"version":"2.0.0"}})",
       .auto_update = true,
       .lines = {"Update available: 2.0.0 (auto-update disabled; update from the tray or dashboard)"},
       .ends = false},
      {.name = "optional update installed while idle",
       .always = R"({"update":{"version":"2.0.0"}})",
       .auto_update = true,
       .update = Fn::kOK,
       .lines = {"Update available: 2.0.0 (auto-update enabled)", "Node idle, auto-updating to 2.0.0"},
       .updates = {"2.0.0"}},
      {.name = "optional update fails and still ends the loop",
       .next = {R"({"update":{"version":"2.0.0","required":false}})"},
       .auto_update = true,
       .update = Fn::kFails,
       .lines = {"Update available: 2.0.0 (auto-update enabled)", "Node idle, auto-updating to 2.0.0",
                 "Auto-update to 2.0.0 failed: boom"},
       .updates = {"2.0.0"}},
      {.name = "required update while idle",
       .next = {R"({"update":{"version":"3.0.0","required":true}})"},
       .update = Fn::kOK,
       .lines = {"Required update to 3.0.0 " + dash + " draining before update", "Node idle, updating to 3.0.0 now"},
       .updates = {"3.0.0"}},
      {.name = "required update fails",
       .next = {R"({"update":{"version":"3.0.0","required":true}})"},
       .update = Fn::kFails,
       .lines = {"Required update to 3.0.0 " + dash + " draining before update", "Node idle, updating to 3.0.0 now",
                 "Update to 3.0.0 failed: boom"},
       .updates = {"3.0.0"}},
      {.name = "required update without an installer ends quietly",
       .next = {R"({"update":{"version":"3.0.0","required":true}})"},
       .lines = {"Required update to 3.0.0 " + dash + " draining before update"}},
      {.name = "migration to the served model is ignored",
       .always = R"({"migrate_model":{"target_model":"node-model","required":true}})",
       .migrate = Fn::kOK,
       .ends = false},
      {.name = "migration without a migrator, said every time",
       .next = {R"({"migrate_model":{"target_model":"other"}})", R"({"migrate_model":{"target_model":"other"}})"},
       .lines = {"Model migration directive received (node-model -> other) but no MigrateFn configured",
                 "Model migration directive received (node-model -> other) but no MigrateFn configured"},
       .ends = false},
      {.name = "migration while idle re-registers with the new model",
       .next = {R"({"migrate_model":{"target_model":"other"}})"},
       .migrate = Fn::kOK,
       .lines = {"Model migration directive: node-model -> other " + dash + " draining before migration",
                 "Node idle, migrating to model other", "Migrated to other, re-registered as node-2"},
       .ends = false,
       .migrations = {"other"}},
      {.name = "failed migration while idle ends the loop in the same cycle",
       .next = {R"({"migrate_model":{"target_model":"other"}})"},
       .migrate = Fn::kFails,
       .lines = {"Model migration directive: node-model -> other " + dash + " draining before migration",
                 "Node idle, migrating to model other", "Model migration to other failed: boom",
                 "Drain complete after task finished"},
       .migrations = {"other"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeEnv env;
    // The callbacks are stored in the server, so shared ownership keeps these lists alive as long
    // as the callbacks are.
    auto updates = std::make_shared<std::vector<std::string>>();
    auto migrations = std::make_shared<std::vector<std::string>>();
    auto callback = [](Fn how, std::shared_ptr<std::vector<std::string>> calls) {
      return [how, calls](const std::string& arg) -> platform::Status {
        calls->push_back(arg);  // called on the loop thread only
        if (how == Fn::kFails) return platform::Fail("boom");
        return {};
      };
    };
    env.server->AutoUpdate = c.auto_update;
    if (c.update != Fn::kAbsent) env.server->UpdateFn = callback(c.update, updates);
    if (c.migrate != Fn::kAbsent) env.server->MigrateFn = callback(c.migrate, migrations);
    for (const auto& d : c.next) env.coord.NextDirectives(d);
    if (!c.always.empty()) env.coord.AlwaysDirectives(c.always);
    std::string task;
    if (c.offer_task) task = env.coord.OfferTask(testing::Payload());
    env.Start();

    if (c.ends) {
      ASSERT_TRUE(env.WaitEnded());
      EXPECT_TRUE(env.Result().has_value());
      EXPECT_THAT(env.LogsAfterRegistration(), ::testing::ElementsAreArray(c.lines));
    } else {
      // The three extra heartbeats give repeated directives room to show whether the node logs
      // them again.
      ASSERT_TRUE(env.WaitHeartbeats(c.next.size() + 3));
      env.Stop();
      auto want = c.lines;
      want.push_back("Shutting down serve mode");
      EXPECT_THAT(env.LogsAfterRegistration(), ::testing::ElementsAreArray(want));
    }
    EXPECT_EQ(*updates, c.updates);
    EXPECT_EQ(*migrations, c.migrations);
    if (!task.empty()) {
      // No fetch shows the offered task was never taken.
      EXPECT_EQ(env.coord.Fetches(task), 0u);
    }
    // After a successful migration, the node has re-registered with "other", received node-2, and
    // its last heartbeat reports both.
    if (!c.migrations.empty() && c.migrate == Fn::kOK) {
      EXPECT_EQ(env.server->Model(), "other");
      auto regs = env.coord.Registrations();
      ASSERT_EQ(regs.size(), 2u);
      EXPECT_EQ(regs[1].model, "other");
      auto beats = env.coord.Heartbeats();
      EXPECT_EQ(beats.back().node_id, "node-2");
      EXPECT_EQ(beats.back().loaded_model, "other");
    }
  }
}

// The migrator succeeds but the following registration is refused. The node keeps node-1, yet it
// reports and serves the new model.
TEST(NodeLoopTest, MigrationWhoseReregistrationFailsKeepsTheOldId) {
  NodeEnv env;
  env.server->MigrateFn = [](const std::string&) -> platform::Status { return {}; };
  env.Start();
  ASSERT_TRUE(env.WaitLog("Registered as node-1 (heartbeat every 0ms)"));
  // Only the next registration answer fails; later calls get the fake's normal answer.
  env.coord.Next(Endpoint::kRegister, Respond(400, "full"));
  env.coord.NextDirectives(R"({"migrate_model":{"target_model":"other"}})");
  ASSERT_TRUE(env.WaitLog("Re-registration after migration failed: register node: status 400: full"));
  // Two more heartbeats make sure the last recorded one was sent after the migration.
  ASSERT_TRUE(env.WaitHeartbeats(2));
  env.Stop();
  EXPECT_EQ(env.coord.Heartbeats().back().body,
            R"({"loaded_model":"other","node_id":"node-1","status":"idle","version":"0.9.1"})");
  EXPECT_EQ(env.server->NodeID(), "node-1");
  EXPECT_EQ(env.server->Model(), "other");
}

}  // namespace
}  // namespace quorvex::serve
