#include "connect/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "connect/debug_log.h"
#include "connect/proxy_core.h"
#include "debug/debug.h"
#include "platform/gofmt.h"
#include "ollama/client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "translate/translate.h"

namespace quorvex::connect {

namespace http = platform::http;
namespace json = platform::json;
using platform::Logf;
using platform::Quote;

namespace {

constexpr std::string_view kInvalidJSONBody =
    R"({"error":{"type":"invalid_request_error","message":"Invalid JSON request body"}})";
// For a "stream" that is no boolean: neither answer form was asked for.
constexpr std::string_view kNonStreamingBody =
    R"({"error":{"type":"invalid_request_error","message":"Non-streaming requests are not supported. Set \"stream\": true."}})";

// Every failure the proxy answers is told once in the log, with its cause:
// a coding tool may show the user only a retry or a generic message.
void logFailure(int status, std::string_view message) {
  Logf("Request failed with status {}: {}", status, message);
}

// The error type of a whole answer's error object, by its status: the
// Messages API's own type where it has one for the status (clients branch
// on it: a 429 is waited out, a 401 sends the user to their key), a
// request error for the other 4xx, and the upstream's failure for the rest.
std::string_view errorTypeFor(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 503:
      return "overloaded_error";
    default:
      return status >= 400 && status < 500 ? "invalid_request_error" : "server_error";
  }
}

// A failure before any event: plain text for a stream (what streaming
// clients have always read), the API's error object for a whole answer.
void failEarly(http::ResponseWriter& w, bool stream, int status, std::string_view message) {
  logFailure(status, message);
  if (stream) return http::PlainError(w, status, message);
  writeErrorJSON(w, status, errorTypeFor(status), message);
}

// Ollama's failure status reaches the client as it is: coding tools retry a
// 5xx but not a 4xx, so a model that is not pulled (404) is told at once
// rather than after every retry. A status that cannot carry the message
// (1xx, another 2xx, 3xx) is the proxy's 502.
int statusForOllama(int status) { return status >= 400 && status <= 599 ? status : 502; }

void writeJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void handleHealth(http::ResponseWriter& w, http::ServerRequest&) { writeJSON(w, 200, R"({"status":"ok"})"); }

// A page in a browser may reach a loopback port too (cross-site POST, DNS
// rebinding); only local tools are served.
bool fromLocalClient(const http::ServerRequest& r) {
  if (!http::IsLoopbackHost(r.host)) return false;
  return !r.headers.Has("Origin") || http::IsLoopbackOrigin(r.headers.Get("Origin"));
}

bool thinkingEnabled(const RequestTable& table) {
  auto it = table.find("thinking");
  if (it == table.end()) return false;
  auto reader = json::ObjectReader::Parse(it->second);
  if (!reader) return false;
  std::string type;
  reader->Str("type", &type);
  return reader->status() && type == "enabled";
}

// The Ollama answer as the passthrough reads it. The events of the lines
// already read leave in one write just before the next read, which may
// block: a read that brought many lines costs one write, and no event waits
// for a later line. Once the client has left nothing more is read.
class batchingReader final : public platform::Reader {
 public:
  batchingReader(platform::Reader& in, sseWriter& sse, const platform::Context& client)
      : in_(in), sse_(sse), client_(client) {}

  std::string& batch() { return batch_; }

  platform::Result<size_t> Read(char* buf, size_t n) override {
    Flush();
    if (auto why = client_.Err()) return platform::Fail(*why);
    // A gathered answer that has failed takes nothing more.
    if (sse_.Failed()) return platform::Fail("answer failed");
    return in_.Read(buf, n);
  }

  void Flush() {
    if (batch_.empty()) return;
    sse_.WriteRaw(batch_);
    batch_.clear();
  }

 private:
  platform::Reader& in_;
  sseWriter& sse_;
  const platform::Context& client_;
  std::string batch_;
};

// The request as the passthrough sends it: the client's members with its
// model and the default max_tokens, read as the record is read from a body
// whose members come in key order (the last of the keys that match by case
// wins). The table is released once the record holds what it needs.
std::optional<translate::AnthropicRequest> localRequest(RequestTable table, const std::string& model) {
  table.insert_or_assign("model", json::QuoteString(model));
  applyDefaultMaxTokens(table);
  std::vector<json::Member> members;
  members.reserve(table.size());
  for (const auto& [key, raw] : table) members.push_back({key, raw});
  auto reader = json::ObjectReader::FromMembers(std::move(members));
  translate::AnthropicRequest req;
  if (!req.Decode(reader)) return std::nullopt;
  return req;
}

// Sends the request to the local Ollama server. Gives its answer once it
// is 200; otherwise the client has its error answer (or has left) and
// there is nothing.
std::unique_ptr<http::Response> askLocalOllama(http::ResponseWriter& w, const http::ServerRequest& r, bool stream,
                                               RequestTable table, const std::string& model, std::string base) {
  auto req = localRequest(std::move(table), model);
  if (!req) {
    failEarly(w, stream, 400, "Failed to parse request");
    return nullptr;
  }
  // Each form of the request is dropped as soon as the next one is built:
  // a request near the body limit is held about twice at once, not five
  // times.
  std::string chat_body;
  {
    const translate::OllamaRequest chat = translate::AnthropicToOllama(*req);
    req.reset();
    json::Writer jw(chat_body);
    chat.WriteJSON(jw);
    if (!jw.ok()) {
      failEarly(w, stream, 500, "Failed to marshal request");
      return nullptr;
    }
  }

  const ollama::Client ollama(std::move(base));
  auto chat = ollama.ChatRequest(std::move(chat_body));
  if (!chat) {
    failEarly(w, stream, 500, "Failed to create Ollama request");
    return nullptr;
  }
  // The client request's context ends the call when the client goes away.
  auto resp = ollama.Do(r.ctx, std::move(*chat));
  if (!resp) {
    // A client that left has nobody to answer.
    if (!r.ctx.Done()) {
      failEarly(w, stream, 502, fmt::format("Local Ollama request failed: {}", resp.error().message()));
    }
    return nullptr;
  }
  if (int status = (*resp)->status(); status != 200) {
    // After a protocol switch (101) the connection speaks another protocol,
    // which need never end: there is no body to read.
    std::string body = status >= 200 ? ollama::Client::ErrorBody(**resp) : std::string();
    failEarly(w, stream, statusForOllama(status), fmt::format("Ollama error: {}", body));
    return nullptr;
  }
  return std::move(*resp);
}

// The Ollama answer translated into the client's answer, which has begun.
void pumpLocalAnswer(sseWriter& sse, http::Response& answer, const platform::Context& client,
                     const std::string& model, bool tools_offered) {
  // A failure after the answer began: one error event (or the whole
  // answer's error), told in the log too.
  auto fail = [&](std::string_view message) {
    Logf("Local passthrough failed: {}", message);
    sse.WriteError("server_error", message);
  };
  batchingReader in(answer, sse, client);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto id = fmt::format("req_local_{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  auto start = translate::SynthesizeStart(id, model, 0);
  if (!start) return fail("Failed to synthesize start events");
  for (const auto& event : *start) event.AppendTo(in.batch());

  auto translator = translate::NewStreamTranslator();
  translate::PumpHooks hooks;
  hooks.on_translate_error = [](const platform::Error& why) {
    Logf("Local passthrough translate error: {}", why.message());
  };
  hooks.on_event = [&in](const translate::SSEEvent& event) {
    event.AppendTo(in.batch());
    return true;
  };
  const auto pumped = translate::PumpOllamaStream(in, translate::OllamaFraming::kValues, translator, hooks);
  in.Flush();

  // A cut stream ends like an error line; only an overlong one is told.
  if (pumped.read_error && pumped.read_error->Is(json::ErrValueTooLong())) {
    fail(fmt::format("Local Ollama stream: {}", pumped.read_error->message()));
  } else if (!pumped.saw_final && !client.Done() && !sse.Failed()) {
    // Without its final line the answer would look complete to the client
    // while it was cut (Ollama failed, crashed or sent an error line).
    fail("Local Ollama stream ended unexpectedly (missing final line)");
  }
  if (tools_offered && !pumped.saw_tool_calls) {
    Logf("[WARN] Local model {} responded with text only (no tool calls) — model may not support function calling",
         Quote(model));
  }
}

}  // namespace

platform::Status Proxy::ListenAndServe() {
  // Handlers hold the core, never this: a request may still end after the
  // Proxy is gone.
  auto core = std::make_shared<const proxyCore>(proxyCore::Settings{
      .coordinator = Coordinator, .model = Model, .ollama_url = OllamaURL, .timing = timing, .stop = stop_});
  http::Mux mux;
  mux.Handle("/v1/messages",
             [core](http::ResponseWriter& w, http::ServerRequest& r) { core->handleMessages(w, r); });
  mux.Handle("/health", handleHealth);
  http::ServerLimits limits;
  limits.write_stall = timing.client_write_stall;
  auto server = std::make_shared<http::Server>(std::move(mux), limits);
  // Answered from the head, before a body of up to the server's cap is read.
  server->CheckHeads([](const http::ServerRequest& r) -> std::optional<http::Refusal> {
    if (r.path == "/v1/messages" && !fromLocalClient(r)) return http::Refusal{403, "Forbidden"};
    return std::nullopt;
  });
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return platform::Fail(http::ErrServerClosed());
    server_ = server;
  }
  std::optional<platform::UniqueFd> held;
  if (Held) held = Held->Take(ListenAddr);
  if (auto st = held ? server->ListenOn(std::move(*held)) : server->Listen(ListenAddr); !st) return st;
  Logf("quorvex proxy listening on {}", ListenAddr);
  Logf("Point your tools at http://{}/v1/messages", ListenAddr);
  return server->Serve();
}

void Proxy::Shutdown(std::chrono::milliseconds timeout) {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lk(mu_);
    // Remembered so that a ListenAndServe still on its way does not start
    // serving after its owner stopped it.
    shut_down_ = true;
    server = server_;
  }
  if (server) server->Shutdown(timeout);
  // Requests cut by the server may still wait on a relay or the coordinator.
  stop_.Cancel();
}

void proxyCore::handleMessages(http::ResponseWriter& w, http::ServerRequest& r) const {
  if (!fromLocalClient(r)) return failEarly(w, true, 403, "Forbidden");
  if (r.method != "POST") return failEarly(w, true, 405, "Method not allowed");

  // The server has read the body whole before the handler runs.
  const std::string& body = r.body;
  auto decoded = decodeClientRequest(body);
  if (!decoded) {
    logFailure(400, "Invalid JSON request body");
    return writeJSON(w, 400, kInvalidJSONBody);
  }
  RequestTable& table = decoded->table;
  std::string& hint = decoded->model;

  if (debug::Enabled()) {
    debugInfof("incoming /v1/messages hint_model={} bytes={}", Quote(hint), body.size());
    debug::Logf("connect <- client", "{}", debug::SummarizeAnthropicRequest(body));
  }
  debug::LogBody("connect <- client", "full payload", body);

  // A client that left "stream" out or set it false (coding tools do for
  // their quick checks and for the retry of a failed stream) waits for one
  // JSON message and cannot read events: it gets the same answer gathered,
  // and so sees the failure's own cause.
  const answerForm form = answerFormOf(table);
  if (form == answerForm::kRefused) {
    logFailure(400, "Non-streaming requests are not supported. Set \"stream\": true.");
    return writeJSON(w, 400, kNonStreamingBody);
  }

  if (isLocalModel(hint, s_.model)) {
    Logf("Passthrough to local Ollama: model={}", Quote(hint));
    // The table holds all of the request now: the body goes back before the
    // request's next forms are built.
    std::string().swap(r.body);
    return handleLocalPassthrough(w, r, std::move(table), hint);
  }

  std::string network_model = networkModelFor(hint, s_.model);
  if (!hint.empty() && hint != network_model) {
    Logf("Normalizing requested model {} -> {}", Quote(hint), Quote(network_model));
  }
  std::string network_body = rewriteForNetwork(table, network_model, body);
  bool thinking_wanted = wantsThinkingEvents(r) || thinkingEnabled(table);

  auto sse = form == answerForm::kStream ? initSSE(w) : initWhole(w);
  bool status_wanted = wantsStatusEvents(r);
  handleNetwork(*sse, r, table, std::move(network_body), std::move(network_model), std::move(hint),
                status_wanted, thinking_wanted);
  sse->Finish();
}

void proxyCore::handleLocalPassthrough(http::ResponseWriter& w, http::ServerRequest& r, RequestTable table,
                                       const std::string& model) const {
  const bool stream = answerFormOf(table) != answerForm::kWhole;
  const bool tools_offered = offersTools(table);
  // A gathered answer with no room left to gather in is refused before
  // Ollama is asked for it.
  std::shared_ptr<sseWriter> whole = stream ? nullptr : initWhole(w);
  if (whole && whole->Failed()) return whole->Finish();
  auto answer = askLocalOllama(w, r, stream, std::move(table), model,
                               s_.ollama_url.empty() ? std::string(ollama::kDefaultURL) : s_.ollama_url);
  if (!answer) return;
  auto sse = stream ? initSSE(w) : std::move(whole);
  pumpLocalAnswer(*sse, *answer, r.ctx, model, tools_offered);
  sse->Finish();
}

}  // namespace quorvex::connect
