/*
 * Watches a stream of chunks for two kinds of loop: one chunk repeated back to back, and a short
 * phrase of chunks repeated three times in a row. Feed updates a run counter through lastToken_
 * and writes every chunk into a 128-slot ring. On every 8th chunk from the 16th on, it scans the
 * ring for phrase cycles. Kept stores short chunks whole. For a long chunk it keeps the size, a
 * hash and a prefix, so equality is by size and hash.
 */
#include "loopdetect/detector.h"

#include <algorithm>
#include <functional>

namespace quorvex::loopdetect {

std::string truncate(std::string_view text) { return std::string(text.substr(0, Detector::kMaxPattern)); }

void Detector::Kept::Assign(std::string_view chunk, uint64_t h) {
  size = chunk.size();
  // A zero hash for short chunks keeps the stored value unused, since those compare by text.
  hash = Long() ? h : 0;
  text.assign(Long() ? chunk.substr(0, kMaxPattern) : chunk);
}

bool Detector::Kept::Matches(std::string_view chunk, uint64_t h) const {
  if (size != chunk.size()) return false;
  return Long() ? hash == h : text == chunk;
}

bool Detector::Kept::operator==(const Kept& o) const {
  if (size != o.size) return false;
  return Long() ? hash == o.hash : text == o.text;
}

Result Detector::Feed(std::string_view chunk) {
  if (chunk.empty()) return {};
  // Only chunks longer than kMaxKeptText are hashed; a short chunk passes 0, which Matches
  // ignores.
  const uint64_t hash = chunk.size() > kMaxKeptText ? std::hash<std::string_view>{}(chunk) : 0;
  if (lastToken_.Matches(chunk, hash)) {
    // The run's last chunk is not stored: the repeat verdict comes first.
    if (++repeatCount_ >= kRepeatLimit) return {true, "token_repeat", truncate(chunk)};
  } else {
    lastToken_.Assign(chunk, hash);
    repeatCount_ = 1;
  }
  window_[pos_ % kWindow].Assign(chunk, hash);
  ++pos_;
  ++total_;
  // The first check comes at total 16, then at 24, 32 and so on.
  if (total_ >= 9 && total_ % 8 == 0) return checkPhraseCycle();
  return {};
}

Result Detector::checkPhraseCycle() const {
  const uint64_t n = std::min<uint64_t>(total_, kWindow);
  for (size_t len = kMinPhrase; len <= kMaxPhrase; ++len) {
    // Three repeats of len need 3*len slots. At total 16, lengths 3 to 5 are tried, and len 6
    // needs 18 slots, so the scan breaks.
    if (kPhraseRepeats * len > n) break;
    if (isRepeatingPattern(len, kPhraseRepeats)) return {true, "phrase_cycle", truncate(extractPattern(len))};
  }
  return {};
}

bool Detector::isRepeatingPattern(size_t length, size_t repeats) const {
  const uint64_t start = pos_ - length * repeats;
  for (size_t r = 1; r < repeats; ++r) {
    for (size_t i = 0; i < length; ++i) {
      if (!(slot(start + i) == slot(start + r * length + i))) return false;
    }
  }
  return true;
}

// A long chunk keeps its first kMaxPattern bytes, all that the cut pattern
// can show of it.
std::string Detector::extractPattern(size_t length) const {
  std::string out;
  // Joins the last length slots, oldest first, and stops once 100 bytes are gathered; truncate
  // then cuts to exactly 100.
  for (size_t i = 0; i < length && out.size() < kMaxPattern; ++i) out += slot(pos_ - length + i).text;
  return out;
}

}  // namespace quorvex::loopdetect
