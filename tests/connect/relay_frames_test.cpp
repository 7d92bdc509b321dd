/*
 * Pins down, case by case, how single server-sent-event frames are read, rewritten and split out
 * of a byte stream before they reach the client. The field readers and the normalizer work on one
 * frame at a time. The normalizer also reads and updates a per-stream state that holds hidden
 * block indices and a tool-use flag. The splitter collects reads into a bounded buffer and hands
 * out whole frames. The copier drives splitter and normalizer together, writes each finished frame
 * through a callback, and on Finish flushes a frame left without its closing blank line; the last
 * test ties the copier's log lines to the debug level.
 */
#include "connect/relay_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "connect/test_support.h"
#include "debug/debug.h"
#include "translate/translate.h"

namespace quorvex::connect {
namespace {

// Builds a frame as the code under test expects it: one event line, one data line and the blank
// line that ends the frame. The formatter checked at the end of the first test yields the same
// bytes for the same input.
std::string frame(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

TEST(SSEFrameReaders, EventTypeAndData) {
  struct Case {
    std::string frame;
    std::string event;
    std::string data;
  };
  // Each row gives a raw frame and the event name and data both readers must extract, so both
  // follow one set of line rules. Blanks and tabs after the colon are trimmed, and so are trailing
  // blanks and carriage returns. The first event line wins, and field names match only in lower
  // case. Lines starting with a colon are skipped. Several data lines are joined with line feeds,
  // and an empty data line adds an empty piece.
  const std::vector<Case> cases = {
      {"event: message_start\ndata: {\"a\":1}\n\n", "message_start", R"({"a":1})"},
      {"data: {}\nevent: ping\n\n", "ping", "{}"},
      {"event:ping\ndata:{}\n\n", "ping", "{}"},
      {"event: \t spaced \r\ndata: x \r\n\n", "spaced", "x"},
      {"event: a\nevent: b\n\n", "a", ""},
      {"Event: x\nDATA: y\n\n", "", ""},
      {": comment\nevent: x\ndata: 1\ndata: 2\n\n", "x", "1\n2"},
      {"event: x\ndata:\ndata: 2\n\n", "x", "\n2"},
      // Only the lines before the first empty line count.
      {"data: 1\n\nevent: late\ndata: 2\n\n", "", "1"},
      {"\nevent: x\ndata: 1\n\n", "", ""},
      // A carriage return does not end a line.
      {"event: a\rdata: b\n\n", "a\rdata: b", ""},
      {"event: last\ndata: cut", "last", "cut"},
      {"", "", ""},
  };
  // Both readers see every frame; the frame is streamed into the failure message so a failing row
  // can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(sseEventType(c.frame), c.event) << c.frame;
    EXPECT_EQ(sseData(c.frame), c.data) << c.frame;
  }
  EXPECT_EQ(translate::FormatSSEFrame("ping", R"({"type":"ping"})"), "event: ping\ndata: {\"type\":\"ping\"}\n\n");
}

TEST(NormalizeAnthropicFrame, RewritesDropsOrPasses) {
  // A message_start as a node sends it, with keys in the node's order and the node's own model
  // name. The first row expects it re-encoded with keys sorted at every level and the model
  // replaced by the client's.
  const std::string kNodeStart =
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
      R"("model":"node-model","stop_reason":null,"usage":{"input_tokens":3,"output_tokens":0}}})";
  // One row per frame holds the state before it (thinking shown or not, the client model, indices
  // already hidden), the expected output and the state after. Rows that leave out the last fields
  // expect an empty hidden set and no tool use, so every row also checks that nothing leaked into
  // the state.
  struct Case {
    std::string name;
    std::string frame;
    bool show_thinking = false;
    std::string client_model = "claude-sonnet-4";
    std::unordered_set<int64_t> hidden_before;
    std::optional<std::string> want;  // nullopt: dropped; "=": unchanged
    std::unordered_set<int64_t> hidden_after;
    bool tool_use = false;
  };
  const std::string same = "=";
  // A message_start is rewritten only when a client model is given and the data, joined across its
  // data lines, decodes to an object whose message is an object; a missing model is then added
  // with <, > and & escaped. A content_block_start gains an empty text or thinking member when it
  // has none or null. A thinking start is dropped and its index hidden when thinking is off, and a
  // start with a non-number index or non-string text passes unchanged. Deltas and stops are
  // dropped only for a hidden index.
  const std::vector<Case> cases = {
      {"message_start gets the client's model, keys in order",
       frame("message_start", kNodeStart), false, "claude-sonnet-4", {},
       frame("message_start",
             R"({"message":{"content":[],"id":"msg_1","model":"claude-sonnet-4","role":"assistant",)"
             R"("stop_reason":null,"type":"message","usage":{"input_tokens":3,"output_tokens":0}},)"
             R"("type":"message_start"})")},
      {"message_start without a model gets one, escaped",
       frame("message_start", R"({"message":{"id":"m"},"type":"message_start"})"), false, "a<b>&c", {},
       frame("message_start", R"({"message":{"id":"m","model":"a\u003cb\u003e\u0026c"},"type":"message_start"})")},
      {"message_start, several data lines", "event: message_start\ndata: {\"message\":\ndata: {}}\n\n", false, "m",
       {}, frame("message_start", R"({"message":{"model":"m"}})")},
      {"message_start without a client model", frame("message_start", kNodeStart), false, "", {}, same},
      {"message_start without data", "event: message_start\n\n", false, "m", {}, same},
      {"message_start not JSON", frame("message_start", "{oops"), false, "m", {}, same},
      {"message_start without message", frame("message_start", R"({"type":"message_start"})"), false, "m", {}, same},
      {"message_start whose message is not an object", frame("message_start", R"({"message":"x"})"), false, "m", {},
       same},
      {"message_start whose message is null", frame("message_start", R"({"message":null})"), false, "m", {}, same},

      {"text block start gets its empty text",
       frame("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"),
       false, "m", {}, frame("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":0,)"
                                                    R"("type":"content_block_start"})")},
      {"null text becomes empty",
       frame("content_block_start", R"({"index":0,"content_block":{"type":"text","text":null}})"), false, "m", {},
       frame("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":0})")},
      {"text kept, other members kept compact",
       frame("content_block_start", R"({"index":2,"extra":{"a" : [1, 2]},"content_block":{"type":"text",)"
                                    R"("text":"hi","citations":null}})"),
       false, "m", {},
       frame("content_block_start",
             R"({"content_block":{"citations":null,"text":"hi","type":"text"},"extra":{"a":[1,2]},"index":2})")},
      {"thinking block start shown with its empty thinking",
       frame("content_block_start", R"({"index":0,"content_block":{"type":"thinking"}})"), true, "m", {},
       frame("content_block_start", R"({"content_block":{"thinking":"","type":"thinking"},"index":0})")},
      {"thinking block hidden", frame("content_block_start", R"({"index":2,"content_block":{"type":"thinking"}})"),
       false, "m", {}, std::nullopt, {2}},
      {"tool_use keeps id, name and input",
       frame("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
                                    R"("id":"toolu_1","name":"ls","input":{}}})"),
       false, "m", {},
       frame("content_block_start", R"({"content_block":{"id":"toolu_1","input":{},"name":"ls","type":"tool_use"},)"
                                    R"("index":1,"type":"content_block_start"})"),
       {}, true},
      {"block start of the wrong shape passes and hides nothing",
       frame("content_block_start", R"({"index":"1","content_block":{"type":"thinking"}})"), false, "m", {}, same},
      {"block start whose text is a number passes",
       frame("content_block_start", R"({"index":0,"content_block":{"type":"text","text":5}})"), false, "m", {}, same},
      {"block start not JSON", frame("content_block_start", "nope"), false, "m", {}, same},

      {"delta of a hidden block dropped",
       frame("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta"}})"),
       false, "m", {2}, std::nullopt, {2}},
      {"stop of a hidden block dropped", frame("content_block_stop", R"({"index":2})"), false, "m", {2},
       std::nullopt, {2}},
      {"delta of another block passes", frame("content_block_delta", R"({"index":3,"delta":{}})"), false, "m", {2},
       same, {2}},
      {"delta with an index of the wrong type passes", frame("content_block_delta", R"({"index":"2"})"), false, "m",
       {2}, same, {2}},
      {"ping passes", frame("ping", R"({"type":"ping"})"), false, "m", {}, same},
      {"error passes",
       frame("error", R"({"type":"error","error":{"type":"loop_detected","message":"loop"}})"), false, "m", {},
       same},
      {"frame without a name passes", "data: {\"index\":2}\n\n", false, "m", {2}, same, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh state, so hidden indices and the tool-use flag cannot carry
    // over from the previous row. The hidden set is then overwritten to stand for earlier frames
    // of the same stream.
    auto st = newStreamCompatState(c.show_thinking, c.client_model);
    st.hiddenBlocks = c.hidden_before;
    auto got = normalizeAnthropicFrame(c.frame, st);
    if (!c.want) {
      // The streamed message is built only when the expectation fails, that is when a frame that
      // should be dropped came back. The dereference then shows the unexpected output.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      // The "=" marker stands for the input frame itself, so rows that pass compare byte for byte
      // against what went in.
      EXPECT_EQ(*got, *c.want == same ? c.frame : *c.want);
    }
    // A stop frame does not release its index: the delta and stop rows expect index 2 to remain
    // hidden afterwards.
    EXPECT_EQ(st.hiddenBlocks, c.hidden_after);
    EXPECT_EQ(st.sawToolUse, c.tool_use);
  }
}

// Cuts one stream into reads of 1, 2, 3, 7 and 4096 bytes and expects the same frames every time,
// so frame boundaries must not depend on where a read ends. A bare blank line comes out as a frame
// of its own. The escaped line break inside the raw-string data is two ordinary bytes, so it must
// not end a frame.
TEST(FrameSplitter, SameFramesWhateverTheReads) {
  const std::vector<std::string> frames = {
      frame("message_start", R"({"message":{}})"), "event: ping\n\n", "\n\n",
      frame("content_block_delta", R"({"delta":{"text":"a\nb"}})"), frame("message_stop", "{}")};
  std::string stream;
  for (const auto& f : frames) stream += f;
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    frameSplitter s;
    std::vector<std::string> got;
    // substr clamps at the end of the stream, so the last read is shorter whenever the chunk size
    // does not divide the stream length.
    for (size_t at = 0; at < stream.size(); at += chunk) {
      ASSERT_TRUE(s.Append(std::string_view(stream).substr(at, chunk)));
      // Frames are drained after every read, so the collected list reflects everything the
      // splitter could hand out so far.
      std::string_view f;
      while (s.Next(&f)) got.emplace_back(f);
    }
    EXPECT_EQ(got, frames);
    // After the last read every byte has gone out in some frame, so nothing remains pending.
    EXPECT_EQ(s.Pending(), "");
  }
}

TEST(FrameSplitter, HoldsAtMostTheCap) {
  // With a cap of 16 the buffer never holds more than 16 unconsumed bytes. First 15 bytes go in,
  // and Next takes the 10-byte frame, leaving the 5 bytes of "event". Then 10 more bytes make 15,
  // one more makes exactly 16 and is accepted, and a 17th is refused.
  frameSplitter s(16);
  std::string_view f;
  EXPECT_TRUE(s.Append("event: a\n\nevent"));  // 15 bytes
  EXPECT_TRUE(s.Next(&f));
  EXPECT_EQ(f, "event: a\n\n");
  // The leftover "event" has no blank line yet, so it is not a frame.
  EXPECT_FALSE(s.Next(&f));
  EXPECT_TRUE(s.Append(": b\ndata: "));  // 5 + 10 pending
  EXPECT_TRUE(s.Append("x"));            // exactly the cap
  EXPECT_FALSE(s.Append("\n"));          // one byte more
  // A refused Append leaves the buffer as it was: the rejected line feed is not in the pending
  // text.
  EXPECT_EQ(s.Pending(), "event: b\ndata: x");
}

// What a copier wrote, one entry per write.
struct Copied {
  // One entry per call of the write callback, so tests can tell frames written together from
  // frames written by separate calls.
  std::vector<std::string> writes;
  relayCopier::Write sink() {
    // The callback captures this, so the Copied object must outlive the copier holding it. Each
    // test declares it before the copier, so it is destroyed after the copier.
    return [this](std::string_view f) { writes.emplace_back(f); };
  }
};

TEST(RelayCopier, WritesEachFrameOnceWhenComplete) {
  const std::string start = frame("message_start", R"({"message":{"model":"node"}})");
  // Every copier here is built with the client model "client", so its message_start frames come
  // out with that model instead of the node's.
  const std::string start_out = frame("message_start", R"({"message":{"model":"client"}})");
  const std::string status = frame("status", R"({"phase":"generating","type":"status"})");
  const std::string delta = frame("content_block_delta", R"({"index":0})");
  const std::string stop = frame("message_stop", R"({"type":"message_stop"})");
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    bool want_status;
    std::vector<std::string> writes;
    bool saw_stop;
  };
  // A split frame is written once, only after the read that completes it, and status frames are
  // dropped unless asked for. On Finish, a leftover frame missing one or both of its final line
  // feeds is completed to end in a blank line. It is then handled like any other frame: dropped if
  // status, rewritten if message_start, and counted for the message_stop flag.
  const std::vector<Case> cases = {
      {"a frame split over two reads is written once, after the second",
       {delta.substr(0, 9), delta.substr(9)}, false, {delta}, false},
      {"a frame end split between reads", {delta.substr(0, delta.size() - 1), "\n"}, false, {delta}, false},
      {"two frames in one read, in order", {start + delta}, false, {start_out, delta}, false},
      {"status frames dropped unless wanted", {status + delta + stop}, false, {delta, stop}, true},
      {"status frames kept when wanted", {status + delta + stop}, true, {status, delta, stop}, true},
      {"left-over frame gets its blank line and counts", {delta + stop.substr(0, stop.size() - 2)}, false,
       {delta, stop}, true},
      {"left-over frame with one line feed", {stop.substr(0, stop.size() - 1)}, false, {stop}, true},
      {"left-over status frame still dropped", {status.substr(0, status.size() - 2)}, false, {}, false},
      {"left-over message_start still rewritten", {start.substr(0, start.size() - 1)}, false, {start_out}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Copied out;
    // Thinking stays hidden and the client model stays fixed in every row; only the status opt-in
    // varies.
    relayCopier copier("req-1", c.want_status, newStreamCompatState(false, "client"), out.sink());
    // Finish runs after all reads and is what flushes the leftover frame in the last rows.
    for (const auto& r : c.reads) ASSERT_TRUE(copier.Feed(r));
    copier.Finish();
    EXPECT_EQ(out.writes, c.writes);
    // The flag is true only in rows where a message_stop frame went out, whole or completed by
    // Finish.
    EXPECT_EQ(copier.state().sawMessageStop, c.saw_stop);
  }
}

TEST(RelayCopier, AcceptsOneMebibytePendingAndNoMore) {
  Copied out;
  relayCopier copier("req-1", false, newStreamCompatState(false, ""), out.sink());
  const std::string read(4096, 'x');
  // 1048576 / 4096 = 256 reads without a blank line fill the pending buffer to exactly the limit,
  // which is still accepted. One more byte makes 1048577 and Feed refuses it. No frame is ever
  // complete, so nothing is written.
  for (size_t i = 0; i < kMaxRelayPending / read.size(); ++i) ASSERT_TRUE(copier.Feed(read)) << i;
  EXPECT_FALSE(copier.Feed("x"));
  EXPECT_TRUE(out.writes.empty());
  // Pins the limit itself, which the loop above uses only as a divisor.
  ASSERT_EQ(kMaxRelayPending, 1048576u);
}

TEST(RelayDebugLines, FollowTheDebugLevel) {
  // The data is 9 + 250 + 2 = 261 bytes. At level 1 the log reports that length and a snippet of
  // the first 200 bytes, the 9-byte prefix plus 191 letters, with quotes escaped.
  const std::string long_data = R"({"text":")" + std::string(250, 'a') + R"("})";
  const std::string tool_start =
      frame("content_block_start",
            R"({"content_block":{"id":"t","input":{},"name":"ls","type":"tool_use"},"index":0})");
  const std::string delta = frame("message_delta", R"({"delta":{"stop_reason":"tool_use"}})");
  struct Case {
    int level;
    std::vector<std::string> lines;  // each logged
  };
  // Level 0 logs nothing. Level 1 logs per-frame summaries, the tool-use lines and the
  // message_delta data. Level 2 logs whole frames with line feeds escaped. Each listed line only
  // has to be present, so other lines may appear too.
  const std::vector<Case> cases = {
      {0, {}},
      {1,
       {"[DEBUG] connect req-1 relay->client event=\"ping\" data_len=261 data_snip=\"{\\\"text\\\":\\\"" +
            std::string(191, 'a') + "\"\n",
        "[DEBUG] connect <- relay: tool_use event: content_block_start\n",
        "[DEBUG] connect <- relay: tool_use event: message_delta\n",
        "[DEBUG] connect <- relay: message_delta: {\"delta\":{\"stop_reason\":\"tool_use\"}}\n"}},
      {2, {"[DEBUG] connect req-1 relay->client event=\"message_delta\" frame=\"event: message_delta\\ndata: "
           "{\\\"delta\\\":{\\\"stop_reason\\\":\\\"tool_use\\\"}}\"\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    testing::Logs logs;
    // The level is raised before the copier exists and reset right after Feed, so only the feeding
    // runs at the row's level and the next row starts at 0.
    debug::SetLevelForTest(c.level);
    // Written frames are discarded; only the log is inspected.
    relayCopier copier("req-1", false, newStreamCompatState(false, ""), [](std::string_view) {});
    ASSERT_TRUE(copier.Feed(frame("ping", long_data) + tool_start + delta));
    debug::SetLevelForTest(0);
    if (c.lines.empty()) {
      EXPECT_EQ(logs.text(), "");
    }
    for (const auto& l : c.lines) EXPECT_TRUE(logs.Has(l)) << l << "\n" << logs.text();
  }
}

}  // namespace
}  // namespace quorvex::connect
