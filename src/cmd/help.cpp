// Help and usage texts in the conventional layout, and the help command.
#include <fmt/core.h>

#include <algorithm>
#include <ostream>

#include "cmd/command.h"
#include "platform/gofmt.h"

namespace quorvex::cmd {

namespace {

// Narrowest name column: names of up to 11 characters are padded to 11, and a longer name widens
// the column for every row.
constexpr size_t kMinNamePadding = 11;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Hidden commands and help itself fail; any other command passes if it runs or has listable
// children.
bool isAvailable(const Command& c) {
  if (c.hidden || c.Name() == "help") return false;
  return c.Runnable() || c.HasAvailableSubCommands();
}

size_t namePadding(const Command& parent) {
  size_t longest = 0;
  // Every child counts, hidden ones and help included, so a long hidden name still widens the
  // column.
  for (const auto& c : parent.Commands()) longest = std::max(longest, c->Name().size());
  return std::max(longest, kMinNamePadding);
}

std::vector<const Command*> sortedChildren(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.Commands()) out.push_back(c.get());
  // Sorted so the listing does not follow registration order.
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Bool flags get no type word, so a switch shows as --verbose alone.
std::string typeName(const Flag& f) {
  switch (f.type) {
    case FlagType::kString:
      return "string";
    case FlagType::kInt:
      return "int";
    case FlagType::kBool:
      break;
  }
  return "";
}

// A default equal to its type's zero value (false, 0, empty) is left out of the help line.
bool isZeroDefault(const Flag& f) {
  switch (f.type) {
    case FlagType::kBool:
      return f.def == "false";
    case FlagType::kInt:
      return f.def == "0";
    case FlagType::kString:
      return f.def.empty();
  }
  return true;
}

// One line per flag, sorted by name, the help texts in one column.
std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Six spaces match "  -p, " so that long names line up: "  -p, --port int" and "      --token
    // string".
    std::string left = f->shorthand != 0 ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    if (std::string t = typeName(*f); !t.empty()) left += " " + t;
    std::string right = f->usage;
    if (!isZeroDefault(*f)) {
      // String defaults go through platform::Quote, while other types print as stored.
      right += f->type == FlagType::kString ? fmt::format(" (default {})", platform::Quote(f->def))
                                            : fmt::format(" (default {})", f->def);
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : rows) {
    // Each left part is padded to the widest plus three spaces: with widths 16 and 20, both help
    // texts start after 23 characters.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

std::string useLine(const Command& cmd) {
  std::string line = cmd.Parent() != nullptr ? cmd.Parent()->CommandPath() + " " + cmd.use : cmd.use;
  // A use string that already holds [flags] gets no second one.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

}  // namespace

std::string UsageString(const Command& cmd) {
  std::string s = "Usage:";
  // Only a runnable command shows its own use line; one with just children shows only the
  // [command] line.
  if (cmd.Runnable()) s += "\n  " + useLine(cmd);
  bool subs = cmd.HasAvailableSubCommands();
  if (subs) {
    s += "\n  " + cmd.CommandPath() + " [command]";
    s += "\n\nAvailable Commands:";
    size_t pad = namePadding(cmd);
    for (const Command* c : sortedChildren(cmd)) {
      // help fails isAvailable but is still listed here; hidden commands and empty ones are
      // skipped.
      if (!isAvailable(*c) && c->Name() != "help") continue;
      s += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->short_text);
    }
  }
  std::vector<const Flag*> local;
  for (const auto& f : cmd.LocalFlags()) local.push_back(f.get());
  // trimRight drops flagUsages' last newline, so the sections are joined only by the blank-line
  // separators.
  if (!local.empty()) s += "\n\nFlags:\n" + trimRight(flagUsages(local));
  if (auto inherited = cmd.InheritedFlags(); !inherited.empty()) {
    s += "\n\nGlobal Flags:\n" + trimRight(flagUsages(inherited));
  }
  if (subs) s += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", cmd.CommandPath());
  return s + "\n";
}

std::string HelpString(const Command& cmd) {
  std::string s;
  // Long text is preferred. Usage follows only for a command that runs or has children.
  const std::string& text = cmd.long_text.empty() ? cmd.short_text : cmd.long_text;
  if (!text.empty()) s = trimRight(text) + "\n\n";
  if (cmd.Runnable() || !cmd.Commands().empty()) s += UsageString(cmd);
  return s;
}

void AddHelpCommand(Command& root) {
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      fmt::format("Help provides help for any command in the application.\n"
                  "Type {} help [path to command] for full details.",
                  root.Name()));
  help->action = [](Command& self, const std::vector<std::string>& args) -> platform::Status {
    Command& root = self.Root();
    std::vector<std::string> rest;
    Command& target = FindCommand(root, args, &rest);
    // Landing on root with unmatched words left over means an unknown topic; any other result,
    // root itself included, gets its full help.
    if (&target == &root && !rest.empty()) {
      self.Out() << "Unknown help topic " << platform::Quote(rest.front()) << "\n" << UsageString(root);
    } else {
      self.Out() << HelpString(target);
    }
    self.Out().flush();
    return {};
  };
  root.AddCommand(std::move(help));
}

}  // namespace quorvex::cmd
