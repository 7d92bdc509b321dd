// Command records, finding the command that the arguments name, parsing its
// flags with CLI11 and running it.
#include "cmd/command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "platform/gofmt.h"

namespace quorvex::cmd {

using platform::Fail;
using platform::Status;

Command::Command(std::string use_text, std::string short_text_, std::string long_text_)
    : use(std::move(use_text)), short_text(std::move(short_text_)), long_text(std::move(long_text_)) {}

Command::~Command() = default;

// The child is owned through a unique_ptr, so the reference returned stays valid when later
// children are added.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Follows parent links to the top; In, Out and Err use it, so IO set on the root serves every
// command.
const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Matches on Name, the first word of use; with duplicate names the first one added wins.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// The text up to the first blank: "serve [flags]" gives "serve"; with no blank, the whole of use.
std::string Command::Name() const {
  auto end = use.find(' ');
  return use.substr(0, end);
}

// Built recursively from the root down, names joined by single blanks.
std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Hidden children and help never count; a child that cannot run counts only if it has available
// children of its own.
bool Command::HasAvailableSubCommands() const {
  for (const auto& c : children_) {
    if (c->hidden || c->Name() == "help") continue;
    if (c->Runnable() || c->HasAvailableSubCommands()) return true;
  }
  return false;
}

// A clash of name or shorthand with this command's own flags aborts at setup. Inherited flags are
// not checked here, and a shorthand of 0 means none, so it never clashes.
Flag& Command::addFlag(std::unique_ptr<Flag> f) {
  for (const auto& g : flags_) {
    if (g->name == f->name || (f->shorthand != 0 && g->shorthand == f->shorthand)) {
      std::fprintf(stderr, "flag %s redefined on %s\n", f->name.c_str(), CommandPath().c_str());
      std::abort();
    }
  }
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// Defaults are kept as text ("true"/"false", decimal for ints) and parsed when read, like values
// given on the command line.
Command& Command::BoolFlag(std::string name, char shorthand, bool def, std::string usage_text) {
  addFlag(std::make_unique<Flag>(
      Flag{std::move(name), shorthand, FlagType::kBool, def ? "true" : "false", std::move(usage_text)}));
  return *this;
}

Command& Command::StringFlag(std::string name, char shorthand, std::string def, std::string usage_text) {
  addFlag(std::make_unique<Flag>(
      Flag{std::move(name), shorthand, FlagType::kString, std::move(def), std::move(usage_text)}));
  return *this;
}

Command& Command::IntFlag(std::string name, char shorthand, int64_t def, std::string usage_text) {
  addFlag(std::make_unique<Flag>(
      Flag{std::move(name), shorthand, FlagType::kInt, std::to_string(def), std::move(usage_text)}));
  return *this;
}

Command& Command::PersistentBoolFlag(std::string name, char shorthand, bool def, std::string usage_text) {
  addFlag(std::make_unique<Flag>(
      Flag{std::move(name), shorthand, FlagType::kBool, def ? "true" : "false", std::move(usage_text), true}));
  return *this;
}

// Walks ancestors from nearest to farthest and takes only persistent flags. A flag of this
// command, or one already found nearer, hides an ancestor's flag of the same name.
std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (!f->persistent) continue;
      bool shadowed = false;
      for (const auto& own : flags_) shadowed = shadowed || own->name == f->name;
      for (const Flag* seen : out) shadowed = shadowed || seen->name == f->name;
      if (!shadowed) out.push_back(f.get());
    }
  }
  return out;
}

// Own flags are searched before inherited ones. The const_cast hands out flags owned by ancestors
// so that parsing can set them.
Flag* Command::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  for (const Flag* f : InheritedFlags()) {
    if (f->name == name) return const_cast<Flag*>(f);
  }
  return nullptr;
}

// Inherited flags are shadowed only by name, so a shorthand can resolve to an ancestor's flag when
// no own flag uses it.
Flag* Command::LookupShorthand(char c) const {
  for (const auto& f : flags_) {
    if (f->shorthand == c) return f.get();
  }
  for (const Flag* f : InheritedFlags()) {
    if (f->shorthand == c) return const_cast<Flag*>(f);
  }
  return nullptr;
}

namespace {

// The value rules of the flags, checked after the parse so that a bad value
// reads the same whichever way it was written.
std::optional<bool> parseBool(std::string_view s) {
  // Only these spellings are accepted: "yes" or "on" is an error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// Decimal with an optional sign; "" when fine, else the reason.
std::string parseInt(std::string_view s, int64_t* out) {
  std::string text(s);
  size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return "invalid syntax";
  }
  // Cleared first because strtoll sets errno only on failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return "value out of range";
  *out = v;
  return "";
}

// "-p, --port" when there is a shorthand, else "--model".
std::string flagDisplay(const Flag& f) {
  if (f.shorthand != 0) return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

}  // namespace

// True only after a parse has set the flag; an unknown name gives false.
bool Command::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->changed;
}

// Uses the given value, else the default; an unknown name, a flag of another type or an unparsable
// text gives false.
bool Command::GetBool(std::string_view name) const {
  const Flag* f = Lookup(name);
  if (f == nullptr || f->type != FlagType::kBool) return false;
  return parseBool(f->changed ? f->value : f->def).value_or(false);
}

std::string Command::GetString(std::string_view name) const {
  const Flag* f = Lookup(name);
  if (f == nullptr || f->type != FlagType::kString) return "";
  return f->changed ? f->value : f->def;
}

// An unknown name, a flag of another type or a bad text all give 0, the same as a real 0.
int64_t Command::GetInt(std::string_view name) const {
  const Flag* f = Lookup(name);
  if (f == nullptr || f->type != FlagType::kInt) return 0;
  int64_t v = 0;
  if (!parseInt(f->changed ? f->value : f->def, &v).empty()) return 0;
  return v;
}

// These dereference the root's IO, so SetIO must run on the root before any command writes.
std::istream& Command::In() const { return *Root().io_.in; }
std::ostream& Command::Out() const { return *Root().io_.out; }
std::ostream& Command::Err() const { return *Root().io_.err; }

namespace {

// A null flag gives false, so unknown flags are taken to stand alone.
bool takesValue(const Flag* f) { return f != nullptr && f->type != FlagType::kBool; }

// The index of the first argument that is neither a flag nor a flag's value,
// as far as cmd's flags tell; -1 when there is none before "--". Unknown
// flags are taken to stand alone.
int firstWord(const Command& cmd, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return -1;
    if (s.starts_with("--")) {
      // "--port 8080" skips 8080, but "--port=8080" holds its own value and skips nothing.
      if (s.find('=') == std::string::npos && takesValue(cmd.Lookup(s.substr(2)))) ++i;
      continue;
    }
    if (s.starts_with("-") && s.size() > 1) {
      // "-p 8080" skips the next argument; "-p8080" and clusters do not.
      if (s.size() == 2 && takesValue(cmd.LookupShorthand(s[1]))) ++i;
      continue;
    }
    // A lone "-" is skipped, not treated as a word.
    if (s == "-") continue;
    return static_cast<int>(i);
  }
  return -1;
}

// Splits "--name=value" and "-n=value" of value flags into two arguments
// (so an empty value is a value) and finds a value flag left without one.
platform::Result<std::vector<std::string>> normalize(const Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") {
      // "--" and everything after it are passed on untouched.
      out.insert(out.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    const Flag* f = nullptr;
    std::string shown;
    if (s.starts_with("--")) {
      auto eq = s.find('=');
      f = cmd.Lookup(s.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      // Only value flags are split; "--verbose=false" stays one argument for CLI11.
      if (takesValue(f) && eq != std::string::npos) {
        out.push_back("--" + f->name);
        out.push_back(s.substr(eq + 1));
        continue;
      }
      shown = s;
    } else if (s.starts_with("-") && s.size() >= 2) {
      // A cluster of shorthands ("-Vv"), up to one that takes the rest as
      // its value.
      for (size_t k = 1; k < s.size() && s[k] != '='; ++k) {
        const Flag* g = cmd.LookupShorthand(s[k]);
        if (g == nullptr) return Fail(fmt::format("unknown shorthand flag: '{}' in {}", s[k], s));
        if (g->type != FlagType::kBool) break;
      }
      f = cmd.LookupShorthand(s[1]);
      // "-p=5" becomes "--port" and "5"; a bool's "-v=true" becomes "--verbose=true".
      if (f != nullptr && s.size() > 2 && s[2] == '=') {
        if (takesValue(f)) {
          out.push_back("--" + f->name);
          out.push_back(s.substr(3));
        } else {
          out.push_back("--" + f->name + s.substr(2));
        }
        continue;
      }
      // With the value attached, or in a cluster, the next argument is not taken as this flag's
      // value.
      if (s.size() > 2) f = nullptr;  // "-p5": the value is attached
      shown = fmt::format("'{}' in {}", s[1], s);
    }
    // A value flag at the very end with nothing to take fails, for example "flag needs an
    // argument: --port".
    if (takesValue(f) && (s.find('=') == std::string::npos) && i + 1 == args.size()) {
      return Fail("flag needs an argument: " + shown);
    }
    out.push_back(s);
    // The following argument is taken as the value even when it starts with '-'.
    if (takesValue(f) && i + 1 < args.size()) out.push_back(args[++i]);
  }
  return out;
}

// The message for an argument that no flag took (shorthands were checked
// before the parse).
std::string unknownFlagMessage(const std::string& s) { return "unknown flag: " + s.substr(0, s.find('=')); }

// Parses cmd's own and inherited flags out of args with CLI11; what is left
// are the positional arguments.
platform::Result<std::vector<std::string>> parseFlags(Command& cmd, const std::vector<std::string>& raw) {
  auto args = normalize(cmd, raw);
  if (!args) return Fail(args.error());

  std::vector<Flag*> flags;
  for (const auto& f : cmd.LocalFlags()) flags.push_back(f.get());
  for (const Flag* f : cmd.InheritedFlags()) flags.push_back(const_cast<Flag*>(f));

  CLI::App app("", cmd.Name());
  // Called with no arguments, this removes CLI11's own help option, so --help reaches the bool
  // flag that addHelpFlags added.
  app.set_help_flag();
  // Unknown arguments are left in remaining() instead of throwing, and are reported below with
  // this program's own message.
  app.allow_extras();
  std::vector<std::string> values(flags.size());
  std::vector<CLI::Option*> options(flags.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    Flag* f = flags[i];
    // Cleared before each parse, so nothing from an earlier parse of the same tree carries over.
    f->changed = false;
    f->value.clear();
    std::string names = f->shorthand != 0 ? fmt::format("-{},--{}", f->shorthand, f->name) : "--" + f->name;
    CLI::Option* o = f->type == FlagType::kBool ? app.add_flag(names, values[i]) : app.add_option(names, values[i]);
    // A repeated flag keeps its last value.
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    options[i] = o;
  }
  std::vector<std::string> positional;
  app.add_option("args", positional);

  // The vector overload of CLI11's parse expects the arguments in reverse order.
  std::vector<std::string> reversed(args->rbegin(), args->rend());
  try {
    app.parse(reversed);
  } catch (const CLI::Error& e) {
    return Fail(e.what());
  }
  for (const std::string& s : app.remaining()) {
    if (s == "--") continue;
    return Fail(unknownFlagMessage(s));
  }
  for (size_t i = 0; i < flags.size(); ++i) {
    Flag* f = flags[i];
    // A flag that was not given keeps changed false and is read from its default.
    if (options[i]->count() == 0) continue;
    f->changed = true;
    f->value = values[i];
    // Values are checked against this program's rules rather than CLI11's, so "--verbose=yes"
    // fails with the same message whichever way it was written.
    if (f->type == FlagType::kBool && !parseBool(f->value)) {
      return Fail(fmt::format("invalid argument {} for {} flag: parsing {}: invalid syntax",
                              platform::Quote(f->value), platform::Quote(flagDisplay(*f)),
                              platform::Quote(f->value)));
    }
    int64_t v = 0;
    if (f->type == FlagType::kInt) {
      if (std::string why = parseInt(f->value, &v); !why.empty()) {
        return Fail(fmt::format("invalid argument {} for {} flag: parsing {}: {}", platform::Quote(f->value),
                                platform::Quote(flagDisplay(*f)), platform::Quote(f->value), why));
      }
    }
  }
  return positional;
}

// Recurses into every command; a command that already finds a help flag, own or inherited, gets
// none, and -h is taken only when free.
void addHelpFlags(Command& cmd) {
  if (cmd.Lookup("help") == nullptr) {
    cmd.BoolFlag("help", cmd.LookupShorthand('h') == nullptr ? 'h' : 0, false, "help for " + cmd.Name());
  }
  for (const auto& c : cmd.Commands()) addHelpFlags(*c);
}

// The usage text is that of the command that failed, not of the root.
void printError(Command& cmd, const platform::Error& e) {
  cmd.Err() << "Error: " << e.message() << "\n" << UsageString(cmd) << "\n";
  cmd.Err().flush();
}

// The nearest persistent pre-run hook at or above cmd.
const PreRun* findPreRun(const Command& cmd) {
  for (const Command* c = &cmd; c != nullptr; c = c->Parent()) {
    if (c->persistent_pre_run) return &c->persistent_pre_run;
  }
  return nullptr;
}

}  // namespace

// Descends while the first word after the flags names a child, removing each such word; the flags
// stay in rest. When the root does not know --port, "--port 8080 both" stops at 8080, which is no
// command.
Command& FindCommand(Command& root, const std::vector<std::string>& args, std::vector<std::string>* rest) {
  Command* cur = &root;
  std::vector<std::string> left = args;
  for (;;) {
    int i = firstWord(*cur, left);
    if (i < 0) break;
    Command* next = cur->FindChild(left[static_cast<size_t>(i)]);
    if (next == nullptr) break;
    left.erase(left.begin() + i);
    cur = next;
  }
  if (rest != nullptr) *rest = std::move(left);
  return *cur;
}

int ExecuteTree(Command& root, const std::vector<std::string>& args, IO io) {
  // Set before anything writes, since every command's Out and Err go through the root.
  root.SetIO(io);
  // help and completion are added only to a tree that has commands, and never over commands of
  // those names already present.
  if (!root.Commands().empty()) {
    if (root.FindChild("help") == nullptr) AddHelpCommand(root);
    if (root.FindChild("completion") == nullptr) AddCompletionCommand(root);
  }
  // Runs after help and completion are added, so those commands get a help flag too.
  addHelpFlags(root);

  std::vector<std::string> rest;
  Command& cmd = FindCommand(root, args, &rest);
  // The root takes no arguments of its own: a word there names a command.
  if (&cmd == &root && !root.Commands().empty()) {
    // Any word left at a root that has commands is an unknown command, reported before flags are
    // parsed.
    if (int i = firstWord(root, rest); i >= 0) {
      root.Err() << "Error: unknown command " << platform::Quote(rest[static_cast<size_t>(i)]) << " for "
                 << platform::Quote(root.CommandPath()) << "\n"
                 << "Run '" << root.CommandPath() << " --help' for usage.\n";
      root.Err().flush();
      return 1;
    }
  }

  auto positional = parseFlags(cmd, rest);
  if (!positional) {
    printError(cmd, positional.error());
    return 1;
  }
  // Asking for help, or naming a command that cannot run, prints its help and ends with status 0.
  if (cmd.GetBool("help") || !cmd.Runnable()) {
    cmd.Out() << HelpString(cmd);
    cmd.Out().flush();
    return 0;
  }
  // The hook runs after flag parsing and before the action; kExit ends with status 0 without
  // running the action.
  if (const PreRun* pre = findPreRun(cmd)) {
    auto next = (*pre)(cmd);
    if (!next) {
      printError(cmd, next.error());
      return 1;
    }
    if (*next == Next::kExit) return 0;
  }
  // The action gets only the positional arguments; its failure prints the error with the command's
  // usage and gives status 1.
  if (auto st = cmd.action(cmd, *positional); !st) {
    printError(cmd, st.error());
    return 1;
  }
  return 0;
}

}  // namespace quorvex::cmd
