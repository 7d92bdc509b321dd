// The relay pipe on its own: a scripted relay stream in, a recording
// response out, the fake coordinator for the cancel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect/proxy_core.h"
#include "connect/relay_frames.h"
#include "connect/sse_writer.h"
#include "connect/test_support.h"
#include "fakes/fake_coordinator.h"

namespace quorvex::connect {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testing::errorFrame;
using testing::frame;
using testing::Logs;
using testing::RecordingResponse;

// A relay stream fed by the test: each Push is one read; reads block until
// something was pushed or the stream ended.
class ScriptedRelay : public platform::Reader {
 public:
  // Each Push stays a separate chunk and chunks are never merged, so one Read never returns bytes
  // from two pushes.
  void Push(std::string bytes) {
    std::lock_guard lk(mu_);
    chunks_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // Queued pushes are still delivered before the end takes effect. With an error, Read then fails
  // with it; otherwise Read returns 0. A later End replaces the stored error.
  void End(std::optional<std::string> error = std::nullopt) {
    std::lock_guard lk(mu_);
    ended_ = true;
    error_ = std::move(error);
    cv_.notify_all();
  }
  // Blocks until a chunk is queued or the stream has ended. The queue is checked before the end
  // flag, so ending never discards queued bytes.
  platform::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !chunks_.empty() || ended_; });
    if (chunks_.empty()) {
      if (error_) return platform::Fail(*error_);
      return 0;
    }
    std::string& c = chunks_.front();
    // When the caller's buffer is smaller than the front chunk, the rest stays at the front for
    // the next Read. One push may then take several reads, but each read still holds bytes from
    // one push only.
    size_t k = std::min(n, c.size());
    std::copy_n(c.data(), k, buf);
    c.erase(0, k);
    if (c.empty()) chunks_.pop_front();
    return k;
  }

 private:
  // mu_ guards the queue, the end flag and the error; cv_ wakes a blocked Read on each Push and
  // End.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  std::optional<std::string> error_;
};

const std::string kPing = frame("ping", R"({"type":"ping"})");
// The error frame the pipe adds when the relay ends without a message_stop, whether the stream
// closed normally or failed.
const std::string kMissingStop =
    errorFrame("server_error", "Upstream stream ended unexpectedly (missing message_stop)");
const std::string kStart = frame("message_start", R"({"message":{"model":"node-model"},"type":"message_start"})");
// The rewritten message_start the client gets when the pipe is given a client model. Tests that
// pass an empty client model expect kStart unchanged instead.
const std::string kStartForClient =
    frame("message_start", R"({"message":{"model":"claude-sonnet-4"},"type":"message_start"})");
const std::string kDelta = frame("content_block_delta", R"({"delta":{"text":"hi","type":"text_delta"},"index":0})");
const std::string kStop = frame("message_stop", R"({"type":"message_stop"})");

// Runs a pipe on its own thread; ends its relay and joins it at the end of
// the scope, also when an assertion failed.
class PipeThread {
 public:
  // The thread starts running in the constructor.
  PipeThread(ScriptedRelay& relay, std::function<void()> run) : relay_(relay), thread_(std::move(run)) {}
  // Joining in the destructor also runs when an assertion returned early. The thread therefore
  // never outlives the relay and response it uses, and a joinable std::thread, whose destruction
  // would terminate the process, is never destroyed.
  ~PipeThread() { Join(); }
  // Ending the relay first wakes a pipe blocked in Read, which then sees end of stream and
  // returns; the join would otherwise wait forever. Later calls, including the destructor's,
  // return at once.
  void Join() {
    if (!thread_.joinable()) return;
    relay_.End();
    thread_.join();
  }

 private:
  ScriptedRelay& relay_;
  std::thread thread_;
};

class RelayPipeTest : public ::testing::Test {
 protected:
  // The 5 s default keeps pings from firing during the short cases; a test that wants pings passes
  // a small interval. Each call builds a new core with its own cancellable stop context.
  proxyCore core(std::chrono::milliseconds ping_interval = 5s) {
    Timing t;
    t.ping_interval = ping_interval;
    return proxyCore({.coordinator = coordinator::NewClient(fake.URL(), "user-token"),
                      .model = "llama3.1:8b",
                      .timing = t,
                      .stop = platform::Context().WithCancel()});
  }
  // Only the request id is set. It appears in the logged lines and is the id the fake coordinator
  // records as cancelled.
  coordinator::RouteResponse route() {
    coordinator::RouteResponse r;
    r.RequestID = "req-7";
    return r;
  }

  // Collects log lines for the whole test, including lines written by a pipe running on another
  // thread.
  Logs logs;
  // server comes before fake because fake is built from it, and members are constructed in
  // declaration order.
  fakes::FakeServer server;
  fakes::FakeCoordinator fake{server};
};

TEST_F(RelayPipeTest, CopiesUntilTheRelayEnds) {
  const std::string tool_start =
      frame("content_block_start",
            R"({"content_block":{"id":"t","input":{},"name":"ls","type":"tool_use"},"index":0})");
  const std::string loop_error = errorFrame("loop_detected", "repetition");
  const std::string warn =
      "[WARN] Request req-7: model responded with text only (no tool calls) — model may not support function "
      "calling\n";
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::optional<std::string> read_error;
    bool tools_expected;
    std::vector<std::string> writes;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  // A relay that ends or fails without message_stop gets exactly one closing error after what was
  // copied, and a read error is also logged. The text-only warning needs tools expected, a
  // message_stop and no tool_use block.
  const std::vector<Case> cases = {
      // The frames of one read leave in one write; a frame cut by a read
      // goes with the next one, and nothing waits for a later read.
      {"complete answer", {kStart + kDelta, kStop}, std::nullopt, false, {kStartForClient + kDelta, kStop},
       {"Request req-7 completed\n"}, {"Error reading relay stream"}},
      {"frames cut across reads", {kStart + kDelta.substr(0, 9), kDelta.substr(9) + kStop}, std::nullopt, false,
       {kStartForClient, kDelta + kStop}, {}, {}},
      {"no message_stop: one closing error", {kStart, kDelta}, std::nullopt, false,
       {kStartForClient, kDelta, kMissingStop}, {"Request req-7 completed\n"}, {}},
      {"broken relay: one closing error", {kStart}, "connection reset by peer", false,
       {kStartForClient, kMissingStop},
       {"Error reading relay stream: connection reset by peer\n", "Request req-7 completed\n"}, {}},
      {"node's error forwarded, then the closing error", {kStart, loop_error}, std::nullopt, false,
       {kStartForClient, loop_error, kMissingStop},
       {"Request req-7: loop detected by serve node, forwarding error to client\n"}, {}},
      {"last frame without its blank line", {kStart, kStop.substr(0, kStop.size() - 2)}, std::nullopt, false,
       {kStartForClient, kStop}, {}, {}},
      {"tools expected, text only", {kStart, kDelta, kStop}, std::nullopt, true, {kStartForClient, kDelta, kStop},
       {warn}, {}},
      {"tools expected and used", {kStart, tool_start, kStop}, std::nullopt, true, {kStartForClient, tool_start, kStop},
       {}, {"[WARN]"}},
      {"tools expected, no message_stop: no warning", {kStart, kDelta}, std::nullopt, true,
       {kStartForClient, kDelta, kMissingStop}, {}, {"[WARN]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs case_logs;
    platform::Context client = platform::Context().WithCancel();
    RecordingResponse resp(client);
    sseWriter sse(resp);
    ScriptedRelay relay;
    // All reads and the end are queued before the pipe runs, so pipeRelay runs on the test thread
    // and returns once the relay is drained; no thread is needed.
    for (const auto& r : c.reads) relay.Push(r);
    relay.End(c.read_error);
    // Status and thinking are off, the client model is set, and only the row's tools flag varies.
    core().pipeRelay(sse, client, route(), relay, false, false, "claude-sonnet-4", c.tools_expected);
    EXPECT_EQ(resp.writes(), c.writes);
    for (const auto& l : c.logged) EXPECT_TRUE(case_logs.Has(l)) << l << case_logs.text();
    for (const auto& l : c.not_logged) EXPECT_FALSE(case_logs.Has(l)) << l << case_logs.text();
  }
  // No row cancels the client, so the coordinator never received a cancel.
  EXPECT_TRUE(fake.Cancels().empty());
}

TEST_F(RelayPipeTest, OverflowEndsTheStreamWithOneError) {
  platform::Context client = platform::Context().WithCancel();
  RecordingResponse resp(client);
  sseWriter sse(resp);
  ScriptedRelay relay;
  relay.Push(kStart);
  // After kStart, 256 pushes of 4096 bytes without a blank line fill the pending buffer to exactly
  // 1048576 bytes; the "y" takes it one byte over.
  for (size_t i = 0; i < kMaxRelayPending / 4096; ++i) relay.Push(std::string(4096, 'x'));
  relay.Push("y");
  relay.Push("\n\n" + kStop);  // never read
  relay.End();
  core().pipeRelay(sse, client, route(), relay, false, false, "claude-sonnet-4", false);
  // The overflow ends the stream with one error frame and no missing-message_stop error after it.
  EXPECT_EQ(resp.writes(),
            (std::vector<std::string>{kStartForClient, errorFrame("server_error", "Relay stream buffer overflow")}));
  EXPECT_TRUE(logs.Has("[ERROR] Request req-7: relay buffer exceeded 1048576 bytes, aborting\n"));
  EXPECT_FALSE(logs.Has("Request req-7 completed"));
}

// A gathered answer that outgrew its cap takes nothing more: the relay is
// read no further and the node is stopped, as for a client that left.
TEST_F(RelayPipeTest, AGatheredAnswerThatFailedIsReadNoFurther) {
  platform::Context client = platform::Context().WithCancel();
  RecordingResponse resp(client);
  // The answer is gathered whole rather than streamed. The budget allows 1 MiB, and 256 << 10 =
  // 262144 bytes is this answer's cap, which the 300 << 10 = 307200 letters of the delta exceed.
  platform::ByteBudget budget(1 << 20);
  auto sse = initWhole(resp, budget, 256 << 10);
  ScriptedRelay relay;
  relay.Push(kStart + frame("content_block_start", R"({"type":"content_block_start","index":0,)"
                                                   R"("content_block":{"type":"text","text":""}})"));
  relay.Push(frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                                          R"("text":")" + std::string(300 << 10, 'a') + R"("}})"));
  // The test never ends the relay, so a pipe that kept reading would block. It waits for the
  // pipe's cancel instead, and Join ends the relay afterwards.
  PipeThread pipe(relay, [&] { core().pipeRelay(*sse, client, route(), relay, false, false, "", false); });
  ASSERT_TRUE(fake.Wait([&] { return !fake.Cancels().empty(); }));
  EXPECT_TRUE(logs.WaitFor("Request req-7: answer failed, cancelling\n"));
  pipe.Join();
  EXPECT_EQ(fake.Cancels(), std::vector<std::string>{"req-7"});
  EXPECT_TRUE(sse->Failed());
  // Nothing of the failed answer stays charged to the budget.
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_FALSE(logs.Has("Request req-7 completed"));
}

TEST_F(RelayPipeTest, PingsOnlyUntilTheFirstRelayByte) {
  platform::Context client = platform::Context().WithCancel();
  RecordingResponse resp(client);
  sseWriter sse(resp);
  ScriptedRelay relay;
  // A 10 ms interval, so pings pile up quickly while the relay is silent.
  PipeThread pipe(relay, [&] { core(10ms).pipeRelay(sse, client, route(), relay, false, false, "", false); });

  // At least three writes before any relay byte; the loop below checks they are all pings.
  ASSERT_TRUE(resp.WaitWrites(3));  // the relay is silent: pings only
  relay.Push(kStart);
  // With an empty client model the message_start goes out unchanged.
  ASSERT_TRUE(resp.WaitWrite(kStart));
  // Many ping intervals of a silent relay after its first byte.
  std::this_thread::sleep_for(200ms);
  relay.Push(kStop);
  pipe.Join();

  auto writes = resp.writes();
  auto first = std::find(writes.begin(), writes.end(), kStart);
  ASSERT_NE(first, writes.end());
  EXPECT_GE(first - writes.begin(), 3);
  for (auto it = writes.begin(); it != first; ++it) EXPECT_EQ(*it, kPing);
  // After the first relay byte only relay frames follow, although the silence lasted about twenty
  // ping intervals.
  EXPECT_EQ(std::vector<std::string>(first, writes.end()), (std::vector<std::string>{kStart, kStop}));
}

TEST_F(RelayPipeTest, ClientLeavingWhileTheRelayIsSilentCancelsOnce) {
  platform::Context client = platform::Context().WithCancel();
  RecordingResponse resp(client);
  sseWriter sse(resp);
  ScriptedRelay relay;
  relay.Push(kStart);
  // The relay is not ended, so after writing kStart the pipe sits in Read when the client goes.
  PipeThread pipe(relay, [&] { core().pipeRelay(sse, client, route(), relay, false, false, "", false); });
  ASSERT_TRUE(resp.WaitWrites(1));

  // Cancelling the client context stands for the client leaving; the pipe must notice it while
  // blocked on a silent relay.
  client.Cancel();
  ASSERT_TRUE(fake.Wait([&] { return !fake.Cancels().empty(); }));
  EXPECT_TRUE(logs.WaitFor("Client disconnected, cancelling request req-7\n"));
  // The relay ends as the coordinator drops the request; late frames and
  // the closing error are not written to a client that has gone.
  relay.Push(kDelta);
  pipe.Join();

  // Exactly one cancel, for this request.
  EXPECT_EQ(fake.Cancels(), std::vector<std::string>{"req-7"});
  EXPECT_EQ(resp.writes(), std::vector<std::string>{kStart});
  // late() stays 0: after the client left, nothing more reached the response.
  EXPECT_EQ(resp.late(), 0);
  // The completion line is still logged after the client leaves.
  EXPECT_TRUE(logs.Has("Request req-7 completed\n"));
}

TEST_F(RelayPipeTest, StatusAndThinkingFollowTheOptIns) {
  const std::string status = frame("status", R"({"message":"Generating","phase":"generating","type":"status"})");
  const std::string think_start = frame("content_block_start", R"({"content_block":{"type":"thinking"},"index":0})");
  const std::string think_start_out =
      frame("content_block_start", R"({"content_block":{"thinking":"","type":"thinking"},"index":0})");
  const std::string think_delta = frame("content_block_delta", R"({"delta":{"thinking":"hm"},"index":0})");
  const std::string think_stop = frame("content_block_stop", R"({"index":0})");
  const std::string text_start = frame("content_block_start", R"({"content_block":{"type":"text"},"index":1})");
  const std::string text_start_out =
      frame("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":1})");
  const std::string text_delta = frame("content_block_delta", R"({"delta":{"text":"a"},"index":1})");
  const std::string text_stop = frame("content_block_stop", R"({"index":1})");
  // One stream in one read: a status frame, a thinking block, a text block and message_stop.
  const std::string stream =
      status + think_start + think_delta + think_stop + text_start + text_delta + text_stop + kStop;
  struct Case {
    bool want_status, want_thinking;
    std::vector<std::string> writes;
  };
  // With thinking off, the whole thinking block is dropped: start, delta and stop. With thinking
  // on, its start gains an empty thinking member, and text starts always gain an empty text. Each
  // row expects a single write because the stream came in one read.
  const std::vector<Case> cases = {
      {false, false, {text_start_out + text_delta + text_stop + kStop}},
      {true, false, {status + text_start_out + text_delta + text_stop + kStop}},
      {false, true, {think_start_out + think_delta + think_stop + text_start_out + text_delta + text_stop + kStop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "status " << c.want_status << " thinking " << c.want_thinking);
    platform::Context client = platform::Context().WithCancel();
    RecordingResponse resp(client);
    sseWriter sse(resp);
    ScriptedRelay relay;
    relay.Push(stream);
    relay.End();
    // Empty client model and no tools expected; only the two opt-ins vary.
    core().pipeRelay(sse, client, route(), relay, c.want_status, c.want_thinking, "", false);
    EXPECT_EQ(resp.writes(), c.writes);
  }
}

}  // namespace
}  // namespace quorvex::connect
