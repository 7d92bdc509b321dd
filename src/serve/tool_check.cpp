// The once-per-server check whether the served model's prompt template knows
// a tool-calling syntax; it only ever writes a log line.
#include "debug/debug.h"
#include "ollama/client.h"
#include "platform/gofmt.h"
#include "platform/log.h"
#include "serve/server.h"

namespace quorvex::serve {

using platform::Context;
using platform::Logf;

void Server::checkModelToolSupport(const Context& stop) {
  std::call_once(toolCheckOnce, [&] { runToolCheck(stop); });
}

void Server::runToolCheck(const Context& stop) {
  const std::string model = Model();
  // A local server that accepts the question and never answers must not hold
  // the task's completion report back for long.
  const Context ctx = stop.WithTimeout(timing.tool_check_timeout);
  struct Release {
    Context c;
    ~Release() { c.Cancel(); }
  } release{ctx};

  const ollama::ToolTemplate found = ollama::Client(OllamaURL).CheckToolTemplate(ctx, model);
  if (found.unreachable) {
    if (debug::Enabled()) {
      Logf("[DEBUG] Failed to query /api/show for model {}: {}", platform::Quote(model),
           found.unreachable->message());
    }
    return;
  }
  if (!found.read) return;
  if (!found.marker.empty()) {
    if (debug::Enabled()) {
      Logf("[DEBUG] Model {} template contains tool indicator {} \u2014 tool support likely", platform::Quote(model),
           platform::Quote(found.marker));
    }
    return;
  }
  Logf(
      "[WARN] Model {} template does not contain tool-calling tokens \u2014 this model likely does not support "
      "function calling. Try a model with tool support (e.g., llama3.1, qwen2.5-coder)",
      platform::Quote(model));
}

}  // namespace quorvex::serve
