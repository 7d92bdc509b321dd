// The non-streamed answer, collected from the events of a streamed one.
#include <algorithm>

#include "platform/budget.h"
#include "platform/gofmt.h"
#include "platform/io.h"
#include "platform/json.h"
#include "translate/translate.h"

namespace quorvex::translate {

namespace {

// The content is kept in chunks of this size, each allocated whole and never
// grown, so that what it holds is what was charged for it.
constexpr size_t kChunk = 64 * 1024;
// What a chunk costs beyond its bytes: its string in the vector of chunks
// (which may be up to twice as long as it needs) and the allocator's header.
constexpr size_t kChunkOverhead = 2 * sizeof(std::string) + 16;
// What one whole chunk is charged: its bytes, its terminator, its overhead.
constexpr size_t kChunkCharge = kChunk + 1 + kChunkOverhead;
// What a block costs beyond its record and texts: its entry in the index
// and the allocator's headers.
constexpr size_t kBlockOverhead = 96;

// The heap bytes a string holds (none while it is short enough to live in
// the string itself).
size_t heapBytes(const std::string& s) {
  const char* d = s.data();
  const char* self = reinterpret_cast<const char*>(&s);
  if (d >= self && d < self + sizeof s) return 0;
  return s.capacity() + 1;
}

// At most the bytes the JSON writer gives for s, as a string or as raw JSON
// compacted (which escapes nothing that a string does not): < > & and
// control characters become six bytes, quotes and backslashes two, U+2028,
// U+2029 and each invalid byte six.
size_t encodedBound(std::string_view s) {
  size_t n = 2;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      n += (c < 0x20 || c == '<' || c == '>' || c == '&') ? 6 : (c == '"' || c == '\\') ? 2 : 1;
      ++i;
      continue;
    }
    platform::DecodedRune d = platform::DecodeRune(s.substr(i));
    n += (d.width == 1 || d.rune == 0x2028 || d.rune == 0x2029) ? 6 : d.width;
    i += d.width;
  }
  return n;
}

// s encoded as the inside of a JSON string (without its quotes).
std::string encodedText(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  out.pop_back();
  out.erase(0, 1);
  return out;
}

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

std::string messageHead(std::string_view id, std::string_view model) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("id", id).Member("type", "message").Member("role", "assistant").Member("model", model);
  out += R"(,"content":[)";
  return out;
}

}  // namespace

MessageCollector::MessageCollector(size_t cap, platform::ByteBudget* shared)
    : cap_(cap), shared_(shared), head_(messageHead("", "")) {
  // An answer begins only where its head and a first chunk of text still
  // fit in the shared budget: one that would fail at its first words fails
  // now, before anybody is asked for it.
  const size_t first = heapBytes(head_);
  if (shared_ && shared_->Limit() - std::min(shared_->Held(), shared_->Limit()) < first + kChunkCharge) {
    overflowed_ = true;
    fail("overloaded_error", platform::TooLargeError(shared_->Limit(), "answers being collected").message());
    return;
  }
  (void)take(first);
}

MessageCollector::~MessageCollector() { Release(); }

size_t MessageCollector::Release() {
  size_t was = held_;
  dropAll();
  released_ = true;
  return was;
}

// Every buffer goes with its capacity, and its bytes leave the budgets.
void MessageCollector::dropAll() {
  std::string().swap(head_);
  std::vector<std::string>().swap(content_);
  std::unordered_map<int64_t, block*>().swap(by_index_);
  std::deque<block>().swap(blocks_);
  std::string().swap(stop_reason_);
  std::string().swap(stop_sequence_);
  std::string().swap(tail_);
  give(held_);
}

void MessageCollector::fail(std::string type, std::string message) {
  if (!failure_) failure_ = ErrorDetail{std::move(type), std::move(message)};
}

bool MessageCollector::take(size_t n) {
  if (failure_) return false;
  if (n > cap_ - std::min(held_, cap_)) {
    overflowed_ = true;
    fail("server_error", platform::TooLargeError(cap_, "answer").message());
    return false;
  }
  if (shared_ && !shared_->Take(n)) {
    overflowed_ = true;
    fail("overloaded_error", platform::TooLargeError(shared_->Limit(), "answers being collected").message());
    return false;
  }
  held_ += n;
  peak_ = std::max(peak_, held_);
  return true;
}

void MessageCollector::give(size_t n) {
  n = std::min(n, held_);
  held_ -= n;
  if (shared_ && n > 0) shared_->Give(n);
}

// A buffer that went from `before` to `after` held bytes.
bool MessageCollector::retake(size_t before, size_t after) {
  if (after <= before) {
    give(before - after);
    return true;
  }
  return take(after - before);
}

// Appends to a buffer that grows by doubling, charging the growth before
// the memory is taken.
bool MessageCollector::appendHeld(std::string& s, std::string_view piece) {
  const size_t need = s.size() + piece.size();
  if (need > s.capacity()) {
    const size_t before = heapBytes(s);
    const size_t want = std::max(need, 2 * s.capacity());
    if (!take(want + 1 - before)) return false;
    s.reserve(want);
    if (!retake(want + 1, heapBytes(s))) return false;
  }
  s.append(piece);
  return true;
}

bool MessageCollector::emit(std::string_view bytes) {
  while (!bytes.empty()) {
    if (content_.empty() || content_.back().size() == content_.back().capacity()) {
      if (!take(kChunkCharge)) return false;
      content_.emplace_back().reserve(kChunk);
    }
    std::string& last = content_.back();
    const size_t n = std::min(bytes.size(), last.capacity() - last.size());
    last.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return true;
}

// A piece of JSON at most bound bytes long, built whole (raw JSON cannot be
// written in parts): charged before it is built, and kept as a chunk of its
// own when it is large.
bool MessageCollector::emitBuilt(size_t bound, const std::function<void(json::Writer&)>& fill) {
  if (!take(bound + 1 + kChunkOverhead)) return false;
  std::string piece;
  piece.reserve(bound);
  json::Writer w(piece);
  fill(w);
  if (!w.ok()) {
    give(bound + 1 + kChunkOverhead);
    fail("server_error", w.error()->message());
    return false;
  }
  if (piece.size() < kChunk / 2) {
    give(bound + 1 + kChunkOverhead);
    return emit(piece);
  }
  if (!retake(bound + 1, heapBytes(piece))) return false;
  content_.push_back(std::move(piece));
  return true;
}

size_t MessageCollector::heldBy(const block& b) const {
  return sizeof(block) + kBlockOverhead + heapBytes(b.type) + heapBytes(b.start) + heapBytes(b.body) +
         heapBytes(b.signature) + heapBytes(b.id) + heapBytes(b.name);
}

// Looked up, not searched: a node may keep any number of blocks open.
MessageCollector::block* MessageCollector::find(int64_t index) {
  auto it = by_index_.find(index);
  return it == by_index_.end() || it->second->stopped ? nullptr : it->second;
}

// The front block's opening and its text so far go to the content; its
// later text goes straight there. Other kinds are written whole at their end.
bool MessageCollector::beginBlock(block& b) {
  if (b.streaming || (b.type != "text" && b.type != "thinking")) return true;
  if (wrote_block_ && !emit(",")) return false;
  wrote_block_ = true;
  b.streaming = true;
  if (!emit(b.type == "text" ? R"({"type":"text","text":")" : R"({"type":"thinking","thinking":")")) return false;
  const size_t before = heapBytes(b.body);
  if (!emit(b.body)) return false;
  std::string().swap(b.body);
  give(before);
  return true;
}

bool MessageCollector::endBlock(block& b) {
  if (b.streaming) {
    if (b.type == "thinking") {
      return emit(R"(","signature":")") && emit(b.signature) && emit(R"("})");
    }
    return emit(R"("})");
  }
  if (wrote_block_ && !emit(",")) return false;
  wrote_block_ = true;
  if (b.type == "tool_use") {
    const size_t bound =
        64 + encodedBound(b.id) + encodedBound(b.name) + encodedBound(json::TrimSpace(b.body).empty() ? b.start : b.body);
    return emitBuilt(bound, [&](json::Writer& w) {
      w.BeginObject().Member("type", "tool_use").Member("id", b.id).Member("name", b.name).Key("input");
      writeInput(w, b.body, b.start);
      w.EndObject();
    });
  }
  // A kind this proxy never makes: as it came.
  return emitBuilt(encodedBound(b.start), [&](json::Writer& w) { w.Raw(b.start); });
}

// Writes out the blocks at the front that have ended, and begins the one
// after them.
bool MessageCollector::drain() {
  while (!blocks_.empty()) {
    block& b = blocks_.front();
    if (!beginBlock(b)) return false;
    if (!b.stopped) return true;
    if (!endBlock(b)) return false;
    give(heldBy(b));
    if (auto it = by_index_.find(b.index); it != by_index_.end() && it->second == &b) by_index_.erase(it);
    blocks_.pop_front();
  }
  return true;
}

void MessageCollector::Add(std::string_view event, std::string_view data) {
  if (failure_ || released_) return;
  add(event, data);
  if (failure_) dropAll();
}

void MessageCollector::onBlockStart(json::ObjectReader& r) {
  std::string start;
  r.Raw("content_block", &start);
  auto cb = json::ObjectReader::Parse(start);
  if (!cb) return;
  block b;
  r.Int("index", &b.index);
  cb->Str("type", &b.type).Str("id", &b.id).Str("name", &b.name);
  std::string text, signature;
  if (b.type == "text") cb->Str("text", &text);
  if (b.type == "thinking") cb->Str("thinking", &text).Str("signature", &signature);
  b.body = encodedText(text);
  b.signature = encodedText(signature);
  if (b.type == "tool_use") {
    cb->Raw("input", &b.start);
  } else if (b.type != "text" && b.type != "thinking") {
    b.start = std::move(start);
  }
  if (!take(heldBy(b))) return;
  blocks_.push_back(std::move(b));
  by_index_[blocks_.back().index] = &blocks_.back();
  (void)drain();
}

void MessageCollector::onDelta(json::ObjectReader& r) {
  int64_t index = 0;
  r.Int("index", &index);
  auto raw = r.Get("delta");
  block* b = find(index);
  if (!b || !raw) return;
  auto d = json::ObjectReader::Parse(*raw);
  if (!d) return;
  std::string type, piece;
  d->Str("type", &type);
  if (type == "signature_delta") {
    d->Str("signature", &piece);
    (void)appendHeld(b->signature, encodedText(piece));
    return;
  }
  if (type == "text_delta") {
    d->Str("text", &piece);
  } else if (type == "thinking_delta") {
    d->Str("thinking", &piece);
  } else if (type == "input_json_delta") {
    d->Str("partial_json", &piece);
  } else {
    return;
  }
  if (b->type != "text" && b->type != "thinking") {
    (void)appendHeld(b->body, piece);  // a tool's input, written whole at its end
  } else if (b->streaming) {
    (void)emit(encodedText(piece));
  } else {
    (void)appendHeld(b->body, encodedText(piece));
  }
}

void MessageCollector::add(std::string_view event, std::string_view data) {
  auto r = json::ObjectReader::Parse(data);
  if (!r) return;

  if (event == "content_block_delta") {
    onDelta(*r);
  } else if (event == "content_block_start") {
    onBlockStart(*r);
  } else if (event == "content_block_stop") {
    int64_t index = 0;
    r->Int("index", &index);
    if (block* b = find(index)) {
      b->stopped = true;
      (void)drain();
    }
  } else if (event == "message_start") {
    std::string message;
    r->Raw("message", &message);
    auto m = json::ObjectReader::Parse(message);
    if (!m) return;
    std::string usage, id, model;
    m->Str("id", &id).Str("model", &model).Raw("usage", &usage);
    const size_t before = heapBytes(head_);
    head_ = messageHead(id, model);
    if (!retake(before, heapBytes(head_))) return;
    if (auto u = json::ObjectReader::Parse(usage)) {
      u->Int("input_tokens", &usage_.InputTokens).Int("output_tokens", &usage_.OutputTokens);
    }
  } else if (event == "message_delta") {
    std::string usage;
    r->Raw("usage", &usage);
    if (auto delta = r->Get("delta")) {
      if (auto d = json::ObjectReader::Parse(*delta)) {
        auto text = [&](std::string_view key, std::string& out) {
          auto raw = d->Get(key);
          if (!raw || json::KindOf(*raw) != json::Kind::kString) return true;
          auto s = json::DecodeString(*raw);
          if (!s) return true;
          const size_t before = heapBytes(out);
          out = json::QuoteString(*s);
          return retake(before, heapBytes(out));
        };
        if (!text("stop_reason", stop_reason_) || !text("stop_sequence", stop_sequence_)) return;
      }
    }
    if (auto u = json::ObjectReader::Parse(usage)) {
      u->Int("input_tokens", &usage_.InputTokens).Int("output_tokens", &usage_.OutputTokens);
    }
  } else if (event == "message_stop") {
    stopped_ = true;
    for (block& b : blocks_) b.stopped = true;
    (void)drain();
  } else if (event == "error") {
    std::string error;
    r->Raw("error", &error);
    ErrorDetail detail;
    if (auto e = json::ObjectReader::Parse(error)) e->Str("type", &detail.Type).Str("message", &detail.Message);
    if (detail.Type.empty()) detail.Type = "server_error";
    failure_ = std::move(detail);
  }
}

Result<std::vector<std::string_view>> MessageCollector::Message() {
  if (!failure_ && !released_) {
    // Blocks that began after message_stop are in the message too.
    for (block& b : blocks_) b.stopped = true;
    (void)drain();
  }
  if (failure_) {
    dropAll();
    return platform::Fail(failure_->Message);
  }
  if (released_) return platform::Fail("released");
  tail_.clear();
  json::Writer w(tail_);
  usage_.WriteJSON(w);
  tail_.insert(0, R"(,"usage":)");
  tail_ += "}";
  std::vector<std::string_view> pieces;
  pieces.reserve(content_.size() + 6);
  pieces.push_back(head_);
  pieces.insert(pieces.end(), content_.begin(), content_.end());
  pieces.insert(pieces.end(), {R"(],"stop_reason":)", stop_reason_, R"(,"stop_sequence":)", stop_sequence_});
  pieces.push_back(tail_);
  return pieces;
}

}  // namespace quorvex::translate
