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

// Reads everything up to the end (or an error), at most limit bytes; more
// than limit is an error "body too large".
Result<std::string> ReadAll(Reader& r, size_t limit = SIZE_MAX);

// Reads up to the end, the first read error or limit bytes, whichever comes
// first, and keeps what arrived: for answer bodies that only go into an
// error text, where a cut-off body is still worth showing.
std::string ReadRest(Reader& r, size_t limit = SIZE_MAX);

// Splits a stream into lines ending in "\n" (a "\r" before it is removed,
// the last line may lack its "\n"). A line longer than max_line is an error
// "token too long".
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
