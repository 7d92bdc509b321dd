// Tasks through the whole node: heartbeat delivery, payload fetch, the fake
// Ollama stream, the relay upload as it arrives, and the completion reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "platform/io.h"
#include "platform/json.h"
#include "serve/node_env.h"
#include "support/proxy_env.h"
#include "translate/translate.h"

namespace quorvex::serve {
namespace {

using fakes::ChatDoneLine;
using fakes::ChatLine;
using fakes::ChatScript;
using fakes::Endpoint;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EventNames;
using ::testing::HasSubstr;
using testing::Members;
using testing::NodeEnv;
using testing::Payload;
using testing::SplitFrames;
using ::testing::StartsWith;

// Decodes the raw JSON text of a member into its string content. Anything that is not a JSON
// string yields "<not a string>", which no expectation here equals, so a wrong type fails the
// comparison instead of passing quietly.
std::string jsonString(std::string_view raw) { return platform::json::DecodeString(raw).value_or("<not a string>"); }

// Reads a fresh copy of the heartbeats the fake coordinator has recorded on every call. This lets
// Eventually poll it until the node has reported the wanted status at least once.
bool anyHeartbeat(NodeEnv& env, std::string_view status) {
  auto beats = env.coord.Heartbeats();
  for (size_t i = 0; i < beats.size(); ++i) {
    if (beats[i].status == status) return true;
  }
  return false;
}

// Returns the position of the first exact match, or v.size() when there is none. Callers compare
// the result with size() to test presence, and compare two results to test order: if "a" sits at 2
// and "b" at 5, then 2 < 5 means "a" came first.
size_t indexOf(const std::vector<std::string>& v, std::string_view what) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == what) return i;
  }
  return v.size();
}

// Matches by prefix because completion lines end with a duration that changes from run to run.
bool hasLogStarting(NodeEnv& env, std::string_view prefix) {
  for (const auto& e : env.Logs()) {
    if (e.starts_with(prefix)) return true;
  }
  return false;
}

// The keys and values of a plain failure report for req-1.
void expectFailureReport(std::string_view body, std::string_view error) {
  // ElementsAre demands exactly these eight keys in this order, so extra members such as
  // loop_detected or tokens_per_second fail the check. Only error is decoded; the other values are
  // compared as raw JSON text, so the numbers must be the literal 0 and the strings keep their
  // quotes.
  auto m = Members(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("actual_duration_ms", "error", "input_tokens", "model", "node_id", "output_tokens",
                                "request_id", "status"));
  EXPECT_EQ(jsonString(m["error"]), error);
  EXPECT_EQ(m["actual_duration_ms"], "0");
  EXPECT_EQ(m["input_tokens"], "0");
  EXPECT_EQ(m["output_tokens"], "0");
  EXPECT_EQ(m["model"], R"("node-model")");
  EXPECT_EQ(m["node_id"], R"("node-1")");
  EXPECT_EQ(m["request_id"], R"("req-1")");
  EXPECT_EQ(m["status"], R"("error")");
}

// Checks that a task is streamed to the relay as the chunks arrive, that the node reports busy
// meanwhile, and that the completion report goes out before the relay upload ends.
TEST(TaskTest, FullTaskStreamsIncrementallyAndReportsBeforeTheStreamEnds) {
  NodeEnv env;
  ChatScript s;
  // With hold_after = 1 the fake Ollama sends "Hel" and then pauses until Release, so only one
  // text delta can have reached the relay while it holds.
  s.lines = {ChatLine("Hel"), ChatLine("lo"), ChatDoneLine(2)};
  s.hold_after = 1;
  env.chat.Script(s);
  // The later checks name req-1, the id the first offered task gets.
  const std::string id = env.coord.OfferTask(Payload());
  env.Start();

  // While Ollama holds its answer, the relay already has everything so far
  // and the node says it is busy.
  ASSERT_TRUE(env.chat.WaitHolding());
  // Waiting on the relay-side tap, not the coordinator, shows that bytes arrive during the stream
  // rather than only after it.
  ASSERT_TRUE(env.tap.Wait([&] { return env.tap.Uploaded(id).find("Hel") != std::string::npos; }));
  ASSERT_TRUE(env.Eventually([&] { return anyHeartbeat(env, "busy"); }));
  // This is the upload so far: two status frames, the message and block start, and the single
  // delta for "Hel".
  EXPECT_THAT(EventNames(SplitFrames(env.tap.Uploaded(id))),
              ElementsAre("status", "status", "message_start", "content_block_start", "content_block_delta"));
  // The upload is still open and nothing has been reported, so neither can have waited for the
  // whole answer.
  EXPECT_FALSE(env.tap.UploadEnded(id));
  EXPECT_TRUE(env.coord.Completions().empty());

  env.chat.Release();
  ASSERT_TRUE(env.tap.Wait([&] { return env.tap.UploadEnded(id); }));
  // This waits for the node's own completion log line, and the idle heartbeat after it, before
  // stopping, so every later check sees the finished task.
  ASSERT_TRUE(env.Eventually([&] { return hasLogStarting(env, "Task req-1 completed in "); }));
  ASSERT_TRUE(env.WaitIdleHeartbeat());
  env.Stop();

  const auto frames = SplitFrames(env.tap.Uploaded(id));
  // Nine events in all: the two deltas "Hel" and "lo", then the block stop, message_delta and
  // message_stop.
  ASSERT_THAT(EventNames(frames),
              ElementsAre("status", "status", "message_start", "content_block_start", "content_block_delta",
                          "content_block_delta", "content_block_stop", "message_delta", "message_stop"));
  // The status frames are compared byte for byte, including the order of their keys.
  EXPECT_EQ(frames[0].data, R"({"message":"Processing request...","phase":"processing","type":"status"})");
  EXPECT_EQ(frames[1].data, R"({"message":"Generating response...","phase":"generating","type":"status"})");
  EXPECT_THAT(frames[2].data, HasSubstr(R"("id":"msg_req-1")"));
  EXPECT_THAT(frames[2].data, HasSubstr(R"("model":"node-model")"));
  EXPECT_THAT(frames[4].data, HasSubstr(R"("text":"Hel")"));
  EXPECT_THAT(frames[5].data, HasSubstr(R"("text":"lo")"));
  // Frame 7 is message_delta. Its output_tokens must equal the 2 given to ChatDoneLine.
  EXPECT_THAT(frames[7].data, HasSubstr(R"("usage":{"input_tokens":3,"output_tokens":2})"));
  // The coordinator got the same bytes once the upload ended.
  EXPECT_EQ(env.coord.Uploaded(id), env.tap.Uploaded(id));

  // Ollama was asked for the node's model, not the consumer's.
  ASSERT_EQ(env.chat.Bodies().size(), 1u);
  // Exactly one chat request went to Ollama, and its body carries the node's model name.
  EXPECT_THAT(env.chat.Bodies()[0], HasSubstr(R"("model":"node-model")"));
  EXPECT_THAT(env.chat.Bodies()[0], ::testing::Not(HasSubstr("consumer-model")));

  auto reports = env.coord.Completions();
  ASSERT_EQ(reports.size(), 1u);
  auto m = Members(reports[0]);
  // An empty but present error string is expected on success; a missing member would decode to the
  // marker instead.
  EXPECT_EQ(jsonString(m["error"]), "");
  EXPECT_EQ(m["status"], R"("success")");
  EXPECT_EQ(m["input_tokens"], "3");
  EXPECT_EQ(m["output_tokens"], "2");
  EXPECT_EQ(m["model"], R"("node-model")");
  EXPECT_EQ(m["node_id"], R"("node-1")");
  EXPECT_EQ(m["request_id"], R"("req-1")");
  // The loop_* members appear only on a loop report, as the repetition test shows.
  EXPECT_FALSE(m.contains("loop_detected"));
  EXPECT_TRUE(m.contains("tokens_per_second"));  // the task lasted at least one heartbeat

  // The report went out before the relay stream ended.
  auto events = env.tap.Events();
  // Both positions come from the tap's ordered event log. Each must be present (below size())
  // before their order can mean anything.
  const size_t report_at = indexOf(events, "POST /v1/complete");
  const size_t end_at = indexOf(events, "end /v1/relay/req-1/stream");
  ASSERT_LT(report_at, events.size());
  ASSERT_LT(end_at, events.size());
  EXPECT_LT(report_at, end_at);

  EXPECT_TRUE(env.HasLog("Received task req-1"));
  // The duration in the log must equal the raw actual_duration_ms text of the report, so both come
  // from one measurement.
  EXPECT_TRUE(env.HasLog("Task req-1 completed in " + m["actual_duration_ms"] + "ms (3 input, 2 output tokens)"));
}

// Behind a proxy that forwards requests and opens no tunnels (as many do
// for any port but 443), a plain-http coordinator's tasks work: the payload
// fetch goes as the heartbeats and the relay upload go, forwarded.
TEST(TaskTest, ATaskWorksThroughAProxyThatForwardsButOpensNoTunnel) {
  testsupport::ProxyEnvGuard proxy_env;  // first: outlives the node's threads
  // The .invalid top-level domain never resolves, so the node can only reach the coordinator
  // through the proxy.
  NodeEnv env(NodeEnv::ShortTiming(), "http://coordinator.invalid:8080");
  // The tap acts as the HTTP proxy, so every request the node makes shows up in its event log.
  proxy_env.UseHTTPProxy(env.tap.URL());
  ChatScript s;
  s.lines = {ChatLine("Hi"), ChatDoneLine(1)};
  env.chat.Script(s);
  const std::string id = env.coord.OfferTask(Payload());
  env.Start();
  // A successful report proves the payload fetch, the inference and the relay upload all worked
  // through the proxy.
  ASSERT_TRUE(env.Eventually([&] { return !env.coord.Completions().empty(); }));
  auto m = Members(env.coord.Completions()[0]);
  EXPECT_EQ(jsonString(m["error"]), "");
  EXPECT_EQ(m["status"], R"("success")");
  ASSERT_TRUE(env.tap.Wait([&] { return env.tap.UploadEnded(id); }));
  env.Stop();

  EXPECT_EQ(EventNames(SplitFrames(env.tap.Uploaded(id))).back(), "message_stop");
  const auto events = env.tap.Events();
  // A forwarding proxy sees plain-http requests with the absolute URL in the request line, hence
  // the full URLs in these expected events.
  const std::string home = "http://coordinator.invalid:8080";
  EXPECT_THAT(events, ::testing::Contains("GET " + home + "/v1/tasks/" + id + "/payload"));
  EXPECT_THAT(events, ::testing::Contains("POST " + home + "/v1/relay/" + id + "/stream"));
  EXPECT_THAT(events, ::testing::Contains("POST " + home + "/v1/complete"));
  // No CONNECT at all means nothing tried to open a tunnel.
  EXPECT_THAT(events, ::testing::Each(::testing::Not(StartsWith("CONNECT "))));
}

// Checks that tasks offered while the node is busy, and then while it is draining, are never
// fetched or logged, and that the drain ends the run once the running task finishes.
TEST(TaskTest, TasksOfferedWhileBusyOrDrainingAreNeitherFetchedNorLogged) {
  NodeEnv env;
  ChatScript s;
  s.lines = {ChatLine("x"), ChatDoneLine(1)};
  s.hold_after = 1;
  env.chat.Script(s);
  const std::string first = env.coord.OfferTask(Payload());
  env.Start();
  ASSERT_TRUE(env.chat.WaitHolding());

  // A task counts as delivered once some heartbeat recorded it in delivered_task. This shows the
  // offer reached the node even though the node must not act on it.
  auto delivered = [&](const std::string& id) {
    for (const auto& hb : env.coord.Heartbeats()) {
      if (hb.delivered_task == id) return true;
    }
    return false;
  };
  // Offered while the first task is held, so the node is busy.
  const std::string while_busy = env.coord.OfferTask(Payload());
  ASSERT_TRUE(env.Eventually([&] { return delivered(while_busy); }));

  // Directives are set on the fake coordinator and reach the node through heartbeat answers. The
  // log line confirms the node entered draining before the next offer.
  env.coord.NextDirectives(R"({"drain":true})");
  ASSERT_TRUE(env.WaitLog("Drain directive received, finishing current task"));
  const std::string while_draining = env.coord.OfferTask(Payload());
  ASSERT_TRUE(env.Eventually([&] { return delivered(while_draining); }));

  // Busy and then draining, the node said busy after taking its task.
  auto beats = env.coord.Heartbeats();
  // Finds the heartbeat that took the first task. Every heartbeat after it must say busy, both
  // before and during the drain.
  size_t took = 0;
  while (took < beats.size() && beats[took].delivered_task != first) ++took;
  ASSERT_LT(took, beats.size());
  for (size_t i = took + 1; i < beats.size(); ++i) EXPECT_EQ(beats[i].status, "busy") << i;

  env.chat.Release();
  ASSERT_TRUE(env.WaitEnded());
  EXPECT_TRUE(env.Result().has_value());

  // Only the taken task's payload was fetched, and exactly once. The offers made while busy and
  // while draining were never fetched.
  EXPECT_EQ(env.coord.Fetches(first), 1u);
  EXPECT_EQ(env.coord.Fetches(while_busy), 0u);
  EXPECT_EQ(env.coord.Fetches(while_draining), 0u);
  auto lines = env.LogsAfterRegistration();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Received task " + first);
  // The drain is logged once, though later heartbeats may repeat it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Drain directive received, finishing current task"), 1);
  EXPECT_EQ(lines.back(), "Drain complete after task finished");
  // req-2 and req-3 are the ids of the two later offers, so neither may appear as received.
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(StartsWith("Received task req-2")));
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(StartsWith("Received task req-3")));
}

// Checks that a required update arriving mid-task makes the node drain, and that it installs only
// after the task finishes, which ends the run.
TEST(TaskTest, RequiredUpdateWhileBusyInstallsOnceTheTaskHasFinished) {
  NodeEnv env;
  auto updates = std::make_shared<std::vector<std::string>>();
  // Records each version asked for and returns an empty Status, meaning success, so no real update
  // runs.
  env.server->UpdateFn = [updates](const std::string& v) -> platform::Status {
    updates->push_back(v);
    return {};
  };
  ChatScript s;
  s.lines = {ChatLine("x"), ChatDoneLine(1)};
  s.hold_after = 1;
  env.chat.Script(s);
  env.coord.OfferTask(Payload());
  env.Start();
  ASSERT_TRUE(env.chat.WaitHolding());
  env.coord.NextDirectives(R"({"update":{"version":"3.0.0","required":true}})");
  ASSERT_TRUE(env.WaitLog("Required update to 3.0.0 \u2014 draining before update"));
  // Two more heartbeats pass while the task is held, and the update must still not have been
  // called.
  ASSERT_TRUE(env.WaitHeartbeats(2));
  EXPECT_TRUE(updates->empty());

  env.chat.Release();
  ASSERT_TRUE(env.WaitEnded());
  auto lines = env.LogsAfterRegistration();
  ASSERT_GE(lines.size(), 2u);
  // The update line comes just before the final drain line.
  EXPECT_EQ(lines[lines.size() - 2], "Task finished, updating to 3.0.0");
  EXPECT_EQ(lines.back(), "Drain complete after task finished");
  EXPECT_THAT(*updates, ElementsAre("3.0.0"));
}

// Checks that an optional update seen while busy does not drain the node. It is only logged, and
// is installed when the directive comes again while the node is idle.
TEST(TaskTest, OptionalUpdateWhileBusyWaitsForAnIdleAnswerAndKeepsServing) {
  NodeEnv env;
  auto updates = std::make_shared<std::vector<std::string>>();
  // Without AutoUpdate an optional update would not be installed at all.
  env.server->AutoUpdate = true;
  env.server->UpdateFn = [updates](const std::string& v) -> platform::Status {
    updates->push_back(v);
    return {};
  };
  ChatScript s;
  s.lines = {ChatLine("x"), ChatDoneLine(1)};
  s.hold_after = 1;
  env.chat.Script(s);
  env.coord.OfferTask(Payload());
  env.Start();
  ASSERT_TRUE(env.chat.WaitHolding());
  // NextDirectives sends the update once. It arrives while the node is busy, so it is only logged.
  env.coord.NextDirectives(R"({"update":{"version":"2.0.0"}})");
  ASSERT_TRUE(env.WaitLog("Update available: 2.0.0 (auto-update enabled)"));
  env.chat.Release();
  ASSERT_TRUE(env.Eventually([&] { return hasLogStarting(env, "Task req-1 completed in "); }));
  ASSERT_TRUE(env.WaitIdleHeartbeat());

  // Not draining: the next task is taken.
  env.coord.OfferTask(Payload());
  ASSERT_TRUE(env.Eventually([&] { return hasLogStarting(env, "Task req-2 completed in "); }));
  ASSERT_TRUE(env.WaitIdleHeartbeat());
  // Even after two idle heartbeats nothing was installed, so the directive seen while busy was not
  // kept for later.
  EXPECT_TRUE(updates->empty());

  // Sent again while the node is idle, it is installed at once and ends the run.
  env.coord.NextDirectives(R"({"update":{"version":"2.0.0"}})");
  ASSERT_TRUE(env.WaitEnded());
  auto lines = env.LogsAfterRegistration();
  // The second directive does not repeat the "available" line; the idle auto-update line is logged
  // instead.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update available: 2.0.0 (auto-update enabled)"), 1);
  EXPECT_EQ(lines.back(), "Node idle, auto-updating to 2.0.0");
  EXPECT_THAT(*updates, ElementsAre("2.0.0"));
}

// Checks that a migration directive repeated on every heartbeat drains the node once, and that the
// node migrates and re-registers after the task ends.
TEST(TaskTest, MigrationWhileBusyDrainsThenMigratesWhenTheDirectiveComesAgain) {
  NodeEnv env;
  // Migration always succeeds here, so the test sees the re-registration path.
  env.server->MigrateFn = [](const std::string&) -> platform::Status { return {}; };
  ChatScript s;
  s.lines = {ChatLine("x"), ChatDoneLine(1)};
  s.hold_after = 1;
  env.chat.Script(s);
  env.coord.OfferTask(Payload());
  env.Start();
  ASSERT_TRUE(env.chat.WaitHolding());
  // AlwaysDirectives repeats the directive in every heartbeat answer. The three heartbeats then
  // show it is seen several times while the task is still held.
  env.coord.AlwaysDirectives(R"({"migrate_model":{"target_model":"other"}})");
  ASSERT_TRUE(env.WaitHeartbeats(3));
  env.chat.Release();
  ASSERT_TRUE(env.WaitLog("Migrated to other, re-registered as node-2"));
  // The heartbeats after the migration are needed for the loaded_model check at the end.
  ASSERT_TRUE(env.WaitHeartbeats(2));
  env.Stop();

  auto lines = env.LogsAfterRegistration();
  // The directive repeats, yet the drain line is logged only once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Model migration directive: node-model -> other \u2014 draining before migration"),
            1);
  // The migrating line must come directly before the migrated line, with nothing logged between
  // them.
  EXPECT_EQ(indexOf(lines, "Node idle, migrating to model other") + 1,
            indexOf(lines, "Migrated to other, re-registered as node-2"));
  EXPECT_EQ(env.server->Model(), "other");
  // The task's report still named the model it ran on.
  EXPECT_THAT(env.coord.Completions()[0], HasSubstr(R"("model":"node-model")"));
  EXPECT_EQ(env.coord.Heartbeats().back().loaded_model, "other");
}

// Checks that ping frames fill the upload only while Ollama is silent, and stop as soon as text
// flows again.
TEST(TaskTest, KeepAlivePingsOnlyWhileOllamaIsSilent) {
  Timing t = NodeEnv::ShortTiming();
  // A 20ms keep-alive gives several pings within a short hold.
  t.keep_alive = milliseconds(20);
  NodeEnv env(t);
  ChatScript s;
  s.lines = {ChatLine("a"), ChatLine("b"), ChatLine("c"), ChatDoneLine(3)};
  s.hold_after = 1;
  env.chat.Script(s);
  const std::string id = env.coord.OfferTask(Payload());
  env.Start();
  ASSERT_TRUE(env.chat.WaitHolding());
  auto pings = [&] {
    auto names = EventNames(SplitFrames(env.tap.Uploaded(id)));
    return std::count(names.begin(), names.end(), "ping");
  };
  // At least two pings show they repeat, not just one after the first chunk.
  ASSERT_TRUE(env.tap.Wait([&] { return pings() >= 2; }));
  env.chat.Release();
  ASSERT_TRUE(env.tap.Wait([&] { return env.tap.UploadEnded(id); }));

  const auto frames = SplitFrames(env.tap.Uploaded(id));
  // after_a becomes the frame just after the "a" delta, and at_b the frame of the "b" delta. Both
  // default to frames.size(), so a missing delta fails the ASSERT_LT. For example, "a" at 4, pings
  // at 5 and 6, and "b" at 7 give the range 5..6.
  size_t after_a = frames.size(), at_b = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].data.find(R"("text":"a")") != std::string::npos) after_a = i + 1;
    if (frames[i].data.find(R"("text":"b")") != std::string::npos) at_b = i;
  }
  ASSERT_LT(after_a, at_b);
  // Every frame in the silent gap must be a ping, and the first must have exactly this body.
  for (size_t i = after_a; i < at_b; ++i) EXPECT_EQ(frames[i].event, "ping") << i;
  EXPECT_EQ(frames[after_a].data, R"({"type":"ping"})");
  // No ping may follow once the "b" delta arrives.
  for (size_t i = at_b; i < frames.size(); ++i) EXPECT_NE(frames[i].event, "ping") << i;
}

// Checks that each failure path uploads the events so far, ends them with one error event, returns
// the failure, and reports it in the plain failure shape.
TEST(TaskTest, FailuresEndTheStreamWithOneErrorEventAndAFailureReport) {
  // One case per failure path. An empty events list marks the case whose payload is not a request,
  // so nothing is uploaded.
  struct Case {
    std::string name;
    std::function<void(NodeEnv&)> setup;
    std::vector<std::string> events;   // event names uploaded; empty: no upload at all
    std::string error_type;            // of the closing error event
    std::string error_message_prefix;  // the whole message unless failure_contains is set
    std::string failure_prefix;        // of the returned (and reported) error
    std::string failure_contains;      // set where the transport's own words follow the prefixes
    // Short only where the deadline is what fails the task; elsewhere a
    // loaded machine must not turn the case into a time-out.
    milliseconds deadline = seconds(60);
  };
  // The fake's 404 body, which must come back inside both the error message and the reported
  // failure.
  const std::string ollama_404 = R"({"error":"model 'node-model' not found"})";
  // Shared with the Endless route, which adds every byte it sends to this counter.
  auto endless_sent = std::make_shared<std::atomic<size_t>>(0);
  // "<html>" is 6 bytes, so with kMaxErrorBody - 6 filler bytes the kept page is exactly
  // kMaxErrorBody bytes long, followed by kTruncatedMark. The filler must match what Endless sends
  // after its prefix.
  const std::string endless_error =
      "<html>" + std::string(platform::kMaxErrorBody - 6, 'a') + std::string(platform::kTruncatedMark);
  const std::vector<Case> cases = {
      {"deadline while the model is silent",
       [](NodeEnv& env) {
         ChatScript s;
         s.lines = {ChatLine("Hi")};
         s.hold_after = 1;
         env.chat.Script(s);
       },
       {"status", "status", "message_start", "content_block_start", "content_block_delta", "error"},
       "timeout_error",
       "Inference timed out",
       "inference timeout: context deadline exceeded",
       "",
       seconds(3)},
      {"deadline before Ollama answers",
       [](NodeEnv& env) { env.ollama_srv.On("POST", "/api/chat", fakes::Hang()); },
       {"status", "error"},
       "server_error",
       "Ollama request failed: Post \"http://127.0.0.1:",
       "ollama request: Post \"" + std::string("http://127.0.0.1:"),
       "context deadline exceeded",
       milliseconds(500)},
      {"Ollama answers 404",
       [&](NodeEnv& env) {
         ChatScript s;
         s.status = 404;
         s.body = ollama_404;
         env.chat.Script(s);
       },
       {"status", "error"},
       "server_error",
       "Ollama error: status 404: " + ollama_404,
       "Ollama error: status 404: " + ollama_404,
       ""},
      {"Ollama answers 500 with an endless page",
       [&](NodeEnv& env) { env.ollama_srv.On("POST", "/api/chat", fakes::Endless(500, "<html>", endless_sent)); },
       {"status", "error"},
       "server_error",
       "Ollama error: status 500: " + endless_error,
       "Ollama error: status 500: " + endless_error,
       ""},
      {"a line longer than the limit",
       [](NodeEnv& env) {
         ChatScript s;
         s.lines = {std::string(translate::kMaxOllamaLine + 1, 'x')};
         env.chat.Script(s);
       },
       {"status", "status", "message_start", "error"},
       "server_error",
       "Error reading Ollama stream: token too long: a line longer than the limit of 16777216 bytes",
       "read ollama stream: token too long: a line longer than the limit of 16777216 bytes",
       ""},
      {"an Ollama URL that cannot go into a request line",
       [](NodeEnv& env) { env.server->OllamaURL += "/a b"; },
       {"status", "error"},
       "server_error",
       "Failed to create Ollama request: parse \"http://127.0.0.1:",
       "create ollama request: parse \"http://127.0.0.1:",
       "/a b/api/chat\": invalid blank in URL"},
      {"payload that is no request", [](NodeEnv&) {}, {}, "", "", "parse request: ", ""},
  };
  // Each case builds its own NodeEnv, so every one starts at req-1 with a fresh coordinator and
  // relay.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timing t = NodeEnv::ShortTiming();
    t.task_deadline = c.deadline;
    NodeEnv env(t);
    c.setup(env);
    // "not json" is offered only for the case with no events; every other case gets a valid
    // payload.
    const std::string id = env.coord.OfferTask(c.events.empty() ? "not json" : Payload());
    env.Start();
    // Exactly one report is expected. The wait for a heartbeat after it lets the node settle
    // before Stop.
    ASSERT_TRUE(env.Eventually([&] { return env.coord.Completions().size() == 1; }));
    ASSERT_TRUE(env.WaitHeartbeats(1));
    env.Stop();

    auto reports = env.coord.Completions();
    ASSERT_EQ(reports.size(), 1u);
    // The reported error is the returned failure. It must match the case's prefix and contained
    // text, be in the plain failure shape, and appear in the log.
    std::string failure = jsonString(Members(reports[0])["error"]);
    EXPECT_THAT(failure, StartsWith(c.failure_prefix));
    EXPECT_THAT(failure, HasSubstr(c.failure_contains));
    expectFailureReport(reports[0], failure);
    EXPECT_TRUE(env.HasLog("Task req-1 failed: " + failure));

    if (c.events.empty()) {
      // The relay stream was never posted, so it is absent from the tap's events.
      EXPECT_EQ(indexOf(env.tap.Events(), "POST /v1/relay/req-1/stream"), env.tap.Events().size());
      continue;
    }
    ASSERT_TRUE(env.tap.Wait([&] { return env.tap.UploadEnded(id); }));
    auto frames = SplitFrames(env.tap.Uploaded(id));
    EXPECT_THAT(EventNames(frames), ElementsAreArray(c.events));
    // The last frame must be the error event. Its message is compared in full, or by prefix plus
    // contained text when the transport's own words vary.
    auto event = Members(frames.back().data);
    EXPECT_EQ(event["type"], R"("error")");
    auto detail = Members(event["error"]);
    EXPECT_EQ(jsonString(detail["type"]), c.error_type);
    if (c.failure_contains.empty()) {
      EXPECT_EQ(jsonString(detail["message"]), c.error_message_prefix);
    } else {
      EXPECT_THAT(jsonString(detail["message"]), StartsWith(c.error_message_prefix));
      EXPECT_THAT(jsonString(detail["message"]), HasSubstr(c.failure_contains));
    }
  }
  // The endless page was read no further than its cut (loopback buffers
  // hold a few MiB that count as sent).
  EXPECT_LT(endless_sent->load(), size_t{16} << 20);
}

// Checks that repeated "ab" chunks are caught as a token_repeat loop. The stream ends with a loop
// error, and two reports follow: one with loop details, then a plain failure.
TEST(TaskTest, RepetitionLoopStopsTheStreamAndIsReportedTwice) {
  NodeEnv env;
  ChatScript s;
  // Twenty identical lines are more than enough: detection happens at chunk 15, as the counts
  // below show.
  for (int i = 0; i < 20; ++i) s.lines.push_back(ChatLine("ab"));
  s.lines.push_back(ChatDoneLine(20));
  env.chat.Script(s);
  const std::string id = env.coord.OfferTask(Payload());
  env.Start();
  ASSERT_TRUE(env.Eventually([&] { return env.coord.Completions().size() == 2; }));
  ASSERT_TRUE(env.tap.Wait([&] { return env.tap.UploadEnded(id); }));
  env.Stop();

  auto frames = SplitFrames(env.tap.Uploaded(id));
  std::vector<std::string> want = {"status", "status", "message_start", "content_block_start"};
  // Fourteen deltas get through. The fifteenth chunk triggers detection and is sent as the error
  // event instead.
  for (int i = 0; i < 14; ++i) want.push_back("content_block_delta");
  want.push_back("error");
  EXPECT_THAT(EventNames(frames), ElementsAreArray(want));
  EXPECT_EQ(frames.back().data, R"({"type":"error","error":{"type":"loop_detected",)"
                                R"("message":"Repetition loop detected (token_repeat): output was repeating"}})");

  auto reports = env.coord.Completions();
  auto loop = Members(reports[0]);
  // The first report carries the loop fields; 15 is both the detection point and the output count.
  EXPECT_EQ(jsonString(loop["error"]), "loop_detected: token_repeat");
  EXPECT_EQ(loop["status"], R"("error")");
  EXPECT_EQ(loop["loop_detected"], "true");
  EXPECT_EQ(loop["loop_type"], R"("token_repeat")");
  EXPECT_EQ(loop["loop_pattern"], R"("ab")");
  EXPECT_EQ(loop["loop_tokens_before_detect"], "15");
  EXPECT_EQ(loop["output_tokens"], "15");
  EXPECT_EQ(loop["input_tokens"], "0");
  EXPECT_EQ(loop["model"], R"("node-model")");
  EXPECT_EQ(loop["node_id"], R"("node-1")");
  // The second report is a plain failure with its own error text, so it must have only the eight
  // plain keys.
  expectFailureReport(reports[1], "loop detected (token_repeat): ab");

  EXPECT_TRUE(env.HasLog("Loop detected (token_repeat) after 15 chunks: \"ab\""));
  EXPECT_TRUE(env.HasLog("Task req-1 failed: loop detected (token_repeat): ab"));
}

// Checks that stopping the node mid-task cancels the inference. The task's failure report, held
// back by a gate, must still go out within the grace period before a clean shutdown.
TEST(TaskTest, StopWhileBusyCancelsAndReportsTheTaskWithinTheGrace) {
  NodeEnv env;
  ChatScript s;
  s.lines = {ChatLine("x"), ChatDoneLine(1)};
  s.hold_after = 1;
  env.chat.Script(s);
  // The failure report is held until the loop is seen waiting for the task.
  auto gate = std::make_shared<std::promise<void>>();
  auto reports = std::make_shared<std::vector<std::string>>();
  env.coord.Next(Endpoint::kComplete, [open = gate->get_future().share(), reports](platform::http::ResponseWriter& w,
                                                                                   platform::http::ServerRequest& r) {
    open.wait_for(seconds(20));
    reports->push_back(r.body);  // one call only
    w.WriteHeader(200);
  });
  const std::string id = env.coord.OfferTask(Payload());
  env.Start();
  // Stopped while the model is silent in mid-answer.
  ASSERT_TRUE(env.tap.Wait([&] { return env.tap.Uploaded(id).find(R"("text":"x")") != std::string::npos; }));
  // This cancels the node's stop context while the fake Ollama holds its answer after "x".
  env.stop.Cancel();
  ASSERT_TRUE(env.WaitLog("Waiting up to 10s for active task to finish..."));
  // Opened only now, so the report is sent during the grace wait, not before it.
  gate->set_value();
  ASSERT_TRUE(env.WaitEnded());

  // The task's own line may come before or after the loop saw the stop.
  auto lines = env.LogsAfterRegistration();
  // The task's failure line may come before or after the shutdown line. It is counted once and
  // removed, so the remaining lines can be checked in order.
  const std::string failed = "Task req-1 failed: inference timeout: context canceled";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 1);
  std::erase(lines, failed);
  EXPECT_THAT(lines, ElementsAre("Received task req-1", "Shutting down serve mode",
                                 "Waiting up to 10s for active task to finish...",
                                 "Active task completed, shutting down cleanly"));
  // The handler is installed with Next for a single call, so exactly one body is expected.
  ASSERT_EQ(reports->size(), 1u);
  expectFailureReport((*reports)[0], "inference timeout: context canceled");
  ASSERT_TRUE(env.tap.Wait([&] { return env.tap.UploadEnded(id); }));
  EXPECT_EQ(SplitFrames(env.tap.Uploaded(id)).back().event, "error");
  // The node closed its connection to Ollama, which shows the cancel reached the inference
  // request.
  EXPECT_TRUE(env.chat.WaitClientClosed(seconds(10)));
}

// A relay that stops reading: the node's writes pile up until no room is
// left, and the task still ends by its deadline, or at once when the node
// stops, well within the grace.
TEST(TaskTest, ARelayThatStopsReadingHoldsTheTaskNoLongerThanItsDeadlineOrTheStop) {
  // Two cases: a relay that stalls until the deadline, and one that stalls until a node stop. Each
  // names the failure expected in its report.
  struct Case {
    std::string name;
    milliseconds deadline;
    bool stop;            // the node is stopped while the relay is stuck
    std::string failure;  // reported for the task
  };
  const std::vector<Case> cases = {
      // Long enough for the first of the answer to get through on a busy
      // machine, so that the deadline finds the task streaming.
      {"deadline", seconds(10), false, "inference timeout: context deadline exceeded"},
      {"node stop", seconds(120), true, "inference timeout: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timing t = NodeEnv::ShortTiming();
    t.task_deadline = c.deadline;
    NodeEnv env(t);
    // Some of the answer gets through first, so the task is past its
    // requests and streaming when the relay stops reading.
    constexpr size_t kReadFirst = 2 << 20;
    env.tap.StallUploads(kReadFirst);
    // Far more than the relay's buffers and sockets take in, in lines that
    // never look like a loop.
    ChatScript s;
    // 64 lines of 1 MiB each. The letter cycles a to z, so consecutive lines differ and are never
    // taken for a loop.
    for (int i = 0; i < 64; ++i) s.lines.push_back(ChatLine(std::string(1 << 20, static_cast<char>('a' + i % 26))));
    s.lines.push_back(ChatDoneLine(64));
    env.chat.Script(s);
    const std::string id = env.coord.OfferTask(Payload());
    env.Start();
    if (c.stop) {
      // First wait until the 2 MiB have arrived. Then one second lets the node fill whatever the
      // stalled relay and sockets still take in.
      ASSERT_TRUE(env.tap.Wait([&] { return env.tap.Uploaded(id).size() >= kReadFirst; }, seconds(20)));
      std::this_thread::sleep_for(seconds(1));  // time to fill what the relay would take
      env.Stop();
      // The stop must end the task well within the grace, never forcing shutdown.
      EXPECT_FALSE(env.HasLog("Grace period expired, forcing shutdown"));
      // The stop may end the task before the loop looks whether one runs
      // (a busy machine schedules the loop late); when it waited, the task
      // ended within the wait.
      const auto logs = env.Logs();
      // Whether the loop logged its wait depends on scheduling. When it did, the clean completion
      // line must follow; when it did not, that line must be absent.
      const bool waited =
          std::any_of(logs.begin(), logs.end(), [](const std::string& e) { return e.starts_with("Waiting up to "); });
      EXPECT_EQ(env.HasLog("Active task completed, shutting down cleanly"), waited);
    } else {
      // The deadline case needs no stop: the report arrives by itself when the deadline passes.
      ASSERT_TRUE(env.Eventually([&] { return env.coord.Completions().size() == 1; }));
      env.Stop();
    }
    auto reports = env.coord.Completions();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(jsonString(Members(reports[0])["error"]), c.failure);
    EXPECT_TRUE(env.HasLog("Task req-1 failed: " + c.failure));
  }
}

// Checks that with a 100ms grace and a report that never returns, shutdown is forced, and that the
// task thread later finishes on its own once the report goes through.
TEST(TaskTest, GracePeriodRunsOutWhileTheTaskIsStillReporting) {
  Timing t = NodeEnv::ShortTiming();
  t.shutdown_grace = milliseconds(100);
  NodeEnv env(t);
  ChatScript s;
  s.lines = {ChatLine("x"), ChatDoneLine(1)};
  s.hold_after = 1;
  env.chat.Script(s);
  // The failure report is held until the test lets it through.
  auto gate = std::make_shared<std::promise<void>>();
  // The handler waits on a copy of this shared future, up to 20s, before answering the report.
  std::shared_future<void> open = gate->get_future().share();
  env.coord.Next(Endpoint::kComplete, [open](platform::http::ResponseWriter& w, platform::http::ServerRequest&) {
    open.wait_for(seconds(20));
    w.WriteHeader(200);
  });
  env.coord.OfferTask(Payload());
  env.Start();
  ASSERT_TRUE(env.chat.WaitHolding());
  // Stop returns after the grace expires, while the report is still blocked.
  env.Stop();
  EXPECT_TRUE(env.HasLog("Waiting up to 100ms for active task to finish..."));
  EXPECT_TRUE(env.HasLog("Grace period expired, forcing shutdown"));
  EXPECT_FALSE(env.HasLog("Active task completed, shutting down cleanly"));
  // The task thread goes on by itself and finishes once its report is taken.
  gate->set_value();
  // use_count of 1 means the task thread has released its share of the server, so it has finished.
  EXPECT_TRUE(env.Eventually([&] { return env.server.use_count() == 1; }));
}

// Checks that a task offering tools and getting none back logs a warning each time. The model's
// template is checked only once, during the first such task and before its report.
TEST(TaskTest, ToolsWithoutToolCallsWarnAndCheckTheModelOnceBeforeReporting) {
  NodeEnv env;
  ChatScript s;
  s.lines = {ChatLine("plain"), ChatDoneLine(1)};
  env.chat.Script(s);
  // Records how many reports the coordinator held when /api/show was asked. A raw pointer to coord
  // is used because env outlives the Ollama fake's routes.
  auto reports_at_show = std::make_shared<std::vector<size_t>>();
  auto* coord = &env.coord;
  env.ollama_srv.On("POST", "/api/show",
                    [reports_at_show, coord](platform::http::ResponseWriter& w, platform::http::ServerRequest&) {
                      reports_at_show->push_back(coord->Completions().size());
                      // This template and modelfile hold no tool marker, so the check logs the
                      // no-support warning.
                      w.Header().Set("Content-Type", "application/json");
                      (void)w.Write(R"({"template":"{{ .Prompt }}","modelfile":"FROM x"})");
                    });
  const std::string warn_one =
      "[WARN] Request included 1 tools but model returned no tool_calls \u2014 model "
      "\"node-model\" may not support function calling";
  const std::string no_support =
      "[WARN] Model \"node-model\" template does not contain tool-calling tokens \u2014 "
      "this model likely does not support function calling. Try a model with tool "
      "support (e.g., llama3.1, qwen2.5-coder)";
  env.Start();
  // No list, an empty one and null offer no tools: no warning for them.
  const std::string one_tool = R"([{"name":"read","input_schema":{"type":"object"}}])";
  // An absent tools member, an empty list and null offer no tools. Two tasks with one tool each
  // follow.
  const std::vector<std::string> tools_members = {"", "[]", "null", one_tool, one_tool};
  for (size_t i = 0; i < tools_members.size(); ++i) {
    // Waiting for idle before each new offer ensures the node takes the task rather than ignoring
    // it as busy.
    if (i > 0) {
      ASSERT_TRUE(env.WaitIdleHeartbeat());
    }
    env.coord.OfferTask(Payload(tools_members[i]));
    ASSERT_TRUE(env.Eventually([&] { return env.coord.Completions().size() == i + 1; }));
  }
  env.Stop();

  auto lines = env.LogsAfterRegistration();
  std::vector<std::string> warnings;
  for (const auto& l : lines) {
    if (l.starts_with("[WARN]")) warnings.push_back(l);
  }
  // Both tool tasks warn, but the template check runs only in the first, giving the order warn, no
  // support, warn.
  EXPECT_THAT(warnings, ElementsAre(warn_one, no_support, warn_one));
  // Asked once, while the task with tools had not reported yet.
  EXPECT_THAT(*reports_at_show, ElementsAre(3u));
  EXPECT_EQ(env.ollama_srv.Requests("/api/show")[0].body, R"({"model":"node-model"})");
}

}  // namespace
}  // namespace quorvex::serve
