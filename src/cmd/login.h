// The account commands (login, logout, whoami) and their pieces, for the
// command tree and its tests. Each command runs on the tree's one thread;
// the helpers keep no state and are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::cmd {

// The pacing of the device login. The defaults are the real ones; tests
// shrink the durations or replace the clock and the sleep.
struct LoginTiming {
  // One second of the service's "interval" and "expires_in".
  platform::Duration second = std::chrono::seconds(1);
  // The least wait before the first poll.
  platform::Duration min_first_wait = std::chrono::seconds(5);
  // The clock of the deadline and the pause before each poll; the steady
  // clock and a plain sleep when empty.
  std::function<platform::Clock::time_point()> now;
  std::function<void(platform::Duration)> sleep;
};

// The three actions.
platform::Status runLogin(Command& cmd, const std::vector<std::string>& args, const LoginTiming& timing = {});
platform::Status runLogout(Command& cmd, const std::vector<std::string>& args);
platform::Status runWhoami(Command& cmd, const std::vector<std::string>& args);

// Starts xdg-open with the URL as its only argument and returns at once; a
// failure to start it is ignored. Callers pass only isWebURL() addresses.
void openBrowser(std::string_view url);

// True for an http or https URL with something after the scheme and no
// blanks or control characters: the only kind of address from the service
// that is handed to another program.
bool isWebURL(std::string_view url);

// Text from the network as it may go to a terminal: line breaks and tabs
// become blanks, other control characters (C0, DEL, C1) and bytes that are
// not UTF-8 become "?".
std::string terminalSafe(std::string_view text);

}  // namespace quorvex::cmd
