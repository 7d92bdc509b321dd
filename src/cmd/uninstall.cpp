// The uninstall command: removes the program, its settings and its desktop
// integration.
#include "cmd/commands.h"

namespace quorvex::cmd {

void addUninstallCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "uninstall", "Remove quorvex from this system",
      "Remove the quorvex binary, configuration directory, and platform app integration (macOS .app bundle, Linux "
      ".desktop file).");
  c->action = notAvailable;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
