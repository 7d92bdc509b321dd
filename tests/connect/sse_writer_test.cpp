/*
 * Tests the streaming writer from initSSE and the whole-answer collector from initWhole against
 * ByteRecorder, a ResponseWriter that holds written bytes as pending and shows them in sent() only
 * after Flush. Because ByteRecorder stores one byte at a time and yields between bytes, two
 * writers that do not serialise their frames would visibly interleave. The later tests feed whole
 * SSE frames to initWhole, check the JSON body and status it answers with, and check that a shared
 * ByteBudget is fully given back on every way the answer can end.
 */
#include "connect/sse_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace quorvex::connect {
namespace {

namespace http = platform::http;

// Records what reaches the client one byte at a time, letting other threads
// run between bytes: two writes that are not kept apart by the caller mix.
class ByteRecorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard lk(mu_);
    // Only the first status is kept, so a later WriteHeader call cannot hide the status the writer
    // actually sent.
    if (status_ == 0) status_ = status;
  }
  // After Leave, each call fails at once. Otherwise bytes go to pending_ one at a time, taking the
  // lock for each byte and yielding between bytes, and stay out of sent() until Flush.
  platform::Status Write(std::string_view data) override {
    if (gone_) return platform::Fail("http: client disconnected");
    for (char c : data) {
      {
        std::lock_guard lk(mu_);
        pending_.push_back(c);
      }
      std::this_thread::yield();
    }
    return {};
  }
  // Moves everything pending into sent_ and counts the flush. A frame that was written but never
  // flushed therefore never shows up in sent().
  platform::Status Flush() override {
    if (gone_) return platform::Fail("http: client disconnected");
    std::lock_guard lk(mu_);
    ++flushes_;
    sent_ += pending_;
    pending_.clear();
    return {};
  }
  // Write's status is dropped; a client that has left is still reported, because Flush checks
  // gone_ as well.
  platform::Status WriteFlush(std::string_view data) override {
    (void)Write(data);
    return Flush();
  }
  void Abort(bool) override {}
  // Every later write fails, as when the client has left.
  void Leave() { gone_ = true; }

  std::string sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  int status() {
    std::lock_guard lk(mu_);
    return status_;
  }
  int flushes() {
    std::lock_guard lk(mu_);
    return flushes_;
  }

 private:
  // Read by Write and Flush without taking mu_, so it is atomic.
  std::atomic<bool> gone_{false};
  std::mutex mu_;
  http::Headers headers_;
  int status_ = 0;
  int flushes_ = 0;
  std::string pending_;
  std::string sent_;
};

// initSSE only sets the stream headers and status 200. No byte is sent and no flush happens before
// the first event.
TEST(InitSSE, SetsEventStreamHeadersAndWritesNothingYet) {
  ByteRecorder rec;
  auto sse = initSSE(rec);
  ASSERT_NE(sse, nullptr);
  EXPECT_EQ(rec.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.Header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.Header().Get("Connection"), "keep-alive");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.sent(), "");
  EXPECT_EQ(rec.flushes(), 0);
}

TEST(SSEWriter, EveryOperationIsOneFlushedFrame) {
  ByteRecorder rec;
  auto sse = initSSE(rec);
  sse->WriteEvent({"message_stop", R"({"type":"message_stop"})"});
  EXPECT_EQ(rec.flushes(), 1);
  sse->WriteError("server_error", "boom <now>");
  sse->WriteRaw("event: ping\ndata: {}\n\n");
  EXPECT_EQ(rec.flushes(), 3);
  EXPECT_EQ(rec.sent(),
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"server_error\","
            "\"message\":\"boom \\u003cnow\\u003e\"}}\n\n"
            "event: ping\ndata: {}\n\n");
}

// Each thread sends 300 frames while ByteRecorder yields between bytes. The parse below must match
// a whole ping or a whole delta at every offset, so any interleaving inside a frame lands in FAIL.
TEST(SSEWriter, TwoThreadsNeverCutAFrame) {
  const std::string ping = "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  const translate::SSEEvent delta{"content_block_delta",
                                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                                  R"("text":"a fairly long piece of generated text"}})"};
  // Built with the same Format that WriteEvent uses, so the expected bytes match the writer's own
  // output.
  const std::string delta_frame = delta.Format();
  constexpr int kEach = 300;

  ByteRecorder rec;
  auto sse = initSSE(rec);
  std::thread pinger([&] {
    for (int i = 0; i < kEach; ++i) sse->WriteRaw(ping);
  });
  std::thread copier([&] {
    for (int i = 0; i < kEach; ++i) sse->WriteEvent(delta);
  });
  pinger.join();
  copier.join();

  std::string out = rec.sent();
  int pings = 0;
  int deltas = 0;
  size_t pos = 0;
  // Each step consumes one whole frame. FAIL() returns from the test, so a mismatch cannot loop
  // forever.
  while (pos < out.size()) {
    if (out.compare(pos, ping.size(), ping) == 0) {
      ++pings;
      pos += ping.size();
    } else if (out.compare(pos, delta_frame.size(), delta_frame) == 0) {
      ++deltas;
      pos += delta_frame.size();
    } else {
      FAIL() << "cut frame at byte " << pos << ": " << out.substr(pos, 80);
    }
  }
  // Equal counts show that no frame was lost or repeated.
  EXPECT_EQ(pings, kEach);
  EXPECT_EQ(deltas, kEach);
}

std::string frame(std::string_view event, std::string_view data) {
  return translate::SSEEvent{std::string(event), std::string(data)}.Format();
}

std::string textFrame(std::string_view text) {
  return frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                          std::string(text) + R"("}})");
}

// The id m1 and model q set here are the ones the gathered answer body is expected to carry.
const std::string kStart =
    frame("message_start", R"({"type":"message_start","message":{"id":"m1","model":"q"}})") +
    frame("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
const std::string kStop = frame("content_block_stop", R"({"type":"content_block_stop","index":0})") +
                          frame("message_stop", R"({"type":"message_stop"})");

// A gathered answer gives back what it held on every way it can end, and
// one that outgrows its cap is answered with the API's error object.
TEST(WholeAnswer, EndsAndGivesBackItsBudget) {
  // Each case gets a budget of two caps, so only the per-answer cap of 256 KiB can be exceeded,
  // never the shared budget.
  constexpr size_t kCap = 256 << 10;
  struct Case {
    std::string name;
    std::string frames;
    bool leave;   // the client has gone before the answer is sent
    bool finish;  // false: the writer is dropped without Finish (an exception)
    int status;   // 0: not checked
    std::string body;  // "" to skip
  };
  const std::vector<Case> cases = {
      {"a message", kStart + textFrame("hi") + kStop, false, true, 200,
       R"({"id":"m1","type":"message","role":"assistant","model":"q","content":[{"type":"text","text":"hi"}],)"
       R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"an error event",
       kStart + textFrame("hi") +
           frame("error", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"),
       false, true, 529, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"},
      {"over the cap", kStart + textFrame(std::string(100 << 10, '<')) + kStop, false, true, 502,
       R"({"type":"error","error":{"type":"server_error","message":"answer too large: over the limit of 256 KiB"}})"},
      {"the client gone", kStart + textFrame(std::string(100 << 10, 'a')) + kStop, true, true, 0, ""},
      {"cut short", kStart + textFrame("hi"), false, true, 502, ""},
      {"dropped unfinished", kStart + textFrame(std::string(100 << 10, 'a')), false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh budget and recorder per case, so Held() reflects this case only.
    platform::ByteBudget budget(kCap * 2);
    ByteRecorder rec;
    {
      // The inner scope ends the writer's life before the check after it; for the dropped case
      // that check proves destruction alone gives the budget back.
      auto sse = initWhole(rec, budget, kCap);
      sse->WriteRaw(c.frames);
      if (c.leave) rec.Leave();
      if (c.finish) {
        sse->Finish();
        EXPECT_EQ(budget.Held(), 0u) << "given back at Finish";
        // A frame that arrives after Finish must not reserve anything again.
        sse->WriteRaw(kStart + textFrame("late"));
        EXPECT_EQ(budget.Held(), 0u) << "a late frame takes nothing";
      } else {
        // Without Finish the gathered text is still held, more than its 100 KiB.
        EXPECT_GT(budget.Held(), 100u << 10);
      }
    }
    EXPECT_EQ(budget.Held(), 0u);
    if (c.status != 0) {
      EXPECT_EQ(rec.status(), c.status);
    }
    // The JSON Content-Type is checked only where a body is expected.
    if (!c.body.empty()) {
      EXPECT_EQ(rec.sent(), c.body);
      EXPECT_EQ(rec.Header().Get("Content-Type"), "application/json");
    }
  }
}

// While one answer holds most of the shared budget another is refused as
// the API refuses work when it is overloaded; once the first is done the
// budget serves again.
TEST(WholeAnswer, SharedBudgetRefusesWhileAnotherHoldsIt) {
  constexpr size_t kCap = 256 << 10;
  // One and a half caps, 384 KiB, the limit the refusal message names.
  platform::ByteBudget budget(kCap + kCap / 2);
  const std::string frames = kStart + textFrame(std::string(150 << 10, 'a'));

  ByteRecorder first_rec;
  auto first = initWhole(first_rec, budget, kCap);
  first->WriteRaw(frames);
  EXPECT_FALSE(first->Failed());

  ByteRecorder second_rec;
  auto second = initWhole(second_rec, budget, kCap);
  second->WriteRaw(frames);
  // The refusal shows up at the write that failed to reserve, not later at Finish. The remaining
  // frames and Finish still answer with a 529 overloaded error.
  EXPECT_TRUE(second->Failed());
  second->WriteRaw(kStop);
  second->Finish();
  EXPECT_EQ(second_rec.status(), 529);
  EXPECT_EQ(second_rec.sent(),
            R"({"type":"error","error":{"type":"overloaded_error",)"
            R"("message":"answers being collected too large: over the limit of 384 KiB"}})");

  first->WriteRaw(kStop);
  first->Finish();
  EXPECT_EQ(first_rec.status(), 200);
  // A whole answer carries a Content-Length equal to the body it sent.
  EXPECT_EQ(first_rec.Header().Get("Content-Length"), std::to_string(first_rec.sent().size()));
  EXPECT_EQ(budget.Held(), 0u);

  // Once both answers are done, the full budget serves a new one again.
  ByteRecorder third_rec;
  auto third = initWhole(third_rec, budget, kCap);
  third->WriteRaw(frames + kStop);
  third->Finish();
  EXPECT_EQ(third_rec.status(), 200);
}

}  // namespace
}  // namespace quorvex::connect
