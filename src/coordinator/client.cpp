/*
 * Implements the coordinator client's shared machinery: building a client, the retry loop that
 * every retried call goes through, its two wait calculations, URL resolution against BaseURL, and
 * the request and answer helpers used by the operations' files. doWithRetry takes each wait from
 * backoffDuration, replaced by retryAfterDuration when a 429 carries a parseable Retry-After, and
 * sleeps through timing.sleep when it is set. NewClient builds two HTTP clients from one Timing:
 * HTTPClient for ordinary calls and relay_http_ for relay traffic. Every wait is capped at
 * kMaxWait, so adding it to a clock reading stays in range.
 */
#include "coordinator/client.h"

#include <fmt/format.h>

#include "coordinator/internal.h"
#include "coordinator/url.h"
#include "platform/gofmt.h"

namespace quorvex::coordinator {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using std::chrono::milliseconds;

namespace {

// Every computed wait stops here: far beyond any real wait, and small enough
// that "now + wait" cannot overflow the clock.
constexpr milliseconds kMaxWait = std::chrono::hours(24 * 365 * 100);

// Gives zero for a non-positive unit or count. The division test catches products beyond kMaxWait
// before they are formed, so unit * n never overflows; for example, 1000 ms times 5 gives 5000 ms.
milliseconds saturatingMul(milliseconds unit, int64_t n) {
  if (unit <= milliseconds::zero() || n <= 0) return milliseconds::zero();
  if (n > kMaxWait.count() / unit.count()) return kMaxWait;
  return std::min(kMaxWait, unit * n);
}

}  // namespace

milliseconds backoffDuration(int attempt, milliseconds base) {
  if (attempt < 0) attempt = 0;
  // An attempt of 63 or more would shift 1 into or past the sign bit of int64, so large attempts
  // saturate here. A non-positive base never waits.
  if (attempt >= 62) return base > milliseconds::zero() ? kMaxWait : milliseconds::zero();
  // For example, attempt 2 with a 1 s base gives 1 << 2 = 4, so the wait is 4 s.
  return saturatingMul(base, int64_t{1} << attempt);
}

// Accepts at most one leading sign followed only by digits: "+3" gives 3 units, "-5" and "0" give
// zero, while "", "+" and "3s" give nullopt.
std::optional<milliseconds> retryAfterDuration(std::string_view value, milliseconds unit) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t n = 0;
  constexpr int64_t kCap = kMaxWait.count();  // seconds beyond this saturate anyway
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulation stops once n reaches kCap, which keeps n * 10 far inside int64. The rest of the
    // characters are still checked as digits.
    if (n < kCap) n = n * 10 + (c - '0');
  }
  if (negative || n == 0) return milliseconds::zero();
  return saturatingMul(unit, n);
}

std::shared_ptr<Client> NewClient(std::string base_url, std::string token, Timing timing) {
  auto c = std::make_shared<Client>();
  c->BaseURL = std::move(base_url);
  c->Token = std::move(token);
  c->HTTPClient = std::make_shared<const http::Client>(http::ClientOptions{timing.call_timeout});
  c->relay_http_ = std::make_shared<const http::Client>(http::ClientOptions{timing.relay_timeout});
  c->timing = std::move(timing);
  return c;
}

Result<std::unique_ptr<http::Response>> Client::doWithRetry(const Context& ctx, http::Request req, int retries,
                                                            const Context& trying) const {
  // With retries 3 and the default base, at most four attempts are made, with waits of 1, 2 and 4
  // s between them.
  retries = std::max(retries, 0);
  for (int attempt = 0;; ++attempt) {
    // Do() takes its own copy, so every attempt sends the same body.
    auto resp = HTTPClient->Do(ctx, req);
    milliseconds wait = backoffDuration(attempt, timing.retry_base);
    // A call is final either on its last attempt or once trying has ended. In that case, the
    // answer or error just received is returned without a wait.
    const bool final = attempt == retries || trying.Done();
    if (!resp) {
      if (final) return Fail(resp.error());
    } else {
      int status = (*resp)->status();
      // Success and every other client error are final at once. Only 429 and statuses from 500 up
      // go on to be retried.
      if (status < 429 || (status >= 430 && status <= 499)) return resp;
      if (final) return resp;
      if (status == 429) {
        std::string after = (*resp)->headers().Get("Retry-After");
        if (!after.empty()) {
          // A Retry-After that does not parse keeps the backoff wait. A value of 0 or below makes
          // the next attempt start at once.
          if (auto d = retryAfterDuration(after, timing.retry_after_unit)) wait = *d;
        }
      }
      (*resp)->Close();
    }
    // The wait ends with whichever of the two ends first; the callback only
    // cancels, so it may run on any thread.
    const Context waiting = ctx.WithCancel();
    // The waiting context derives from ctx and is also cancelled when trying ends. stop_waiting is
    // kept alive for the rest of the iteration.
    const Context::Callback stop_waiting = trying.OnDone([waiting] { waiting.Cancel(); });
    // Even when the wait is zero, this checks whether either context has already ended before
    // another attempt is made.
    bool waited = !waiting.Done();
    if (waited && wait > milliseconds::zero()) {
      waited = timing.sleep ? timing.sleep(waiting, wait) : waiting.SleepFor(wait);
    }
    if (!waited || trying.Done()) {
      // The ctx error is preferred, then the trying error, and finally a plain cancellation.
      return Fail(ctx.Err().value_or(trying.Err().value_or(platform::ErrCanceled())));
    }
  }
}

// A reference that has a scheme is returned exactly as written. Anything else is joined to
// BaseURL, and a BaseURL that fails to parse reports its own error.
Result<std::string> Client::resolveURL(std::string_view ref) const {
  if (ref.empty()) return Fail("empty url");
  auto parsed = ParseURL(ref);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->scheme.empty()) return std::string(ref);
  auto base = ParseURL(BaseURL);
  if (!base) return Fail(base.error());
  return ResolveReference(*base, *parsed).String();
}

namespace internal {

Result<http::Request> newRequest(std::string method, std::string url, std::string_view token,
                                 std::string_view content_type, std::string body) {
  // The token is checked before anything is built. Its error never includes the value, and an
  // empty token still gets a "Bearer " header.
  if (auto st = checkIdentifier("token", token, false); !st) return Fail(st.error());
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.body = std::move(body);
  return req;
}

// A transport error is wrapped with the prefix, and any non-200 status becomes a status error
// built from the answer. The body is read up to limit bytes, and only the too-large failure gets
// the prefix.
Result<std::string> okBody(Result<std::unique_ptr<http::Response>> resp, std::string_view prefix, size_t limit) {
  if (!resp) return platform::Wrapped(resp.error(), prefix);
  http::Response& r = **resp;
  if (r.status() != 200) return Fail(http::StatusError(prefix, r));
  auto body = platform::ReadAll(r, limit);
  r.Close();
  if (!body) {
    if (body.error().Is(platform::ErrTooLarge())) return platform::Wrapped(body.error(), prefix);
    return Fail(body.error());
  }
  return body;
}

Status checkIdentifier(std::string_view what, std::string_view value, bool show) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end at the NUL.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return {};
  if (show) return Fail(fmt::format("invalid {} {}: contains CR, LF or NUL", what, platform::Quote(value)));
  return Fail(fmt::format("invalid {}: contains CR, LF or NUL", what));
}

// Used after resolveURL so that a coordinator-supplied URL with a non-http scheme is refused
// before any request is made.
Status checkHTTPURL(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  if (!IsHTTPScheme(parsed->scheme)) return Fail("unsupported protocol scheme " + platform::Quote(parsed->scheme));
  return {};
}

}  // namespace internal

}  // namespace quorvex::coordinator
