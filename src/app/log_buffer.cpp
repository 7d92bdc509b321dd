/*
 * Splits each log record into lines and trims each line of ASCII, Latin-1 and common Unicode white
 * space. The lines are stored, all with one time of day, in a fixed ring of kSize slots under the
 * buffer's lock. Entries() copies the ring out oldest first, and WriteJSON turns that copy into
 * the dashboard's list, or null.
 */
#include "app/log_buffer.h"

#include <ctime>

namespace quorvex::app {
namespace {

// White space as the log's readers trim it: ASCII blanks, the Latin-1 ones
// (NEL, no-break space) and the common Unicode spaces a log line may carry
// (line and paragraph separators).
size_t spaceAt(std::string_view s, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  switch (s[i]) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    default:
      break;
  }
  // These are the UTF-8 forms of NEL and no-break space; every multi-byte match first checks that
  // its trailing bytes lie inside s.
  if (u(i) == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    unsigned c0 = u(i), c1 = u(i + 1), c2 = u(i + 2);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                  // U+1680
    if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Scan back to the start of the last character (at most 3 bytes back).
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = spaceAt(s, start);
    // A match that stops short of the end means the last character is not a space, so trimming
    // ends.
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string timeOfDay() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

LogBuffer::LogBuffer() : entries_(kSize) {}

size_t LogBuffer::Write(std::string_view record) {
  std::string_view text = record;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::lock_guard lk(mu_);
  const std::string now = timeOfDay();
  while (true) {
    size_t nl = text.find('\n');
    std::string_view piece = trim(text.substr(0, nl));
    if (!piece.empty()) {
      LogEntry& slot = entries_[position_];
      slot.Time.assign(now);
      slot.Message.assign(piece);
      // position_ wraps while count_ stops at kSize, so position_ equals count_ until the ring
      // first fills; after 502 lines, position_ is 2 and slot 2 holds the oldest line.
      position_ = (position_ + 1) % kSize;
      if (count_ < kSize) ++count_;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return record.size();
}

std::optional<std::vector<LogEntry>> LogBuffer::Entries() const {
  std::lock_guard lk(mu_);
  if (count_ == 0) return std::nullopt;
  // The ring is not yet full, so slots 0 to count_ - 1 are already oldest first.
  if (count_ < kSize) return std::vector<LogEntry>(entries_.begin(), entries_.begin() + count_);
  std::vector<LogEntry> out;
  out.reserve(kSize);
  out.insert(out.end(), entries_.begin() + position_, entries_.end());
  out.insert(out.end(), entries_.begin(), entries_.begin() + position_);
  return out;
}

void WriteJSON(platform::json::Writer& w, const std::optional<std::vector<LogEntry>>& entries) {
  if (!entries) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : *entries) w.BeginObject().Member("time", e.Time).Member("message", e.Message).EndObject();
  w.EndArray();
}

}  // namespace quorvex::app
