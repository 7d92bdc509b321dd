/*
 * Holds a base URL and an HTTP client; Get, Post and Do forward to it with the path appended to
 * the base as text. ChatRequest only builds the request and rejects URLs that cannot go into a
 * request line. CheckToolTemplate posts the model name to /api/show and decodes template and
 * modelfile, plus parameters for the node's check. It lowercases them and reports the first tool
 * marker found in list order. Without a timeout, every Client shares one pooled HTTP client.
 */
#include "ollama/client.h"

#include <array>

#include "platform/gofmt.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/strings.h"

namespace quorvex::ollama {

namespace http = platform::http;
namespace json = platform::json;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// Words that chat templates with tool support use around tool calls,
// searched in this order: the first one found is the one reported.
constexpr std::string_view kObjectName = "{\"name\":";
// Order decides the result: "tool_call" comes before "tool_calls", so a template containing
// "tool_calls" reports "tool_call".
constexpr std::array<std::string_view, 11> kToolMarkers = {
    "tool_call", "tool_calls", "<tool>",   "</tool>",   "<function_call>", "function_call",
    "<tools>",   "</tools>",   "tool_use", kObjectName, "<<tool_call>>",
};

std::shared_ptr<const http::Client> pooledHTTP() {
  // The shared_ptr is allocated and never freed, so the pooled client is never torn down during
  // static destruction.
  static const auto* client =
      new std::shared_ptr<const http::Client>(std::make_shared<const http::Client>(http::ClientOptions{
          .reuse_connections = true}));
  return *client;
}

// Our HTTP client cannot put a control byte or a blank into a request line.
std::optional<Error> unsendable(std::string_view url) {
  if (platform::HasControlByte(url)) {
    // Both checks return a message in the form "parse <quoted url>: ..." instead of sending
    // anything.
    return Error("parse " + platform::Quote(url) + ": net/url: invalid control character in URL");
  }
  if (url.find(' ') != std::string_view::npos) return Error("parse " + platform::Quote(url) + ": invalid blank in URL");
  return std::nullopt;
}

}  // namespace

// A timeout gets a fresh client of its own, without the shared pool.
Client::Client(std::string base, std::optional<std::chrono::milliseconds> timeout)
    : base_(std::move(base)),
      http_(timeout ? std::make_shared<const http::Client>(http::ClientOptions{.timeout = timeout}) : pooledHTTP()) {}

Result<std::unique_ptr<http::Response>> Client::Get(const platform::Context& ctx, std::string_view path) const {
  return http_->Get(ctx, base_ + std::string(path));
}

Result<std::unique_ptr<http::Response>> Client::Post(const platform::Context& ctx, std::string_view path,
                                                     std::string body) const {
  return http_->Post(ctx, base_ + std::string(path), "application/json", std::move(body));
}

Result<http::Request> Client::ChatRequest(std::string body) const {
  http::Request req;
  req.method = "POST";
  req.url = base_ + "/api/chat";
  // The URL is checked before any header or body is set, so a bad base fails here rather than in
  // Do.
  if (auto bad = unsendable(req.url)) return Fail(std::move(*bad));
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

Result<std::unique_ptr<http::Response>> Client::Do(const platform::Context& ctx, http::Request req) const {
  return http_->Do(ctx, std::move(req));
}

std::string Client::ErrorBody(http::Response& r) { return platform::ReadErrorBody(r, platform::kMaxErrorBody); }

ToolTemplate Client::CheckToolTemplate(const platform::Context& ctx, std::string_view model,
                                       ToolCheck check) const {
  ToolTemplate out;
  std::string body;
  json::Writer(body).BeginObject().Member("model", model).EndObject();
  auto resp = Post(ctx, "/api/show", std::move(body));
  if (!resp) {
    out.unreachable = std::move(resp.error());
    return out;
  }
  // From here on, every return closes the response body through this guard's destructor.
  struct CloseResponse {
    std::unique_ptr<http::Response> r;
    ~CloseResponse() { r->Close(); }
  } answer{std::move(*resp)};
  // A non-200 answer leaves both unreachable and read unset, which tells it apart from a transport
  // failure.
  if (answer.r->status() != 200) return out;
  auto raw = platform::ReadAll(*answer.r, platform::kMaxJSONAnswer);
  if (!raw) return out;
  auto in = json::ObjectReader::Parse(*raw);
  if (!in) return out;
  std::string tmpl, modelfile, parameters;
  in->Str("template", &tmpl).Str("modelfile", &modelfile);
  // Reading parameters makes a non-text value fail status() below, so only the node's check loses
  // its verdict that way.
  if (check == ToolCheck::kNode) in->Str("parameters", &parameters);
  if (!in->status()) return out;
  out.read = true;

  // The blank between the texts keeps a marker from forming across the join, since no marker
  // contains a blank.
  std::string haystack = tmpl + " " + modelfile;
  platform::ToLowerASCIIInPlace(haystack);
  for (std::string_view marker : kToolMarkers) {
    if (check == ToolCheck::kDebugCommand && marker == kObjectName) continue;
    if (haystack.find(marker) != std::string::npos) {
      // The marker views static constexpr text, so it stays valid after haystack is gone.
      out.marker = marker;
      break;
    }
  }
  return out;
}

}  // namespace quorvex::ollama
