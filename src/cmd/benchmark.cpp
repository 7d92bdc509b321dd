// The benchmark command: the local capacity benchmark and its result file.
#include "cmd/commands.h"
#include "config/config.h"

namespace quorvex::cmd {

void addBenchmarkCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "benchmark", "Measure node inference capabilities",
      "Run a benchmark suite against your local Ollama instance to measure TPS, max context length, and "
      "concurrency limits. Results are saved to ~/.quorvex/benchmark.json and sent to the coordinator on next "
      "serve.");
  c->StringFlag("ollama-url", 0, std::string(config::kDefaultOllamaURL), kOllamaURLUsage)
      .StringFlag("model", 0, "", "Model to benchmark (default: from config)")
      .IntFlag("max-context", 0, 0, "Maximum context length to benchmark (0 = use default 65536)");
  c->action = notAvailable;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
