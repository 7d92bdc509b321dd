// The log ring: how one record becomes lines, the wrap-around, and its JSON.
#include <gtest/gtest.h>

#include <regex>

#include "app/log_buffer.h"

namespace quorvex::app {
namespace {

// Flattens the buffer into its messages. Before the first line, Entries has no value, so the
// result is empty.
std::vector<std::string> messages(const LogBuffer& b) {
  std::vector<std::string> out;
  if (auto e = b.Entries()) {
    for (const auto& x : *e) out.push_back(x.Message);
  }
  return out;
}

// Each write is split at line ends, every line is trimmed at both ends, and empty lines are
// dropped. This includes the bytes at both ends of the fourth case. Write still returns the full
// input length, even when nothing is kept.
TEST(LogBufferTest, RecordsBecomeTrimmedLines) {
  struct Case {
    std::string record;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\n\n  b  \n\n", {"a", "b"}},
      {"2026/01/05 14:03:07 [DEBUG] body (3 bytes):\n{\n  \"a\": 1\n}\n",
       {"2026/01/05 14:03:07 [DEBUG] body (3 bytes):", "{", "\"a\": 1", "}"}},
      {"\tcrlf line\r\n", {"crlf line"}},
      {"\xC2\xA0no-break\xE2\x80\x83", {"no-break"}},
      {"\n\n  \n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    LogBuffer b;
    EXPECT_EQ(b.Write(c.record), c.record.size());
    EXPECT_EQ(messages(b), c.lines);
  }
}

TEST(LogBufferTest, OneRecordHasOneTime) {
  LogBuffer b;
  b.Write("first\nsecond\n");
  auto e = b.Entries();
  ASSERT_TRUE(e && e->size() == 2);
  EXPECT_TRUE(std::regex_match((*e)[0].Time, std::regex(R"(\d\d:\d\d:\d\d)"))) << (*e)[0].Time;
  EXPECT_EQ((*e)[0].Time, (*e)[1].Time);
}

TEST(LogBufferTest, KeepsTheNewest500OldestFirst) {
  LogBuffer b;
  for (int i = 1; i <= 501; ++i) b.Write("line " + std::to_string(i) + "\n");
  auto m = messages(b);
  ASSERT_EQ(m.size(), 500u);
  EXPECT_EQ(m.front(), "line 2");
  EXPECT_EQ(m.back(), "line 501");
  for (size_t i = 1; i < m.size(); ++i) ASSERT_EQ(m[i], "line " + std::to_string(i + 2));

  // Below capacity the order is the order of writing.
  LogBuffer small;
  small.Write("x\ny\n");
  // A record with no trailing newline still gives its line.
  small.Write("z");
  EXPECT_EQ(messages(small), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(LogBufferTest, JSON) {
  auto json = [](const std::optional<std::vector<LogEntry>>& e) {
    std::string out;
    platform::json::Writer w(out);
    WriteJSON(w, e);
    return out;
  };
  LogBuffer b;
  EXPECT_FALSE(b.Entries().has_value());
  // An empty buffer is written as null, not as an empty array. Angle brackets and ampersands are
  // escaped as unicode.
  EXPECT_EQ(json(b.Entries()), "null");
  EXPECT_EQ(json(std::vector<LogEntry>{{"14:03:07", "a <b> & c"}, {"14:03:08", "d"}}),
            R"([{"time":"14:03:07","message":"a \u003cb\u003e \u0026 c"},{"time":"14:03:08","message":"d"}])");
}

}  // namespace
}  // namespace quorvex::app
