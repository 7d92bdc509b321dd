// The local capacity benchmark: measures the local Ollama server at growing
// context lengths and parallel-request counts and describes the machine.
// An Engine is filled by its caller and used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace quorvex::benchmark {

struct Config {
  std::vector<int> ContextLengths;  // context ramp, in the order tried
  std::vector<int> Concurrencies;   // concurrency ramp, in the order tried
  int NumPredict = 0;               // tokens generated per request
};

// The lengths 4096..131072 (doubling) that are at most max_context (4096
// alone when none is), concurrencies 1, 2, 4, and 64 tokens per request.
Config DefaultConfigForContext(int max_context);
// DefaultConfigForContext(65536).
Config DefaultConfig();

struct HardwareInfo {
  int64_t SystemRAMMB = 0;
  int64_t GPUVRAM_MB = 0;    // of the loaded model, held in GPU memory
  int64_t TotalVRAM_MB = 0;  // of the first GPU
  std::string GPUName;
  std::string ModelFamily;
  std::string ParamSize;
  std::string Quantization;

  bool operator==(const HardwareInfo&) const = default;
};

struct TestPoint {
  int ContextLength = 0;
  int Concurrency = 0;
  double PromptEvalTPS = 0;
  double GenerationTPS = 0;
  int64_t DurationMs = 0;
  int64_t OllamaRSSMB = 0;
  std::string Error;  // empty for a good point

  bool operator==(const TestPoint&) const = default;
};

struct Summary {
  double PeakGenerationTPS = 0;
  double PeakPromptEvalTPS = 0;
  int MaxContextLength = 0;
  int MaxConcurrency = 0;
  int RecommendedMaxConc = 0;
  int64_t PeakOllamaRSSMB = 0;
  std::vector<std::string> Warnings;

  bool operator==(const Summary&) const = default;
};

inline constexpr int kResultVersion = 2;

struct Result {
  int BenchmarkVersion = 0;
  std::string Model;
  std::string Timestamp;  // RFC 3339, UTC, whole seconds ("2025-03-01T12:00:00Z")
  HardwareInfo Hardware;
  std::vector<TestPoint> TestPoints;
  benchmark::Summary Summary;

  bool operator==(const Result&) const = default;
};

// Bounds and locations that tests shrink or redirect; the defaults are the
// production values.
struct Settings {
  // Whole exchange of one generation request.
  std::chrono::milliseconds generate_timeout{std::chrono::seconds(300)};
  // The loaded-model query: a stuck Ollama must not stall the probe.
  std::chrono::milliseconds ps_timeout{std::chrono::seconds(10)};
  // Each outside program of the probes (a broken GPU driver can hang nvidia-smi).
  std::chrono::milliseconds program_timeout{std::chrono::seconds(10)};
  std::string meminfo_path = "/proc/meminfo";
};

// One measured request (or group of requests): the point is filled even
// when the measurement failed, and then carries the error's text.
struct Measured {
  TestPoint point;
  std::optional<platform::Error> error;
};

struct Engine {
  std::string OllamaURL;  // base URL, joined with the API paths as text
  std::string Model;
  benchmark::Config Config;
  Settings settings;

  // Baseline, context ramp, concurrency ramp and summary. Fails only when
  // the baseline fails. Logs its progress; saves nothing.
  platform::Result<Result> Run() const;

  // The steps of a run, open to tests.
  std::string generatePrompt(int context_length) const;
  Measured runSingle(int context_length) const;
  // count parallel requests; the rates are averages over the good ones.
  Measured runConcurrent(int context_length, int count) const;
  // Never fails: what cannot be learned stays 0 or empty.
  HardwareInfo probeHardware() const;
  benchmark::Summary summarize(const std::vector<TestPoint>& points, int best_context, int max_concurrency) const;
};

// Resident memory of the Ollama server process in MB; 0 when unknown.
int64_t getOllamaRSS(const Settings& settings);

}  // namespace quorvex::benchmark
