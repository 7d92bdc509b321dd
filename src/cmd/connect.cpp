// The connect command: the desktop application in user proxy mode.
#include "cmd/commands.h"
#include "config/config.h"
#include "build_config.h"

namespace quorvex::cmd {

// Registers the connect subcommand on root; all startup work for the mode happens in runMode,
// which the action below reaches.
void addConnectCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "connect", "Start in user proxy mode",
      "Start quorvex as a local proxy that forwards LLM requests to the Meridel Network.");
  // The model default is a literal here, while the port and coordinator defaults come from config
  // and build constants; the token default is empty.
  c->IntFlag("port", 'p', config::kDefaultListenPort, kPortUsage)
      .StringFlag("coordinator", 0, build::kDefaultCoordinatorURL, kCoordinatorUsage)
      .StringFlag("token", 0, "", kTokenUsage)
      .StringFlag("model", 0, "qwen3:8b", "Ollama model name to route requests to")
      .BoolFlag("no-tray", 0, false, kNoTrayUsage);
  c->action = [](Command& cmd, const std::vector<std::string>&) { return runMode(cmd, "connect"); };
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
