#include "platform/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace quorvex::platform {
namespace {

// The raw entries as the terminal would get them, prefix and line feed kept.
class RawEntries {
 public:
  RawEntries() {
    SetLogWriter([this](std::string_view e) {
      std::lock_guard lk(mu_);
      entries_.emplace_back(e);
    });
  }
  ~RawEntries() { SetLogWriter({}); }
  std::vector<std::string> entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(LogLine, EveryEntryIsOneLineWithControlsEscaped) {
  struct Case {
    std::string message;
    std::string want;  // after the 20-byte time prefix
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text\n"},
      {"ends with its own line feed\n", "ends with its own line feed\n"},
      {"", "\n"},
      {"request r1\r\nX-Injected: 1", "request r1\\r\\nX-Injected: 1\n"},
      {"a\n2026/01/01 00:00:00 forged entry\n", "a\\n2026/01/01 00:00:00 forged entry\n"},
      {"two\n\n", "two\\n\n"},
      {std::string("tab\tbell\aesc\x1b[2Jnul") + '\0' + "del\x7f", "tab\\tbell\\x07esc\\x1b[2Jnul\\x00del\\x7f\n"},
      {"utf-8 stays: é → ✓ and \\n as typed", "utf-8 stays: é → ✓ and \\n as typed\n"},
      // C1 controls as UTF-8 (NEL, the 8-bit CSI, the last one) and the
      // separators that some viewers break lines at.
      {"id \u0085X-Forged: 1", "id \\u0085X-Forged: 1\n"},
      {"csi \u009b2J \u0080\u009f", "csi \\u009b2J \\u0080\\u009f\n"},
      {"ls\u2028ps\u2029end", "ls\\u2028ps\\u2029end\n"},
      // Their neighbours are printable and stay; so do stray bytes that are
      // no such sequence.
      {"\u00a0nbsp \u2027 \u00c2", "\u00a0nbsp \u2027 \u00c2\n"},
      {"cut \xc2", "cut \xc2\n"},
      {"cut \xe2\x80", "cut \xe2\x80\n"},
  };
  RawEntries raw;
  for (const auto& c : cases) LogLine(c.message);
  auto got = raw.entries();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_GE(got[i].size(), 20u);
    EXPECT_EQ(got[i].substr(20), cases[i].want) << i;
    EXPECT_EQ(std::count(got[i].begin(), got[i].end(), '\n'), 1) << i;
    EXPECT_EQ(got[i].find('\r'), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace quorvex::platform
