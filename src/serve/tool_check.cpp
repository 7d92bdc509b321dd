// The once-per-server check whether the served model's prompt template knows
// a tool-calling syntax; it only ever writes a log line.
#include <array>
#include <string_view>

#include "debug/debug.h"
#include "platform/gofmt.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "serve/internal.h"
#include "serve/server.h"

namespace quorvex::serve {

using platform::Context;
using platform::Logf;
namespace json = platform::json;

namespace {

// Searched in this order; the first one found is the one reported.
constexpr std::array<std::string_view, 11> kToolMarkers = {
    "tool_call", "tool_calls", "<tool>",   "</tool>",    "<function_call>", "function_call",
    "<tools>",   "</tools>",   "tool_use", "{\"name\":", "<<tool_call>>",
};

void lowerASCII(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

void Server::checkModelToolSupport(const Context& stop) {
  std::call_once(toolCheckOnce, [&] { runToolCheck(stop); });
}

void Server::runToolCheck(const Context& stop) {
  const std::string model = Model();
  std::string body;
  json::Writer(body).BeginObject().Member("model", model).EndObject();

  // A local server that accepts the question and never answers must not hold
  // the task's completion report back for long.
  const Context ctx = stop.WithTimeout(timing.tool_check_timeout);
  struct Release {
    Context c;
    ~Release() { c.Cancel(); }
  } release{ctx};

  auto resp = internal::OllamaHTTPClient().Post(ctx, OllamaURL + "/api/show", "application/json", std::move(body));
  if (!resp) {
    if (debug::Enabled()) {
      Logf("[DEBUG] Failed to query /api/show for model {}: {}", platform::Quote(model), resp.error().message());
    }
    return;
  }
  struct CloseResponse {
    std::unique_ptr<platform::http::Response> r;
    ~CloseResponse() { r->Close(); }
  } answer{std::move(*resp)};
  if (answer.r->status() != 200) return;
  auto raw = platform::ReadAll(*answer.r, platform::kMaxJSONAnswer);
  if (!raw) return;
  auto in = json::ObjectReader::Parse(*raw);
  if (!in) return;
  std::string tmpl, modelfile, parameters;
  in->Str("template", &tmpl).Str("modelfile", &modelfile).Str("parameters", &parameters);
  if (!in->status()) return;

  std::string haystack = tmpl + " " + modelfile;
  lowerASCII(haystack);
  for (std::string_view marker : kToolMarkers) {
    if (haystack.find(marker) != std::string::npos) {
      if (debug::Enabled()) {
        Logf("[DEBUG] Model {} template contains tool indicator {} \u2014 tool support likely", platform::Quote(model),
             platform::Quote(marker));
      }
      return;
    }
  }
  Logf(
      "[WARN] Model {} template does not contain tool-calling tokens \u2014 this model likely does not support "
      "function calling. Try a model with tool support (e.g., llama3.1, qwen2.5-coder)",
      platform::Quote(model));
}

}  // namespace quorvex::serve
