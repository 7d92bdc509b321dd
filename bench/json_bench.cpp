// JSON layer on the per-token path: an Ollama stream line decoded with
// ObjectReader, an event written with Writer, raw request parts compacted.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json.h"

namespace {

using quorvex::platform::json::Compact;
using quorvex::platform::json::ObjectReader;
using quorvex::platform::json::Writer;

// A single non-final stream line with a nested message object; every decode benchmark parses this
// same text.
const std::string kOllamaLine =
    R"({"model":"llama3.1:8b","created_at":"2024-01-01T00:00:00.000Z","message":{"role":"assistant","content":" world"},"done":false})";

// Writes one text delta event as a nested object into out through the Writer's chained calls;
// callers clear out first so it holds exactly one event.
void writeDelta(std::string& out, std::string_view text) {
  Writer w(out);
  w.BeginObject()
      .Member("type", "content_block_delta")
      .Member("index", 0)
      .Key("delta")
      .BeginObject()
      .Member("type", "text_delta")
      .Member("text", text)
      .EndObject()
      .EndObject();
  // Writer errors are checked only here, after the whole chain, and abort rather than time a
  // broken write.
  if (!w.ok()) std::abort();
}

struct Chunk {
  std::string model, role, content;
  // Starts true, so a decode that failed to set done would leave a value that differs from the
  // line's false.
  bool done = true;
};

void decodeLine(std::string_view line, Chunk& c) {
  auto r = ObjectReader::Parse(line);
  if (!r) std::abort();
  // The chained reads are checked for success only at the end, through status().
  r->Str("model", &c.model).Bool("done", &c.done);
  if (auto msg = r->Get("message")) {
    // The member's raw text is parsed again as an object of its own to reach role and content.
    auto m = ObjectReader::Parse(*msg);
    if (!m) std::abort();
    m->Str("role", &c.role).Str("content", &c.content);
  }
  if (!r->status()) std::abort();
}

void BM_WriterContentBlockDelta(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    writeDelta(out, " world");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriterContentBlockDelta);

void BM_CompactRawObject2KB(benchmark::State& state) {
  // A pretty-printed request part of about 2 KB: tools with schemas.
  std::string raw = "{\n";
  // Adds one tool entry at a time until the text reaches 2000 bytes, so it ends slightly above
  // that.
  for (int i = 0; raw.size() < 2000; ++i) {
    raw += "  \"tool_" + std::to_string(i) +
           "\": {\n    \"description\": \"Reads a file <path> & returns it\",\n"
           "    \"input_schema\": {\"type\": \"object\", \"properties\": {\"path\": {\"type\": \"string\"}},"
           " \"required\": [\"path\"], \"max\": 1.50}\n  },\n";
  }
  raw += "  \"end\": true\n}\n";
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!Compact(raw, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
  state.counters["raw_bytes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_CompactRawObject2KB);

void BM_ObjectReaderOllamaLine(benchmark::State& state) {
  Chunk c;
  for (auto _ : state) {
    // The same Chunk is reused, so its strings are overwritten on each iteration rather than built
    // anew.
    decodeLine(kOllamaLine, c);
    benchmark::DoNotOptimize(c.content.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectReaderOllamaLine);

// One token through the JSON layer: decode the line, write the event.
void BM_DecodeLineEncodeEvent(benchmark::State& state) {
  Chunk c;
  std::string out;
  for (auto _ : state) {
    decodeLine(kOllamaLine, c);
    out.clear();
    writeDelta(out, c.content);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeLineEncodeEvent);

}  // namespace
