// The one way to the local Ollama server: its base URL and default, the
// HTTP client (one pool of warm connections shared by every Client without
// a time-out), the /api/chat request, its error bodies and the template
// check for tool support. A Client is immutable once built; any number of
// threads may share it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace quorvex::ollama {

// Plain HTTP to the loopback host, port 11434.
inline constexpr std::string_view kDefaultURL = "http://127.0.0.1:11434";
// The model a node serves, and the network model, when none is set.
inline constexpr std::string_view kDefaultModel = "llama3.1:8b";

// Whose template check it is. The node's check knows the opening of a JSON
// call object ({"name":) as a marker, and reads "parameters" beside the
// template and the modelfile, so an answer whose "parameters" is not a text
// gets no verdict. The `debug tools` command's documented list lacks that
// marker, and it reads only the template and the modelfile: whatever else
// the answer holds never changes the hint it prints.
enum class ToolCheck { kNode, kDebugCommand };

// What the template check learned.
struct ToolTemplate {
  // The transport failure when no answer came at all.
  std::optional<platform::Error> unreachable;
  // An answer of status 200 was read and decoded.
  bool read = false;
  // The first marker, in list order, found in the template or the
  // modelfile (case-folded); empty when none was.
  std::string_view marker;
};

class Client {
 public:
  // base is joined with each path as text, no slash added or removed.
  // Without a timeout nothing is cut here (each call is bounded by its
  // context) and connections stay warm between calls; with one, every whole
  // exchange, reading the body included, has that limit.
  explicit Client(std::string base, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  const std::string& BaseURL() const { return base_; }

  platform::Result<std::unique_ptr<platform::http::Response>> Get(const platform::Context& ctx,
                                                                  std::string_view path) const;
  // POST with Content-Type "application/json".
  platform::Result<std::unique_ptr<platform::http::Response>> Post(const platform::Context& ctx,
                                                                   std::string_view path, std::string body) const;

  // The chat request (POST base + "/api/chat") carrying body; fails when the
  // URL cannot go into a request line (a control byte or a blank in it).
  // Apart from Do so that callers tell an unusable URL from a failed call.
  platform::Result<platform::http::Request> ChatRequest(std::string body) const;
  platform::Result<std::unique_ptr<platform::http::Response>> Do(const platform::Context& ctx,
                                                                 platform::http::Request req) const;

  // The text of an answer that is not 200, for an error event, an error
  // answer or a log line: at most platform::kMaxErrorBody bytes, a longer
  // one cut with the truncation mark.
  static std::string ErrorBody(platform::http::Response& r);

  // Asks /api/show for the model's template and modelfile and looks for a
  // tool-calling marker in them.
  ToolTemplate CheckToolTemplate(const platform::Context& ctx, std::string_view model,
                                 ToolCheck check = ToolCheck::kNode) const;

 private:
  std::string base_;
  std::shared_ptr<const platform::http::Client> http_;
};

}  // namespace quorvex::ollama
