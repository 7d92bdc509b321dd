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
// /proc/net/tcp at about 150 bytes a socket: room for 200,000 sockets.
inline constexpr size_t kMaxProcNetTCP = 32 << 20;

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

// Whether a server of this process could listen on 127.0.0.1:port now; the
// error names why not.
platform::Status portFree(int64_t port);

// Who listens on 127.0.0.1:port: this process; another quorvex of this user
// (the same executable as this one, or one named quorvex, run by this
// user); some other program (also a holder that cannot be found within
// bounds, and a listener on a wildcard address that takes the port's
// connections); nobody; or cannot tell (the kernel's tables unreadable).
struct PortHolder {
  enum Kind { kThisProcess, kOurQuorvex, kOther, kNone, kUnknown } kind = kUnknown;
  int pid = 0;  // of kOurQuorvex
};
PortHolder portHolder(int64_t port);

// Whether 127.0.0.1:port answers /health as the proxy does (a quorvex's
// dashboard does not), within limit.
bool answersAsProxy(int64_t port, std::chrono::milliseconds limit);

// Why ReusedProxy::Watch gave no watch: the process ended or left the port
// meanwhile; it is not a quorvex proxy of this user.
const platform::Error& ErrProxyGone();
const platform::Error& ErrNotOurProxy();

// A quorvex proxy of this user (another process) that serves the launch's
// port, watched through a pidfd, so that its end is seen at once, and
// through the kernel's table, so that a proxy that stops while its process
// goes on is seen too. Used by one thread at a time.
class ReusedProxy {
 public:
  // The watch on process pid, which portHolder found listening on port:
  // checked again through the watch, and asked whether it answers as a
  // proxy (within answer_limit). Fails with ErrProxyGone, ErrNotOurProxy,
  // or the error of a watch the system does not give.
  static platform::Result<ReusedProxy> Watch(int64_t port, int pid, std::chrono::milliseconds answer_limit);

  int pid() const { return pid_; }
  // Where that process's dashboard listens, when that can be told: its
  // one other listener on 127.0.0.1.
  std::optional<int64_t> dashboard_port() const { return dashboard_port_; }
  // True once the process has ended or its socket no longer listens on
  // the port; false when stop ends first. Looks at the table every
  // check_every.
  bool WaitGone(const platform::Context& stop, std::chrono::milliseconds check_every) const;

 private:
  ReusedProxy() = default;
  bool Ended() const;
  bool Gone() const;

  int64_t port_ = 0;
  int pid_ = 0;
  platform::UniqueFd pidfd_;
  std::string socket_;  // the listening socket's "socket:[inode]"
  std::optional<int64_t> dashboard_port_;
};

}  // namespace quorvex::cmd
