// The serve command: the desktop application as a compute node.
#include "build_config.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace quorvex::cmd {

namespace {

platform::Status runServe(Command& cmd, const std::vector<std::string>&) {
  // The pre-flight checks (model present in Ollama, benchmark offer) join
  // here, before the start, once they are built.
  return runMode(cmd, "serve");
}

}  // namespace

void addServeCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "serve", "Start in compute contributor mode",
      "Start quorvex as a compute contributor, sharing your local Ollama instance with the Meridel Network.");
  c->StringFlag("ollama-url", 0, std::string(config::kDefaultOllamaURL), kOllamaURLUsage)
      .StringFlag("coordinator", 0, build::kDefaultCoordinatorURL, kCoordinatorUsage)
      .StringFlag("token", 0, "", kTokenUsage)
      .StringFlag("model", 0, std::string(config::kDefaultModel), "Model to advertise")
      .BoolFlag("no-tray", 0, false, kNoTrayUsage)
      .IntFlag("max-context", 0, 0, "Maximum context length for benchmark (0 = use default 65536)");
  c->action = runServe;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
