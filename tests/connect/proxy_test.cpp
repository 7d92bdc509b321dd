/*
 * Runs the local proxy end to end and checks what clients and the chat backend see. Most tests
 * start a RunningProxy against a fake Ollama, or also a fake coordinator for routing. They send
 * real HTTP requests and compare status, headers, body, the bodies Ollama received, and the log
 * text. The helpers below build the exact server-sent-event frames a streamed answer must contain,
 * and withFixedID masks the clock-based message id so whole streams compare as strings. SentCount
 * with endlessAnswer gives a backend that keeps writing until the proxy stops reading, so tests
 * can bound what was consumed. The lifecycle tests drive Proxy directly.
 */
#include "connect/proxy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connect/proxy_core.h"
#include "connect/request.h"
#include "connect/sse_writer.h"
#include "connect/test_support.h"
#include "debug/debug.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_ollama_chat.h"
#include "fakes/fake_server.h"
#include "platform/http_client.h"
#include "platform/io.h"
#include "platform/json.h"
#include "translate/translate.h"

namespace quorvex::connect {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using namespace testing;

// The local message id changes with the clock.
std::string withFixedID(const std::string& s) {
  // Compiled once and reused by every call. regex_replace swaps every match, so a body holding
  // several ids is fully masked; for example "msg_req_local_123" becomes "msg_ID".
  static const std::regex id("msg_req_local_[0-9]+");
  return std::regex_replace(s, id, "msg_ID");
}

// Expected message_start event: empty content, null stop_reason and zero usage, with the id
// already masked. Compare it only against output passed through withFixedID. Doubled braces are
// fmt escapes for literal JSON braces.
std::string startFrame(std::string_view model) {
  return frame("message_start",
               fmt::format(R"({{"type":"message_start","message":{{"id":"msg_ID","type":"message",)"
                           R"("role":"assistant","content":[],"model":"{}","stop_reason":null,)"
                           R"("usage":{{"input_tokens":0,"output_tokens":0}}}}}})",
                           model));
}
// The one text block a passthrough stream opens, always at index 0 and with empty text; deltas and
// the stop frame below use the same index.
const std::string kTextStart = frame(
    "content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
std::string textDelta(std::string_view text) {
  return frame("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":0,)"
                                                  R"("delta":{{"type":"text_delta","text":"{}"}}}})",
                                                  text));
}
// Closes block 0; a complete stream sends it before endFrames, while a cut stream never sends it.
const std::string kTextStop = frame("content_block_stop", R"({"type":"content_block_stop","index":0})");
// The fake Ollama's final line counts 3 prompt tokens.
std::string endFrames(int output_tokens) {
  // The two closing frames of a finished stream, message_delta then message_stop, joined in that
  // order. The stop reason is always end_turn here.
  return frame("message_delta",
               fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"end_turn"}},)"
                           R"("usage":{{"input_tokens":3,"output_tokens":{}}}}})",
                           output_tokens)) +
         frame("message_stop", R"({"type":"message_stop"})");
}
// The single frame a broken Ollama stream ends with, sent after whatever deltas already went out,
// in place of the stop and end frames.
const std::string kTruncated =
    errorFrame("server_error", "Local Ollama stream ended unexpectedly (missing final line)");

// A streamed request for a model other than the proxy's configured one. As RoutesByModel shows,
// the proxy sends such a request to local Ollama rather than the coordinator.
const std::string kLocalRequest =
    R"({"model":"qwen2.5:7b","messages":[{"role":"user","content":"hi"}],"stream":true})";

class ProxyTest : public ::testing::Test {
 protected:
  Logs logs;  // first: outlives the servers that log
  // Each test scripts this fake or replaces its /api/chat route outright with On.
  fakes::FakeServer ollama_server;
  // Built from ollama_server, so it must be declared after it.
  fakes::FakeOllamaChat ollama{ollama_server};
};

// Health answers every method with the same 15-byte JSON; any other path, even a near miss, is
// 404. Stop reports a normal shutdown as an ErrServerClosed error, not as success.
TEST_F(ProxyTest, HealthOtherPathsAndStartLines) {
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());
  for (std::string method : {"GET", "POST", "PUT", "DELETE"}) {
    // Only POST carries a body, the empty object, to show health ignores it.
    Answer a = send(proxy.URL() + "/health", method, method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, R"({"status":"ok"})");
    EXPECT_EQ(a.body.size(), 15u);
  }
  // Near misses: root, trailing slash, singular "message", an extra segment under /health, and a
  // different API path.
  for (std::string path : {"/", "/v1/messages/", "/v1/message", "/health/x", "/v1/complete"}) {
    EXPECT_EQ(send(proxy.URL() + path, "POST", kLocalRequest).status, 404) << path;
  }
  // Both startup lines name the loopback address with the port the proxy actually bound.
  std::string addr = fmt::format("127.0.0.1:{}", proxy.port());
  EXPECT_TRUE(logs.Has("quorvex proxy listening on " + addr + "\n"));
  EXPECT_TRUE(logs.Has("Point your tools at http://" + addr + "/v1/messages\n"));
  // Stop returns an expected-style result whose error side carries the shutdown.
  auto st = proxy.Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(http::ErrServerClosed()));
}

// Covers every answer decided before any event-stream byte is sent: method, body shape, the stream
// flag, Host and Origin checks, and passthrough failures before Ollama's first line. These answer
// plain text or JSON with their own status.
TEST_F(ProxyTest, AnswersBeforeTheStreamOpens) {
  // One script serves both rows that reach the fake, the whole-answer row and the streamed 404
  // row; the unreachable and bad-URL rows never touch it.
  ollama.Script({.status = 404, .body = R"({"error":"model \"qwen2.5:7b\" not found, try pulling it first"})"});
  const std::string plain = "text/plain; charset=utf-8";
  const std::string js = "application/json";
  const std::string invalid_json =
      R"({"error":{"type":"invalid_request_error","message":"Invalid JSON request body"}})";
  const std::string non_streaming =
      R"({"error":{"type":"invalid_request_error","message":"Non-streaming requests are not supported. Set \"stream\": true."}})";
  // Pinning the byte lengths makes any change to these fixed messages fail here, before the cases
  // run.
  ASSERT_EQ(invalid_json.size(), 80u);
  ASSERT_EQ(non_streaming.size(), 118u);
  // A port with no listener, so the proxy's call to Ollama fails with "connection refused".
  const std::string refused_url = fmt::format("http://127.0.0.1:{}", freePort());

  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ollama_url;  // "" for the fake
    int status;
    std::string content_type;
    std::string want_body;
    // Set where the OS error text after the URL varies; the body is then checked by prefix,
    // trailing newline and "connection refused".
    bool body_is_prefix = false;
  };
  // The Origin rows show the order of checks: a bad Origin on a GET gets 403, not 405. Loopback
  // Origin and Host pass through to the method check and so get 405.
  const std::vector<Case> cases = {
      {"GET", "GET", "", {}, "", 405, plain, "Method not allowed\n"},
      {"PUT", "PUT", kLocalRequest, {}, "", 405, plain, "Method not allowed\n"},
      {"not JSON", "POST", "hello", {}, "", 400, js, invalid_json},
      {"truncated JSON", "POST", R"({"model":"x")", {}, "", 400, js, invalid_json},
      {"array", "POST", "[1,2]", {}, "", 400, js, invalid_json},
      {"null", "POST", "null", {}, "", 400, js, invalid_json},
      {"string", "POST", R"("{}")", {}, "", 400, js, invalid_json},
      {"number", "POST", "12", {}, "", 400, js, invalid_json},
      {"empty body", "POST", "", {}, "", 400, js, invalid_json},
      // Answered whole, so the client sees the failure's own status and cause.
      {"stream false, local model", "POST",
       R"({"model":"qwen2.5:7b","messages":[{"role":"user","content":"hi"}],"stream":false})", {}, "", 404, js,
       R"({"type":"error","error":{"type":"not_found_error","message":)"
       R"("Ollama error: {\"error\":\"model \\\"qwen2.5:7b\\\" not found, try pulling it first\"}"}})"},
      {"stream a string", "POST", R"({"model":"qwen2.5:7b","stream":"true"})", {}, "", 400, js, non_streaming},
      {"stream a number", "POST", R"({"model":"claude-sonnet-4","stream":1})", {}, "", 400, js, non_streaming},
      {"stream an object", "POST", R"({"model":"claude-sonnet-4","stream":{}})", {}, "", 400, js, non_streaming},
      {"stream an array, model not a string", "POST", R"({"model":42,"stream":[]})", {}, "", 400, js,
       non_streaming},
      {"passthrough: not an Anthropic request", "POST", R"({"model":"qwen2.5:7b","messages":"hi","stream":true})", {}, "", 400,
       plain, "Failed to parse request\n"},
      {"passthrough: unusable Ollama URL", "POST", kLocalRequest, {}, "http://127.0.0.1:1/a b", 500, plain,
       "Failed to create Ollama request\n"},
      {"passthrough: Ollama unreachable", "POST", kLocalRequest, {}, refused_url, 502, plain,
       fmt::format("Local Ollama request failed: Post \"{}/api/chat\": ", refused_url), true},
      {"passthrough: Ollama answers 404", "POST", kLocalRequest, {}, "", 404, plain,
       "Ollama error: {\"error\":\"model \\\"qwen2.5:7b\\\" not found, try pulling it first\"}\n"},
      {"Host not loopback", "POST", kLocalRequest, {{"Host", "evil.example"}}, "", 403, plain, "Forbidden\n"},
      {"Host a loopback look-alike", "POST", kLocalRequest, {{"Host", "localhost.evil.example"}}, "", 403, plain,
       "Forbidden\n"},
      {"Origin not loopback", "POST", kLocalRequest, {{"Origin", "http://evil.example"}}, "", 403, plain,
       "Forbidden\n"},
      {"Origin null", "POST", kLocalRequest, {{"Origin", "null"}}, "", 403, plain, "Forbidden\n"},
      {"Origin checked before the method", "GET", "", {{"Origin", "https://evil.example"}}, "", 403, plain,
       "Forbidden\n"},
      {"loopback Origin and Host pass", "GET", "", {{"Origin", "http://localhost:3000"}, {"Host", "localhost"}}, "",
       405, plain, "Method not allowed\n"},
  };
  // A fresh proxy per row, because rows differ in the Ollama URL they point at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningProxy proxy("llama3.1:8b", c.ollama_url.empty() ? ollama_server.URL() : c.ollama_url);
    Answer a = send(proxy.URL() + "/v1/messages", c.method, c.body, c.headers);
    // An empty error means the HTTP exchange itself completed, so the status and body come from
    // the proxy.
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.Get("Content-Type"), c.content_type);
    // Only the plain-text answers are required to carry nosniff; the JSON ones are not checked for
    // it.
    if (c.content_type == plain) {
      EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
    }
    if (c.body_is_prefix) {
      EXPECT_TRUE(a.body.starts_with(c.want_body)) << a.body;
      EXPECT_TRUE(a.body.ends_with("\n")) << a.body;
      EXPECT_NE(a.body.find("connection refused"), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, c.want_body);
    }
  }
  // Only the rows that reached Ollama's stage asked it anything.
  EXPECT_EQ(ollama.Bodies().size(), 2u);
}

// Ollama's failure status reaches the client as it is, in both answer
// forms: coding tools retry a 5xx but not a 4xx, so a model that is not
// pulled must not come back as the proxy's 502. A status that cannot carry
// the message is the proxy's 502.
TEST_F(ProxyTest, OllamaFailureStatusReachesTheClient) {
  // 10 KiB, longer than the 4096 characters the proxy keeps, so the 503 row expects the first 4096
  // followed by "... (truncated)".
  const std::string long_body(10 * 1024, 'x');
  const std::string not_found = R"({"error":"model \"qwen2.5:7b\" not found, try pulling it first"})";
  // Each row names Ollama's status, the status the client must get, and the error type for the
  // whole-answer form.
  struct Case {
    int ollama_status;
    std::string body;
    int status;
    std::string type;       // of the whole answer's error object
    std::string want_body;  // after "Ollama error: "
  };
  // The 1xx, 204, 206 and 304 rows cannot carry the message as that status and become 502
  // server_error. The Ollama body is still quoted when it has one, as "partial" shows.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid options"})", 400, "invalid_request_error", R"({"error":"invalid options"})"},
      {401, "unauthorized", 401, "authentication_error", "unauthorized"},
      {403, "forbidden", 403, "permission_error", "forbidden"},
      {404, not_found, 404, "not_found_error", not_found},
      {413, "too large", 413, "request_too_large", "too large"},
      {429, "busy", 429, "rate_limit_error", "busy"},
      {500, "boom", 500, "server_error", "boom"},
      {503, long_body, 503, "overloaded_error", long_body.substr(0, 4096) + "... (truncated)"},
      {101, "", 502, "server_error", ""},
      {204, "", 502, "server_error", ""},
      {206, "partial", 502, "server_error", "partial"},
      {304, "", 502, "server_error", ""},
  };
  // No "stream" member, so the proxy collects the answer and replies with one JSON object.
  const std::string whole_request = R"({"model":"qwen2.5:7b","messages":[{"role":"user","content":"hi"}]})";
  // One proxy serves every row in both forms; a re-scripted fake is the only change between
  // requests.
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());
  for (const auto& c : cases) {
    for (bool stream : {true, false}) {
      SCOPED_TRACE(fmt::format("Ollama {}, {}", c.ollama_status, stream ? "streamed" : "whole"));
      // A Logs made inside the loop, so the count of 1 below refers to this one request's failure
      // line.
      Logs case_logs;
      ollama.Script({.status = c.ollama_status, .body = c.body});
      Answer a = send(proxy.URL() + "/v1/messages", "POST", stream ? kLocalRequest : whole_request);
      EXPECT_EQ(a.error, "");
      EXPECT_EQ(a.status, c.status);
      const std::string message = "Ollama error: " + c.want_body;
      // A streamed request that fails before Ollama's first line has no stream open yet, so it is
      // answered in plain text.
      if (stream) {
        EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.body, message + "\n");
      } else {
        EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
        // QuoteString JSON-escapes the message, which the 404 row needs because Ollama's body
        // holds quotes.
        EXPECT_EQ(a.body, fmt::format(R"({{"type":"error","error":{{"type":"{}","message":{}}}}})", c.type,
                                      platform::json::QuoteString(message)));
      }
      EXPECT_EQ(case_logs.Count(fmt::format("Request failed with status {}: Ollama error: ", c.status)), 1u)
          << case_logs.text();
    }
  }
}

// A request without "stream", or with a null or false one, is run as usual
// and answered with one message object, or with the error object and the
// status that fits the failure.
TEST_F(ProxyTest, PassthroughAnswersWholeWhenNoStreamIsAskedFor) {
  const std::string refused_url = fmt::format("http://127.0.0.1:{}", freePort());
  const std::string text_request = R"({"model":"qwen2.5:7b","messages":[{"role":"user","content":"hi"}]})";
  const std::string false_request =
      R"({"model":"qwen2.5:7b","messages":[{"role":"user","content":"hi"}],"stream":false})";
  const std::string tools_request =
      R"({"model":"qwen2.5:7b","stream":null,"tools":[{"name":"ls","input_schema":{}}],)"
      R"("messages":[{"role":"user","content":"list"}]})";
  // content is inserted raw and may be several blocks joined by commas, as the tool row passes.
  auto message = [](std::string_view content, std::string_view stop_reason, int out) {
    return fmt::format(R"({{"id":"msg_ID","type":"message","role":"assistant","model":"qwen2.5:7b","content":[{}],)"
                       R"("stop_reason":"{}","stop_sequence":null,"usage":{{"input_tokens":3,"output_tokens":{}}}}})",
                       content, stop_reason, out);
  };
  // msg is inserted raw, so callers pass it JSON-escaped; the unreachable rows write \" around the
  // URL.
  auto error = [](std::string_view type, std::string_view msg) {
    return fmt::format(R"({{"type":"error","error":{{"type":"{}","message":"{}"}}}})", type, msg);
  };
  struct Case {
    std::string name;
    std::string body;
    fakes::ChatScript ollama;
    std::string ollama_url;  // "" for the fake
    int status;
    std::string want;       // with the id fixed; "*" stands for any text
    std::string log;        // a line logged once, or ""
  };
  // The rows cover text, a tool call, an unreachable Ollama, an Ollama 404, a stream cut before
  // its final line, and a body that is not a messages request. Here the cut stream and the bad
  // body get JSON error objects (502 and 400) instead of event frames or plain text. The tool
  // answer starts with an empty text block before the tool_use block.
  const std::vector<Case> cases = {
      {"text", text_request, {.lines = {fakes::ChatLine("Hel"), fakes::ChatLine("lo"), fakes::ChatDoneLine(2)}}, "",
       200, message(R"({"type":"text","text":"Hello"})", "end_turn", 2), ""},
      {"text, stream false", false_request,
       {.lines = {fakes::ChatLine("Hel"), fakes::ChatLine("lo"), fakes::ChatDoneLine(2)}}, "", 200,
       message(R"({"type":"text","text":"Hello"})", "end_turn", 2), ""},
      {"tool call, stream null", tools_request,
       {.lines = {fakes::ChatToolLine("ls", R"({"path":"."})"), fakes::ChatDoneLine(1)}}, "", 200,
       message(R"({"type":"text","text":""},{"type":"tool_use","id":"toolu_ID","name":"ls","input":{"path":"."}})",
               "tool_use", 1),
       ""},
      {"Ollama unreachable", text_request, {}, refused_url, 502,
       error("server_error", fmt::format(R"(Local Ollama request failed: Post \"{}/api/chat\": *)", refused_url)),
       "Request failed with status 502: Local Ollama request failed: "},
      {"Ollama unreachable, stream false", false_request, {}, refused_url, 502,
       error("server_error", fmt::format(R"(Local Ollama request failed: Post \"{}/api/chat\": *)", refused_url)),
       "Request failed with status 502: Local Ollama request failed: "},
      {"Ollama answers 404", text_request, {.status = 404, .body = "no such model"}, "", 404,
       error("not_found_error", "Ollama error: no such model"),
       "Request failed with status 404: Ollama error: no such model"},
      {"stream cut after some text", text_request, {.lines = {fakes::ChatLine("Hel")}}, "", 502,
       error("server_error", "Local Ollama stream ended unexpectedly (missing final line)"),
       "Local passthrough failed: Local Ollama stream ended unexpectedly (missing final line)"},
      {"not an Anthropic request", R"({"model":"qwen2.5:7b","messages":"hi"})", {}, "", 400,
       error("invalid_request_error", "Failed to parse request"), "Request failed with status 400: Failed to parse request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs case_logs;
    // Scripted before the proxy starts. The unreachable rows leave an empty script because the
    // fake is never called.
    ollama.Script(c.ollama);
    RunningProxy proxy("llama3.1:8b", c.ollama_url.empty() ? ollama_server.URL() : c.ollama_url);
    Answer a = send(proxy.URL() + "/v1/messages", "POST", c.body);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    // Tool ids are 24 random hex digits, so they are masked as well as the message id.
    std::string got = std::regex_replace(withFixedID(a.body), std::regex("toolu_[0-9a-f]{24}"), "toolu_ID");
    // "*" splits want into a prefix and a suffix. The unreachable rows must start with the error
    // up to the URL and end with the closing quote and braces, whatever the OS error text in
    // between.
    if (size_t star = c.want.find('*'); star != std::string::npos) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, star))) << got;
      EXPECT_TRUE(got.ends_with(c.want.substr(star + 1))) << got;
      EXPECT_NE(got.find("connection refused"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    if (!c.log.empty()) {
      EXPECT_EQ(case_logs.Count(c.log), 1u) << case_logs.text();
    }
  }
}

// Host is not checked on /health, unlike /v1/messages, where the same Host gets 403.
TEST_F(ProxyTest, HealthStaysOpenToOtherHosts) {
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());
  Answer a = send(proxy.URL() + "/health", "GET", "", {{"Host", "evil.example"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"status":"ok"})");
}

// Rows show the routing. A model other than the configured one that is not a claude- name goes
// local. A claude- name, a missing or non-string model, or the configured model itself goes to the
// coordinator as the configured model. "network:X" goes to the coordinator as X. An empty
// configured model acts as llama3.1:8b.
TEST_F(ProxyTest, RoutesByModel) {
  // Only local rows use this script; the others must leave Ollama's request count unchanged.
  ollama.Script({.lines = {fakes::ChatLine("ok"), fakes::ChatDoneLine(1)}});
  fakes::FakeServer coordinator_server;
  fakes::FakeCoordinator coordinator(coordinator_server);
  coordinator.SetNodes({"node-a"});
  // One client reused by every row's proxy, so the fake's route list grows across rows.
  auto client = coordinator::NewClient(coordinator.URL(), "user-token");
  struct Case {
    std::string configured;
    std::string model_member;  // the "model" member, or "" for none
    bool local;
    std::string network_model;  // what the coordinator is asked for
    std::string log_line;       // expected, or "" for neither routing line
  };
  const std::vector<Case> cases = {
      {"llama3.1:8b", R"("model":"qwen2.5:7b",)", true, "", "Passthrough to local Ollama: model=\"qwen2.5:7b\"\n"},
      {"llama3.1:8b", R"("model":"claude-sonnet-4",)", false, "llama3.1:8b",
       "Normalizing requested model \"claude-sonnet-4\" -> \"llama3.1:8b\"\n"},
      {"llama3.1:8b", R"("model":"llama3.1:8b",)", false, "llama3.1:8b", ""},
      {"llama3.1:8b", "", false, "llama3.1:8b", ""},
      {"llama3.1:8b", R"("model":42,)", false, "llama3.1:8b", ""},
      {"llama3.1:8b", R"("model":"network:qwen2.5:7b",)", false, "qwen2.5:7b",
       "Normalizing requested model \"network:qwen2.5:7b\" -> \"qwen2.5:7b\"\n"},
      {"llama3.1:8b", R"("model":"network:",)", false, "", "Normalizing requested model \"network:\" -> \"\"\n"},
      {"qwen2.5:7b", R"("model":"qwen2.5:7b",)", false, "qwen2.5:7b", ""},
      {"qwen2.5:7b", R"("model":"llama3.1:8b",)", true, "", "Passthrough to local Ollama: model=\"llama3.1:8b\"\n"},
      {"", R"("model":"claude-3-haiku",)", false, "llama3.1:8b",
       "Normalizing requested model \"claude-3-haiku\" -> \"llama3.1:8b\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " / " + c.model_member);
    Logs case_logs;
    RunningProxy proxy({.model = c.configured, .ollama_url = ollama_server.URL(), .coordinator = client});
    // Both fakes keep their records across rows, so each row compares against the counts taken
    // just before its request.
    size_t asked = ollama.Bodies().size();
    size_t routed = coordinator.Routes().size();
    Answer a = send(proxy.URL() + "/v1/messages", "POST",
                    "{" + c.model_member + R"("messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-cache");
    EXPECT_TRUE(a.body.ends_with(frame("message_stop", R"({"type":"message_stop"})"))) << a.body;
    if (c.local) {
      EXPECT_EQ(ollama.Bodies().size(), asked + 1);
      EXPECT_EQ(coordinator.Routes().size(), routed);
    } else {
      EXPECT_EQ(ollama.Bodies().size(), asked);
      auto routes = coordinator.Routes();
      ASSERT_EQ(routes.size(), routed + 1);
      // The coordinator must be asked for the chosen model, and the forwarded payload must carry
      // that same model member.
      EXPECT_EQ(routes.back().model, c.network_model);
      EXPECT_NE(routes.back().payload.find(R"("model":")" + c.network_model + R"(")"), std::string::npos)
          << routes.back().payload;
    }
    (void)proxy.Stop();
    std::string text = case_logs.text();
    // An empty log_line means neither the passthrough nor the normalizing line may appear for this
    // request.
    if (c.log_line.empty()) {
      EXPECT_EQ(text.find("Passthrough to local Ollama"), std::string::npos) << text;
      EXPECT_EQ(text.find("Normalizing requested model"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
    }
  }
}

TEST_F(ProxyTest, DebugLinesDescribeTheIncomingRequest) {
  const std::string body = R"({"model":"claude-sonnet-4","messages":[{"role":"user","content":"hi"}],"stream":true})";
  // Level 2 enables the three debug lines checked below; it is put back to 0 after the proxy
  // stops, so later tests log normally.
  debug::SetLevelForTest(2);
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());
  Answer a = send(proxy.URL() + "/v1/messages", "POST", body);
  (void)proxy.Stop();
  debug::SetLevelForTest(0);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(logs.Has(
      fmt::format("[DEBUG] connect: incoming /v1/messages hint_model=\"claude-sonnet-4\" bytes={}\n", body.size())));
  EXPECT_TRUE(logs.Has("[DEBUG] connect <- client: model=\"claude-sonnet-4\" messages=1"));
  // The \\n is a literal backslash-n in the log line, so the payload header and the body stay on
  // one log line.
  EXPECT_TRUE(logs.Has(fmt::format("[DEBUG] connect <- client: full payload ({} bytes):\\n{}", body.size(), body)));
}

TEST_F(ProxyTest, PassthroughStreamsEachEventAsOllamaSendsIt) {
  // hold_after = 2 makes the fake stop after its second line until Release, so the test can see
  // what the proxy sent while it waits.
  ollama.Script({.lines = {fakes::ChatLine("Hel"), fakes::ChatLine("lo <b>"), fakes::ChatDoneLine(7)},
                 .hold_after = 2});
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());

  http::Client client({.timeout = 20s});
  auto resp = client.Post(platform::Context(), proxy.URL() + "/v1/messages", "application/json", kLocalRequest);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->headers().Get("Content-Type"), "text/event-stream");

  // Both deltas arrive while Ollama still holds back its final line.
  std::string got;
  const std::string second = textDelta(R"(lo \u003cb\u003e)");
  ASSERT_TRUE(readUntil(**resp, got, second)) << got;
  ASSERT_TRUE(ollama.WaitHolding());
  EXPECT_EQ(withFixedID(got), startFrame("qwen2.5:7b") + kTextStart + textDelta("Hel") + second);

  ollama.Release();
  auto rest = platform::ReadAll(**resp);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(*rest, kTextStop + endFrames(7));
  // The real id, before masking, ends in at least 18 digits.
  EXPECT_TRUE(std::regex_search(got, std::regex(R"("id":"msg_req_local_[0-9]{18,}")"))) << got;

  ASSERT_EQ(ollama.Bodies().size(), 1u);
  // The proxy forwards the request with stream kept true and adds options and think:false. Any
  // change to what it sends Ollama shows up here.
  EXPECT_EQ(ollama.Bodies()[0],
            R"({"model":"qwen2.5:7b","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("options":{"num_predict":16384,"repeat_penalty":1.1},"think":false})");
  EXPECT_TRUE(logs.Has("Passthrough to local Ollama: model=\"qwen2.5:7b\"\n"));
}

// Calls proxyCore directly with a RecordingResponse, which keeps each write apart, so the grouping
// of events into writes can be checked.
TEST_F(ProxyTest, PassthroughSendsTheEventsOfOneReadInOneWrite) {
  // The whole answer in one write of the fake, so the proxy reads it at once.
  std::string lines;
  for (const char* t : {"a", "b", "c", "d"}) lines += fakes::ChatLine(t) + "\n";
  lines += fakes::ChatDoneLine(4) + "\n";
  // Replaces the scripted route with one canned body, sent in a single write.
  ollama_server.On("POST", "/api/chat", fakes::Respond(200, lines, "application/x-ndjson"));
  proxyCore core({.model = "llama3.1:8b", .ollama_url = ollama_server.URL()});

  // A cancellable context stands for the client's connection; the request uses the same context.
  platform::Context client = platform::Context().WithCancel();
  RecordingResponse resp(client);
  http::ServerRequest req;
  req.ctx = client;
  // decodeRequestTable must accept the request before the passthrough can run on its table.
  auto table = decodeRequestTable(kLocalRequest);
  ASSERT_TRUE(table.has_value());
  core.handleLocalPassthrough(resp, req, *table, "qwen2.5:7b");

  const std::string deltas = kTextStart + textDelta("a") + textDelta("b") + textDelta("c") + textDelta("d");
  const std::string all = startFrame("qwen2.5:7b") + deltas + kTextStop + endFrames(4);
  std::string joined;
  for (const auto& w : resp.writes()) joined += w;
  EXPECT_EQ(withFixedID(joined), all);
  // The start events before the first read, then the eight events of the
  // one read together.
  ASSERT_EQ(resp.writes().size(), 2u);
  EXPECT_EQ(resp.writes()[1], deltas + kTextStop + endFrames(4));
}

TEST_F(ProxyTest, PassthroughKeepsItsOllamaConnectionWarm) {
  std::mutex mu;
  // Each request records its remote address. Four sequential requests from a single address mean
  // the proxy reused one connection to Ollama.
  std::set<std::string> peers;  // one client address per connection
  const auto answer = fakes::Respond(200, fakes::ChatLine("a") + "\n" + fakes::ChatDoneLine(1) + "\n");
  ollama_server.On("POST", "/api/chat", [&](http::ResponseWriter& w, http::ServerRequest& r) {
    {
      std::lock_guard lk(mu);
      peers.insert(r.remote_addr);
    }
    answer(w, r);
  });
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());
  for (int i = 0; i < 4; ++i) {
    Answer a = send(proxy.URL() + "/v1/messages", "POST", kLocalRequest);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.ends_with(endFrames(1))) << a.body;
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(ProxyTest, ClientLeavingMidStreamClosesTheOllamaCall) {
  // The fake holds after the first line, so the stream stays open and only the client's leaving
  // can end it.
  ollama.Script({.lines = {fakes::ChatLine("first"), fakes::ChatDoneLine(2)}, .hold_after = 1});
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());

  http::Client client({.timeout = 20s});
  auto resp = client.Post(platform::Context(), proxy.URL() + "/v1/messages", "application/json", kLocalRequest);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  std::string got;
  ASSERT_TRUE(readUntil(**resp, got, textDelta("first"))) << got;
  ASSERT_TRUE(ollama.WaitHolding());
  // Before the client goes, the proxy's call to Ollama is still open; this rules out the call
  // closing on its own.
  EXPECT_FALSE(ollama.ClientClosed());

  (*resp)->Close();
  // The proxy notices the client without writing (the bound is generous:
  // Ollama itself holds the stream open until then).
  EXPECT_TRUE(ollama.WaitClientClosed(10s));
}

// Every way the stream can break after the first delta ends with the same truncated error frame.
// An error line, an undecodable line or a line of the wrong shape also ends it, even when a final
// line follows.
TEST_F(ProxyTest, CutOllamaStreamEndsWithOneServerError) {
  using End = fakes::ChatScript::End;
  struct Case {
    std::string name;
    std::vector<std::string> rest;  // after the line "a"
    End end;
    std::string want_tail;  // after the delta of "a"
  };
  const std::vector<Case> cases = {
      {"closed before the final line", {}, End::kClose, kTruncated},
      {"connection reset", {}, End::kReset, kTruncated},
      {"error line", {R"({"error":"model runner crashed"})"}, End::kClose, kTruncated},
      {"undecodable line", {"{oops}", fakes::ChatDoneLine(1)}, End::kClose, kTruncated},
      {"line of the wrong shape", {R"({"done":"yes"})", fakes::ChatDoneLine(1)}, End::kClose, kTruncated},
      {"complete", {fakes::ChatDoneLine(1)}, End::kClose, kTextStop + endFrames(1)},
  };
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());
  http::Client client({.timeout = 20s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts with "a", so the first delta is always the same and can be read before
    // Release.
    std::vector<std::string> lines = {fakes::ChatLine("a")};
    lines.insert(lines.end(), c.rest.begin(), c.rest.end());
    // Held after "a" until the client has it: a reset may drop bytes that
    // were not read yet.
    ollama.Script({.lines = lines, .hold_after = 1, .end = c.end});
    auto resp = client.Post(platform::Context(), proxy.URL() + "/v1/messages", "application/json", kLocalRequest);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    std::string got;
    ASSERT_TRUE(readUntil(**resp, got, textDelta("a"))) << got;
    EXPECT_EQ(withFixedID(got), startFrame("qwen2.5:7b") + kTextStart + textDelta("a"));
    ollama.Release();
    auto rest = platform::ReadAll(**resp);
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    // A complete row must end with the normal stop and end frames; every other row ends with the
    // truncated error frame only.
    EXPECT_EQ(*rest, c.want_tail);
  }
}

// What a hostile Ollama sent before the proxy stopped reading, known once
// its handler has ended.
struct SentCount {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; the sum of what the handler's successful writes carried.
  size_t bytes = 0;
  // Set once, by End, when the handler returns.
  bool ended = false;

  void Add(size_t n) {
    std::lock_guard lk(mu);
    // Add does not notify, since Wait waits only for ended.
    bytes += n;
  }
  void End() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
  // The total once the handler ended; nullopt when it did not in time.
  std::optional<size_t> Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    // The predicate covers End running before Wait and spurious wakeups; a timeout yields nullopt.
    if (!cv.wait_for(lk, timeout, [&] { return ended; })) return std::nullopt;
    return bytes;
  }
};

// Sends head, then pieces of fill until a write fails or `most` bytes went.
fakes::Route endlessAnswer(std::shared_ptr<SentCount> sent, std::string head, std::string fill, size_t most) {
  // Captured by copy; the shared_ptr keeps SentCount alive if the handler is still writing after
  // the test moves on.
  return [=](http::ResponseWriter& w, http::ServerRequest&) {
    w.Header().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    // If the head write fails, the fill loop is skipped, but End still runs.
    if (w.WriteFlush(head)) {
      sent->Add(head.size());
      // Stops at the first failed write, or once total reaches most; each full fill adds
      // fill.size() to both total and the count.
      for (size_t total = head.size(); total < most && w.WriteFlush(fill); total += fill.size()) sent->Add(fill.size());
    }
    sent->End();
  };
}

TEST_F(ProxyTest, OverlongOllamaLineEndsTheStreamNearTheLimit) {
  // The proxy's bound on one Ollama line, used below as the measure of what it may read before
  // giving up.
  constexpr size_t kLimit = translate::kMaxOllamaLine;
  struct Case {
    std::string name;
    std::string head;
    char fill;
    std::string want_before_error;  // after the start events
  };
  // The first two rows never finish their first value (an open string, endless nesting). The third
  // sends a good line first, so its text block and delta come before the error.
  const std::vector<Case> cases = {
      {"endless string", R"({"model":"m","message":{"role":"assistant","content":")", 'a', ""},
       {"endless nesting", "", '[', ""},
       {"endless value after a good line", fakes::ChatLine("ok") + "\n" + R"({"message":{"content":")", 'b',
        kTextStart + textDelta("ok")},
  };
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::make_shared<SentCount>();
    // The fake would send up to 8 times the limit if the proxy kept reading, so stopping near the
    // limit is measurable.
    ollama_server.On("POST", "/api/chat", endlessAnswer(sent, c.head, std::string(64 * 1024, c.fill), 8 * kLimit));
    Answer a = send(proxy.URL() + "/v1/messages", "POST", kLocalRequest);
    // The stream had already opened with 200, so the overlong line is reported as an error frame
    // inside it.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(withFixedID(a.body),
              startFrame("qwen2.5:7b") + c.want_before_error +
                  errorFrame("server_error", "Local Ollama stream: json: value longer than the limit of 16777216 bytes"));
    // The handler ends only when a write fails, so a value here means the proxy stopped reading
    // and closed the connection.
    auto total = sent->Wait(10s);
    ASSERT_TRUE(total.has_value());
    // The limit plus what the sockets and the transfer hold on the way.
    EXPECT_LT(*total, kLimit + 16 * 1024 * 1024);
    // The same message the error frame carries is logged.
    EXPECT_TRUE(logs.Has("Local Ollama stream: json: value longer than the limit of 16777216 bytes\n"));
  }
}

// With a limit of 1 << 40 bytes and ordinary short lines, only the client's leaving can stop the
// fake.
TEST_F(ProxyTest, ClientLeavingStopsTheReadingOfAnEndlessStream) {
  auto sent = std::make_shared<SentCount>();
  std::string lines;
  // 64 small lines per write, each giving a delta of "x".
  for (int i = 0; i < 64; ++i) lines += fakes::ChatLine("x") + "\n";
  ollama_server.On("POST", "/api/chat", endlessAnswer(sent, "", lines, size_t{1} << 40));
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());

  http::Client client({.timeout = 20s});
  auto resp = client.Post(platform::Context(), proxy.URL() + "/v1/messages", "application/json", kLocalRequest);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  std::string got;
  ASSERT_TRUE(readUntil(**resp, got, textDelta("x"))) << got;
  (*resp)->Close();
  // The handler ends only on a failed write, so this shows the proxy closed its Ollama call.
  EXPECT_TRUE(sent->Wait(10s).has_value()) << "Ollama is still being read after the client left";
}

// A whole answer that the budget of collected answers cannot hold is
// answered at once, as an overloaded API answers: with room for its first
// words only, its Ollama stream is no longer read once they are; with no
// room at all, Ollama is never asked.
TEST_F(ProxyTest, WholeAnswerOverTheSharedBudgetEndsAtOnce) {
  // room is what is left free in the shared budget; asked says whether Ollama should be called at
  // all.
  struct Case {
    const char* name;
    uint64_t room;
    bool asked;
  } cases[] = {
      {"room for the first words", 80 * 1024, true},
      {"no room", 1024, false},
  };
  std::string lines;
  // 64 lines of 1 KiB of text per write, so the answer quickly outgrows the room it is given.
  for (int i = 0; i < 64; ++i) lines += fakes::ChatLine(std::string(1024, 'x')) + "\n";
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs case_logs;
    // The process-wide budget, shared with any other answer being collected at the same time.
    platform::ByteBudget& budget = CollectedAnswers();
    // Takes all but room bytes of what is free; with room 1024 only 1024 bytes remain for this
    // answer.
    const uint64_t taken = budget.Limit() - budget.Held() - c.room;
    ASSERT_TRUE(budget.Take(taken));
    // Gives the bytes back when the iteration ends, even if an ASSERT returns early, so later rows
    // and tests see the full budget.
    struct GiveBack {
      platform::ByteBudget& b;
      uint64_t n;
      ~GiveBack() { b.Give(n); }
    } give_back{budget, taken};

    auto sent = std::make_shared<SentCount>();
    // Counted before the route is set, to show the no-room row never calls Ollama.
    const size_t asked_before = ollama_server.Count("/api/chat");
    ollama_server.On("POST", "/api/chat", endlessAnswer(sent, "", lines, size_t{1} << 40));
    Answer a = send(proxy.URL() + "/v1/messages", "POST",
                    R"({"model":"qwen2.5:7b","messages":[{"role":"user","content":"hi"}]})");
    // The whole-answer form fails as overloaded (529) with a JSON error, in both rows.
    EXPECT_EQ(a.status, 529);
    EXPECT_EQ(a.body, R"({"type":"error","error":{"type":"overloaded_error",)"
                      R"("message":"answers being collected too large: over the limit of 256 MiB"}})");
    if (c.asked) {
      EXPECT_TRUE(sent->Wait(10s).has_value()) << "Ollama is still being read after the answer failed";
    } else {
      EXPECT_EQ(ollama_server.Count("/api/chat"), asked_before);
    }
    EXPECT_EQ(case_logs.Count("Request failed with status 529: answers being collected too large"), 1u)
        << case_logs.text();
    // Logged as one request failure, not also as a passthrough failure.
    EXPECT_FALSE(case_logs.Has("Local passthrough failed")) << case_logs.text();
  }
}

// Rows: a non-empty or null tools member with a text-only answer warns. An empty tools array, a
// missing member, or an answer with a tool call does not.
TEST_F(ProxyTest, WarnsWhenToolsGetATextOnlyAnswer) {
  struct Case {
    std::string tools_member;
    std::vector<std::string> lines;
    bool warn;
  };
  const std::vector<Case> cases = {
      {R"("tools":[{"name":"ls","input_schema":{}}],)", {fakes::ChatLine("text"), fakes::ChatDoneLine(1)}, true},
      {R"("tools":[],)", {fakes::ChatLine("text"), fakes::ChatDoneLine(1)}, false},
      {R"("tools":null,)", {fakes::ChatLine("text"), fakes::ChatDoneLine(1)}, true},
      {R"("tools":[{"name":"ls","input_schema":{}}],)",
       {fakes::ChatToolLine("ls", R"({"path":"."})"), fakes::ChatDoneLine(1)},
       false},
      {"", {fakes::ChatLine("text"), fakes::ChatDoneLine(1)}, false},
  };
  RunningProxy proxy("llama3.1:8b", ollama_server.URL());
  // Matched exactly, including the em dash and trailing newline.
  const std::string warn =
      "[WARN] Local model \"qwen2.5:7b\" responded with text only (no tool calls) — model may not support "
      "function calling\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tools_member);
    Logs case_logs;
    ollama.Script({.lines = c.lines});
    Answer a = send(proxy.URL() + "/v1/messages", "POST",
                    "{" + c.tools_member + R"("model":"qwen2.5:7b","messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.ends_with(frame("message_stop", R"({"type":"message_stop"})"))) << a.body;
    EXPECT_EQ(case_logs.Has(warn), c.warn) << case_logs.text();
  }
}

// A Shutdown called before ListenAndServe is kept, so ListenAndServe returns ErrServerClosed at
// once instead of serving.
TEST(ProxyLifecycle, ShutdownBeforeServingIsNotLost) {
  Proxy proxy;
  proxy.ListenAddr = fmt::format("127.0.0.1:{}", freePort());
  proxy.Shutdown(1s);
  auto st = proxy.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(http::ErrServerClosed()));
}

TEST(ProxyLifecycle, BusyAddressFailsAtOnce) {
  // The fake already holds this port, so the proxy cannot listen on it.
  fakes::FakeServer taken;
  Proxy proxy;
  proxy.ListenAddr = fmt::format("127.0.0.1:{}", taken.Port());
  // Returns the listen failure without blocking; the error is not ErrServerClosed, so callers can
  // tell it from a normal shutdown.
  auto st = proxy.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Is(http::ErrServerClosed()));
}

}  // namespace
}  // namespace quorvex::connect
