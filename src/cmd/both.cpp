// The both command: the desktop application as proxy and compute node.
#include "build_config.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace quorvex::cmd {

// The flags feed runMode, and buildRunOptions copies only the flags given on the command line, so
// the defaults listed here never override the settings file.
void addBothCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "both", "Start in combined mode (proxy + contributor)",
      "Start quorvex as both a local proxy and a compute contributor simultaneously.");
  c->IntFlag("port", 'p', config::kDefaultListenPort, kPortUsage)
      .StringFlag("ollama-url", 0, std::string(config::kDefaultOllamaURL), kOllamaURLUsage)
      .StringFlag("coordinator", 0, build::kDefaultCoordinatorURL, kCoordinatorUsage)
      .StringFlag("token", 0, "", kTokenUsage)
      .StringFlag("model", 0, "qwen3:8b", "Model to advertise")
      .BoolFlag("no-tray", 0, false, kNoTrayUsage);
  // "both" becomes the run's initial mode.
  c->action = [](Command& cmd, const std::vector<std::string>&) { return runMode(cmd, "both"); };
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
