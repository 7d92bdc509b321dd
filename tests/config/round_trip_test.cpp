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

  int64_t Int() {
    static const int64_t edges[] = {INT64_MIN, INT64_MAX, -1, 1, 65535, 65536, 11435};
    if (Coin()) return edges[std::uniform_int_distribution<size_t>(0, std::size(edges) - 1)(rng_)];
    return std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng_);
  }

  bool Coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }

  // Lengths up to the limit, the limit itself more often than chance.
  size_t MaxLen() { return Coin() ? kMaxSettingLength : 64; }

  Config Record() {
    Config c;
    for (const auto& [key, field] : kTextFields) c.*field = Text(MaxLen());
    c.ListenPort = Int();
    c.DashboardPort = Int();
    c.PrivacyAccepted = Coin();
    c.TermsAcceptedUse = Coin();
    c.TermsAcceptedGive = Coin();
    c.AutoUpdate = Coin();
    // Three values stand for "the default" and are documented not to come
    // back as saved: no token (the bootstrap token is fetched instead),
    // dashboard port 0 and an empty battery mode.
    if (c.Token.empty()) c.Token = "t";
    if (c.DashboardPort == 0) c.DashboardPort = 1;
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
      {"larger than any settings file",
       [&] { WriteFileRaw(ConfigFile(), "# " + std::string(1 << 20, 'x') + "\ntoken = \"t\"\n"); },
       "file too large: over the limit of 1 MiB"},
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
