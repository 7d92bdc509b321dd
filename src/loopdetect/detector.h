// Watches generated text one streamed chunk at a time and reports when the
// model has fallen into a repetition loop. One detector per task; it has no
// lock and belongs to the task's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::loopdetect {

struct Result {
  bool Detected = false;
  std::string Type;     // "token_repeat" or "phrase_cycle"
  std::string Pattern;  // at most 100 bytes
};

class Detector {
 public:
  static constexpr size_t kWindow = 128;
  static constexpr int kRepeatLimit = 15;
  static constexpr size_t kMinPhrase = 3;
  static constexpr size_t kMaxPhrase = 20;
  static constexpr size_t kPhraseRepeats = 3;
  static constexpr size_t kMaxPattern = 100;

  Result Feed(std::string_view chunk);

 private:
  Result checkPhraseCycle() const;
  bool isRepeatingPattern(size_t length, size_t repeats) const;
  std::string extractPattern(size_t length) const;
  const std::string& slot(uint64_t i) const { return window_[i % kWindow]; }

  std::string lastToken_;
  int repeatCount_ = 0;
  // A ring of the last chunks; strings keep their capacity, so a steady
  // stream of short chunks stores without allocating.
  std::array<std::string, kWindow> window_;
  uint64_t pos_ = 0;
  uint64_t total_ = 0;
};

inline Detector NewDetector() { return Detector(); }

// The first 100 bytes of text (the cut may fall inside a UTF-8 sequence).
std::string truncate(std::string_view text);

}  // namespace quorvex::loopdetect
