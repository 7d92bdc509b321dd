/*
 * Turns the QUORVEX_DEBUG value into the shared atomic level that the header's gates read, and
 * builds the one-line request summaries and payload dumps written at those levels. The summaries
 * read request JSON loosely through listElements and json::ObjectReader. Any part that does not
 * parse shrinks to a placeholder instead of an error, so even a malformed request still yields a
 * log line.
 */
#include "debug/debug.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/gofmt.h"
#include "platform/json.h"

namespace quorvex::debug {

namespace json = platform::json;

namespace detail {
// Zero until initLevel or SetLevelForTest stores into it, so debug output is off by default.
std::atomic<int64_t> level{0};
}  // namespace detail

namespace {

// A whole-value decimal: optional sign, then digits only, within int64.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign or empty text is not a number.
  if (s.empty()) return std::nullopt;
  // Magnitude limit: INT64_MAX, or one more for a negative value.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks that v * 10 + d <= limit before computing it, so the uint64 never wraps;
    // "9223372036854775808" is rejected, while the same digits with "-" are accepted.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) {
    // Negating v - 1 and then subtracting 1 reaches INT64_MIN without negating 2^63, which does
    // not fit in int64.
    return v == 0 ? 0 : -static_cast<int64_t>(v - 1) - 1;
  }
  return static_cast<int64_t>(v);
}

// The elements of a raw list, with null as the empty list.
std::optional<std::vector<std::string_view>> listElements(std::string_view raw) {
  // A JSON null counts as a list with no elements; anything else must be an array.
  if (json::KindOf(raw) == json::Kind::kNull && json::Valid(raw)) {
    return std::vector<std::string_view>{};
  }
  auto elems = json::ArrayElements(raw);
  if (!elems) return std::nullopt;
  return std::move(*elems);
}

std::string toolsPart(std::string_view raw) {
  // Text of at most two bytes, such as "" or "[]", has no tools; a malformed list or entry also
  // gives "0" instead of an error.
  if (raw.size() <= 2) return "0";
  auto elems = listElements(raw);
  if (!elems || elems->empty()) return "0";
  std::vector<std::string> names;
  names.reserve(elems->size());
  for (std::string_view e : *elems) {
    auto r = json::ObjectReader::Parse(e);
    if (!r) return "0";
    std::string name;
    r->Str("name", &name);
    if (!r->status()) return "0";
    names.push_back(std::move(name));
  }
  // The count covers every tool, but at most eight names are listed: ten tools print as
  // "10(a,b,c,d,e,f,g,h,...)".
  constexpr size_t kShown = 8;
  std::string out = fmt::format("{}(", names.size());
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out.push_back(',');
    out += names[i];
  }
  if (names.size() > kShown) out += ",...";
  out.push_back(')');
  return out;
}

// The summary of one message's content: "text", "?", or its block types.
std::string summarizeContent(std::string_view raw) {
  raw = json::TrimSpace(raw);
  if (raw.empty()) return "";
  // String content counts as plain text; an array lists each block's type, with the tool name
  // added for tool_use, as in "text,tool_use:grep", and an empty array gives an empty summary.
  if (raw.front() == '"') return "text";
  if (raw.front() != '[') return "?";
  auto elems = listElements(raw);
  if (!elems) return "?";
  std::string out;
  for (size_t i = 0; i < elems->size(); ++i) {
    auto r = json::ObjectReader::Parse((*elems)[i]);
    if (!r) return "?";
    std::string type, name;
    r->Str("type", &type).Str("name", &name);
    if (!r->status()) return "?";
    if (i > 0) out.push_back(',');
    out += type;
    if (type == "tool_use" && !name.empty()) {
      out.push_back(':');
      out += name;
    }
  }
  return out;
}

}  // namespace

int64_t ParseLevel(std::string_view value) {
  if (value.empty()) return 0;
  // A positive decimal is taken first, so "2" gives 2; "0", "-1" and "TRUE" all end at 0, since
  // the word checks are case-sensitive.
  if (auto n = parseInt64(value); n && *n > 0) return *n;
  if (value == "true" || value == "yes" || value == "1") return 1;
  return 0;
}

void initLevel() {
  static std::once_flag once;
  // call_once keeps the environment from being read again, so a later call cannot undo
  // SetLevelForTest; an unset variable gives level 0.
  std::call_once(once, [] {
    const char* v = std::getenv("QUORVEX_DEBUG");
    detail::level.store(v ? ParseLevel(v) : 0, std::memory_order_relaxed);
  });
}

void SetLevelForTest(int64_t level) { detail::level.store(level, std::memory_order_relaxed); }

void LogBody(std::string_view tag, std::string_view label, std::string_view body) {
  if (!Bodies()) return;
  // Header and body are built in one buffer and handed to a single LogLine call, so they form one
  // log entry.
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), "[DEBUG] {}: {} ({} bytes):\n", tag, label, body.size());
  buf.append(body.data(), body.data() + body.size());
  platform::LogLine(std::string_view(buf.data(), buf.size()));
}

void PrintStartupBanner() {
  const int64_t level = Level();
  if (level < 1) return;
  platform::Logf(
      "[DEBUG] Debug mode enabled (level={}). Request/response data will be logged to stderr.",
      level);
  if (level >= 2) {
    platform::LogLine(
        "[DEBUG] Full payload dumps enabled (level=2). This may include sensitive data.");
  }
}

std::string SummarizeAnthropicRequest(std::string_view body) {
  std::string model, messages, tools;
  auto reader = json::ObjectReader::Parse(body);
  if (!reader) return fmt::format("(parse error: {})", reader.error().message());
  reader->Str("model", &model).Raw("messages", &messages).Raw("tools", &tools);
  if (!reader->status()) {
    return fmt::format("(parse error: {})", reader->status().error().message());
  }

  // count comes from the list alone, while msgs stays empty if any message fails to parse, so a
  // bad entry still leaves the count visible.
  int64_t count = 0;
  std::string msgs;
  if (auto elems = listElements(messages)) {
    count = static_cast<int64_t>(elems->size());
    bool ok = true;
    std::string text;
    for (size_t i = 0; i < elems->size() && ok; ++i) {
      auto r = json::ObjectReader::Parse((*elems)[i]);
      if (!r) {
        ok = false;
        break;
      }
      std::string role, content;
      r->Str("role", &role).Raw("content", &content);
      if (!r->status()) {
        ok = false;
        break;
      }
      if (i > 0) text.push_back(' ');
      text += role;
      text.push_back('[');
      text += summarizeContent(content);
      text.push_back(']');
    }
    if (ok) msgs = std::move(text);
  }

  // For example: model="m" messages=2 tools=1(grep) msgs=user[text] assistant[text,tool_use:grep].
  return fmt::format("model={} messages={} tools={} msgs={}", platform::Quote(model), count,
                     toolsPart(tools), msgs);
}

std::string SummarizeOllamaRequest(std::string_view model, int64_t message_count,
                                   std::string_view tools, std::optional<bool> think) {
  size_t tool_count = 0;
  // Only the number of tools is shown; a raw value of two bytes or fewer, or one that is not a
  // list, counts as 0.
  if (tools.size() > 2) {
    if (auto elems = listElements(tools)) tool_count = elems->size();
  }
  // An unset think prints "<nil>", which keeps it distinct from an explicit false.
  const char* think_text = !think ? "<nil>" : (*think ? "true" : "false");
  return fmt::format("model={} messages={} tools={} think={}", model, message_count, tool_count,
                     think_text);
}

}  // namespace quorvex::debug
