// The program from the shell: the version flag, errors, help, and the
// headless privacy question of the mode commands.
#include <gtest/gtest.h>

#include "e2e/e2e_util.h"
#include "fakes/fake_server.h"

namespace quorvex::e2e {
namespace {

// Settings whose coordinator is a fake that records every request; without
// a token line, loading them would ask its bootstrap endpoint.
std::string SettingsFor(const std::string& coordinator, const std::string& extra = "") {
  // The token, when a test wants one, comes in extra; the Ollama URL is the same dead loopback
  // address BaseEnv gives its proxies, so no model server is reached.
  return "coordinator_url = \"" + coordinator + "\"\n" + "ollama_url = \"http://127.0.0.1:9\"\n" + extra;
}

TEST(CliE2E, VersionFlagPrintsVersionOnlyAndTouchesNothing) {
  // The flag comes before the command, after it, among other flags or before a positional
  // argument; in each place it wins over everything else on the line.
  const std::vector<std::vector<std::string>> cases = {
      {"-v"},
      {"--version"},
      {"serve", "--version"},
      {"serve", "-v", "--no-tray"},
      {"connect", "-v"},
      {"launch", "claude", "-v"},
      {"login", "-v"},
      {"-v", "both"},
      {"debug", "tools", "--version"},
  };
  fakes::FakeServer coordinator;
  TempDir home;
  home.Write(".quorvex/config.toml", SettingsFor(coordinator.URL()));
  // Taken after the settings are written, so the comparison below sees only what the runs
  // themselves change.
  const auto before = home.Snapshot();
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Child c(args, BaseEnv(home.path()));
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(c.Out(), "quorvex v0.7.0\n");
    EXPECT_EQ(c.Err(), "");
  }
  EXPECT_EQ(home.Snapshot(), before);
  // The settings carry no token, so any loading of them would have reached the fake; no request
  // means the version was printed before the settings were read.
  EXPECT_TRUE(coordinator.Requests().empty());
}

TEST(CliE2E, VersionFlagOnCommandWithoutActionShowsItsHelp) {
  TempDir home;
  // debug has no action of its own, so the flag shows its help rather than the version, still with
  // status 0.
  Child c({"debug", "-v"}, BaseEnv(home.path()));
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(c.Out().starts_with("Diagnostic tools for troubleshooting\n\nUsage:\n  quorvex debug [command]\n"))
      << c.Out();
  // Not even the settings directory is created.
  EXPECT_TRUE(home.Snapshot().empty());
}

TEST(CliE2E, BadCommandLinesExitOneWithError) {
  // An unknown command, unknown short and long flags, a non-numeric port, a malformed boolean and
  // a flag missing its value; the hidden command parses like the rest.
  const std::vector<std::vector<std::string>> cases = {
      {"nosuch"},
      {"serve", "--bogus"},
      {"connect", "-x"},
      {"connect", "--port", "eleven"},
      {"connect", "--no-tray=perhaps"},
      {"mock-ollama", "--port"},
  };
  TempDir home;
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Child c(args, BaseEnv(home.path()));
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_TRUE(c.Err().starts_with("Error: ")) << c.Err();
    EXPECT_EQ(c.Out(), "");
  }
  EXPECT_TRUE(home.Snapshot().empty());
}

TEST(CliE2E, HelpAndCompletionLeaveOutHiddenCommand) {
  TempDir home;
  Child help({"--help"}, BaseEnv(home.path()));
  EXPECT_EQ(help.Wait(), 0);
  // The exact listing line, spacing included, so a change to the help layout breaks this check.
  EXPECT_NE(help.Out().find("\n  connect     Start in user proxy mode\n"), std::string::npos) << help.Out();
  EXPECT_EQ(help.Out().find("mock-ollama"), std::string::npos);
  Child bash({"completion", "bash"}, BaseEnv(home.path()));
  EXPECT_EQ(bash.Wait(), 0);
  EXPECT_NE(bash.Out().find("complete -F _quorvex quorvex"), std::string::npos);
  EXPECT_EQ(bash.Out().find("mock-ollama"), std::string::npos);
  // Hidden from the listings, but there.
  Child mock({"mock-ollama", "--help"}, BaseEnv(home.path()));
  EXPECT_EQ(mock.Wait(), 0);
  EXPECT_TRUE(mock.Out().starts_with("Start a mock Ollama server for testing\n")) << mock.Out();
}

// No newline at the end: the prompt waits on the same line, so the output must end exactly here.
constexpr char kQuestion[] = "Do you accept and wish to continue? [y/N]: ";

TEST(CliE2E, HeadlessConnectRefusedAtEndOfInputStartsNothing) {
  TempDir home;
  home.Write(".quorvex/config.toml", SettingsFor("http://127.0.0.1:9", "token = \"tok\"\n"));
  const auto before = home.Snapshot();
  int port = FreePort();
  // An empty input string closes stdin at once, so the answer read is end of input, which counts
  // as a refusal and exits 1.
  Child c({"connect", "--port", std::to_string(port)}, BaseEnv(home.path()), "");
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_TRUE(c.Out().starts_with("=== Privacy Notice ===\n\n")) << c.Out();
  EXPECT_TRUE(c.Out().ends_with(kQuestion)) << c.Out();
  EXPECT_TRUE(c.Err().starts_with("Error: privacy notice not accepted\nUsage:\n  quorvex connect [flags]\n"))
      << c.Err();
  EXPECT_EQ(home.Snapshot(), before);
  // Nothing was started: the refusal comes before the proxy binds its port.
  EXPECT_FALSE(Listening(port));
}

TEST(CliE2E, HeadlessConnectAcceptedServesHealthAndStoresGivenFlags) {
  TempDir home;
  // The dashboard gets a port of its own, so it cannot collide with the proxy's port picked next.
  home.Write(".quorvex/config.toml", SettingsFor("http://127.0.0.1:9", "token = \"tok\"\n") +
                                         "dashboard_port = " + std::to_string(FreePort()) + "\n");
  int port = FreePort();
  // A display is present, but --no-tray still makes the run headless.
  auto env = BaseEnv(home.path());
  env.push_back("DISPLAY=:99");
  Child c({"connect", "--no-tray", "-p", std::to_string(port), "--model", "m7"}, env, "yes\n");
  // Stops the test if the proxy never answers, since every later check needs the running process.
  ASSERT_TRUE(WaitHealthy("http://127.0.0.1:" + std::to_string(port) + "/health")) << c.Err();
  EXPECT_TRUE(c.Out().ends_with(kQuestion)) << c.Out();
  // The settings are saved with the mode switch.
  const std::string file = home.path() + "/.quorvex/config.toml";
  // Polled, because the file may be written after /health already answers.
  EXPECT_TRUE(Eventually([&] { return ReadFileOr(file).find("mode = \"connect\"") != std::string::npos; }));
  std::string saved = ReadFileOr(file);
  EXPECT_NE(saved.find("privacy_accepted = true\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("listen_port = " + std::to_string(port) + "\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("model = \"m7\"\n"), std::string::npos) << saved;
  // Not given, so the settings' own values stay.
  EXPECT_NE(saved.find("coordinator_url = \"http://127.0.0.1:9\"\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("token = \"tok\"\n"), std::string::npos) << saved;
  // Signals end the process at once until the switch has returned.
  ASSERT_TRUE(c.WaitCatching(SIGTERM));
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(c.Err().find("Shutting down..."), std::string::npos) << c.Err();
}

TEST(CliE2E, HeadlessConnectOnATakenPortSaysSo) {
  fakes::FakeServer holder;  // holds the port
  TempDir home;
  // privacy_accepted is already true, so no question is asked and no input is given.
  home.Write(".quorvex/config.toml", SettingsFor("http://127.0.0.1:9", "token = \"tok\"\nprivacy_accepted = true\n") +
                                         "dashboard_port = " + std::to_string(FreePort()) + "\n");
  const std::string port = std::to_string(holder.Port());
  Child c({"connect", "--no-tray", "-p", port}, BaseEnv(home.path()));
  const std::string line = "Connect mode error: listen tcp 127.0.0.1:" + port + ": bind: address already in use\n";
  // The bind error is reported on stderr while the process stays up, as the later SIGTERM and
  // status 0 show.
  EXPECT_TRUE(Eventually([&] { return c.Err().find(line) != std::string::npos; })) << c.Err();
  ASSERT_TRUE(c.WaitCatching(SIGTERM));
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace quorvex::e2e
