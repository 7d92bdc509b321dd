/*
 * Tests json::Indent, which pretty-prints a JSON text with one member or element per line. It
 * writes prefix after each newline and indent once per nesting level. Empty containers stay on one
 * line. Good output is appended to the caller's string, and bad input leaves that string as it
 * was.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quorvex::platform::json {
namespace {

TEST(JsonIndent, OneMemberPerLine) {
  struct Case {
    std::string src, prefix, indent, want;
  };
  // The prefix comes after every newline but not before the first byte. Whitespace after the
  // top-level value, here " \n", is kept as written.
  const std::vector<Case> cases = {
      {"{}", "", "  ", "{}"},
      {"[]", "", "  ", "[]"},
      {"5", "", "  ", "5"},
      {R"({"a":1,"b":[1,2],"c":{},"d":[],"e":null})", "", "  ",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": null\n}"},
      {R"(["a,b:{c}[d] \"q\" \\",{"k\"":"]"}])", "", "  ",
       "[\n  \"a,b:{c}[d] \\\"q\\\" \\\\\",\n  {\n    \"k\\\"\": \"]\"\n  }\n]"},
      {R"({"a":[1]})", ">", "\t", "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}"},
      {" { \"a\" : [ ] , \"b\" : 2 } \n", "", "  ", "{\n  \"a\": [],\n  \"b\": 2\n} \n"},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    ASSERT_TRUE(Indent(c.src, c.prefix, c.indent, out)) << c.src;
    EXPECT_EQ(out, "kept:" + c.want) << c.src;
  }
  // The bad inputs are empty text, a cut-off object, a trailing comma, two top-level values and an
  // unclosed string.
  for (std::string_view bad : {"", "{\"a\":", "[1,]", "{} {}", "\"open"}) {
    std::string out = "kept";
    EXPECT_FALSE(Indent(bad, "", "  ", out)) << bad;
    EXPECT_EQ(out, "kept");
  }
}


}  // namespace
}  // namespace quorvex::platform::json
