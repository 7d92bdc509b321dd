// The launcher's pieces: model aliases, the tool's environment and the wait
// for the in-process proxy.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cmd/cmd_env.h"
#include "fakes/fake_server.h"

namespace quorvex::cmd {
namespace {

using namespace std::chrono_literals;

TEST(Launch, ModelAliasesFromSettingsAndFlags) {
  struct Case {
    std::vector<std::string> flags;
    config::Config cfg;
    ModelAliases want;
  };
  config::Config m1;
  m1.Model = "m1";
  m1.OpusModel = "big";
  config::Config all;
  all.Model = "m";
  all.OpusModel = "o";
  all.SonnetModel = "s";
  all.HaikuModel = "h";
  const std::vector<Case> cases = {
      {{}, m1, {"network:m1", "network:big", "network:m1", "network:m1"}},
      {{"--sonnet", "s2"}, m1, {"network:m1", "network:big", "network:s2", "network:m1"}},
      {{"--model", "m9"}, m1, {"network:m9", "network:big", "network:m9", "network:m9"}},
      {{"--opus", "x", "--haiku=y"}, all, {"network:m", "network:x", "network:s", "network:y"}},
      {{"--model="}, all, {"network:m", "network:o", "network:s", "network:h"}},
      {{}, config::Config{}, {"network:", "network:", "network:", "network:"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.flags));
    std::optional<ModelAliases> got;
    std::vector<std::string> args = {"launch", "claude"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    auto r = test_env::RunTree(args, "", [&](Command& root) {
      test_env::At(root, "launch claude").action = [&](Command& cmd, const std::vector<std::string>&) {
        got = resolveModelAliases(cmd, tc.cfg);
        return platform::Status();
      };
    });
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Default, tc.want.Default);
    EXPECT_EQ(got->Opus, tc.want.Opus);
    EXPECT_EQ(got->Sonnet, tc.want.Sonnet);
    EXPECT_EQ(got->Haiku, tc.want.Haiku);
  }
}

TEST(Launch, ToolEnvironmentHasEachNameOnceWithTheLaunchersValue) {
  const std::vector<std::string> inherited = {
      "A=1", "ANTHROPIC_BASE_URL=http://old", "B=2",   "ANTHROPIC_API_KEY=sk-user", "ANTHROPIC_AUTH_TOKEN=tok-user",
      "A=3", "ANTHROPIC_BASE_URL=",           "ANTHROPIC_API_KEY",
  };
  auto env = buildClaudeEnv(inherited, "http://127.0.0.1:12000", {"network:d", "network:o", "network:s", "network:h"});
  const std::vector<std::string> want_tail = {
      "ANTHROPIC_BASE_URL=http://127.0.0.1:12000",  "ANTHROPIC_MODEL=network:d",
      "ANTHROPIC_DEFAULT_OPUS_MODEL=network:o",     "ANTHROPIC_DEFAULT_SONNET_MODEL=network:s",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL=network:h",
  };
  ASSERT_EQ(env.size(), 2u + want_tail.size() + 1);
  EXPECT_EQ(env[0], "B=2");
  EXPECT_EQ(env[1], "A=3");
  for (size_t i = 0; i < want_tail.size(); ++i) EXPECT_EQ(env[2 + i], want_tail[i]);
  // The placeholder as a gateway token; no API key at all, not even the user's.
  EXPECT_TRUE(env.back().starts_with("ANTHROPIC_AUTH_TOKEN=")) << env.back();
  EXPECT_NE(env.back(), "ANTHROPIC_AUTH_TOKEN=tok-user");
  std::set<std::string> names;
  for (const auto& e : env) EXPECT_TRUE(names.insert(e.substr(0, e.find('='))).second) << e;
  EXPECT_FALSE(names.contains("ANTHROPIC_API_KEY"));
}

class WaitForProxy : public ::testing::Test {
 protected:
  std::string url() const { return server_.URL(); }
  fakes::FakeServer server_;
  AppOutcome outcome_;
};

TEST_F(WaitForProxy, KeepsPollingUntilTheFirst200) {
  server_.On("GET", "/health",
             fakes::Sequence({fakes::Respond(503, "starting"), fakes::Respond(503, "starting"),
                              fakes::Respond(200, R"({"status":"ok"})")}));
  EXPECT_TRUE(waitForProxy(url(), 10s, outcome_, 10ms));
  EXPECT_EQ(server_.Count("/health"), 3u);
}

TEST_F(WaitForProxy, ApplicationEndingFirstIsReported) {
  // The poll hangs; the application's end must not wait for it.
  server_.On("GET", "/health", fakes::Hang());
  std::thread end([this] {
    ASSERT_TRUE(server_.WaitFor("/health", 1));
    outcome_.Put(platform::Fail("load config: read config: boom"));
  });
  auto st = waitForProxy(url(), 20s, outcome_, 10ms);
  end.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proxy exited: load config: read config: boom");

  AppOutcome ended_fine;
  ended_fine.Put({});
  auto st2 = waitForProxy(url(), 20s, ended_fine, 10ms);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().message().starts_with("proxy exited: ")) << st2.error().message();
}

TEST_F(WaitForProxy, HangingPollEndsAtTheTimeLimit) {
  server_.On("GET", "/health", fakes::Hang());
  auto st = waitForProxy(url(), 300ms, outcome_, 10ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "timed out waiting for proxy at " + url());
}

TEST_F(WaitForProxy, NothingListeningTimesOut) {
  server_.Stop();
  auto st = waitForProxy("http://127.0.0.1:9", 200ms, outcome_, 10ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "timed out waiting for proxy at http://127.0.0.1:9");
}

}  // namespace
}  // namespace quorvex::cmd
