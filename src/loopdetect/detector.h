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
  // A chunk longer than this is kept as its length, a hash of its bytes and
  // its first kMaxPattern bytes, and compared by those: a token is a few
  // bytes, while an Ollama line may carry megabytes. So the window holds at
  // most kWindow * kMaxKeptText = 1 MiB of text.
  static constexpr size_t kMaxKeptText = 8 * 1024;

  Result Feed(std::string_view chunk);

 private:
  // One chunk as the detector keeps it.
  struct Kept {
    std::string text;  // the whole chunk, or its first kMaxPattern bytes when long
    size_t size = 0;
    uint64_t hash = 0;  // of the whole chunk, when long
    bool Long() const { return size > kMaxKeptText; }
    // hash: of chunk when it is long, else unused.
    void Assign(std::string_view chunk, uint64_t hash);
    bool Matches(std::string_view chunk, uint64_t hash) const;
    bool operator==(const Kept& o) const;
  };

  Result checkPhraseCycle() const;
  bool isRepeatingPattern(size_t length, size_t repeats) const;
  std::string extractPattern(size_t length) const;
  const Kept& slot(uint64_t i) const { return window_[i % kWindow]; }

  Kept lastToken_;
  int repeatCount_ = 0;
  // A ring of the last chunks; strings keep their capacity, so a steady
  // stream of short chunks stores without allocating.
  std::array<Kept, kWindow> window_;
  uint64_t pos_ = 0;
  uint64_t total_ = 0;
};

inline Detector NewDetector() { return Detector(); }

// The first 100 bytes of text (the cut may fall inside a UTF-8 sequence).
std::string truncate(std::string_view text);

}  // namespace quorvex::loopdetect
