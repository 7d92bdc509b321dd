/*
 * Pins down the decisions taken from a client's request body and headers. They cover whether a
 * model is served locally or through the network, which network model to ask for, whether tools
 * were offered, and whether status and thinking events were asked for. Decoded bodies are held as
 * a table mapping top-level members to their raw JSON text, which offersTools reads and
 * rewriteForNetwork re-encodes. Re-encoding sorts top-level keys, drops blanks and escapes <, >
 * and &. The thinking strip and content replacement work on single history messages.
 */
#include "connect/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace quorvex::connect {
namespace {

TEST(IsLocalModel, RoutesByName) {
  struct Case {
    std::string model, configured;
    bool local;
  };
  // Names with the network: prefix, the empty name, the configured model itself and the lower-case
  // name in the fourth row go to the network. Every other name is local, including that fourth-row
  // name with a capital first letter.
  const std::vector<Case> cases = {
      {"qwen2.5:7b", "llama3.1:8b", true},
      {"llama3.1:8b", "llama3.1:8b", false},
      {"Llama3.1:8b", "llama3.1:8b", true},  // case-sensitive
      {"claude-sonnet-4", "llama3.1:8b", false},
      {"network:qwen2.5:7b", "llama3.1:8b", false},
      {"network:", "llama3.1:8b", false},
      {"", "llama3.1:8b", false},
      {"Claude-sonnet-4", "llama3.1:8b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocalModel(c.model, c.configured), c.local) << c.model;
  }
}

// Decided on the body as the client wrote it: the text-only warning of
// both roads follows this.
TEST(OffersTools, ToolsTextLongerThanTwoBytes) {
  struct Case {
    std::string body;
    bool offered;
  };
  // Tools count as offered when the value's raw text, without surrounding blanks, is longer than
  // two bytes. So [], {}, "" and 0 are not offered, while null, at 4 bytes, is, and so is any
  // non-empty list.
  const std::vector<Case> cases = {
      {R"({"model":"m"})", false},
      {R"({"tools":[]})", false},
      {R"({"tools": [] })", false},
      {R"({"tools":{}})", false},
      {R"({"tools":""})", false},
      {R"({"tools":0})", false},
      {R"({"tools":null})", true},
      {R"({"tools":[{"name":"ls","input_schema":{}}]})", true},
      {R"({"tools":"ls"})", true},
      {R"({"tools":[],"tools":[{"name":"ls"}]})", true},  // the last wins
  };
  for (const auto& c : cases) {
    // Each body must decode first, since offersTools reads only the table.
    auto table = decodeRequestTable(c.body);
    ASSERT_TRUE(table.has_value()) << c.body;
    EXPECT_EQ(offersTools(*table), c.offered) << c.body;
  }
}

TEST(NetworkModelFor, ConfiguredDefaultOrNamedAfterPrefix) {
  struct Case {
    std::string hint, configured, want;
  };
  // A name after the network: prefix is used as it stands, even when empty. Any other hint yields
  // the configured model, or a built-in default when none is configured; the third row shows that
  // default equals the model configured in the first two rows.
  const std::vector<Case> cases = {
      {"claude-sonnet-4", "llama3.1:8b", "llama3.1:8b"},
      {"", "llama3.1:8b", "llama3.1:8b"},
      {"", "", "llama3.1:8b"},
      {"claude-sonnet-4", "qwen2.5:7b", "qwen2.5:7b"},
      {"network:qwen2.5:7b", "llama3.1:8b", "qwen2.5:7b"},
      {"network:", "llama3.1:8b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkModelFor(c.hint, c.configured), c.want) << c.hint << " / " << c.configured;
  }
}

TEST(OptIns, HeaderExactlyOneElseQuery) {
  struct OptIn {
    std::string header, param;
    bool (*wants)(const platform::http::ServerRequest&);
  };
  const std::vector<OptIn> optins = {
      {"X-Quorvex-Status", "quorvex_status", wantsStatusEvents},
      {"X-Quorvex-Thinking", "quorvex_thinking", wantsThinkingEvents},
  };
  struct Case {
    std::vector<std::string> header_values;
    std::vector<std::string> query_values;
    bool want;
    bool lower_case_name = false;
  };
  // Header and query each opt in only with the exact value 1, and only the first value of each
  // counts, as the pairs 1,0 and 0,1 show. A header name matches in any case. A header of 0 does
  // not block the query, so header 0 with query 1 still opts in.
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{"1"}, {}, true},
      {{"1"}, {}, true, true},
      {{"true"}, {}, false},
      {{" 1"}, {}, false},
      {{}, {"1"}, true},
      {{}, {"true"}, false},
      {{"0"}, {"1"}, true},
      {{}, {"1", "0"}, true},
      {{}, {"0", "1"}, false},
      {{"1", "0"}, {}, true},
      {{"0", "1"}, {}, false},
  };
  for (size_t i = 0; i < optins.size(); ++i) {
    const OptIn& mine = optins[i];
    // 1 - i picks the other opt-in, which needs exactly two entries.
    const OptIn& other = optins[1 - i];
    for (const auto& c : cases) {
      platform::http::ServerRequest r;
      std::string name = mine.header;
      if (c.lower_case_name) std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      for (const auto& v : c.header_values) r.headers.Add(name, v);
      // Repeated values become repeated parameters of this opt-in's name, joined with &.
      for (const auto& v : c.query_values) r.raw_query += (r.raw_query.empty() ? "" : "&") + mine.param + "=" + v;
      SCOPED_TRACE(mine.header + " " + r.raw_query);
      EXPECT_EQ(mine.wants(r), c.want);
      EXPECT_FALSE(other.wants(r));  // each reads only its own names
    }
  }
}

TEST(StripThinkingFromMessage, DropsOnlyTheAssistantsOwnThinking) {
  struct Case {
    std::string name, in;
    bool changed;
    std::string out;  // when changed
  };
  // A message changes only when its role is the string assistant. Its content must then be a
  // string starting with the exact marker _thinking:, which becomes an empty string, or a list
  // holding text blocks whose text starts with the marker. Such blocks are removed, but a lone
  // marked block is kept with empty text. Non-object entries and other block types stay. Changed
  // output sorts top-level keys and escapes <, > and &, while entries inside the list keep their
  // key order.
  const std::vector<Case> cases = {
      {"string content", R"({"role":"assistant","content":"_thinking: pondering"})", true,
       R"({"content":"","role":"assistant"})"},
      {"members kept, in key order", R"({"role": "assistant", "id": "m<1>", "content": "_thinking:x"})", true,
       R"({"content":"","id":"m\u003c1\u003e","role":"assistant"})"},
      {"thinking block and tool_use",
       R"({"role":"assistant","content":[{"type":"text","text":"_thinking: plan"},)"
       R"({"type":"tool_use","id":"t1","name":"ls","input":{"b":1, "a":2}}]})",
       true, R"({"content":[{"type":"tool_use","id":"t1","name":"ls","input":{"b":1,"a":2}}],"role":"assistant"})"},
      {"only a thinking block", R"({"role":"assistant","content":[{"type":"text","text":"_thinking:"}]})", true,
       R"({"content":[{"type":"text","text":""}],"role":"assistant"})"},
      {"undecodable entry stays",
       R"({"role":"assistant","content":["odd",{"type":"text","text":"_thinking:a"},{"type":"text","text":"ok"}]})",
       true, R"({"content":["odd",{"type":"text","text":"ok"}],"role":"assistant"})"},
      {"user message", R"({"role":"user","content":"_thinking: not mine"})", false, ""},
      {"marker not at the start", R"({"role":"assistant","content":"well _thinking: no"})", false, ""},
      {"marker case differs", R"({"role":"assistant","content":"_Thinking: no"})", false, ""},
      {"no thinking block", R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})", false, ""},
      {"thinking-typed block", R"({"role":"assistant","content":[{"type":"thinking","text":"_thinking:"}]})", false,
       ""},
      {"content null", R"({"role":"assistant","content":null})", false, ""},
      {"content absent", R"({"role":"assistant"})", false, ""},
      {"content a number", R"({"role":"assistant","content":5})", false, ""},
      {"role not a string", R"({"role":1,"content":"_thinking:"})", false, ""},
      {"not an object", R"(["assistant"])", false, ""},
      {"null", "null", false, ""},
  };
  for (const auto& c : cases) {
    // Unchanged input comes back byte for byte, which the second expectation checks for every row
    // whose flag is false.
    auto [out, changed] = stripThinkingFromMessage(c.in);
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(out, c.changed ? c.out : c.in) << c.name;
  }
}

TEST(ReplaceContent, ReencodesInKeyOrderOrLeavesAlone) {
  // The new content [ 1, 2 ] is compacted and the top-level keys are sorted, while the nested meta
  // object keeps its y-before-x order.
  auto [out, ok] = replaceContent(R"({"role":"user","content":"a","meta":{"y":1,"x":2}})", R"([ 1, 2 ])");
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, R"({"content":[1,2],"meta":{"y":1,"x":2},"role":"user"})");

  // Anything that is not a complete JSON object, including an unterminated one, comes back as
  // given with the flag false.
  for (std::string bad : {"[1]", "\"s\"", "null", "{"}) {
    auto [same, replaced] = replaceContent(bad, "\"\"");
    EXPECT_FALSE(replaced) << bad;
    EXPECT_EQ(same, bad);
  }
}

TEST(RequestTable, DecodesObjectsOnly) {
  // Only one complete object decodes. Empty text, other JSON types, a JSON string holding braces,
  // a truncated object and trailing text all fail.
  for (std::string bad : {"", "nope", "[]", "null", "\"{}\"", "12", "true", "{\"a\":1", "{\"a\":1} x"}) {
    EXPECT_FALSE(decodeRequestTable(bad).has_value()) << bad;
  }
  // A repeated key keeps its last value, stored as raw JSON text; encoding writes keys in sorted
  // order without blanks.
  auto table = decodeRequestTable(R"({"b":1,"a":"x","b":2})");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->at("b"), "2");
  EXPECT_EQ(*encodeRequestTable(*table), R"({"a":"x","b":2})");
}

TEST(RewriteForNetwork, MaxTokensDefault) {
  struct Case {
    std::string member;  // the max_tokens member, or "" for none
    std::string want;
  };
  // max_tokens becomes 16384 when absent, 0 or null. Any other value is kept as written, including
  // 0.0, which is not treated as 0, and the string "5".
  const std::vector<Case> cases = {
      {"", "16384"}, {R"("max_tokens":0,)", "16384"}, {R"("max_tokens":null,)", "16384"},
      {R"("max_tokens":1,)", "1"}, {R"("max_tokens":0.0,)", "0.0"}, {R"("max_tokens":"5",)", "\"5\""},
  };
  for (const auto& c : cases) {
    std::string body = "{" + c.member + R"("model":"m"})";
    auto table = decodeRequestTable(body);
    ASSERT_TRUE(table.has_value()) << body;
    // The model member is always replaced by the network model passed in.
    std::string out = rewriteForNetwork(*table, "llama3.1:8b", body);
    EXPECT_EQ(out, R"({"max_tokens":)" + c.want + R"(,"model":"llama3.1:8b"})") << body;
  }
}

TEST(RewriteForNetwork, OtherMembersUnchangedInKeyOrder) {
  const std::string body =
      R"({"stream": true, "model": "claude-sonnet-4", "max_tokens": 1,)"
      R"( "messages": [{"role": "user", "content": "a<b & c>d"}], "metadata": {"z": 1, "a": [1.50, 1e2]}})";
  auto table = decodeRequestTable(body);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(rewriteForNetwork(*table, "llama3.1:8b", body),
            R"({"max_tokens":1,"messages":[{"role":"user","content":"a\u003cb \u0026 c\u003ed"}],)"
            R"("metadata":{"z":1,"a":[1.50,1e2]},"model":"llama3.1:8b","stream":true})");
}

TEST(RewriteForNetwork, StripsThinkingFromHistory) {
  const std::string body =
      R"({"model":"m","max_tokens":9,"messages":[{"role":"user","content":"_thinking: mine"},)"
      R"({"role":"assistant","content":"_thinking: hidden"},{"role":"user","content":"next"}]})";
  auto table = decodeRequestTable(body);
  ASSERT_TRUE(table.has_value());
  // Only the assistant's message loses its marked content; the user's message with the same marker
  // is kept.
  EXPECT_EQ(rewriteForNetwork(*table, "qwen2.5:7b", body),
            R"({"max_tokens":9,"messages":[{"role":"user","content":"_thinking: mine"},)"
            R"({"content":"","role":"assistant"},{"role":"user","content":"next"}],"model":"qwen2.5:7b"})");

  // A "messages" member that is not a list is passed on as it is.
  const std::string odd = R"({"model":"m","max_tokens":9,"messages":{"role":"assistant"}})";
  table = decodeRequestTable(odd);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(rewriteForNetwork(*table, "m", odd), R"({"max_tokens":9,"messages":{"role":"assistant"},"model":"m"})");
}

}  // namespace
}  // namespace quorvex::connect
