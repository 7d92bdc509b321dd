/*
 * Checks the benchmark Engine's building blocks against a fake Ollama. These are the default
 * context lists, prompt sizes, a single generate run with its rates and memory reading, failures
 * kept as text in the point, an unreachable server, bounded reading of endless answers, zero
 * durations, and concurrent groups. RunsTest stubs pgrep and ps so that the memory reading is a
 * fixed number. It then builds a fresh Engine per call from DefaultConfig, settings_ and the
 * fake's URL. FakeOllamaBench answers each request according to its context length and concurrency
 * level, pairing requests with levels in the order they arrive, so the order of runs in a test
 * matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "bench_env.h"
#include "benchmark/benchmark.h"
#include "fakes/fake_ollama_bench.h"
#include "fakes/fake_server.h"
#include "platform/io.h"

namespace quorvex::benchmark {
namespace {

using fakes::BenchAnswer;
using testing::BenchEnv;

// Exactly 200 characters long. Prompts are built from whole copies of it, which is why every
// expected prompt size below is a multiple of 200.
constexpr std::string_view kFiller =
    "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs. How vexingly quick daft "
    "zebras jump. The five boxing wizards jump quickly. Jackdaws love my big sphinx of quartz. ";

// Lengths start at 4096 and double while they stay within the maximum, capped at 131072. Below
// 4096, including 0, the list is still {4096}; for example, 20000 gives 4096, 8192 and 16384
// because 32768 exceeds it.
TEST(DefaultConfig, ContextLengthsUpToTheLimit) {
  struct Case {
    int max;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {0, {4096}},
      {1000, {4096}},
      {4096, {4096}},
      {20000, {4096, 8192, 16384}},
      {65536, {4096, 8192, 16384, 32768, 65536}},
      {131072, {4096, 8192, 16384, 32768, 65536, 131072}},
      {1 << 30, {4096, 8192, 16384, 32768, 65536, 131072}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    Config cfg = DefaultConfigForContext(c.max);
    EXPECT_EQ(cfg.ContextLengths, c.want);
    EXPECT_EQ(cfg.Concurrencies, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(cfg.NumPredict, 64);
  }
  EXPECT_EQ(DefaultConfig().ContextLengths, DefaultConfigForContext(65536).ContextLengths);
}

// The block count is the ceiling of context × 3.2 / 200. For example, 62 gives 198.4 characters,
// so one block and 200 characters; 63 gives 201.6, so two blocks and 400 characters; 4096 gives
// 13107.2, so 66 blocks and 13200 characters. Zero or negative contexts give an empty prompt.
TEST(GeneratePrompt, WholeFillerBlocksCoveringThreePointTwoCharactersPerToken) {
  struct Case {
    int context;
    size_t want_size;
  };
  const std::vector<Case> cases = {
      {0, 0},          {-5, 0},         {1, 200},        {62, 200},       {63, 400},
      {4096, 13200},   {8192, 26400},   {16384, 52600},  {32768, 105000}, {65536, 209800},
      {131072, 419600},
  };
  const Engine e;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    const std::string p = e.generatePrompt(c.context);
    ASSERT_EQ(p.size(), c.want_size);
    // Every 200-character step must start a full copy of the filler, so no partial block is ever
    // appended.
    for (size_t i = 0; i < p.size(); i += kFiller.size()) ASSERT_EQ(p.substr(i, kFiller.size()), kFiller);
  }
}

class RunsTest : public BenchEnv {
 protected:
  void SetUp() override {
    BenchEnv::SetUp();
    Tool("pgrep", "echo 4242");
    // The ps output is read as KiB and divided by 1024: 3145728 / 1024 = 3072, the value the RSS
    // checks expect.
    Tool("ps", "echo 3145728");  // 3072 MB
  }
  // A new Engine is made on every call from the current settings_, so a test that changes a
  // time-out must do so before calling this.
  Engine engine() const {
    Config cfg = DefaultConfig();
    return Engine{.OllamaURL = ollama_.URL(), .Model = "llama3.1:8b", .Config = cfg, .settings = settings_};
  }
  fakes::FakeServer ollama_;
  fakes::FakeOllamaBench fake_{ollama_};
};

// The point carries the fake's rates as given, a non-negative duration and the stubbed RSS.
// Exactly one POST goes out, with num_ctx equal to the context and num_predict equal to the
// default 64.
TEST_F(RunsTest, SingleRequestAndItsRates) {
  fake_.Rates(8192, 1, 812.5, 42);
  const Measured m = engine().runSingle(8192);

  ASSERT_FALSE(m.error) << m.error->message();
  EXPECT_EQ(m.point.ContextLength, 8192);
  EXPECT_EQ(m.point.Concurrency, 1);
  EXPECT_DOUBLE_EQ(m.point.PromptEvalTPS, 812.5);
  EXPECT_DOUBLE_EQ(m.point.GenerationTPS, 42);
  EXPECT_GE(m.point.DurationMs, 0);
  EXPECT_EQ(m.point.OllamaRSSMB, 3072);
  EXPECT_EQ(m.point.Error, "");

  const auto reqs = ollama_.Requests("/api/generate");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  const std::string prompt = engine().generatePrompt(8192);
  EXPECT_EQ(reqs[0].body, R"({"model":"llama3.1:8b","prompt":")" + prompt +
                              R"(","stream":false,"options":{"num_ctx":8192,"num_predict":64}})");
}

// status defaults to 200, so a case that sets only a body gets a successful status with that body.
struct FailureCase {
  std::string name;
  // The fake's answer, spelled out: a BenchAnswer nested in this table makes
  // GCC 12 at -O3 warn about its string being used uninitialised.
  int status = 200;
  std::string body;
  bool hang = false;
  std::string want_error;  // exact; empty: only that there is one
};

TEST_F(RunsTest, FailedSingleRequestKeepsItsText) {
  const std::string missing = R"({"error":"model \"llama3.1:8b\" not found, try pulling it first"})";
  const std::vector<FailureCase> cases = {
      {.name = "model missing", .status = 404, .body = missing, .want_error = "status 404: " + missing},
      {.name = "server error, empty body", .status = 500, .want_error = "status 500: "},
      {.name = "answer not JSON", .body = "<html>busy</html>"},
      {.name = "no answer within the time-out", .hang = true},
  };
  // A short time-out makes the hanging case fail quickly instead of holding up the test.
  settings_.generate_timeout = std::chrono::milliseconds(300);
  int ctx = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx *= 2;  // a fresh context length per case keeps the fake's groups apart
    fake_.Set(ctx, 1, {BenchAnswer{.status = c.status, .body = c.body, .hang = c.hang}});
    const Measured m = engine().runSingle(ctx);
    ASSERT_TRUE(m.error);
    if (!c.want_error.empty()) {
      EXPECT_EQ(m.error->message(), c.want_error);
    }
    EXPECT_NE(m.point.Error, "");
    EXPECT_EQ(m.point.Error, m.error->message());
    // On failure, the point holds only the context, the level 1 and the error text. Rates,
    // duration and RSS stay at zero.
    EXPECT_EQ(m.point, (TestPoint{.ContextLength = ctx, .Concurrency = 1, .Error = m.point.Error}));
  }
}

TEST_F(RunsTest, OllamaNotRunning) {
  Engine e = engine();
  // Nothing listens on loopback port 1, so the connection is refused and that wording must appear
  // in the error.
  e.OllamaURL = "http://127.0.0.1:1";
  const Measured m = e.runSingle(4096);
  ASSERT_TRUE(m.error);
  EXPECT_NE(m.error->message().find("connection refused"), std::string::npos) << m.error->message();
  EXPECT_EQ(m.point, (TestPoint{.ContextLength = 4096, .Concurrency = 1, .Error = m.error->message()}));
}

// An Ollama whose answer never ends is read up to the JSON limit at most:
// the run fails naming the limit, and the probe takes nothing from it.
TEST_F(RunsTest, EndlessOllamaAnswersStopAtTheLimit) {
  constexpr size_t kBufferSlack = size_t{16} << 20;  // loopback buffers the fake counts as sent
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string head;
    char filler;
    // What the engine makes of the answer: the run's error, or the probe's
    // findings.
    std::function<std::string(const Engine&)> outcome;
    std::string want;
  };
  // The run must fail with this exact text, which names the 4194304-byte limit.
  const std::string too_long = "json: value longer than the limit of 4194304 bytes";
  auto run = [](const Engine& e) {
    const Measured m = e.runSingle(4096);
    return m.error ? m.error->message() : std::string("no error");
  };
  auto probe = [](const Engine& e) { return ::testing::PrintToString(e.probeHardware()); };
  // Meminfo below gives 2048 kB, which is 2 MB. When /api/ps cannot be read, the probe keeps only
  // the RAM, and every model and GPU field stays empty.
  const std::string nothing_loaded = ::testing::PrintToString(HardwareInfo{.SystemRAMMB = 2});
  const std::vector<Case> cases = {
      {"generate: endless response", "POST", "/api/generate", R"({"response":")", 'a', run, too_long},
      {"generate: endless nesting", "POST", "/api/generate", "", '[', run, too_long},
      {"ps: endless name", "GET", "/api/ps", R"({"models":[{"name":")", 'a', probe, nothing_loaded},
      {"ps: endless nesting", "GET", "/api/ps", "", '[', probe, nothing_loaded},
  };
  // Time-outs far above what a bounded read takes, so that only the limit
  // can stop the reading.
  settings_.generate_timeout = std::chrono::seconds(60);
  settings_.ps_timeout = std::chrono::seconds(60);
  Meminfo("MemTotal: 2048 kB\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the bytes the endless route has sent. It is shared and atomic because the route
    // updates it while the test reads it.
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    fakes::FakeServer peer;
    peer.On(c.method, c.path, fakes::Endless(200, c.head, sent, c.filler));
    Engine e = engine();
    e.OllamaURL = peer.URL();
    EXPECT_EQ(c.outcome(e), c.want);
    // The server is stopped before the count is read, so the number is final.
    peer.Stop();
    // The client must have read up to the limit and then stopped. Anything beyond the limit plus
    // the loopback slack means it kept reading.
    EXPECT_GE(sent->load(), platform::kMaxJSONAnswer);
    EXPECT_LT(sent->load(), platform::kMaxJSONAnswer + kBufferSlack) << "read on past the limit";
  }
}

// Token counts divided by zero durations must come out as 0, not as infinite or undefined rates.
TEST_F(RunsTest, ZeroDurationsGiveZeroRates) {
  fake_.Rates(4096, 1, 0, 0);  // counts with durations of 0
  const Measured m = engine().runSingle(4096);
  ASSERT_FALSE(m.error) << m.error->message();
  EXPECT_EQ(m.point.PromptEvalTPS, 0);
  EXPECT_EQ(m.point.GenerationTPS, 0);
}

// At level 2, both requests fail, so the point carries the failure text. At level 4, one of four
// fails, so the rates are the mean of the other three: (90+120+150)/3 = 120 and (30+60+90)/3 = 60.
// The concurrent point records no RSS.
TEST_F(RunsTest, ConcurrentRequestsAverageTheGoodOnes) {
  const BenchAnswer failure{.status = 500, .body = "out of memory"};
  // Levels 2 and 4 at 4096 come after its first (solo) request.
  fake_.Rates(4096, 1, 1000, 50);
  fake_.Set(4096, 2, {failure});
  fake_.Set(4096, 4, {failure, {.prompt_tps = 90, .generation_tps = 30}, {.prompt_tps = 120, .generation_tps = 60},
                      {.prompt_tps = 150, .generation_tps = 90}});
  const Engine e = engine();
  // The solo request at 4096 must be used up first, or the fake would pair the level-2 requests
  // with the wrong answers.
  ASSERT_FALSE(e.runSingle(4096).error);

  const Measured all_failed = e.runConcurrent(4096, 2);
  ASSERT_TRUE(all_failed.error);
  EXPECT_EQ(all_failed.error->message(), "status 500: out of memory");
  EXPECT_EQ(all_failed.point,
            (TestPoint{.ContextLength = 4096, .Concurrency = 2, .Error = "status 500: out of memory"}));

  const Measured one_failed = e.runConcurrent(4096, 4);
  ASSERT_FALSE(one_failed.error) << one_failed.error->message();
  EXPECT_EQ(one_failed.point.ContextLength, 4096);
  EXPECT_EQ(one_failed.point.Concurrency, 4);
  EXPECT_DOUBLE_EQ(one_failed.point.PromptEvalTPS, 120);
  EXPECT_DOUBLE_EQ(one_failed.point.GenerationTPS, 60);
  EXPECT_EQ(one_failed.point.OllamaRSSMB, 0);
  EXPECT_EQ(one_failed.point.Error, "");

  // Each group reached the fake together (it holds requests until then).
  EXPECT_EQ(fake_.Calls(), (std::vector<std::pair<int, int>>{
                               {4096, 1}, {4096, 2}, {4096, 2}, {4096, 4}, {4096, 4}, {4096, 4}, {4096, 4}}));
}

}  // namespace
}  // namespace quorvex::benchmark
