// What a save writes, a load gives back: every field of the record, over
// generated values; what would not come back is refused before it is saved.
// And the settings file itself is read only when it is a bounded file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>

#include <fmt/core.h>

#include "config/config.h"
#include "config/settings_env.h"

namespace quorvex::config {
namespace {

using test_env::ReadFileOr;
using test_env::SettingsTest;
using test_env::WriteFileRaw;

// Text fields by file key, for the generator and the refusals.
const std::pair<std::string_view, std::string Config::*> kTextFields[] = {
    {"coordinator_url", &Config::CoordinatorURL},
    {"token", &Config::Token},
    {"ollama_url", &Config::OllamaURL},
    {"model", &Config::Model},
    {"mode", &Config::Mode},
    {"github_login", &Config::GitHubLogin},
    {"user_id", &Config::UserID},
    {"opus_model", &Config::OpusModel},
    {"sonnet_model", &Config::SonnetModel},
    {"haiku_model", &Config::HaikuModel},
    {"battery_mode", &Config::BatteryMode},
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Pieces that the file's quoting and the tolerant reader must both get
  // right: quotes of both kinds, backslashes, escapes written out, comment
  // and key signs, blanks at the ends, control bytes, spaces that the
  // reader trims outside quotes, characters of every UTF-8 length,
  // invalid UTF-8, and text that looks like another line.
  std::string Text(size_t max_len) {
    static const std::string pieces[] = {
        "a",     "Z",           "0",        " ",         "\"",          "'",         "\\",         "\\n",
        "\\x41", "#",           "=",        "[",         "\t",          "\n",        "\r\n",       std::string(1, '\0'),
        "\x7f",  "\x01",        "\u00e9",   "\u20ac",    "\U0001F600",  "\u00a0",    "\u2028",     "\ufeff",
        "\xff",  "\xc3",        "\xed\xa0\x80", "token = \"x\"", "http://127.0.0.1:1/p?q=1&r=<>",
    };
    std::string out;
    const size_t target = std::uniform_int_distribution<size_t>(0, max_len)(rng_);
    while (out.size() < target) {
      const std::string& p = pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng_)];
      if (out.size() + p.size() > max_len) break;
      out += p;
    }
    return out;
  }

  int64_t Port() {
    static const int64_t edges[] = {1, 2, 65534, 65535, 11435, 11436};
    if (Coin()) return edges[std::uniform_int_distribution<size_t>(0, std::size(edges) - 1)(rng_)];
    return std::uniform_int_distribution<int64_t>(1, kMaxPort)(rng_);
  }

  bool Coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }

  // Lengths up to the limit, the limit itself more often than chance.
  size_t MaxLen() { return Coin() ? kMaxSettingLength : 64; }

  Config Record() {
    Config c;
    for (const auto& [key, field] : kTextFields) c.*field = Text(MaxLen());
    c.ListenPort = Port();
    do {
      c.DashboardPort = Port();
    } while (c.DashboardPort == c.ListenPort);
    c.PrivacyAccepted = Coin();
    c.TermsAcceptedUse = Coin();
    c.TermsAcceptedGive = Coin();
    c.AutoUpdate = Coin();
    // Three values stand for "the default" and are documented not to come
    // back as saved: no token (the bootstrap token is fetched instead),
    // dashboard port 0 (never generated) and an empty battery mode.
    if (c.Token.empty()) c.Token = "t";
    if (c.BatteryMode.empty()) c.BatteryMode = "b";
    return c;
  }

 private:
  std::mt19937 rng_;
};

TEST_F(SettingsTest, EverySavedRecordLoadsBackTheSame) {
  Generator gen(20261212);
  for (int i = 0; i < 300; ++i) {
    Config c = gen.Record();
    SCOPED_TRACE(i);
    ASSERT_TRUE(Validate(c));
    ASSERT_TRUE(Save(c));
    auto got = Load();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, c) << ReadFileOr(ConfigFile()).substr(0, 2000);
  }
  // The worst case for the line length: a value of the longest length whose
  // every byte is written as a four-byte escape.
  Config c = gen.Record();
  for (const auto& [key, field] : kTextFields) c.*field = std::string(kMaxSettingLength, '\xff');
  ASSERT_TRUE(Save(c));
  auto got = Load();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c);
  EXPECT_EQ(bootstrap_.Calls(), 0u);
}

TEST_F(SettingsTest, ValuesThatWouldNotLoadBackAreRefused) {
  const Config good = DefaultConfig();
  ASSERT_TRUE(Save(good));
  const std::string before = ReadFileOr(ConfigFile());
  for (const auto& [key, field] : kTextFields) {
    SCOPED_TRACE(key);
    const std::string too_long(kMaxSettingLength + 1, 'v');
    auto checked = CheckSetting(key, too_long);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), fmt::format("invalid {}: longer than 8192 bytes", key));

    Config bad = good;
    bad.*field = too_long;
    auto saved = Save(bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), checked.error().message());
    EXPECT_EQ(ReadFileOr(ConfigFile()), before);
  }
}

// Ports nothing can listen on, and one port for both servers, are refused
// by every save; a dashboard port of 0 is the default one.
TEST_F(SettingsTest, PortsThatCannotServeAreRefused) {
  const Config good = DefaultConfig();
  ASSERT_TRUE(Save(good));
  const std::string before = ReadFileOr(ConfigFile());
  struct Case {
    int64_t listen, dashboard;
    std::string want;  // "" for none
  };
  const Case cases[] = {
      {1, 65535, ""},
      {65535, 0, ""},
      {0, 11436, "invalid listen_port: 0 is not a port between 1 and 65535"},
      {-1, 11436, "invalid listen_port: -1 is not a port between 1 and 65535"},
      {65536, 11436, "invalid listen_port: 65536 is not a port between 1 and 65535"},
      {11435, 70000, "invalid dashboard_port: 70000 is not a port between 1 and 65535"},
      {11435, -5, "invalid dashboard_port: -5 is not a port between 1 and 65535"},
      {8080, 8080, "invalid listen_port: 8080 is the dashboard_port too"},
      {11436, 0, "invalid listen_port: 11436 is the dashboard_port too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.listen, c.dashboard));
    Config cfg = good;
    cfg.ListenPort = c.listen;
    cfg.DashboardPort = c.dashboard;
    auto checked = CheckPorts(cfg);
    auto saved = Save(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(checked);
      EXPECT_TRUE(saved);
      ASSERT_TRUE(Save(good));
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.want);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.want);
    EXPECT_EQ(ReadFileOr(ConfigFile()), before);
  }
}

// A hand-written file that the writer could not write back is refused
// when it is read, naming the field: else it would load, and every later
// save (a mode switch, accepted terms) would fail.
TEST_F(SettingsTest, HandWrittenValuesThatCouldNotBeSavedAreRefused) {
  struct Case {
    std::string line;
    std::string want;  // after "read config: <path>: "
  };
  const Case cases[] = {
      {"model = " + std::string(9000, 'm'), "invalid model: longer than 8192 bytes"},
      {"token = \"" + std::string(kMaxSettingLength + 1, 't') + "\"", "invalid token: longer than 8192 bytes"},
      {"dashboard_port = 70000", "invalid dashboard_port: 70000 is not a port between 1 and 65535"},
      {"listen_port = -1", "invalid listen_port: -1 is not a port between 1 and 65535"},
      {"listen_port = 11436", "invalid listen_port: 11436 is the dashboard_port too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    WriteFileRaw(ConfigFile(), "token = \"t\"\n" + c.line + "\n");
    auto got = Load();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read config: " + ConfigFile() + ": " + c.want);
  }
  // The longest value still loads, and saves again.
  WriteFileRaw(ConfigFile(), "token = \"t\"\nmodel = " + std::string(kMaxSettingLength, 'm') + "\n");
  auto got = Load();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(Save(*got));
}

// The settings file may have been replaced by something that never ends.
TEST_F(SettingsTest, SettingsFileThatIsNotABoundedFile) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;  // after "read config: read <path>: "
  };
  const Case cases[] = {
      {"link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", ConfigFile()); },
       "not a regular file"},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(ConfigFile().c_str(), 0600), 0); }, "not a regular file"},
      {"larger than any settings file", [&] {
         std::string lines;
         while (lines.size() <= (16u << 20)) lines += "# " + std::string(1000, 'x') + "\n";
         WriteFileRaw(ConfigFile(), lines + "token = \"t\"\n");
       },
       "file too large: over the limit of 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    std::filesystem::create_directories(Dir());
    c.make();
    auto got = Load();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read config: read " + ConfigFile() + ": " + c.want);
  }
}

// A save killed before its rename leaves its temporary file; the next save
// of the settings clears it away.
TEST_F(SettingsTest, ASaveClearsWhatAKilledSaveLeft) {
  const std::string leftover = Dir() + "/.config.toml.tmp-k1Ll3d";
  WriteFileRaw(leftover, "token = \"half");
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(Save(DefaultConfig()));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(ConfigFile()));
}

}  // namespace
}  // namespace quorvex::config
