#include "platform/io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quorvex::platform {

namespace {

}  // namespace

const Error& ErrTooLong() {
  static const Error e = Error::Sentinel("token too long");
  return e;
}

namespace {

// "token too long" first, the words callers and peers match on; then the
// limit that was hit.
Error tooLong(size_t max) {
  return Error::WithCause(fmt::format("token too long: a line longer than the limit of {} bytes", max), ErrTooLong());
}

}  // namespace

const Error& ErrEOF() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}

const Error& ErrTooLarge() {
  static const Error e = Error::Sentinel("body too large");
  return e;
}

Error TooLargeError(size_t limit, std::string_view what) {
  std::string size;
  if (limit >= (1u << 20) && limit % (1u << 20) == 0) {
    size = fmt::format("{} MiB", limit >> 20);
  } else if (limit >= (1u << 10) && limit % (1u << 10) == 0) {
    size = fmt::format("{} KiB", limit >> 10);
  } else {
    size = fmt::format("{} bytes", limit);
  }
  return Error::WithCause(fmt::format("{} too large: over the limit of {}", what, size), ErrTooLarge());
}

Result<size_t> LimitedReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (left_ == 0) {
    // Only a peer that goes on past the limit is refused; one that ends
    // exactly there is not.
    char probe;
    auto got = r_.Read(&probe, 1);
    if (!got) return Fail(got.error());
    if (*got == 0) return size_t{0};
    return Fail(TooLargeError(limit_));
  }
  auto got = r_.Read(buf, std::min(n, left_));
  if (got) left_ -= *got;
  return got;
}

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Fail(TooLargeError(limit));
    out.append(buf, *n);
  }
}

std::string ReadRest(Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = r.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string ReadErrorBody(Reader& r, size_t limit) {
  // One byte more than fits tells a body that ends at the limit from one
  // that goes on.
  std::string body = ReadRest(r, limit == SIZE_MAX ? limit : limit + 1);
  return CutText(body, limit);
}

std::string CutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t end = limit;
  // Back to the first byte of the sequence the cut would split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 && limit - end < 3) --end;
  std::string out(s.substr(0, end));
  out += kTruncatedMark;
  return out;
}

bool LineScanner::Next(std::string_view* line) {
  for (;;) {
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl - start_ > max_) {
        err_ = tooLong(max_);
        return false;
      }
      size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      *line = std::string_view(buf_).substr(start_, end - start_);
      start_ = scanned_ = nl + 1;
      return true;
    }
    scanned_ = buf_.size();
    if (err_) return false;
    if (eof_) {
      if (start_ < buf_.size()) {
        size_t end = buf_.size();
        if (buf_[end - 1] == '\r') --end;
        *line = std::string_view(buf_).substr(start_, end - start_);
        start_ = scanned_ = buf_.size();
        return true;
      }
      return false;
    }
    if (buf_.size() - start_ > max_) {
      err_ = tooLong(max_);
      return false;
    }
    // Drop consumed bytes before reading more so the buffer never grows
    // with the stream, only with the longest line.
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + 16384);
    auto n = r_.Read(buf_.data() + old, 16384);
    if (!n) {
      buf_.resize(old);
      err_ = n.error();
      continue;
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace quorvex::platform
