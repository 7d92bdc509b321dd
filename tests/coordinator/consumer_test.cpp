// The consumer calls: route, queue poll, cancel, relay download, balance, status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coordinator/client.h"
#include "coordinator/test_support.h"
#include "fakes/fake_server.h"
#include "platform/io.h"

namespace quorvex::coordinator {
namespace {

using fakes::FakeServer;
using fakes::Respond;
using testing::DeadURL;
using testing::RecordedClient;
using testing::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every test shares one fake coordinator and a RecordedClient aimed at it. The client's waits
// field is compared with the back-off durations it slept. The Authorization checks show that it
// sends "user-token".
class ConsumerTest : public ::testing::Test {
 protected:
  FakeServer srv;
  RecordedClient client{srv.URL()};
  platform::Context ctx;
};

// Body keys come out in ascending order. The model argument wins over options.Model, an empty
// exclusion list is left out entirely, and exclusions keep the order they were given in.
TEST_F(ConsumerTest, RouteBodies) {
  struct Case {
    std::string name;
    std::string model;
    std::string payload;
    RouteOptions options;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no options", "m", R"({"a":1})", {}, R"({"model":"m","payload":{"a":1}})"},
      {"empty exclusions", "m", R"({"a":1})", {.Model = "other", .ExcludeNodes = {}},
       R"({"model":"m","payload":{"a":1}})"},
      {"exclusions", "m", "{}", {.Model = "ignored", .ExcludeNodes = {"node-b", "node-a"}},
       R"({"exclude_nodes":["node-b","node-a"],"model":"m","payload":{}})"},
      // The payload is the client's record as written: blanks go, key order
      // and number forms stay, and <, >, & are escaped like every string.
      {"payload kept as written", "q<&>", "{ \"z\": 1.50,\n \"a\": [\"<b>&\", 1e2] }", {},
       R"({"model":"q\u003c\u0026\u003e","payload":{"z":1.50,"a":["\u003cb\u003e\u0026",1e2]}})"},
  };
  srv.On("POST", "/v1/route", Respond(200, R"({"status":"assigned"})"));
  // Each case sends one request, so reqs.back() is that case's request.
  for (const auto& c : cases) {
    ASSERT_TRUE(client->Route(ctx, c.model, c.payload, c.options).has_value()) << c.name;
    auto reqs = srv.Requests("/v1/route");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().body, c.want) << c.name;
    EXPECT_EQ(reqs.back().headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reqs.back().headers.Get("Authorization"), "Bearer user-token");
  }
}

TEST_F(ConsumerTest, RouteAnswers) {
  // Sequence hands out its answers in turn, one per call: a full queued answer with an unknown
  // extra field, a position given as a string, a body that is not JSON, then a 401.
  srv.On("POST", "/v1/route",
         fakes::Sequence({Respond(200, R"({"status":"queued","request_id":"r9","queue_position":4,
                                          "poll_url":"/v1/queue/r9","connection_token":"ct","extra":{"x":1}})"),
                          Respond(200, R"({"status":"queued","queue_position":"four"})"),
                          Respond(200, "not json"), Respond(401, "unauthorized")}));
  auto queued = client->Route(ctx, "m", "{}");
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  EXPECT_EQ(queued->Status, "queued");
  EXPECT_EQ(queued->RequestID, "r9");
  EXPECT_EQ(queued->QueuePosition, 4);
  EXPECT_EQ(queued->PollURL, "/v1/queue/r9");
  EXPECT_EQ(queued->ConnectionToken, "ct");
  // NodeID is left empty because the queued answer has no such field.
  EXPECT_EQ(queued->NodeID, "");

  // Decoding errors come without the call's prefix.
  for (int i = 0; i < 2; ++i) {
    auto bad = client->Route(ctx, "m", "{}");
    ASSERT_FALSE(bad.has_value());
    // Decoding failures are not prefixed with "route", unlike status failures such as the 401
    // below.
    EXPECT_THAT(bad.error().message(), ::testing::Not(StartsWith("route")));
  }
  auto denied = client->Route(ctx, "m", "{}");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "route: status 401: unauthorized");
}

// An invalid payload is refused before any request reaches the coordinator.
TEST_F(ConsumerTest, RouteRefusesAPayloadThatIsNotJSON) {
  auto got = client->Route(ctx, "m", "{not json");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(srv.Count("/v1/route"), 0u);
}

// The proxy's road once its client left: the call under way finishes, but
// no attempt follows it, however retryable its failure, and a wait for the
// next one (a back-off or a 429's Retry-After) ends at once.
TEST_F(ConsumerTest, RouteStartsNoAttemptOnceTryingEnds) {
  using std::chrono::hours;
  struct Case {
    std::string name;
    fakes::Route answer;
    // True means the cancel happens inside the server's handler, so the call in progress completes
    // with its 503. False means the cancel happens in the sleep hook, so the wait ends with
    // context canceled.
    bool ends_in_call;  // else in the wait after it
    std::string error;
    std::vector<testing::milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {"during a call", Respond(503, "busy"), true, "route: status 503: busy", {}},
      {"during a back-off", Respond(503, "busy"), false, "route: context canceled", {hours(1)}},
      {"during a Retry-After", fakes::RespondWith(429, "later", {{"Retry-After", "2"}}), false,
       "route: context canceled", {hours(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Context trying = platform::Context().WithCancel();
    std::vector<testing::milliseconds> waits;
    // Hour-long units make every wait distinct. The first back-off is retry_base, one hour, and
    // Retry-After 2 times retry_after_unit gives two hours.
    Timing t{.retry_base = hours(1), .retry_after_unit = hours(1)};
    // Bounded, so that a wait nothing cuts short fails on the counts.
    t.sleep = [&](const platform::Context& wait, testing::milliseconds d) {
      waits.push_back(d);
      if (!c.ends_in_call) trying.Cancel();
      // Capped at 20 s, so a wait that the cancel fails to end still returns, and the test fails
      // on the counts instead of hanging.
      return wait.SleepFor(std::min<testing::milliseconds>(d, seconds(20)));
    };
    FakeServer coord;
    coord.On("POST", "/v1/route", [&](platform::http::ResponseWriter& w, platform::http::ServerRequest& r) {
      if (c.ends_in_call) trying.Cancel();
      c.answer(w, r);
    });
    auto patient = NewClient(coord.URL(), "user-token", t);
    auto got = patient->Route(ctx, "m", "{}", {.Trying = trying});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    // In every case exactly one request is made; no second attempt follows.
    EXPECT_EQ(coord.Count("/v1/route"), 1u);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(ConsumerTest, PollQueueResolvesAndRetries) {
  FakeServer other;
  other.OnPrefix("GET", "/elsewhere/", Respond(200, R"({"status":"waiting","position":2})"));
  srv.OnPrefix("GET", "/v1/queue/",
               fakes::Sequence({Respond(500, "x"), Respond(200, R"({"status":"assigned","relay_url":"/v1/relay/r1",
                                                                   "connection_token":"ct2"})")}));
  // The base path is dropped for a poll URL starting with "/": the polls arrive at /v1/queue/r1 on
  // srv.
  RecordedClient based(srv.URL() + "/base/path");

  auto assigned = based->PollQueue(ctx, "/v1/queue/r1", "ct");
  ASSERT_TRUE(assigned.has_value()) << assigned.error().message();
  EXPECT_EQ(assigned->Status, "assigned");
  EXPECT_EQ(assigned->RelayURL, "/v1/relay/r1");
  EXPECT_EQ(assigned->ConnectionToken, "ct2");
  // A single one-second wait separates the 500 from the success.
  EXPECT_EQ(*based.waits, std::vector<testing::milliseconds>{seconds(1)});
  auto polls = srv.Requests("/v1/queue/r1");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].method, "GET");
  // Polls authenticate with the connection token, not the user token, and a GET carries no
  // Content-Type.
  EXPECT_EQ(polls[0].headers.Get("Authorization"), "Bearer ct");
  EXPECT_FALSE(polls[0].headers.Has("Content-Type"));

  // An absolute poll URL goes to its own host, and its query string is kept.
  auto waiting = based->PollQueue(ctx, other.URL() + "/elsewhere/r1?x=1", "ct");
  ASSERT_TRUE(waiting.has_value()) << waiting.error().message();
  EXPECT_EQ(waiting->Position, 2);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].raw_query, "x=1");

  auto empty = based->PollQueue(ctx, "", "ct");
  ASSERT_FALSE(empty.has_value());
  // An empty URL fails without any call prefix.
  EXPECT_EQ(empty.error().message(), "empty url");
}

TEST_F(ConsumerTest, PollQueueStatusErrorAfterFourAttempts) {
  srv.OnPrefix("GET", "/v1/queue/", Respond(502, "bad gateway"));
  auto got = client->PollQueue(ctx, "/v1/queue/r1", "ct");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "poll queue: status 502: bad gateway");
  // A 502 is retried until four attempts have been made, then reported as a status error.
  EXPECT_EQ(srv.Count("/v1/queue/r1"), 4u);
}

TEST_F(ConsumerTest, CancelCountsAnyAnswerAsDone) {
  // A 404 and a 500 both count as done, and the 500 is not retried. The request id is escaped like
  // every JSON string.
  srv.On("POST", "/v1/cancel", fakes::Sequence({Respond(404, "unknown"), Respond(500, "oops")}));
  EXPECT_TRUE(client->CancelRequest("r<1>").has_value());
  EXPECT_TRUE(client->CancelRequest("r2").has_value());
  auto reqs = srv.Requests("/v1/cancel");
  ASSERT_EQ(reqs.size(), 2u);  // a 500 is not retried
  EXPECT_EQ(reqs[0].body, R"({"request_id":"r\u003c1\u003e"})");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");

  RecordedClient dead(DeadURL());
  auto got = dead->CancelRequest("r1");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("cancel: Post \""));
  EXPECT_THAT(got.error().message(), HasSubstr("connection refused"));
  // A refused connection is reported with a "cancel: Post" prefix and no back-off wait.
  EXPECT_TRUE(dead.waits->empty());
}

TEST_F(ConsumerTest, RelayDownloadHandsOverTheOpenStream) {
  srv.On("POST", "/v1/relay/r1",
         fakes::Stream({"event: a\ndata: {}\n\n", "event: b\ndata: {}\n\n"}, std::chrono::milliseconds(20),
                       "text/event-stream"));
  // RelayRequest returns while the stream is still open; the two events, 20 ms apart, are read
  // afterwards through ReadAll.
  auto stream = client->RelayRequest(ctx, "/v1/relay/r1", "ct", R"({"model":"m"})");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto all = platform::ReadAll(**stream);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, "event: a\ndata: {}\n\nevent: b\ndata: {}\n\n");

  auto reqs = srv.Requests("/v1/relay/r1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"model":"m"})");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer ct");
  // Relay requests use the connection token and ask for an event stream.
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
}

// Relay status errors, even a 503, come back after a single attempt with no wait.
TEST_F(ConsumerTest, RelayDownloadErrorsAreNotRetried) {
  srv.On("POST", "/v1/relay/r1", Respond(403, "forbidden", "text/plain"));
  srv.On("POST", "/v1/relay/r2", Respond(503, "later", "text/plain"));
  auto denied = client->RelayRequest(ctx, "/v1/relay/r1", "ct", "{}");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "relay: status 403: forbidden");
  auto busy = client->RelayRequest(ctx, "/v1/relay/r2", "ct", "{}");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "relay: status 503: later");
  EXPECT_EQ(srv.Count("/v1/relay/r2"), 1u);
  EXPECT_TRUE(client.waits->empty());

  RecordedClient dead(DeadURL());
  auto refused = dead->RelayRequest(ctx, "/v1/relay/r1", "ct", "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("relay: Post \""));
  EXPECT_THAT(refused.error().message(), HasSubstr("connection refused"));
}

TEST_F(ConsumerTest, BalanceAndStatus) {
  // Balance answers 200 then 500; two calls give two requests in total, so the 500 is not retried.
  srv.On("GET", "/v1/ledger/balance",
         fakes::Sequence({Respond(200, R"({"tokens_served":10,"tokens_consumed":4,"balance":6,"active_requests":1})"),
                          Respond(500, "down")}));
  srv.On("GET", "/v1/status",
         fakes::Sequence({Respond(200, R"({"status":"ok","version":"1.2","network":{"online_nodes": 3}})"),
                          Respond(200, R"({"status":"degraded"})"), Respond(200, R"({"network":null})"),
                          Respond(503, "maintenance")}));

  auto bal = client->GetBalance();
  ASSERT_TRUE(bal.has_value()) << bal.error().message();
  EXPECT_EQ(bal->TokensServed, 10);
  EXPECT_EQ(bal->TokensConsumed, 4);
  EXPECT_EQ(bal->Balance, 6);
  EXPECT_EQ(bal->ActiveRequests, 1);
  auto bal_err = client->GetBalance();
  ASSERT_FALSE(bal_err.has_value());
  EXPECT_EQ(bal_err.error().message(), "balance: status 500: down");
  EXPECT_EQ(srv.Count("/v1/ledger/balance"), 2u);

  auto st = client->GetStatus();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->Status, "ok");
  EXPECT_EQ(st->Version, "1.2");
  // Network is kept as the raw JSON text as written, spacing included. When the field is absent it
  // is empty, and a JSON null becomes the text "null".
  EXPECT_EQ(st->Network, R"({"online_nodes": 3})");
  auto no_network = client->GetStatus();
  ASSERT_TRUE(no_network.has_value());
  EXPECT_EQ(no_network->Network, "");
  auto null_network = client->GetStatus();
  ASSERT_TRUE(null_network.has_value());
  EXPECT_EQ(null_network->Network, "null");
  auto st_err = client->GetStatus();
  ASSERT_FALSE(st_err.has_value());
  EXPECT_EQ(st_err.error().message(), "status: status 503: maintenance");
  // Status calls also authenticate with the user token.
  EXPECT_EQ(srv.Requests("/v1/status")[0].headers.Get("Authorization"), "Bearer user-token");
}

}  // namespace
}  // namespace quorvex::coordinator
