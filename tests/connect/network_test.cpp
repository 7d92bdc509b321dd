// Requests for the network through a running proxy and the fake
// coordinator: routing, the one retry, the queue, the relay, the client
// leaving and the proxy shutting down with a stream open.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect/proxy_core.h"
#include "connect/sse_writer.h"
#include "platform/budget.h"
#include "connect/test_support.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_server.h"

namespace quorvex::connect {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using namespace testing;
using fakes::Endpoint;
using fakes::Respond;

const std::string kRequest =
    R"({"model":"claude-sonnet-4","messages":[{"role":"user","content":"hi"}],"stream":true})";
const std::vector<std::pair<std::string, std::string>> kStatusOn = {{"X-Quorvex-Status", "1"}};

// The fake node's answer as the client gets it: its own model name.
std::string answerFor(std::string_view request_id) {
  std::string out;
  for (const auto& f : fakes::TextAnswerFrames(request_id, "claude-sonnet-4", "Hello from the network")) out += f;
  return out;
}

std::vector<std::string> frames(std::string_view body) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t end; (end = body.find("\n\n", pos)) != std::string_view::npos; pos = end + 2) {
    out.emplace_back(body.substr(pos, end + 2 - pos));
  }
  if (pos < body.size()) out.emplace_back(body.substr(pos));
  return out;
}

// A relay download that sends its head and one frame, then stays silent
// until the proxy leaves, the server stops or the test releases it. closed
// (when set) is cancelled when the proxy closed the download.
fakes::Route silentRelay(std::string first, platform::Context release, platform::Context closed = {}) {
  return [first, release, closed](http::ResponseWriter& w, http::ServerRequest& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (!w.WriteFlush(first)) return;
    while (!r.ctx.Done() && release.SleepFor(5ms)) {
    }
    if (!release.Done()) closed.Cancel();
  };
}

// A relay that streams text until the proxy closes its download, which
// then ends closed.
fakes::Route endlessRelay(platform::Context closed) {
  return [closed](http::ResponseWriter& w, http::ServerRequest&) {
    const auto frames = fakes::TextAnswerFrames("req-1", "fake-model", std::string(16 << 10, 'w'));
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (size_t i = 0; i < 3; ++i) {
      if (!w.WriteFlush(frames[i])) return closed.Cancel();
    }
    // Bounded, so that a proxy that never closes fails the test rather than
    // filling the machine: about 256 MiB.
    for (int i = 0; i < 16384; ++i) {
      if (!w.WriteFlush(frames[2])) return closed.Cancel();
    }
  };
}

// A client that sends its request and never reads a byte of the answer.
class deafClient {
 public:
  deafClient(uint16_t port, std::string_view body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ADD_FAILURE() << "connect failed";
      return;
    }
    std::string req = fmt::format(
        "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        port, body.size(), body);
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ADD_FAILURE() << "send failed";
    }
  }
  ~deafClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  deafClient(const deafClient&) = delete;
  deafClient& operator=(const deafClient&) = delete;

 private:
  int fd_ = -1;
};

// The errors come from the HTTP client and the coordinator client as they
// are made: retries are decided by their identity, not by their words.
TEST(IsRetryableError, TransientFailuresOnly) {
  int closed_port;
  {
    fakes::FakeServer gone;
    closed_port = gone.Port();
  }
  fakes::FakeServer server;
  struct Case {
    std::string name;
    fakes::Route route;  // none: nothing listens
    bool retry;
  };
  const std::vector<Case> cases = {
      {"503", Respond(503, "busy"), true},
      {"500", Respond(500, ""), true},
      {"403", Respond(403, "forbidden"), false},
      {"429", Respond(429, "slow down"), false},
      {"reset", fakes::Reset(), true},
      {"closed before an answer", fakes::CloseEOF(), true},
      {"refused", nullptr, true},
  };
  const http::Client client;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
    if (c.route) {
      const std::string path = "/case" + std::to_string(i);
      server.On("POST", path, c.route);
      url = server.URL() + path;
    }
    auto resp = client.Post(platform::Context().WithTimeout(10s), url, "application/json", "{}");
    platform::Error err = resp ? http::StatusError("relay", **resp) : resp.error().Wrap("relay");
    EXPECT_EQ(isRetryableError(&err), c.retry) << err.message();
  }

  // Words alone decide nothing.
  for (std::string text : {"route: status 503: busy", "relay: unexpected EOF", "connection refused", "context canceled"}) {
    platform::Error err(text);
    EXPECT_FALSE(isRetryableError(&err)) << text;
  }
  EXPECT_FALSE(isRetryableError(nullptr));
}

class NetworkTest : public ::testing::Test {
 protected:
  NetworkTest() {
    coordinator::Timing ct;
    ct.retry_base = 1ms;
    ct.retry_after_unit = 1ms;
    client = coordinator::NewClient(fake.URL(), "user-token", ct);
    fake.SetNodes({"node-a", "node-b"});
  }
  ProxyOptions options() {
    Timing t;
    t.queue_poll_interval = 5ms;
    t.queue_max_poll_interval = 20ms;
    t.queue_timeout = 5s;
    return {.ollama_url = "http://127.0.0.1:1", .coordinator = client, .timing = t};
  }

  // A request whose client left (or whose proxy shut down) while it was
  // being routed: the requests the coordinator named since cancels_before
  // are cancelled, once each, nothing was retried, and the client got only
  // what came before it left.
  void expectLeftWhileRouting(Logs& case_logs, RecordingResponse& resp, size_t cancels_before,
                              const std::vector<std::string>& want_cancels) {
    auto cancels = fake.Cancels();
    EXPECT_EQ(std::vector<std::string>(cancels.begin() + cancels_before, cancels.end()), want_cancels);
    for (const auto& id : want_cancels) {
      EXPECT_EQ(case_logs.Count("Client disconnected, cancelling request " + id + "\n"), 1u) << case_logs.text();
    }
    EXPECT_FALSE(case_logs.Has("Retrying request")) << case_logs.text();
    EXPECT_EQ(resp.writes(), std::vector<std::string>{statusFrame("routing", "Finding a compute node...")});
    EXPECT_EQ(resp.late(), 0);
  }

  Logs logs;  // first: outlives the servers that log
  fakes::FakeServer server;
  fakes::FakeCoordinator fake{server};
  std::shared_ptr<coordinator::Client> client;
};

TEST_F(NetworkTest, StatusEventsOnlyWhenAskedFor) {
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    bool status;
  };
  const std::vector<Case> cases = {
      {"header", "", kStatusOn, true},
      {"query", "?quorvex_status=1", {}, true},
      {"not asked", "", {}, false},
      {"not exactly 1", "", {{"X-Quorvex-Status", "true"}}, false},
  };
  RunningProxy proxy(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = send(proxy.URL() + "/v1/messages" + c.query, "POST", kRequest, c.headers);
    EXPECT_EQ(a.status, 200);
    ASSERT_FALSE(fake.Routes().empty());
    std::string id = fake.Routes().back().request_id;
    std::string want = answerFor(id);
    if (c.status) {
      want = statusFrame("routing", "Finding a compute node...") + statusFrame("assigned", "Assigned to node node-a") +
             want;
    }
    EXPECT_EQ(a.body, want);
  }
  EXPECT_TRUE(fake.Cancels().empty());
  EXPECT_TRUE(logs.Has("Request req-1 routed to node node-a, relay URL: /v1/relay/req-1\n"));
}

TEST_F(NetworkTest, RelayFailureRetriesOnceOnAnotherNode) {
  fake.Next(Endpoint::kRelayDownload, fakes::Reset());
  RunningProxy proxy(options());
  Answer a = send(proxy.URL() + "/v1/messages", "POST", kRequest, kStatusOn);

  auto routes = fake.Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].node_id, "node-a");
  EXPECT_TRUE(routes[0].exclude_nodes.empty());
  EXPECT_EQ(routes[1].exclude_nodes, std::vector<std::string>{"node-a"});
  EXPECT_NE(routes[1].body.find(R"("exclude_nodes":["node-a"])"), std::string::npos) << routes[1].body;
  EXPECT_EQ(routes[1].payload, routes[0].payload);
  EXPECT_EQ(fake.Cancels(), std::vector<std::string>{routes[0].request_id});
  EXPECT_EQ(a.body, statusFrame("routing", "Finding a compute node...") +
                        statusFrame("assigned", "Assigned to node node-a") +
                        statusFrame("retrying", "Retrying request (attempt 2)") +
                        statusFrame("routing", "Finding a compute node...") +
                        statusFrame("assigned", "Assigned to node node-b") + answerFor(routes[1].request_id));
  EXPECT_TRUE(logs.Has("Relay request failed (will retry): relay: "));
  EXPECT_TRUE(logs.Has("Retrying request (attempt 2), excluding nodes: [node-a]\n"));
}

TEST_F(NetworkTest, FailuresEndInOneErrorEvent) {
  const std::string route_answer_without_node =
      R"({"status":"assigned","request_id":"req-x","relay_url":"/v1/relay/req-x","connection_token":"t"})";
  const std::string queued_without_poll_url = R"({"status":"queued","request_id":"req-q","queue_position":2})";
  struct Case {
    std::string name;
    std::function<void(fakes::FakeCoordinator&)> script;
    // Frames in order; one ending in "*" matches by its prefix.
    std::vector<std::string> frames;
    size_t route_calls;
    std::vector<std::string> cancels;  // "{1}" is the first route's request id
    std::vector<std::string> last_exclude;
  };
  auto error_prefix = [](std::string_view type, std::string_view message) {
    std::string f = errorFrame(type, message);
    return f.substr(0, f.find(message) + message.size()) + "*";
  };
  const std::vector<Case> cases = {
      {"relay reset twice",
       [](auto& f) { f.Next(Endpoint::kRelayDownload, {fakes::Reset(), fakes::Reset()}); },
       {error_prefix("server_error", "Failed to relay request: relay: ")}, 2, {"{1}"}, {"node-a"}},
      {"relay 403 is not retried",
       [](auto& f) { f.Next(Endpoint::kRelayDownload, Respond(403, R"({"error":"forbidden"})")); },
       {errorFrame("server_error", R"(Failed to relay request: relay: status 403: {\"error\":\"forbidden\"})")}, 1,
       {}, {}},
      {"route 503 retried once",
       [](auto& f) { f.Next(Endpoint::kRoute, std::vector<fakes::Route>(8, Respond(503, "busy"))); },
       {statusFrame("routing", "Finding a compute node..."), statusFrame("retrying", "Retrying request (attempt 2)"),
        statusFrame("routing", "Finding a compute node..."),
        errorFrame("server_error", "Failed to route request: route: status 503: busy")},
       8, {}, {}},
      {"route 400 is not retried", [](auto& f) { f.Next(Endpoint::kRoute, Respond(400, "bad")); },
       {statusFrame("routing", "Finding a compute node..."),
        errorFrame("server_error", "Failed to route request: route: status 400: bad")},
       1, {}, {}},
      {"queue failure is never retried", [](auto& f) { f.QueueNext({.position = 1, .outcome = "error"}); },
       {statusFrame("routing", "Finding a compute node..."),
        statusFrame("queued", "Queued at position 1", R"("position":1,)"),
        errorFrame("overloaded_error", "No nodes available: request {1}: error")},
       1, {"{1}"}, {}},
      {"queued without a poll URL",
       [&](auto& f) { f.Next(Endpoint::kRoute, Respond(200, queued_without_poll_url)); },
       {statusFrame("routing", "Finding a compute node..."),
        statusFrame("queued", "Queued at position 2", R"("position":2,)"),
        errorFrame("overloaded_error", "No nodes available: no poll URL returned for queued request")},
       1, {"req-q"}, {}},
      {"relay failure after an answer without a node excludes nothing",
       [&](auto& f) {
         f.Next(Endpoint::kRoute, Respond(200, route_answer_without_node));
         f.Next(Endpoint::kRelayDownload, fakes::Reset());
       },
       {statusFrame("routing", "Finding a compute node..."), statusFrame("assigned", "Assigned to node "),
        statusFrame("retrying", "Retrying request (attempt 2)"), statusFrame("routing", "Finding a compute node..."),
        statusFrame("assigned", "Assigned to node node-a"), "event: message_start*"},
       2, {"req-x"}, {}},
  };
  RunningProxy proxy(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t routes_before = fake.Routes().size();
    size_t calls_before = server.Count("/v1/route");
    size_t cancels_before = fake.Cancels().size();
    c.script(fake);
    // Status events are asked for: only the errors matter without them.
    bool status = c.frames.size() > 1;
    Answer a = send(proxy.URL() + "/v1/messages", "POST", kRequest,
                    status ? kStatusOn : std::vector<std::pair<std::string, std::string>>{});
    auto routes = fake.Routes();
    std::string first_id = routes.size() > routes_before ? routes[routes_before].request_id : "";
    auto fill = [&](std::string s) {
      if (auto at = s.find("{1}"); at != std::string::npos) s.replace(at, 3, first_id);
      return s;
    };

    auto got = frames(a.body);
    if (c.frames.back() == "event: message_start*") {
      // The answer streams after the frames that matter here.
      ASSERT_GE(got.size(), c.frames.size());
      got.resize(c.frames.size());
    }
    ASSERT_EQ(got.size(), c.frames.size()) << a.body;
    for (size_t i = 0; i < got.size(); ++i) {
      std::string want = fill(c.frames[i]);
      if (want.ends_with("*")) {
        EXPECT_TRUE(got[i].starts_with(want.substr(0, want.size() - 1))) << got[i];
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
    EXPECT_EQ(server.Count("/v1/route") - calls_before, c.route_calls);
    auto cancels = fake.Cancels();
    std::vector<std::string> new_cancels(cancels.begin() + cancels_before, cancels.end());
    std::vector<std::string> want_cancels;
    for (const auto& id : c.cancels) want_cancels.push_back(fill(id));
    EXPECT_EQ(new_cancels, want_cancels);
    if (routes.size() > routes_before) {
      EXPECT_EQ(routes.back().exclude_nodes, c.last_exclude);
    }
  }
}

// Without "stream", or with a false one, the same road ends in one message
// object, or in the error object with the status that fits: what a coding
// tool shows its user.
TEST_F(NetworkTest, WholeAnswerWhenNoStreamIsAskedFor) {
  auto request = [](std::string_view stream_member) {
    return fmt::format(R"({{"model":"claude-sonnet-4","messages":[{{"role":"user","content":"hi"}}]{}}})",
                       stream_member);
  };
  const std::vector<std::string> answer = fakes::TextAnswerFrames("r", "fake-model", "Hi");
  auto sse = [](const std::vector<std::string>& frames) {
    std::string out;
    for (const auto& f : frames) out += f;
    return Respond(200, out, "text/event-stream");
  };
  auto error = [](std::string_view type, std::string_view message) {
    return fmt::format(R"({{"type":"error","error":{{"type":"{}","message":"{}"}}}})", type, message);
  };
  struct Case {
    std::string name;
    std::function<void(fakes::FakeCoordinator&)> script;
    int status;
    std::string want;  // "{1}" is the first route's request id
    std::string log;   // logged once
    bool budget_spent = false;  // no room left for answers gathered whole
    std::string stream_member = "";  // after the messages, or none
  };
  const std::string answered =
      R"({"id":"msg_{1}","type":"message","role":"assistant","model":"claude-sonnet-4",)"
      R"("content":[{"type":"text","text":"Hello from the network"}],"stop_reason":"end_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":0,"output_tokens":1}})";
  const std::vector<Case> cases = {
      {"answered", [](auto&) {}, 200, answered, "Request {1} completed"},
      {"answered, stream false", [](auto&) {}, 200, answered, "Request {1} completed", false, R"(,"stream":false)"},
      {"routing fails", [](auto& f) { f.Next(Endpoint::kRoute, Respond(400, "bad")); }, 502,
       error("server_error", "Failed to route request: route: status 400: bad"),
       "Route request failed: route: status 400: bad"},
      {"routing fails, stream false", [](auto& f) { f.Next(Endpoint::kRoute, Respond(400, "bad")); }, 502,
       error("server_error", "Failed to route request: route: status 400: bad"),
       "Route request failed: route: status 400: bad", false, R"(,"stream":false)"},
      {"no capacity", [](auto& f) { f.QueueNext({.position = 1, .outcome = "error"}); }, 529,
       error("overloaded_error", "No nodes available: request {1}: error"), "Queue poll failed: request {1}: error"},
      {"the node times out after some text",
       [&](auto& f) {
         f.Next(Endpoint::kRelayDownload,
                sse({answer[0], answer[1], answer[2], errorFrame("timeout_error", "Ollama stopped answering")}));
       },
       504, error("timeout_error", "Ollama stopped answering"),
       R"(Request {1}: error from the node, forwarded to the client: {"type":"error","error":{"type":"timeout_error")"},
      {"the relay ends early", [&](auto& f) { f.Next(Endpoint::kRelayDownload, sse({answer[0], answer[1]})); }, 502,
       error("server_error", "Upstream stream ended unexpectedly (missing message_stop)"),
       "Request {1}: upstream stream ended unexpectedly (missing message_stop)"},
      {"no room to gather the answer in", [](auto&) {}, 529,
       error("overloaded_error", "answers being collected too large: over the limit of 256 MiB"),
       "Request failed with status 529: answers being collected too large: over the limit of 256 MiB", true},
      {"no room to gather the answer in, stream false", [](auto&) {}, 529,
       error("overloaded_error", "answers being collected too large: over the limit of 256 MiB"),
       "Request failed with status 529: answers being collected too large: over the limit of 256 MiB", true,
       R"(,"stream":false)"},
  };
  RunningProxy proxy(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs case_logs;
    size_t routes_before = fake.Routes().size();
    c.script(fake);
    platform::ByteBudget& budget = CollectedAnswers();
    const uint64_t spent = c.budget_spent ? budget.Limit() - budget.Held() : 0;
    ASSERT_TRUE(budget.Take(spent));
    Answer a = send(proxy.URL() + "/v1/messages", "POST", request(c.stream_member), kStatusOn);
    budget.Give(spent);
    auto routes = fake.Routes();
    if (c.budget_spent) {
      EXPECT_EQ(routes.size(), routes_before) << "a node was asked for an answer with no room";
    }
    // A refused route call records no request.
    const std::string id = routes.size() > routes_before ? routes[routes_before].request_id : "";
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("{1}")) != std::string::npos;) s.replace(at, 3, id);
      return s;
    };
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, fill(c.want));
    EXPECT_TRUE(case_logs.WaitFor(fill(c.log))) << case_logs.text();
    EXPECT_EQ(case_logs.Count(fill(c.log)), 1u) << case_logs.text();
  }
}

TEST_F(NetworkTest, WarnsWhenOfferedToolsGetATextOnlyAnswer) {
  struct Case {
    std::string tools_member;
    bool warn;
  };
  const std::vector<Case> cases = {
      {"", false},
      {R"("tools":[],)", false},
      {R"("tools":null,)", true},
      {R"("tools":[{"name":"ls","input_schema":{}}],)", true},
  };
  RunningProxy proxy(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tools_member);
    Logs case_logs;
    Answer a = send(proxy.URL() + "/v1/messages", "POST",
                    "{" + c.tools_member +
                        R"("model":"claude-sonnet-4","messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_EQ(a.status, 200);
    ASSERT_FALSE(fake.Routes().empty());
    const std::string id = fake.Routes().back().request_id;
    EXPECT_EQ(a.body, answerFor(id));
    EXPECT_TRUE(case_logs.WaitFor("Request " + id + " completed\n")) << case_logs.text();
    EXPECT_EQ(case_logs.Has("[WARN] Request " + id +
                            ": model responded with text only (no tool calls) — model may not support function "
                            "calling\n"),
              c.warn)
        << case_logs.text();
  }
}

TEST_F(NetworkTest, QueuedRequestReportsPositionsAndUsesTheNewToken) {
  fake.QueueNext({.position = 3, .waiting = {2, 1}});
  RunningProxy proxy(options());
  Answer a = send(proxy.URL() + "/v1/messages", "POST", kRequest, kStatusOn);
  // The fake's download accepts only the token handed out by the poll.
  EXPECT_EQ(a.body, statusFrame("routing", "Finding a compute node...") +
                        statusFrame("queued", "Queued at position 3", R"("position":3,)") +
                        statusFrame("queued", "Queued at position 2", R"("position":2,)") +
                        statusFrame("queued", "Queued at position 1", R"("position":1,)") +
                        statusFrame("assigned", "Assigned to node ") + answerFor("req-1"));
  EXPECT_TRUE(logs.Has("Request req-1 queued at position 3, polling...\n"));
  EXPECT_TRUE(fake.Cancels().empty());
}

// Without the cancel the request would wait for the queue's or the relay's
// own time-outs, far beyond the bounds here.
TEST_F(NetworkTest, ClientLeavingMidRelayCancelsOnceAndClosesTheDownload) {
  const std::string start = fakes::TextAnswerFrames("req-1", "fake-model", "x")[0];
  auto release = platform::Context().WithCancel();
  auto closed = platform::Context().WithCancel();
  fake.Next(Endpoint::kRelayDownload, silentRelay(start, release, closed));
  RunningProxy proxy(options());

  http::Client http_client({.timeout = 20s});
  auto resp = http_client.Post(platform::Context(), proxy.URL() + "/v1/messages", "application/json", kRequest);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  std::string got;
  ASSERT_TRUE(readUntil(**resp, got, "event: message_start"));
  (*resp)->Close();

  // Generous bounds: on a loaded machine the threads involved may wait for
  // a core; what counts is that it happens.
  EXPECT_TRUE(fake.Wait([&] { return !fake.Cancels().empty(); }, 10s));
  // The relay never ends by itself here: only the proxy can close it.
  EXPECT_FALSE(closed.SleepFor(10s)) << "relay download still open";
  release.Cancel();
  EXPECT_TRUE(logs.WaitFor("Request req-1 completed\n"));
  EXPECT_EQ(fake.Cancels(), std::vector<std::string>{"req-1"});
  EXPECT_EQ(logs.Count("Client disconnected, cancelling request req-1\n"), 1u);
  // Closing the download is no relay failure.
  EXPECT_FALSE(logs.Has("Error reading relay stream")) << logs.text();
}

TEST_F(NetworkTest, AClientThatStopsReadingIsLetGoWithItsRelayDownloadAndRequest) {
  auto closed = platform::Context().WithCancel();
  fake.Next(Endpoint::kRelayDownload, endlessRelay(closed));
  ProxyOptions opts = options();
  opts.timing.client_write_stall = 300ms;
  RunningProxy proxy(opts);

  deafClient client(proxy.port(), kRequest);
  // Generous bounds: the stall is short, but a loaded machine may keep the
  // threads involved waiting for a core.
  EXPECT_TRUE(fake.Wait([&] { return !fake.Cancels().empty(); }, 20s)) << "the request was not cancelled";
  EXPECT_TRUE(closed.Done() || !closed.SleepFor(20s)) << "the relay download was not closed";
  EXPECT_TRUE(logs.WaitFor("Request req-1 completed\n"));
  EXPECT_EQ(fake.Cancels(), std::vector<std::string>{"req-1"});
  EXPECT_EQ(logs.Count("Client disconnected, cancelling request req-1\n"), 1u);
}

TEST_F(NetworkTest, ClientLeavingWhileQueuedCancelsAtOnce) {
  fake.QueueNext({.position = 2, .outcome = "waiting"});
  RunningProxy proxy(options());

  http::Client http_client({.timeout = 20s});
  http::Request req{.method = "POST", .url = proxy.URL() + "/v1/messages", .body = kRequest};
  req.headers.Set("X-Quorvex-Status", "1");
  auto resp = http_client.Do(platform::Context(), std::move(req));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  std::string got;
  ASSERT_TRUE(readUntil(**resp, got, "Queued at position 2"));
  // The client leaves while the queue is polled.
  ASSERT_TRUE(server.WaitFor("/v1/queue/req-1", 1));
  (*resp)->Close();
  EXPECT_TRUE(fake.Wait([&] { return !fake.Cancels().empty(); }, 20s));

  size_t polls = server.Count("/v1/queue/req-1");
  std::this_thread::sleep_for(100ms);  // twenty poll intervals
  EXPECT_EQ(server.Count("/v1/queue/req-1"), polls);
  EXPECT_EQ(fake.Cancels(), std::vector<std::string>{"req-1"});
}

// The client leaves while the route call is held at the coordinator: the
// call is let finish, since only its answer names the request that the
// coordinator may have assigned already, and that request is cancelled.
// Run on the core, so that the client has surely left before the answer.
TEST_F(NetworkTest, ClientLeavingWhileRoutingLetsTheCallFinishAndCancelsItsRequest) {
  const std::string assigned = R"({"status":"assigned","request_id":"req-r","node_id":"node-a",)"
                               R"("relay_url":"/v1/relay/req-r","connection_token":"t"})";
  const std::string queued =
      R"({"status":"queued","request_id":"req-q","queue_position":1,"poll_url":"/v1/queue/req-q"})";
  struct Case {
    std::string name;
    fakes::Route answer;  // of the held route call
    std::vector<std::string> cancels;
    std::string quiet_path;  // never called: nobody is left to wait for it ("" for none)
  };
  const std::vector<Case> cases = {
      {"assigned", Respond(200, assigned), {"req-r"}, "/v1/relay/req-r"},
      {"queued", Respond(200, queued), {"req-q"}, "/v1/queue/req-q"},
      // A failure names no request; it is not retried for a client that left.
      {"refused", Respond(400, "bad"), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs case_logs;
    size_t cancels_before = fake.Cancels().size();
    size_t routes_before = server.Count("/v1/route");
    auto arrived = platform::Context().WithCancel();
    auto release = platform::Context().WithCancel();
    auto cut = platform::Context().WithCancel();
    fake.Next(Endpoint::kRoute, [arrived, release, cut, answer = c.answer](http::ResponseWriter& w,
                                                                           http::ServerRequest& r) {
      arrived.Cancel();
      while (!r.ctx.Done() && release.SleepFor(5ms)) {
      }
      if (!release.Done()) cut.Cancel();
      answer(w, r);
    });

    const auto client_gone = platform::Context().WithCancel();
    RecordingResponse resp(client_gone);
    sseWriter sse(resp);
    http::ServerRequest r;
    r.ctx = client_gone;
    const proxyCore core({.coordinator = client, .model = "llama3.1:8b", .timing = options().timing,
                          .stop = platform::Context().WithCancel()});
    auto flow = std::async(std::launch::async, [&] {
      core.handleNetwork(sse, r, {}, kRequest, "llama3.1:8b", "claude-sonnet-4", true, false);
    });
    ASSERT_FALSE(arrived.SleepFor(20s)) << "no route call";
    client_gone.Cancel();
    release.Cancel();
    ASSERT_EQ(flow.wait_for(20s), std::future_status::ready);

    EXPECT_FALSE(cut.Done()) << "the route call was cut";
    EXPECT_EQ(server.Count("/v1/route") - routes_before, 1u);
    if (!c.quiet_path.empty()) {
      EXPECT_EQ(server.Count(c.quiet_path), 0u);
    }
    expectLeftWhileRouting(case_logs, resp, cancels_before, c.cancels);
  }
}

// The client leaves, or the proxy shuts down, while the road waits to try
// its route call again (a 5xx's back-off, a 429's Retry-After): the wait
// ends there, no call follows and the handler returns. A retry already
// under way finishes, and the request it names is cancelled once.
TEST_F(NetworkTest, LeavingDuringTheWaitBeforeARetryStartsNoCall) {
  const std::string assigned = R"({"status":"assigned","request_id":"req-r","node_id":"node-a",)"
                               R"("relay_url":"/v1/relay/req-r","connection_token":"t"})";
  struct Case {
    std::string name;
    fakes::Route first;  // the first route call's answer
    bool shutdown;       // the proxy shuts down instead of the client leaving
    bool in_retry;       // the end comes during the retried call, not the wait
    size_t routes;
    std::vector<std::string> cancels;
  };
  const std::vector<Case> cases = {
      {"client leaves in a back-off", Respond(503, "busy"), false, false, 1, {}},
      {"client leaves in a Retry-After", fakes::RetryAfter("1"), false, false, 1, {}},
      {"shutdown in a back-off", Respond(503, "busy"), true, false, 1, {}},
      {"client leaves in the retried call", Respond(503, "busy"), false, true, 2, {"req-r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs case_logs;
    const size_t cancels_before = fake.Cancels().size();
    const size_t routes_before = server.Count("/v1/route");
    const auto waiting = platform::Context().WithCancel();
    const auto retried = platform::Context().WithCancel();
    const auto release = platform::Context().WithCancel();
    std::vector<fakes::Route> answers = {c.first};
    if (c.in_retry) {
      answers.push_back([=](http::ResponseWriter& w, http::ServerRequest& r) {
        retried.Cancel();
        while (!r.ctx.Done() && release.SleepFor(5ms)) {
        }
        Respond(200, assigned)(w, r);
      });
    }
    fake.Next(Endpoint::kRoute, std::move(answers));
    // Waits of an hour, so that only the end can cut them short; the sleep
    // is bounded for a wait that nothing ends, which then fails on the counts.
    coordinator::Timing ct{.retry_base = 1h, .retry_after_unit = 1h};
    ct.sleep = [waiting, in_retry = c.in_retry](const platform::Context& ctx, std::chrono::milliseconds d) {
      waiting.Cancel();
      if (in_retry) return !ctx.Done();
      return ctx.SleepFor(std::min<std::chrono::milliseconds>(d, 30s));
    };
    const auto patient = coordinator::NewClient(fake.URL(), "user-token", ct);

    const auto client_gone = platform::Context().WithCancel();
    const auto stop = platform::Context().WithCancel();
    RecordingResponse resp(client_gone);
    sseWriter sse(resp);
    http::ServerRequest r;
    r.ctx = client_gone;
    const proxyCore core({.coordinator = patient, .model = "llama3.1:8b", .timing = options().timing, .stop = stop});
    auto flow = std::async(std::launch::async, [&] {
      core.handleNetwork(sse, r, {}, kRequest, "llama3.1:8b", "claude-sonnet-4", true, false);
    });
    const platform::Context& reached = c.in_retry ? retried : waiting;
    ASSERT_FALSE(reached.SleepFor(20s)) << "the road never got there";
    (c.shutdown ? stop : client_gone).Cancel();
    release.Cancel();
    ASSERT_EQ(flow.wait_for(20s), std::future_status::ready) << "the handler waited on";

    EXPECT_EQ(server.Count("/v1/route") - routes_before, c.routes);
    expectLeftWhileRouting(case_logs, resp, cancels_before, c.cancels);
  }
}

// The Proxy object goes away right after its Shutdown, while a cut request
// is still ending: the request must not use it.
TEST_F(NetworkTest, ShutdownCutsOpenRequestsAndLeavesNothingBehind) {
  const std::string start = fakes::TextAnswerFrames("req-1", "fake-model", "x")[0];
  struct Case {
    std::string name;
    std::function<void(fakes::FakeCoordinator&, platform::Context release)> script;
    std::string read_until;  // what the client has before the shutdown
    std::string log_line;    // how the request ends
  };
  const std::vector<Case> cases = {
      {"relay stream open and silent",
       [&](auto& f, platform::Context release) { f.Next(Endpoint::kRelayDownload, silentRelay(start, release)); },
       "event: message_start", "Request req-1 completed\n"},
      {"queue poll under way",
       [](auto& f, platform::Context release) {
         f.QueueNext({.position = 2});
         // The poll answers only after the Proxy is gone.
         f.Next(Endpoint::kPoll, [release](http::ResponseWriter& w, http::ServerRequest& r) {
           while (!r.ctx.Done() && release.SleepFor(5ms)) {
           }
           Respond(200, R"({"position":1,"status":"waiting"})")(w, r);
         });
       },
       "Queued at position 2", "Queue poll failed: context canceled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs case_logs;
    size_t cancels_before = fake.Cancels().size();
    auto release = platform::Context().WithCancel();
    c.script(fake, release);
    auto proxy = std::make_unique<RunningProxy>(options());

    http::Client http_client({.timeout = 20s});
    http::Request req{.method = "POST", .url = proxy->URL() + "/v1/messages", .body = kRequest};
    req.headers.Set("X-Quorvex-Status", "1");
    auto resp = http_client.Do(platform::Context(), std::move(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    std::string got;
    ASSERT_TRUE(readUntil(**resp, got, c.read_until));

    auto stopped = std::async(std::launch::async, [&] { return proxy->Stop(200ms); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    auto st = stopped.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(http::ErrServerClosed()));
    proxy.reset();
    release.Cancel();

    EXPECT_TRUE(case_logs.WaitFor(c.log_line)) << case_logs.text();
    auto routes = fake.Routes();
    ASSERT_FALSE(routes.empty());
    EXPECT_TRUE(fake.Wait([&] { return fake.Cancels().size() > cancels_before; })) << case_logs.text();
    auto cancels = fake.Cancels();
    EXPECT_EQ(std::vector<std::string>(cancels.begin() + cancels_before, cancels.end()),
              std::vector<std::string>{routes.back().request_id});
  }
}

}  // namespace
}  // namespace quorvex::connect
