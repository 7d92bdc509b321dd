// What the one-shot commands share: settings behind the flags, the answer
// to a yes/no question, and the home directory.
#include "cmd/oneshot.h"

#include <cstdlib>
#include <istream>

#include "platform/strings.h"

namespace quorvex::cmd {

config::Config settingsOrDefaults() {
  auto loaded = config::Load();
  // A load failure of any kind is dropped here: callers get the built-in defaults and never see
  // the error.
  if (loaded) return std::move(*loaded);
  return config::DefaultConfig();
}

std::string flagOrSetting(const Command& cmd, std::string_view flag, const std::string& setting) {
  // A flag given on the command line wins even when it equals its default. Otherwise the setting
  // is used, and an empty setting falls back to the flag's default.
  if (cmd.Changed(flag) || setting.empty()) return cmd.GetString(flag);
  return setting;
}

std::string readAnswer(std::istream& in) {
  std::string line;
  std::getline(in, line);
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = line.find_first_not_of(kSpace);
  if (b == std::string::npos) return "";
  auto e = line.find_last_not_of(kSpace);
  // The range is inclusive: "  Yes \t" gives b = 2 and e = 4, so the substring is "Yes", which is
  // returned as "yes". A line of blanks, or end of input with nothing read, gives "".
  return platform::ToLowerASCII(std::string_view(line).substr(b, e - b + 1));
}

platform::Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return platform::Fail("$HOME is not defined");
  if (*home != '/') return platform::Fail("$HOME is not an absolute path");
  return std::string(home);
}

}  // namespace quorvex::cmd
