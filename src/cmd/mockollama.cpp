// The hidden mock-ollama command: a stand-in Ollama chat endpoint for tests.
#include <fmt/core.h>

#include "cmd/commands.h"
#include "platform/log.h"
#include "testutil/mock_ollama.h"

namespace quorvex::cmd {

namespace {

platform::Status runMockOllama(Command& cmd, const std::vector<std::string>&) {
  // The mock listens on the loopback address only, on the port flag's value (11434 unless given).
  // The command's result is whatever ListenAndServe returns.
  testutil::MockOllama mock{fmt::format("127.0.0.1:{}", cmd.GetInt("port"))};
  platform::Logf("Mock Ollama listening on {}", mock.Addr);
  return mock.ListenAndServe();
}

}  // namespace

// Registers the command as hidden, with its port as the only flag.
void addMockOllamaCommand(Command& root) {
  auto c = std::make_unique<Command>("mock-ollama", "Start a mock Ollama server for testing");
  c->hidden = true;
  c->IntFlag("port", 0, 11434, "Port for mock Ollama");
  c->action = runMockOllama;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
