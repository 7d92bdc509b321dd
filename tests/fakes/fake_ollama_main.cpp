// The fake Ollama server as a program, for end-to-end runs of the built
// quorvex: /api/chat streams a short answer, /api/tags lists one model,
// /api/pull, /api/show, /api/generate and /api/ps answer as the fakes do.
// Usage: fake_ollama [--port N] [--model NAME]
#include <string>

#include "fakes/fake_main_util.h"
#include "fakes/fake_ollama_bench.h"
#include "fakes/fake_ollama_chat.h"
#include "fakes/fake_ollama_models.h"

int main(int argc, char** argv) {
  using namespace quorvex::fakes;
  std::string model = "llama3.1:8b";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--model") model = argv[i + 1];
  }
  FakeServer server(static_cast<uint16_t>(FlagValue(argc, argv, "--port", 0)));
  FakeOllamaChat chat(server);
  chat.Script({.lines = {ChatLine("Hello"), ChatLine(" from"), ChatLine(" the"), ChatLine(" fake"),
                         ChatLine(" Ollama"), ChatDoneLine(5)},
               .gap = std::chrono::milliseconds(20)});
  FakeOllamaModels models(server);
  models.SetModels({model});
  FakeOllamaBench bench(server);
  server.On("POST", "/api/show", Respond(200, R"({"template":"{{ .Prompt }}","modelfile":""})"));
  ServeUntilSignal(server, "fake ollama");
  return 0;
}
