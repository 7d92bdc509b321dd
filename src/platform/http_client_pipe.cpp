// The request-body pipe: writers on any thread append to a bounded buffer,
// the exchange on the thread that pumps the transfer sends what is there.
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

size_t BodyPipe::State::Take(char* out, size_t n, bool* paused) {
  std::lock_guard lk(mu);
  // An exchange that is over never sends a body end that could pass for a
  // complete body.
  if (abort || ended) return CURL_READFUNC_ABORT;
  if (size_t pending = PendingLocked(); pending > 0) {
    size_t k = std::min(n, pending);
    std::memcpy(out, buf.data() + off, k);
    off += k;
    if (off == buf.size()) {
      buf.clear();
      off = 0;
    }
    // Writers waiting for room.
    cv.notify_all();
    return k;
  }
  if (closed) return 0;
  starved = true;
  *paused = true;
  return CURL_READFUNC_PAUSE;
}

bool BodyPipe::State::Ready() {
  std::lock_guard lk(mu);
  return abort || ended || closed || PendingLocked() > 0;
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

Status BodyPipe::Write(std::string_view data, const Context& ctx) {
  State& s = *state_;
  // A write larger than the buffer goes in whole once the buffer is empty.
  auto ready = [&] {
    return writeError(s) || s.PendingLocked() == 0 || s.PendingLocked() + data.size() <= kMaxBuffered;
  };
  // Declared before the lock, so that it is dropped after the lock is
  // released: dropping it waits for a running callback, which takes the lock.
  Context::Callback wake;
  std::unique_lock lk(s.mu);
  if (!ready()) {
    // Only a writer that must wait listens to its ctx (most writes fit).
    lk.unlock();
    wake = ctx.OnDone([st = state_] {
      std::lock_guard g(st->mu);
      st->cv.notify_all();
    });
    lk.lock();
    s.cv.wait(lk, [&] { return ready() || ctx.Done(); });
    if (!ready()) return Fail(ctx.Err().value_or(ErrCanceled()));
  }
  if (auto e = writeError(s)) return Fail(*e);
  if (data.empty()) return {};
  if (s.off > 0 && s.off >= s.buf.size() / 2) {
    s.buf.erase(0, s.off);
    s.off = 0;
  }
  s.buf.append(data);
  // A transfer that is sending takes the bytes by itself; only one that
  // paused for want of them sleeps and must be woken.
  if (s.starved) {
    s.starved = false;
    s.WakeLocked();
  }
  return {};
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
