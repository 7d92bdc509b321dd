// What a save writes, a load gives back: every field of the record, over
// generated values; what would not come back is refused before it is saved,
// and whatever a file gives is saved again. Ports are checked only where a
// person enters them. And the settings file itself is read only when it is
// a bounded file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <random>

#include <fmt/core.h>

#include "config/config.h"
#include "config/settings_env.h"

namespace quorvex::config {
namespace {

using test_env::ReadFileOr;
using test_env::SettingsTest;
using test_env::WriteFileRaw;

// The longest value that saves under every key, whatever its bytes: each
// may take a four-byte escape, and the longest key is coordinator_url.
constexpr size_t kLongestAnyValue = (kMaxLine - 1 - std::string_view("coordinator_url = ").size() - 2) / 4;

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

  // Any integer: the file holds ports that nothing can listen on too.
  int64_t Port() {
    static const int64_t edges[] = {-1, 0, 1, 65535, 65536, 70000, 11435, 11436,
                                    std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    if (Coin()) return edges[std::uniform_int_distribution<size_t>(0, std::size(edges) - 1)(rng_)];
    return std::uniform_int_distribution<int64_t>(1, kMaxPort)(rng_);
  }

  bool Coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }

  // Lengths up to the longest that every key saves, whatever the bytes,
  // that length itself more often than chance.
  size_t MaxLen() { return Coin() ? kLongestAnyValue : 64; }

  Config Record() {
    Config c;
    for (const auto& [key, field] : kTextFields) c.*field = Text(MaxLen());
    c.ListenPort = Port();
    do {
      c.DashboardPort = Port();
    } while (c.DashboardPort == 0);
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
  for (const auto& [key, field] : kTextFields) c.*field = std::string(kLongestAnyValue, '\xff');
  ASSERT_TRUE(Save(c));
  auto got = Load();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c);
  EXPECT_EQ(bootstrap_.Calls(), 0u);
}

// A value is refused only when its line would end the reading: at 64 KiB,
// escapes included. One byte less is saved and comes back.
TEST_F(SettingsTest, ValuesThatWouldNotLoadBackAreRefused) {
  const Config good = DefaultConfig();
  ASSERT_TRUE(Save(good));
  const std::string before = ReadFileOr(ConfigFile());
  for (const auto& [key, field] : kTextFields) {
    SCOPED_TRACE(key);
    // "key = " and the two quotes around the value.
    const size_t longest = kMaxLine - 1 - key.size() - 3 - 2;
    struct Case {
      std::string value;
      bool saved;
    };
    const Case cases[] = {
        {std::string(longest, 'v'), true},
        {std::string(longest + 1, 'v'), false},
        {std::string(longest / 4, '\x7f'), true},
        {std::string(longest / 4 + 1, '\x7f'), false},
        {std::string(kMaxLine, 'v'), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value.size());
      Config cfg = good;
      cfg.*field = c.value;
      auto checked = CheckSetting(key, c.value);
      auto saved = Save(cfg);
      if (c.saved) {
        EXPECT_TRUE(checked);
        ASSERT_TRUE(saved) << saved.error().message();
        auto got = Load();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, cfg);
        ASSERT_TRUE(Save(good));
        continue;
      }
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), fmt::format("invalid {}: too long for the settings file", key));
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), checked.error().message());
      EXPECT_EQ(ReadFileOr(ConfigFile()), before);
    }
  }
}

// Ports are checked where a person enters them: those entered, for their
// range, and against the other server's port once either is entered. A
// dashboard port of 0 is the default one. Saves take every port.
TEST_F(SettingsTest, EnteredPortsThatCannotServeAreRefused) {
  struct Case {
    int64_t listen, dashboard;
    EnteredPorts entered;
    std::string want;  // "" for none
  };
  const EnteredPorts listen{.listen = true}, dashboard{.dashboard = true}, both{true, true}, none{};
  const Case cases[] = {
      {1, 65535, both, ""},
      {65535, 0, listen, ""},
      {0, 11436, listen, "invalid listen_port: 0 is not a port between 1 and 65535"},
      {-1, 11436, listen, "invalid listen_port: -1 is not a port between 1 and 65535"},
      {65536, 11436, listen, "invalid listen_port: 65536 is not a port between 1 and 65535"},
      {11435, 70000, dashboard, "invalid dashboard_port: 70000 is not a port between 1 and 65535"},
      {11435, -5, both, "invalid dashboard_port: -5 is not a port between 1 and 65535"},
      {8080, 8080, listen, "invalid listen_port: 8080 is the dashboard_port too"},
      {8080, 8080, dashboard, "invalid dashboard_port: 8080 is the listen_port too"},
      {11436, 0, listen, "invalid listen_port: 11436 is the dashboard_port too"},
      // What was not entered is the file's business.
      {-1, 70000, none, ""},
      {8080, 8080, none, ""},
      {8080, 70000, listen, ""},
      {70000, 8080, dashboard, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}{}", c.listen, c.dashboard, c.entered.listen, c.entered.dashboard));
    Config cfg = DefaultConfig();
    cfg.ListenPort = c.listen;
    cfg.DashboardPort = c.dashboard;
    auto checked = CheckPorts(cfg, c.entered);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.want);
    }
    ASSERT_TRUE(Save(cfg));
  }
}

// A port from the file that nothing can listen on fails where it would be
// listened on, 0 included: the system would pick a port nobody looks for.
TEST(LoopbackListenAddr, PortsThatCanBeListenedOn) {
  struct Case {
    int64_t port;
    std::string want;  // the address, or the error
    bool ok;
  };
  const Case cases[] = {
      {1, "127.0.0.1:1", true},
      {65535, "127.0.0.1:65535", true},
      {0, "listen tcp: address 127.0.0.1:0: invalid port", false},
      {-1, "listen tcp: address 127.0.0.1:-1: invalid port", false},
      {65536, "listen tcp: address 127.0.0.1:65536: invalid port", false},
      {70000, "listen tcp: address 127.0.0.1:70000: invalid port", false},
  };
  for (const auto& c : cases) {
    auto got = LoopbackListenAddr(c.port);
    ASSERT_EQ(got.has_value(), c.ok) << c.port;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

// A file saved by hand or by an earlier release may hold ports that cannot
// serve and long values: it loads as written, and saves back the same.
TEST_F(SettingsTest, HandWrittenValuesLoadAsWrittenAndSaveBack) {
  const std::string long_text(9000, 'm');
  struct Case {
    std::string lines;
    std::function<void(Config&)> want;  // applied to the defaults with token "t"
  };
  const Case cases[] = {
      {"listen_port = -1", [](Config& c) { c.ListenPort = -1; }},
      {"listen_port = 0", [](Config& c) { c.ListenPort = 0; }},
      {"listen_port = 11436", [](Config& c) { c.ListenPort = 11436; }},
      {"listen_port = 9000\ndashboard_port = 9000", [](Config& c) { c.ListenPort = c.DashboardPort = 9000; }},
      {"dashboard_port = 70000", [](Config& c) { c.DashboardPort = 70000; }},
      {"model = " + long_text, [&](Config& c) { c.Model = long_text; }},
      {"ollama_url = \"" + long_text + "\"", [&](Config& c) { c.OllamaURL = long_text; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.substr(0, 40));
    WriteFileRaw(ConfigFile(), "token = \"t\"\n" + c.lines + "\n");
    Config want = DefaultConfig();
    want.Token = "t";
    c.want(want);
    auto got = Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
    ASSERT_TRUE(Save(*got));
    auto again = Load();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, want);
  }
  // The one thing a hand-written file can hold that no save can write: a
  // value that fits its line only unescaped. The save refuses it, naming
  // the key, and leaves the file as it was.
  const std::string text = "token = \"t\"\nmodel = " + std::string(20000, '\x7f') + "\n";
  WriteFileRaw(ConfigFile(), text);
  auto got = Load();
  ASSERT_TRUE(got) << got.error().message();
  auto saved = Save(*got);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "invalid model: too long for the settings file");
  EXPECT_EQ(ReadFileOr(ConfigFile()), text);
  EXPECT_EQ(bootstrap_.Calls(), 0u);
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
