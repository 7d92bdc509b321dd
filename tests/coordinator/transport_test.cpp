// Retry, back-off and URL resolution shared by every coordinator call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "coordinator/client.h"
#include "coordinator/test_support.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_server.h"

namespace quorvex::coordinator {
namespace {

using fakes::FakeServer;
using fakes::Respond;
using fakes::Route;
using testing::DeadURL;
using testing::milliseconds;
using testing::RecordedClient;
using testing::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The assignment reply that ends the successful cases; they check for its request_id "r1".
const char kAssigned[] = R"({"status":"assigned","request_id":"r1","node_id":"n1"})";

// One scripted scenario: the answers the fake serves in turn, the request count it should see, the
// waits the client should ask for, and the expected error text.
struct RetryCase {
  std::string name;
  std::vector<Route> answers;  // the last one repeats
  size_t want_requests;
  std::vector<milliseconds> want_waits;
  std::string want_error;  // empty: success
};

class RetryTest : public ::testing::TestWithParam<RetryCase> {};

// RecordedClient records each wait instead of sleeping, so the waits are compared exactly and the
// cases run at once; every attempt must carry the same body.
TEST_P(RetryTest, SendsTheSameBodyAndWaitsAsScripted) {
  const RetryCase& c = GetParam();
  FakeServer srv;
  srv.On("POST", "/v1/route", fakes::Sequence(c.answers));
  RecordedClient client(srv.URL());

  auto got = client->Route(platform::Context(), "m", R"({"messages":[]})");

  if (c.want_error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->RequestID, "r1");
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want_error);
  }
  EXPECT_EQ(*client.waits, c.want_waits);
  auto reqs = srv.Requests("/v1/route");
  ASSERT_EQ(reqs.size(), c.want_requests);
  // Each request wraps the model and the raw payload as {"model":...,"payload":...}, identical on
  // every retry.
  for (const auto& r : reqs) EXPECT_EQ(r.body, R"({"model":"m","payload":{"messages":[]}})");
}

Route unavailable() { return Respond(503, "busy\n", "text/plain"); }
Route ok() { return Respond(200, kAssigned); }

// The back-off after failed attempts is 1, 2 and 4 s, with at most four attempts; 4xx statuses
// other than 429 end the call at once. On 429 a decimal Retry-After replaces the back-off: "7"
// waits 7 s, "+3" waits 3 s, and "0" or "-1" retry with no wait recorded. A date or an empty value
// keeps the back-off, so two date answers give waits of 1 s then 2 s. Resets, early EOF and 502
// are all retried.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RetryTest,
    ::testing::Values(
        RetryCase{"ThreeUnavailableThenOK", {unavailable(), unavailable(), unavailable(), ok()}, 4,
                  {seconds(1), seconds(2), seconds(4)}, ""},
        // The fourth answer ends the call: no fifth request, no fourth wait;
        // the body reaches the error text as it is.
        RetryCase{"FourUnavailable", {unavailable()}, 4, {seconds(1), seconds(2), seconds(4)},
                  "route: status 503: busy\n"},
        RetryCase{"OKAtOnce", {ok()}, 1, {}, ""},
        RetryCase{"BadRequestIsFinal", {Respond(400, "bad")}, 1, {}, "route: status 400: bad"},
        RetryCase{"NotFoundIsFinal", {Respond(404, "nope")}, 1, {}, "route: status 404: nope"},
        RetryCase{"Status430IsFinal", {Respond(430, "x")}, 1, {}, "route: status 430: x"},
        RetryCase{"Status499IsFinal", {Respond(499, "x")}, 1, {}, "route: status 499: x"},
        RetryCase{"RetryAfterSeven", {fakes::RetryAfter("7"), ok()}, 2, {seconds(7)}, ""},
        RetryCase{"RetryAfterZero", {fakes::RetryAfter("0"), ok()}, 2, {}, ""},
        RetryCase{"RetryAfterNegative", {fakes::RetryAfter("-1"), ok()}, 2, {}, ""},
        RetryCase{"RetryAfterPlusThree", {fakes::RetryAfter("+3"), ok()}, 2, {seconds(3)}, ""},
        RetryCase{"RetryAfterDateKeepsBackoff",
                  {fakes::RetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), fakes::RetryAfter("Wed, 21 Oct 2015"), ok()},
                  3, {seconds(1), seconds(2)}, ""},
        RetryCase{"TooManyWithoutRetryAfter", {fakes::RetryAfter(""), ok()}, 2, {seconds(1)}, ""},
        // Retry-After counts only for 429.
        RetryCase{"RetryAfterIgnoredOn503", {fakes::RespondWith(503, "x", {{"Retry-After", "9"}}), ok()}, 2,
                  {seconds(1)}, ""},
        RetryCase{"TransportErrorsAreRetried", {fakes::Reset(), fakes::CloseEOF(), Respond(502, "gw"), ok()}, 4,
                  {seconds(1), seconds(2), seconds(4)}, ""}),
    [](const auto& info) { return info.param.name; });

// Every attempt is refused; the four attempts are spaced by 1, 2 and 4 s with no wait after the
// last, whose error is returned with the "route: " prefix.
TEST(Retry, FourTransportErrorsGiveTheFourthWithoutAWaitAfterIt) {
  RecordedClient client(DeadURL());
  auto got = client->Route(platform::Context(), "m", "{}");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("route: Post \""));
  EXPECT_THAT(got.error().message(), HasSubstr("connection refused"));
  EXPECT_EQ(*client.waits, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4)}));
}

// The caller's end (a client that left, a proxy shutting down) ends the
// attempt under way or the wait between attempts, and nothing is sent after.
TEST(Retry, CancellationEndsTheCallAtOnce) {
  // The three cases cover a context that ended before the call, one that ends while the first
  // request hangs, and one that ends during the wait after a 503.
  struct Case {
    std::string name;
    fakes::Route answer;
    bool cancel_first;  // the ctx has ended before the call
    size_t sent;        // requests the coordinator saw
  };
  const std::vector<Case> cases = {
      {"ended before the call", fakes::Hang(), true, 0},
      {"ended while the coordinator is silent", fakes::Hang(), false, 1},
      {"ended in the wait after a 503", unavailable(), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    srv.On("POST", "/v1/route", c.answer);
    Timing t;
    // A one-hour base makes the wait after a 503 far longer than the 10 s the test allows, so the
    // call can only finish in time if cancellation ends that wait.
    t.retry_base = std::chrono::hours(1);
    auto client = NewClient(srv.URL(), "tok", t);
    platform::Context ctx = platform::Context().WithCancel();
    if (c.cancel_first) ctx.Cancel();
    auto call = std::async(std::launch::async, [&] { return client->Route(ctx, "m", "{}"); });
    if (!c.cancel_first) {
      // Waiting until the fake has seen one request puts the cancel after the first attempt has
      // gone out.
      ASSERT_TRUE(srv.WaitFor("/v1/route", 1));
      ctx.Cancel();
    }
    ASSERT_EQ(call.wait_for(seconds(10)), std::future_status::ready);
    auto got = call.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "route: context canceled");
    // Zero requests when the context had ended before the call: nothing is sent at all.
    EXPECT_EQ(srv.Count("/v1/route"), c.sent);
  }
}

// backoffDuration(n, base) is base times 2^n: attempt 0 gives 1 s, attempt 2 gives 4 s, and
// attempt 2 with a 10 ms base gives 40 ms. From attempt 70 on, the value saturates and stays above
// a year.
TEST(Backoff, DoublesFromTheBase) {
  EXPECT_EQ(backoffDuration(0), seconds(1));
  EXPECT_EQ(backoffDuration(1), seconds(2));
  EXPECT_EQ(backoffDuration(2), seconds(4));
  EXPECT_EQ(backoffDuration(2, milliseconds(10)), milliseconds(40));
  // Far attempts saturate instead of overflowing.
  EXPECT_EQ(backoffDuration(80), backoffDuration(70));
  EXPECT_GT(backoffDuration(80), std::chrono::hours(24 * 365));
}

// retryAfterDuration takes an optional sign and then decimal digits only, with no spaces or
// fractions; negatives clamp to zero, leading zeros are allowed, and values too large for 64 bits
// saturate to the same value as INT64_MAX.
TEST(RetryAfter, ReadsDecimalIntegersOnly) {
  struct Case {
    std::string value;
    std::optional<milliseconds> want;
  };
  const auto huge = retryAfterDuration("9223372036854775807");
  ASSERT_TRUE(huge.has_value());
  EXPECT_GT(*huge, std::chrono::hours(24 * 365));
  std::vector<Case> cases = {
      {"7", seconds(7)},
      {"0", milliseconds(0)},
      {"-1", milliseconds(0)},
      {"+3", seconds(3)},
      {"007", seconds(7)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"3.5", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      // Values past any sane wait saturate, also beyond 64 bits.
      {"99999999999999999999999999", huge},
      {"9223372036854775807", huge},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfterDuration(c.value), c.want) << c.value;
  // The second argument is the unit of one count: "7" with 2 ms gives 14 ms.
  EXPECT_EQ(retryAfterDuration("7", milliseconds(2)), milliseconds(14));
}

// An absolute reference is kept as written, scheme case and escapes included; "/path" replaces the
// base path; a relative path replaces the base's last segment, so "api/v1" plus "queue/abc" gives
// "api/queue/abc"; dot segments are removed; "//host" keeps the base scheme; "?t=2" replaces only
// the query. "a:b/c" counts as scheme "a", while "1a:b" cannot start a scheme with a digit and so
// fails as a path whose first segment has a colon.
TEST(ResolveURL, ResolvesAgainstTheBase) {
  struct Case {
    std::string base;
    std::string ref;
    std::string want;  // or the error text's start
    bool ok;
  };
  std::vector<Case> cases = {
      {"http://coord.test:8080/api", "", "empty url", false},
      {"http://coord.test/api", "https://other.test/x?y=1#f", "https://other.test/x?y=1#f", true},
      {"http://coord.test/api", "HTTP://Other.test/%41", "HTTP://Other.test/%41", true},
      {"http://coord.test:8080/api/v1", "/v1/queue/abc?t=1", "http://coord.test:8080/v1/queue/abc?t=1", true},
      {"http://coord.test/api/v1", "queue/abc", "http://coord.test/api/queue/abc", true},
      {"http://coord.test", "queue/abc", "http://coord.test/queue/abc", true},
      {"http://coord.test/a/b/c", "../x", "http://coord.test/a/x", true},
      {"http://coord.test/a/b", "./x/../y/.", "http://coord.test/a/y/", true},
      {"https://coord.test/a", "//cdn.test/x", "https://cdn.test/x", true},
      {"http://coord.test/a?q=1", "?t=2", "http://coord.test/a?t=2", true},
      {"http://coord.test/a", "/x%zz", "parse \"/x%zz\": invalid URL escape \"%zz\"", false},
      {"http://coord.test/a", "/x\ny", "parse \"/x\\ny\": net/url: invalid control character in URL", false},
      {"http://coord.test/a", ":x", "parse \":x\": missing protocol scheme", false},
      {"http://coord.test/a", "a:b/c", "a:b/c", true},
      {"http://coord.test/a", "1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon", false},
      {"http://coord.test:abc", "/x", "parse \"http://coord.test:abc\": invalid port \":abc\" after host", false},
  };
  for (const auto& c : cases) {
    // A fresh Client for each case with only BaseURL set; resolveURL needs nothing else here.
    Client client;
    client.BaseURL = c.base;
    auto got = client.resolveURL(c.ref);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.ref << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.ref;
    } else {
      ASSERT_FALSE(got.has_value()) << c.ref << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.ref;
    }
  }
}

// With an empty token the Authorization header is still sent; since the server may trim the
// trailing blank, the value is "Bearer" or "Bearer ", 7 bytes at most.
TEST(Authorization, AnEmptyTokenStillSendsTheHeader) {
  FakeServer srv;
  srv.On("GET", "/v1/ledger/balance", Respond(200, "{}"));
  auto client = NewClient(srv.URL(), "");
  ASSERT_TRUE(client->GetBalance().has_value());
  auto reqs = srv.Requests("/v1/ledger/balance");
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(reqs[0].headers.Has("Authorization"));
  // The server may trim the blank after "Bearer".
  EXPECT_THAT(reqs[0].headers.Get("Authorization"), StartsWith("Bearer"));
  EXPECT_LE(reqs[0].headers.Get("Authorization").size(), 7u);
}

// Values handed out by the coordinator that would go into a header or a URL
// are refused before anything is sent; tokens never appear in the error.
TEST(Refusal, UnsafeIdentifiersAndSchemesSendNothing) {
  // Connection tokens and request ids that hold CR, LF or NUL, and URLs with schemes such as ftp,
  // file or javascript, are rejected before any request; the check after the loop shows the fake
  // received nothing.
  FakeServer srv;
  auto client = NewClient(srv.URL(), "tok");
  platform::Context ctx;
  struct Case {
    std::string name;
    std::function<platform::Status()> call;
    std::string want;
  };
  // Turns any expected-style result into a platform::Status that keeps only the error, so calls
  // with different result types fit into one table.
  auto status = [](auto r) -> platform::Status {
    if (r) return {};
    return platform::Fail(r.error());
  };
  std::vector<Case> cases = {
      {"poll token CRLF", [&] { return status(client->PollQueue(ctx, "/q/1", "secret\r\nX-Evil: 1")); },
       "invalid connection token: contains CR, LF or NUL"},
      {"relay token LF", [&] { return status(client->RelayRequest(ctx, "/r/1", "secret\n", "{}")); },
       "invalid connection token: contains CR, LF or NUL"},
      {"fetch token NUL",
       [&] { return status(client->FetchTaskPayload("/t/1", std::string("sec\0ret", 7))); },
       "invalid connection token: contains CR, LF or NUL"},
      {"upload request id CR", [&] { return status(client->StreamToRelay(client->BaseURL, "req\r1", "ct")); },
       "invalid request id \"req\\r1\": contains CR, LF or NUL"},
      {"upload token LF", [&] { return status(client->StreamToRelay(client->BaseURL, "req1", "sec\nret")); },
       "invalid connection token: contains CR, LF or NUL"},
      {"poll ftp", [&] { return status(client->PollQueue(ctx, "ftp://coord.test/q", "ct")); },
       "unsupported protocol scheme \"ftp\""},
      {"fetch file", [&] { return status(client->FetchTaskPayload("file:///etc/passwd", "ct")); },
       "unsupported protocol scheme \"file\""},
      {"relay opaque", [&] { return status(client->RelayRequest(ctx, "javascript:alert(1)", "ct", "{}")); },
       "unsupported protocol scheme \"javascript\""},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // The token's text must never be echoed back, while a bad request id is quoted with its CR
    // written as \r.
    EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("secret"))) << c.name;
  }
  EXPECT_TRUE(srv.Requests().empty());
}

// The user token is checked before the first attempt, and that refusal is final: no wait is
// recorded and no request reaches the server.
TEST(Refusal, AUserTokenThatCouldSplitTheRequestIsNotRetried) {
  FakeServer srv;
  RecordedClient client(srv.URL(), "tok\r\nX-Evil: 1");
  auto got = client->Heartbeat(platform::Context(), "n1", "idle", "m");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid token: contains CR, LF or NUL");
  EXPECT_TRUE(client.waits->empty());
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace quorvex::coordinator
