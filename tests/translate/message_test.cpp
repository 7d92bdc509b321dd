// The non-streamed answer built from the events of a streamed one: from the
// translator's own events and from events as a relay may bring them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/budget.h"
#include "translate/translate.h"

namespace quorvex::translate {
namespace {

// One server-sent event as the collector takes it: the event name and its JSON data, which are
// passed to Add as two separate strings.
struct Event {
  std::string name;
  std::string data;
};

// Starts a message with empty content and zero usage. Its id, role and model are the head that
// every RelayedEvents case expects.
const Event kStart{"message_start",
                   R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                   R"("content":[],"model":"qwen3:8b","stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}}})"};

// Builds the JSON by pasting text, so block must itself be a valid JSON object for the event to
// decode. For example, blockStart(0, text_block) gives
// {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}.
Event blockStart(int index, std::string_view block) {
  return {"content_block_start",
          R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":)" +
              std::string(block) + "}"};
}
// d is pasted in as raw JSON, the same way as in blockStart.
Event delta(int index, std::string_view d) {
  return {"content_block_delta",
          R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + std::string(d) + "}"};
}
Event blockStop(int index) {
  return {"content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}"};
}
// delta_usage goes in after the type member without braces of its own, so it must be the remaining
// members, such as "delta":{...},"usage":{...}.
Event closing(std::string_view delta_usage) {
  return {"message_delta", R"({"type":"message_delta",)" + std::string(delta_usage) + "}"};
}
const Event kStop{"message_stop", R"({"type":"message_stop"})"};

// Adds events in the listed order. Order changes the result, as the cases with late deltas and
// with blocks begun after message_stop show.
void feed(MessageCollector& c, const std::vector<Event>& events) {
  for (const auto& e : events) c.Add(e.name, e.data);
}

// The message joined from its pieces.
Result<std::string> message(MessageCollector& c) {
  // Message() returns the answer in pieces. They are joined here so that one comparison covers the
  // whole text.
  auto pieces = c.Message();
  if (!pieces) return platform::Fail(pieces.error());
  std::string out;
  for (std::string_view p : *pieces) out += p;
  return out;
}

// A line that fails to decode is reported as a test failure, but the chunk is still returned for
// Translate.
OllamaStreamChunk chunk(std::string_view line) {
  OllamaStreamChunk c;
  EXPECT_TRUE(c.Decode(line)) << line;
  return c;
}

// Start events from SynthesizeStart, then translated Ollama chunks, are fed into one collector, as
// on the real path from Ollama output to a whole answer.
TEST(MessageCollector, TranslatedStreamBecomesOneMessage) {
  // Thinking, text, then a tool call, as the passthrough and a node make them.
  auto start = SynthesizeStart("req_1", "qwen3:8b", 0);
  ASSERT_TRUE(start.has_value());
  MessageCollector c;
  for (const auto& e : *start) c.Add(e.Event, e.Data);
  auto translator = NewStreamTranslator();
  for (std::string_view line : {
           R"({"message":{"role":"assistant","content":"","thinking":"Let me "}})",
           R"({"message":{"role":"assistant","content":"","thinking":"look."}})",
           R"({"message":{"role":"assistant","content":"Listing <files>"}})",
           R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"ls","arguments":{"path":"."}}}]}})",
           R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":12,"eval_count":5})",
       }) {
    auto events = translator.Translate(chunk(line));
    ASSERT_TRUE(events.has_value());
    for (const auto& e : *events) c.Add(e.Event, e.Data);
  }
  ASSERT_TRUE(c.Complete());
  EXPECT_FALSE(c.Failure());
  auto m = message(c);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Tool-use ids are replaced by a fixed mark, so the expected text does not depend on the id that
  // was generated.
  const std::string got = std::regex_replace(*m, std::regex("toolu_[0-9a-f]{24}"), "toolu_ID");
  EXPECT_EQ(got,
            R"({"id":"msg_req_1","type":"message","role":"assistant","model":"qwen3:8b","content":[)"
            R"({"type":"thinking","thinking":"Let me look.","signature":""},)"
            R"({"type":"text","text":"Listing \u003cfiles\u003e"},)"
            R"({"type":"tool_use","id":"toolu_ID","name":"ls","input":{"path":"."}}],)"
            R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":5}})");
}

TEST(MessageCollector, RelayedEvents) {
  const std::string text_block = R"({"type":"text","text":""})";
  // The head of every expected message, up to the point where content begins. Each case's want is
  // appended to it.
  const std::string shell_start = R"({"id":"msg_1","type":"message","role":"assistant","model":"qwen3:8b",)";
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string want;  // the message from "content" on
  };
  // What each case shows: pings and status events are ignored; a signature delta is kept; a usage
  // without input_tokens leaves the start's 0; tool input pieces are joined, parsed and rewritten
  // compactly ("[1, 2]" becomes [1,2]), a tool with no delta keeps {}, and input that does not
  // parse stays as the raw string; blocks appear in index order, not in the order they stopped.
  const std::vector<Case> cases = {
      {"pings and status events take no part",
       {{"status", R"({"type":"status","phase":"routing","message":"Finding a compute node..."})"},
        {"ping", R"({"type":"ping"})"}, kStart, blockStart(0, text_block), {"ping", R"({"type":"ping"})"},
        delta(0, R"({"type":"text_delta","text":"Hi"})"), blockStop(0),
        closing(R"("delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":3,"output_tokens":1})"), kStop},
       R"("content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","stop_sequence":null,)"
       R"("usage":{"input_tokens":3,"output_tokens":1}})"},
      {"signature, stop sequence, a closing usage without input tokens",
       {kStart, blockStart(0, R"({"type":"thinking","thinking":""})"),
        delta(0, R"({"type":"thinking_delta","thinking":"hmm"})"),
        delta(0, R"({"type":"signature_delta","signature":"c2ln"})"), blockStop(0), blockStart(1, text_block),
        delta(1, R"({"type":"text_delta","text":"a"})"), blockStop(1),
        closing(R"("delta":{"stop_reason":"stop_sequence","stop_sequence":"END"},"usage":{"output_tokens":9})"),
        kStop},
       R"("content":[{"type":"thinking","thinking":"hmm","signature":"c2ln"},{"type":"text","text":"a"}],)"
       R"("stop_reason":"stop_sequence","stop_sequence":"END","usage":{"input_tokens":0,"output_tokens":9}})"},
      {"tool input in pieces, none, and not JSON",
       {kStart, blockStart(0, R"({"type":"tool_use","id":"t1","name":"a","input":{}})"),
        delta(0, R"({"type":"input_json_delta","partial_json":"{\"x\":"})"),
        delta(0, R"({"type":"input_json_delta","partial_json":" [1, 2]}"})"), blockStop(0),
        blockStart(1, R"({"type":"tool_use","id":"t2","name":"b","input":{}})"), blockStop(1),
        blockStart(2, R"({"type":"tool_use","id":"t3","name":"c","input":{}})"),
        delta(2, R"({"type":"input_json_delta","partial_json":"{oops"})"), blockStop(2),
        closing(R"("delta":{"stop_reason":"tool_use"},"usage":{"input_tokens":1,"output_tokens":2})"), kStop},
       R"("content":[{"type":"tool_use","id":"t1","name":"a","input":{"x":[1,2]}},)"
       R"({"type":"tool_use","id":"t2","name":"b","input":{}},{"type":"tool_use","id":"t3","name":"c","input":"{oops"}],)"
       R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}})"},
      {"undecodable data and a delta for no block add nothing",
       {kStart, {"content_block_start", "{oops"}, delta(4, R"({"type":"text_delta","text":"lost"})"),
        closing(R"("delta":{"stop_reason":null},"usage":{"input_tokens":1,"output_tokens":0})"), kStop},
       R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":0}})"},
      {"a block that ends before the one open before it waits for it; a delta after a stop adds nothing",
       {kStart, blockStart(0, text_block), blockStart(1, R"({"type":"tool_use","id":"t1","name":"a","input":{}})"),
        blockStart(2, R"({"type":"thinking","thinking":"x<"})"), delta(2, R"({"type":"thinking_delta","thinking":"y"})"),
        blockStop(2), delta(2, R"({"type":"thinking_delta","thinking":"late"})"),
        delta(1, R"({"type":"input_json_delta","partial_json":"[1]"})"), blockStop(1),
        delta(0, R"({"type":"text_delta","text":"a"})"), blockStop(0),
        closing(R"("delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":1,"output_tokens":3})"), kStop},
       R"("content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"a","input":[1]},)"
       R"({"type":"thinking","thinking":"x\u003cy","signature":""}],)"
       R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":3}})"},
      {"blocks never stopped, and one begun after message_stop, are closed in order",
       {kStart, blockStart(0, text_block), delta(0, R"({"type":"text_delta","text":"a"})"),
        blockStart(1, R"({"type":"server_tool_use","id":"s1","name":"web","input":{"q":"<b>"}})"), kStop,
        blockStart(2, text_block)},
       R"("content":[{"type":"text","text":"a"},{"type":"server_tool_use","id":"s1","name":"web",)"
       R"("input":{"q":"\u003cb\u003e"}},{"type":"text","text":""}],)"
       R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  // Every case ends with message_stop, and each must count as complete, including those with
  // blocks left open or a block begun after the stop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageCollector got;
    feed(got, c.events);
    ASSERT_TRUE(got.Complete());
    auto m = message(got);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(*m, "{" + shell_start.substr(1) + c.want);
  }
}

// Any error leaves the answer incomplete, even one after message_stop. The first error is kept
// over later ones, and an error with no type becomes server_error. A stream that was cut short, or
// that sent nothing, is incomplete but has no failure.
TEST(MessageCollector, FailuresAndUnfinishedStreams) {
  const Event error{"error", R"({"type":"error","error":{"type":"timeout_error","message":"Ollama went quiet"}})"};
  const Event later{"error", R"({"type":"error","error":{"type":"server_error","message":"later"}})"};
  struct Case {
    std::string name;
    std::vector<Event> events;
    bool complete;
    std::optional<ErrorDetail> failure;
  };
  const std::vector<Case> cases = {
      {"error before anything", {error}, false, ErrorDetail{"timeout_error", "Ollama went quiet"}},
      {"first error after some content wins",
       {kStart, blockStart(0, R"({"type":"text","text":""})"), delta(0, R"({"type":"text_delta","text":"x"})"),
        error, later},
       false, ErrorDetail{"timeout_error", "Ollama went quiet"}},
      {"error after message_stop", {kStart, kStop, error}, false, ErrorDetail{"timeout_error", "Ollama went quiet"}},
      {"error without a type", {{"error", R"({"type":"error","error":{"message":"m"}})"}}, false,
       ErrorDetail{"server_error", "m"}},
      {"cut before message_stop", {kStart, blockStart(0, R"({"type":"text","text":""})")}, false, std::nullopt},
      {"nothing at all", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageCollector got;
    feed(got, c.events);
    EXPECT_EQ(got.Complete(), c.complete);
    // Whether a failure exists is checked first, so the field checks below run only when both
    // sides have one.
    ASSERT_EQ(got.Failure().has_value(), c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(got.Failure()->Type, c.failure->Type);
      EXPECT_EQ(got.Failure()->Message, c.failure->Message);
    }
  }
}

// Pieces of 1 MiB are added until sent passes the default limit. With the 16 MiB named in the
// message, that is 17 pieces: sent takes the values 0 through 16 MiB.
TEST(MessageCollector, AnswerLongerThanTheLimitFails) {
  MessageCollector c;
  c.Add(kStart.name, kStart.data);
  c.Add("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  const std::string piece(1 << 20, 'a');
  const Event d = delta(0, R"({"type":"text_delta","text":")" + piece + R"("})");
  for (size_t sent = 0; sent <= kMaxCollectedAnswer; sent += piece.size()) c.Add(d.name, d.data);
  // message_stop after an overflow does not make the answer complete.
  c.Add(kStop.name, kStop.data);
  EXPECT_FALSE(c.Complete());
  ASSERT_TRUE(c.Failure().has_value());
  EXPECT_EQ(c.Failure()->Type, "server_error");
  EXPECT_EQ(c.Failure()->Message, "answer too large: over the limit of 16 MiB");
}

// What an answer holds is its message as it will be sent plus the blocks it
// keeps open: text that grows six times when written, or many small blocks,
// reach the cap long before their decoded text would.
TEST(MessageCollector, CapCountsWhatIsHeld) {
  // 256 KiB, which is 262,144 bytes, for each collector in this test.
  constexpr size_t kCap = 256 << 10;
  const std::string text_block = R"({"type":"text","text":""})";
  auto text = [&](std::string_view piece, int times) {
    std::vector<Event> events{kStart, blockStart(0, text_block)};
    const Event d = delta(0, R"({"type":"text_delta","text":")" + std::string(piece) + R"("})");
    events.insert(events.end(), times, d);
    events.push_back(blockStop(0));
    events.push_back(kStop);
    return events;
  };
  auto blocks = [&](int n, bool stopped) {
    std::vector<Event> events{kStart};
    for (int i = 0; i < n; ++i) {
      events.push_back(blockStart(i, text_block));
      if (stopped) events.push_back(blockStop(i));
    }
    events.push_back(kStop);
    return events;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    bool fits;
  };
  // "abcdefgh" sent 6,144 times is 48 KiB, written as it came, so it fits. Each control escape is
  // 6 bytes in JSON and decodes to 1 byte, so 12,288 sends of four escapes decode to 48 KiB but
  // are written back as 288 KiB. Eight "<" sent 6,144 times likewise write as 288 KiB. 2,000
  // stopped empty blocks fit, but the same 2,000 left open do not.
  const std::vector<Case> cases = {
      {"48 KiB of letters", text("abcdefgh", 6 * 1024), true},
      {"48 KiB of control characters, six times that written", text(R"(\u0001\u0002\u0003\u0004)", 12 * 1024),
       false},
      {"48 KiB of < written as \\u003c", text("<<<<<<<<", 6 * 1024), false},
      {"2,000 empty blocks", blocks(2000, true), true},
      {"20,000 empty blocks", blocks(20000, true), false},
      {"2,000 blocks left open", blocks(2000, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageCollector got(kCap);
    feed(got, c.events);
    // Held stays within the cap in every case, including those that fail.
    EXPECT_LE(got.Held(), kCap);
    EXPECT_EQ(got.Complete(), c.fits);
    if (c.fits) {
      auto m = message(got);
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_LE(m->size(), kCap);
      continue;
    }
    ASSERT_TRUE(got.Failure().has_value());
    EXPECT_TRUE(got.Overflowed());
    EXPECT_EQ(got.Failure()->Type, "server_error");
    EXPECT_EQ(got.Failure()->Message, "answer too large: over the limit of 256 KiB");
    EXPECT_EQ(got.Held(), 0u) << "a failed answer keeps nothing";
  }
}

// 1,024 deltas of 40 bytes make 40 KiB. Written, each '&' takes six bytes, so the input becomes
// 240 KiB. Counted on top of the 40 KiB of raw pieces still held, that passes 256 KiB, while plain
// letters stay near 80 KiB.
TEST(MessageCollector, ToolInputWrittenWholeIsChargedBeforeItIsBuilt) {
  constexpr size_t kCap = 256 << 10;
  // 40 KiB of input that is held as it came and grows six times written.
  auto tool = [](std::string_view piece) {
    std::vector<Event> events{kStart, blockStart(0, R"({"type":"tool_use","id":"t","name":"n","input":{}})")};
    events.insert(events.end(), 1024,
                  delta(0, R"({"type":"input_json_delta","partial_json":")" + std::string(piece) + R"("})"));
    events.push_back(blockStop(0));
    events.push_back(kStop);
    return events;
  };
  MessageCollector plain(kCap);
  feed(plain, tool(std::string(40, 'a')));
  EXPECT_TRUE(plain.Complete());
  MessageCollector escaped(kCap);
  feed(escaped, tool(std::string(40, '&')));
  ASSERT_TRUE(escaped.Failure().has_value());
  EXPECT_EQ(escaped.Failure()->Message, "answer too large: over the limit of 256 KiB");
}

// All answers share one budget: while one holds most of it another is
// refused as the API refuses work when it is overloaded, and what an answer
// held comes back when it is released or destroyed, failed or not.
TEST(MessageCollector, SharedBudget) {
  // The shared budget is 512 KiB, and each collector has its own cap of 400 KiB. Two answers of
  // 320 KiB fit their own caps but not the budget together.
  platform::ByteBudget budget(512 << 10);
  const std::vector<Event> head{kStart, blockStart(0, R"({"type":"text","text":""})")};
  // A text delta of 16 KiB, so 20 of them add 320 KiB of text.
  const Event chunk = delta(0, R"({"type":"text_delta","text":")" + std::string(16 << 10, 'a') + R"("})");
  {
    MessageCollector first(400 << 10, &budget);
    feed(first, head);
    for (int i = 0; i < 20; ++i) first.Add(chunk.name, chunk.data);  // 320 KiB
    ASSERT_FALSE(first.Failure());
    EXPECT_EQ(budget.Held(), first.Held());

    // The first answer already holds more than 320 KiB, so adding another 320 KiB would pass 512
    // KiB. The refusal is an overloaded_error, not the server_error of an answer's own cap.
    MessageCollector second(400 << 10, &budget);
    feed(second, head);
    for (int i = 0; i < 20; ++i) second.Add(chunk.name, chunk.data);
    ASSERT_TRUE(second.Failure().has_value());
    EXPECT_TRUE(second.Overflowed());
    EXPECT_EQ(second.Failure()->Type, "overloaded_error");
    EXPECT_EQ(second.Failure()->Message, "answers being collected too large: over the limit of 512 KiB");
    EXPECT_EQ(budget.Held(), first.Held()) << "the refused answer gave back what it had";

    first.Add(kStop.name, kStop.data);
    ASSERT_TRUE(first.Complete());
    // Release returns more than the 320 KiB of text, because the message head and the block are
    // counted too. It gives all of it back to the budget.
    EXPECT_GT(first.Release(), 320u << 10);
    EXPECT_EQ(budget.Held(), 0u);
    // After Release, added text is no longer charged to the budget.
    first.Add(chunk.name, chunk.data);
    EXPECT_EQ(budget.Held(), 0u) << "a released answer takes nothing more";

    // With the budget empty again, a third answer of the same size fits.
    MessageCollector third(400 << 10, &budget);
    feed(third, head);
    for (int i = 0; i < 20; ++i) third.Add(chunk.name, chunk.data);
    EXPECT_FALSE(third.Failure());
    EXPECT_GT(budget.Held(), 320u << 10);
  }
  EXPECT_EQ(budget.Held(), 0u) << "destroyed answers gave back what they held";

  // Where not even a first chunk of text fits, the answer fails before it
  // begins, so nobody is asked for it, and it holds nothing.
  platform::ByteBudget spent(32 << 10);
  // This fails in the constructor, before any event is added.
  MessageCollector late(400 << 10, &spent);
  ASSERT_TRUE(late.Failure().has_value());
  EXPECT_TRUE(late.Overflowed());
  EXPECT_EQ(late.Failure()->Type, "overloaded_error");
  EXPECT_EQ(spent.Held(), 0u);
}

}  // namespace
}  // namespace quorvex::translate
