// The checks before serve starts, against a fake Ollama: the model check
// with its progress line, the benchmark question for each state of the
// stored result, the answers, and the benchmark run with its failures.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "benchmark/result_file.h"
#include "cmd/cmd_env.h"
#include "cmd/oneshot.h"
#include "cmd/oneshot_env.h"
#include "fakes/fake_ollama_bench.h"
#include "fakes/fake_ollama_models.h"
#include "fakes/fake_server.h"

namespace quorvex::cmd {
namespace {

using test_env::RunResult;

// Printed without a trailing newline because the answer follows on the same line.
constexpr char kFirstQuestion[] =
    "A benchmark measures your hardware speed so the network can assign appropriate workloads.\n"
    "No benchmark results found. Run now? [Y/n]: ";

// stored may be empty, as in the unreadable-result case, which prints empty quotes.
std::string rebenchQuestion(const std::string& stored, const std::string& model) {
  return "Your benchmark was run against \"" + stored + "\" but the network now uses \"" + model +
         "\". Re-benchmark? [Y/n]: ";
}

// Computed on each call from SettingsDir rather than stored once.
const std::string kResultFile() { return test_env::SettingsDir() + "/benchmark.json"; }

void storeResultFor(const std::string& model) {
  // Only the version and model are set, which is enough for LoadResult to return a result for that
  // model.
  benchmark::Result r;
  r.BenchmarkVersion = benchmark::kResultVersion;
  r.Model = model;
  ASSERT_TRUE(benchmark::SaveResult(r));
}

class ServePreflight : public ::testing::Test {
 protected:
  // Most tests call SetUp again at the top of each case to rewrite the settings and get a new
  // bench fake.
  void SetUp() override {
    // The settings point at the fake and name no model: the default is served.
    WriteSettings(ollama_.URL(), "");
    // A fixed memory total that the benchmark reads through meminfo_path instead of the system's
    // file.
    std::ofstream(bin_.dir() + "/meminfo") << "MemTotal: 8388608 kB\n";
    bench_.meminfo_path = bin_.dir() + "/meminfo";
    bench_.generate_timeout = std::chrono::seconds(10);
    bench_.ps_timeout = std::chrono::seconds(2);
    bench_.program_timeout = std::chrono::seconds(2);
    // llama3.1:8b, the model served when the settings name none, is present, so no pull happens
    // unless a case changes the list.
    models_.SetModels({"llama3.1:8b", "qwen3:8b"});
    Fresh();
  }

  void WriteSettings(const std::string& ollama_url, const std::string& model) {
    test_env::WriteSettings();
    // std::ofstream truncates, so the lines written below are the whole settings file.
    std::ofstream file(test_env::SettingsFile());
    file << "coordinator_url = \"http://127.0.0.1:9\"\n"
         << "token = \"tok\"\n"
         << "privacy_accepted = true\n";
    // An empty url or model writes no line, leaving the program's default in place.
    if (!ollama_url.empty()) file << "ollama_url = \"" << ollama_url << "\"\n";
    if (!model.empty()) file << "model = \"" << model << "\"\n";
  }

  // A new fake for each run: it pairs requests with concurrency levels by
  // their order of arrival, so a second run on one fake is out of step.
  fakes::FakeOllamaBench& Fresh() {
    bench_fake_ = std::make_unique<fakes::FakeOllamaBench>(ollama_);
    // Contexts 4096, 8192, ... up to 131072, six in all, each at concurrency 1, 2 and 4 with the
    // same rates, which is why every completed run logs 50.0 gen t/s.
    for (int ctx = 4096; ctx <= 131072; ctx *= 2) {
      for (int conc : {1, 2, 4}) bench_fake_->Rates(ctx, conc, 1000, 50);
    }
    return *bench_fake_;
  }

  // serve with the pre-flight checks only; ok tells how they ended.
  RunResult Run(std::vector<std::string> flags, const std::string& input, bool* ok = nullptr) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), flags.begin(), flags.end());
    return test_env::RunTree(args, input, [this, ok](Command& root) {
      test_env::At(root, "serve").action = [this, ok](Command& cmd, const std::vector<std::string>&) {
        // The action always returns an OK status, so the exit code stays 0; the checks' outcome
        // reaches the test only through ok.
        bool passed = static_cast<bool>(servePreflight(cmd, bench_));
        if (ok != nullptr) *ok = passed;
        return platform::Status();
      };
    });
  }

  // Counts generation requests on the current fake only, so an earlier case's requests are not
  // included.
  size_t Generations() const { return bench_fake_->Calls().size(); }

  // only = true makes the fake directory the whole PATH, and being declared first it is set before
  // the other members exist.
  test_env::FakeBin bin_{true};
  benchmark::Settings bench_;
  fakes::FakeServer ollama_;
  fakes::FakeOllamaModels models_{ollama_};
  std::unique_ptr<fakes::FakeOllamaBench> bench_fake_;
};

TEST_F(ServePreflight, BenchmarkQuestionAndAnswers) {
  enum class Stored { kNone, kServedModel, kOtherModel, kUnreadable };
  struct Case {
    std::string name;
    Stored stored;
    std::vector<std::string> flags;
    std::string input;
    std::string question;
    bool runs;
  };
  // Closed input, an empty line, "Y" and "  yes " all mean yes; "n", "no" and "nope" decline. An
  // unreadable result asks the re-benchmark question with an empty stored model. A result for the
  // model in use, whether it comes from the settings or from --model, asks nothing.
  const std::vector<Case> cases = {
      {"no result, closed input", Stored::kNone, {}, "", kFirstQuestion, true},
      {"no result, empty line", Stored::kNone, {}, "\n", kFirstQuestion, true},
      {"no result, Y", Stored::kNone, {}, "Y\n", kFirstQuestion, true},
      {"no result, n", Stored::kNone, {}, "n\n", kFirstQuestion, false},
      {"other model, yes with blanks", Stored::kOtherModel, {}, "  yes \n",
       rebenchQuestion("qwen3:8b", "llama3.1:8b"), true},
      {"other model, no", Stored::kOtherModel, {}, "no\n", rebenchQuestion("qwen3:8b", "llama3.1:8b"), false},
      {"other model, nope", Stored::kOtherModel, {}, "nope\n", rebenchQuestion("qwen3:8b", "llama3.1:8b"), false},
      {"unreadable result", Stored::kUnreadable, {}, "n\n", rebenchQuestion("", "llama3.1:8b"), false},
      {"result for the served model", Stored::kServedModel, {}, "", "", false},
      {"result for the model flag", Stored::kOtherModel, {"--model", "qwen3:8b"}, "", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // SetUp again, so each case starts from fresh settings and a fresh bench fake.
    SetUp();
    switch (tc.stored) {
      case Stored::kNone: break;
      case Stored::kServedModel: storeResultFor("llama3.1:8b"); break;
      case Stored::kOtherModel: storeResultFor("qwen3:8b"); break;
      case Stored::kUnreadable: std::ofstream(kResultFile()) << "{not json"; break;
    }
    const std::string before = test_env::ReadFileOr(kResultFile());
    bool ok = false;
    RunResult r = Run(tc.flags, tc.input, &ok);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ok);
    // flags[1] is the value after --model in the one case that passes flags.
    const std::string model = tc.flags.empty() ? "llama3.1:8b" : tc.flags[1];
    // Exact output: the check line, a blank line, then the question with no newline, or nothing
    // after the blank line when no question is asked.
    EXPECT_EQ(r.out, "Checking for model " + model + "...\n\n" + tc.question);
    // Any generation request means the benchmark ran.
    EXPECT_EQ(Generations() > 0, tc.runs);
    auto stored = benchmark::LoadResult();
    if (tc.runs) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->Model, model);
      EXPECT_FALSE(stored->TestPoints.empty());
    } else {
      // When the benchmark does not run, the result file must be left byte for byte as it was.
      EXPECT_EQ(test_env::ReadFileOr(kResultFile()), before);
    }
  }
}

TEST_F(ServePreflight, ModelCheckPullsWithProgress) {
  // llama3.1:8b is missing from this list, so the check must pull it.
  models_.SetModels({"qwen3:8b"});
  fakes::PullScript pull;
  pull.lines = {fakes::PullStatusLine("pulling manifest"),
                fakes::PullProgressLine("downloading", "sha256:ab", 200, 50),
                fakes::PullProgressLine("downloading", "sha256:ab", 200, 200), fakes::PullStatusLine("success")};
  models_.SetPull(pull);
  storeResultFor("llama3.1:8b");
  RunResult r = Run({}, "");
  ASSERT_EQ(r.code, 0) << r.err;
  // Each status redraws one line after "\r  "; 50 of 200 shows 25.0%, and "success" (7 characters)
  // is padded with 12 spaces to cover "downloading: 100.0%" (19 characters).
  EXPECT_EQ(r.out,
            "Checking for model llama3.1:8b...\n"
            "\r  pulling manifest\r  downloading: 25.0%\r  downloading: 100.0%\r  success" + std::string(12, ' ') +
                "\n");
  ASSERT_EQ(models_.PullBodies().size(), 1u);
  // The pull request body names the missing model.
  EXPECT_NE(models_.PullBodies()[0].find("\"llama3.1:8b\""), std::string::npos) << models_.PullBodies()[0];
}

TEST_F(ServePreflight, ChecksWhatTheServiceWillRun) {
  const std::string fake = ollama_.URL();
  const std::string dead = "http://127.0.0.1:9";
  struct Case {
    std::string name;
    std::string settings_url, settings_model;
    std::vector<std::string> flags;
    std::string model;  // checked, pulled when missing, offered for the benchmark
    bool pulled;
    bool ok;
  };
  // A --model or --ollama-url flag overrides the setting; a model the fake lacks is pulled, and a
  // dead settings URL makes the check fail.
  const std::vector<Case> cases = {
      {"the settings' model on the settings' server", fake, "qwen3:8b", {}, "qwen3:8b", false, true},
      {"the settings' model pulled when missing", fake, "phi3:mini", {}, "phi3:mini", true, true},
      {"the model flag over the setting", fake, "phi3:mini", {"--model", "qwen3:8b"}, "qwen3:8b", false, true},
      {"the URL flag over the setting", dead, "", {"--ollama-url", fake}, "llama3.1:8b", false, true},
      {"the settings' server is the one asked", dead, "qwen3:8b", {}, "qwen3:8b", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    WriteSettings(tc.settings_url, tc.settings_model);
    // The pull succeeds at once, so a missing model becomes present.
    models_.SetPull({.lines = {fakes::PullStatusLine("success")}});
    // A stored result for llama3.1:8b makes any other model ask the re-benchmark question, which
    // the "n" input below declines.
    storeResultFor("llama3.1:8b");
    const size_t pulls = models_.PullBodies().size();
    test_env::LogCapture log;
    // Starts as the opposite of the expected value, so the check fails unless Run sets it.
    bool ok = !tc.ok;
    RunResult r = Run(tc.flags, "n\n", &ok);
    EXPECT_EQ(ok, tc.ok) << log.Text();
    EXPECT_TRUE(r.out.starts_with("Checking for model " + tc.model + "...\n")) << r.out;
    const auto bodies = models_.PullBodies();
    ASSERT_EQ(bodies.size(), pulls + (tc.pulled ? 1 : 0));
    if (tc.pulled) {
      EXPECT_NE(bodies.back().find("\"" + tc.model + "\""), std::string::npos) << bodies.back();
    }
    if (tc.ok) {
      // No question when the checked model matches the stored result.
      const std::string question =
          tc.model == "llama3.1:8b" ? "" : rebenchQuestion("llama3.1:8b", tc.model);
      EXPECT_TRUE(r.out.ends_with("\n" + question)) << r.out;
    } else {
      EXPECT_TRUE(log.Text().starts_with("Failed to ensure model " + tc.model + " is available: "));
      // The error names the unreachable URL from the settings, not the fake's.
      EXPECT_NE(log.Text().find("failed to contact Ollama at " + dead + ": "), std::string::npos) << log.Text();
    }
  }
}

TEST_F(ServePreflight, ModelThatCannotBeMadePresentEndsTheChecks) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::function<void()> fault;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"pull fails", {},
       [&] {
         // With no models present and a pull that ends in an error line, the model cannot be made
         // present.
         models_.SetModels({});
         models_.SetPull({.lines = {fakes::PullErrorLine("manifest unknown")}});
       },
       "Failed to ensure model llama3.1:8b is available: pull failed: manifest unknown\n"},
      {"Ollama unreachable", {"--ollama-url", "http://127.0.0.1:9"}, [] {},
       "Failed to ensure model llama3.1:8b is available: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.fault();
    test_env::LogCapture log;
    bool ok = true;
    RunResult r = Run(tc.flags, "", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(r.out.starts_with("Checking for model llama3.1:8b...\n")) << r.out;
    // A failed model check ends before the benchmark question.
    EXPECT_EQ(r.out.find("Run now?"), std::string::npos) << r.out;
    EXPECT_TRUE(log.Text().starts_with(tc.log)) << log.Text();
    // No generation request may reach the bench fake.
    EXPECT_EQ(Generations(), 0u);
  }
}

TEST_F(ServePreflight, BenchmarkRunAndItsFailuresAreLogged) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::function<void(fakes::FakeOllamaBench&)> fault;
    std::set<int> contexts;
    std::string last_log;
  };
  // Without a flag the run goes up to 65536 (five contexts); --max-context 8192 stops at 8192. A
  // 500 at the first context and concurrency 1 ends the run after that context; a directory at the
  // result path makes saving fail. An empty set skips the context check.
  const std::vector<Case> cases = {
      {"default limit", {}, [](auto&) {}, {4096, 8192, 16384, 32768, 65536},
       "Benchmark complete: 50.0 gen t/s, max ctx 65536, recommended conc "},
      {"limit from the flag", {"--max-context", "8192"}, [](auto&) {}, {4096, 8192},
       "Benchmark complete: 50.0 gen t/s, max ctx 8192, recommended conc "},
      {"run fails", {}, [](auto& fake) { fake.Set(4096, 1, {{.status = 500, .body = "boom"}}); }, {4096},
       "Benchmark failed (continuing without): baseline failed"},
      {"result cannot be saved", {}, [](auto&) { std::filesystem::create_directories(kResultFile()); }, {},
       "Failed to save benchmark results: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    fakes::FakeOllamaBench& fresh = Fresh();
    tc.fault(fresh);
    test_env::LogCapture log;
    bool ok = false;
    // The empty line accepts the benchmark question.
    RunResult r = Run(tc.flags, "\n", &ok);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ok);
    std::set<int> contexts;
    // Only the context of each generation request is kept; concurrency levels are ignored here.
    for (auto [ctx, conc] : fresh.Calls()) contexts.insert(ctx);
    if (!tc.contexts.empty()) {
      EXPECT_EQ(contexts, tc.contexts);
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("Running benchmark...\n"), std::string::npos) << text;
    // Searching from size-2 skips the final newline and finds the one before the last log line;
    // with no earlier newline, npos + 1 wraps to 0 and the whole text is taken.
    const size_t last = text.rfind('\n', text.size() - 2);
    EXPECT_TRUE(text.substr(last + 1).starts_with(tc.last_log)) << text;
  }
}

TEST(ServeProgress, ShowsPercentOnlyWithATotalAndCoversTheLongerLineBefore) {
  struct Case {
    std::string status;
    int64_t completed, total;
    std::string want;
  };
  // One line redrawn in turn, as a pull shows it.
  const std::vector<Case> steps = {
      {"verifying", 0, 0, "\r  verifying"},
      {"verifying", 5, 0, "\r  verifying"},
      {"verifying", 1, 3, "\r  verifying: 33.3%"},
      {"verifying", 3, 3, "\r  verifying: 100.0%"},
      {"success", 0, 0, "\r  success" + std::string(10, ' ')},
      {"writing manifest", 0, 0, "\r  writing manifest"},
  };
  // Carried across calls, so each step's padding depends on the step before it.
  size_t width = 0;
  for (const auto& tc : steps) {
    SCOPED_TRACE(tc.want);
    std::ostringstream out;
    serveProgress(out, width, tc.status, tc.completed, tc.total);
    EXPECT_EQ(out.str(), tc.want);
  }
}

}  // namespace
}  // namespace quorvex::cmd
