// The benchmark command: the local capacity benchmark and its result file.
#include <algorithm>
#include <climits>
#include <ostream>

#include "benchmark/result_file.h"
#include "cmd/commands.h"
#include "cmd/oneshot.h"
#include "config/config.h"
#include "platform/gofmt.h"
#include "platform/log.h"

namespace quorvex::cmd {

// A max-context of 0 or less keeps the default configuration. Larger values are clamped before the
// narrowing cast, so 5000000000 becomes 2147483647.
benchmark::Config benchmarkConfigFor(int64_t max_context) {
  if (max_context <= 0) return benchmark::DefaultConfig();
  return benchmark::DefaultConfigForContext(static_cast<int>(std::min<int64_t>(max_context, INT_MAX)));
}

platform::Status runBenchmark(Command& cmd, const std::vector<std::string>&, const benchmark::Settings& bench) {
  const config::Config cfg = settingsOrDefaults();
  benchmark::Engine engine;
  engine.OllamaURL = flagOrSetting(cmd, "ollama-url", cfg.OllamaURL);
  engine.Model = flagOrSetting(cmd, "model", cfg.Model);
  engine.Config = benchmarkConfigFor(cmd.GetInt("max-context"));
  engine.settings = bench;

  platform::Logf("Starting benchmark with model {}...", engine.Model);
  auto result = engine.Run();
  // A failed run saves nothing, so any earlier result file stays as it was.
  if (!result) return platform::Wrapped(result.error(), "benchmark failed");
  if (auto st = benchmark::SaveResult(*result); !st) return platform::Wrapped(st.error(), "failed to save results");
  // The save above already needed this path to succeed; the empty fallback only keeps the report
  // going.
  const std::string path = benchmark::ResultPath().value_or("");

  const benchmark::Summary& s = result->Summary;
  const benchmark::HardwareInfo& hw = result->Hardware;
  std::ostream& out = cmd.Out();
  out << "\n=== Benchmark Results ===\n";
  out << "  Model:               " << result->Model << "\n";
  out << "  Peak Generation TPS: " << platform::FormatReal1(s.PeakGenerationTPS) << "\n";
  out << "  Peak Prompt Eval:    " << platform::FormatReal1(s.PeakPromptEvalTPS) << " t/s\n";
  out << "  Max Context Length:  " << s.MaxContextLength << "\n";
  out << "  Max Concurrency:     " << s.MaxConcurrency << "\n";
  out << "  Recommended Max:     " << s.RecommendedMaxConc << "\n";
  // The GPU lines appear only when probed values exist; System RAM is always printed, as 0 MB when
  // it could not be read.
  if (!hw.GPUName.empty()) out << "  GPU:                 " << hw.GPUName << "\n";
  if (hw.GPUVRAM_MB > 0) out << "  GPU VRAM:            " << hw.GPUVRAM_MB << " MB\n";
  out << "  System RAM:          " << hw.SystemRAMMB << " MB\n";
  out << "\nResults saved to " << path << "\n";
  out.flush();
  return {};
}

void addBenchmarkCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "benchmark", "Measure node inference capabilities",
      "Run a benchmark suite against your local Ollama instance to measure TPS, max context length, and "
      "concurrency limits. Results are saved to ~/.quorvex/benchmark.json and sent to the coordinator on next "
      "serve.");
  // max-context defaults to 0, which benchmarkConfigFor turns into the default configuration.
  c->StringFlag("ollama-url", 0, std::string(config::kDefaultOllamaURL), kOllamaURLUsage)
      .StringFlag("model", 0, "", "Model to benchmark (default: from config)")
      .IntFlag("max-context", 0, 0, "Maximum context length to benchmark (0 = use default 65536)");
  c->action = [](Command& cmd, const std::vector<std::string>& args) { return runBenchmark(cmd, args); };
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
