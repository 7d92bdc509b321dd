// The install-app command: the desktop entry and icon for app launchers.
#include "cmd/commands.h"

namespace quorvex::cmd {

void addInstallAppCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "install-app", "Install a .desktop entry for app launchers",
      "Installs a .desktop file and icon so quorvex appears in GNOME, KDE, and other XDG-compliant app "
      "launchers.");
  c->action = notAvailable;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
