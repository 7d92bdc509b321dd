// The debug command family: diagnostic tools.
#include "cmd/commands.h"
#include "config/config.h"

namespace quorvex::cmd {

void addDebugCommand(Command& root) {
  auto tools = std::make_unique<Command>(
      "tools", "Test whether a model supports function calling (tool use)",
      "Sends a minimal tool-calling request to local Ollama and checks whether the model returns structured "
      "tool_calls in its response.");
  tools->StringFlag("ollama-url", 0, std::string(config::kDefaultOllamaURL), kOllamaURLUsage)
      .StringFlag("model", 0, "", "Model to test (default: from config or qwen3:8b)")
      .BoolFlag("verbose", 'V', false, "Show detailed response content");
  tools->action = notAvailable;

  // No action: run alone it shows its help.
  auto debug = std::make_unique<Command>("debug", "Diagnostic tools for troubleshooting");
  debug->AddCommand(std::move(tools));
  root.AddCommand(std::move(debug));
}

}  // namespace quorvex::cmd
