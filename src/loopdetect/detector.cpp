#include "loopdetect/detector.h"

#include <algorithm>

namespace quorvex::loopdetect {

std::string truncate(std::string_view text) { return std::string(text.substr(0, Detector::kMaxPattern)); }

Result Detector::Feed(std::string_view chunk) {
  if (chunk.empty()) return {};
  if (chunk == lastToken_) {
    // The run's last chunk is not stored: the repeat verdict comes first.
    if (++repeatCount_ >= kRepeatLimit) return {true, "token_repeat", truncate(chunk)};
  } else {
    lastToken_.assign(chunk);
    repeatCount_ = 1;
  }
  window_[pos_ % kWindow].assign(chunk);
  ++pos_;
  ++total_;
  if (total_ >= 9 && total_ % 8 == 0) return checkPhraseCycle();
  return {};
}

Result Detector::checkPhraseCycle() const {
  const uint64_t n = std::min<uint64_t>(total_, kWindow);
  for (size_t len = kMinPhrase; len <= kMaxPhrase; ++len) {
    if (kPhraseRepeats * len > n) break;
    if (isRepeatingPattern(len, kPhraseRepeats)) return {true, "phrase_cycle", truncate(extractPattern(len))};
  }
  return {};
}

bool Detector::isRepeatingPattern(size_t length, size_t repeats) const {
  const uint64_t start = pos_ - length * repeats;
  for (size_t r = 1; r < repeats; ++r) {
    for (size_t i = 0; i < length; ++i) {
      if (slot(start + i) != slot(start + r * length + i)) return false;
    }
  }
  return true;
}

std::string Detector::extractPattern(size_t length) const {
  std::string out;
  for (size_t i = 0; i < length; ++i) out += slot(pos_ - length + i);
  return out;
}

}  // namespace quorvex::loopdetect
