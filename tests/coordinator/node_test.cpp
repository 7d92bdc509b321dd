// The compute-node calls: register, heartbeat, task payload, completion report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/client.h"
#include "coordinator/raw_server.h"
#include "coordinator/test_support.h"
#include "fakes/fake_server.h"
#include "platform/strings.h"
#include "support/proxy_env.h"

namespace quorvex::coordinator {
namespace {

using fakes::FakeServer;
using fakes::Respond;
using testing::DeadURL;
using testing::RecordedClient;
using testing::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class NodeTest : public ::testing::Test {
 protected:
  FakeServer srv;
  RecordedClient client{srv.URL(), "qvx_tok"};
  platform::Context ctx;

  // Returns the body of the last request recorded at path, or "" if there was none, so a missing
  // request shows up as a string mismatch rather than an out-of-range access.
  std::string lastBody(std::string_view path) {
    auto reqs = srv.Requests(path);
    return reqs.empty() ? "" : reqs.back().body;
  }
};

TEST_F(NodeTest, RegisterBodiesAndAnswer) {
  // The answer carries a "region" field that the client has no use for; decoding still succeeds.
  srv.On("POST", "/v1/nodes/register",
         Respond(200, R"({"node_id":"node-7","heartbeat_interval_ms":5000,"region":"x"})"));

  auto plain = client->RegisterNode(ctx, "llama3:8b", std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->NodeID, "node-7");
  EXPECT_EQ(plain->HeartbeatIntervalMs, 5000);
  // With no capabilities, the body holds only model and token, in sorted key order, and the token
  // is also sent as a Bearer header.
  EXPECT_EQ(lastBody("/v1/nodes/register"), R"({"model":"llama3:8b","token":"qvx_tok"})");
  EXPECT_EQ(srv.Requests("/v1/nodes/register")[0].headers.Get("Authorization"), "Bearer qvx_tok");

  NodeCapabilities caps;
  caps.BenchmarkVersion = 2;
  caps.PeakGenerationTPS = 41.5;
  caps.PeakPromptEvalTPS = 1200;
  caps.MaxContextLength = 8192;
  caps.MaxConcurrency = 4;
  caps.RecommendedMaxConc = 2;
  caps.Hardware = {{"gpu", R"({"name": "A<1>", "count": 1})"}, {"cpu", R"("x86")"}};
  caps.BenchmarkedAt = "2024-05-01T10:00:00Z";
  ASSERT_TRUE(client->RegisterNode(ctx, "m", caps).has_value());
  EXPECT_EQ(lastBody("/v1/nodes/register"),
            R"({"capabilities":{"benchmark_version":2,"peak_generation_tps":41.5,"peak_prompt_eval_tps":1200,)"
            R"("max_context_length":8192,"max_concurrency":4,"recommended_max_conc":2,)"
            R"("hardware":{"cpu":"x86","gpu":{"name":"A\u003c1\u003e","count":1}},)"
            R"("benchmarked_at":"2024-05-01T10:00:00Z"},"model":"m","token":"qvx_tok"})");
}

TEST_F(NodeTest, RegisterFailures) {
  // One registration makes four attempts, one try and three retries, and uses up all four 503s, so
  // the error carries the last body "d"; the next call receives the 200 answer.
  srv.On("POST", "/v1/nodes/register",
         fakes::Sequence({Respond(503, "a"), Respond(503, "b"), Respond(503, "c"), Respond(503, "d"),
                          Respond(200, "[]")}));
  auto unavailable = client->RegisterNode(ctx, "m", std::nullopt);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().message(), "register node: status 503: d");
  auto undecodable = client->RegisterNode(ctx, "m", std::nullopt);
  ASSERT_FALSE(undecodable.has_value());
  // An answer of "[]" is not an object, so decoding fails, and a decode error does not carry the
  // "register node" prefix that status and transport errors do.
  EXPECT_THAT(undecodable.error().message(), ::testing::Not(StartsWith("register node")));

  RecordedClient dead(DeadURL());
  auto refused = dead->RegisterNode(ctx, "m", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  // A transport failure names the method and URL after the prefix, followed by the system's error
  // text.
  EXPECT_THAT(refused.error().message(), StartsWith("register node: Post \""));
  EXPECT_THAT(refused.error().message(), HasSubstr("connection refused"));
}

TEST_F(NodeTest, HeartbeatBodies) {
  srv.On("POST", "/v1/heartbeat", Respond(200, R"({"ack":true})"));
  ASSERT_TRUE(client->Heartbeat(ctx, "node-1", "idle", "llama3").has_value());
  // The version key is left out while the client's Version is empty.
  EXPECT_EQ(lastBody("/v1/heartbeat"), R"({"loaded_model":"llama3","node_id":"node-1","status":"idle"})");

  // Version is a public field of the client; once set, it goes into every later heartbeat.
  client.client->Version = "v0.7.0";
  ASSERT_TRUE(client->Heartbeat(ctx, "node-1", "busy", "llama3").has_value());
  EXPECT_EQ(lastBody("/v1/heartbeat"),
            R"({"loaded_model":"llama3","node_id":"node-1","status":"busy","version":"v0.7.0"})");
}

TEST_F(NodeTest, HeartbeatAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    // A case without a check expects a decode error, whose text must not start with the
    // "heartbeat" prefix of a status error.
    std::function<void(const HeartbeatResponse&)> check;  // empty: a decode error is wanted
  };
  std::vector<Case> cases = {
      {"ack only", R"({"ack":true})",
       [](const HeartbeatResponse& h) {
         EXPECT_TRUE(h.Ack);
         EXPECT_FALSE(h.PendingTask.has_value());
         EXPECT_FALSE(h.Directives.has_value());
       }},
      {"null task, drain", R"({"ack":true,"pending_task":null,"directives":{"drain":true}})",
       [](const HeartbeatResponse& h) {
         EXPECT_FALSE(h.PendingTask.has_value());
         ASSERT_TRUE(h.Directives.has_value());
         EXPECT_TRUE(h.Directives->Drain);
         EXPECT_FALSE(h.Directives->Update.has_value());
         EXPECT_FALSE(h.Directives->MigrateModel.has_value());
       }},
      {"task and every directive",
       R"({"ack":true,"pending_task":{"request_id":"r1","fetch_url":"/v1/tasks/r1","connection_token":"ct",)"
       R"("timeout_seconds":90,"priority":3},"directives":{"drain":false,"update":{"version":"v0.8.0",)"
       R"("required":true},"migrate_model":{"target_model":"qwen3","required":false}}})",
       [](const HeartbeatResponse& h) {
         ASSERT_TRUE(h.PendingTask.has_value());
         EXPECT_EQ(h.PendingTask->RequestID, "r1");
         EXPECT_EQ(h.PendingTask->FetchURL, "/v1/tasks/r1");
         EXPECT_EQ(h.PendingTask->ConnectionToken, "ct");
         EXPECT_EQ(h.PendingTask->TimeoutSeconds, 90);
         ASSERT_TRUE(h.Directives.has_value());
         EXPECT_FALSE(h.Directives->Drain);
         ASSERT_TRUE(h.Directives->Update.has_value());
         EXPECT_EQ(h.Directives->Update->Version, "v0.8.0");
         EXPECT_TRUE(h.Directives->Update->Required);
         ASSERT_TRUE(h.Directives->MigrateModel.has_value());
         EXPECT_EQ(h.Directives->MigrateModel->TargetModel, "qwen3");
       }},
      {"null update", R"({"directives":{"update":null}})",
       [](const HeartbeatResponse& h) {
         // An answer without "ack" decodes with Ack false rather than failing.
         EXPECT_FALSE(h.Ack);
         ASSERT_TRUE(h.Directives.has_value());
         EXPECT_FALSE(h.Directives->Update.has_value());
       }},
      {"not JSON", "<html>", nullptr},
      {"task of the wrong type", R"({"ack":true,"pending_task":"r1"})", nullptr},
      {"field of the wrong type", R"({"ack":true,"pending_task":{"timeout_seconds":"90"}})", nullptr},
  };
  for (const auto& c : cases) {
    // Each case registers its own answer on the same path, and the next heartbeat receives it.
    srv.On("POST", "/v1/heartbeat", Respond(200, c.answer));
    auto got = client->Heartbeat(ctx, "node-1", "idle", "m");
    if (c.check) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      c.check(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_THAT(got.error().message(), ::testing::Not(StartsWith("heartbeat"))) << c.name;
    }
  }
}

TEST_F(NodeTest, FetchTaskPayload) {
  // The payload holds the byte 0xff, which is not valid UTF-8, and a trailing newline; the fetch
  // must return it unchanged, byte for byte, without parsing it.
  const std::string payload = "{\"messages\":[\"\xff\"]}\n";
  srv.On("GET", "/v1/tasks/r1/payload", Respond(200, payload));
  srv.On("GET", "/v1/tasks/r2/payload", Respond(410, "gone"));
  // The client's base URL has a path, yet a fetch URL that starts with / resolves against the
  // origin: the request lands at /v1/tasks/..., not under /api/v1.
  RecordedClient based(srv.URL() + "/api/v1", "user-token");

  auto got = based->FetchTaskPayload("/v1/tasks/r1/payload", "task-ct");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, payload);
  auto reqs = srv.Requests("/v1/tasks/r1/payload");
  ASSERT_EQ(reqs.size(), 1u);
  // The task's connection token replaces the client's own token, and the GET carries no
  // Content-Type.
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer task-ct");
  EXPECT_FALSE(reqs[0].headers.Has("Content-Type"));

  auto gone = based->FetchTaskPayload("/v1/tasks/r2/payload", "task-ct");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "fetch task: status 410: gone");

  srv.On("GET", "/v1/tasks/r4/payload", Respond(503, "busy"));
  auto busy = based->FetchTaskPayload("/v1/tasks/r4/payload", "task-ct");
  ASSERT_FALSE(busy.has_value());
  // A 503 on a task fetch is not retried: the server sees exactly one request, and no wait is
  // recorded.
  EXPECT_EQ(srv.Count("/v1/tasks/r4/payload"), 1u);
  EXPECT_TRUE(based.waits->empty());
}

// The coordinator names the fetch URL: off its own origin the node reaches
// only public addresses (here, on one machine, nothing at all), so a local
// service is never asked and its answer never comes back in a report.
TEST_F(NodeTest, FetchURLOffTheCoordinatorsOriginReachesNoLocalService) {
  FakeServer local;
  // A local service whose body must never appear in any error text below.
  local.On("GET", "/admin", Respond(403, "SECRET-ADMIN-PAGE password=hunter2"));
  const std::string port = std::to_string(srv.Port());
  const std::string local_port = std::to_string(local.Port());
  srv.On("GET", "/v1/tasks/ok", Respond(200, "{}"));
  // The first redirect leaves the coordinator for the local service; the second stays on the
  // coordinator's origin.
  srv.On("GET", "/v1/tasks/moved", fakes::RespondWith(302, "", {{"Location", local.URL() + "/admin"}}));
  srv.On("GET", "/v1/tasks/moved-home", fakes::RespondWith(302, "", {{"Location", "/v1/tasks/ok"}}));
  RecordedClient based(srv.URL() + "/api", "user-token");
  const std::string rule = "fetch task: refused: a URL off the coordinator's origin may reach only public addresses: ";
  struct Case {
    std::string name;
    std::string fetch_url;
    std::string error;  // "" when the payload arrives
  };
  const std::vector<Case> cases = {
      {"a path on the coordinator", "/v1/tasks/ok", ""},
      {"the coordinator's own origin written out", "HTTP://127.0.0.1:" + port + "/v1/tasks/ok", ""},
      {"a redirect that stays home", "/v1/tasks/moved-home", ""},
      {"another port on this machine", local.URL() + "/admin", rule + "host 127.0.0.1: not a public address"},
      {"a scheme-relative URL", "//127.0.0.1:" + local_port + "/admin", rule + "host 127.0.0.1: not a public address"},
      {"a loopback name", "http://localhost:" + local_port + "/admin", rule + "host localhost: not a public address"},
      {"another loopback address on the coordinator's port", "http://127.0.0.2:" + port + "/v1/tasks/ok",
       rule + "host 127.0.0.2: not a public address"},
      {"the unspecified address", "http://0.0.0.0:" + local_port + "/admin",
       rule + "host 0.0.0.0: not a public address"},
      {"IPv6 loopback", "http://[::1]:" + local_port + "/admin", rule + "host [::1]: not a public address"},
      {"a redirect from home to a local service", "/v1/tasks/moved",
       rule + "Get \"" + srv.URL() + "/v1/tasks/moved\": host 127.0.0.1: not a public address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = based->FetchTaskPayload(c.fetch_url, "task-ct");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, "{}");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // None of the refused forms reached the local service, not even through the redirect.
  EXPECT_TRUE(local.Requests().empty());
  // Every request that did reach the coordinator carried the task's connection token.
  for (const auto& r : srv.Requests()) EXPECT_EQ(r.headers.Get("Authorization"), "Bearer task-ct") << r.path;
}

// A fake proxy for one connection per answer, in turn: opens the tunnel it
// is asked for and answers the request inside it (or a plain request) with
// that answer. Records what it received, all connections in a row.
testing::RawServer fakeProxy(std::string* seen, std::vector<std::string> answers) {
  // One connection is accepted per answer.
  const int conns = static_cast<int>(answers.size());
  // The counter is shared across connections, so each connection sends the next answer in turn.
  auto next = std::make_shared<size_t>(0);
  return testing::RawServer(
      [seen, answers = std::move(answers), next](testing::RawServer::Conn& c) {
        // The handler reads one request head; after a CONNECT it confirms the tunnel and reads
        // until two heads have arrived in total, so received() holds both the CONNECT and the
        // request sent inside the tunnel.
        c.ReadHeads(1);
        if (c.received().starts_with("CONNECT ")) {
          c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
          c.ReadHeads(2);
        }
        *seen += c.received();
        c.Send(answers[(*next)++]);
        c.Finish();
      },
      conns);
}
testing::RawServer fakeProxy(std::string* seen, std::string answer) {
  return fakeProxy(seen, std::vector<std::string>{std::move(answer)});
}

// A public host off the coordinator's origin is fetched (here through a
// proxy, the only way to one on this machine), with the connection token:
// payloads may be served from another host of the network. The proxy is
// asked for a tunnel to the address checked here.
TEST_F(NodeTest, FetchURLOffTheCoordinatorsOriginOnAPublicHost) {
  // seen is checked only after the block closes, once the proxy and the environment guard have
  // been destroyed.
  std::string seen;
  {
    testsupport::ProxyEnvGuard env;
    auto proxy = fakeProxy(&seen, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    env.UseHTTPProxy(proxy.URL());
    auto got = client->FetchTaskPayload("http://11.22.33.44/r1", "task-ct");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "{}");
  }
  // The proxy is asked for a tunnel to the literal address on port 80, the default for http, and
  // the request inside the tunnel carries the task token.
  EXPECT_THAT(seen, StartsWith("CONNECT 11.22.33.44:80 HTTP/1.1\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\n\r\nGET /r1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nAuthorization: Bearer task-ct\r\n"));
}

// Through a proxy, which would look the host up by its own lights and reach
// whatever that names, the forms of a local or unknown host are refused here
// and the proxy is asked nothing; the coordinator's own URL goes through it
// as the coordinator's other calls go, forwarded.
TEST_F(NodeTest, FetchFormsThroughAProxyReachNothingLocal) {
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  const std::string rule = "fetch task: refused: a URL off the coordinator's origin may reach only public addresses: ";
  struct Case {
    std::string fetch_url;
    std::string error;
  };
  // Each case is a form that the proxy could resolve to something local or unknown: "0", names and
  // addresses with a trailing dot, this machine's own name (reported in lower case), an IPv4
  // address inside IPv6, a hex shorthand, and addresses in ranges that are not public.
  const std::vector<Case> cases = {
      {"http://0/admin", rule + "host 0: not a public address"},
      {"http://localhost./admin", rule + "host localhost.: not a public address"},
      {"http://" + std::string(own) + "/admin", rule + "host " + platform::ToLowerASCII(own) + ": not a public address"},
      {"http://127.0.0.1./admin", rule + "host 127.0.0.1.: not a public address"},
      {"http://[::127.0.0.1]/admin", rule + "host [::127.0.0.1]: not a public address"},
      {"http://0x7f.1/admin", rule + "host 0x7f.1: not a public address"},
      {"http://100.64.0.1/admin", rule + "host 100.64.0.1: not a public address"},
      {"http://198.18.0.1/admin", rule + "host 198.18.0.1: not a public address"},
      {"http://nonexistent.invalid/admin",
       rule + "Get \"http://nonexistent.invalid/admin\": lookup nonexistent.invalid: no such host, so no address "
              "could be checked"},
  };
  std::string asked;
  {
    testsupport::ProxyEnvGuard env;
    // The proxy would answer with a 500 and a body; since asked must stay empty, neither may ever
    // show up.
    auto proxy = fakeProxy(&asked, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 7\r\n\r\nSECRET!");
    env.UseHTTPProxy(proxy.URL());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.fetch_url);
      auto got = client->FetchTaskPayload(c.fetch_url, "task-ct");
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(asked, "");

  // The coordinator's own origin, written as a name the proxy knows.
  std::string seen;
  {
    testsupport::ProxyEnvGuard env;
    auto proxy = fakeProxy(&seen, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    env.UseHTTPProxy(proxy.URL());
    // The host .invalid cannot be resolved locally, but as the coordinator's own origin it is not
    // checked; the request goes to the proxy in forwarded, absolute form, as the coordinator's
    // other calls do, not through a tunnel.
    RecordedClient named("http://coordinator.invalid:8080", "user-token");
    auto got = named->FetchTaskPayload("/v1/tasks/r1/payload", "task-ct");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "{}");
  }
  EXPECT_THAT(seen, StartsWith("GET http://coordinator.invalid:8080/v1/tasks/r1/payload HTTP/1.1\r\n"));
}

// A failure report goes back to the coordinator: off its origin it carries
// the status, never what the foreign host answered; at home the body stays.
TEST_F(NodeTest, AFailedAnswerOffTheOriginLeavesItsBodyBehind) {
  srv.On("GET", "/v1/tasks/r2/payload", Respond(500, "coordinator trouble"));
  const std::string secret = "SECRET-ADMIN-PAGE password=hunter2";
  // Builds a raw answer with the given status line; Content-Length 34 is the length of secret.
  auto failed = [&](std::string_view status) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 34\r\n\r\n" + secret;
  };
  // The redirect closes its connection, so the following hop to the foreign host uses a second
  // proxy connection and the second answer.
  const std::string moved = "HTTP/1.1 302 Found\r\nLocation: http://11.22.33.44/r1\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string base;  // "" for the coordinator on a loopback address, never proxied
    std::string fetch_url;
    std::vector<std::string> answers;  // the proxy's, one per connection
    std::string error;
    // Whether the error is tagged as a server status: 5xx answers are, while the 403 is not.
    bool server_failed;
  };
  const std::vector<Case> cases = {
      {"a foreign host failed", "", "http://11.22.33.44/r1", {failed("500 Oops")}, "fetch task: status 500", true},
      {"a foreign host refused", "", "http://11.22.33.44/r1", {failed("403 No")}, "fetch task: status 403", false},
      {"a redirect from home to a foreign host", "http://coordinator.invalid:8080", "/v1/tasks/away",
       {moved, failed("502 Bad")}, "fetch task: status 502", true},
      {"the coordinator failed", "", "/v1/tasks/r2/payload", {}, "fetch task: status 500: coordinator trouble", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    {
      testsupport::ProxyEnvGuard env;
      auto proxy = fakeProxy(&seen, c.answers);
      env.UseHTTPProxy(proxy.URL());
      // With a non-empty base, the client uses a name that can only be reached through the proxy;
      // the default client stays on the loopback coordinator, which is never proxied.
      auto got = (c.base.empty() ? client : RecordedClient(c.base))->FetchTaskPayload(c.fetch_url, "task-ct");
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().Is(platform::http::ErrServerStatus()), c.server_failed);
    }
    // Only the redirect case uses two proxy connections: the forwarded request home, then a tunnel
    // to the foreign host.
    if (c.answers.size() == 2) {
      // Home as the coordinator's calls go, the foreign host through a
      // tunnel, and the connection token only to the coordinator.
      EXPECT_THAT(seen, StartsWith("GET http://coordinator.invalid:8080/v1/tasks/away HTTP/1.1\r\n"));
      const size_t tunnel = seen.find("CONNECT 11.22.33.44:80 HTTP/1.1\r\n");
      ASSERT_NE(tunnel, std::string::npos) << seen;
      // The token goes to the coordinator, before the tunnel opens, and never into the tunnel
      // after it.
      EXPECT_THAT(seen.substr(0, tunnel), HasSubstr("\r\nAuthorization: Bearer task-ct\r\n"));
      EXPECT_THAT(seen.substr(tunnel), ::testing::Not(HasSubstr("Authorization")));
    }
  }
}

// Keys are sorted. Duration, error and both token counts are always sent; status is "success" when
// Error is empty and "error" otherwise. Timings appear only when non-zero, loop fields only when
// LoopDetected is set, and a sampling config whenever one is present, even an empty one.
TEST_F(NodeTest, CompletionBodies) {
  struct Case {
    std::string name;
    CompletionReport report;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain success",
       {.NodeID = "node-1", .RequestID = "r1", .Model = "m", .ActualDurationMs = 1234, .InputTokens = 10,
        .OutputTokens = 20},
       R"({"actual_duration_ms":1234,"error":"","input_tokens":10,"model":"m","node_id":"node-1",)"
       R"("output_tokens":20,"request_id":"r1","status":"success"})"},
      {"success with timings",
       {.NodeID = "node-1", .RequestID = "r1", .Model = "m", .ActualDurationMs = 2000, .InputTokens = 5,
        .OutputTokens = 40, .TimeToFirstTokenMs = 150, .TokensPerSecond = 20.5},
       R"({"actual_duration_ms":2000,"error":"","input_tokens":5,"model":"m","node_id":"node-1",)"
       R"("output_tokens":40,"request_id":"r1","status":"success","time_to_first_token_ms":150,)"
       R"("tokens_per_second":20.5})"},
      {"loop stop",
       {.NodeID = "node-1", .RequestID = "r1", .Model = "m", .Error = "loop_detected: token_repeat",
        .ActualDurationMs = 900, .OutputTokens = 15, .TimeToFirstTokenMs = 0, .TokensPerSecond = 16.666666666666668,
        .LoopDetected = true, .LoopType = "token_repeat", .LoopPattern = "a<b>", .LoopTokensBeforeDetect = 15},
       R"({"actual_duration_ms":900,"error":"loop_detected: token_repeat","input_tokens":0,"loop_detected":true,)"
       R"("loop_pattern":"a\u003cb\u003e","loop_tokens_before_detect":15,"loop_type":"token_repeat","model":"m",)"
       R"("node_id":"node-1","output_tokens":15,"request_id":"r1","status":"error",)"
       R"("tokens_per_second":16.666666666666668})"},
      {"loop fields only with the flag",
       {.NodeID = "n", .RequestID = "r", .Model = "m", .Error = "boom", .LoopType = "x", .LoopPattern = "y",
        .LoopTokensBeforeDetect = 3},
       R"({"actual_duration_ms":0,"error":"boom","input_tokens":0,"model":"m","node_id":"n","output_tokens":0,)"
       R"("request_id":"r","status":"error"})"},
      {"empty sampling config is sent",
       {.NodeID = "n", .RequestID = "r", .Model = "m", .SamplingConfig = RawMap{}},
       R"({"actual_duration_ms":0,"error":"","input_tokens":0,"model":"m","node_id":"n","output_tokens":0,)"
       R"("request_id":"r","sampling_config":{},"status":"success"})"},
      {"sampling config keys sorted",
       {.NodeID = "n", .RequestID = "r", .Model = "m", .SamplingConfig = RawMap{{"top_p", "0.9"}, {"temp", "0.7"}}},
       R"({"actual_duration_ms":0,"error":"","input_tokens":0,"model":"m","node_id":"n","output_tokens":0,)"
       R"("request_id":"r","sampling_config":{"temp":0.7,"top_p":0.9},"status":"success"})"},
  };
  // One handler answers every case, so each report's body is read back as the latest request at
  // that path.
  srv.On("POST", "/v1/complete", Respond(200, "{}"));
  for (const auto& c : cases) {
    ASSERT_TRUE(client->ReportCompletion(ctx, c.report).has_value()) << c.name;
    EXPECT_EQ(lastBody("/v1/complete"), c.want) << c.name;
  }
}

TEST_F(NodeTest, CompletionAnswersCountAsDone) {
  // A 500 is retried like other calls, with four attempts and waits of 1, 2 and 4 seconds, yet the
  // report still counts as done.
  srv.On("POST", "/v1/complete", Respond(500, "broken"));
  EXPECT_TRUE(client->ReportCompletion(ctx, {.NodeID = "n", .RequestID = "r"}).has_value());
  EXPECT_EQ(srv.Count("/v1/complete"), 4u);
  EXPECT_EQ(*client.waits, (std::vector<testing::milliseconds>{seconds(1), seconds(2), seconds(4)}));

  // A 409 is final, adds one more request to the count, and also counts as done.
  srv.On("POST", "/v1/complete", Respond(409, "duplicate"));
  EXPECT_TRUE(client->ReportCompletion(ctx, {.NodeID = "n", .RequestID = "r"}).has_value());
  EXPECT_EQ(srv.Count("/v1/complete"), 5u);

  RecordedClient dead(DeadURL());
  auto refused = dead->ReportCompletion(ctx, {.NodeID = "n", .RequestID = "r"});
  ASSERT_FALSE(refused.has_value());
  // A transport failure is the one outcome returned as an error, and its text carries no "report"
  // prefix, starting directly with the method.
  EXPECT_THAT(refused.error().message(), StartsWith("Post \""));
  EXPECT_THAT(refused.error().message(), HasSubstr("connection refused"));
}

}  // namespace
}  // namespace quorvex::coordinator
