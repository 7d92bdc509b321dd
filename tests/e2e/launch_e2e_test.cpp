// launch claude against a fake `claude` on PATH: the tool's environment and
// arguments, its exit status, signals handed on, and a missing tool.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_util.h"
#include "fakes/fake_server.h"

namespace quorvex::e2e {
namespace {

// Records its environment (as exec'd, duplicates included) and arguments,
// then acts on its first argument.
constexpr char kFakeClaude[] = R"(#!/bin/sh
tr '\0' '\n' < /proc/$$/environ > "$CLAUDE_REPORT_DIR/env"
: > "$CLAUDE_REPORT_DIR/args"
for a in "$@"; do printf '%s\n' "$a" >> "$CLAUDE_REPORT_DIR/args"; done
case "$1" in
  exit) exit "$2" ;;
  kill) kill -KILL $$ ;;
  wait)
    trap 'echo INT > "$CLAUDE_REPORT_DIR/signal"; exit 7' INT
    trap 'echo TERM > "$CLAUDE_REPORT_DIR/signal"; exit 9' TERM
    : > "$CLAUDE_REPORT_DIR/ready"
    while :; do sleep 0.05; done ;;
esac
exit 0
)";

class LaunchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    bin_.Write("claude", kFakeClaude, std::filesystem::perms::owner_all);
  }

  // Settings the in-process application accepts connect mode with.
  void WriteSettings(const std::string& extra) {
    home_.Write(".quorvex/config.toml", "coordinator_url = \"" + coordinator_.URL() + "\"\n" +
                                            "ollama_url = \"http://127.0.0.1:9\"\n" + "privacy_accepted = true\n" +
                                            "model = \"m1\"\n" + "opus_model = \"big\"\n" + "dashboard_port = " +
                                            std::to_string(FreePort()) + "\n" + extra);
  }

  std::vector<std::string> Env(bool with_claude = true) const {
    auto env = BaseEnv(home_.path(), with_claude ? bin_.path() : no_claude_.path());
    env.push_back("CLAUDE_REPORT_DIR=" + report_.path());
    return env;
  }

  std::string Report(const std::string& name) const { return ReadFileOr(report_.path() + "/" + name); }

  fakes::FakeServer coordinator_;
  TempDir home_, report_;
  BinDir bin_{"tr", "sleep"};  // the fake tool and what it runs
  BinDir no_claude_;
  int port_ = 0;
};

TEST_F(LaunchE2E, ToolSeesEachVariableOnceWithLauncherValuesAndItsArguments) {
  WriteSettings("token = \"tok\"\n");
  auto env = Env();
  env.push_back("ANTHROPIC_BASE_URL=http://127.0.0.1:1");
  env.push_back("ANTHROPIC_API_KEY=sk-of-the-user");
  env.push_back("ANTHROPIC_BASE_URL=http://127.0.0.1:2");
  Child c({"launch", "claude", "first", "-p", std::to_string(port_), "--", "--resume", "a b"}, env);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_EQ(Report("args"), "first\n--resume\na b\n");

  std::vector<std::string> anthropic;
  std::istringstream lines(Report("env"));
  bool home_seen = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ANTHROPIC_")) anthropic.push_back(line);
    home_seen = home_seen || line == "HOME=" + home_.path();
  }
  EXPECT_TRUE(home_seen) << "the rest of the environment is inherited";
  ASSERT_EQ(anthropic.size(), 6u) << Report("env");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(anthropic[0], "ANTHROPIC_BASE_URL=" + url);
  EXPECT_EQ(anthropic[1], "ANTHROPIC_MODEL=network:m1");
  EXPECT_EQ(anthropic[2], "ANTHROPIC_DEFAULT_OPUS_MODEL=network:big");
  EXPECT_EQ(anthropic[3], "ANTHROPIC_DEFAULT_SONNET_MODEL=network:m1");
  EXPECT_EQ(anthropic[4], "ANTHROPIC_DEFAULT_HAIKU_MODEL=network:m1");
  std::smatch m;
  // A gateway token, taken without a question; the user's API key is gone.
  ASSERT_TRUE(std::regex_match(anthropic[5], m, std::regex("ANTHROPIC_AUTH_TOKEN=([a-z]+-[a-z]+)"))) << anthropic[5];
  EXPECT_EQ(m[1].length(), 13);
  EXPECT_NE(c.Err().find("quorvex proxy ready at " + url + "\n"), std::string::npos) << c.Err();
}

TEST_F(LaunchE2E, ExitStatusOfToolIsTheLaunchers) {
  struct Case {
    std::vector<std::string> tool_args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"exit", "3"}, 3},
      {{"exit", "0"}, 0},
      {{"kill"}, 255},  // ended by a signal
  };
  // Without the port flag the settings' port is polled and handed on.
  WriteSettings("token = \"tok\"\nlisten_port = " + std::to_string(port_) + "\n");
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.tool_args));
    std::vector<std::string> args = {"launch", "claude"};
    args.insert(args.end(), tc.tool_args.begin(), tc.tool_args.end());
    Child c(args, Env());
    EXPECT_EQ(c.Wait(), tc.status) << c.Err();
    EXPECT_EQ(c.Err().find("Error:"), std::string::npos) << c.Err();
    EXPECT_EQ(c.Out(), "");
    EXPECT_NE(Report("env").find("ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(port_) + "\n"),
              std::string::npos);
  }
}

TEST_F(LaunchE2E, InterruptAndTerminateReachTheTool) {
  struct Case {
    int sig;
    std::string seen;
    int status;
  };
  const std::vector<Case> cases = {{SIGINT, "INT\n", 7}, {SIGTERM, "TERM\n", 9}};
  WriteSettings("token = \"tok\"\n");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.seen);
    std::filesystem::remove(report_.path() + "/ready");
    std::filesystem::remove(report_.path() + "/signal");
    Child c({"launch", "claude", "--port", std::to_string(port_), "wait"}, Env());
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report_.path() + "/ready"); })) << c.Err();
    c.Signal(tc.sig);
    EXPECT_EQ(c.Wait(), tc.status) << c.Err();
    EXPECT_EQ(Report("signal"), tc.seen);
  }
}

TEST_F(LaunchE2E, MissingToolFailsBeforeAnythingLoadsOrListens) {
  // No token line: loading these settings would ask the coordinator.
  WriteSettings("");
  const auto before = home_.Snapshot();
  Child c({"launch", "claude", "--port", std::to_string(port_)}, Env(/*with_claude=*/false));
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_TRUE(c.Err().starts_with("Error: claude not found in PATH. Install Claude Code first: ")) << c.Err();
  EXPECT_TRUE(coordinator_.Requests().empty());
  EXPECT_FALSE(Listening(port_));
  EXPECT_EQ(home_.Snapshot(), before);
}

}  // namespace
}  // namespace quorvex::e2e
