// Queue polling on virtual time: the production durations, with every wait
// (the poller's and the coordinator client's retries) advancing a clock
// instead of sleeping, so the times of the polls are exact.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "connect/proxy_core.h"
#include "connect/test_support.h"
#include "fakes/fake_server.h"

namespace quorvex::connect {
namespace {

namespace http = platform::http;
using fakes::Respond;
using std::chrono::seconds;
using testing::Logs;

// Stands in for real time: nothing blocks, and a wait only adds its length to a running total, so
// a poll's virtual second depends only on the waits taken before it.
class VirtualClock {
 public:
  // The base is fixed at construction, so now() moves forward only through sleep(); two calls with
  // no sleep between them return the same instant.
  platform::Clock::time_point now() const { return base_ + elapsed(); }
  platform::Duration elapsed() const {
    std::lock_guard lk(mu_);
    return elapsed_;
  }
  bool sleep(const platform::Context& ctx, platform::Duration d) {
    std::lock_guard lk(mu_);
    elapsed_ += d;
    // The time is added even when the context is already done, and the false return is what tells
    // the waiter that it was cut short.
    return !ctx.Done();
  }

 private:
  const platform::Clock::time_point base_ = platform::Clock::now();
  mutable std::mutex mu_;
  platform::Duration elapsed_{};
};

std::string poll(std::string_view status, int64_t position = 0, std::string_view relay = "",
                 std::string_view token = "") {
  // Builds a poll answer such as {"status":"waiting","position":3}; the raw string doubles the
  // braces for fmt, and each later field is appended before the closing brace.
  std::string out = fmt::format(R"({{"status":"{}")", status);
  // A zero position, an empty relay or an empty token leaves that field out of the JSON entirely,
  // which lets cases test answers that lack them.
  if (position != 0) out += fmt::format(R"(,"position":{})", position);
  if (!relay.empty()) out += fmt::format(R"(,"relay_url":"{}")", relay);
  if (!token.empty()) out += fmt::format(R"(,"connection_token":"{}")", token);
  return out + "}";
}

// Every second in [from, to) at the step.
std::vector<int64_t> every(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> out;
  // For example, every(2, 60, 2) yields 2, 4, …, 58, which is 29 values; the bound itself is
  // excluded.
  for (int64_t t = from; t < to; t += step) out.push_back(t);
  return out;
}

class QueuePollTest : public ::testing::Test {
 protected:
  // A poller on the fake server's base URL (plus base_path), with every wait
  // on the virtual clock.
  proxyCore core(const std::string& base_path = "") {
    coordinator::Timing ct;
    // The coordinator client's retry waits take milliseconds, and they go to the same clock as the
    // poller's own waits, so retry delays show up in the recorded times.
    ct.sleep = [this](const platform::Context& ctx, std::chrono::milliseconds d) { return clock.sleep(ctx, d); };
    Timing t;  // production durations
    t.now = [this] { return clock.now(); };
    t.sleep = [this](const platform::Context& ctx, platform::Duration d) { return clock.sleep(ctx, d); };
    // The fixture builds a fresh core on each call, but the clock and server persist, which is why
    // each case records its start time.
    return proxyCore({.coordinator = coordinator::NewClient(server.URL() + base_path, "user-token", ct),
                      .timing = t,
                      .stop = platform::Context().WithCancel()});
  }
  // Answers the polls in turn (the last one repeats), noting the virtual
  // second of each.
  void answer(const std::string& path_prefix, std::vector<fakes::Route> answers) {
    auto seq = fakes::Sequence(std::move(answers));
    server.OnPrefix("GET", path_prefix, [this, seq](http::ResponseWriter& w, http::ServerRequest& r) {
      {
        std::lock_guard lk(mu);
        // The cast truncates to whole seconds after the case's start; the time is read before the
        // answer is produced, so it is the moment the request arrived.
        times.push_back(std::chrono::duration_cast<seconds>(clock.elapsed() - start).count());
        tokens.push_back(r.headers.Get("Authorization"));
      }
      // The sequence runs outside the lock, so the answer itself does not hold mu.
      seq(w, r);
    });
  }

  Logs logs;
  VirtualClock clock;
  fakes::FakeServer server;
  std::mutex mu;
  platform::Duration start{};   // guarded by mu: the virtual time the case began
  std::vector<int64_t> times;  // guarded by mu: seconds after start
  // The Authorization header of each poll, in arrival order; it is written under mu together with
  // times.
  std::vector<std::string> tokens;
};

coordinator::RouteResponse queued(std::string poll_url) {
  coordinator::RouteResponse r;
  r.Status = "queued";
  r.RequestID = "req-1";
  r.NodeID = "node-a";
  r.RelayURL = "/v1/relay/req-1";
  r.ConnectionToken = "conn-1";
  r.QueuePosition = 4;
  r.PollURL = std::move(poll_url);
  return r;
}

// The poll schedule below follows from a 2 s ticker, a back-off of 4, 8, 10, 10 s after failures
// and a 60 s limit. With a 404 on every poll, the polls fall at 2, 6, 14, 24, 34, 44 and 54, and
// the next one would be at 64, past the limit.
TEST_F(QueuePollTest, PollsOnTheTickerUntilTheQueueDecides) {
  struct Case {
    std::string name;
    std::vector<fakes::Route> answers;
    std::string error;  // "" for success
    std::vector<int64_t> times;
    std::vector<int64_t> positions;
    std::string relay_url = "/v1/relay/req-1";
    std::string token = "conn-1";
  };
  const std::vector<Case> cases = {
      {"waiting, waiting, assigned with a new relay and token",
       {Respond(200, poll("waiting", 3)), Respond(200, poll("waiting", 1)),
        Respond(200, poll("assigned", 0, "/v1/relay/other", "conn2-1"))},
       "", {2, 4, 6}, {3, 1}, "/v1/relay/other", "conn2-1"},
      {"streaming counts as assigned", {Respond(200, poll("streaming", 0, "", "conn2-1"))}, "", {2}, {},
       "/v1/relay/req-1", "conn2-1"},
      {"assigned without relay and token keeps its own", {Respond(200, poll("assigned"))}, "", {2}, {}},
      {"completed takes nothing from the answer", {Respond(200, poll("completed", 0, "/x", "t"))}, "", {2}, {}},
      {"waiting without a position", {Respond(200, poll("waiting")), Respond(200, poll("assigned"))}, "", {2, 4},
       {0}},
      {"error", {Respond(200, poll("waiting", 2)), Respond(200, poll("error"))}, "request req-1: error", {2, 4}, {2}},
      {"cancelled", {Respond(200, poll("cancelled"))}, "request req-1: cancelled", {2}, {}},
      {"an unknown word polls on to the time-out", {Respond(200, poll("Assigned"))}, "queue timeout after 1m0s",
       every(2, 60, 2), {}},
      {"quick failures back off 4, 8, 10, 10 s", {Respond(404, "{}")}, "queue timeout after 1m0s",
       {2, 6, 14, 24, 34, 44, 54}, {}},
      {"a success brings the period back to 2 s",
       {Respond(404, "{}"), Respond(404, "{}"), Respond(200, poll("waiting", 1)), Respond(200, poll("waiting", 1)),
        Respond(200, poll("assigned"))},
       "", {2, 6, 14, 16, 18}, {1, 1}},
      // Each poll fails after its own retries, sent 0, 1, 3 and 7 s after its
      // start: a tick that fell meanwhile starts the next poll at once. Polls
      // start at 2, 9, 16, then on the 10 s ticks at 33 and 50.
      {"slow failures follow each other",
       {Respond(503, "busy")},
       "queue timeout after 1m0s",
       {2, 3, 5, 9, 9, 10, 12, 16, 16, 17, 19, 23, 33, 34, 36, 40, 50, 51, 53, 57},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      // The clock keeps running across cases, so times are taken relative to this point.
      start = clock.elapsed();
      times.clear();
      tokens.clear();
    }
    answer("/v1/queue/", c.answers);
    auto route = queued("/v1/queue/req-1");
    std::vector<int64_t> positions;
    auto st = core().pollUntilAssigned(platform::Context(), route, [&](int64_t p) { positions.push_back(p); });
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      // "streaming" and "completed" also end with Status set to "assigned", not to the word in the
      // answer.
      EXPECT_EQ(route.Status, "assigned");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // Errors and time-outs leave the route as it was queued.
      EXPECT_EQ(route.Status, "queued");
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(times, c.times);
    EXPECT_EQ(positions, c.positions);
    // The relay and token are replaced only by fields that an assigned or streaming answer
    // actually carries. A streaming answer with only a token keeps the old relay, and a completed
    // answer changes neither.
    EXPECT_EQ(route.RelayURL, c.relay_url);
    EXPECT_EQ(route.ConnectionToken, c.token);
    EXPECT_EQ(route.RequestID, "req-1");
    // Every poll authenticates with the route's original connection token, even after an answer
    // supplied a new one, and never with the user token.
    for (const auto& t : tokens) EXPECT_EQ(t, "Bearer conn-1");
  }
  EXPECT_TRUE(logs.Has("Request req-1 still queued, position 3\n"));
  EXPECT_TRUE(logs.Has("Request req-1 now assigned\n"));
  EXPECT_TRUE(logs.Has("Queue poll error: poll queue: status 404: {}\n"));
}

TEST_F(QueuePollTest, PollURLs) {
  struct Case {
    std::string base_path;
    std::string poll_url;  // "{base}" is the server's URL
    std::string polled;    // the path asked, "" for none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "/v1/queue/req-1", "/v1/queue/req-1", ""},
      {"/api", "/v1/queue/req-1", "/api/v1/queue/req-1", ""},
      {"/api", "{base}/elsewhere/req-1", "/elsewhere/req-1", ""},
      {"/api", "v1/queue/req-1", "/v1/queue/req-1", ""},
      {"", "", "", "no poll URL returned for queued request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll_url);
    // The server's request log grows across cases, so each case counts only what comes after this
    // point.
    size_t before = server.Requests().size();
    // The "/" prefix catches every path, so the path actually asked can be checked against the
    // case.
    answer("/", {Respond(200, poll("assigned"))});
    std::string url = c.poll_url;
    // Six characters is the length of "{base}", which is replaced by the server's absolute URL.
    if (url.starts_with("{base}")) url = server.URL() + url.substr(6);
    auto route = queued(url);
    // A null position callback is accepted, and these answers report no positions anyway.
    auto st = core(c.base_path).pollUntilAssigned(platform::Context(), route, nullptr);
    auto requests = server.Requests();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().path, c.polled);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // An empty poll URL fails before any request is sent.
      EXPECT_EQ(requests.size(), before);
    }
  }
}

TEST_F(QueuePollTest, ShutdownEndsTheWait) {
  answer("/v1/queue/", {Respond(200, poll("waiting", 1))});
  auto p = core();
  // The stop context is cancelled before the wait begins.
  p.settings().stop.Cancel();
  auto route = queued("/v1/queue/req-1");
  // The first virtual sleep returns false because the context is done, and the error reports the
  // cancellation rather than a time-out.
  auto st = p.pollUntilAssigned(p.settings().stop, route, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
}

}  // namespace
}  // namespace quorvex::connect
