/*
 * Tests AnthropicRequest::Decode and AnthropicToOllama. Each RequestBodies case decodes a request
 * body, converts it, and encodes the OllamaRequest with json::Writer. The test then compares the
 * exact output bytes and the log entries captured by LogCapture. The expected bodies pin down key
 * order, the defaults, clamping, the handling of system text, content, tool results, tools and
 * thinking, and the escaping of '<', '>' and '&'. The later tests check that conversion leaves its
 * input alone, and which bodies Decode rejects or keeps raw.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "platform/json.h"
#include "translate/translate.h"

namespace quorvex::translate {
namespace {

using quorvex::testsupport::LogCapture;

// Expected once in the case where exactly one of six tool_result blocks lacks tool_use_id.
const char kMissingIDWarning[] =
    "[WARN] tool_result block missing tool_use_id \xE2\x80\x94 Ollama uses message ordering";
// Expected whenever thinking is enabled and tools decodes as a list, even an empty one; think then
// becomes false.
const char kThinkingWarning[] =
    "[WARN] Disabling thinking mode: incompatible with tool calling (Ollama issue #10976)";

// Default options when the request sets none.
#define DEFAULT_OPTIONS R"("options":{"num_predict":4096,"repeat_penalty":1.1})"

// A writer failure fails the test, but whatever was written is still returned and compared.
std::string encode(const OllamaRequest& req) {
  std::string out;
  json::Writer w(out);
  req.WriteJSON(w);
  EXPECT_TRUE(w.ok());
  return out;
}

TEST(AnthropicToOllama, RequestBodies) {
  struct Case {
    const char* name;
    std::string anthropic;
    std::string ollama;
    std::vector<std::string> log;
  };
  // "stream" always comes out true, and an empty message list encodes as null. Empty system text
  // or a system that is not text blocks adds no system message; empty text blocks are skipped, so
  // the result is "one\ntwo". Content text blocks join with no separator. A tool_result turns the
  // whole message into one tool message per result: object or list content is kept as raw text, a
  // number becomes its text, null or absent becomes "". Clamping: repetition_penalty 0.5→1 and
  // 3→2, frequency_penalty 3→2, presence_penalty -1→0, repeat_last_n 1000→256 and -5→0. max_tokens
  // 0 drops num_predict, but zero temperature and top_k are kept.
  const std::vector<Case> cases = {
      {"plain text message",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})"},
      {"no system and no messages",
       R"({"model":"m","system":"","messages":[],"stream":false})",
       R"({"model":"m","messages":null,"stream":true,)" DEFAULT_OPTIONS R"(,"think":false})"},
      {"system string",
       R"({"model":"m","system":"Be brief.","messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})"},
      {"system blocks joined by line feeds",
       R"({"model":"m","system":[{"type":"text","text":"one"},{"type":"text","text":""},
            {"type":"image"},{"type":"text","text":"two"}],"messages":[]})",
       R"({"model":"m","messages":[{"role":"system","content":"one\ntwo"}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})"},
      {"system of another kind",
       R"({"model":"m","system":42,"messages":[{"role":"user","content":"x"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})"},
      {"system list that is not blocks",
       R"({"model":"m","system":["a"],"messages":[]})",
       R"({"model":"m","messages":null,"stream":true,)" DEFAULT_OPTIONS R"(,"think":false})"},
      {"text blocks run together, other blocks dropped",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"look: "},
            {"type":"image","source":{}},{"type":"thinking","thinking":"t"},{"type":"text","text":"this"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":"look: this"}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})"},
      {"content null, absent, a number or undecodable",
       R"({"model":"m","messages":[{"role":"user","content":null},{"role":"assistant"},
            {"role":"user","content":7},{"role":"user","content":[1,2]}]})",
       R"({"model":"m","messages":[{"role":"user","content":""},{"role":"assistant","content":""},{"role":"user","content":""},{"role":"user","content":""}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})"},
      {"tool result replaces the message",
       R"({"model":"m","messages":[{"role":"user","content":[
            {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"sunny"},{"type":"image"},{"type":"text","text":", 20C"}]},
            {"type":"text","text":"lost"}]}]})",
       R"({"model":"m","messages":[{"role":"tool","content":"sunny, 20C"}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})"},
      {"tool result forms, one without id",
       R"({"model":"m","messages":[{"role":"user","content":[
            {"type":"tool_result","tool_use_id":"a","content":"plain"},
            {"type":"tool_result","content":{"temp": 20, "unit":"C"}},
            {"type":"tool_result","tool_use_id":"c","content":null},
            {"type":"tool_result","tool_use_id":"d"},
            {"type":"tool_result","tool_use_id":"e","content":42},
            {"type":"tool_result","tool_use_id":"f","content":[1]}]}]})",
       R"({"model":"m","messages":[{"role":"tool","content":"plain"},{"role":"tool","content":"{\"temp\": 20, \"unit\":\"C\"}"},{"role":"tool","content":""},{"role":"tool","content":""},{"role":"tool","content":"42"},{"role":"tool","content":"[1]"}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})",
       {kMissingIDWarning}},
      {"assistant tool use",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"Let me check"},
            {"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city": "Paris"}},
            {"type":"tool_use","id":"toolu_2","name":"noargs"}]}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"Let me check","tool_calls":[{"function":{"name":"get_weather","arguments":{"city":"Paris"}}},{"function":{"name":"noargs","arguments":null}}]}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})"},
      {"options copied and clamped",
       R"({"model":"m","messages":[],"max_tokens":100,"temperature":0.5,"top_p":0.9,"top_k":40,
            "stop_sequences":["END","<x>"],"repetition_penalty":0.5,"frequency_penalty":3,
            "presence_penalty":-1,"repeat_last_n":1000})",
       R"({"model":"m","messages":null,"stream":true,"options":{"num_predict":100,"temperature":0.5,"top_p":0.9,"top_k":40,"stop":["END","\u003cx\u003e"],"repeat_penalty":1,"frequency_penalty":2,"presence_penalty":0,"repeat_last_n":256},"think":false})"},
      {"present zeros and the other clamp ends",
       R"({"model":"m","messages":[],"max_tokens":0,"temperature":0,"top_k":0,
            "repetition_penalty":3,"frequency_penalty":1.5,"repeat_last_n":-5})",
       R"({"model":"m","messages":null,"stream":true,"options":{"temperature":0,"top_k":0,"repeat_penalty":2,"frequency_penalty":1.5,"repeat_last_n":0},"think":false})"},
      {"tools converted",
       R"({"model":"m","messages":[],"tools":[
            {"name":"get_weather","description":"Weather & more","input_schema":{"type":"object","properties":{}}},
            {"name":"bare"}]})",
       R"({"model":"m","messages":null,"stream":true,)" DEFAULT_OPTIONS
       R"(,"tools":[{"type":"function","function":{"name":"get_weather","description":"Weather \u0026 more","parameters":{"type":"object","properties":{}}}},{"type":"function","function":{"name":"bare","description":"","parameters":null}}],"think":false})"},
      {"tools that do not decode are dropped, thinking stays",
       R"({"model":"m","messages":[],"tools":{"name":"x"},"thinking":{"type":"enabled","budget_tokens":1024}})",
       R"({"model":"m","messages":null,"stream":true,)" DEFAULT_OPTIONS R"(,"think":true})"},
      {"thinking enabled",
       R"({"model":"m","messages":[],"thinking":{"type":"enabled"}})",
       R"({"model":"m","messages":null,"stream":true,)" DEFAULT_OPTIONS R"(,"think":true})"},
      {"thinking of another type",
       R"({"model":"m","messages":[],"thinking":{"type":"disabled"}})",
       R"({"model":"m","messages":null,"stream":true,)" DEFAULT_OPTIONS R"(,"think":false})"},
      {"thinking that does not decode",
       R"({"model":"m","messages":[],"thinking":"enabled"})",
       R"({"model":"m","messages":null,"stream":true,)" DEFAULT_OPTIONS R"(,"think":false})"},
      {"thinking with an empty tool list",
       R"({"model":"m","messages":[],"tools":[],"thinking":{"type":"enabled"}})",
       R"({"model":"m","messages":null,"stream":true,)" DEFAULT_OPTIONS
       R"(,"tools":null,"think":false})",
       {kThinkingWarning}},
      {"thinking with tools",
       R"({"model":"m","messages":[],"tools":[{"name":"t","input_schema":{}}],"thinking":{"type":"enabled"}})",
       R"({"model":"m","messages":null,"stream":true,)" DEFAULT_OPTIONS
       R"(,"tools":[{"type":"function","function":{"name":"t","description":"","parameters":{}}}],"think":false})",
       {kThinkingWarning}},
      {"html characters escaped",
       R"({"model":"m","messages":[{"role":"user","content":"<b>a & b</b>"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"\u003cb\u003ea \u0026 b\u003c/b\u003e"}],"stream":true,)" DEFAULT_OPTIONS
       R"(,"think":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicRequest req;
    // Decode runs a second time only to build the failure message when the first call failed.
    ASSERT_TRUE(req.Decode(c.anthropic)) << req.Decode(c.anthropic).error().message();
    // Created just before the conversion; each case expects exactly its listed entries, and most
    // expect none.
    LogCapture log;
    OllamaRequest out = AnthropicToOllama(req);
    EXPECT_EQ(encode(out), c.ollama);
    EXPECT_EQ(log.entries(), c.log);
  }
}

// The clamped values go into the output only; the decoded request keeps 0.5 and 1000.
TEST(AnthropicToOllama, LeavesRequestUnchanged) {
  AnthropicRequest req;
  ASSERT_TRUE(req.Decode(R"({"model":"m","repetition_penalty":0.5,"repeat_last_n":1000})"));
  AnthropicToOllama(req);
  EXPECT_EQ(req.RepetitionPenalty, 0.5);
  EXPECT_EQ(req.RepeatLastN, 1000);
}

TEST(AnthropicRequest, DecodeFailures) {
  // Rejected bodies: not JSON, messages not a list, a non-string role, string or fractional
  // max_tokens, non-boolean stream, and a top-level array.
  for (std::string body : {
           "not json",
           R"({"model":"m","messages":"hi"})",
           R"({"model":"m","messages":[{"role":1}]})",
           R"({"model":"m","max_tokens":"many"})",
           R"({"model":"m","max_tokens":1.5})",
           R"({"model":"m","stream":"yes"})",
           R"([])",
       }) {
    AnthropicRequest req;
    EXPECT_FALSE(req.Decode(body)) << body;
  }
}

TEST(AnthropicRequest, DecodeKeepsRawValuesAndIgnoresUnknownKeys) {
  AnthropicRequest req;
  // metadata is not a known key and must not fail the decode; the null values for messages, tools,
  // stop_sequences and top_k must be accepted too.
  ASSERT_TRUE(req.Decode(
      R"({"model":"m","max_tokens":5,"metadata":{"user_id":"u"},"system":[{"type":"text","text":"s"}],
          "messages":null,"stream":true,"tools":null,"stop_sequences":null,"top_k":null})"));
  EXPECT_EQ(req.Model, "m");
  EXPECT_EQ(req.MaxTokens, 5);
  // System is kept as the raw JSON text of the list, not parsed into blocks.
  EXPECT_EQ(req.System, R"([{"type":"text","text":"s"}])");
  EXPECT_TRUE(req.Messages.empty());
  EXPECT_TRUE(req.Stream);
  // Tools keeps the literal text "null", while null messages and stop_sequences decode as empty
  // lists.
  EXPECT_EQ(req.Tools, "null");
  EXPECT_TRUE(req.StopSequences.empty());
  EXPECT_FALSE(req.TopK.has_value());
}

}  // namespace
}  // namespace quorvex::translate
