#include "connect/sse_writer.h"

#include <gtest/gtest.h>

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
    if (status_ == 0) status_ = status;
  }
  platform::Status Write(std::string_view data) override {
    for (char c : data) {
      {
        std::lock_guard lk(mu_);
        pending_.push_back(c);
      }
      std::this_thread::yield();
    }
    return {};
  }
  platform::Status Flush() override {
    std::lock_guard lk(mu_);
    ++flushes_;
    sent_ += pending_;
    pending_.clear();
    return {};
  }
  platform::Status WriteFlush(std::string_view data) override {
    (void)Write(data);
    return Flush();
  }
  void Abort(bool) override {}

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
  std::mutex mu_;
  http::Headers headers_;
  int status_ = 0;
  int flushes_ = 0;
  std::string pending_;
  std::string sent_;
};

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

TEST(SSEWriter, TwoThreadsNeverCutAFrame) {
  const std::string ping = "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  const translate::SSEEvent delta{"content_block_delta",
                                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                                  R"("text":"a fairly long piece of generated text"}})"};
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
  EXPECT_EQ(pings, kEach);
  EXPECT_EQ(deltas, kEach);
}

}  // namespace
}  // namespace quorvex::connect
