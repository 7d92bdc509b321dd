// The app command and what the commands that start the desktop application
// share: the run options from the flags and the start itself.
#include "app/maintenance.h"
#include "app/run.h"
#include "build_config.h"
#include "cmd/commands.h"

namespace quorvex::cmd {

app::RunOptions buildRunOptions(const Command& cmd, std::string_view mode) {
  app::RunOptions opts;
  opts.InitialMode = std::string(mode);
  opts.NoTray = false;
  // Only what was given: a flag left at its default must not override the
  // settings file.
  if (cmd.Changed("coordinator")) opts.CoordinatorURL = cmd.GetString("coordinator");
  if (cmd.Changed("token")) opts.Token = cmd.GetString("token");
  if (cmd.Changed("ollama-url")) opts.OllamaURL = cmd.GetString("ollama-url");
  if (cmd.Changed("port")) opts.ListenPort = cmd.GetInt("port");
  if (cmd.Changed("model")) opts.Model = cmd.GetString("model");
  return opts;
}

namespace {

// A run that served nothing has logged why; its end is status 1, without
// the usage text of a command-line mistake.
platform::Status runApp(const app::RunOptions& opts) {
  app::RunEnv env;
  env.end_when_nothing_serves = true;
  auto st = app::Run(build::kVersion, opts, env);
  if (!st && st.error().Is(app::ErrNothingToServe())) app::ExitProcess(1);
  return st;
}

}  // namespace

platform::Status runRoot(Command&, const std::vector<std::string>&) {
  app::CleanupOldBinary();
  return runApp(app::RunOptions{});
}

platform::Status runMode(Command& cmd, std::string_view mode) {
  bool no_tray = cmd.GetBool("no-tray");
  app::RunOptions opts = buildRunOptions(cmd, mode);
  opts.NoTray = no_tray;
  app::CleanupOldBinary();
  return runApp(opts);
}

void addAppCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "app", "Launch the system tray application",
      "Start quorvex as a system tray application with a web dashboard for configuration and control.");
  c->action = runRoot;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
