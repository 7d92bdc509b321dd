// Decoding and encoding of the wire records.
#include <type_traits>

#include "platform/json.h"
#include "translate/translate.h"

namespace quorvex::translate {

namespace {

using platform::Fail;

// Keeps the first failure of several decode steps.
void keepFirst(Status& st, Status next) {
  // The status starts out successful and takes only the first failure it is handed, so a later
  // failure never hides an earlier one.
  if (st && !next) st = std::move(next);
}

// A list of records; null leaves it empty.
template <class T>
Status decodeList(std::string_view raw, std::vector<T>* out) {
  // Clearing first means a reused record never keeps items from an earlier decode. A null list is
  // a success with no items.
  out->clear();
  if (json::KindOf(raw) == json::Kind::kNull) return {};
  auto elems = json::ArrayElements(raw);
  if (!elems) return Fail(elems.error());
  out->reserve(elems->size());
  Status st;
  // Every element is kept, even one that failed to decode, so the list is as long as the input;
  // only the first failure is returned. For three elements where the second and third fail, three
  // items are pushed and the second's error comes back.
  for (std::string_view e : *elems) {
    T item;
    keepFirst(st, item.Decode(e));
    out->push_back(std::move(item));
  }
  return st;
}

// An absent value writes no key at all rather than a null. Floating-point values go through Double
// and all others through Int, so a TopK of 40 gives "top_k":40.
template <class T>
void writeOptional(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  if constexpr (std::is_floating_point_v<T>) {
    w.Double(*v);
  } else {
    w.Int(*v);
  }
}

}  // namespace

// ---- decoding ----------------------------------------------------------------

Status AnthropicMessage::Decode(std::string_view raw) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return Fail(r.error());
  // Content is kept raw because it may be a plain string or a list of blocks; flattenContent sorts
  // that out when the request is translated.
  r->Str("role", &Role).Raw("content", &Content);
  return r->status();
}

Status AnthropicContentBlock::Decode(std::string_view raw) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return Fail(r.error());
  // One record serves every block kind, and each kind fills only its own members. Input and
  // content are arbitrary JSON, so they stay raw.
  r->Str("type", &Type)
      .Str("text", &Text)
      .Str("id", &ID)
      .Str("name", &Name)
      .Raw("input", &Input)
      .Str("tool_use_id", &ToolUseID)
      .Raw("content", &Content);
  return r->status();
}

Status AnthropicTool::Decode(std::string_view raw) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return Fail(r.error());
  r->Str("name", &Name).Str("description", &Description).Raw("input_schema", &InputSchema);
  return r->status();
}

Status AnthropicRequest::Decode(std::string_view raw) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return Fail(r.error());
  // The overload below lets a caller that has already parsed the object decode from its reader
  // without parsing it again.
  return Decode(*r);
}

Status AnthropicRequest::Decode(json::ObjectReader& r) {
  r.Str("model", &Model)
      .Int("max_tokens", &MaxTokens)
      .Raw("system", &System)
      .Bool("stream", &Stream)
      .Raw("tools", &Tools)
      .Raw("thinking", &Thinking)
      .Double("temperature", &Temperature)
      .Double("top_p", &TopP)
      .Int("top_k", &TopK)
      .StrList("stop_sequences", &StopSequences)
      .Double("repetition_penalty", &RepetitionPenalty)
      .Double("frequency_penalty", &FrequencyPenalty)
      .Double("presence_penalty", &PresencePenalty)
      .Int("repeat_last_n", &RepeatLastN);
  Status st = r.status();
  // Messages are decoded after the scalar fields, and their failure is reported only when those
  // fields succeeded. When the key is missing, Messages is left as it was, not cleared.
  if (auto messages = r.Get("messages")) keepFirst(st, decodeList(*messages, &Messages));
  return st;
}

Status OllamaFunctionCall::Decode(std::string_view raw) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return Fail(r.error());
  r->Str("name", &Name).Raw("arguments", &Arguments);
  return r->status();
}

Status OllamaToolCall::Decode(std::string_view raw) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return Fail(r.error());
  Status st = r->status();
  // A missing function member leaves Function untouched and is not an error.
  if (auto f = r->Get("function")) keepFirst(st, Function.Decode(*f));
  return st;
}

Status OllamaChunkMessage::Decode(std::string_view raw) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return Fail(r.error());
  r->Str("role", &Role).Str("content", &Content).Str("thinking", &Thinking);
  Status st = r->status();
  // A missing tool_calls key leaves ToolCalls as it was, while a null one clears it. The pump
  // resets the chunk before each decode, so a missing key gives an empty list there.
  if (auto calls = r->Get("tool_calls")) keepFirst(st, decodeList(*calls, &ToolCalls));
  return st;
}

Status OllamaStreamChunk::Decode(std::string_view raw) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return Fail(r.error());
  r->Str("model", &Model)
      .Bool("done", &Done)
      .Str("done_reason", &DoneReason)
      .Int("total_duration", &TotalDuration)
      .Int("prompt_eval_count", &PromptEvalCount)
      .Int("eval_count", &EvalCount)
      .Int("prompt_eval_duration", &PromptEvalDuration)
      .Int("eval_duration", &EvalDuration);
  Status st = r->status();
  // The counts read above become the final usage in the pump, but only for the chunk that has done
  // set.
  if (auto m = r->Get("message")) keepFirst(st, Message.Decode(*m));
  return st;
}

// ---- Ollama request encoding -----------------------------------------------

void OllamaFunctionCall::WriteJSON(json::Writer& w) const {
  // Arguments already holds JSON text, such as a tool_use block's input, so it is written raw and
  // not quoted.
  w.BeginObject().Member("name", Name).RawMember("arguments", Arguments).EndObject();
}

void OllamaToolCall::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("function");
  Function.WriteJSON(w);
  w.EndObject();
}

void OllamaToolFunction::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Member("name", Name)
      .Member("description", Description)
      .RawMember("parameters", Parameters)
      .EndObject();
}

void OllamaToolDef::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", Type).Key("function");
  Function.WriteJSON(w);
  w.EndObject();
}

void OllamaMessage::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("role", Role).Member("content", Content);
  // ToolCalls is a raw JSON list, and the key is left out when it is empty.
  if (!ToolCalls.empty()) w.RawMember("tool_calls", ToolCalls);
  w.EndObject();
}

void OllamaOptions::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  // A zero num_predict is left out. AnthropicToOllama sets it to max_tokens or 4096, so it is zero
  // only when max_tokens is zero.
  if (NumPredict != 0) w.Key("num_predict").Int(NumPredict);
  writeOptional(w, "temperature", Temperature);
  writeOptional(w, "top_p", TopP);
  writeOptional(w, "top_k", TopK);
  if (!Stop.empty()) {
    w.Key("stop").BeginArray();
    for (const auto& s : Stop) w.String(s);
    w.EndArray();
  }
  // AnthropicToOllama always fills RepeatPenalty, so translated requests always carry
  // repeat_penalty.
  writeOptional(w, "repeat_penalty", RepeatPenalty);
  writeOptional(w, "frequency_penalty", FrequencyPenalty);
  writeOptional(w, "presence_penalty", PresencePenalty);
  writeOptional(w, "repeat_last_n", RepeatLastN);
  w.EndObject();
}

void OllamaRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("model", Model).Key("messages");
  // An empty message list is written as "messages":null, not as [].
  if (Messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : Messages) m.WriteJSON(w);
    w.EndArray();
  }
  // The options object is always written, and it is {} when nothing in it is set.
  w.Member("stream", Stream).Key("options");
  Options.WriteJSON(w);
  // An empty Tools leaves the key out. The "null" that convertToolsToOllama gives for an empty
  // list is written as "tools":null.
  if (!Tools.empty()) w.RawMember("tools", Tools);
  // AnthropicToOllama always sets Think, so translated requests always carry "think", false when
  // thinking is off.
  if (Think) w.Member("think", *Think);
  w.EndObject();
}

// ---- stream event encoding ---------------------------------------------------

void Usage::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Member("input_tokens", InputTokens)
      .Member("output_tokens", OutputTokens)
      .EndObject();
}

void MessageShell::WriteJSON(json::Writer& w) const {
  // The shell that opens a stream always has an empty content list; stop_reason is null until one
  // is set.
  w.BeginObject()
      .Member("id", ID)
      .Member("type", "message")
      .Member("role", "assistant")
      .Key("content")
      .BeginArray()
      .EndArray()
      .Member("model", Model)
      .Key("stop_reason");
  if (StopReason) {
    w.String(*StopReason);
  } else {
    w.Null();
  }
  w.Key("usage");
  Usage.WriteJSON(w);
  w.EndObject();
}

void MessageStart::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "message_start").Key("message");
  Message.WriteJSON(w);
  w.EndObject();
}

void ContentBlock::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", Type);
  // Text and Thinking are optional, so a block that has them set but empty still writes "text":""
  // or "thinking":"", while other kinds leave the keys out.
  if (Text) w.Member("text", *Text);
  if (Thinking) w.Member("thinking", *Thinking);
  if (!ID.empty()) w.Member("id", ID);
  if (!Name.empty()) w.Member("name", Name);
  if (!Input.empty()) w.RawMember("input", Input);
  w.EndObject();
}

void ContentBlockStart::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "content_block_start").Member("index", Index).Key("content_block");
  ContentBlock.WriteJSON(w);
  w.EndObject();
}

void TextDelta::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "text_delta").Member("text", Text).EndObject();
}

void ThinkingDelta::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "thinking_delta").Member("thinking", Thinking).EndObject();
}

void InputJsonDelta::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "input_json_delta").Member("partial_json", PartialJSON).EndObject();
}

void ContentBlockDelta::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "content_block_delta").Member("index", Index).Key("delta");
  // The delta is written as whichever of the delta records the variant holds.
  std::visit([&w](const auto& d) { d.WriteJSON(w); }, Delta);
  w.EndObject();
}

void ContentBlockStop::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "content_block_stop").Member("index", Index).EndObject();
}

void MessageDeltaVal::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("stop_reason", StopReason).EndObject();
}

void MessageDelta::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "message_delta").Key("delta");
  Delta.WriteJSON(w);
  w.Key("usage");
  Usage.WriteJSON(w);
  w.EndObject();
}

void MessageStop::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "message_stop").EndObject();
}

void ErrorDetail::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", Type).Member("message", Message).EndObject();
}

void ErrorEvent::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", "error").Key("error");
  Error.WriteJSON(w);
  w.EndObject();
}

void AppendSSEFrame(std::string& out, std::string_view event, std::string_view data) {
  // A frame is an event line, one data line and a blank line that ends the event.
  out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
}

std::string FormatSSEFrame(std::string_view event, std::string_view data) {
  std::string out;
  // The 16 extra bytes cover the fixed parts exactly: "event: " is 7, "\ndata: " is 7 and "\n\n"
  // is 2.
  out.reserve(event.size() + data.size() + 16);
  AppendSSEFrame(out, event, data);
  return out;
}

std::string SSEEvent::Format() const { return FormatSSEFrame(Event, Data); }

void SSEEvent::AppendTo(std::string& out) const { AppendSSEFrame(out, Event, Data); }

const SSEEvent& PingEvent() {
  // The ping is a function-local static, so it is built once, on the first call, and then shared
  // by every caller.
  static const SSEEvent ping{"ping", R"({"type":"ping"})"};
  return ping;
}

}  // namespace quorvex::translate
