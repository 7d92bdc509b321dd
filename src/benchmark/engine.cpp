// A whole benchmark run: baseline, context ramp, concurrency ramp, summary.
#include <fmt/core.h>

#include <ctime>

#include "benchmark/benchmark.h"
#include "platform/log.h"

namespace quorvex::benchmark {
namespace {

using platform::Logf;

// The baseline's context length; best_context starts here and stays here when the first longer
// length fails or drops.
constexpr int kBaselineContext = 4096;
// A point whose rate falls below this share of its reference ends its ramp.
constexpr double kRampStop = 0.6;
// Share of system RAM above which Ollama's RSS counts as near it; for example, 16000 MB of RAM
// gives a threshold of 13600 MB, so 13601 warns.
constexpr double kMemoryWarning = 0.85;
// A concurrency-1 generation rate below this share of the first good concurrency-1 rate adds a
// summary warning.
constexpr double kGenerationWarning = 0.5;
// RecommendedMaxConc is clamped to this even when a higher concurrency passed the ramp, for
// example 8 passing gives 4.
constexpr int kRecommendedCap = 4;

std::string utcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r gives UTC without shared static state; the 32-byte buffer holds the 20-character
  // result.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool nearRAM(int64_t rss_mb, int64_t ram_mb) {
  // An RSS or RAM of 0 (unknown) never warns; the threshold is truncated toward zero before the
  // strict comparison.
  return rss_mb > 0 && ram_mb > 0 && rss_mb > static_cast<int64_t>(static_cast<double>(ram_mb) * kMemoryWarning);
}

TestPoint failedPoint(int context_length, int concurrency, const platform::Error& err) {
  TestPoint p;
  p.ContextLength = context_length;
  p.Concurrency = concurrency;
  // Only the message is kept; rates and RSS stay 0, and summarize skips the point because Error is
  // non-empty.
  p.Error = err.message();
  return p;
}

}  // namespace

Config DefaultConfigForContext(int max_context) {
  Config c;
  for (int len : {4096, 8192, 16384, 32768, 65536, 131072}) {
    if (len <= max_context) c.ContextLengths.push_back(len);
  }
  // A max_context below 4096 still yields the baseline length, so 2048 gives {4096}.
  if (c.ContextLengths.empty()) c.ContextLengths.push_back(kBaselineContext);
  c.Concurrencies = {1, 2, 4};
  c.NumPredict = 64;
  return c;
}

Config DefaultConfig() { return DefaultConfigForContext(65536); }

platform::Result<Result> Engine::Run() const {
  Result result;
  result.BenchmarkVersion = kResultVersion;
  result.Model = Model;
  result.Timestamp = utcTimestamp();

  platform::LogLine("Probing hardware...");
  result.Hardware = probeHardware();

  platform::LogLine("Running baseline (ctx=4096, conc=1)...");
  Measured baseline = runSingle(kBaselineContext);
  if (baseline.error) {
    // The message joins its cause after "? ", not ": ", so it is not a Wrap.
    return platform::Fail(platform::Error::WithCause(
        fmt::format("baseline failed — is Ollama running with model {} loaded? {}", Model, baseline.error->message()),
        *baseline.error));
  }
  result.TestPoints.push_back(baseline.point);
  Logf("  Baseline: prompt_eval={:.1f} t/s, generation={:.1f} t/s", baseline.point.PromptEvalTPS,
       baseline.point.GenerationTPS);
  // A baseline prompt rate of 0 turns off the drop check in the context ramp.
  const double base_prompt = baseline.point.PromptEvalTPS;
  int best_context = kBaselineContext;

  for (int c : Config.ContextLengths) {
    // The baseline already measured 4096, so lengths at or below it are not tried again.
    if (c <= kBaselineContext) continue;
    Logf("Testing context length {}...", c);
    Measured m = runSingle(c);
    if (m.error) {
      Logf("  Context {} failed: {} (stopping ramp)", c, m.error->message());
      result.TestPoints.push_back(failedPoint(c, 1, *m.error));
      break;
    }
    result.TestPoints.push_back(m.point);
    Logf("  ctx={}: prompt_eval={:.1f} t/s, generation={:.1f} t/s, rss={}MB", c, m.point.PromptEvalTPS,
         m.point.GenerationTPS, m.point.OllamaRSSMB);
    if (nearRAM(m.point.OllamaRSSMB, result.Hardware.SystemRAMMB)) {
      Logf("  WARNING: Ollama RSS ({}MB) is near system RAM ({}MB) — possible disk thrashing", m.point.OllamaRSSMB,
           result.Hardware.SystemRAMMB);
    }
    // With a baseline of 1000 t/s, a point at 590 t/s stops the ramp; it stays in TestPoints but
    // does not become best_context.
    if (base_prompt > 0 && m.point.PromptEvalTPS < kRampStop * base_prompt) {
      platform::LogLine("  Prompt eval TPS dropped >40% from baseline, stopping context ramp");
      break;
    }
    best_context = c;
  }

  // The concurrency reference is the good concurrency-1 rate at best_context; when it is 0, the
  // concurrency ramp runs without a drop check.
  double reference = 0;
  for (const TestPoint& p : result.TestPoints) {
    if (p.ContextLength == best_context && p.Concurrency == 1 && p.Error.empty()) {
      reference = p.GenerationTPS;
      break;
    }
  }

  int max_concurrency = 1;
  for (int k : Config.Concurrencies) {
    // Concurrency 1 is the reference point already measured, so it is skipped.
    if (k <= 1) continue;
    Logf("Testing concurrency {} (ctx={})...", k, best_context);
    Measured m = runConcurrent(best_context, k);
    if (m.error) {
      Logf("  Concurrency {} failed: {} (stopping ramp)", k, m.error->message());
      result.TestPoints.push_back(failedPoint(best_context, k, *m.error));
      break;
    }
    result.TestPoints.push_back(m.point);
    Logf("  conc={}: avg_generation={:.1f} t/s per instance", k, m.point.GenerationTPS);
    if (reference > 0 && m.point.GenerationTPS < kRampStop * reference) {
      platform::LogLine("  Per-instance TPS dropped >40% from conc=1, stopping concurrency ramp");
      break;
    }
    max_concurrency = k;
  }

  result.Summary = summarize(result.TestPoints, best_context, max_concurrency);
  return result;
}

Summary Engine::summarize(const std::vector<TestPoint>& points, int best_context, int max_concurrency) const {
  Summary s;
  for (const TestPoint& p : points) {
    if (!p.Error.empty()) continue;
    // Peaks come only from good points, so an error point's zeros never count.
    s.PeakGenerationTPS = std::max(s.PeakGenerationTPS, p.GenerationTPS);
    s.PeakPromptEvalTPS = std::max(s.PeakPromptEvalTPS, p.PromptEvalTPS);
    s.PeakOllamaRSSMB = std::max(s.PeakOllamaRSSMB, p.OllamaRSSMB);
  }
  s.MaxContextLength = best_context;
  s.MaxConcurrency = max_concurrency;
  s.RecommendedMaxConc = std::min(max_concurrency, kRecommendedCap);

  // In a Run, the first good concurrency-1 point is the baseline, since Run pushes it first.
  double base_rate = 0;
  for (const TestPoint& p : points) {
    if (p.Concurrency == 1 && p.Error.empty()) {
      base_rate = p.GenerationTPS;
      break;
    }
  }
  if (base_rate > 0) {
    for (const TestPoint& p : points) {
      // Only the first point below half the base rate is reported; a base of 40 t/s and a point at
      // 18 t/s give "45%".
      if (p.Concurrency == 1 && p.Error.empty() && p.GenerationTPS < kGenerationWarning * base_rate) {
        s.Warnings.push_back(fmt::format(
            "Generation TPS at ctx={} dropped to {:.0f}% of baseline — longer conversations may be slow",
            p.ContextLength, 100 * p.GenerationTPS / base_rate));
        break;
      }
    }
  }
  if (s.PeakOllamaRSSMB > 0) {
    // summarize gets no hardware, so it probes again, and this RAM figure may differ from the one
    // stored in Result.Hardware.
    const HardwareInfo hw = probeHardware();
    if (nearRAM(s.PeakOllamaRSSMB, hw.SystemRAMMB)) {
      s.Warnings.push_back(fmt::format(
          "Peak Ollama RSS ({}MB) is >85% of system RAM ({}MB) — risk of disk thrashing at large contexts",
          s.PeakOllamaRSSMB, hw.SystemRAMMB));
    }
  }
  return s;
}

}  // namespace quorvex::benchmark
