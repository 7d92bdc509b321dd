// Pull-style byte sources and a line scanner over them. A Reader is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvex::platform {

// "EOF": the end of a stream that ended before it should have (an
// unexpected end), recognised with Is().
const Error& ErrEOF();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream. Blocks until
  // at least one byte, the end, or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Every read of a peer's answer has a limit: what a peer sends is never
// trusted to end. These are the limits shared by the readers of JSON answers
// and of error bodies.
inline constexpr size_t kMaxJSONAnswer = 4 << 20;
inline constexpr size_t kMaxErrorBody = 4 << 10;

// What a text cut to its limit ends with.
inline constexpr std::string_view kTruncatedMark = "... (truncated)";

// "body too large", recognised with Is(); the errors of the limited readers
// carry it and name the limit: "body too large: over the limit of 4 MiB"
// ("file too large: ..." with what = "file").
const Error& ErrTooLarge();
Error TooLargeError(size_t limit, std::string_view what = "body");

// Passes at most limit bytes of r through. When r has more, the read that
// would go past the limit fails with TooLargeError(limit) instead, so a
// decoder on top stops there.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, size_t limit) : r_(r), left_(limit), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader& r_;
  size_t left_;
  size_t limit_;
};

// Reads everything up to the end (or an error), at most limit bytes; more
// than limit is TooLargeError(limit).
Result<std::string> ReadAll(Reader& r, size_t limit = SIZE_MAX);

// Reads up to the end, the first read error or limit bytes, whichever comes
// first, and keeps what arrived.
std::string ReadRest(Reader& r, size_t limit = SIZE_MAX);

// The rest of an answer for an error text, a log line or an event: at most
// limit bytes; a longer body is cut (see CutText). Stops reading there.
std::string ReadErrorBody(Reader& r, size_t limit = kMaxErrorBody);

// s when it fits in limit bytes; else its first limit bytes, cut back to
// the start of a UTF-8 sequence, followed by kTruncatedMark.
std::string CutText(std::string_view s, size_t limit = kMaxErrorBody);

// "token too long", recognised with Is(): a LineScanner met a line longer
// than its limit.
const Error& ErrTooLong();

// Splits a stream into lines ending in "\n" (a "\r" before it is removed,
// the last line may lack its "\n"). A line longer than max_line is an error
// "token too long" (Is() ErrTooLong()).
class LineScanner {
 public:
  explicit LineScanner(Reader& r, size_t max_line = 64 * 1024) : r_(r), max_(max_line) {}
  // True with the next line in *line; false at the end or on error (see err()).
  bool Next(std::string_view* line);
  // The read error that stopped the scan, if any (not set at a clean end).
  const std::optional<Error>& err() const { return err_; }

 private:
  Reader& r_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

// A Reader over a fixed string (tests, replays).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace quorvex::platform
