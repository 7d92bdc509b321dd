// The account commands in-process against the fake account service: the
// device login with its pacing, errors and settings file, the browser
// opener, logout with and without revocation, and whoami.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "cmd/cmd_env.h"
#include "cmd/login.h"
#include "fakes/fake_coordinator_auth.h"
#include "fakes/fake_server.h"

namespace quorvex::cmd {
namespace {

using namespace std::chrono_literals;
using fakes::AuthEndpoint;
using fakes::FakeAccount;
using fakes::PollAnswer;
using platform::Clock;
using platform::Duration;
using test_env::RunResult;

// The tests use this address wherever no service should answer: as the Ollama URL in Settings, and
// as the coordinator in the "coordinator down" cases, where no revoke or account lookup reaches
// the fake.
constexpr char kDeadCoordinator[] = "http://127.0.0.1:9";
// kSaved and kLoggedOut are whole lines the commands print, matched at the end of stdout;
// kTimedOut is the text that follows "Error: " on stderr when an attempt runs out.
constexpr char kSaved[] = "Token saved to ~/.quorvex/config.toml\n";
constexpr char kLoggedOut[] = "Logged out. Token cleared from ~/.quorvex/config.toml\n";
constexpr char kTimedOut[] = "authentication timed out — please try again";

// Splits on '\n' only, so "a\nb\n" gives {"a", "b"} with no empty last element, and a '\r' stays
// inside its line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The settings file's lines apart from the three that the account commands own.
std::vector<std::string> otherLines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : splitLines(text)) {
    // Prefix match at the line start, so a line spaced differently would be kept; the remaining
    // lines keep their order, so comparing two results checks both content and order.
    if (line.starts_with("token = ") || line.starts_with("github_login = ") || line.starts_with("user_id = ")) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// Whole-line equality, e.g. `token = "tok-new"` must appear exactly as one line of the file.
bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : splitLines(text)) {
    if (l == line) return true;
  }
  return false;
}

// Polls cond; the bound only keeps a fault from hanging the test.
template <class Cond>
bool eventually(Cond cond) {
  // Real time on platform::Clock; the final cond() after the loop gives one last check at the
  // deadline.
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A clock that moves only when the login sleeps, with the real durations.
struct FakeTime {
  // Starts at the clock's epoch; only the time that passes between now() calls matters to the
  // login.
  Clock::time_point t{};
  // Every sleep in call order; the pacing test compares this list with one expected wait per poll.
  std::vector<Duration> waits;
  LoginTiming Timing() {
    LoginTiming lt;
    // now reads t and sleep adds d to it, so the login's deadline checks see exactly the slept
    // time while the test spends no real time.
    lt.now = [this] { return t; };
    lt.sleep = [this](Duration d) {
      waits.push_back(d);
      t += d;
    };
    return lt;
  }
};

// Each test gets a fake server with the account endpoints and a temporary directory first on PATH
// that holds an xdg-open script.
class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvex-login-bin-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl names the new directory afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    bin_ = tmpl;
    calls_file_ = bin_ + "/xdg-open.calls";
    const std::string script = bin_ + "/xdg-open";
    // Each call appends "$#|$1", so a record "1|uri" means exactly one argument, the uri.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << calls_file_ << "'\n";
    // 0755 makes the script executable; without it the PATH lookup would not run it.
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    const char* path = std::getenv("PATH");
    // PATH may be unset; the empty string kept here is what TearDown puts back.
    old_path_ = path ? path : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(bin_, ec);
  }

  // Settings as the program itself writes them, aimed at the fake.
  config::Config Settings() const {
    // Starts from the defaults so unset fields keep the program's values; the token is a static
    // one with no github_login or user_id.
    config::Config c = config::DefaultConfig();
    // Points the commands at the fake, so start, poll, revoke and account calls are recorded by
    // auth_.
    c.CoordinatorURL = server_.URL();
    c.OllamaURL = kDeadCoordinator;
    c.Model = "qwen3:8b";
    c.ListenPort = 12345;
    c.PrivacyAccepted = true;
    c.Mode = "serve";
    c.OpusModel = "big:70b";
    c.BatteryMode = "stop_all";
    c.Token = "qvx_static_token_0123456789";
    return c;
  }
  static void SaveSettings(const config::Config& c) {
    // Removing the whole directory first leaves no file from an earlier case behind.
    std::filesystem::remove_all(test_env::SettingsDir());
    ASSERT_TRUE(config::Save(c));
  }
  // Writes text verbatim, for files the program's own Save would not produce, such as one with no
  // token line.
  static void WriteRaw(const std::string& text) {
    std::filesystem::remove_all(test_env::SettingsDir());
    std::filesystem::create_directories(test_env::SettingsDir());
    std::ofstream(test_env::SettingsFile()) << text;
  }
  static std::string File() { return test_env::ReadFileOr(test_env::SettingsFile()); }

  static RunResult Login(const LoginTiming& timing) {
    return test_env::RunTree({"login"}, "", [&](Command& root) {
      // Runs "login" through the command tree but replaces its action, so runLogin gets this
      // timing instead of its default; timing is captured by reference and lives for the whole
      // RunTree call.
      test_env::At(root, "login").action = [&](Command& cmd, const std::vector<std::string>& args) {
        return runLogin(cmd, args, timing);
      };
    });
  }
  // The real clock with durations a thousand times shorter.
  static LoginTiming Shrunk() {
    LoginTiming lt;
    // Each interval second becomes 1 ms, and the 5 ms first-wait floor matches the 5 s floor of
    // the pacing test.
    lt.second = 1ms;
    lt.min_first_wait = 5ms;
    return lt;
  }

  // One element per opener call, each "argument count|first argument".
  std::vector<std::string> OpenerCalls() const { return splitLines(test_env::ReadFileOr(calls_file_, "")); }

  fakes::FakeServer server_;
  // Members are built in declaration order, so server_ exists before auth_ registers on it.
  fakes::FakeAuth auth_{server_};
  std::string bin_;
  std::string calls_file_;
  std::string old_path_;
};

TEST_F(AccountCommands, LoginLinksTheAccountAndKeepsEveryOtherSetting) {
  config::Config before = Settings();
  SaveSettings(before);
  const std::string old_file = File();
  // With Shrunk timing the interval of 2 is read as 2 ms and the first wait as at least 5 ms, so
  // the test takes milliseconds.
  auth_.SetDeviceCode({.device_code = "dev-7", .user_code = "WXYZ-0042", .expires_in = 900, .interval = 2});
  // One pending answer, then a completion: exactly two polls are expected below.
  auth_.ScriptPolls({PollAnswer::Pending(), PollAnswer::Complete("tok-new", {.user_id = "user-9"})});

  RunResult r = Login(Shrunk());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string uri = server_.URL() + "/device";
  // "octo" is not in the scripted completion, yet it is printed and saved below, so it comes from
  // the fake's account for the new token.
  EXPECT_EQ(r.out, "To authenticate, visit: " + uri +
                       "\n"
                       "Enter code: WXYZ-0042\n"
                       "\n"
                       "Waiting for authorization...\n"
                       "Authenticated as @octo\n" +
                       kSaved);

  auto starts = auth_.Calls(AuthEndpoint::kStart);
  ASSERT_EQ(starts.size(), 1u);
  // The start request carries the token in use as legacy_token and sends no Authorization header.
  EXPECT_EQ(starts[0].body, R"({"legacy_token":"qvx_static_token_0123456789"})");
  EXPECT_EQ(starts[0].content_type, "application/json");
  EXPECT_EQ(starts[0].authorization, "");
  auto polls = auth_.Calls(AuthEndpoint::kPoll);
  ASSERT_EQ(polls.size(), 2u);
  // Every poll sends the device code from the start answer.
  for (const auto& p : polls) EXPECT_EQ(p.body, R"({"device_code":"dev-7"})");

  const std::string new_file = File();
  // Apart from the three account lines, the file must keep every line in its order.
  EXPECT_EQ(otherLines(new_file), otherLines(old_file)) << new_file;
  EXPECT_TRUE(hasLine(new_file, R"(token = "tok-new")")) << new_file;
  EXPECT_TRUE(hasLine(new_file, R"(github_login = "octo")")) << new_file;
  EXPECT_TRUE(hasLine(new_file, R"(user_id = "user-9")")) << new_file;
  auto after = config::Load();
  ASSERT_TRUE(after);
  // Comparing the whole loaded Config checks that only Token, GitHubLogin and UserID changed.
  config::Config want = before;
  want.Token = "tok-new";
  want.GitHubLogin = "octo";
  want.UserID = "user-9";
  EXPECT_EQ(*after, want);

  // The opener runs on its own; only its record is waited for.
  ASSERT_TRUE(eventually([&] { return !OpenerCalls().empty(); }));
  // Exactly one call, with the verification address as its only argument.
  EXPECT_EQ(OpenerCalls(), std::vector<std::string>{"1|" + uri});
}

TEST_F(AccountCommands, LoginOffersTheTokenInUseForLinking) {
  struct Case {
    std::string name;
    std::string settings;  // after the coordinator line
    std::string want_body;
  };
  // An empty token line sends "{}" with no legacy_token at all; with no token line the build's
  // default token is offered.
  const std::vector<Case> cases = {
      {"token line", "token = \"tok-file\"\n", R"({"legacy_token":"tok-file"})"},
      {"empty token line", "token = \"\"\n", "{}"},
      // No token line and no bootstrap answer: the built-in token.
      {"no token line", "", std::string(R"({"legacy_token":")") + build::kDefaultToken + "\"}"},
  };
  // An attempt that expires at once ends the command without a poll.
  auth_.SetDeviceCode({.expires_in = 0});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The settings hold only the coordinator line and the case's line, so nothing else decides the
    // token offered.
    WriteRaw("coordinator_url = \"" + server_.URL() + "\"\n" + tc.settings);
    // Calls accumulate over cases on the same fake, so each count is taken as a difference.
    const size_t before = auth_.Calls(AuthEndpoint::kStart).size();
    // With expires_in 0 the fake clock never advances: the attempt ends before any sleep or poll.
    FakeTime clock;
    RunResult r = Login(clock.Timing());
    EXPECT_EQ(r.code, 1);
    // starts_with because more text may follow the message on stderr.
    EXPECT_TRUE(r.err.starts_with(std::string("Error: ") + kTimedOut + "\n")) << r.err;
    auto starts = auth_.Calls(AuthEndpoint::kStart);
    ASSERT_EQ(starts.size(), before + 1);
    EXPECT_EQ(starts.back().body, tc.want_body);
  }
}

TEST_F(AccountCommands, LoginPacesItsPollsAndKeepsTheDeadline) {
  struct Case {
    std::string name;
    int64_t expires_in;
    int64_t interval;
    std::vector<PollAnswer> polls;
    std::vector<Duration> want_waits;  // one per poll
    bool want_ok;
  };
  // First case traced: waits are max(2 s, 5 s) = 5 s until Pending(1) sets 1 s, then 1 s stays
  // through a denied status and SlowDown(3); six waits, six polls. The last case: t = 5 s is
  // before the 6 s deadline, the next wait reaches t = 10 s, and that poll's completion is still
  // accepted.
  const std::vector<Case> cases = {
      {"floor of 5 s, then the pending interval",
       900,
       2,
       {PollAnswer::Pending(), PollAnswer::Pending(1), PollAnswer::Pending(), PollAnswer::Status("denied"),
        PollAnswer::SlowDown(3), PollAnswer::Complete("t")},
       {5s, 5s, 1s, 1s, 1s, 1s},
       true},
      {"interval 0", 900, 0, {PollAnswer::Complete("t")}, {5s}, true},
      {"interval above the floor", 900, 7, {PollAnswer::Pending(), PollAnswer::Complete("t")}, {7s, 7s}, true},
      {"expires at once", 0, 5, {PollAnswer::Complete("t")}, {}, false},
      {"other statuses poll until the deadline", 20, 5, {PollAnswer::Status("denied")}, {5s, 5s, 5s, 5s}, false},
      {"a completion just after the deadline counts",
       6,
       5,
       {PollAnswer::Pending(), PollAnswer::Complete("t")},
       {5s, 5s},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SaveSettings(Settings());
    // Only expiry and interval are set; the rest of the device code is the fake's default.
    auth_.SetDeviceCode({.expires_in = tc.expires_in, .interval = tc.interval});
    auth_.ScriptPolls(tc.polls);
    const size_t polls_before = auth_.Calls(AuthEndpoint::kPoll).size();
    FakeTime clock;
    RunResult r = Login(clock.Timing());
    // The list is compared exactly, so one extra or missing sleep fails the case.
    EXPECT_EQ(clock.waits, tc.want_waits);
    // Each wait is followed by exactly one poll, so polls and waits must match in count.
    EXPECT_EQ(auth_.Calls(AuthEndpoint::kPoll).size() - polls_before, tc.want_waits.size());
    if (tc.want_ok) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with(kSaved)) << r.out;
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(r.err.starts_with(std::string("Error: ") + kTimedOut + "\n")) << r.err;
      // On timeout nothing is printed after the waiting line.
      EXPECT_TRUE(r.out.ends_with("Waiting for authorization...\n")) << r.out;
    }
  }
}

TEST_F(AccountCommands, LoginFailuresEndTheCommandAndLeaveTheSettings) {
  struct Case {
    std::string name;
    std::optional<fakes::Route> start;  // replaces the start answer
    PollAnswer poll;
    std::string want_error;
    size_t want_polls;
  };
  // Error text from the service has each '\r' and '\n' turned into a space ("overloaded\n" →
  // "overloaded "), and control characters, including a JSON-escaped one, each become '?'. A 429
  // whose body has no error object gives only "unexpected status 429". A refused start means no
  // poll at all.
  const std::vector<Case> cases = {
      {"start refused", fakes::Respond(500, "overloaded\n", "text/plain"), PollAnswer::Pending(),
       "failed to start authentication: start device flow: status 500: overloaded ", 0},
      {"400 with an error object", std::nullopt, PollAnswer::Expired(),
       "authentication failed: poll device flow: expired_token: code expired", 1},
      {"429 with {}", std::nullopt, PollAnswer::Raw(429, "{}"),
       "authentication failed: poll device flow: unexpected status 429", 1},
      {"502 with a page", std::nullopt,
       PollAnswer::Raw(502, "<html>\r\n<body>Bad Gateway</body>\r\n</html>\n", "text/html"),
       "authentication failed: poll device flow: status 502: <html>  <body>Bad Gateway</body>  </html> ", 1},
      {"control characters from the service", std::nullopt,
       PollAnswer::Raw(400, R"({"error":{"type":"x\u001b[2J","message":"bell\u0007\u009b31m"}})"),
       "authentication failed: poll device flow: x?[2J: bell??31m", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SaveSettings(Settings());
    const std::string old_file = File();
    auth_.SetDeviceCode({});
    // Next replaces only the next start answer; the poll still gets the scripted answer.
    if (tc.start) auth_.Next(AuthEndpoint::kStart, *tc.start);
    auth_.ScriptPolls({tc.poll});
    const size_t polls_before = auth_.Calls(AuthEndpoint::kPoll).size();
    FakeTime clock;
    RunResult r = Login(clock.Timing());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + tc.want_error + "\n")) << r.err;
    EXPECT_EQ(auth_.Calls(AuthEndpoint::kPoll).size() - polls_before, tc.want_polls);
    // Byte-for-byte comparison: a failed login writes nothing to the settings file.
    EXPECT_EQ(File(), old_file);
  }
}

TEST_F(AccountCommands, OnlyAWebAddressIsOpenedButEveryAddressIsShown) {
  auth_.ScriptPolls({PollAnswer::Complete("t")});
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"--help", "--help"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"http://x y", "http://x y"},
      {"https://evil\x1b]8;;\x07", "https://evil?]8;;?"},
  };
  // Each refused address is still printed, with control bytes shown as '?', and the login still
  // succeeds without opening anything.
  for (const auto& [uri, shown] : refused) {
    SCOPED_TRACE(uri);
    SaveSettings(Settings());
    // The escape in the user code is printed as '?', as in "AB?[2JCD".
    auth_.SetDeviceCode({.user_code = "AB\x1b[2JCD", .verification_uri = uri});
    FakeTime clock;
    RunResult r = Login(clock.Timing());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("To authenticate, visit: " + shown + "\nEnter code: AB?[2JCD\n\n")) << r.out;
  }
  // A web address afterwards: once its record is there, a call for any of
  // the refused ones would have been recorded too.
  const std::string web = "HTTPS://127.0.0.1:1/device?code=1&x=2";
  SaveSettings(Settings());
  // An uppercase scheme counts as a web address, and the opener gets the address unchanged, query
  // and '&' included.
  auth_.SetDeviceCode({.verification_uri = web});
  FakeTime clock;
  RunResult r = Login(clock.Timing());
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return !OpenerCalls().empty(); }));
  EXPECT_EQ(OpenerCalls(), std::vector<std::string>{"1|" + web});
}

TEST_F(AccountCommands, LogoutRevokesOnlyATokenFromALogin) {
  struct Case {
    std::string name;
    std::string raw;                // settings text when not empty
    config::Config saved;           // else these settings
    std::optional<fakes::Route> revoke;  // replaces the revoke answer
    size_t want_revokes;
    std::string want_warning;  // the start of the error in the warning; "" none
    bool want_cleared;
  };
  // login holds a token with an account; dead is the same but its coordinator never answers;
  // statics has a token with no account lines.
  config::Config login = Settings();
  login.Token = "tok-login";
  login.GitHubLogin = "octo";
  login.UserID = "user-1";
  config::Config dead = login;
  dead.CoordinatorURL = kDeadCoordinator;
  config::Config statics = Settings();  // a token without a login
  const std::string coord = "coordinator_url = \"" + server_.URL() + "\"\n";
  // Only a token with an account is revoked; a refused or unreachable revoke adds one warning line
  // but still clears the file. An empty token prints "Not logged in." and leaves the file alone,
  // while a static token or a file with no token line is cleared without a revoke.
  const std::vector<Case> cases = {
      {"empty token", coord + "token = \"\"\n", {}, std::nullopt, 0, "", false},
      {"login token", "", login, std::nullopt, 1, "", true},
      {"revoke refused", "", login, fakes::Respond(500, "boom"), 1, "revoke token: status 500: boom", true},
      {"coordinator down", "", dead, std::nullopt, 0, "revoke token: ", true},
      {"static token", "", statics, std::nullopt, 0, "", true},
      {"no token line", coord + "github_login = \"\"\nmodel = \"m\"\n", {}, std::nullopt, 0, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.raw.empty()) {
      SaveSettings(tc.saved);
    } else {
      WriteRaw(tc.raw);
    }
    const std::string old_file = File();
    // Registered for every case, so a successful revoke shows up as the token becoming unknown to
    // the fake.
    auth_.AddToken("tok-login");
    if (tc.revoke) auth_.Next(AuthEndpoint::kRevoke, *tc.revoke);
    const size_t revokes_before = auth_.Calls(AuthEndpoint::kRevoke).size();

    RunResult r = test_env::RunTree({"logout"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto revokes = auth_.Calls(AuthEndpoint::kRevoke);
    ASSERT_EQ(revokes.size() - revokes_before, tc.want_revokes);
    if (tc.want_revokes > 0) {
      EXPECT_EQ(revokes.back().bearer, "tok-login");
      // The fake's token state is checked only when the revoke was expected to succeed.
      if (tc.want_warning.empty()) {
        EXPECT_FALSE(auth_.TokenKnown("tok-login"));
      }
    }

    if (!tc.want_cleared) {
      EXPECT_EQ(r.out, "Not logged in.\n");
      EXPECT_EQ(File(), old_file);
      continue;
    }
    if (tc.want_warning.empty()) {
      EXPECT_EQ(r.out, kLoggedOut);
    } else {
      // The warning comes first, then the logged-out line, and the output is exactly these two
      // lines.
      const std::string head = "Warning: could not revoke token server-side: " + tc.want_warning;
      EXPECT_TRUE(r.out.starts_with(head)) << r.out;
      EXPECT_TRUE(r.out.ends_with(std::string("\n") + kLoggedOut)) << r.out;
      EXPECT_EQ(splitLines(r.out).size(), 2u) << r.out;
    }
    const std::string new_file = File();
    // Searching the whole file rejects these keys anywhere, a stricter check than the line-by-line
    // comparison.
    EXPECT_EQ(new_file.find("token = "), std::string::npos) << new_file;
    EXPECT_EQ(new_file.find("github_login = "), std::string::npos) << new_file;
    EXPECT_EQ(new_file.find("user_id = "), std::string::npos) << new_file;
    if (tc.raw.empty()) {
      // Other lines are compared only for files written by Save, not for the raw ones.
      EXPECT_EQ(otherLines(new_file), otherLines(old_file));
    }
  }
}

TEST_F(AccountCommands, WhoamiShowsWhatTheSettingsAndTheServiceSay) {
  struct Case {
    std::string name;
    std::string raw;  // settings text when not empty
    config::Config saved;
    std::vector<std::pair<std::string, FakeAccount>> tokens;  // known to the service
    std::string want;
    size_t want_lookups;
  };
  const std::string coord = "coordinator_url = \"" + server_.URL() + "\"\n";
  // An empty url keeps the fake as the coordinator; any other url replaces it.
  auto with = [&](std::string token, std::string login, std::string user, std::string url = "") {
    config::Config c = Settings();
    c.Token = std::move(token);
    c.GitHubLogin = std::move(login);
    c.UserID = std::move(user);
    if (!url.empty()) c.CoordinatorURL = std::move(url);
    return c;
  };
  const std::string static_text = "Auth: static token\nToken: ";
  const std::string static_tail = "\nRun `quorvex login` to link a GitHub account.\n";
  const std::string fallback = "GitHub: @octo\nUser ID: user-1\n(could not reach coordinator for live info)\n";
  const std::string dflt = build::kDefaultToken;
  // A static token shows its first eight characters, "...", then its last four, so "abcdefgh"
  // shows "abcdefgh...efgh" and a shorter token shows only "...". For a login token the service's
  // account wins over the settings, and "Tokens" counts the tokens of the same user_id (tok-a and
  // tok-b for user-7, not tok-c). An unknown token or a dead coordinator falls back to the
  // settings' account.
  const std::vector<Case> cases = {
      {"empty token", coord + "token = \"\"\n", {}, {}, "Not authenticated. Run `quorvex login` to authenticate.\n",
       0},
      {"static token", "", with("qvx_0123456789abcdef", "", ""), {}, static_text + "qvx_0123...cdef" + static_tail,
       0},
      {"built-in token", coord, {}, {}, static_text + dflt.substr(0, 8) + "..." + dflt.substr(dflt.size() - 4) +
       static_tail, 0},
      {"eight characters", "", with("abcdefgh", "", ""), {}, static_text + "abcdefgh...efgh" + static_tail, 0},
      {"shorter than eight", "", with("abc", "", ""), {}, static_text + "..." + static_tail, 0},
      {"login token",
       "",
       with("tok-a", "octo", "user-1"),
       {{"tok-a", {.user_id = "user-7", .github_login = "octocat"}},
        {"tok-b", {.user_id = "user-7", .github_login = "octocat"}},
        {"tok-c", {.user_id = "user-8"}}},
       "GitHub: @octocat\nUser ID: user-7\nTokens: 2 active\n",
       1},
      {"control characters from the service",
       "",
       with("tok-a", "octo", "user-1"),
       {{"tok-a", {.user_id = "u\x07", .github_login = "oc\x1b]0;x\x07to"}}},
       "GitHub: @oc?]0;x?to\nUser ID: u?\nTokens: 1 active\n",
       1},
      {"token unknown to the service", "", with("tok-gone", "octo", "user-1"), {}, fallback, 1},
      {"coordinator down", "", with("tok-a", "octo", "user-1", kDeadCoordinator), {}, fallback, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.raw.empty()) {
      SaveSettings(tc.saved);
    } else {
      WriteRaw(tc.raw);
    }
    const std::string old_file = File();
    // Registers every token the case says the service knows, with its account, before the command
    // runs.
    for (const auto& [token, account] : tc.tokens) auth_.AddToken(token, account);
    const size_t lookups_before = auth_.Calls(AuthEndpoint::kAccount).size();

    RunResult r = test_env::RunTree({"whoami"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, tc.want);
    auto lookups = auth_.Calls(AuthEndpoint::kAccount);
    ASSERT_EQ(lookups.size() - lookups_before, tc.want_lookups);
    if (tc.want_lookups > 0) {
      // The lookup authenticates with the settings' token; raw-file cases expect no lookups, so
      // their empty saved config is never compared.
      EXPECT_EQ(lookups.back().bearer, tc.saved.Token);
    }
    // whoami only reads the settings file.
    EXPECT_EQ(File(), old_file);
  }
}

TEST_F(AccountCommands, UnreadableSettingsFailEveryCommand) {
  std::filesystem::remove_all(test_env::SettingsDir());
  // The settings path is a directory, so reading it fails before any command prints or calls the
  // service.
  std::filesystem::create_directories(test_env::SettingsFile());  // a directory where the file belongs
  // Each literal is copied into a std::string, so == below compares contents.
  for (const std::string command : {"login", "logout", "whoami"}) {
    SCOPED_TRACE(command);
    // login goes through the fixture's Login so its timing is replaced; the other commands run
    // with their own actions.
    RunResult r = command == "login" ? Login(Shrunk()) : test_env::RunTree({command});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: load config: read config: ")) << r.err;
  }
  EXPECT_TRUE(auth_.Calls(AuthEndpoint::kStart).empty());
  // Removes the directory left in place of the file so later tests start without it.
  std::filesystem::remove_all(test_env::SettingsDir());
}

TEST(AccountText, NetworkTextIsMadeSafeForTheTerminal) {
  // '\n', '\t' and '\r' become spaces; other control bytes, DEL and NUL become '?'. A two-byte C1
  // character or a byte that is not valid UTF-8 becomes one '?', while valid UTF-8, including
  // U+FFFD, passes through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ASCII-1234", "plain ASCII-1234"},
      {"a\nb\tc\r\n", "a b c  "},
      {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
      {"del\x7f nul", "del? nul"},
      {std::string("nul\0x", 5), "nul?x"},
      {"c1 \xc2\x9b" "31m", "c1 ?31m"},
      {"raw \x9b byte \xff", "raw ? byte ?"},
      {"é ✓ \xef\xbf\xbd", "é ✓ \xef\xbf\xbd"},
  };
  // PrintToString shows the input with its bytes escaped when a case fails.
  for (const auto& [in, want] : cases) EXPECT_EQ(terminalSafe(in), want) << ::testing::PrintToString(in);
}

TEST(AccountText, OnlyWebAddressesGoToTheOpener) {
  // Only http or https in any letter case, followed by "://" and at least one character, passes;
  // any space, tab or DEL inside the address rejects it, as do other schemes, a leading '-' and
  // the empty string.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:1/device", true},
      {"https://example.test/device?code=A-B", true},
      {"HtTpS://example.test", true},
      {"https://", false},
      {"http:/x", false},
      {"ftp://example.test", false},
      {"file:///etc/passwd", false},
      {"-x", false},
      {"", false},
      {"https://a b", false},
      {"https://a\tb", false},
      {"https://a\x7f", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(isWebURL(url), want) << url;
}

}  // namespace
}  // namespace quorvex::cmd
