/*
 * Tests the privacy prompt and the per-mode terms fragments. EnsurePrivacyAccepted is driven with
 * in-memory streams inside the SettingsTest fixture's fresh HOME, and its effect is checked both
 * through Load and through the raw bytes of the settings file. TermsHTMLForMode is checked by its
 * size, its opening heading and how the modes compose.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "config/config.h"
#include "config/settings_env.h"

namespace quorvex::config {
namespace {

using test_env::ReadFileOr;
using test_env::SettingsTest;

// A refusal must leave these exact bytes in the file, comment and blank line included.
constexpr char kSettings[] =
    "# quorvex configuration\n\n"
    "token = \"t\"\n"
    "model = \"m\"\n";

TEST_F(SettingsTest, PrivacyPromptAnswers) {
  struct Case {
    const char* input;
    bool accepted;
  };
  // Only the first line counts, trimmed of blanks and compared without case: "no\nyes\n" is
  // refused, and "yes" without a newline is accepted.
  const Case cases[] = {
      {"y\n", true},        {"Y\n", true},        {" yes \n", true},      {"YES\n", true},
      {"yes", true},        {"\tyes\r\n", true},  {"", false},            {"\n", false},
      {"n\n", false},       {"yes please\n", false}, {"no\nyes\n", false}, {"ye\n", false},
  };
  // The whole prompt is written the same way for every answer, even an empty input.
  const std::string prompt = "=== Privacy Notice ===\n\n" + std::string(PrivacyNotice) +
                             "\n\nDo you accept and wish to continue? [y/N]: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    WriteConfig(kSettings);
    std::istringstream in(c.input);
    std::ostringstream out;
    auto st = EnsurePrivacyAccepted(in, out);
    EXPECT_EQ(out.str(), prompt);
    if (c.accepted) {
      ASSERT_TRUE(st) << st.error().message();
      // An acceptance is saved, and the token and model already in the file survive it.
      auto cfg = Load();
      ASSERT_TRUE(cfg);
      EXPECT_TRUE(cfg->PrivacyAccepted);
      EXPECT_EQ(cfg->Token, "t");
      EXPECT_EQ(cfg->Model, "m");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "privacy notice not accepted");
      EXPECT_EQ(ReadFileOr(ConfigFile()), kSettings);
    }
  }
}

// With acceptance already saved, there is no prompt, no read (tellg stays 0) and no rewrite.
TEST_F(SettingsTest, PrivacyAlreadyAcceptedAsksNothing) {
  const std::string text = std::string(kSettings) + "privacy_accepted = true\n";
  WriteConfig(text);
  std::istringstream in("n\n");
  std::ostringstream out;
  ASSERT_TRUE(EnsurePrivacyAccepted(in, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(in.tellg(), 0) << "nothing may be read";
  EXPECT_EQ(ReadFileOr(ConfigFile()), text);
}

TEST_F(SettingsTest, PrivacyPromptReportsAnUnreadableFile) {
  // A directory at the file's path makes the read fail before anything is printed.
  std::filesystem::create_directories(ConfigFile());
  std::istringstream in("y\n");
  std::ostringstream out;
  auto st = EnsurePrivacyAccepted(in, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("read config: ")) << st.error().message();
  EXPECT_EQ(out.str(), "");
}

TEST(TermsHTMLForMode, FragmentPerMode) {
  struct Case {
    const char* mode;
    size_t bytes;
    const char* heading;  // empty: none
  };
  const Case cases[] = {
      {"connect", 845, "Terms for Using the Network"},
      {"serve", 972, "Terms for Contributing Compute"},
      {"both", 1817, "Terms for Using the Network"},
      {"", 625, ""},
      {"idle", 625, ""},
      {"Connect", 625, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string html = TermsHTMLForMode(c.mode);
    EXPECT_EQ(html.size(), c.bytes);
    EXPECT_FALSE(html.ends_with("\n"));
    if (*c.heading) {
      EXPECT_TRUE(html.starts_with(std::string("<p style=\"margin-bottom:12px\"><strong>") + c.heading +
                                   "</strong></p>\n"));
    } else {
      EXPECT_TRUE(html.starts_with("<p style=\"margin-bottom:12px\">Here's what this means for you:</p>\n"));
    }
  }
  // "both" is the two fragments joined, so 845 + 972 = 1817 bytes.
  EXPECT_EQ(TermsHTMLForMode("both"), TermsHTMLForMode("connect") + TermsHTMLForMode("serve"));
}

}  // namespace
}  // namespace quorvex::config
