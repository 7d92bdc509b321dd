/*
 * Tests for PumpOllamaStream, which reads a stream from a platform::StringReader, splits it into
 * chunks by OllamaFraming, and passes each chunk to the PumpHooks and to a StreamTranslator.
 * pumpAll runs one pump with hooks that record each decoded chunk and each event name, so the
 * tests compare those records with the PumpResult flags. kLines takes one JSON value per
 * newline-ended line; kValues reads consecutive values whatever the line breaks. A false return
 * from any hook ends the run and sets stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/json.h"
#include "translate/translate.h"

namespace quorvex::translate {
namespace {

using ::testing::ElementsAreArray;

// A non-final chunk with text "Hi"; on a fresh translator it yields exactly kTextEvents.
constexpr std::string_view kText = R"({"message":{"role":"assistant","content":"Hi"},"done":false})";
// A non-final chunk with one tool call and empty content, so pumpAll records it as "".
constexpr std::string_view kCall =
    R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{}}}]},"done":false})";
// The final chunk; its prompt_eval_count 7 and eval_count 3 come back as final_usage InputTokens
// and OutputTokens.
constexpr std::string_view kFinal =
    R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":7,"eval_count":3})";

// What one pump run handed out.
struct Seen {
  // Each decoded chunk appears once, as "final" when done, otherwise as its message content.
  std::vector<std::string> lines;  // "bad" for an undecodable one
  std::vector<std::string> events;
  PumpResult result;
};

// The hooks record what they see; the run ends at stop_at_event (counted
// from 1) when it is set, and skips undecodable lines when skip_bad is.
Seen pumpAll(std::string stream, OllamaFraming framing, bool skip_bad, size_t stop_at_event = 0) {
  Seen seen;
  PumpHooks hooks;
  hooks.on_chunk = [&](const OllamaStreamChunk& c) {
    // A done chunk is recorded as "final" whatever its content, so final content is never compared
    // here.
    seen.lines.push_back(c.Done ? "final" : c.Message.Content);
    return true;
  };
  if (skip_bad) {
    // Returning true lets the pump go on to the next line after the undecodable one.
    hooks.on_undecodable = [&](const platform::Error&) {
      seen.lines.push_back("bad");
      return true;
    };
  }
  hooks.on_event = [&](const SSEEvent& ev) {
    seen.events.push_back(ev.Event);
    // With stop_at_event 4, events one to three return true and the fourth returns false; 0 never
    // stops.
    return stop_at_event == 0 || seen.events.size() < stop_at_event;
  };
  platform::StringReader in(std::move(stream));
  // A fresh translator for each run, because its open blocks carry from one chunk to the next.
  auto translator = NewStreamTranslator();
  seen.result = PumpOllamaStream(in, framing, translator, hooks);
  return seen;
}

// A newline follows every piece, the last included, so an empty piece becomes an empty line.
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) out.append(l).push_back('\n');
  return out;
}

// Only the text block's start and delta: the block stays open until a final chunk closes it.
const std::vector<std::string> kTextEvents = {"content_block_start", "content_block_delta"};
const std::vector<std::string> kTextAndFinal = {"content_block_start", "content_block_delta", "content_block_stop",
                                                "message_delta", "message_stop"};

TEST(PumpTest, EachFramingReadsWhatItsReaderWasPromised) {
  struct Case {
    std::string name;
    OllamaFraming framing;
    bool skip_bad;
    std::string stream;
    std::vector<std::string> lines;
    std::vector<std::string> events;
    bool saw_final;
    bool read_error;
  };
  // The empty line in the first case is neither a chunk nor "bad". Under kValues the split value
  // still decodes as a second "Hi" chunk; "[1]" ends the run without read_error, while "{x" sets
  // it. Without a final line, kCall adds no events.
  const std::vector<Case> cases = {
      {"lines: an undecodable line is skipped and the rest goes on", OllamaFraming::kLines, true,
       lines({kText, "", "not json", kFinal}), {"Hi", "bad", "final"}, kTextAndFinal, true, false},
      {"lines: two values on one line are no line", OllamaFraming::kLines, true,
       lines({std::string(kText) + std::string(kFinal)}), {"bad"}, {}, false, false},
      {"values: two on one line, one across lines", OllamaFraming::kValues, false,
       std::string(kText) + " " + lines({R"({"message":{"content":"Hi"},)", R"("done":false})", kFinal}),
       {"Hi", "Hi", "final"},
       {"content_block_start", "content_block_delta", "content_block_delta", "content_block_stop", "message_delta",
        "message_stop"},
       true, false},
      {"values: a value that is no chunk ends the stream quietly", OllamaFraming::kValues, false,
       lines({kText, "[1]", kFinal}), {"Hi"}, kTextEvents, false, false},
      {"values: bad syntax ends it with the decoder's error", OllamaFraming::kValues, false,
       lines({kText, "{x", kFinal}), {"Hi"}, kTextEvents, false, true},
      {"a stream cut before its final line", OllamaFraming::kLines, true, lines({kText, kCall}), {"Hi", ""},
       kTextEvents, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = pumpAll(c.stream, c.framing, c.skip_bad);
    EXPECT_THAT(seen.lines, ElementsAreArray(c.lines));
    EXPECT_THAT(seen.events, ElementsAreArray(c.events));
    // final_usage is expected exactly when the final chunk was seen, since no hook here stops.
    EXPECT_EQ(seen.result.saw_final, c.saw_final);
    EXPECT_EQ(seen.result.read_error.has_value(), c.read_error);
    EXPECT_FALSE(seen.result.stopped);
    EXPECT_EQ(seen.result.final_usage.has_value(), c.saw_final);
  }
}

TEST(PumpTest, ToolCallsAndTheFinalCountsAreReported) {
  // kCall comes first, so the flag is kept even after later text chunks.
  Seen seen = pumpAll(lines({kCall, kText, kFinal}), OllamaFraming::kLines, false);
  EXPECT_TRUE(seen.result.saw_tool_calls);
  ASSERT_TRUE(seen.result.final_usage);
  EXPECT_EQ(seen.result.final_usage->InputTokens, 7);
  EXPECT_EQ(seen.result.final_usage->OutputTokens, 3);

  EXPECT_FALSE(pumpAll(lines({kText, kFinal}), OllamaFraming::kLines, false).result.saw_tool_calls);
}

TEST(PumpTest, AHookThatSaysStopEndsThePumpAtOnce) {
  // An event hook that stops within the final line's events: that line's
  // counts are not taken, and nothing after it is read.
  Seen seen = pumpAll(lines({kText, kFinal, kText}), OllamaFraming::kLines, false, 4);
  // kText gives two events and kFinal three; the fourth is message_delta, so message_stop is never
  // recorded.
  EXPECT_TRUE(seen.result.stopped);
  EXPECT_EQ(seen.events.size(), 4u);
  EXPECT_THAT(seen.lines, ElementsAreArray({"Hi", "final"}));
  EXPECT_FALSE(seen.result.final_usage);

  // A chunk hook that stops: its line is not translated.
  PumpHooks hooks;
  std::vector<std::string> events;
  // Stops on the done chunk: saw_final is still set, but none of the final chunk's events appear.
  hooks.on_chunk = [](const OllamaStreamChunk& c) { return !c.Done; };
  hooks.on_event = [&](const SSEEvent& ev) {
    events.push_back(ev.Event);
    return true;
  };
  platform::StringReader in(lines({kText, kFinal}));
  auto translator = NewStreamTranslator();
  auto result = PumpOllamaStream(in, OllamaFraming::kLines, translator, hooks);
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(result.saw_final);
  EXPECT_THAT(events, ElementsAreArray(kTextEvents));

  // A line hook sees every line, empty ones too, before any decoding.
  std::vector<std::string> raw;
  // Resets every hook, so only on_line is set for this run.
  hooks = {};
  hooks.on_line = [&](std::string_view l) {
    raw.emplace_back(l);
    // False on the second line, so kText is never read; the empty first line is still handed out.
    return raw.size() < 2;
  };
  platform::StringReader in2(lines({"", "not json", kText}));
  auto translator2 = NewStreamTranslator();
  result = PumpOllamaStream(in2, OllamaFraming::kLines, translator2, hooks);
  EXPECT_TRUE(result.stopped);
  EXPECT_THAT(raw, ElementsAreArray({"", "not json"}));
}

TEST(PumpTest, OnlyAListWithEntriesOffersTools) {
  // Empty text, null, an empty list with spaces, an object and a string count 0; list entries
  // count whatever their type.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 0}, {"null", 0}, {"[]", 0}, {" [ ] ", 0}, {"{}", 0}, {R"("tools")", 0}, {"[{}]", 1}, {"[1, 2]", 2},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(OfferedTools(raw), want) << raw;
}

}  // namespace
}  // namespace quorvex::translate
