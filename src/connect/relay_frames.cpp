/*
 * Turns the relay's raw bytes into Anthropic event-stream frames fit for the client. frameSplitter
 * cuts the bytes into frames ending at a blank line. relayCopier runs each frame through
 * normalizeInto, which swaps in the client's model name, fills in missing text or thinking fields,
 * and hides thinking blocks the client did not ask for. Frames are then written out, with status
 * events dropped unless wanted. One streamCompatState carries the hidden block indexes and the
 * tool_use and message_stop sightings across frames. Call Feed for each read, then Finish once for
 * any unterminated tail.
 */
#include "connect/relay_frames.h"

#include <algorithm>
#include <map>

#include "debug/debug.h"
#include "platform/gofmt.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "translate/translate.h"

namespace quorvex::connect {

namespace json = platform::json;
using platform::Logf;
using platform::Quote;

namespace {

// The same six characters C's isspace treats as blank.
constexpr std::string_view kBlank = " \t\n\v\f\r";

// An all-blank input gives an empty view; " a \n" gives "a".
std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// Calls fn with each line of the frame up to its first empty line; fn
// returns false to stop early.
template <class Fn>
void forEachLine(std::string_view frame, Fn&& fn) {
  // A last line with no newline is still passed to fn; the first empty line ends the walk.
  size_t pos = 0;
  while (pos < frame.size()) {
    size_t nl = frame.find('\n', pos);
    std::string_view line = frame.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.empty() || !fn(line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// An object's members by key, the last of duplicates winning, in the
// ascending key order they are written back in.
using memberMap = std::map<std::string, std::string_view, std::less<>>;

// Gives nothing when the text is not a JSON object; a repeated key keeps its last value.
std::optional<memberMap> decodeMembers(std::string_view raw) {
  auto members = json::ObjectMembers(raw);
  if (!members) return std::nullopt;
  memberMap out;
  for (const auto& m : *members) out.insert_or_assign(m.key, m.value);
  return out;
}

// Members are written in the map's ascending key order with their raw values, so a rewritten frame
// loses the node's key order and spacing.
bool encodeMembers(const memberMap& members, std::string& out) {
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [key, value] : members) w.Key(key).Raw(value);
  w.EndObject();
  return w.ok();
}

// The member's raw value unless it is absent or null.
std::optional<std::string_view> present(const memberMap& members, std::string_view key) {
  auto it = members.find(key);
  if (it == members.end()) return std::nullopt;
  std::string_view v = trimSpace(it->second);
  // Whitespace is trimmed first, so " null " counts as null.
  if (json::KindOf(v) == json::Kind::kNull) return std::nullopt;
  return v;
}

// A text member that may be absent or null; false when it is another type.
bool optionalText(const memberMap& members, std::string_view key, std::string* out) {
  // Absent or null leaves *out untouched and still succeeds.
  auto v = present(members, key);
  if (!v) return true;
  auto s = json::DecodeString(*v);
  if (!s) return false;
  *out = std::move(*s);
  return true;
}

// kKeep forwards the frame's own bytes, kDrop forwards nothing, and kRewrite forwards what was
// built in out.
enum class frameAction { kKeep, kDrop, kRewrite };

// message_start with the client's model name in place of the node's.
frameAction rewriteMessageStart(std::string_view frame, const streamCompatState& st, std::string& out) {
  // Any frame that cannot be decoded or re-encoded is forwarded unchanged rather than failed.
  std::string data = sseData(frame);
  if (data.empty()) return frameAction::kKeep;
  auto outer = decodeMembers(data);
  if (!outer) return frameAction::kKeep;
  auto message_it = outer->find("message");
  if (message_it == outer->end()) return frameAction::kKeep;
  auto message = decodeMembers(message_it->second);
  if (!message) return frameAction::kKeep;

  std::string model;
  // The model is stored as a quoted JSON string because member values are raw JSON.
  json::AppendString(model, st.clientModel);
  message->insert_or_assign("model", model);
  std::string message_json;
  if (!encodeMembers(*message, message_json)) return frameAction::kKeep;
  // This view points into message_json, which stays alive until outer is encoded below.
  message_it->second = message_json;
  std::string outer_json;
  if (!encodeMembers(*outer, outer_json)) return frameAction::kKeep;
  out = translate::FormatSSEFrame("message_start", outer_json);
  return frameAction::kRewrite;
}

// content_block_start with its text or thinking filled in; a thinking block
// the client did not ask for is hidden with everything that follows on it.
frameAction rewriteBlockStart(std::string_view frame, streamCompatState& st, std::string& out) {
  std::string data = sseData(frame);
  if (data.empty()) return frameAction::kKeep;
  auto outer = decodeMembers(data);
  if (!outer) return frameAction::kKeep;
  std::string ignored;
  // A type that is present must be text; the value itself is not used.
  if (!optionalText(*outer, "type", &ignored)) return frameAction::kKeep;
  // A missing or null index counts as block 0.
  int64_t index = 0;
  if (auto v = present(*outer, "index")) {
    auto i = json::DecodeInt(*v);
    if (!i) return frameAction::kKeep;
    index = *i;
  }

  std::string block_type;
  std::string block_json;
  bool has_block = false;
  if (auto v = present(*outer, "content_block")) {
    auto block = decodeMembers(*v);
    if (!block) return frameAction::kKeep;
    if (!optionalText(*block, "type", &block_type) || !optionalText(*block, "text", &ignored) ||
        !optionalText(*block, "thinking", &ignored)) {
      return frameAction::kKeep;
    }
    // A text block without text, or with null text, gets "" so clients that read the field find a
    // string.
    if (block_type == "text" && !present(*block, "text")) block->insert_or_assign("text", R"("")");
    if (block_type == "thinking" && !present(*block, "thinking")) block->insert_or_assign("thinking", R"("")");
    if (!encodeMembers(*block, block_json)) return frameAction::kKeep;
    has_block = true;
  }

  // tool_use is noted before any hiding, so the caller learns of it whatever the thinking setting.
  if (block_type == "tool_use") st.sawToolUse = true;
  if (!st.showThinking && block_type == "thinking") {
    // Later deltas and stops with this index are dropped by filterHiddenBlock.
    st.hiddenBlocks.insert(index);
    return frameAction::kDrop;
  }
  if (has_block) outer->insert_or_assign("content_block", block_json);
  std::string outer_json;
  if (!encodeMembers(*outer, outer_json)) return frameAction::kKeep;
  out = translate::FormatSSEFrame("content_block_start", outer_json);
  return frameAction::kRewrite;
}

// A delta or stop of a hidden block is dropped.
frameAction filterHiddenBlock(std::string_view frame, const streamCompatState& st) {
  // Nothing is hidden in almost every answer: then no frame needs decoding.
  if (st.hiddenBlocks.empty()) return frameAction::kKeep;
  std::string data = sseData(frame);
  if (data.empty()) return frameAction::kKeep;
  auto members = decodeMembers(data);
  if (!members) return frameAction::kKeep;
  // As in rewriteBlockStart, a missing index means 0, so both sides agree on which block is
  // hidden.
  int64_t index = 0;
  if (auto v = present(*members, "index")) {
    auto i = json::DecodeInt(*v);
    if (!i) return frameAction::kKeep;
    index = *i;
  }
  return st.hiddenBlocks.contains(index) ? frameAction::kDrop : frameAction::kKeep;
}

frameAction normalizeInto(std::string_view frame, std::string_view name, streamCompatState& st, std::string& out) {
  if (name == "message_start") {
    // Without a client model there is nothing to swap, so message_start passes through untouched.
    return st.clientModel.empty() ? frameAction::kKeep : rewriteMessageStart(frame, st, out);
  }
  if (name == "content_block_start") return rewriteBlockStart(frame, st, out);
  if (name == "content_block_delta" || name == "content_block_stop") return filterHiddenBlock(frame, st);
  return frameAction::kKeep;
}

}  // namespace

streamCompatState newStreamCompatState(bool show_thinking, std::string client_model) {
  streamCompatState st;
  st.showThinking = show_thinking;
  st.clientModel = std::move(client_model);
  return st;
}

// Gives the trimmed value of the first "event:" line before the blank line, or empty when there is
// none.
std::string_view sseEventType(std::string_view frame) {
  std::string_view name;
  forEachLine(frame, [&](std::string_view line) {
    if (!line.starts_with("event:")) return true;
    name = trimSpace(line.substr(6));
    return false;
  });
  return name;
}

// Several data lines are joined by newlines, each trimmed: "data: a\ndata: b" gives "a\nb".
std::string sseData(std::string_view frame) {
  std::string data;
  bool first = true;
  forEachLine(frame, [&](std::string_view line) {
    if (line.starts_with("data:")) {
      if (!first) data += '\n';
      data += trimSpace(line.substr(5));
      first = false;
    }
    return true;
  });
  return data;
}

// An empty optional means the frame is dropped; otherwise the result is the original or the
// rewritten frame.
std::optional<std::string> normalizeAnthropicFrame(std::string_view frame, streamCompatState& state) {
  std::string out;
  switch (normalizeInto(frame, sseEventType(frame), state, out)) {
    case frameAction::kKeep:
      return std::string(frame);
    case frameAction::kDrop:
      return std::nullopt;
    case frameAction::kRewrite:
      break;
  }
  return out;
}

void debugSSEFrame(std::string_view request_id, std::string_view direction, std::string_view frame) {
  if (!debug::Enabled()) return;
  std::string_view name = sseEventType(frame);
  // With body logging on, the whole frame is logged; otherwise only the data length and its first
  // 200 bytes are.
  if (debug::Bodies()) {
    Logf("[DEBUG] connect {} {} event={} frame={}", request_id, direction, Quote(name), Quote(trimSpace(frame)));
    return;
  }
  std::string data = sseData(frame);
  std::string_view snip = trimSpace(std::string_view(data).substr(0, 200));
  Logf("[DEBUG] connect {} {} event={} data_len={} data_snip={}", request_id, direction, Quote(name), data.size(),
       Quote(snip));
}

bool frameSplitter::Append(std::string_view bytes) {
  size_t pending = buf_.size() - start_;
  // The check is written to avoid overflowing the sum. With cap 1000, 600 bytes pending and 500
  // new bytes, 600 > 500 refuses, and the buffer is left as it was.
  if (bytes.size() > cap_ || pending > cap_ - bytes.size()) return false;
  if (start_ > 0) {
    // Only the unfinished tail moves; it is never longer than the last read.
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
  return true;
}

bool frameSplitter::Next(std::string_view* frame) {
  // A frame end may straddle two reads: look again at the last byte seen,
  // but never before the start of the frame.
  size_t from = std::max(start_, scan_ > 0 ? scan_ - 1 : 0);
  size_t at = std::string_view(buf_).find("\n\n", from);
  if (at == std::string_view::npos) {
    scan_ = buf_.size();
    return false;
  }
  // The returned frame includes its two closing newlines.
  size_t end = at + 2;
  *frame = std::string_view(buf_).substr(start_, end - start_);
  start_ = scan_ = end;
  return true;
}

relayCopier::relayCopier(std::string request_id, bool want_status, streamCompatState state, Write write)
    : request_id_(std::move(request_id)),
      want_status_(want_status),
      state_(std::move(state)),
      write_(std::move(write)) {}

bool relayCopier::Feed(std::string_view bytes) {
  // On refusal no frames are taken from these bytes, and the caller learns the cap was hit.
  if (!splitter_.Append(bytes)) return false;
  std::string_view frame;
  while (splitter_.Next(&frame)) step(frame, false);
  return true;
}

void relayCopier::Finish() {
  std::string_view rest = splitter_.Pending();
  if (rest.empty()) return;
  std::string last(rest);
  // The tail is closed with one newline or two, whichever makes a blank line, so it parses like
  // any other frame.
  last += last.ends_with('\n') ? "\n" : "\n\n";
  // last=true skips debug logging and the loop-detected log for this tail frame.
  step(last, true);
}

void relayCopier::step(std::string_view frame, bool last) {
  std::string_view name = sseEventType(frame);
  // A dropped status frame leaves the state untouched.
  if (!want_status_ && name == "status") return;
  if (name == "message_stop") state_.sawMessageStop = true;
  scratch_.clear();
  frameAction action = normalizeInto(frame, name, state_, scratch_);
  if (action == frameAction::kDrop) return;
  // out may view scratch_, which the next step clears, so write_ must not keep it.
  std::string_view out = action == frameAction::kRewrite ? std::string_view(scratch_) : frame;

  if (!last && debug::Enabled()) {
    debugSSEFrame(request_id_, "relay->client", out);
    if (name == "content_block_start" || name == "message_delta") {
      std::string data = sseData(out);
      if (data.find(R"("tool_use")") != std::string::npos) {
        debug::Logf("connect <- relay", "tool_use event: {}", name);
      }
      if (data.find(R"("stop_reason")") != std::string::npos) {
        debug::Logf("connect <- relay", "message_delta: {}", data);
      }
    }
  }
  write_(out);
  // The marker is matched anywhere in the frame's bytes, not just in one field.
  if (!last && out.find("loop_detected") != std::string_view::npos) {
    Logf("Request {}: loop detected by serve node, forwarding error to client", request_id_);
  } else if (name == "error") {
    // The node's failure reaches the client as it came; the log keeps it
    // too, cut like any peer's text.
    Logf("Request {}: error from the node, forwarded to the client: {}", request_id_,
         platform::CutText(sseData(out)));
  }
}

}  // namespace quorvex::connect
