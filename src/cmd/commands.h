// The commands of the quorvex program and the helpers they share, for the
// files of this module and their tests. Each add...Command registers one
// command family under its parent; the tree is built and run by one thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.h"
#include "cmd/command.h"
#include "config/config.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/files.h"

namespace quorvex::cmd {

// The whole tree in its assembly order, with the root's version flag and
// pre-run hook; hands the built-in token to the settings module.
std::unique_ptr<Command> NewRootCommand();

void addAppCommand(Command& root);
void addBenchmarkCommand(Command& root);
void addBothCommand(Command& root);
void addConnectCommand(Command& root);
void addDebugCommand(Command& root);
void addInstallAppCommand(Command& root);
void addLaunchCommand(Command& root);
void addLoginCommands(Command& root);
void addMockOllamaCommand(Command& root);
void addServeCommand(Command& root);
void addStatusCommand(Command& root);
void addUninstallCommand(Command& root);

// The root's hook: the version flag, then the privacy prompt for headless
// runs of the commands that need it.
platform::Result<Next> rootPreRun(Command& cmd);

// The run options for a mode from the flags given on the command line.
app::RunOptions buildRunOptions(const Command& cmd, std::string_view mode);

// The action of the root command and of app: the application with the
// settings as saved, a tray when one can be shown.
platform::Status runRoot(Command& cmd, const std::vector<std::string>& args);

// The shared action of connect, both and serve: options for the mode with
// the no-tray flag, old executable removed, the application run.
platform::Status runMode(Command& cmd, std::string_view mode);

// Flag texts shared by several commands.
inline constexpr char kCoordinatorUsage[] = "Coordinator URL";
inline constexpr char kTokenUsage[] = "Authentication token (default: from config)";
inline constexpr char kOllamaURLUsage[] = "Local Ollama API URL";
inline constexpr char kNoTrayUsage[] = "Run without system tray (headless mode)";
inline constexpr char kPortUsage[] = "Local proxy listen port";

// ---- launch claude ----------------------------------------------------------

struct ModelAliases {
  std::string Default;
  std::string Opus;
  std::string Sonnet;
  std::string Haiku;
};

// What the in-process application ended with; room for one value, so the
// application's thread never blocks on it. Thread-safe.
class AppOutcome {
 public:
  AppOutcome();
  // Keeps the first value; later ones are dropped.
  void Put(platform::Status st);
  std::optional<platform::Status> Get() const;
  // Ends when a value arrives.
  const platform::Context& Arrived() const { return arrived_; }

 private:
  mutable std::mutex mu_;
  std::optional<platform::Status> value_;
  platform::Context arrived_;
};

std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
ModelAliases resolveModelAliases(const Command& cmd, const config::Config& cfg);
// The inherited environment with the tool's entries after it; an inherited
// entry for one of those names (or any name seen twice) is dropped so that
// each name appears once, the later value winning.
std::vector<std::string> buildClaudeEnv(const std::vector<std::string>& inherited, std::string_view proxy_url,
                                        const ModelAliases& aliases);
// Polls proxy_url + "/health" every poll_every until a 200, the time limit
// or the application's end; each poll ends by the time limit too.
platform::Status waitForProxy(std::string_view proxy_url, std::chrono::milliseconds limit, const AppOutcome& outcome,
                              std::chrono::milliseconds poll_every = std::chrono::milliseconds(100));
platform::Status runLaunchClaude(Command& cmd, const std::vector<std::string>& args);

// The log of the application while the tool runs: a file kept small
// enough to hand to someone, and one older file beside it.
inline constexpr size_t kMaxLaunchLog = 4 << 20;

// Where the log of a launch goes: standard error until the tool takes the
// terminal, and a file (path) throughout, begun afresh by Open. When an
// entry would take the file past cap, the file becomes path + ".1"
// (replacing an older one) and a new one begins. The file is only ever one
// this user made: its directory must pass platform::OpenPrivateDir, and a
// link, a FIFO, a file with other links or another owner at either name is
// neither written, followed nor removed. Thread-safe.
class LaunchLog {
 public:
  explicit LaunchLog(std::string path, size_t cap = kMaxLaunchLog);
  LaunchLog(const LaunchLog&) = delete;
  LaunchLog& operator=(const LaunchLog&) = delete;

  // Without a file the entries still reach the terminal, then only the
  // dashboard. Never waits on what it finds at path.
  platform::Status Open();
  // From now on nothing goes to the terminal.
  void LeaveTerminal();
  // The tool has ended: the terminal is the launcher's again.
  void ReturnTerminal();
  // One whole log entry; false only when the terminal refused it.
  bool Write(std::string_view entry);

  const std::string& path() const { return path_; }

 private:
  platform::Result<platform::UniqueFd> openFile();
  bool ownFileOrNone(const std::string& name);
  void rotate();

  std::mutex mu_;
  const std::string path_;
  const std::string name_;
  const size_t cap_;
  platform::UniqueFd dir_;
  platform::UniqueFd fd_;
  size_t written_ = 0;
  bool terminal_ = true;
};

}  // namespace quorvex::cmd
