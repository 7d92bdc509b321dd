/*
 * Tests the debug-logging helpers: parsing QUORVEX_DEBUG into a level, reading that variable once,
 * the startup banner, the level gates on Logf and LogBody, and the one-line summaries of request
 * bodies. Tests that change the level use DebugTest, whose TearDown puts it back to 0, and compare
 * captured log entries exactly. Level 1 turns on tagged lines, and level 2 or more adds full
 * bodies and the second banner line. Counted makes it observable whether Logf formats its
 * arguments at all.
 */
#include "debug/debug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quorvex::debug {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using quorvex::testsupport::LogCapture;

// Restores level 0 so no test leaks its level into the next.
class DebugTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLevelForTest(0); }
  // Captures the log entries written during each fixture test.
  LogCapture log_;
};

// Only a decimal integer with an optional sign, or lowercase "true" or "yes" (meaning 1), parses;
// other case variants, blanks, other words, hex, fractions, exponents, negatives and values past
// INT64_MAX all give 0.
TEST(ParseLevel, Values) {
  struct Case {
    const char* value;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"0", 0},
      {"-1", 0},
      {"-3", 0},
      {"false", 0},
      {"TRUE", 0},
      {"Yes", 0},
      {"on", 0},
      {" 1", 0},
      {"1 ", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"1.0", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"9223372036854775808", 0},  // one past int64: does not parse
      {"1", 1},
      {"true", 1},
      {"yes", 1},
      {"01", 1},
      {"+1", 1},
      {"2", 2},
      {"7", 7},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLevel(c.value), c.want) << "value " << '"' << c.value << '"';
  }
}

TEST_F(DebugTest, InitLevelReadsEnvironmentOnce) {
  // The only caller of initLevel in this binary.
  ASSERT_EQ(setenv("QUORVEX_DEBUG", "3", 1), 0);
  // Level 3 turns on both Enabled and Bodies.
  initLevel();
  EXPECT_EQ(Level(), 3);
  EXPECT_TRUE(Enabled());
  EXPECT_TRUE(Bodies());
  ASSERT_EQ(setenv("QUORVEX_DEBUG", "0", 1), 0);
  // The second call leaves the level at 3 even though the variable now says "0": the environment
  // is read only the first time.
  initLevel();
  EXPECT_EQ(Level(), 3);
  unsetenv("QUORVEX_DEBUG");
}

// Level 0, including an unparsable "on", prints nothing; level 1 prints the first line with the
// actual level; from level 2 a second line follows that always says level=2, even at level 7.
TEST_F(DebugTest, StartupBanner) {
  const std::string first1 =
      "[DEBUG] Debug mode enabled (level=1). Request/response data will be logged to stderr.";
  const std::string first7 =
      "[DEBUG] Debug mode enabled (level=7). Request/response data will be logged to stderr.";
  const std::string second =
      "[DEBUG] Full payload dumps enabled (level=2). This may include sensitive data.";
  struct Case {
    const char* env;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"0", {}},
      {"on", {}},
      {"1", {first1}},
      {"yes", {first1}},
      {"2",
       {"[DEBUG] Debug mode enabled (level=2). Request/response data will be logged to stderr.",
        second}},
      {"7", {first7, second}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so each case compares only its own entries.
    LogCapture log;
    SetLevelForTest(ParseLevel(c.env));
    PrintStartupBanner();
    EXPECT_EQ(log.entries(), c.want) << "QUORVEX_DEBUG=" << c.env;
  }
}

// Counts how often it is formatted.
struct Counted {
  // Each formatting of this value increments the pointed-to counter, so the test can tell whether
  // Logf formatted its arguments at all.
  int* formatted;
};

}  // namespace
}  // namespace quorvex::debug

// The specialization has to be in namespace fmt, hence the test namespaces are closed around it;
// it reuses the string_view formatter, prints "counted" and counts each call.
template <>
struct fmt::formatter<quorvex::debug::Counted> : fmt::formatter<std::string_view> {
  auto format(const quorvex::debug::Counted& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace quorvex::debug {
namespace {

// At level 0 nothing is logged and the counter stays at 0, so the arguments were not even
// formatted; at level 1 the entry is "[DEBUG] tag: text", and Counted is formatted exactly once.
TEST_F(DebugTest, LogfWritesTaggedLineFromLevelOne) {
  int formatted = 0;
  SetLevelForTest(0);
  Logf("connect", "value={} {}", 5, Counted{&formatted});
  EXPECT_THAT(log_.entries(), IsEmpty());
  EXPECT_EQ(formatted, 0);

  SetLevelForTest(1);
  Logf("serve -> ollama", "value={} {}", 5, Counted{&formatted});
  EXPECT_THAT(log_.entries(), ElementsAre("[DEBUG] serve -> ollama: value=5 counted"));
  EXPECT_EQ(formatted, 1);
}

// At level 2 the entry reads "label (N bytes):" followed by the body, with N the raw size of 12;
// the newline after the colon and the one inside the body both appear escaped as \n.
TEST_F(DebugTest, LogBodyOnlyFromLevelTwo) {
  const std::string body = "{\"a\":1}\nline";  // 12 bytes
  ASSERT_EQ(body.size(), 12u);
  SetLevelForTest(1);
  LogBody("serve <- coordinator", "full payload", body);
  EXPECT_THAT(log_.entries(), IsEmpty());

  SetLevelForTest(2);
  LogBody("serve <- coordinator", "full payload", body);
  EXPECT_THAT(log_.entries(),
              ElementsAre("[DEBUG] serve <- coordinator: full payload (12 bytes):\\n{\"a\":1}\\nline"));
}

// Models are quoted and tools are counted, with at most 8 names and then "...". Each message shows
// its role and content kinds: string content is [text]; null, a number, an object or a list item
// that is not an object gives [?]; missing content or an empty list gives []. A tools or messages
// value that is not a list counts 0, a non-string tool name makes tools=0, and a role that is not
// a string empties msgs while the count stays 2.
TEST(SummarizeAnthropicRequest, Summaries) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain",
       R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}]})",
       R"(model="claude-x" messages=1 tools=0 msgs=user[text])"},
      {"conversation",
       R"({"model":"m","messages":[
            {"role":"user","content":[{"type":"text","text":"weather?"}]},
            {"role":"assistant","content":[{"type":"text","text":"checking"},
                {"type":"tool_use","id":"t1","name":"get_weather","input":{}}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"sunny"}]}]})",
       R"(model="m" messages=3 tools=0 msgs=user[text] assistant[text,tool_use:get_weather] user[tool_result])"},
      {"nine tools",
       R"({"model":"m","tools":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"e"},
            {"name":"f"},{"name":"g"},{"name":"h"},{"name":"i"}]})",
       R"(model="m" messages=0 tools=9(a,b,c,d,e,f,g,h,...) msgs=)"},
      {"eight tools",
       R"({"model":"m","tools":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"e"},
            {"name":"f"},{"name":"g"},{"name":"h"}]})",
       R"(model="m" messages=0 tools=8(a,b,c,d,e,f,g,h) msgs=)"},
      {"empty tools", R"({"model":"m","tools":[]})", R"(model="m" messages=0 tools=0 msgs=)"},
      {"unnamed tools", R"({"model":"m","tools":[{},{"description":"x"}]})",
       R"(model="m" messages=0 tools=2(,) msgs=)"},
      {"tools not a list", R"({"model":"m","tools":{"name":"a"}})",
       R"(model="m" messages=0 tools=0 msgs=)"},
      {"tool name not text", R"({"model":"m","tools":[{"name":1}]})",
       R"(model="m" messages=0 tools=0 msgs=)"},
      {"content kinds",
       R"({"model":"m","messages":[{"role":"user","content":null},{"role":"user"},
            {"role":"assistant","content":[{"type":"tool_use"}]},{"role":"user","content":[]},
            {"role":"user","content":5},{"role":"user","content":{"type":"text"}},
            {"role":"user","content":["text"]}]})",
       R"(model="m" messages=7 tools=0 msgs=user[?] user[] assistant[tool_use] user[] user[?] user[?] user[?])"},
      {"messages not a list", R"({"model":"m","messages":"hello"})",
       R"(model="m" messages=0 tools=0 msgs=)"},
      {"message that does not decode", R"({"model":"m","messages":[{"role":"user"},{"role":7}]})",
       R"(model="m" messages=2 tools=0 msgs=)"},
      {"no model", R"({})", R"(model="" messages=0 tools=0 msgs=)"},
      {"model quoted", R"({"model":"a\"b\\c\nd\té"})", R"(model="a\"b\\c\nd\té" messages=0 tools=0 msgs=)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummarizeAnthropicRequest(c.body), c.want) << c.name;
  }
}

// Roles and names stay as they came in the summary; the logger's escaping
// keeps a forged line inside the one entry.
TEST_F(DebugTest, SummaryWithControlCharactersStaysOneLogEntry) {
  // The tool name, the role and the tool_use name carry raw CR and LF; the summary keeps them
  // unchanged.
  const std::string body = R"({"model":"m","tools":[{"name":"t\r\n2026/01/01 00:00:00 x"}],
      "messages":[{"role":"user\nforged","content":[{"type":"tool_use","name":"a\rb"}]}]})";
  EXPECT_EQ(SummarizeAnthropicRequest(body),
            "model=\"m\" messages=1 tools=1(t\r\n2026/01/01 00:00:00 x) msgs=user\nforged[tool_use:a\rb]");
  // Logf writes them as the escapes \r and \n, so the forged text stays inside the one entry.
  SetLevelForTest(1);
  Logf("connect <- client", "{}", SummarizeAnthropicRequest(body));
  EXPECT_THAT(log_.entries(),
              ElementsAre(R"([DEBUG] connect <- client: model="m" messages=1 tools=1(t\r\n2026/01/01 00:00:00 x) )"
                          R"(msgs=user\nforged[tool_use:a\rb])"));
}

TEST(SummarizeAnthropicRequest, BodyThatDoesNotDecode) {
  // Text that is not JSON, truncated JSON, an array, or a non-string model all give "(parse error:
  // ...)" with a non-empty detail.
  for (std::string body : {"not json", "{\"model\":", "[1,2]", "{\"model\":5}"}) {
    std::string got = SummarizeAnthropicRequest(body);
    EXPECT_THAT(got, StartsWith("(parse error: ")) << body;
    EXPECT_GT(got.size(), std::string("(parse error: )").size()) << body;
    EXPECT_EQ(got.back(), ')') << body;
  }
}

// Tools are counted only when the tools JSON is a list; empty, null or an object gives 0, and an
// unset think prints <nil>.
TEST(SummarizeOllamaRequest, Summaries) {
  struct Case {
    std::string tools;
    std::optional<bool> think;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "model=qwen3:8b messages=3 tools=0 think=<nil>"},
      {"[]", true, "model=qwen3:8b messages=3 tools=0 think=true"},
      {"null", false, "model=qwen3:8b messages=3 tools=0 think=false"},
      {R"([{"type":"function"},{"type":"function"}])", false,
       "model=qwen3:8b messages=3 tools=2 think=false"},
      {R"({"a":1})", std::nullopt, "model=qwen3:8b messages=3 tools=0 think=<nil>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummarizeOllamaRequest("qwen3:8b", 3, c.tools, c.think), c.want) << c.tools;
  }
}

}  // namespace
}  // namespace quorvex::debug
