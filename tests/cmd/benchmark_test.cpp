// The benchmark command against the fake Ollama: which configuration and
// model it runs, what it prints and stores, and its two failures.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <set>

#include "benchmark/result_file.h"
#include "cmd/cmd_env.h"
#include "cmd/oneshot.h"
#include "cmd/oneshot_env.h"
#include "fakes/fake_ollama_bench.h"
#include "fakes/fake_server.h"

namespace quorvex::cmd {
namespace {

using test_env::RunResult;

// Points the settings at the fake Ollama with model "settings-model" and gives runBenchmark a
// meminfo of 16777216 kB, which is 16384 MB. It also sets short time-outs, so a run that finds no
// GPU tools or ps does not wait long.
class BenchmarkCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    test_env::WriteSettings();
    // Replaces the file WriteSettings has just written, so that ollama_url names the fake's port
    // and a model is set.
    std::ofstream(test_env::SettingsFile()) << "coordinator_url = \"http://127.0.0.1:9\"\n"
                                            << "token = \"tok\"\n"
                                            << "ollama_url = \"" << ollama_.URL() << "\"\n"
                                            << "model = \"settings-model\"\n";
    meminfo_ = bin_.dir() + "/meminfo";
    std::ofstream(meminfo_) << "MemTotal: 16777216 kB\n";
    settings_.generate_timeout = std::chrono::seconds(10);
    settings_.ps_timeout = std::chrono::seconds(2);
    settings_.program_timeout = std::chrono::seconds(2);
    settings_.meminfo_path = meminfo_;
  }

  // A new fake for each run: it pairs requests with concurrency levels by
  // their order of arrival, so a second run on one fake is out of step.
  fakes::FakeOllamaBench& Fresh() {
    fake_ = std::make_unique<fakes::FakeOllamaBench>(ollama_);
    for (int ctx = 4096; ctx <= 131072; ctx *= 2) {
      for (int conc : {1, 2, 4}) fake_->Rates(ctx, conc, 1000, 50);
    }
    return *fake_;
  }

  // Swaps in an action that passes the fixture's settings_, so the command uses the meminfo path
  // and time-outs set above.
  RunResult Run(std::vector<std::string> flags) {
    std::vector<std::string> args = {"benchmark"};
    args.insert(args.end(), flags.begin(), flags.end());
    return test_env::RunTree(args, "", [this](Command& root) {
      test_env::At(root, "benchmark").action = [this](Command& cmd, const std::vector<std::string>& a) {
        return runBenchmark(cmd, a, settings_);
      };
    });
  }

  test_env::FakeBin bin_{true};  // the whole PATH: no GPU tools, no ps
  std::string meminfo_;
  benchmark::Settings settings_;
  fakes::FakeServer ollama_;
  std::unique_ptr<fakes::FakeOllamaBench> fake_;
};

// Builds the expected report from a stored result. The peak rates are shown with one decimal. The
// GPU lines appear only for a non-empty GPU name or a positive VRAM figure, and the last line
// names the path that was saved.
std::string expectedReport(const benchmark::Result& r, const std::string& path) {
  std::string s = fmt::format(
      "\n=== Benchmark Results ===\n"
      "  Model:               {}\n"
      "  Peak Generation TPS: {:.1f}\n"
      "  Peak Prompt Eval:    {:.1f} t/s\n"
      "  Max Context Length:  {}\n"
      "  Max Concurrency:     {}\n"
      "  Recommended Max:     {}\n",
      r.Model, r.Summary.PeakGenerationTPS, r.Summary.PeakPromptEvalTPS, r.Summary.MaxContextLength,
      r.Summary.MaxConcurrency, r.Summary.RecommendedMaxConc);
  if (!r.Hardware.GPUName.empty()) s += fmt::format("  GPU:                 {}\n", r.Hardware.GPUName);
  if (r.Hardware.GPUVRAM_MB > 0) s += fmt::format("  GPU VRAM:            {} MB\n", r.Hardware.GPUVRAM_MB);
  s += fmt::format("  System RAM:          {} MB\n\nResults saved to {}\n", r.Hardware.SystemRAMMB, path);
  return s;
}

// Covers the --max-context values: none, 0 and -5 all fall back to the default list up to 65536.
// 20000 limits the list to three lengths. The "=" form and --model both work, and --model
// overrides the model from the settings file.
TEST_F(BenchmarkCommand, RunsTheConfigurationAndModelAsked) {
  struct Case {
    std::vector<std::string> flags;
    std::set<int> contexts;
    std::string model;
  };
  const std::set<int> all = {4096, 8192, 16384, 32768, 65536};
  const std::vector<Case> cases = {
      {{}, all, "settings-model"},
      {{"--max-context", "0"}, all, "settings-model"},
      {{"--max-context", "-5"}, all, "settings-model"},
      {{"--max-context", "20000"}, {4096, 8192, 16384}, "settings-model"},
      {{"--model", "flag-model", "--max-context=8192"}, {4096, 8192}, "flag-model"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.flags));
    fakes::FakeOllamaBench& fresh = Fresh();
    test_env::LogCapture log;
    RunResult r = Run(tc.flags);
    ASSERT_EQ(r.code, 0) << r.err;
    std::set<int> contexts;
    // The contexts actually run are taken from the fake's calls, not from the printed output.
    for (auto [ctx, conc] : fresh.Calls()) contexts.insert(ctx);
    EXPECT_EQ(contexts, tc.contexts);
    EXPECT_TRUE(log.Text().starts_with("Starting benchmark with model " + tc.model + "...\n")) << log.Text();
    auto stored = benchmark::LoadResult();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->Model, tc.model);
  }
}

// Without GPU tools, the word GPU must not appear anywhere in the output. With the nvidia-smi stub
// and a loaded model, the GPU line gives the stub's name.
TEST_F(BenchmarkCommand, PrintsTheStoredResult) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeOllamaBench&)> machine;
    bool gpu_lines;
  };
  const std::vector<Case> cases = {
      {"no GPU", [](auto&) {}, false},
      {"GPU with the model loaded",
       [&](fakes::FakeOllamaBench& fake) {
         bin_.Tool("nvidia-smi", "echo 'RTX 4090, 24564'");
         // The VRAM line uses the loaded model's size_vram: 5368709120 / 1048576 = 5120 MB, not
         // the card's total of 24564.
         fake.SetPs(R"({"models":[{"name":"settings-model","size_vram":5368709120}]})");
       },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.machine(Fresh());
    RunResult r = Run({});
    ASSERT_EQ(r.code, 0) << r.err;
    auto stored = benchmark::LoadResult();
    ASSERT_TRUE(stored) << stored.error().message();
    // Comparing with a report built from the loaded file shows that the printed numbers and the
    // saved ones agree.
    EXPECT_EQ(r.out, expectedReport(*stored, test_env::SettingsDir() + "/benchmark.json"));
    EXPECT_EQ(r.out.find("GPU") != std::string::npos, tc.gpu_lines) << r.out;
    EXPECT_NE(r.out.find("  System RAM:          16384 MB\n"), std::string::npos) << r.out;
    if (tc.gpu_lines) {
      EXPECT_NE(r.out.find("  GPU:                 RTX 4090\n  GPU VRAM:            5120 MB\n"), std::string::npos)
          << r.out;
    }
  }
}

// A refused baseline at 4096 and level 1 aborts the run. A directory at the result path makes the
// save fail. Either way, the exit code is 1, stdout stays empty and no result can be loaded
// afterwards.
TEST_F(BenchmarkCommand, FailuresAreErrorsAndLeaveNoResult) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeOllamaBench&)> fault;
    std::string error;
  };
  const std::string result_file = test_env::SettingsDir() + "/benchmark.json";
  const std::vector<Case> cases = {
      {"baseline refused", [](auto& fake) { fake.Set(4096, 1, {{.status = 500, .body = "boom"}}); },
       "Error: benchmark failed: baseline failed"},
      {"result file cannot be written", [&](auto&) { std::filesystem::create_directory(result_file); },
       "Error: failed to save results: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Rewrites the settings and meminfo before each case, so each case starts from the same
    // configuration.
    SetUp();
    tc.fault(Fresh());
    RunResult r = Run({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(tc.error)) << r.err;
    EXPECT_FALSE(benchmark::LoadResult());
    // Removes the directory that the save-failure case leaves at the result path, so it cannot
    // affect the next case.
    std::filesystem::remove_all(result_file);
  }
}

}  // namespace
}  // namespace quorvex::cmd
