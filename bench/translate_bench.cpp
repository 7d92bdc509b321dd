// The per-token path of a task: one Ollama stream line decoded, translated
// into events and each event formatted as a frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "translate/translate.h"

namespace {

using quorvex::translate::NewStreamTranslator;
using quorvex::translate::OllamaStreamChunk;

// Built once on the first call: 64 lines that differ only in content, cycling through the 15
// words.
const std::vector<std::string>& streamLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> v;
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the",
                           " lazy", " dog", ".", " It", " was", " <not>", " amused", "\\n"};
    for (int i = 0; i < 64; ++i) {
      v.push_back(
          std::string(R"({"model":"qwen3:8b","created_at":"2025-06-01T12:00:00.123456789Z","message":{"role":"assistant","content":")") +
          words[i % std::size(words)] + R"("},"done":false})");
    }
    return v;
  }();
  return lines;
}

void BM_TranslateLine(benchmark::State& state) {
  const auto& lines = streamLines();
  // One translator handles every line in turn, so any state it keeps carries over from line to
  // line, as in a real stream.
  auto translator = NewStreamTranslator();
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    // A fresh chunk for each line, so no field from the previous decode remains.
    OllamaStreamChunk chunk;
    if (!chunk.Decode(line)) {
      state.SkipWithError("decode failed");
      break;
    }
    auto events = translator.Translate(chunk);
    if (!events) {
      state.SkipWithError("translate failed");
      break;
    }
    for (const auto& ev : *events) {
      // Each event is formatted into its frame; the summed sizes are kept observable so the
      // formatting is not optimised away.
      std::string frame = ev.Format();
      bytes += frame.size();
      benchmark::DoNotOptimize(frame.data());
    }
    bytes += line.size();
  }
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the iteration count by the elapsed time, giving lines per second.
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_TranslateLine);

}  // namespace
