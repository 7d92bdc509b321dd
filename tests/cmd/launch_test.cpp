// The launcher's pieces: model aliases, the tool's environment, the wait
// for the in-process proxy, the log of a launch and whose proxy answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// Standard error redirected into a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return test_env::ReadFileOr(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(LaunchLog, TerminalUntilTheToolStartsThenOnlyTheFileWhichStaysSmall) {
  const std::string dir = test_env::SettingsDir() + "/launch-log-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/launch.log";
  std::ofstream(path) << "from the last launch\n";
  std::ofstream(path + ".1") << "older still\n";
  {
    StderrCapture terminal(dir + "/stderr");
    LaunchLog log(path, 100);
    ASSERT_TRUE(log.Open());
    EXPECT_EQ(test_env::ReadFileOr(path), "");
    EXPECT_FALSE(std::filesystem::exists(path + ".1"));
    EXPECT_TRUE(log.Write("before the tool\n"));
    log.LeaveTerminal();
    EXPECT_TRUE(log.Write("while it runs\n"));
    EXPECT_EQ(terminal.text(), "before the tool\n");
    EXPECT_EQ(test_env::ReadFileOr(path), "before the tool\nwhile it runs\n");

    // Past the cap the file moves aside and a new one begins.
    const std::string line(40, 'x');
    for (int i = 0; i < 5; ++i) log.Write(line + std::to_string(i) + "\n");
    EXPECT_EQ(test_env::ReadFileOr(path), line + "3\n" + line + "4\n");
    EXPECT_EQ(test_env::ReadFileOr(path + ".1"), line + "1\n" + line + "2\n");
    // One entry larger than the file may be is cut to fit.
    log.Write(std::string(500, 'y') + "\n");
    EXPECT_LE(std::filesystem::file_size(path), 100u);
    EXPECT_TRUE(test_env::ReadFileOr(path).ends_with("... (truncated)\n"));
    EXPECT_EQ(terminal.text(), "before the tool\n");

    // Without a file the terminal still gets the entries before the tool.
    LaunchLog none(dir + "/missing-dir/launch.log");
    EXPECT_FALSE(none.Open());
    EXPECT_TRUE(none.Write("still fine\n"));
    EXPECT_EQ(terminal.text(), "before the tool\nstill fine\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

}

TEST(LaunchPort, TakenPortAndWhoseListenerItIs) {
  fakes::FakeServer ours;
  EXPECT_FALSE(portFree(ours.Port()));
  EXPECT_TRUE(listenerIsOurs(ours.Port()));

  // A listener of another process on a port that was free.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(1);
    }
    uint16_t port = ntohs(a.sin_port);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  uint16_t theirs = 0;
  ASSERT_EQ(::read(ready[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  ::close(ready[0]);
  EXPECT_FALSE(portFree(theirs));
  EXPECT_FALSE(listenerIsOurs(theirs));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quorvex::cmd
