/*
 * Tests StreamTranslator, which turns decoded OllamaStreamChunk values into SSEEvent content-block
 * events, along with SynthesizeStart, StatusSSEEvent, ErrorSSEEvent and chunk decoding. The frame
 * builders write the expected SSE text piece by piece. translateLines feeds lines through one
 * translator and replaces each generated tool-use id with "<id>", so the expected text can be
 * fixed. The cases show the block order: thinking first, then the text block, which always opens,
 * then tool-use blocks emitted only on the final chunk. message_delta and message_stop close the
 * stream.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/json.h"
#include "translate/translate.h"

namespace quorvex::translate {
namespace {

// Frame builders for the expected streams.
std::string frame(std::string_view name, std::string_view data) {
  // One SSE frame: an event line, a data line, then a blank line, as SSEEvent::Format produces it.
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}
std::string start(int index, std::string_view type) {
  // Any type other than "text" gets the empty thinking member.
  std::string member = type == "text" ? R"("text":"")" : R"("thinking":"")";
  return frame("content_block_start", R"({"type":"content_block_start","index":)" +
                                          std::to_string(index) + R"(,"content_block":{"type":")" +
                                          std::string(type) + R"(",)" + member + "}}");
}
// The id is the "<id>" placeholder that translateLines puts in place of the real id.
std::string toolStart(int index, std::string_view name) {
  return frame("content_block_start",
               R"({"type":"content_block_start","index":)" + std::to_string(index) +
                   R"(,"content_block":{"type":"tool_use","id":"<id>","name":")" +
                   std::string(name) + R"(","input":{}}})");
}
std::string delta(int index, std::string_view delta_json) {
  return frame("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                          std::to_string(index) + R"(,"delta":)" +
                                          std::string(delta_json) + "}");
}
// The text is inserted verbatim, so callers pass it already JSON-escaped.
std::string text(int index, std::string_view escaped) {
  return delta(index, R"({"type":"text_delta","text":")" + std::string(escaped) + R"("})");
}
std::string thinking(int index, std::string_view escaped) {
  return delta(index, R"({"type":"thinking_delta","thinking":")" + std::string(escaped) + R"("})");
}
std::string inputJSON(int index, std::string_view escaped) {
  return delta(index,
               R"({"type":"input_json_delta","partial_json":")" + std::string(escaped) + R"("})");
}
std::string stop(int index) {
  return frame("content_block_stop",
               R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
// input_tokens defaults to 0 for final lines that carry no prompt_eval_count.
std::string end(std::string_view reason, int output_tokens, int input_tokens = 0) {
  return frame("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" +
                                    std::string(reason) + R"("},"usage":{"input_tokens":)" +
                                    std::to_string(input_tokens) + R"(,"output_tokens":)" +
                                    std::to_string(output_tokens) + "}}") +
         frame("message_stop", R"({"type":"message_stop"})");
}

// Decodes and translates every line; the frames of all events, with each
// tool-use id checked and replaced by "<id>".
struct Translated {
  std::string frames;
  // The real ids, in order of appearance, for counting and for checking that they are unique.
  std::vector<std::string> ids;
};
Translated translateLines(const std::vector<std::string>& lines) {
  Translated run;
  StreamTranslator t = NewStreamTranslator();
  for (const auto& line : lines) {
    OllamaStreamChunk chunk;
    // A decode failure is flagged, but the chunk is still translated.
    auto st = chunk.Decode(line);
    EXPECT_TRUE(st) << line;
    auto events = t.Translate(chunk);
    EXPECT_TRUE(events.has_value()) << line;
    // A failed translation adds no frames, and the loop goes on with the next line.
    if (!events) continue;
    for (const auto& ev : *events) run.frames += ev.Format();
  }
  // Only "toolu_" followed by 24 lowercase hex digits is replaced; any other id form stays in the
  // frames and breaks the comparison.
  static const std::regex kID("toolu_[0-9a-f]{24}");
  std::string replaced;
  auto it = std::sregex_iterator(run.frames.begin(), run.frames.end(), kID);
  // last marks the end of the previous match; the text between matches is copied, then "<id>" is
  // added. For "a X b" with one id X, this gives "a <id> b".
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    run.ids.push_back(it->str());
    replaced.append(run.frames, last, it->position() - last).append("<id>");
    last = it->position() + it->length();
  }
  // Copies the tail after the last match, or the whole text when nothing matched.
  replaced.append(run.frames, last);
  run.frames = std::move(replaced);
  return run;
}

// Ollama counts the prompt on its final line only.
const char kFinal7[] = R"({"model":"q","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":26,"eval_count":7})";

// s goes into the JSON unescaped, which is why the html case passes its quotes already escaped.
std::string content(std::string_view s) {
  return R"({"model":"q","message":{"role":"assistant","content":")" + std::string(s) +
         R"("},"done":false})";
}
std::string thought(std::string_view s) {
  return R"({"model":"q","message":{"role":"assistant","content":"","thinking":")" +
         std::string(s) + R"("},"done":false})";
}
// args_json is spliced in as raw JSON, so its spacing reaches the chunk unchanged.
std::string toolCall(std::string_view name, std::string_view args_json) {
  return R"({"model":"q","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":")" +
         std::string(name) + R"(","arguments":)" + std::string(args_json) + R"(}}]},"done":false})";
}

TEST(StreamTranslator, Streams) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
    size_t tool_ids;
  };
  // Thinking after the text block has started is dropped, and thinking that comes with content
  // goes out before the text. The final line's own text and thinking are not emitted. Tool calls
  // wait for the final chunk: a call repeated with the same name and arguments is merged, but
  // calls from the final line are appended without merging. Missing arguments give partial_json of
  // an empty JSON string. done_reason "length" maps to max_tokens even with tool calls. Only the
  // final line's prompt_eval_count is used.
  const std::vector<Case> cases = {
      {"text only",
       {content("Hel"), content("lo"), kFinal7},
       start(0, "text") + text(0, "Hel") + text(0, "lo") + stop(0) + end("end_turn", 7, 26)},
      {"thinking then text; late thinking dropped",
       {thought("hmm"), thought(" ok"), content("Hi"), thought("late"), content("!"), kFinal7},
       start(0, "thinking") + thinking(0, "hmm") + thinking(0, " ok") + stop(0) +
           start(1, "text") + text(1, "Hi") + text(1, "!") + stop(1) + end("end_turn", 7, 26)},
      {"thinking and content in one first line",
       {R"({"message":{"content":"Answer","thinking":"Reason"},"done":false})",
        R"({"message":{"content":" more","thinking":"dropped"},"done":false})", kFinal7},
       start(0, "thinking") + thinking(0, "Reason") + stop(0) + start(1, "text") +
           text(1, "Answer") + text(1, " more") + stop(1) + end("end_turn", 7, 26)},
      {"thinking and content while thinking",
       {thought("a"), R"({"message":{"content":"B","thinking":"c"},"done":false})", kFinal7},
       start(0, "thinking") + thinking(0, "a") + thinking(0, "c") + stop(0) + start(1, "text") +
           text(1, "B") + stop(1) + end("end_turn", 7, 26)},
      {"thinking only",
       {thought("just thinking"), kFinal7},
       start(0, "thinking") + thinking(0, "just thinking") + stop(0) + end("end_turn", 7, 26)},
      {"empty stream", {kFinal7}, start(0, "text") + stop(0) + end("end_turn", 7, 26)},
      {"lines without text give nothing",
       {R"({"message":{"role":"assistant","content":""},"done":false})", R"({"error":"boom"})",
        content("x"), kFinal7},
       start(0, "text") + text(0, "x") + stop(0) + end("end_turn", 7, 26)},
      {"final line's own text is not emitted",
       {content("a"),
        R"({"message":{"content":"tail","thinking":"t"},"done":true,"done_reason":"stop","eval_count":2})"},
       start(0, "text") + text(0, "a") + stop(0) + end("end_turn", 2)},
      {"html characters escaped",
       {content("<a href=\\\"x\\\">&</a>\\n"), kFinal7},
       start(0, "text") + text(0, R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n)") + stop(0) +
           end("end_turn", 7, 26)},
      {"tool calls after text, duplicates merged",
       {content("Checking."), toolCall("get_weather", R"({"city":"Paris"})"),
        toolCall("get_weather", R"({"city":"Paris"})"),
        toolCall("get_weather", R"({"city":"Rome"})"), kFinal7},
       start(0, "text") + text(0, "Checking.") + stop(0) + toolStart(1, "get_weather") +
           inputJSON(1, R"({\"city\":\"Paris\"})") + stop(1) + toolStart(2, "get_weather") +
           inputJSON(2, R"({\"city\":\"Rome\"})") + stop(2) + end("tool_use", 7, 26),
       2},
      {"final line's calls follow the gathered ones unmerged; arguments as received",
       {toolCall("f", R"({"a": [1, 2]})"),
        R"({"message":{"content":"","tool_calls":[{"function":{"name":"f","arguments":{"a": [1, 2]}}},{"function":{"name":"g"}}]},"done":true,"done_reason":"stop","eval_count":3})"},
       start(0, "text") + stop(0) + toolStart(1, "f") + inputJSON(1, R"({\"a\": [1, 2]})") +
           stop(1) + toolStart(2, "f") + inputJSON(2, R"({\"a\": [1, 2]})") + stop(2) +
           toolStart(3, "g") + inputJSON(3, R"(\"\")") + stop(3) + end("tool_use", 3),
       3},
      {"length wins over tool use",
       {content("x"), toolCall("t", "{}"),
        R"({"message":{"content":""},"done":true,"done_reason":"length","eval_count":9})"},
       start(0, "text") + text(0, "x") + stop(0) + toolStart(1, "t") + inputJSON(1, "{}") +
           stop(1) + end("max_tokens", 9),
       1},
      {"length without tool calls",
       {content("x"), R"({"done":true,"done_reason":"length","eval_count":1})"},
       start(0, "text") + text(0, "x") + stop(0) + end("max_tokens", 1)},
      {"prompt count on a line before the final one is not used",
       {R"({"message":{"content":"x"},"done":false,"prompt_eval_count":4})",
        R"({"done":true,"done_reason":"stop","prompt_eval_count":9,"eval_count":1})"},
       start(0, "text") + text(0, "x") + stop(0) + end("end_turn", 1, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Translated run = translateLines(c.lines);
    EXPECT_EQ(run.frames, c.want);
    // Every tool-use block must carry an id of the replaced form.
    EXPECT_EQ(run.ids.size(), c.tool_ids);
    // Merging must not reuse an id: each emitted tool-use block gets a distinct one.
    EXPECT_EQ(std::set<std::string>(run.ids.begin(), run.ids.end()).size(), run.ids.size())
        << "tool-use ids repeat";
  }
}

TEST(SynthesizeStart, MessageStartEvent) {
  // The message id is the request id with "msg_" in front; 12 becomes input_tokens, and
  // output_tokens starts at 0.
  auto events = SynthesizeStart("req_1", "qwen3:8b", 12);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Format(),
            frame("message_start",
                  R"({"type":"message_start","message":{"id":"msg_req_1","type":"message","role":"assistant","content":[],"model":"qwen3:8b","stop_reason":null,"usage":{"input_tokens":12,"output_tokens":0}}})"));
}

TEST(StatusSSEEvent, KeysInByteOrderAndExtraWins) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;
    std::string data;
  };
  // Keys sort by byte, so "Z" and "_" come before lowercase keys. Extra values are raw JSON
  // written compactly, and an extra key replaces the built-in one. An unparsable value is written
  // as null.
  const std::vector<Case> cases = {
      {"no extra", {}, R"({"message":"Waiting","phase":"queued","type":"status"})"},
      {"position", {{"position", "3"}},
       R"({"message":"Waiting","phase":"queued","position":3,"type":"status"})"},
      {"keys sort by bytes",
       {{"Z", "true"}, {"node", R"({"id": "n1"})"}, {"_", "null"}},
       R"({"Z":true,"_":null,"message":"Waiting","node":{"id":"n1"},"phase":"queued","type":"status"})"},
      {"extra replaces ours",
       {{"type", R"("custom")"}, {"message", "1.5"}},
       R"({"message":1.5,"phase":"queued","type":"custom"})"},
      {"invalid raw value", {{"x", "{"}}, R"({"message":"Waiting","phase":"queued","type":"status","x":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSEEvent ev = StatusSSEEvent("queued", "Waiting", c.extra);
    // The event name stays "status" even when extra replaces the "type" key in the data.
    EXPECT_EQ(ev.Event, "status");
    EXPECT_EQ(ev.Data, c.data);
  }
}

TEST(ErrorSSEEvent, Frame) {
  EXPECT_EQ(ErrorSSEEvent("loop_detected", "repeating \"ab\" <x>").Format(),
            frame("error",
                  R"({"type":"error","error":{"type":"loop_detected","message":"repeating \"ab\" \u003cx\u003e"}})"));
}

TEST(OllamaStreamChunk, Decode) {
  OllamaStreamChunk c;
  ASSERT_TRUE(c.Decode(
      R"({"model":"qwen3:8b","created_at":"2025-01-01T00:00:00Z","message":{"role":"assistant","content":"","thinking":"t","tool_calls":[{"function":{"index":0,"name":"f","arguments":{"x": 1}}}]},"done":true,"done_reason":"stop","total_duration":5000000000,"load_duration":1,"prompt_eval_count":10,"prompt_eval_duration":1000000000,"eval_count":5,"eval_duration":4000000000})"));
  EXPECT_EQ(c.Model, "qwen3:8b");
  EXPECT_EQ(c.Message.Role, "assistant");
  EXPECT_EQ(c.Message.Thinking, "t");
  ASSERT_EQ(c.Message.ToolCalls.size(), 1u);
  EXPECT_EQ(c.Message.ToolCalls[0].Function.Name, "f");
  // Arguments are kept as the raw JSON text with its original spacing, not re-encoded.
  EXPECT_EQ(c.Message.ToolCalls[0].Function.Arguments, R"({"x": 1})");
  EXPECT_TRUE(c.Done);
  EXPECT_EQ(c.DoneReason, "stop");
  EXPECT_EQ(c.TotalDuration, 5000000000);
  EXPECT_EQ(c.PromptEvalCount, 10);
  EXPECT_EQ(c.PromptEvalDuration, 1000000000);
  EXPECT_EQ(c.EvalCount, 5);
  EXPECT_EQ(c.EvalDuration, 4000000000);

  // An error-only body, a null message, null tool_calls and a bare null all decode to a chunk with
  // no content and no calls.
  for (std::string ok : {R"({"error":"model not found"})", R"({"message":null,"done":false})",
                         R"({"message":{"tool_calls":null}})", "null"}) {
    OllamaStreamChunk empty;
    EXPECT_TRUE(empty.Decode(ok)) << ok;
    EXPECT_TRUE(empty.Message.Content.empty() && empty.Message.ToolCalls.empty()) << ok;
  }
  // Rejected: empty or truncated text, non-JSON, a string done, a string message, tool_calls as an
  // object, and a fractional eval_count.
  for (std::string bad : {"", "{", "not json", R"({"done":"yes"})", R"({"message":"hi"})",
                          R"({"message":{"tool_calls":{}}})", R"({"eval_count":1.5})"}) {
    OllamaStreamChunk chunk;
    EXPECT_FALSE(chunk.Decode(bad)) << bad;
  }
}

// WriteJSON re-encodes stored arguments compactly with '<' and '>' escaped, and writes missing
// arguments as null.
TEST(OllamaToolCall, ReencodedList) {
  OllamaChunkMessage m;
  ASSERT_TRUE(m.Decode(
      R"({"tool_calls":[{"function":{"name":"a","arguments":{"k": "<v>"}}},{"function":{"name":"b"}}]})"));
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& c : m.ToolCalls) c.WriteJSON(w);
  w.EndArray();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out,
            R"([{"function":{"name":"a","arguments":{"k":"\u003cv\u003e"}}},{"function":{"name":"b","arguments":null}}])");
}

}  // namespace
}  // namespace quorvex::translate
