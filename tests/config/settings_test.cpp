/*
 * Tests the settings file: Save writes a fixed header and then "key = value" lines in a set order,
 * and Load reads them back leniently over the defaults. The SettingsTest fixture supplies the
 * directory and file paths, a bootstrap endpoint whose calls it counts, and a sink whose
 * connections it counts. When the file has no token line, the token comes from the endpoint, then
 * from its cache, then from the built-in token. Further cases cover file modes, error messages, a
 * save cut short by a file-size limit, and which accepted terms each mode needs.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "config/config.h"
#include "config/settings_env.h"

namespace quorvex::config {
namespace {

using test_env::kBuiltInToken;
using test_env::ModeOf;
using test_env::ReadFileOr;
using test_env::SettingsTest;
using test_env::WriteFileRaw;

// Every field is set away from its default. Model holds a quote and a backslash for escaping.
// HaikuModel mixes a tab, the raw byte 0xff, a no-break space and é: the expected text shows the
// first three escaped and é written as it is.
Config fullRecord() {
  Config c;
  c.CoordinatorURL = "http://127.0.0.1:1";
  c.Token = "tok";
  c.OllamaURL = "http://127.0.0.1:11434";
  c.Model = "a\"b\\c";
  c.ListenPort = 8080;
  c.PrivacyAccepted = true;
  c.TermsAcceptedUse = false;
  c.TermsAcceptedGive = true;
  c.Mode = "both";
  c.DashboardPort = 9000;
  c.AutoUpdate = false;
  c.GitHubLogin = "octo";
  c.UserID = "u-1";
  c.OpusModel = "o";
  c.SonnetModel = "s";
  c.HaikuModel = "h\t\xff\u00a0\u00e9";
  c.BatteryMode = "stop_all";
  return c;
}

// Token, Mode, GitHubLogin, UserID and the three model overrides stay empty, DashboardPort is 0
// and BatteryMode is "pause_serve". The expected text leaves all of their lines out, while the
// listen port and the four booleans are always written.
Config minimalRecord() {
  Config c;
  c.CoordinatorURL = "c";
  c.OllamaURL = "o";
  c.Model = "m";
  c.ListenPort = 1;
  c.AutoUpdate = true;
  c.DashboardPort = 0;
  c.BatteryMode = "pause_serve";
  return c;
}

TEST_F(SettingsTest, SaveWritesTheFixedLines) {
  struct Case {
    const char* name;
    Config record;
    std::string want;
  };
  // An empty battery mode writes exactly the same text as "pause_serve", so a later Load gives the
  // default for both.
  Config no_battery_mode = minimalRecord();
  no_battery_mode.BatteryMode = "";
  const Case cases[] = {
      {"every field", fullRecord(),
       "# quorvex configuration\n\n"
       "coordinator_url = \"http://127.0.0.1:1\"\n"
       "token = \"tok\"\n"
       "ollama_url = \"http://127.0.0.1:11434\"\n"
       "model = \"a\\\"b\\\\c\"\n"
       "listen_port = 8080\n"
       "privacy_accepted = true\n"
       "terms_accepted_use = false\n"
       "terms_accepted_give = true\n"
       "mode = \"both\"\n"
       "dashboard_port = 9000\n"
       "auto_update = false\n"
       "github_login = \"octo\"\n"
       "user_id = \"u-1\"\n"
       "opus_model = \"o\"\n"
       "sonnet_model = \"s\"\n"
       "haiku_model = \"h\\t\\xff\\u00a0\u00e9\"\n"
       "battery_mode = \"stop_all\"\n"},
      {"optional lines at their defaults", minimalRecord(),
       "# quorvex configuration\n\n"
       "coordinator_url = \"c\"\n"
       "ollama_url = \"o\"\n"
       "model = \"m\"\n"
       "listen_port = 1\n"
       "privacy_accepted = false\n"
       "terms_accepted_use = false\n"
       "terms_accepted_give = false\n"
       "auto_update = true\n"},
      {"empty battery mode", no_battery_mode,
       "# quorvex configuration\n\n"
       "coordinator_url = \"c\"\n"
       "ollama_url = \"o\"\n"
       "model = \"m\"\n"
       "listen_port = 1\n"
       "privacy_accepted = false\n"
       "terms_accepted_use = false\n"
       "terms_accepted_give = false\n"
       "auto_update = true\n"},
  };
  // Each case overwrites the same file, and the whole text is compared, so the header, the order
  // and any extra line all count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Save(c.record));
    EXPECT_EQ(ReadFileOr(ConfigFile()), c.want);
  }
}

// Each value must survive escaping: quotes at either end, the empty string, a newline, control
// bytes, a four-byte character, and text that looks like a comment or a second assignment.
TEST_F(SettingsTest, SavedValuesReadBackUnchanged) {
  const std::string values[] = {
      "a\"b", "back\\slash", "it's", "tab\there", "caf\u00e9", "byte\xff", "nb\u00a0sp", "\"leading quote",
      "trailing quote\"", "'single'", "", "line\nbreak", "bell\a\x01\x7f", "wide\U0001F600", "a # b = c",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    Config c = fullRecord();
    c.Model = v;
    // The "x" suffix checks a second escaped field next to Model, and it is never empty even when
    // v is.
    c.GitHubLogin = v + "x";
    ASSERT_TRUE(Save(c));
    auto got = Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Model, v);
    EXPECT_EQ(got->GitHubLogin, v + "x");
    // Comparing the whole record shows that an odd value in one field disturbs no other field.
    EXPECT_EQ(*got, c);
  }
}

TEST_F(SettingsTest, ReaderEdgeCases) {
  const std::string long_value(70000, 'x');
  // Lines of the longest length that still counts and the shortest that
  // ends the reading (line break not counted).
  const std::string longest_ok = "# " + std::string(65535 - 2, 'y');
  // 2 + 65534 = 65536 characters, the first length that stops the reading. longest_ok is one
  // shorter.
  const std::string too_long = "# " + std::string(65536 - 2, 'z');
  struct Case {
    const char* name;
    std::string text;
    // Each case starts from DefaultConfig() and sets only the fields its file should change.
    std::function<void(Config&)> want;  // applied to the defaults
  };
  // Every case starts with a token line, so the bootstrap lookup never runs (checked after the
  // loop).
  const std::string tok = "token = \"t\"\n";
  auto withToken = [](Config& c) { c.Token = "t"; };
  const Case cases[] = {
      {"blanks around a bare integer", tok + "   listen_port=8080  \t\n",
       [&](Config& c) { withToken(c), c.ListenPort = 8080; }},
      {"bad integer keeps the earlier value", tok + "listen_port = 9000\nlisten_port = abc\n",
       [&](Config& c) { withToken(c), c.ListenPort = 9000; }},
      {"signed integers", tok + "listen_port = +8080\ndashboard_port = +7\n",
       [&](Config& c) { withToken(c), c.ListenPort = 8080, c.DashboardPort = 7; }},
      {"any integer is a port", tok + "listen_port = -1\ndashboard_port = 0\n",
       [&](Config& c) { withToken(c), c.ListenPort = -1, c.DashboardPort = 0; }},
      {"integer beyond 64 bits is ignored", tok + "listen_port = 9223372036854775808\n", withToken},
      {"integer with inner blank is ignored", tok + "listen_port = 80 80\n", withToken},
      {"quoted booleans", tok + "privacy_accepted = \"true\"\nterms_accepted_use = 'true'\n",
       [&](Config& c) { withToken(c), c.PrivacyAccepted = true, c.TermsAcceptedUse = true; }},
      {"booleans other than true are false", tok + "auto_update = TRUE\n",
       [&](Config& c) { withToken(c), c.AutoUpdate = false; }},
      {"one is not true", tok + "privacy_accepted = true\nprivacy_accepted = 1\n", withToken},
      {"equals sign inside a value", tok + "model = a=b\n", [&](Config& c) { withToken(c), c.Model = "a=b"; }},
      {"no trailing comments", tok + "model = x # note\n", [&](Config& c) { withToken(c), c.Model = "x # note"; }},
      {"last line wins", tok + "model = one\nmodel = two\n", [&](Config& c) { withToken(c), c.Model = "two"; }},
      {"keys are case-sensitive", tok + "Model = x\n", withToken},
      {"sections are skipped, their keys count", tok + "[server]\nmodel = y\n",
       [&](Config& c) { withToken(c), c.Model = "y"; }},
      {"loose quotes are stripped", tok + "model = abc'\nmode = \"'both\"'\n",
       [&](Config& c) { withToken(c), c.Model = "abc", c.Mode = "both"; }},
      {"unknown escape is taken loosely", tok + "model = \"a\\qb\"\n",
       [&](Config& c) { withToken(c), c.Model = "a\\qb"; }},
      {"hex and unicode escapes", tok + "model = \"\\x41\\u00e9\\U0001F600\"\n",
       [&](Config& c) { withToken(c), c.Model = "A\u00e9\U0001F600"; }},
      {"unescaped inner quote is taken loosely", tok + "model = \"a\"b\"\n",
       [&](Config& c) { withToken(c), c.Model = "a\"b"; }},
      {"empty value is stored", tok + "model =\nmode = \"\"\n", [&](Config& c) { withToken(c), c.Model = ""; }},
      {"comments, blanks and lines without equals", tok + "# model = no\n\n   \nmodel\n", withToken},
      {"CRLF line ends and a last line without one", tok + "model = m\r\nmode = serve",
       [&](Config& c) { withToken(c), c.Model = "m", c.Mode = "serve"; }},
      {"white space includes no-break space", tok + "\u00a0model = m\u00a0\n",
       [&](Config& c) { withToken(c), c.Model = "m"; }},
      {"empty token line counts as present", "token = \"\"\n", [](Config& c) { c.Token = ""; }},
      {"bare empty token line", "token =\n", [](Config& c) { c.Token = ""; }},
      {"overlong third line ends the reading", tok + "model = m1\nmodel = " + long_value + "\nlisten_port = 1\n",
       [&](Config& c) { withToken(c), c.Model = "m1"; }},
      {"line just under the limit counts", tok + longest_ok + "\nlisten_port = 2\n",
       [&](Config& c) { withToken(c), c.ListenPort = 2; }},
      {"its carriage return is no part of it", tok + longest_ok + "\r\nlisten_port = 2\n",
       [&](Config& c) { withToken(c), c.ListenPort = 2; }},
      {"line at the limit ends the reading", tok + too_long + "\nlisten_port = 2\n", withToken},
      {"also before a carriage return", tok + too_long + "\r\nlisten_port = 2\n", withToken},
      {"also as the last line", tok + "listen_port = 2\n" + too_long,
       [&](Config& c) { withToken(c), c.ListenPort = 2; }},
      // Only an overlong line stops the reading, not the file's size: a
      // person may write long comments.
      {"megabytes of short comment lines", tok + [] {
         // Builds over 1.2 MB of short comment lines. None of them is overlong, so the listen_port
         // line after them must still be read.
         std::string s;
         while (s.size() < 1200000) s += "# a comment line of a hand-edited settings file\n";
         return s;
       }() + "listen_port = 2\n",
       [&](Config& c) { withToken(c), c.ListenPort = 2; }},
  };
  // The file is rewritten for each case, and the whole loaded record is compared with the expected
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.text);
    Config want = DefaultConfig();
    c.want(want);
    auto got = Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // All cases together: with a token line present, no case may reach the bootstrap endpoint.
  EXPECT_EQ(bootstrap_.Calls(), 0u) << "a token line must stop the bootstrap lookup";
  EXPECT_EQ(sink_.Connections(), 0);
}

// Where the token comes from when the file has no token line: the endpoint,
// else its cache, else the built-in token. The file is never written.
TEST_F(SettingsTest, TokenWithoutATokenLine) {
  // The cases show that an empty endpoint token or a 200 answer that is not JSON skips the cache
  // and gives the built-in token. A 503 falls back to the cache, unless the cached token is empty.
  struct Case {
    const char* name;
    std::function<void()> script;  // the endpoint's behaviour
    std::optional<std::string> cache;
    std::string want_token;
  };
  const Case cases[] = {
      {"endpoint token", [&] { bootstrap_.AnswerToken("boot"); }, R"({"token":"cached","fetched_at":"x"})", "boot"},
      {"endpoint empty token", [&] { bootstrap_.AnswerToken(""); }, R"({"token":"cached","fetched_at":"x"})",
       kBuiltInToken},
      {"endpoint 503, cache", [&] { bootstrap_.AnswerRaw(503, "down"); }, R"({"token":"cached","fetched_at":"x"})",
       "cached"},
      {"endpoint 503, no cache", [&] { bootstrap_.AnswerRaw(503, "down"); }, std::nullopt, kBuiltInToken},
      {"endpoint 503, cached empty token", [&] { bootstrap_.AnswerRaw(503, "down"); },
       R"({"token":"","fetched_at":"x"})", kBuiltInToken},
      {"endpoint not JSON", [&] { bootstrap_.AnswerRaw(200, "<html>"); }, R"({"token":"cached","fetched_at":"x"})",
       kBuiltInToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is removed first, so a cached token from an earlier case cannot leak into the next
    // one.
    std::filesystem::remove(CacheFile());
    if (c.cache) test_env::WriteFileRaw(CacheFile(), *c.cache);
    c.script();
    // The file has the header, the CoordinatorLine() line and a model line, but no token line, so
    // Load must look the token up.
    const std::string text = "# quorvex configuration\n\n" + CoordinatorLine() + "model = \"m\"\n";
    WriteConfig(text);
    auto got = Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Token, c.want_token);
    EXPECT_EQ(got->Model, "m");
    // The text must stay byte-for-byte the same: the looked-up token is never written back.
    EXPECT_EQ(ReadFileOr(ConfigFile()), text);
  }
}

TEST_F(SettingsTest, NoFileGivesDefaultsAndCreatesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> cache;
    std::string want_token;
  };
  // The 70000-character first line is past the limit, so reading stops there and the token line
  // after it is never used.
  const std::string overlong_first = std::string(70000, 'x') + "\n" + "token = \"never read\"\n";
  const Case cases[] = {
      {"no file, no cache", std::nullopt, std::nullopt, kBuiltInToken},
      {"no file, cache", std::nullopt, R"({"token":"cached","fetched_at":"x"})", "cached"},
      {"header only", "# quorvex configuration\n\n", std::nullopt, kBuiltInToken},
      {"overlong first line", overlong_first, R"({"token":"cached","fetched_at":"x"})", "cached"},
      // The reading stops there, so what follows is never read, however much.
      {"overlong first line of a huge file", overlong_first + std::string(17 << 20, '\n'), std::nullopt,
       kBuiltInToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole directory clears both the settings file and the cache before each case.
    std::filesystem::remove_all(Dir());
    if (c.file) WriteConfig(*c.file);
    if (c.cache) test_env::WriteFileRaw(CacheFile(), *c.cache);
    int proxied_before = sink_.Connections();
    Config want = DefaultConfig();
    want.Token = c.want_token;
    auto got = Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
    // "<missing>" is what ReadFileOr gives for an absent file, so Load must not create one.
    EXPECT_EQ(ReadFileOr(ConfigFile()), c.file ? *c.file : "<missing>");
    // The lookup went to the default coordinator, and only as far as the
    // proxy that stands in for the outside world.
    EXPECT_GT(sink_.Connections(), proxied_before);
  }
}

// SetDefaultToken changes the token that later DefaultConfig calls return.
TEST_F(SettingsTest, DefaultsFollowTheBuiltInToken) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Token, kBuiltInToken);
  EXPECT_EQ(c.OllamaURL, "http://127.0.0.1:11434");
  EXPECT_EQ(c.Model, "llama3.1:8b");
  EXPECT_EQ(c.ListenPort, 11435);
  EXPECT_EQ(c.DashboardPort, 11436);
  EXPECT_TRUE(c.AutoUpdate);
  EXPECT_EQ(c.BatteryMode, "pause_serve");
  EXPECT_TRUE(c.CoordinatorURL.starts_with("https://"));
  SetDefaultToken("abc_1");
  EXPECT_EQ(DefaultConfig().Token, "abc_1");
}

TEST_F(SettingsTest, WithoutHome) {
  // An unset HOME and an empty HOME are both treated as undefined: Load still returns defaults
  // without error, while Save and ConfigPath fail with the same message.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env_.Set("HOME", home);
    auto got = Load();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, DefaultConfig());
    auto saved = Save(fullRecord());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "$HOME is not defined");
    ASSERT_FALSE(ConfigPath());
    EXPECT_EQ(ConfigPath().error().message(), "$HOME is not defined");
  }
  EXPECT_EQ(sink_.Connections(), 0) << "no home means no bootstrap lookup";
}

// The first Save creates the directory and the file.
TEST_F(SettingsTest, FileAndDirectoryModes) {
  // A new file: 0700 directory, 0600 file.
  ASSERT_TRUE(Save(fullRecord()));
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(ConfigFile()), 0600u);

  // An old file readable by others is narrowed; the directory keeps its mode.
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  // A file readable by others, left in a directory widened to 0755.
  WriteFileRaw(ConfigFile(), "token = \"old\"\n", 0644);
  ASSERT_TRUE(Save(fullRecord()));
  EXPECT_EQ(ModeOf(ConfigFile()), 0600u);
  EXPECT_EQ(ModeOf(Dir()), 0755u);

  // No temporary files are left beside it.
  size_t entries = 0;
  // Only the settings file should remain: any temporary file written during the save must be gone.
  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsTest, ReadAndWriteFailures) {
  // The settings file is a directory: unreadable, and cannot be replaced.
  std::filesystem::create_directories(ConfigFile() + "/inner");
  auto got = Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read config: read " + ConfigFile() + ": is a directory");
  auto saved = Save(fullRecord());
  ASSERT_FALSE(saved);
  // Save writes a temporary file and renames it into place. The error comes from that rename, and
  // the existing directory survives.
  EXPECT_TRUE(saved.error().message().starts_with("rename ")) << saved.error().message();
  EXPECT_TRUE(std::filesystem::exists(ConfigFile() + "/inner"));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "the temporary file must be removed";

  // The settings directory is a plain file: it cannot be made.
  std::filesystem::remove_all(Dir());
  // A plain file where the settings directory belongs makes the directory creation fail.
  WriteFileRaw(Dir(), "not a directory");
  saved = Save(fullRecord());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "create config dir: mkdir " + Dir() + ": not a directory");
}

// A save that cannot write its bytes (a full disk, here a file size limit)
// must leave the old settings as they were.
TEST_F(SettingsTest, FailedSaveKeepsTheOldFile) {
  Config old = fullRecord();
  ASSERT_TRUE(Save(old));
  const std::string before = ReadFileOr(ConfigFile());

  // The fork keeps the file-size limit and the ignored signal in the child, away from the test
  // process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 16-byte limit with SIGXFSZ ignored makes a write past it fail with an error instead of
    // killing the child.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Config bigger = old;
    // 4096 characters of model are far past the 16-byte limit, so the write must fail partway.
    bigger.Model = std::string(4096, 'm');
    ::_exit(Save(bigger) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 3 means Save reported the failure. The file check after it shows the old text was
  // not replaced.
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the save must report the failed write";
  EXPECT_EQ(ReadFileOr(ConfigFile()), before);
}

// From the cases: PrivacyAccepted alone passes for "idle" and "both". Without it, "both" needs use
// and give, "serve" needs give, and "connect" needs use. "idle", "" and "Both" fail, so mode
// matching is case-sensitive.
TEST(TermsAcceptedForMode, ByModeAndFlags) {
  struct Case {
    bool privacy, use, give;
    const char* mode;
    bool want;
  };
  const Case cases[] = {
      {true, false, false, "idle", true},     {true, false, false, "both", true},
      {false, true, true, "both", true},      {false, true, false, "both", false},
      {false, false, true, "both", false},    {false, false, true, "serve", true},
      {false, true, false, "serve", false},   {false, true, false, "connect", true},
      {false, false, true, "connect", false}, {false, true, true, "idle", false},
      {false, true, true, "", false},         {false, true, true, "Both", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.PrivacyAccepted = c.privacy;
    cfg.TermsAcceptedUse = c.use;
    cfg.TermsAcceptedGive = c.give;
    EXPECT_EQ(cfg.TermsAcceptedForMode(c.mode), c.want)
        << c.mode << " privacy=" << c.privacy << " use=" << c.use << " give=" << c.give;
  }
}

}  // namespace
}  // namespace quorvex::config
