// The command tree: command records with texts, flags (parsed with CLI11,
// kept inside command.cpp) and actions, with the help, usage and completion
// texts made from them. A tree is built, run and read by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quorvex::cmd {

enum class FlagType { kBool, kString, kInt };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagType type = FlagType::kBool;
  std::string def;     // the default as text
  std::string usage;
  bool persistent = false;  // also a flag of every command below

  // Filled by a parse.
  bool changed = false;
  std::string value;  // as given; valid for the type once the parse succeeded
};

class Command;

// The action of a command: the command and its positional arguments.
using Action = std::function<platform::Status(Command& cmd, const std::vector<std::string>& args)>;

// What the pre-run hook decided: run the action, or end with status 0 now.
enum class Next { kRun, kExit };
using PreRun = std::function<platform::Result<Next>(Command& cmd)>;

struct IO {
  std::istream* in;
  std::ostream* out;
  std::ostream* err;
};

class Command {
 public:
  Command(std::string use, std::string short_text, std::string long_text = "");
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_text;
  std::string long_text;
  bool hidden = false;
  Action action;          // none: the command shows its help
  PreRun persistent_pre_run;  // runs before the action of this command and every command below

  // Adds a child and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  const Command& Root() const;
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // The child with that name, hidden ones included; nullptr when none.
  Command* FindChild(std::string_view name) const;

  // The first word of the use text.
  std::string Name() const;
  // The names from the root down to this command, blank-separated.
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(action); }
  bool HasAvailableSubCommands() const;

  // Flag definitions; a later one with the same name replaces nothing (the
  // tree is static, so a clash is a programming error and aborts).
  Command& BoolFlag(std::string name, char shorthand, bool def, std::string usage);
  Command& StringFlag(std::string name, char shorthand, std::string def, std::string usage);
  Command& IntFlag(std::string name, char shorthand, int64_t def, std::string usage);
  Command& PersistentBoolFlag(std::string name, char shorthand, bool def, std::string usage);

  // The command's own flags, in definition order.
  const std::vector<std::unique_ptr<Flag>>& LocalFlags() const { return flags_; }
  // The persistent flags of the commands above this one.
  std::vector<const Flag*> InheritedFlags() const;
  // A flag of this command (own or inherited) by long name or shorthand.
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;

  // Flag values by name, as the actions read them. A flag the command does
  // not define reads as not given, false, "" or 0.
  bool Changed(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;

  // The streams of the current run (the root's).
  std::istream& In() const;
  std::ostream& Out() const;
  std::ostream& Err() const;
  void SetIO(IO io) { io_ = io; }

 private:
  Flag& addFlag(std::unique_ptr<Flag> f);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  IO io_{nullptr, nullptr, nullptr};
};

// Runs the tree once on the arguments (program name left out): finds the
// command, parses its flags, shows help or runs the pre-run hook and the
// action. Errors are printed as "Error: " + message and the usage text.
// Returns the exit status. Adds the help and completion commands and the
// help flags first, when they are missing.
int ExecuteTree(Command& root, const std::vector<std::string>& args, IO io);

// The command that the arguments name and the arguments left for it.
Command& FindCommand(Command& root, const std::vector<std::string>& args, std::vector<std::string>* rest);

// Texts in the conventional layout.
std::string UsageString(const Command& cmd);
std::string HelpString(const Command& cmd);

// Completion scripts for the visible commands of the tree.
std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root);
std::string FishCompletion(const Command& root);

// The library's own commands (added by ExecuteTree when missing).
void AddHelpCommand(Command& root);
void AddCompletionCommand(Command& root);

}  // namespace quorvex::cmd
