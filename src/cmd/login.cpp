// The account commands: login, logout and whoami.
#include "cmd/commands.h"

namespace quorvex::cmd {

void addLoginCommands(Command& root) {
  auto login = std::make_unique<Command>(
      "login", "Authenticate with GitHub",
      "Authenticate with GitHub using the Device Authorization Flow. Links your GitHub account to your quorvex "
      "identity.");
  login->action = notAvailable;
  root.AddCommand(std::move(login));

  auto logout = std::make_unique<Command>(
      "logout", "Log out and clear authentication",
      "Clear your authentication token. Optionally revokes the token server-side.");
  logout->action = notAvailable;
  root.AddCommand(std::move(logout));

  auto whoami = std::make_unique<Command>("whoami", "Show current authentication status",
                                          "Display the currently authenticated GitHub account and user ID.");
  whoami->action = notAvailable;
  root.AddCommand(std::move(whoami));
}

}  // namespace quorvex::cmd
