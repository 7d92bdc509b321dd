// Ollama chat stream lines -> Anthropic stream events, and the system's own
// status and error events.
#include <sys/random.h>

#include <cerrno>

#include "platform/json.h"
#include "translate/translate.h"

namespace quorvex::translate {

namespace {

using platform::Fail;

// Appends one event built from a record; on a writer failure the event is
// removed again and the error returned.
template <class Record>
Status appendEvent(std::vector<SSEEvent>& out, std::string_view name, const Record& rec) {
  SSEEvent& ev = out.emplace_back();
  ev.Event.assign(name);
  json::Writer w(ev.Data);
  rec.WriteJSON(w);
  if (!w.ok()) {
    Status st = Fail(*w.error());
    out.pop_back();
    return st;
  }
  return {};
}

// "toolu_" + 24 lower-case hex digits from the kernel's secure source.
std::string generateToolID() {
  unsigned char bytes[12] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the id is built from the bytes as they stand
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "toolu_";
  id.reserve(6 + 2 * sizeof bytes);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

// The arguments text as it came when it is JSON, else that text as a JSON
// string (absent arguments give "").
InputJsonDelta marshalInputJsonDelta(const std::string& arguments) {
  InputJsonDelta d;
  if (json::Valid(arguments)) {
    d.PartialJSON = arguments;
  } else {
    json::AppendString(d.PartialJSON, arguments);
  }
  return d;
}

}  // namespace

// ---- start, status and error events ----------------------------------------

Result<std::vector<SSEEvent>> SynthesizeStart(std::string_view request_id, std::string_view model,
                                              int64_t input_tokens) {
  MessageStart start;
  start.Message.ID.reserve(4 + request_id.size());
  start.Message.ID.append("msg_").append(request_id);
  start.Message.Model.assign(model);
  start.Message.Usage.InputTokens = input_tokens;
  std::vector<SSEEvent> out;
  if (Status st = appendEvent(out, "message_start", start); !st) return Fail(st.error());
  return out;
}

SSEEvent StatusSSEEvent(std::string_view phase, std::string_view message,
                        const std::map<std::string, std::string>& extra) {
  // Each entry is either a text (ours) or a raw JSON value (the caller's).
  struct Value {
    bool raw;
    std::string_view text;
  };
  std::map<std::string_view, Value> table;
  table["type"] = {false, "status"};
  table["phase"] = {false, phase};
  table["message"] = {false, message};
  for (const auto& [key, value] : extra) table[key] = {true, value};

  SSEEvent ev;
  ev.Event = "status";
  json::Writer w(ev.Data);
  w.BeginObject();
  for (const auto& [key, value] : table) {
    w.Key(key);
    if (!value.raw) {
      w.String(value.text);
    } else if (json::Valid(value.text)) {
      w.Raw(value.text);
    } else {
      w.Null();
    }
  }
  w.EndObject();
  return ev;
}

SSEEvent ErrorSSEEvent(std::string_view type, std::string_view message) {
  ErrorEvent rec;
  rec.Error.Type.assign(type);
  rec.Error.Message.assign(message);
  SSEEvent ev;
  ev.Event = "error";
  json::Writer w(ev.Data);
  rec.WriteJSON(w);
  return ev;
}

// ---- stream translation ------------------------------------------------------

StreamTranslator NewStreamTranslator() { return StreamTranslator(); }

Result<std::vector<SSEEvent>> StreamTranslator::Translate(const OllamaStreamChunk& chunk) {
  std::vector<SSEEvent> out;
  Status st = chunk.Done ? translateFinal(chunk, out) : translateStreaming(chunk, out);
  if (!st) return Fail(st.error());
  return out;
}

Status StreamTranslator::emitBlockStart(std::string_view type, std::vector<SSEEvent>& out) {
  ContentBlockStart rec;
  rec.Index = index_;
  rec.ContentBlock.Type.assign(type);
  if (type == "text") {
    rec.ContentBlock.Text.emplace();
  } else {
    rec.ContentBlock.Thinking.emplace();
  }
  return appendEvent(out, "content_block_start", rec);
}

Status StreamTranslator::emitBlockStop(std::vector<SSEEvent>& out) {
  Status st = appendEvent(out, "content_block_stop", ContentBlockStop{index_});
  ++index_;
  return st;
}

Status StreamTranslator::emitTextDelta(std::string_view text, std::vector<SSEEvent>& out) {
  return appendEvent(out, "content_block_delta",
                     ContentBlockDelta{index_, TextDelta{std::string(text)}});
}

Status StreamTranslator::emitThinkingDelta(std::string_view text, std::vector<SSEEvent>& out) {
  return appendEvent(out, "content_block_delta",
                     ContentBlockDelta{index_, ThinkingDelta{std::string(text)}});
}

bool StreamTranslator::hasToolCall(const OllamaToolCall& call) const {
  for (const auto& c : toolCalls_) {
    if (c.Function.Name == call.Function.Name && c.Function.Arguments == call.Function.Arguments) {
      return true;
    }
  }
  return false;
}

Status StreamTranslator::translateStreaming(const OllamaStreamChunk& chunk,
                                            std::vector<SSEEvent>& out) {
  for (const auto& call : chunk.Message.ToolCalls) {
    if (!hasToolCall(call)) toolCalls_.push_back(call);
  }
  const std::string& content = chunk.Message.Content;
  const std::string& thinking = chunk.Message.Thinking;
  if (content.empty() && thinking.empty()) return {};

  Status st;
  auto run = [&st](Status s) {
    if (st && !s) st = std::move(s);
  };
  // Thinking that arrives once the text block is open is not shown: a stream
  // has at most one thinking block, and it comes first.
  switch (state_) {
    case State::kInit:
      if (!thinking.empty()) {
        run(emitBlockStart("thinking", out));
        run(emitThinkingDelta(thinking, out));
        state_ = State::kThinking;
      }
      break;
    case State::kThinking:
      if (!thinking.empty()) run(emitThinkingDelta(thinking, out));
      break;
    case State::kText:
      break;
  }
  if (!content.empty()) {
    if (state_ == State::kThinking) run(emitBlockStop(out));
    if (state_ != State::kText) {
      run(emitBlockStart("text", out));
      state_ = State::kText;
    }
    run(emitTextDelta(content, out));
  }
  if (!st) out.clear();
  return st;
}

Status StreamTranslator::translateFinal(const OllamaStreamChunk& chunk, std::vector<SSEEvent>& out) {
  std::vector<OllamaToolCall> calls = std::move(toolCalls_);
  toolCalls_.clear();
  calls.insert(calls.end(), chunk.Message.ToolCalls.begin(), chunk.Message.ToolCalls.end());

  Status st;
  auto run = [&st](Status s) {
    if (st && !s) st = std::move(s);
  };
  // Every answer has at least one, possibly empty, text block.
  if (state_ == State::kInit) {
    run(emitBlockStart("text", out));
    state_ = State::kText;
  }
  run(emitBlockStop(out));

  for (const auto& call : calls) {
    ContentBlockStart start;
    start.Index = index_;
    start.ContentBlock.Type = "tool_use";
    start.ContentBlock.ID = generateToolID();
    start.ContentBlock.Name = call.Function.Name;
    start.ContentBlock.Input = "{}";
    run(appendEvent(out, "content_block_start", start));
    run(appendEvent(out, "content_block_delta",
                    ContentBlockDelta{index_, marshalInputJsonDelta(call.Function.Arguments)}));
    run(emitBlockStop(out));
  }

  MessageDelta delta;
  if (chunk.DoneReason == "length") {
    delta.Delta.StopReason = "max_tokens";
  } else if (!calls.empty()) {
    delta.Delta.StopReason = "tool_use";
  } else {
    delta.Delta.StopReason = "end_turn";
  }
  // message_start went out before Ollama counted the prompt; the closing
  // usage is where clients read how full the context is.
  delta.Usage.InputTokens = chunk.PromptEvalCount;
  delta.Usage.OutputTokens = chunk.EvalCount;
  run(appendEvent(out, "message_delta", delta));
  run(appendEvent(out, "message_stop", MessageStop{}));
  if (!st) out.clear();
  return st;
}

}  // namespace quorvex::translate
