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
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "cmd/cmd_env.h"
#include "cmd/launch_port.h"
#include "platform/process.h"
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

// Where a listener binds: 127.0.0.1 unless given.
struct ListenOn {
  int family = AF_INET;
  const char* addr = "127.0.0.1";
  bool v6only = false;
};

// A listener on a free port of an address in a child process, which may take
// other user ids and become another program (keeping the socket) before it
// counts as ready. Killed with the object.
class ListenerChild {
 public:
  ListenerChild(const std::string& exec, uid_t uid, ListenOn on = {}) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::socket(on.family, SOCK_STREAM, 0);  // kept across the exec
      sockaddr_storage ss{};
      socklen_t len = sizeof(sockaddr_in);
      if (on.family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, on.addr, &a.sin_addr);
      } else {
        int v6only = on.v6only ? 1 : 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, on.addr, &a.sin6_addr);
        len = sizeof(sockaddr_in6);
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::_exit(1);
      }
      if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(1);
      uint16_t port = ntohs(on.family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                                 : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
      (void)!::write(ready[1], &port, sizeof port);
      // The end of the pipe tells the parent that the child is what it is
      // going to be: at the exec, or here.
      if (!exec.empty()) {
        ::execl(exec.c_str(), exec.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(1);
      }
      ::close(ready[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    uint16_t port = 0;
    char more = 0;
    if (pid_ > 0 && ::read(ready[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port) &&
        ::read(ready[0], &more, 1) == 0) {
      port_ = port;
    }
    ::close(ready[0]);
  }
  ~ListenerChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Who holds a port this launch could not bind, and how it is named. None of
// these children answers HTTP: a quorvex among them is asked, and found not
// to be a proxy; the others are never asked anything.
TEST(LaunchPort, WhoHoldsThePort) {
  auto sleep = platform::process::LookPath("sleep");
  ASSERT_TRUE(sleep);
  const std::string dir = test_env::SettingsDir() + "/port-holder-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string named_quorvex = dir + "/quorvex";
  std::filesystem::copy_file(*sleep, named_quorvex);

  const std::string not_proxy = "a quorvex dashboard or other server that is not a proxy (process {pid})";
  struct Case {
    std::string name;
    std::string exec;  // empty: this test program, like a quorvex run of the same file
    uid_t uid;
    ListenOn on;
    PortHolder::Kind want;
    std::string what;  // {pid}: the child's
  };
  const std::vector<Case> cases = {
      {"the same executable", "", 0, {}, PortHolder::kRefused, not_proxy},
      {"an executable named quorvex", named_quorvex, 0, {}, PortHolder::kRefused, not_proxy},
      {"another program", *sleep, 0, {}, PortHolder::kRefused, "another program (process {pid}, \"sleep\")"},
      // Its socket is this user's, but its process another's: not looked into.
      {"the same executable run by another user", "", 65534, {}, PortHolder::kRefused, "another program"},
      // It takes 127.0.0.1's connections too, and no quorvex proxy listens so.
      {"the same executable on every address", "", 0, {AF_INET, "0.0.0.0"}, PortHolder::kRefused, not_proxy},
      {"another program on every IPv6 address, dual-stack", *sleep, 0, {AF_INET6, "::"}, PortHolder::kRefused,
       "another program (process {pid}, \"sleep\")"},
      // Connections to 127.0.0.1 never reach it.
      {"another program on IPv6 only", *sleep, 0, {AF_INET6, "::", true}, PortHolder::kLeft, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.uid != 0 && ::geteuid() != 0) continue;  // only root can take another user's ids
    ListenerChild child(tc.exec, tc.uid, tc.on);
    if (child.port() == 0 && tc.on.family == AF_INET6) continue;  // a machine without IPv6
    ASSERT_NE(child.port(), 0);
    PortHolder got = judgePortHolder(child.port(), 300ms);
    EXPECT_EQ(got.kind, tc.want);
    std::string what = tc.what;
    if (auto at = what.find("{pid}"); at != std::string::npos) what.replace(at, 5, std::to_string(child.pid()));
    EXPECT_EQ(got.what, what);
  }

  int free_port = 0;
  {
    fakes::FakeServer gone;
    free_port = gone.Port();
  }
  EXPECT_EQ(judgePortHolder(free_port, 300ms).kind, PortHolder::kLeft);
}

// Only the proxy's own health answer counts: a quorvex's dashboard answers
// 404 there, and nothing may hold the launch past the limit.
TEST(LaunchPort, AnswersAsProxyOnlyWithTheProxysHealth) {
  struct Case {
    std::string name;
    fakes::Route health;
    bool want;
  };
  const std::vector<Case> cases = {
      {"the proxy's answer", fakes::Respond(200, R"({"status":"ok"})"), true},
      {"a dashboard's 404", fakes::Respond(404, "404 page not found\n", "text/plain; charset=utf-8"), false},
      {"another body", fakes::Respond(200, R"({"status":"ok","more":1})"), false},
      {"another type", fakes::Respond(200, R"({"status":"ok"})", "text/plain"), false},
      {"a status other than 200", fakes::Respond(503, R"({"status":"ok"})"), false},
      {"no answer", fakes::Hang(), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakes::FakeServer server;
    server.On("", "/health", tc.health);
    EXPECT_EQ(answersAsProxy(server.Port(), 300ms), tc.want);
  }
}

// What may lie at ~/.quorvex/launch.log, or be ~/.quorvex itself, that the
// log must not write, follow, empty or wait on.
TEST(LaunchLog, NeverWritesThroughWhatIsNotItsOwn) {
  const bool root = ::geteuid() == 0;
  const std::string base = test_env::SettingsDir() + "/launch-log-hostile";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  constexpr uid_t kOther = 65534;
  struct Paths {
    std::string dir;     // the directory the log is asked to live in
    std::string target;  // what must stay as it was
  };
  struct Case {
    std::string name;
    std::function<void(const Paths&)> setup;
    std::string why;  // the end of the error
    bool root_only = false;
  };
  auto log_in = [](const Paths& p) { return p.dir + "/launch.log"; };
  // The target becomes an earlier log in the directory (reached through a
  // link at its old place).
  auto inside = [&](const Paths& p) {
    std::filesystem::rename(p.target, log_in(p));
    ::symlink(log_in(p).c_str(), p.target.c_str());
  };
  platform::UniqueFd fifo_reader;
  const std::vector<Case> cases = {
      {"a symbolic link", [&](const Paths& p) { ::symlink(p.target.c_str(), log_in(p).c_str()); },
       "launch.log: is a symbolic link"},
      {"a dangling symbolic link",
       [&](const Paths& p) {
         std::filesystem::remove(p.target);
         ::symlink(p.target.c_str(), log_in(p).c_str());
       },
       "launch.log: is a symbolic link"},
      {"a hard link", [&](const Paths& p) { ::link(p.target.c_str(), log_in(p).c_str()); },
       "launch.log: has other links"},
      {"a FIFO", [&](const Paths& p) { ::mkfifo(log_in(p).c_str(), 0600); }, "launch.log: not a regular file"},
      {"a FIFO with a reader",
       [&](const Paths& p) {
         ::mkfifo(log_in(p).c_str(), 0600);
         fifo_reader = platform::UniqueFd(::open(log_in(p).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       },
       "launch.log: not a regular file"},
      {"a file of another user",
       [&](const Paths& p) {
         inside(p);
         (void)!::chown(log_in(p).c_str(), kOther, kOther);
       },
       "launch.log: owned by another user", true},
      {"a directory of another user",
       [&](const Paths& p) {
         inside(p);
         (void)!::chown(p.dir.c_str(), kOther, kOther);
       },
       "launch-dir: owned by another user", true},
      {"a directory that others may write",
       [&](const Paths& p) {
         inside(p);
         ::chmod(p.dir.c_str(), 0770);
       },
       "launch-dir: writable by group or others"},
      {"a world-writable sticky directory",
       [&](const Paths& p) {
         inside(p);
         ::chmod(p.dir.c_str(), 01777);
       },
       "launch-dir: writable by group or others"},
      {"a link of another user to a directory of ours",
       [&](const Paths& p) {
         inside(p);
         std::filesystem::rename(p.dir, p.dir + "-real");
         ::symlink((p.dir + "-real").c_str(), p.dir.c_str());
         (void)!::lchown(p.dir.c_str(), kOther, kOther);
       },
       "launch-dir: owned by another user", true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.root_only && !root) continue;  // only root can give a file away
    const std::string top = base + "/" + std::to_string(n++);
    Paths p{top + "/launch-dir", top + "/target"};
    std::filesystem::create_directories(p.dir);
    ::chmod(p.dir.c_str(), 0700);
    std::ofstream(p.target) << "precious\n";
    ::chmod(p.target.c_str(), 0644);
    tc.setup(p);
    struct stat before {};
    const bool existed = ::stat(p.target.c_str(), &before) == 0;

    LaunchLog log(log_in(p));
    auto opened = log.Open();  // must not wait on a FIFO
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message().ends_with(tc.why)) << opened.error().message();
    log.LeaveTerminal();
    log.Write("a line\n");

    struct stat after {};
    ASSERT_EQ(::stat(p.target.c_str(), &after) == 0, existed) << "the dangling link's target was made";
    if (existed) {
      EXPECT_EQ(test_env::ReadFileOr(p.target), "precious\n");
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
  }

  // A link of ours to a private directory of ours is followed.
  const std::string real = base + "/ours-real";
  std::filesystem::create_directories(real);
  ::chmod(real.c_str(), 0700);
  ::symlink(real.c_str(), (base + "/ours").c_str());
  LaunchLog linked(base + "/ours/launch.log");
  EXPECT_TRUE(linked.Open());
}

TEST(LaunchLog, TheOlderFileIsReplacedOnlyWhenItIsTheLogsOwn) {
  const std::string dir = test_env::SettingsDir() + "/launch-log-older";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string target = test_env::SettingsDir() + "/launch-log-older-target";
  std::ofstream(target) << "precious\n";
  const std::string path = dir + "/launch.log";
  ASSERT_EQ(::symlink(target.c_str(), (path + ".1").c_str()), 0);

  LaunchLog log(path, 100);
  ASSERT_TRUE(log.Open());
  log.LeaveTerminal();
  const std::string line(40, 'x');
  for (int i = 0; i < 4; ++i) log.Write(line + std::to_string(i) + "\n");
  // The file began again in place; the link was neither followed nor moved.
  EXPECT_EQ(test_env::ReadFileOr(path), line + "2\n" + line + "3\n");
  EXPECT_TRUE(std::filesystem::is_symlink(path + ".1"));
  EXPECT_EQ(test_env::ReadFileOr(target), "precious\n");
}

}  // namespace
}  // namespace quorvex::cmd
