// The proxy's view of one client request: the top-level members of its JSON
// body as raw texts, and the pure helpers that route and rewrite it.
// Every function here is stateless and may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "ollama/client.h"
#include "platform/error.h"
#include "platform/http_server.h"

namespace quorvex::connect {

// Key -> the member's JSON text. Ordered by key bytes, which is the order the
// members are written back in.
using RequestTable = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kDefaultNetworkModel = ollama::kDefaultModel;
inline constexpr std::string_view kDefaultMaxTokens = "16384";
inline constexpr std::string_view kThinkingMarker = "_thinking:";
inline constexpr std::string_view kNetworkPrefix = "network:";
inline constexpr std::string_view kClaudePrefix = "claude-";

// The members of a JSON object (the last of duplicate keys wins); fails for
// anything that is not a valid JSON object.
platform::Result<RequestTable> decodeRequestTable(std::string_view body);

// A client's request decoded once: its members, and the model it names
// ("model" matched as the API's decoder matches keys; "" when absent or not
// a string).
struct ClientRequest {
  RequestTable table;
  std::string model;
};
platform::Result<ClientRequest> decodeClientRequest(std::string_view body);

// Compact, keys ascending, "<>&" escaped inside strings.
platform::Result<std::string> encodeRequestTable(const RequestTable& table);

// "max_tokens" becomes 16384 when absent or written exactly as 0 or null.
void applyDefaultMaxTokens(RequestTable& table);

// The network model a request goes to: the configured one (or the default),
// or what follows "network:" in the client's model.
std::string networkModelFor(std::string_view hint, std::string_view configured);

// Rewrites the table for the network (model, max_tokens, thinking removed
// from the assistant history) and gives the body to send; the body as
// received when the table cannot be encoded.
std::string rewriteForNetwork(RequestTable& table, std::string_view network_model, std::string_view received_body);

// How the client wants its answer: "stream" true gets an event stream; an
// absent, null or false "stream" gets one JSON message, which is what such
// a client waits for (and the Messages API's own default); a value that is
// no boolean is refused.
enum class answerForm { kStream, kWhole, kRefused };
answerForm answerFormOf(const RequestTable& table);

// Whether a text-only answer to the request is worth a warning about the
// model's tool support, on either road: true when the "tools" member's
// text is longer than two bytes. So an absent member or an empty list (or
// object or string) offers nothing, while null or any entry does.
bool offersTools(const RequestTable& table);

// True for a model that is answered by the local Ollama server.
bool isLocalModel(std::string_view model, std::string_view configured);

// Opt-ins by header (value exactly "1") or else query parameter.
bool wantsStatusEvents(const platform::http::ServerRequest& r);
bool wantsThinkingEvents(const platform::http::ServerRequest& r);

// Removes the proxy's own thinking text from an assistant message; gives the
// message (members re-ordered by key when changed) and whether it changed.
std::pair<std::string, bool> stripThinkingFromMessage(std::string_view message);
// The message with its "content" replaced, members in key order, and true;
// the message unchanged and false when it is not an object.
std::pair<std::string, bool> replaceContent(std::string_view message, std::string_view content);

}  // namespace quorvex::connect
