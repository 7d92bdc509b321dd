// Conversion between the Anthropic Messages dialect and the Ollama chat
// dialect: request records, stream-line records, event records and frames.
// Everything is a pure function except StreamTranslator, which belongs to the
// one thread reading its Ollama stream (no lock, never shared).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace quorvex::platform {
class ByteBudget;
class Reader;
}  // namespace quorvex::platform

namespace quorvex::platform::json {
class ObjectReader;
class Writer;
}  // namespace quorvex::platform::json

namespace quorvex::translate {

using platform::Result;
using platform::Status;
namespace json = platform::json;

// Raw JSON fields hold the value's text as written; empty means absent.
// Decode() fills the fields whose keys are present (decode into a fresh
// record); unknown keys are ignored.

// ---- Anthropic request records -------------------------------------------

struct AnthropicMessage {
  std::string Role;
  std::string Content;  // raw: a string or a list of content blocks

  Status Decode(std::string_view raw);
};

struct AnthropicContentBlock {
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
  std::string Input;  // raw
  std::string ToolUseID;
  std::string Content;  // raw: a string, a list of content blocks or any value

  Status Decode(std::string_view raw);
};

struct AnthropicTool {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // raw

  Status Decode(std::string_view raw);
};

struct AnthropicRequest {
  std::string Model;
  std::optional<int64_t> MaxTokens;
  std::vector<AnthropicMessage> Messages;
  std::string System;  // raw: a string or a list of content blocks
  bool Stream = false;
  std::string Tools;     // raw: a list of AnthropicTool
  std::string Thinking;  // raw: an object whose "type" may be "enabled"
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int64_t> TopK;
  std::vector<std::string> StopSequences;
  std::optional<double> RepetitionPenalty;
  std::optional<double> FrequencyPenalty;
  std::optional<double> PresencePenalty;
  std::optional<int64_t> RepeatLastN;

  Status Decode(std::string_view raw);
  // The same from a request already split into its members.
  Status Decode(json::ObjectReader& members);
};

// ---- Ollama chat records ----------------------------------------------------

struct OllamaFunctionCall {
  std::string Name;
  std::string Arguments;  // raw; written as null when absent

  Status Decode(std::string_view raw);
  void WriteJSON(json::Writer& w) const;
};

struct OllamaToolCall {
  OllamaFunctionCall Function;

  Status Decode(std::string_view raw);
  void WriteJSON(json::Writer& w) const;
};

struct OllamaToolFunction {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw; written as null when absent

  void WriteJSON(json::Writer& w) const;
};

struct OllamaToolDef {
  std::string Type = "function";
  OllamaToolFunction Function;

  void WriteJSON(json::Writer& w) const;
};

struct OllamaMessage {
  std::string Role;
  std::string Content;
  std::string ToolCalls;  // raw: a list of OllamaToolCall

  void WriteJSON(json::Writer& w) const;
};

// Present optional values are written even when 0.
struct OllamaOptions {
  int64_t NumPredict = 0;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int64_t> TopK;
  std::vector<std::string> Stop;
  std::optional<double> RepeatPenalty;
  std::optional<double> FrequencyPenalty;
  std::optional<double> PresencePenalty;
  std::optional<int64_t> RepeatLastN;

  void WriteJSON(json::Writer& w) const;
};

// The body of a POST to /api/chat.
struct OllamaRequest {
  std::string Model;
  std::vector<OllamaMessage> Messages;  // written as null when empty
  bool Stream = false;
  OllamaOptions Options;
  std::string Tools;  // raw: a list of OllamaToolDef
  std::optional<bool> Think;

  void WriteJSON(json::Writer& w) const;
};

struct OllamaChunkMessage {
  std::string Role;
  std::string Content;
  std::string Thinking;
  std::vector<OllamaToolCall> ToolCalls;

  Status Decode(std::string_view raw);
};

// The longest Ollama chat stream line (one JSON value, its line break not
// counted) that the passthrough and the compute node read. Tool calls arrive
// whole in one line, so long arguments (a file being written) must fit.
inline constexpr size_t kMaxOllamaLine = 16 * 1024 * 1024;

// One line of an Ollama chat stream.
struct OllamaStreamChunk {
  std::string Model;
  OllamaChunkMessage Message;
  bool Done = false;
  std::string DoneReason;
  int64_t TotalDuration = 0;  // nanoseconds
  int64_t PromptEvalCount = 0;
  int64_t EvalCount = 0;
  int64_t PromptEvalDuration = 0;  // nanoseconds
  int64_t EvalDuration = 0;        // nanoseconds

  Status Decode(std::string_view raw);
};

// ---- Anthropic stream event records -----------------------------------------
// Constant members ("type": "message_start" and the like) are written by
// WriteJSON and not stored.

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;

  void WriteJSON(json::Writer& w) const;
};

// "type" "message", "role" "assistant", "content" [] are fixed.
struct MessageShell {
  std::string ID;
  std::string Model;
  std::optional<std::string> StopReason;
  translate::Usage Usage;

  void WriteJSON(json::Writer& w) const;
};

struct MessageStart {
  MessageShell Message;

  void WriteJSON(json::Writer& w) const;
};

struct ContentBlock {
  std::string Type;
  std::optional<std::string> Text;
  std::optional<std::string> Thinking;
  std::string ID;
  std::string Name;
  std::string Input;  // raw

  void WriteJSON(json::Writer& w) const;
};

struct ContentBlockStart {
  int64_t Index = 0;
  translate::ContentBlock ContentBlock;

  void WriteJSON(json::Writer& w) const;
};

struct TextDelta {
  std::string Text;
  void WriteJSON(json::Writer& w) const;
};

struct ThinkingDelta {
  std::string Thinking;
  void WriteJSON(json::Writer& w) const;
};

struct InputJsonDelta {
  std::string PartialJSON;
  void WriteJSON(json::Writer& w) const;
};

struct ContentBlockDelta {
  int64_t Index = 0;
  std::variant<TextDelta, ThinkingDelta, InputJsonDelta> Delta;

  void WriteJSON(json::Writer& w) const;
};

struct ContentBlockStop {
  int64_t Index = 0;

  void WriteJSON(json::Writer& w) const;
};

struct MessageDeltaVal {
  std::string StopReason;

  void WriteJSON(json::Writer& w) const;
};

struct MessageDelta {
  MessageDeltaVal Delta;
  translate::Usage Usage;

  void WriteJSON(json::Writer& w) const;
};

struct MessageStop {
  void WriteJSON(json::Writer& w) const;
};

struct ErrorDetail {
  std::string Type;
  std::string Message;

  void WriteJSON(json::Writer& w) const;
};

struct ErrorEvent {
  ErrorDetail Error;

  void WriteJSON(json::Writer& w) const;
};

// "event: <name>\ndata: <data>\n\n": the one frame layout of every event
// stream here, appended to out or as a string of its own.
void AppendSSEFrame(std::string& out, std::string_view event, std::string_view data);
std::string FormatSSEFrame(std::string_view event, std::string_view data);

// One server-sent event: its name and its one-line JSON data.
struct SSEEvent {
  std::string Event;
  std::string Data;

  // "event: <name>\ndata: <json>\n\n".
  std::string Format() const;
  // The same frame appended to out (several frames leave in one write).
  void AppendTo(std::string& out) const;
};

// The keep-alive event sent while an answer is slow to come.
const SSEEvent& PingEvent();

// ---- Whole answers -----------------------------------------------------------

// The most one collected answer may hold: its message as it will be sent
// and the bookkeeping of its open blocks. A tool call's arguments arrive
// whole in one Ollama line, so a whole answer may be as long as that (a
// tool's input is held twice while it is written at its block's end, so one
// input may take half of it).
inline constexpr size_t kMaxCollectedAnswer = kMaxOllamaLine;

// Builds the non-streamed answer (one "message" object) from the events of
// a streamed one, fed in the order they would be sent. The message is
// written as the events come, in its final encoded form; a block that is
// still open is held on its own until the blocks before it have ended.
// Everything held is charged, as it grows, on the answer's own cap and on a
// budget that all collected answers share, and given back by Release() and
// the destructor. Belongs to one thread.
class MessageCollector {
 public:
  explicit MessageCollector(size_t cap = kMaxCollectedAnswer, platform::ByteBudget* shared = nullptr);
  ~MessageCollector();
  MessageCollector(const MessageCollector&) = delete;
  MessageCollector& operator=(const MessageCollector&) = delete;

  // One event by its name and JSON data. Ping and status events, unknown
  // events and data that does not decode add nothing. Once a failure is
  // known, or after Release(), later events are ignored.
  void Add(std::string_view event, std::string_view data);

  // message_stop came and no error did.
  bool Complete() const { return stopped_ && !failure_; }
  // The first error event; or the collector's own when the answer outgrew
  // its cap ("server_error") or the shared budget ("overloaded_error"),
  // after which nothing is held any more.
  const std::optional<ErrorDetail>& Failure() const { return failure_; }
  // The message, in pieces to be sent one after the other: id, type, role,
  // model, content (the blocks in order), stop_reason, stop_sequence, usage
  // with the closing message_delta's figures. Meaningful once Complete().
  // Blocks still open are closed first, which may end in a Failure(). The
  // pieces point into the collector until the next Add or Release.
  Result<std::vector<std::string_view>> Message();

  // The failure is the collector's own (over its cap or the budget).
  bool Overflowed() const { return overflowed_; }
  // What the answer holds now, as charged, and the most it held at once.
  size_t Held() const { return held_; }
  size_t Peak() const { return peak_; }
  // Drops all it holds and gives it back; returns how much that was.
  size_t Release();

 private:
  struct block {
    int64_t index = 0;
    std::string type;
    std::string start;      // tool_use: the start's input; other kinds: the whole start (raw)
    std::string body;       // text and thinking: the text encoded, until it is in the content;
                            // tool_use: the input's JSON pieces as they came
    std::string signature;  // thinking: encoded
    std::string id, name;
    bool stopped = false;
    bool streaming = false;  // its opening is in the content, and its text goes there
  };
  size_t heldBy(const block& b) const;
  block* find(int64_t index);
  void add(std::string_view event, std::string_view data);
  void onBlockStart(json::ObjectReader& r);
  void onDelta(json::ObjectReader& r);
  bool take(size_t n);
  void give(size_t n);
  bool retake(size_t before, size_t after);
  bool appendHeld(std::string& s, std::string_view piece);
  bool emit(std::string_view bytes);
  bool emitBuilt(size_t bound, const std::function<void(json::Writer&)>& fill);
  bool beginBlock(block& b);
  bool endBlock(block& b);
  bool drain();
  void fail(std::string type, std::string message);
  void dropAll();

  size_t cap_;
  platform::ByteBudget* shared_;
  size_t held_ = 0;
  size_t peak_ = 0;
  bool overflowed_ = false;
  bool released_ = false;

  std::string head_;  // up to and including "content":[
  std::vector<std::string> content_;  // the blocks written so far, in chunks
  bool wrote_block_ = false;
  std::deque<block> blocks_;  // in start order: the open ones and those waiting behind them
  std::unordered_map<int64_t, block*> by_index_;  // the last of blocks_ with each index
  std::string stop_reason_ = "null", stop_sequence_ = "null";  // encoded
  Usage usage_;
  std::string tail_;
  bool stopped_ = false;
  std::optional<ErrorDetail> failure_;
};

// ---- Conversions ------------------------------------------------------------

// The Ollama chat request for an Anthropic request. Never fails: parts that
// do not decode count as empty. May log the two warnings about tool results
// without an id and about thinking being turned off for tools.
OllamaRequest AnthropicToOllama(const AnthropicRequest& req);

// The message_start event ("msg_" + request id).
Result<std::vector<SSEEvent>> SynthesizeStart(std::string_view request_id, std::string_view model,
                                              int64_t input_tokens);

// Turns the lines of one Ollama chat stream into Anthropic stream events.
// Lines go in stream order; the line with done true is the last one.
class StreamTranslator {
 public:
  // The events for one line, possibly none. An error (JSON writer failure)
  // comes with no events.
  Result<std::vector<SSEEvent>> Translate(const OllamaStreamChunk& chunk);

 private:
  enum class State { kInit, kText, kThinking };

  Status translateStreaming(const OllamaStreamChunk& chunk, std::vector<SSEEvent>& out);
  Status translateFinal(const OllamaStreamChunk& chunk, std::vector<SSEEvent>& out);
  Status emitBlockStart(std::string_view type, std::vector<SSEEvent>& out);
  Status emitBlockStop(std::vector<SSEEvent>& out);
  Status emitTextDelta(std::string_view text, std::vector<SSEEvent>& out);
  Status emitThinkingDelta(std::string_view text, std::vector<SSEEvent>& out);
  bool hasToolCall(const OllamaToolCall& call) const;

  int64_t index_ = 0;
  State state_ = State::kInit;
  std::vector<OllamaToolCall> toolCalls_;
};

StreamTranslator NewStreamTranslator();

// ---- The stream pump ------------------------------------------------------------

// How an Ollama chat stream is cut into lines. The node reads text lines and
// skips a line that does not decode; the passthrough reads successive JSON
// values (blanks and line breaks between them) and ends at the first that
// does not decode. Both are what their clients were promised, so both stay.
enum class OllamaFraming { kLines, kValues };

// What the pump tells its caller, per line and per event. Every hook is
// optional; a hook that returns false ends the pump at once.
struct PumpHooks {
  // Each line as read, before it is decoded; with kLines empty lines too,
  // which are then skipped.
  std::function<bool(std::string_view raw)> on_line;
  // A line that does not decode: true skips it; false, or no hook, ends the
  // pump.
  std::function<bool(const platform::Error& why)> on_undecodable;
  // A decoded line before it is translated; false ends the pump and the
  // line is not translated.
  std::function<bool(const OllamaStreamChunk& chunk)> on_chunk;
  // A line the translator rejected; the pump goes on with the next one.
  std::function<void(const platform::Error& why)> on_translate_error;
  // Each event of a translated line, in order.
  std::function<bool(const SSEEvent& event)> on_event;
};

struct PumpResult {
  bool stopped = false;          // a hook ended the pump
  bool saw_final = false;        // a line with done true was decoded
  bool saw_tool_calls = false;   // a decoded line carried tool calls
  // The counts of the last final line whose events all went out.
  std::optional<translate::Usage> final_usage;
  // What ended the reading other than a clean end: a read failure or a line
  // over kMaxOllamaLine (kLines: "token too long"; kValues: Is()
  // json::ErrValueTooLong(), or the syntax error of the value).
  std::optional<platform::Error> read_error;
};

// Reads one Ollama chat stream to its end (or until a hook ends it),
// decoding each line and translating it with translator, in stream order.
PumpResult PumpOllamaStream(platform::Reader& in, OllamaFraming framing, StreamTranslator& translator,
                            const PumpHooks& hooks);

// The number of tools a request's raw "tools" value offers: its entries when
// it is a JSON list, else 0. An absent, empty or null list offers nothing,
// so a text-only answer to it says nothing about the model's tool support.
// (Whether the Ollama request carries "tools" is AnthropicToOllama's own
// rule, which keeps an empty list as null.)
size_t OfferedTools(std::string_view raw_tools);

// A "status" event. extra maps keys to raw JSON values and overrides "type",
// "phase" and "message"; the data's keys are in ascending byte order. An
// extra value that is not valid JSON is written as null.
SSEEvent StatusSSEEvent(std::string_view phase, std::string_view message,
                        const std::map<std::string, std::string>& extra = {});

// An "error" event with the given error type and message.
SSEEvent ErrorSSEEvent(std::string_view type, std::string_view message);

}  // namespace quorvex::translate
