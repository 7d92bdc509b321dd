// The serve command: the desktop application as a compute node, after the
// model check and the benchmark offer on the terminal.
#include <ostream>

#include "app/run.h"
#include "benchmark/result_file.h"
#include "build_config.h"
#include "cmd/commands.h"
#include "cmd/oneshot.h"
#include "config/config.h"
#include "ollama/models.h"
#include "platform/gofmt.h"
#include "platform/log.h"

namespace quorvex::cmd {

namespace {

using platform::Logf;

// Asks whether to run the benchmark; true when it should run.
bool offerBenchmark(Command& cmd, const std::string& model) {
  // Read once: a file that does not load is warned about once.
  const auto prev = benchmark::StoredResult();
  // A stored result for the same model skips the question entirely. No stored result, or one made
  // for another model, leads to a prompt.
  if (prev && prev->Model == model) return false;
  std::ostream& out = cmd.Out();
  if (!benchmark::HasResult()) {
    out << "A benchmark measures your hardware speed so the network can assign appropriate workloads.\n"
        << "No benchmark results found. Run now? [Y/n]: ";
  } else {
    // This branch can run with prev empty, when HasResult reports a result that StoredResult did
    // not yield. The old model then prints as a quoted empty string.
    const std::string stored = prev ? prev->Model : "";
    out << "Your benchmark was run against " << platform::Quote(stored) << " but the network now uses "
        << platform::Quote(model) << ". Re-benchmark? [Y/n]: ";
  }
  out.flush();
  const std::string answer = readAnswer(cmd.In());
  // The default is yes: an empty line or end of input runs the benchmark. Any other text, such as
  // "n" or "yep", declines.
  return answer.empty() || answer == "y" || answer == "yes";
}

// Every failure here is logged and dropped, so serve goes on either way. The summary is logged
// only after the result has been saved.
void runServeBenchmark(const std::string& ollama_url, const std::string& model, int64_t max_context,
                       const benchmark::Settings& bench) {
  benchmark::Engine engine;
  engine.OllamaURL = ollama_url;
  engine.Model = model;
  // A max_context of 0 or below selects the default benchmark configuration.
  engine.Config = benchmarkConfigFor(max_context);
  engine.settings = bench;
  platform::LogLine("Running benchmark...");
  auto result = engine.Run();
  if (!result) {
    Logf("Benchmark failed (continuing without): {}", result.error().message());
    return;
  }
  if (auto st = benchmark::SaveResult(*result); !st) {
    Logf("Failed to save benchmark results: {}", st.error().message());
    return;
  }
  const benchmark::Summary& s = result->Summary;
  Logf("Benchmark complete: {} gen t/s, max ctx {}, recommended conc {}", platform::FormatReal1(s.PeakGenerationTPS),
       s.MaxContextLength, s.RecommendedMaxConc);
}

platform::Status runServe(Command& cmd, const std::vector<std::string>&) {
  // A preflight failure has already been logged, so the process ends here with status 1 instead of
  // the error going back to the command tree.
  if (!servePreflight(cmd)) app::ExitProcess(1);
  return runMode(cmd, "serve");
}

}  // namespace

void serveProgress(std::ostream& out, size_t& width, const std::string& status, int64_t completed, int64_t total) {
  std::string text = "  " + status;
  // Without a positive total, no percentage is shown, which also avoids dividing by zero. For
  // example, 512 of 2048 gives 25 percent.
  if (total > 0) {
    double pct = static_cast<double>(completed) / static_cast<double>(total) * 100;
    text += ": " + platform::FormatReal1(pct) + "%";
  }
  // A carriage return only moves the cursor: what a longer earlier text left
  // behind must be written over.
  const size_t shown = text.size();
  // Example: the last text was 20 bytes and the new one is 14, so 6 blanks are appended. width
  // then becomes 14, because the blanks beyond it are already on screen.
  if (shown < width) text.append(width - shown, ' ');
  width = shown;
  out << '\r' << text;
  out.flush();
}

platform::Status servePreflight(Command& cmd, const benchmark::Settings& bench) {
  // What the service will run: the flags where given, else the settings.
  const config::Config cfg = settingsOrDefaults();
  // Both values come from the flag if given, else the setting, else the flag's default. They are
  // the model and server that the service will run.
  const std::string model = flagOrSetting(cmd, "model", cfg.Model);
  const std::string ollama_url = flagOrSetting(cmd, "ollama-url", cfg.OllamaURL);
  std::ostream& out = cmd.Out();

  out << "Checking for model " << model << "...\n";
  out.flush();
  // width starts at 0, so the first progress line pads nothing. The lambda holds width by
  // reference, so each call sees the length of the previous line.
  size_t width = 0;
  auto progress = [&out, &width](const std::string& status, int64_t completed, int64_t total) {
    serveProgress(out, width, status, completed, total);
  };
  if (auto st = ollama::EnsureModel(ollama_url, model, progress); !st) {
    Logf("Failed to ensure model {} is available: {}", model, st.error().message());
    return platform::Fail(st.error());
  }
  // Ends the progress line, which has no line break of its own.
  out << "\n";
  out.flush();

  // The max-context flag and the benchmark settings are passed through unchanged.
  if (offerBenchmark(cmd, model)) runServeBenchmark(ollama_url, model, cmd.GetInt("max-context"), bench);
  return {};
}

void addServeCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "serve", "Start in compute contributor mode",
      "Start quorvex as a compute contributor, sharing your local Ollama instance with the Meridel Network.");
  // servePreflight reads the model and ollama-url flags through flagOrSetting, and max-context
  // through GetInt.
  c->StringFlag("ollama-url", 0, std::string(config::kDefaultOllamaURL), kOllamaURLUsage)
      .StringFlag("coordinator", 0, build::kDefaultCoordinatorURL, kCoordinatorUsage)
      .StringFlag("token", 0, "", kTokenUsage)
      .StringFlag("model", 0, std::string(config::kDefaultModel), "Model to advertise")
      .BoolFlag("no-tray", 0, false, kNoTrayUsage)
      .IntFlag("max-context", 0, 0, "Maximum context length for benchmark (0 = use default 65536)");
  c->action = runServe;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
