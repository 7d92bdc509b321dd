// The request-body pipe: writers on any thread, the exchange on the thread
// that pumps the transfer.
#include <algorithm>
#include <cstring>

#include "platform/http_client_internal.h"

namespace quorvex::platform::http {

const Error& ErrClosedPipe() {
  static const Error e = Error::Sentinel("io: read/write on closed pipe");
  return e;
}

namespace {

// Writers that closed the pipe themselves learn only that it is closed;
// otherwise the reason the exchange ended.
std::optional<Error> writeError(const BodyPipe::State& s) {
  if (s.closed || s.abort) return ErrClosedPipe();
  if (s.ended) return s.ended;
  return std::nullopt;
}

}  // namespace

bool BodyPipe::State::Claim() {
  std::lock_guard lk(mu);
  if (attached) return false;
  attached = true;
  return true;
}

void BodyPipe::State::SetWake(CURLM* multi) {
  std::lock_guard lk(mu);
  if (!ended) wake = multi;
}

size_t BodyPipe::State::Take(char* buf, size_t n, bool* paused) {
  std::lock_guard lk(mu);
  // An exchange that is over never sends a body end that could pass for a
  // complete body.
  if (abort || ended) return CURL_READFUNC_ABORT;
  if (closed) return 0;
  if (writing && off < len) {
    size_t k = std::min(n, len - off);
    std::memcpy(buf, data + off, k);
    off += k;
    if (off == len) cv.notify_all();
    return k;
  }
  *paused = true;
  return CURL_READFUNC_PAUSE;
}

bool BodyPipe::State::Ready() {
  std::lock_guard lk(mu);
  return abort || ended || closed || (writing && off < len);
}

void BodyPipe::State::End(const Error& why) {
  std::lock_guard lk(mu);
  if (!ended) ended = why;
  wake = nullptr;
  cv.notify_all();
}

BodyPipe::BodyPipe() : state_(std::make_shared<State>()) {}

BodyPipe::~BodyPipe() {
  // A pipe dropped without Close must not pass for a complete body, nor
  // leave its exchange waiting for bytes that never come.
  CloseWithError(Error("http: request body pipe dropped before Close"));
}

Status BodyPipe::Write(std::string_view data) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return !s.writing || writeError(s); });
  if (auto e = writeError(s)) return Fail(*e);
  if (data.empty()) return {};
  s.writing = true;
  s.data = data.data();
  s.len = data.size();
  s.off = 0;
  s.WakeLocked();
  s.cv.wait(lk, [&] { return s.off == s.len || writeError(s); });
  bool whole = s.off == s.len;
  s.writing = false;
  s.data = nullptr;
  s.len = s.off = 0;
  s.cv.notify_all();
  if (whole) return {};
  return Fail(*writeError(s));
}

void BodyPipe::Close() {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.closed || s.abort) return;
  s.closed = true;
  s.WakeLocked();
  s.cv.notify_all();
}

void BodyPipe::CloseWithError(Error why) {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.closed || s.abort) return;
  s.abort = std::move(why);
  s.WakeLocked();
  s.cv.notify_all();
}

}  // namespace quorvex::platform::http
