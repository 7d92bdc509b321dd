// The non-streamed answer, collected from the events of a streamed one.
#include <algorithm>

#include "platform/io.h"
#include "platform/json.h"
#include "translate/translate.h"

namespace quorvex::translate {

namespace {

// The tool's input as one JSON value: the pieces joined when they form one,
// the start's input when no piece came, else the text as a string (what a
// streaming client would have failed to parse is still handed over).
void writeInput(json::Writer& w, const std::string& pieces, const std::string& start_input) {
  if (json::TrimSpace(pieces).empty()) {
    if (json::KindOf(start_input) != json::Kind::kNull && json::Valid(start_input)) {
      w.Raw(start_input);
    } else {
      w.BeginObject().EndObject();
    }
  } else if (json::Valid(pieces)) {
    w.Raw(pieces);
  } else {
    w.String(pieces);
  }
}

}  // namespace

MessageCollector::block* MessageCollector::find(int64_t index) {
  // The block being written is the last one in every stream seen so far.
  auto it = std::find_if(blocks_.rbegin(), blocks_.rend(), [&](const block& b) { return b.index == index; });
  return it == blocks_.rend() ? nullptr : &*it;
}

bool MessageCollector::grow(size_t n) {
  size_ += n;
  if (size_ <= kMaxCollectedAnswer) return true;
  failure_ = ErrorDetail{"server_error", platform::TooLargeError(kMaxCollectedAnswer, "answer").message()};
  blocks_.clear();
  return false;
}

void MessageCollector::Add(std::string_view event, std::string_view data) {
  if (failure_) return;
  add(event, data);
}

void MessageCollector::add(std::string_view event, std::string_view data) {
  auto r = json::ObjectReader::Parse(data);
  if (!r) return;

  if (event == "content_block_delta") {
    int64_t index = 0;
    std::string delta;
    r->Int("index", &index).Raw("delta", &delta);
    block* b = find(index);
    auto d = json::ObjectReader::Parse(delta);
    if (!b || !d) return;
    std::string type, piece;
    d->Str("type", &type);
    if (type == "text_delta") {
      d->Str("text", &piece);
    } else if (type == "thinking_delta") {
      d->Str("thinking", &piece);
    } else if (type == "input_json_delta") {
      d->Str("partial_json", &piece);
    } else if (type == "signature_delta") {
      d->Str("signature", &piece);
      if (grow(piece.size())) b->signature += piece;
      return;
    }
    if (grow(piece.size())) b->text += piece;
  } else if (event == "content_block_start") {
    block b;
    r->Int("index", &b.index).Raw("content_block", &b.start);
    auto cb = json::ObjectReader::Parse(b.start);
    if (!cb) return;
    cb->Str("type", &b.type).Str("id", &b.id).Str("name", &b.name).Str("signature", &b.signature);
    if (b.type == "text") cb->Str("text", &b.text);
    if (b.type == "thinking") cb->Str("thinking", &b.text);
    if (!grow(b.start.size())) return;
    blocks_.push_back(std::move(b));
  } else if (event == "message_start") {
    std::string message;
    r->Raw("message", &message);
    auto m = json::ObjectReader::Parse(message);
    if (!m) return;
    std::string usage;
    m->Str("id", &id_).Str("model", &model_).Raw("usage", &usage);
    if (auto u = json::ObjectReader::Parse(usage)) {
      u->Int("input_tokens", &usage_.InputTokens).Int("output_tokens", &usage_.OutputTokens);
    }
  } else if (event == "message_delta") {
    std::string delta, usage;
    r->Raw("delta", &delta).Raw("usage", &usage);
    if (auto d = json::ObjectReader::Parse(delta)) {
      auto text = [&](std::string_view key, std::optional<std::string>& out) {
        auto raw = d->Get(key);
        if (!raw || json::KindOf(*raw) != json::Kind::kString) return;
        if (auto s = json::DecodeString(*raw)) out = std::move(*s);
      };
      text("stop_reason", stop_reason_);
      text("stop_sequence", stop_sequence_);
    }
    if (auto u = json::ObjectReader::Parse(usage)) {
      u->Int("input_tokens", &usage_.InputTokens).Int("output_tokens", &usage_.OutputTokens);
    }
  } else if (event == "message_stop") {
    stopped_ = true;
  } else if (event == "error") {
    std::string error;
    r->Raw("error", &error);
    ErrorDetail detail;
    if (auto e = json::ObjectReader::Parse(error)) e->Str("type", &detail.Type).Str("message", &detail.Message);
    if (detail.Type.empty()) detail.Type = "server_error";
    failure_ = std::move(detail);
  }
}

Result<std::string> MessageCollector::Message() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("id", id_).Member("type", "message").Member("role", "assistant").Member("model", model_);
  w.Key("content").BeginArray();
  for (const block& b : blocks_) {
    if (b.type == "text") {
      w.BeginObject().Member("type", "text").Member("text", b.text).EndObject();
    } else if (b.type == "thinking") {
      w.BeginObject().Member("type", "thinking").Member("thinking", b.text).Member("signature", b.signature);
      w.EndObject();
    } else if (b.type == "tool_use") {
      std::string start_input;
      if (auto cb = json::ObjectReader::Parse(b.start)) cb->Raw("input", &start_input);
      w.BeginObject().Member("type", "tool_use").Member("id", b.id).Member("name", b.name).Key("input");
      writeInput(w, b.text, start_input);
      w.EndObject();
    } else {
      w.Raw(b.start);  // a kind this proxy never makes: as it came
    }
  }
  w.EndArray();
  w.Key("stop_reason");
  stop_reason_ ? w.String(*stop_reason_) : w.Null();
  w.Key("stop_sequence");
  stop_sequence_ ? w.String(*stop_sequence_) : w.Null();
  w.Key("usage");
  usage_.WriteJSON(w);
  w.EndObject();
  if (!w.ok()) return platform::Fail(*w.error());
  return out;
}

}  // namespace quorvex::translate
