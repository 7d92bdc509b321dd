// The status command: the coordinator's state and a summary of the network.
#include "build_config.h"
#include "cmd/commands.h"

namespace quorvex::cmd {

void addStatusCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "status", "Show network status and connection info",
      "Display the current state of the Meridel Network including online nodes, capacity, and supported models.");
  c->StringFlag("coordinator", 0, build::kDefaultCoordinatorURL, kCoordinatorUsage)
      .StringFlag("token", 0, "", kTokenUsage);
  c->action = notAvailable;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
