// The fake Ollama server as a program, for end-to-end runs and benchmarks of
// the built quorvex: /api/chat streams an answer, /api/tags lists one model,
// /api/pull, /api/show, /api/generate and /api/ps answer as the fakes do.
#include <chrono>
#include <cstdio>
#include <string>

#include "fakes/fake_main_util.h"
#include "fakes/fake_ollama_bench.h"
#include "fakes/fake_ollama_chat.h"
#include "fakes/fake_ollama_models.h"

namespace {

// Printed only for --help, which returns before any server is created.
constexpr const char* kUsage = R"(Usage: fake_ollama [options]
  --port N           listen on 127.0.0.1:N (default: any free port)
  --model NAME       the one model listed and pulled (default llama3.1:8b)
  --lines N          paced answers: /api/chat streams N text lines "t1 " ...
                     "tN " then the done line (default: the five lines of
                     "Hello from the fake Ollama")
  --gap-ms MS        pause between two lines of an answer (default 20)
  --gap-us US        the same pause in microseconds (wins over --gap-ms)
  --stamp-lines      paced lines read "t<i>@<ns> ": <ns> is the time the line
                     was sent, on the clock of --report-last-line
  --report-last-line print "last line sent at <ns>" on standard output once an
                     answer's last line went out; <ns> is CLOCK_MONOTONIC
                     (std::chrono::steady_clock) in nanoseconds
Prints "fake ollama listening on <url>" once listening; ends on SIGINT/SIGTERM.
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvex::fakes;
  if (HasFlag(argc, argv, "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Both the tags list and the pull route use this single model name.
  std::string model = FlagText(argc, argv, "--model", "llama3.1:8b");
  FakeServer server(static_cast<uint16_t>(FlagValue(argc, argv, "--port", 0)));
  FakeOllamaChat chat(server);
  ChatScript script{.gap = std::chrono::milliseconds(FlagValue(argc, argv, "--gap-ms", 20))};
  // The -1 fallback means "absent": any value from 0 up replaces the millisecond gap, so --gap-us
  // 0 removes the pauses.
  if (long us = FlagValue(argc, argv, "--gap-us", -1); us >= 0) script.gap = std::chrono::microseconds(us);
  script.stamp_lines = HasFlag(argc, argv, "--stamp-lines");
  // With --stamp-lines each paced line ends in "@{sent_at} ", which stampSendTime turns into
  // "t<i>@<ns> " as it sends the line.
  const std::string suffix = script.stamp_lines ? "@" + std::string(kSentAtMarker) + " " : " ";
  if (long n = FlagValue(argc, argv, "--lines", 0); n > 0) {
    for (long i = 1; i <= n; ++i) script.lines.push_back(ChatLine("t" + std::to_string(i) + suffix));
    script.lines.push_back(ChatDoneLine(n));
  } else {
    script.lines = {ChatLine("Hello"), ChatLine(" from"), ChatLine(" the"), ChatLine(" fake"), ChatLine(" Ollama"),
                    ChatDoneLine(5)};
  }
  // Prints after the last line of every answer, not just the first, flushing so a reader of the
  // pipe sees it at once.
  if (HasFlag(argc, argv, "--report-last-line")) {
    script.after_last_line = [] {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
      std::printf("last line sent at %lld\n", static_cast<long long>(ns));
      std::fflush(stdout);
    };
  }
  // Installed before the address line is printed, so a client that waits for that line gets the
  // scripted stream.
  chat.Script(std::move(script));
  FakeOllamaModels models(server);
  models.SetModels({model});
  // No rates are set, so generation requests get the fake's 500 answers, and /api/ps lists no
  // models.
  FakeOllamaBench bench(server);
  // /api/show always returns this fixed template answer, whatever model is asked for.
  server.On("POST", "/api/show", Respond(200, R"({"template":"{{ .Prompt }}","modelfile":""})"));
  // Blocks here; the fakes are destroyed only after a signal arrives.
  ServeUntilSignal(server, "fake ollama");
  return 0;
}
