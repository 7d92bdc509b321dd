// The root command: assembly of the tree, the version flag and the pre-run
// hook with the clean-up of killed saves and the privacy prompt for
// headless runs.
#include <array>
#include <iostream>

#include "app/run.h"
#include "build_config.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace quorvex::cmd {

namespace {

// Commands that never ask for the privacy notice: the desktop application
// leaves the question to its dashboard, the others send no prompt anywhere.
constexpr std::array<std::string_view, 13> kNoPrompt = {
    "app",    "help",      "login",     "claude",      "launch",     "logout",     "status",
    "whoami", "quorvex",   "benchmark", "uninstall",   "install-app", "mock-ollama",
};

// The completion scripts go to standard output: a question written there
// would end up inside the script.
bool isCompletion(const Command& cmd) {
  for (const Command* c = &cmd; c != nullptr && c->Parent() != nullptr; c = c->Parent()) {
    if (c->Parent()->Parent() == nullptr && c->Name() == "completion") return true;
  }
  return false;
}

}  // namespace

platform::Result<Next> rootPreRun(Command& cmd) {
  if (cmd.GetBool("version")) {
    cmd.Out() << "quorvex " << build::kVersion << "\n";
    cmd.Out().flush();
    return Next::kExit;
  }
  // A save killed before its rename leaves its temporary file; nothing
  // else would ever remove it.
  config::RemoveAbandonedSaves();
  for (std::string_view name : kNoPrompt) {
    if (cmd.Name() == name) return Next::kRun;
  }
  if (isCompletion(cmd)) return Next::kRun;
  bool headless = cmd.GetBool("no-tray") || !app::CanShowTray();
  if (headless) {
    if (auto st = config::EnsurePrivacyAccepted(cmd.In(), cmd.Out()); !st) return platform::Fail(st.error());
  }
  return Next::kRun;
}

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>(
      "quorvex", "Meridel Network — decentralized LLM inference",
      "quorvex is a client for the Meridel Network, a decentralized volunteer-driven network for sharing idle "
      "LLM compute power.");
  addAppCommand(*root);
  addBenchmarkCommand(*root);
  addBothCommand(*root);
  addConnectCommand(*root);
  addDebugCommand(*root);
  addInstallAppCommand(*root);
  addLaunchCommand(*root);
  addLoginCommands(*root);
  addMockOllamaCommand(*root);

  config::SetDefaultToken(build::kDefaultToken);
  root->PersistentBoolFlag("version", 'v', false, "Print version information");
  root->persistent_pre_run = rootPreRun;
  root->action = runRoot;

  addServeCommand(*root);
  addStatusCommand(*root);
  addUninstallCommand(*root);
  return root;
}

int Execute(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  auto root = NewRootCommand();
  return ExecuteTree(*root, args, IO{&in, &out, &err});
}

}  // namespace quorvex::cmd
