// The measuring requests: one generation at a context length, or several
// at once.
#include <fmt/core.h>

#include <mutex>
#include <thread>

#include "benchmark/benchmark.h"
#include "ollama/client.h"
#include "platform/context.h"
#include "platform/io.h"
#include "platform/json.h"

namespace quorvex::benchmark {
namespace {

namespace json = platform::json;
using platform::Error;

// Repeated whole to build prompts, so generatePrompt overshoots its target by less than 200 bytes;
// the static_assert pins that size.
constexpr std::string_view kFiller =
    "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs. "
    "How vexingly quick daft zebras jump. The five boxing wizards jump quickly. "
    "Jackdaws love my big sphinx of quartz. ";
static_assert(kFiller.size() == 200);

constexpr double kNanosPerSecond = 1e9;

// The point keeps its context length and concurrency with zero rates. The message goes into the
// point for the result file, and the Error itself into m.error for callers.
Measured failed(int context_length, int concurrency, Error err) {
  Measured m;
  m.point.ContextLength = context_length;
  m.point.Concurrency = concurrency;
  m.point.Error = err.message();
  m.error = std::move(err);
  return m;
}


// The members read from a non-streamed generate reply; the durations are nanoseconds, since rate
// divides them by kNanosPerSecond.
struct GenerateResponse {
  std::string response;
  bool done = false;
  int64_t total_duration = 0;
  int64_t load_duration = 0;
  int64_t prompt_eval_count = 0;
  int64_t prompt_eval_duration = 0;
  int64_t eval_count = 0;
  int64_t eval_duration = 0;
};

// Only the first JSON value of the body is read; with stream set to false the reply is one object.
platform::Result<GenerateResponse> decodeGenerate(platform::Reader& body) {
  json::StreamDecoder dec(body);
  auto raw = dec.Next();
  if (!raw) return platform::Fail(raw.error());
  auto obj = json::ObjectReader::Parse(*raw);
  if (!obj) return platform::Fail(obj.error());
  GenerateResponse g;
  obj->Str("response", &g.response)
      .Bool("done", &g.done)
      .Int("total_duration", &g.total_duration)
      .Int("load_duration", &g.load_duration)
      .Int("prompt_eval_count", &g.prompt_eval_count)
      .Int("prompt_eval_duration", &g.prompt_eval_duration)
      .Int("eval_count", &g.eval_count)
      .Int("eval_duration", &g.eval_duration);
  if (!obj->status()) return platform::Fail(obj->status().error());
  return g;
}

// Tokens per second: 100 tokens over 2e9 ns give 50. A zero or negative duration gives 0 instead
// of dividing by zero.
double rate(int64_t count, int64_t duration_ns) {
  if (duration_ns <= 0) return 0;
  return static_cast<double>(count) / (static_cast<double>(duration_ns) / kNanosPerSecond);
}

}  // namespace

// The target is 80 percent of four characters per token times the context length, filled in whole
// filler blocks: 2048 gives a target of 6553, reached after 33 blocks, or 6600 characters.
std::string Engine::generatePrompt(int context_length) const {
  const auto target = static_cast<int64_t>(static_cast<double>(context_length) * 4 * 0.8);
  std::string prompt;
  if (target > 0) prompt.reserve(static_cast<size_t>(target) + kFiller.size());
  while (static_cast<int64_t>(prompt.size()) < target) prompt.append(kFiller);
  return prompt;
}

Measured Engine::runSingle(int context_length) const {
  std::string body;
  json::Writer w(body);
  w.BeginObject()
      .Member("model", Model)
      .Member("prompt", generatePrompt(context_length))
      .Member("stream", false)
      .Key("options")
      .BeginObject()
      .Member("num_ctx", context_length)
      .Member("num_predict", Config.NumPredict)
      .EndObject()
      .EndObject();

  // The clock starts before the request, so DurationMs covers sending the prompt, any model load
  // and decoding the reply.
  const auto start = std::chrono::steady_clock::now();
  auto resp = ollama::Client(OllamaURL, settings.generate_timeout)
                  .Post(platform::Context::Background(), "/api/generate", std::move(body));
  if (!resp) return failed(context_length, 1, resp.error());

  // Any status other than 200 is a failure that carries the status and the error body text.
  if ((*resp)->status() != 200) {
    std::string text = fmt::format("status {}: {}", (*resp)->status(), ollama::Client::ErrorBody(**resp));
    return failed(context_length, 1, Error(std::move(text)));
  }
  auto gen = decodeGenerate(**resp);
  if (!gen) return failed(context_length, 1, gen.error());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  (*resp)->Close();

  Measured m;
  m.point.ContextLength = context_length;
  m.point.Concurrency = 1;
  m.point.PromptEvalTPS = rate(gen->prompt_eval_count, gen->prompt_eval_duration);
  m.point.GenerationTPS = rate(gen->eval_count, gen->eval_duration);
  m.point.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Sampled once, after this request has finished.
  m.point.OllamaRSSMB = getOllamaRSS(settings);
  return m;
}

// Starts count threads at once, each running a full runSingle, and averages the rates of those
// that succeeded: with 4 threads and 1 failure, the sums of 3 are divided by 3. The aggregate
// leaves OllamaRSSMB at 0, so writePoint omits it.
Measured Engine::runConcurrent(int context_length, int count) const {
  std::mutex mu;
  double prompt_sum = 0;
  double generation_sum = 0;
  int failures = 0;
  std::optional<Error> first_error;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The lambda captures the locals and this by reference; the join loop below must finish before
    // they go out of scope.
    threads.emplace_back([&] {
      Measured one = runSingle(context_length);
      // The lock guards the sums, the failure count and first_error against the other threads.
      std::lock_guard lk(mu);
      if (one.error) {
        ++failures;
        if (!first_error) first_error = std::move(one.error);
      } else {
        prompt_sum += one.point.PromptEvalTPS;
        generation_sum += one.point.GenerationTPS;
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const int successes = count - failures;
  // With count 0 no thread runs, successes is 0, and the point fails with "no request was made".
  if (successes <= 0) {
    return failed(context_length, count, first_error ? *first_error : Error("no request was made"));
  }
  Measured m;
  m.point.ContextLength = context_length;
  m.point.Concurrency = count;
  m.point.PromptEvalTPS = prompt_sum / successes;
  m.point.GenerationTPS = generation_sum / successes;
  // Wall time from the start to the last join, not the sum of the single durations.
  m.point.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return m;
}

}  // namespace quorvex::benchmark
