// launch claude against a fake `claude` on PATH: the tool's environment and
// arguments, its exit status, signals handed on, a missing tool, a port held
// by another program or by a running quorvex proxy (and what happens when
// that one leaves the port while the tool runs), the notice never accepted,
// and the log kept out of the tool's terminal (also under a pseudo-terminal,
// with tmux) and out of what is not its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

#include "e2e/e2e_util.h"
#include "platform/files.h"
#include "fakes/fake_ollama_chat.h"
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
  ask)
    # One request for a local model, answered whole.
    curl -s -X POST "$ANTHROPIC_BASE_URL/v1/messages" -H 'Content-Type: application/json' \
      -d '{"model":"qwen3:8b","max_tokens":16,"messages":[{"role":"user","content":"hi"}]}' \
      > "$CLAUDE_REPORT_DIR/answer" ;;
  screen)
    # A full-screen tool: its own screen, cleared, then a request while the
    # screen is up, as the coding tool does when the user sends a prompt.
    printf '\033[?1049h\033[2J\033[H'
    echo "TOOL: asking"
    curl -s -X POST "$ANTHROPIC_BASE_URL/v1/messages" -H 'Content-Type: application/json' \
      -d '{"model":"qwen3:8b","max_tokens":16,"stream":true,"messages":[{"role":"user","content":"hi"}]}' \
      > "$CLAUDE_REPORT_DIR/answer"
    echo "TOOL: answered"
    while [ ! -e "$CLAUDE_REPORT_DIR/quit" ]; do sleep 0.05; done ;;
  twice)
    # One request, and another once the test has changed what serves the
    # port; then, as the tool is left to run, until the test ends it.
    ask() {
      curl -s -X POST "$ANTHROPIC_BASE_URL/v1/messages" -H 'Content-Type: application/json' \
        -d '{"model":"qwen3:8b","max_tokens":16,"messages":[{"role":"user","content":"hi"}]}' \
        > "$CLAUDE_REPORT_DIR/answer$1"
    }
    ask 1
    : > "$CLAUDE_REPORT_DIR/asked"
    i=0
    while [ ! -e "$CLAUDE_REPORT_DIR/go" ]; do sleep 0.05; i=$((i + 1)); [ $i -lt 1200 ] || exit 2; done
    ask 2 ;;
  meet)
    # One request, then, as the tool is left to run, until the test lets it
    # end: launches that run at once overlap.
    curl -s -X POST "$ANTHROPIC_BASE_URL/v1/messages" -H 'Content-Type: application/json' \
      -d '{"model":"qwen3:8b","max_tokens":16,"messages":[{"role":"user","content":"hi"}]}' \
      > "$CLAUDE_REPORT_DIR/answer"
    : > "$CLAUDE_REPORT_DIR/asked"
    i=0
    while [ ! -e "$CLAUDE_REPORT_DIR/go" ]; do sleep 0.05; i=$((i + 1)); [ $i -lt 1200 ] || exit 2; done ;;
  wait)
    trap 'echo INT > "$CLAUDE_REPORT_DIR/signal"; exit 7' INT
    trap 'echo TERM > "$CLAUDE_REPORT_DIR/signal"; exit 9' TERM
    : > "$CLAUDE_REPORT_DIR/ready"
    while :; do sleep 0.05; done ;;
esac
exit 0
)";

// A program that is not quorvex listening on 127.0.0.1:port, run by this
// user or, given its id, by another; it tells whether a connection came.
// Killed with the object.
class ListenerProcess {
 public:
  ListenerProcess(int port, uid_t uid) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe in the child of a threaded process.
      if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(1);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) ::_exit(1);
      char c = 'L';
      (void)!::write(pipe[1], &c, 1);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) > 0) {
        c = 'C';
        (void)!::write(pipe[1], &c, 1);
      }
      ::pause();
      ::_exit(0);
    }
    ::close(pipe[1]);
    told_ = platform::UniqueFd(pipe[0]);
    char c = 0;
    ok_ = pid_ > 0 && ::read(told_.get(), &c, 1) == 1 && c == 'L';
  }
  ~ListenerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Whether a connection came (waiting, or come and gone).
  bool Connected() const {
    pollfd p{told_.get(), POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 0) > 0 && ::read(told_.get(), &c, 1) == 1 && c == 'C';
  }

 private:
  pid_t pid_ = -1;
  platform::UniqueFd told_;
  bool ok_ = false;
};

class LaunchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    NewPort();
    bin_.Write("claude", kFakeClaude, std::filesystem::perms::owner_all);
  }

  // A port of its own for each launch: one given back between launches may
  // be taken meanwhile by any program on the machine, a connection's source
  // port included.
  void NewPort() { port_ = FreePort(); }

  // Settings the in-process application accepts connect mode with.
  void WriteSettings(const std::string& extra, const std::string& ollama_url = "http://127.0.0.1:9",
                     bool accepted = true) {
    dashboard_port_ = FreePort();
    home_.Write(".quorvex/config.toml", "coordinator_url = \"" + coordinator_.URL() + "\"\n" + "ollama_url = \"" +
                                            ollama_url + "\"\n" + (accepted ? "privacy_accepted = true\n" : "") +
                                            "model = \"m1\"\n" + "opus_model = \"big\"\n" + "dashboard_port = " +
                                            std::to_string(dashboard_port_) + "\n" + extra);
  }
  std::string LogPath() const { return home_.path() + "/.quorvex/launch.log"; }

  std::vector<std::string> Env(bool with_claude = true) const {
    auto env = BaseEnv(home_.path(), with_claude ? bin_.path() : no_claude_.path());
    env.push_back("CLAUDE_REPORT_DIR=" + report_.path());
    return env;
  }

  std::string Report(const std::string& name) const { return ReadFileOr(report_.path() + "/" + name); }

  // `quorvex connect` on the port with these settings, its proxy and
  // dashboard listening.
  std::unique_ptr<Child> StartConnect(int port) const {
    const std::vector<std::string> args = {"connect", "--no-tray", "--port", std::to_string(port)};
    auto running = std::make_unique<Child>(args, Env());
    EXPECT_TRUE(Eventually([&] { return Listening(port) && Listening(dashboard_port_); })) << running->Err();
    // Until then SIGTERM ends it at once, with 143.
    EXPECT_TRUE(running->WaitCatching(SIGTERM)) << running->Err();
    return running;
  }

  // Standard error's lines without the log's time prefix.
  static std::vector<std::string> WithoutTimes(const std::string& err) {
    static const std::regex time(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) out.push_back(std::regex_replace(line, time, ""));
    return out;
  }

  fakes::FakeServer coordinator_;
  TempDir home_, report_;
  BinDir bin_{"tr", "sleep", "curl"};  // the fake tool and what it runs
  BinDir no_claude_;
  int port_ = 0;
  int dashboard_port_ = 0;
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
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.tool_args));
    NewPort();
    // Without the port flag the settings' port is polled and handed on.
    WriteSettings("token = \"tok\"\nlisten_port = " + std::to_string(port_) + "\n");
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
    NewPort();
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

namespace quorvex::e2e {
namespace {

// The proxy's log lines while the tool runs: none on the terminal, all in
// the launch's log file (begun afresh, owner-only).
TEST_F(LaunchE2E, LogGoesToAFileWhileTheToolRuns) {
  fakes::FakeServer ollama_server;
  fakes::FakeOllamaChat ollama(ollama_server);
  ollama.Script({.lines = {fakes::ChatLine("Hello from the fake"), fakes::ChatDoneLine(4)}});
  WriteSettings("token = \"tok\"\n", ollama_server.URL());
  home_.Write(".quorvex/launch.log", "a line of the last launch\n");
  Child c({"launch", "claude", "--port", std::to_string(port_), "ask"}, Env());
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_NE(Report("answer").find(R"("content":[{"type":"text","text":"Hello from the fake"}])"), std::string::npos)
      << Report("answer");

  // The terminal's last line says where the log is; nothing follows it.
  const std::string where = "While Claude Code runs, the quorvex log goes to " + LogPath() +
                            " and the dashboard at http://127.0.0.1:" + std::to_string(dashboard_port_) + "\n";
  ASSERT_TRUE(c.Err().ends_with(where)) << c.Err();
  EXPECT_EQ(c.Err().find("Passthrough"), std::string::npos) << c.Err();
  const std::string log = ReadFileOr(LogPath());
  EXPECT_EQ(log.find("a line of the last launch"), std::string::npos) << log;
  EXPECT_NE(log.find("quorvex proxy ready at"), std::string::npos) << log;
  EXPECT_NE(log.find("Passthrough to local Ollama: model=\"qwen3:8b\"\n"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What holds the port and is not a quorvex proxy of this user: the launch
// stops at once, the tool is not started, and the holder is not asked
// anything unless it is a quorvex of ours.
TEST_F(LaunchE2E, PortHeldByWhatIsNotOurProxyStopsAtOnce) {
  // Another proxy: it would answer /health and the tool's requests with
  // settings that are not this launch's.
  fakes::FakeServer other;
  other.On("GET", "/health", fakes::Respond(200, R"({"status":"ok"})"));
  WriteSettings("token = \"tok\"\n");
  // A quorvex of this user whose dashboard, not its proxy, is on the port.
  std::unique_ptr<Child> running = StartConnect(FreePort());
  struct Case {
    std::string name;
    int port;
    std::string what;
  } cases[] = {
      {"another program", other.Port(), "another program (process " + std::to_string(::getpid()) + ", \"test_e2e\")"},
      {"a quorvex's dashboard", dashboard_port_,
       "a quorvex dashboard or other server that is not a proxy (process " + std::to_string(running->pid()) + ")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string port = std::to_string(tc.port);
    Child c({"launch", "claude", "--port", port}, Env());
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_TRUE(c.Err().starts_with("Error: port " + port + " is in use by " + tc.what +
                                    ": stop it, or pass another port with --port\n"))
        << c.Err();
    EXPECT_EQ(Report("args"), "<missing>") << "the tool was started";
  }
  EXPECT_EQ(other.Count("/health"), 0u);
}

// Whether a quorvex proxy (anyone's) answers on port, as seen from here.
bool ProxyAnswers(int port) {
  platform::http::Client client(platform::http::ClientOptions{.timeout = 3s});
  auto resp = client.Get(platform::Context(), "http://127.0.0.1:" + std::to_string(port) + "/health");
  if (!resp) return false;
  auto body = platform::ReadAll(**resp, 64);
  bool proxy = (*resp)->status() == 200 && body && *body == R"({"status":"ok"})";
  (*resp)->Close();
  return proxy;
}

// A port the application cannot listen on, from the settings or the flag:
// the launch says so at once rather than waiting for a proxy that never
// comes, and the tool is not started. Settings of -1 and 0 point the tool
// at the default port, which the user's own quorvex may serve on this
// machine: then the launch rightly uses it.
TEST_F(LaunchE2E, PortNobodyCanListenOnStopsAtOnce) {
  const std::string settings_hint = " (the settings' listen_port: set another or pass --port)";
  constexpr int kDefaultPort = 11435;
  struct Case {
    std::string settings;
    std::vector<std::string> flags;
    std::string error;
    bool falls_back = false;  // to the default port
  } cases[] = {
      {"listen_port = -1\n", {}, "listen tcp: address 127.0.0.1:-1: invalid port" + settings_hint, true},
      {"listen_port = 0\n", {}, "listen tcp: address 127.0.0.1:0: invalid port" + settings_hint, true},
      {"listen_port = 70000\n", {}, "listen tcp: address 127.0.0.1:70000: invalid port" + settings_hint},
      {"", {"--port", "70000"}, "listen tcp: address 127.0.0.1:70000: invalid port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.settings + (tc.flags.empty() ? "" : tc.flags[1]));
    std::filesystem::remove(report_.path() + "/args");
    WriteSettings("token = \"tok\"\n" + tc.settings);
    std::vector<std::string> args = {"launch", "claude"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    args.insert(args.end(), {"exit", "0"});
    const bool proxy_on_default = tc.falls_back && ProxyAnswers(kDefaultPort);
    Child c(args, Env());
    const auto status = c.Wait();
    const std::string reused = "Claude Code uses the quorvex proxy already running on port " +
                               std::to_string(kDefaultPort) + " (process ";
    if (c.Err().find(reused) != std::string::npos) {
      EXPECT_TRUE(proxy_on_default) << "reused what is not a proxy: " << c.Err();
      EXPECT_EQ(status, 0) << c.Err();
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(c.Err().starts_with("Error: proxy failed to start: " + tc.error + "\n")) << c.Err();
    EXPECT_EQ(Report("args"), "<missing>") << "the tool was started";
  }
}

TEST_F(LaunchE2E, RunningQuorvexOnThePortServesTheTool) {
  fakes::FakeServer ollama_server;
  fakes::FakeOllamaChat ollama(ollama_server);
  ollama.Script({.lines = {fakes::ChatLine("Hello from the fake"), fakes::ChatDoneLine(4)}});
  WriteSettings("token = \"tok\"\n", ollama_server.URL());
  const std::string port = std::to_string(port_);
  std::unique_ptr<Child> running = StartConnect(port_);

  Child c({"launch", "claude", "--port", port, "--model", "m9", "ask"}, Env());
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_NE(Report("answer").find("Hello from the fake"), std::string::npos) << Report("answer");
  // The request went through the running proxy, and the tool asked for the
  // model of this launch.
  EXPECT_TRUE(running->WaitErr("Passthrough to local Ollama")) << running->Err();
  EXPECT_NE(Report("env").find("ANTHROPIC_MODEL=network:m9\n"), std::string::npos) << Report("env");
  // The launcher's whole terminal: what applies to that proxy, where its log
  // is, and nothing from an application of its own that could not listen.
  const std::string pid = std::to_string(running->pid());
  const std::vector<std::string> want = {
      "Claude Code uses the quorvex proxy already running on port " + port + " (process " + pid +
          "): --model, --opus, --sonnet and --haiku of this launch apply through Claude Code's model names; "
          "--coordinator and --token do not (that process keeps its own settings)",
      "quorvex proxy ready at http://127.0.0.1:" + port,
      "Launching Claude Code (opus=network:big, sonnet=network:m9, haiku=network:m9)",
      "While Claude Code runs, its requests are logged by process " + pid +
          ", in its dashboard at http://127.0.0.1:" + std::to_string(dashboard_port_),
  };
  EXPECT_EQ(WithoutTimes(c.Err()), want) << c.Err();
}

// Switches a quorvex's mode through its dashboard; what the dashboard
// answered.
int SwitchMode(int dashboard_port, const std::string& mode) {
  platform::http::Client client(platform::http::ClientOptions{.timeout = 20s});
  const std::string url = "http://127.0.0.1:" + std::to_string(dashboard_port) + "/api/mode";
  auto resp = client.Post(platform::Context(), url, "application/json", R"({"mode":")" + mode + R"("})");
  if (!resp) return 0;
  const int status = (*resp)->status();
  (*resp)->Close();
  return status;
}

// The proxy that served the tool leaves the port while the tool runs: this
// launch's own proxy takes the port and serves the tool's next request,
// without a word on the tool's terminal, and its dashboard comes up once the
// process that left lets the dashboard's port go.
TEST_F(LaunchE2E, ReusedProxyThatLeavesThePortIsFollowedByTheLaunchsOwn) {
  fakes::FakeServer ollama_server;
  fakes::FakeOllamaChat ollama(ollama_server);
  ollama.Script({.lines = {fakes::ChatLine("Hello from the fake"), fakes::ChatDoneLine(4)}});
  struct Case {
    std::string name;
    bool process_ends;  // else it is switched off and runs on
  } cases[] = {{"its process ends", true}, {"it is switched off while its process goes on", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    NewPort();
    WriteSettings("token = \"tok\"\n", ollama_server.URL());
    for (const char* name : {"asked", "go", "answer1", "answer2"}) std::filesystem::remove(report_.path() + "/" + name);
    std::unique_ptr<Child> running = StartConnect(port_);
    const std::string pid = std::to_string(running->pid());
    const std::string dashboard = "http://127.0.0.1:" + std::to_string(dashboard_port_);

    Child c({"launch", "claude", "--port", std::to_string(port_), "twice"}, Env());
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report_.path() + "/asked"); })) << c.Err();
    EXPECT_NE(Report("answer1").find("Hello from the fake"), std::string::npos) << Report("answer1");
    EXPECT_TRUE(running->WaitErr("Passthrough to local Ollama")) << running->Err();
    const std::string terminal = c.Err();

    if (tc.process_ends) {
      running->Signal(SIGTERM);
      EXPECT_EQ(running->Wait(), 0) << running->Err();
    } else {
      EXPECT_EQ(SwitchMode(dashboard_port_, "idle"), 200);
    }
    const std::string left = "The quorvex proxy of process " + pid + " no longer serves port " + std::to_string(port_);
    auto logAfterLeft = [&] {
      const std::string log = ReadFileOr(LogPath());
      size_t at = log.find(left);
      return at == std::string::npos ? std::string() : log.substr(at);
    };
    // Taken over once the port has stayed free longer than a restart takes.
    ASSERT_TRUE(Eventually([&] { return logAfterLeft().find("quorvex proxy ready at") != std::string::npos; }, 20s))
        << ReadFileOr(LogPath());
    EXPECT_NE(logAfterLeft().find("quorvex proxy listening on 127.0.0.1:" + std::to_string(port_)), std::string::npos)
        << ReadFileOr(LogPath());
    if (tc.process_ends) {
      EXPECT_NE(logAfterLeft().find("the dashboard at " + dashboard + "\n"), std::string::npos) << logAfterLeft();
    } else {
      // The process that left holds the dashboard's port until it ends.
      EXPECT_NE(logAfterLeft().find("the dashboard at " + dashboard + " once process " + pid +
                                    ", whose dashboard has that port, has ended\n"),
                std::string::npos)
          << logAfterLeft();
      EXPECT_TRUE(running->WaitCatching(SIGTERM));
      running->Signal(SIGTERM);
      EXPECT_EQ(running->Wait(), 0) << running->Err();
    }
    // The dashboard is this launch's: its log has this launch's takeover.
    EXPECT_TRUE(Eventually([&] {
      platform::http::Client client(platform::http::ClientOptions{.timeout = 5s});
      auto resp = client.Get(platform::Context(), dashboard + "/api/logs");
      if (!resp) return false;
      auto body = platform::ReadAll(**resp, 1 << 20);
      (*resp)->Close();
      return body && body->find("no longer serves port") != std::string::npos;
    })) << logAfterLeft();
    EXPECT_NE(logAfterLeft().find("Dashboard available at " + dashboard + "\n"), std::string::npos) << logAfterLeft();

    std::ofstream(report_.path() + "/go") << "";
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    EXPECT_NE(Report("answer2").find("Hello from the fake"), std::string::npos) << Report("answer2");
    EXPECT_NE(logAfterLeft().find("Passthrough to local Ollama"), std::string::npos) << ReadFileOr(LogPath());
    EXPECT_EQ(c.Err(), terminal) << "the terminal is the tool's";
  }
}

// A restart of the reused proxy (a mode switch in its process's dashboard,
// as a settings save does) while a request streams through it: its listener
// is closed while it waits for that request, and the port stays its own.
TEST_F(LaunchE2E, RestartOfTheReusedProxyKeepsThePortWithIt) {
  fakes::FakeServer ollama_server;
  fakes::FakeOllamaChat ollama(ollama_server);
  ollama.Script({.lines = {fakes::ChatLine("Hello from the fake"), fakes::ChatDoneLine(4)}, .hold_after = 1});
  WriteSettings("token = \"tok\"\n", ollama_server.URL());
  std::unique_ptr<Child> running = StartConnect(port_);
  Child c({"launch", "claude", "--port", std::to_string(port_), "twice"}, Env());
  ASSERT_TRUE(ollama.WaitHolding(15s)) << c.Err();

  int switched = 0;
  std::thread restart([&] { switched = SwitchMode(dashboard_port_, "connect"); });
  // The port stays free for as long as the request is held.
  EXPECT_TRUE(Eventually([&] { return !Listening(port_); })) << running->Err();
  std::this_thread::sleep_for(2s);
  ollama.Release();
  restart.join();
  EXPECT_EQ(switched, 200);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report_.path() + "/asked"); })) << c.Err();
  std::ofstream(report_.path() + "/go") << "";
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_NE(Report("answer2").find("Hello from the fake"), std::string::npos) << Report("answer2");

  // Both requests went through the process that restarted, which still
  // serves the port after the launch has ended.
  const std::string err = running->Err();
  const size_t first = err.find("Passthrough to local Ollama");
  EXPECT_NE(err.find("Passthrough to local Ollama", first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("address already in use"), std::string::npos) << err;
  EXPECT_EQ(ReadFileOr(LogPath()).find("no longer serves port"), std::string::npos) << ReadFileOr(LogPath());
  EXPECT_TRUE(ProxyAnswers(port_));
  EXPECT_EQ(::kill(running->pid(), 0), 0) << "its process ended";
}

// Launches started together on a free port: whichever binds it first serves,
// and the other's tool uses that proxy.
TEST_F(LaunchE2E, TwoLaunchesAtOnceBothRunTheirTool) {
  fakes::FakeServer ollama_server;
  fakes::FakeOllamaChat ollama(ollama_server);
  ollama.Script({.lines = {fakes::ChatLine("Hello from the fake"), fakes::ChatDoneLine(4)}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    NewPort();
    WriteSettings("token = \"tok\"\n", ollama_server.URL());
    TempDir reports[2];
    std::vector<std::unique_ptr<Child>> launches;
    for (const auto& report : reports) {
      auto env = BaseEnv(home_.path(), bin_.path());
      env.push_back("CLAUDE_REPORT_DIR=" + report.path());
      launches.push_back(
          std::make_unique<Child>(std::vector<std::string>{"launch", "claude", "--port", std::to_string(port_), "meet"},
                                  env));
    }
    for (const auto& report : reports) {
      EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(report.path() + "/asked"); }))
          << launches[0]->Err() << launches[1]->Err();
      EXPECT_NE(ReadFileOr(report.path() + "/answer").find("Hello from the fake"), std::string::npos);
    }
    int reusing = 0;
    for (const auto& launch : launches) {
      reusing += launch->Err().find("uses the quorvex proxy already running on port") != std::string::npos;
    }
    EXPECT_EQ(reusing, 1) << launches[0]->Err() << launches[1]->Err();
    for (const auto& report : reports) std::ofstream(report.path() + "/go") << "";
    for (auto& launch : launches) EXPECT_EQ(launch->Wait(), 0) << launch->Err();
  }
}

// A port the reused proxy leaves and another program takes: the launcher
// never talks to that program, ends the tool as a forwarded signal would,
// and says why on the terminal once the tool is gone.
TEST_F(LaunchE2E, PortTakenByAnotherProgramWhenTheReusedProxyLeavesEndsTheTool) {
  struct Case {
    std::string name;
    uid_t uid;  // of the program that takes the port; 0: this user
    std::string what;
  } cases[] = {{"a program of this user", 0, "another program (process {pid}, \"test_e2e\")"},
               {"a program of another user", 65534, "another program of another user"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.uid != 0 && ::geteuid() != 0) continue;  // only root can take another user's ids
    NewPort();
    WriteSettings("token = \"tok\"\n");
    std::filesystem::remove(report_.path() + "/ready");
    std::filesystem::remove(report_.path() + "/signal");
    std::unique_ptr<Child> running = StartConnect(port_);
    Child c({"launch", "claude", "--port", std::to_string(port_), "wait"}, Env());
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report_.path() + "/ready"); })) << c.Err();

    // The launcher held still, so that the other program surely comes first.
    c.Signal(SIGSTOP);
    running->Signal(SIGTERM);
    EXPECT_EQ(running->Wait(), 0) << running->Err();
    ListenerProcess taker(port_, tc.uid);
    ASSERT_TRUE(taker.ok());
    c.Signal(SIGCONT);

    EXPECT_EQ(c.Wait(), 1) << c.Err();
    EXPECT_EQ(Report("signal"), "TERM\n");
    std::string what = tc.what;
    if (auto at = what.find("{pid}"); at != std::string::npos) what.replace(at, 5, std::to_string(taker.pid()));
    const std::string why = "Claude Code was stopped: the quorvex proxy of process " + std::to_string(running->pid()) +
                            " stopped serving port " + std::to_string(port_) + ", and " + what + " took the port";
    const auto lines = WithoutTimes(c.Err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), why) << c.Err();
    EXPECT_FALSE(taker.Connected()) << "the launcher talked to it";
  }
}

// Whatever lies at the log's name or is the settings directory, the launch
// writes through none of it, says once that there is no log file, and goes
// on with the tool.
TEST_F(LaunchE2E, LogPlaceNotItsOwnIsLeftAloneAndTheLaunchGoesOn) {
  TempDir victims;
  const std::string target = victims.path() + "/target";
  const std::string dir = home_.path() + "/.quorvex";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string why;
    bool root_only = false;
  };
  const std::vector<Case> cases = {
      {"a symbolic link", [&] { ::symlink(target.c_str(), LogPath().c_str()); },
       "open " + LogPath() + ": is a symbolic link"},
      {"a dangling symbolic link",
       [&] {
         std::filesystem::remove(target);
         ::symlink(target.c_str(), LogPath().c_str());
       },
       "open " + LogPath() + ": is a symbolic link"},
      {"a hard link", [&] { ::link(target.c_str(), LogPath().c_str()); }, "open " + LogPath() + ": has other links"},
      {"a FIFO", [&] { ::mkfifo(LogPath().c_str(), 0600); }, "open " + LogPath() + ": not a regular file"},
      {"a settings directory of another user", [&] { (void)!::chown(dir.c_str(), 65534, 65534); },
       "use " + dir + ": owned by another user", true},
      {"a settings directory others may write", [&] { ::chmod(dir.c_str(), 0775); },
       "use " + dir + ": writable by group or others"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.root_only && ::geteuid() != 0) continue;  // only root can give a directory away
    std::filesystem::remove_all(dir);
    NewPort();
    WriteSettings("token = \"tok\"\n");
    victims.Write("target", "precious\n", std::filesystem::perms(0644));
    tc.setup();

    Child c({"launch", "claude", "--port", std::to_string(port_), "exit", "0"}, Env());
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    EXPECT_NE(Report("args"), "<missing>") << "the tool was not started";
    const std::string warning = "While Claude Code runs, the quorvex log shows only in the dashboard at "
                                "http://127.0.0.1:" +
                                std::to_string(dashboard_port_) + " (no log file: " + tc.why + ")\n";
    const std::string err = c.Err();
    EXPECT_TRUE(err.ends_with(warning)) << err;
    EXPECT_EQ(err.find("no log file"), err.find(warning) + warning.find("no log file")) << "more than one: " << err;
    if (tc.name == "a dangling symbolic link") {
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_EQ(ReadFileOr(target), "precious\n");
      EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644));
    }
    std::filesystem::remove(report_.path() + "/args");
  }
}

TEST_F(LaunchE2E, NoticeNeverAcceptedSaysWhatWorksForThisCommand) {
  WriteSettings("token = \"tok\"\n", "http://127.0.0.1:9", /*accepted=*/false);
  Child c({"launch", "claude", "--port", std::to_string(port_)}, Env());
  ASSERT_TRUE(c.WaitErr("Privacy notice not yet accepted")) << c.Err();
  EXPECT_TRUE(c.WaitErr("Privacy notice not yet accepted: choose Use in the dashboard at http://127.0.0.1:" +
                        std::to_string(dashboard_port_) +
                        " and accept it while this command waits, or run `quorvex connect` once in a terminal, "
                        "accept it there and launch again.\n"))
      << c.Err();
  EXPECT_EQ(c.Err().find("re-run with stdin"), std::string::npos) << c.Err();
  // Still waiting for the acceptance, the tool not started.
  EXPECT_EQ(Report("args"), "<missing>");
}

// A tmux server of its own, killed with everything in it at the end.
class Tmux {
 public:
  explicit Tmux(std::vector<std::string> env) : env_(std::move(env)) {
    auto tmux = platform::process::LookPath("tmux");
    if (!tmux) {
      ADD_FAILURE() << "tmux is not installed (scripts/install-deps installs it)";
      return;
    }
    path_ = *tmux;
    env_.push_back("TERM=xterm-256color");
  }
  ~Tmux() {
    if (!path_.empty()) (void)Run({"kill-server"});
  }
  bool ok() const { return !path_.empty(); }
  // One tmux command; its output.
  std::optional<std::string> Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", dir_.path() + "/socket", "-f", "/dev/null"});
    Child c(Program{path_}, args, env_);
    if (c.Wait() != 0) return std::nullopt;
    return c.Out();
  }

 private:
  TempDir dir_;
  std::vector<std::string> env_;
  std::string path_;
};

TEST_F(LaunchE2E, PaneOfTheToolShowsNoLogLineWhileARequestGoesThrough) {
  fakes::FakeServer ollama_server;
  fakes::FakeOllamaChat ollama(ollama_server);
  ollama.Script({.lines = {fakes::ChatLine("Hello from the fake"), fakes::ChatDoneLine(4)}});
  WriteSettings("token = \"tok\"\n", ollama_server.URL());
  Tmux tmux(WithRunMarker(Env()));
  ASSERT_TRUE(tmux.ok());
  const std::string command = std::string("'") + QuorvexExe() + "' launch claude --port " + std::to_string(port_) +
                              " screen; sleep 30";
  ASSERT_TRUE(tmux.Run({"new-session", "-d", "-s", "t", "-x", "120", "-y", "30", command}));

  std::string pane;
  ASSERT_TRUE(Eventually([&] {
    pane = tmux.Run({"capture-pane", "-p", "-t", "t"}).value_or("");
    return pane.find("TOOL: answered") != std::string::npos;
  })) << pane;
  EXPECT_NE(Report("answer").find("Hello from the fake"), std::string::npos) << Report("answer");
  EXPECT_NE(pane.find("TOOL: asking"), std::string::npos) << pane;
  EXPECT_FALSE(std::regex_search(pane, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << pane;
  // The request was logged meanwhile, in the file.
  EXPECT_NE(ReadFileOr(LogPath()).find("Passthrough to local Ollama"), std::string::npos) << ReadFileOr(LogPath());
  std::ofstream(report_.path() + "/quit") << "";
}

}  // namespace
}  // namespace quorvex::e2e
