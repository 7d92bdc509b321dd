/*
 * Runs Engine::Run and Engine::summarize against a FakeServer driven by FakeOllamaBench, which
 * answers generate requests with rates set per context length and concurrency and records each
 * (ctx, conc) pair it serves. SetUp captures every log entry through the log writer, hides the
 * Ollama process behind a failing pgrep and provides 16384 MB of memory. The table cases pin down
 * the two ramps: a baseline at 4096 and concurrency 1, then a context ramp over longer lengths,
 * then a concurrency ramp at the best context. The other tests check result fields, progress
 * lines, error text and the summary rules.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "bench_env.h"
#include "benchmark/benchmark.h"
#include "fakes/fake_ollama_bench.h"
#include "fakes/fake_server.h"
#include "platform/log.h"

namespace quorvex::benchmark {
namespace {

using fakes::BenchAnswer;
using testing::BenchEnv;

// The same name appears in the expected baseline error text and in the fake /api/ps answer.
constexpr const char* kModel = "llama3.1:8b";

// Rates the fake reports for one context length and concurrency pair.
struct Rate {
  int ctx, conc;
  double prompt, gen;
};
// A point answered with something other than rates, such as an error status or a hang.
struct Special {
  int ctx, conc;
  BenchAnswer answer;
};
// A failed point is expected to carry zero rates, zero DurationMs and a non-empty Error.
struct Point {
  int ctx, conc;
  double prompt, gen;
  bool failed = false;
};

struct RunCase {
  std::string name;
  Config config;
  std::vector<Rate> rates;
  std::vector<Special> specials;
  std::vector<Point> want_points;
  int want_max_ctx, want_max_conc, want_recommended;
};

class EngineTest : public BenchEnv {
 protected:
  void SetUp() override {
    BenchEnv::SetUp();
    // Each entry must be at least 21 characters, since the lambda cuts a 20-character timestamp
    // prefix and the trailing newline. For example, "2006/01/02 15:04:05 Probing hardware...\n"
    // becomes "Probing hardware...". logs() copies the list under the same mutex.
    platform::SetLogWriter([this](std::string_view entry) {
      std::lock_guard lk(mu_);
      // Drop the "2006/01/02 15:04:05 " prefix and the final line feed.
      logs_.emplace_back(entry.substr(20, entry.size() - 21));
    });
    Tool("pgrep", "exit 1");  // no Ollama process: no memory figures
    // 16777216 kB is 16384 MB, read because no sysctl tool is on PATH in this fixture.
    Meminfo("MemTotal: 16777216 kB\n");
  }
  void TearDown() override {
    // The writer is cleared before the base TearDown so no later log call reaches this fixture's
    // logs_.
    platform::SetLogWriter(nullptr);
    BenchEnv::TearDown();
  }
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  // Copies settings_ as they stand, so a test that changes settings_ before this call passes the
  // change into the engine.
  Engine engine(const fakes::FakeServer& ollama, Config cfg) const {
    return Engine{.OllamaURL = ollama.URL(), .Model = kModel, .Config = std::move(cfg), .settings = settings_};
  }

  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(EngineTest, Ramps) {
  // As the "limit 4096" case shows, this config runs only the 4096 context, with concurrencies 1,
  // 2 and 4.
  const Config conc124 = DefaultConfigForContext(4096);
  const BenchAnswer boom{.status = 500, .body = "boom"};
  // A context point stops the ramp when its prompt rate is below 0.6 times the baseline's, or when
  // it fails; 550/1000 = 0.55 stops and 900 passes. The best context is the last passing one. A
  // concurrency point is compared with the generation rate at the best context, and only a rate
  // strictly below 0.6 times that stops the ramp, so 30/50 = 0.6 at conc 4 passes. Lengths under
  // 4096 are skipped, 4096 is not run twice, and the recommendation is the maximum capped at 4.
  const std::vector<RunCase> cases = {
      {"context ramp stops below 0.6x, concurrency ramp at the best context against its own rate",
       DefaultConfig(),
       // 8192 keeps 90% of the prompt rate, 16384 only 55%. Conc 2 at 20 t/s
       // passes against 8192's 30 (it would fail against the baseline's 50);
       // conc 4 at 15 is half of 30.
       {{4096, 1, 1000, 50}, {8192, 1, 900, 30}, {16384, 1, 550, 28}, {8192, 2, 800, 20}, {8192, 4, 700, 15}},
       {},
       {{4096, 1, 1000, 50}, {8192, 1, 900, 30}, {16384, 1, 550, 28}, {8192, 2, 800, 20}, {8192, 4, 700, 15}},
       8192, 2, 2},
      {"limit 4096: baseline only, concurrency at 4096 against the baseline",
       conc124,
       {{4096, 1, 1000, 50}, {4096, 2, 900, 31}, {4096, 4, 800, 30}},
       {},
       {{4096, 1, 1000, 50}, {4096, 2, 900, 31}, {4096, 4, 800, 30}},
       4096, 4, 4},
      {"lengths 8192 and 2048: 2048 skipped, 4096 run once",
       {{8192, 2048}, {1, 2}, 64},
       {{4096, 1, 1000, 50}, {8192, 1, 950, 48}, {8192, 2, 900, 40}},
       {},
       {{4096, 1, 1000, 50}, {8192, 1, 950, 48}, {8192, 2, 900, 40}},
       8192, 2, 2},
      {"a timed-out context point ends the ramp at the last passing length",
       {{4096, 8192, 16384, 32768, 65536}, {1, 2}, 64},
       {{4096, 1, 1000, 50}, {8192, 1, 900, 45}, {16384, 1, 800, 40}, {16384, 2, 700, 30}},
       {{32768, 1, {.hang = true}}},
       {{4096, 1, 1000, 50}, {8192, 1, 900, 45}, {16384, 1, 800, 40}, {32768, 1, 0, 0, true}, {16384, 2, 700, 30}},
       16384, 2, 2},
      {"a baseline prompt rate of 0 never stops the context ramp",
       {{4096, 8192, 16384}, {1}, 64},
       {{4096, 1, 0, 50}, {8192, 1, 10, 45}, {16384, 1, 5, 44}},
       {},
       {{4096, 1, 0, 50}, {8192, 1, 10, 45}, {16384, 1, 5, 44}},
       16384, 1, 1},
      {"every request of a concurrency point fails",
       conc124,
       {{4096, 1, 1000, 50}, {4096, 2, 900, 45}},
       {{4096, 4, boom}},
       {{4096, 1, 1000, 50}, {4096, 2, 900, 45}, {4096, 4, 0, 0, true}},
       4096, 2, 2},
      {"a failed first concurrency point leaves 1",
       conc124,
       {{4096, 1, 1000, 50}},
       {{4096, 2, boom}},
       {{4096, 1, 1000, 50}, {4096, 2, 0, 0, true}},
       4096, 1, 1},
      {"recommended concurrency capped at 4",
       {{4096}, {1, 2, 4, 8}, 64},
       {{4096, 1, 1000, 50}, {4096, 2, 900, 45}, {4096, 4, 800, 40}, {4096, 8, 700, 35}},
       {},
       {{4096, 1, 1000, 50}, {4096, 2, 900, 45}, {4096, 4, 800, 40}, {4096, 8, 700, 35}},
       4096, 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeServer ollama;
    fakes::FakeOllamaBench fake(ollama, {1, 2, 4, 8});
    for (const auto& r : c.rates) fake.Rates(r.ctx, r.conc, r.prompt, r.gen);
    for (const auto& s : c.specials) fake.Set(s.ctx, s.conc, {s.answer});
    Engine e = engine(ollama, c.config);
    // Shortened so the hanging 32768 point times out quickly. That point is recorded as failed
    // with DurationMs 0 and the ramp ends there, so 65536 is never requested.
    e.settings.generate_timeout = std::chrono::milliseconds(500);

    auto result = e.Run();
    ASSERT_TRUE(result) << result.error().message();
    std::vector<std::pair<int, int>> want_calls;
    // The point that ended a ramp is recorded too, so expected lists include it.
    ASSERT_EQ(result->TestPoints.size(), c.want_points.size());
    for (size_t i = 0; i < c.want_points.size(); ++i) {
      SCOPED_TRACE(i);
      const Point& w = c.want_points[i];
      const TestPoint& got = result->TestPoints[i];
      EXPECT_EQ(got.ContextLength, w.ctx);
      EXPECT_EQ(got.Concurrency, w.conc);
      EXPECT_DOUBLE_EQ(got.PromptEvalTPS, w.prompt);
      EXPECT_DOUBLE_EQ(got.GenerationTPS, w.gen);
      EXPECT_EQ(!got.Error.empty(), w.failed) << got.Error;
      if (w.failed) {
        EXPECT_EQ(got.DurationMs, 0);
      }
      // A point at concurrency n sends n requests, failed points included, so each expected point
      // adds n copies of its pair.
      for (int k = 0; k < w.conc; ++k) want_calls.emplace_back(w.ctx, w.conc);
    }
    EXPECT_EQ(fake.Calls(), want_calls);
    EXPECT_EQ(result->Summary.MaxContextLength, c.want_max_ctx);
    EXPECT_EQ(result->Summary.MaxConcurrency, c.want_max_conc);
    EXPECT_EQ(result->Summary.RecommendedMaxConc, c.want_recommended);
  }
}

TEST_F(EngineTest, ResultAndProgressLines) {
  // With a pid reported, ps is asked for resident memory and context points get an rss figure.
  // 14000 MB is above 0.85 times 16384 MB, which brings in the per-point warning lines and the
  // summary warning.
  Tool("pgrep", "echo 4242");
  Tool("ps", "echo 14336000");  // 14000 MB
  Tool("sysctl", "echo 17179869184");  // 16384 MB; 0.85x is 13926
  fakes::FakeServer ollama;
  fakes::FakeOllamaBench fake(ollama);
  // size_vram 5368709120 bytes is 5120 MB. GPUName and TotalVRAM_MB stay empty because no
  // nvidia-smi is on PATH.
  fake.SetPs(R"({"models":[{"name":"llama3.1:8b","details":{"family":"llama","parameter_size":"8.0B",)"
             R"("quantization_level":"Q4_K_M"},"size_vram":5368709120}]})");
  for (const Rate& r : std::vector<Rate>{
           {4096, 1, 1000, 50}, {8192, 1, 900, 30}, {16384, 1, 550, 28}, {8192, 2, 800, 20}, {8192, 4, 700, 15}}) {
    fake.Rates(r.ctx, r.conc, r.prompt, r.gen);
  }

  auto result = engine(ollama, DefaultConfig()).Run();
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_EQ(result->BenchmarkVersion, 2);
  EXPECT_EQ(result->Model, kModel);
  EXPECT_TRUE(std::regex_match(result->Timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << result->Timestamp;
  EXPECT_EQ(result->Hardware, (HardwareInfo{.SystemRAMMB = 16384, .GPUVRAM_MB = 5120, .ModelFamily = "llama",
                                            .ParamSize = "8.0B", .Quantization = "Q4_K_M"}));
  // Index 1 is the 8192 context point.
  EXPECT_EQ(result->TestPoints[1].OllamaRSSMB, 14000);
  EXPECT_EQ(result->TestPoints[3].OllamaRSSMB, 0);  // a concurrency point keeps no memory figure
  // Concurrency points are left out of the generation warning: conc=4 at 15 t/s is 30% of the
  // baseline's 50 yet warns of nothing. The context points at 30 and 28 stay at or above half.
  EXPECT_EQ(result->Summary,
            (Summary{.PeakGenerationTPS = 50,
                     .PeakPromptEvalTPS = 1000,
                     .MaxContextLength = 8192,
                     .MaxConcurrency = 2,
                     .RecommendedMaxConc = 2,
                     .PeakOllamaRSSMB = 14000,
                     .Warnings = {"Peak Ollama RSS (14000MB) is >85% of system RAM (16384MB) — risk of disk "
                                  "thrashing at large contexts"}}));

  // Baseline and concurrency lines carry no rss figure. Each context point logs its rss, plus a
  // warning line when that is above 0.85 times RAM. A ramp stop is logged after the point that
  // caused it.
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "Probing hardware...",
                        "Running baseline (ctx=4096, conc=1)...",
                        "  Baseline: prompt_eval=1000.0 t/s, generation=50.0 t/s",
                        "Testing context length 8192...",
                        "  ctx=8192: prompt_eval=900.0 t/s, generation=30.0 t/s, rss=14000MB",
                        "  WARNING: Ollama RSS (14000MB) is near system RAM (16384MB) — possible disk thrashing",
                        "Testing context length 16384...",
                        "  ctx=16384: prompt_eval=550.0 t/s, generation=28.0 t/s, rss=14000MB",
                        "  WARNING: Ollama RSS (14000MB) is near system RAM (16384MB) — possible disk thrashing",
                        "  Prompt eval TPS dropped >40% from baseline, stopping context ramp",
                        "Testing concurrency 2 (ctx=8192)...",
                        "  conc=2: avg_generation=20.0 t/s per instance",
                        "Testing concurrency 4 (ctx=8192)...",
                        "  conc=4: avg_generation=15.0 t/s per instance",
                        "  Per-instance TPS dropped >40% from conc=1, stopping concurrency ramp",
                    }));
}

// The failed 8192 point ends the context ramp, so 16384 is never tried and concurrency runs at
// 4096. The 503 at conc 2 ends that ramp before 4. Error text takes the form "status <code>:
// <body>".
TEST_F(EngineTest, FailedPointsAreLogged) {
  fakes::FakeServer ollama;
  fakes::FakeOllamaBench fake(ollama);
  fake.Rates(4096, 1, 1000, 50);
  fake.Set(8192, 1, {{.status = 500, .body = "boom"}});
  fake.Set(4096, 2, {{.status = 503, .body = "busy"}});

  auto result = engine(ollama, Config{{4096, 8192, 16384}, {1, 2, 4}, 64}).Run();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->TestPoints[1].Error, "status 500: boom");
  EXPECT_EQ(result->TestPoints[2].Error, "status 503: busy");
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "Probing hardware...",
                        "Running baseline (ctx=4096, conc=1)...",
                        "  Baseline: prompt_eval=1000.0 t/s, generation=50.0 t/s",
                        "Testing context length 8192...",
                        "  Context 8192 failed: status 500: boom (stopping ramp)",
                        "Testing concurrency 2 (ctx=4096)...",
                        "  Concurrency 2 failed: status 503: busy (stopping ramp)",
                    }));
}

TEST_F(EngineTest, BaselineFailure) {
  // Returned by the fake with status 404; the engine's error message repeats it verbatim after the
  // status.
  const std::string missing = R"({"error":"model \"llama3.1:8b\" not found, try pulling it first"})";
  struct Case {
    std::string name;
    bool running;
    std::string want_prefix;
  };
  // In the not-running case port 1 is used, so nothing reaches the fake and zero calls are
  // expected. Only the fixed prefix up to "Post" is checked, since the rest of that message comes
  // from the HTTP client.
  const std::vector<Case> cases = {
      {"model missing", true,
       "baseline failed — is Ollama running with model llama3.1:8b loaded? status 404: " + missing},
      {"Ollama not running", false, "baseline failed — is Ollama running with model llama3.1:8b loaded? Post "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeServer ollama;
    fakes::FakeOllamaBench fake(ollama);
    fake.Set(4096, 1, {{.status = 404, .body = missing}});
    Engine e = engine(ollama, DefaultConfig());
    if (!c.running) e.OllamaURL = "http://127.0.0.1:1";

    auto result = e.Run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.want_prefix)) << result.error().message();
    EXPECT_EQ(fake.Calls().size(), c.running ? 1u : 0u);
  }
}

struct SummaryCase {
  std::string name;
  std::vector<TestPoint> points;
  int best_context, max_concurrency;
  Summary want;
  size_t want_probes;  // hardware probes (each asks Ollama's /api/ps once)
};

// summarize is called directly with chosen points, a best context and a maximum concurrency, which
// come back as MaxContextLength and MaxConcurrency; max 8 gives a recommendation of 4.
TEST_F(EngineTest, Summary) {
  Tool("sysctl", "echo 17179869184");  // 16384 MB; 0.85x is 13926
  auto point = [](int ctx, int conc, double prompt, double gen, int64_t rss = 0, std::string err = "") {
    return TestPoint{.ContextLength = ctx, .Concurrency = conc, .PromptEvalTPS = prompt, .GenerationTPS = gen,
                     .DurationMs = 1000, .OllamaRSSMB = rss, .Error = std::move(err)};
  };
  // Failed points are skipped for peaks and for the base rate, so the base comes from the first
  // passing point. Only the first context point under half that base is warned about, with a whole
  // percentage: 20/50 gives 40%. The RSS warning needs a peak above 0.85 times RAM, 13926.4 here,
  // so 13927 warns and 13926 does not. A base of 0 gives no generation warning.
  const std::vector<SummaryCase> cases = {
      {"generation warning for the first point below half the base rate only",
       {point(4096, 1, 1000, 50), point(8192, 1, 900, 20), point(16384, 1, 800, 15), point(8192, 2, 700, 5)},
       16384, 2,
       {.PeakGenerationTPS = 50, .PeakPromptEvalTPS = 1000, .MaxContextLength = 16384, .MaxConcurrency = 2,
        .RecommendedMaxConc = 2,
        .Warnings = {"Generation TPS at ctx=8192 dropped to 40% of baseline — longer conversations may be slow"}},
       0},
      {"failed points count for nothing",
       {point(4096, 1, 0, 0, 0, "status 500: x"), point(4096, 1, 1000, 50), point(8192, 1, 9999, 999, 99999, "t"),
        point(4096, 2, 500, 24)},
       4096, 8,
       {.PeakGenerationTPS = 50, .PeakPromptEvalTPS = 1000, .MaxContextLength = 4096, .MaxConcurrency = 8,
        .RecommendedMaxConc = 4},
       0},
      {"memory just above 85% of installed memory",
       {point(4096, 1, 1000, 50, 13000), point(8192, 1, 900, 45, 13927)},
       8192, 1,
       {.PeakGenerationTPS = 50, .PeakPromptEvalTPS = 1000, .MaxContextLength = 8192, .MaxConcurrency = 1,
        .RecommendedMaxConc = 1, .PeakOllamaRSSMB = 13927,
        .Warnings = {"Peak Ollama RSS (13927MB) is >85% of system RAM (16384MB) — risk of disk thrashing at "
                     "large contexts"}},
       1},
      {"memory at 85% exactly",
       {point(4096, 1, 1000, 50, 13926)},
       4096, 1,
       {.PeakGenerationTPS = 50, .PeakPromptEvalTPS = 1000, .MaxContextLength = 4096, .MaxConcurrency = 1,
        .RecommendedMaxConc = 1, .PeakOllamaRSSMB = 13926},
       1},
      {"a base rate of 0 gives no generation warning",
       {point(4096, 1, 1000, 0), point(8192, 1, 900, 0)},
       8192, 1,
       {.PeakPromptEvalTPS = 1000, .MaxContextLength = 8192, .MaxConcurrency = 1, .RecommendedMaxConc = 1},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeServer ollama;
    fakes::FakeOllamaBench fake(ollama);
    const Summary got = engine(ollama, DefaultConfig()).summarize(c.points, c.best_context, c.max_concurrency);
    EXPECT_EQ(got, c.want);
    // /api/ps is asked once, for the RAM figure, only when a passing point carries resident
    // memory. The failed point with 99999 MB and the points without memory cause no probe.
    EXPECT_EQ(ollama.Count("/api/ps"), c.want_probes);
  }
}

}  // namespace
}  // namespace quorvex::benchmark
