// The proxy's relay copy path: relay bytes cut into frames, rewritten where
// needed and written to the client, without sockets.
//   BM_RelayCopySmallFrames  ~200-byte frames in 4 KiB reads (goal >= 100k frames/s)
//   BM_RelayCopyLargeFrame   one 1 MiB frame in 4 KiB reads (goal < 50 ms)
//   BM_PipeRelay             a whole answer through pipeRelay and the event writer
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "connect/proxy_core.h"
#include "connect/relay_frames.h"
#include "connect/sse_writer.h"
#include "platform/io.h"
#include "platform/log.h"

namespace {

using namespace quorvex;

constexpr size_t kRead = 4096;

std::string frame(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

// One answer as a node streams it: start, `deltas` text deltas of about 200
// bytes each, the end.
std::string answer(int deltas) {
  std::string out = frame("message_start",
                          R"({"message":{"content":[],"id":"msg_req-1","model":"qwen3:8b","role":"assistant",)"
                          R"("stop_reason":null,"type":"message","usage":{"input_tokens":812,"output_tokens":0}},)"
                          R"("type":"message_start"})");
  out += frame("content_block_start",
               R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})");
  const std::string delta = frame(
      "content_block_delta",
      R"({"delta":{"text":"The quick brown fox jumps over the lazy dog, again and again, )"
      R"(until the \u003cend\u003e","type":"text_delta"},"index":0,"type":"content_block_delta"})");
  for (int i = 0; i < deltas; ++i) out += delta;
  out += frame("content_block_stop", R"({"index":0,"type":"content_block_stop"})");
  out += frame("message_delta",
               R"({"delta":{"stop_reason":"end_turn"},"type":"message_delta","usage":{"output_tokens":1000}})");
  out += frame("message_stop", R"({"type":"message_stop"})");
  return out;
}

// The client: takes every write and keeps nothing.
class discardResponse : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  platform::Status Write(std::string_view d) override {
    bytes += d.size();
    return {};
  }
  platform::Status Flush() override { return {}; }
  platform::Status WriteFlush(std::string_view d) override {
    bytes += d.size();
    ++writes;
    return {};
  }
  void Abort(bool) override {}
  size_t bytes = 0;
  size_t writes = 0;

 private:
  platform::http::Headers headers_;
};

// Feeds the stream in reads of kRead bytes through a copier writing into
// the event writer; returns the frames written.
size_t copy(std::string_view stream, connect::sseWriter& sse, size_t& frames) {
  connect::relayCopier copier("req-1", false, connect::newStreamCompatState(false, "claude-sonnet-4"),
                              [&](std::string_view f) {
                                sse.WriteRaw(f);
                                ++frames;
                              });
  for (size_t at = 0; at < stream.size(); at += kRead) {
    if (!copier.Feed(stream.substr(at, kRead))) return 0;
  }
  copier.Finish();
  return frames;
}

// Copies the whole stream once per iteration into a writer that discards.
void measureCopy(benchmark::State& state, const std::string& stream) {
  discardResponse resp;
  connect::sseWriter sse(resp);
  size_t frames = 0;
  for (auto _ : state) {
    if (copy(stream, sse, frames) == 0) {
      state.SkipWithError("overflow");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_RelayCopySmallFrames(benchmark::State& state) {
  const std::string stream = answer(1000);
  measureCopy(state, stream);
  state.counters["frame_bytes"] = static_cast<double>(stream.size()) / 1005;
}
BENCHMARK(BM_RelayCopySmallFrames);

void BM_RelayCopyLargeFrame(benchmark::State& state) {
  // Exactly the most one request may hold, blank line included.
  const std::string head = "event: content_block_delta\ndata: {\"delta\":{\"text\":\"";
  const std::string tail = "\",\"type\":\"text_delta\"},\"index\":0}\n\n";
  const std::string stream = head + std::string(connect::kMaxRelayPending - head.size() - tail.size(), 'a') + tail;
  measureCopy(state, stream);
}
BENCHMARK(BM_RelayCopyLargeFrame)->Unit(benchmark::kMillisecond);

void BM_PipeRelay(benchmark::State& state) {
  platform::SetLogWriter([](std::string_view) {});  // one line per answer
  const std::string stream = answer(10000);
  connect::proxyCore core({.stop = platform::Context().WithCancel()});
  coordinator::RouteResponse route;
  route.RequestID = "req-1";
  discardResponse resp;
  connect::sseWriter sse(resp);
  const platform::Context client = platform::Context().WithCancel();
  for (auto _ : state) {
    platform::StringReader relay(stream);
    core.pipeRelay(sse, client, route, relay, false, false, "claude-sonnet-4", false);
  }
  platform::SetLogWriter({});
  state.SetItemsProcessed(static_cast<int64_t>(resp.writes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_PipeRelay)->Unit(benchmark::kMillisecond);

}  // namespace
