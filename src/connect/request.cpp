/*
 * Decodes a client's JSON body into a table of its top-level members, each kept as raw JSON text,
 * and rewrites that table before the request goes to the network. rewriteForNetwork sets the
 * model, fills in max_tokens and strips the proxy's thinking text from assistant history. It then
 * re-encodes through encodeRequestTable, and falls back to the body as received when that fails.
 * stripThinkingFromMessage and replaceContent work on one message at a time and re-encode only
 * when something changed. The other helpers read single members or request opt-ins to choose how a
 * request is answered.
 */
#include "connect/request.h"

#include <optional>
#include <vector>

#include "platform/json.h"

namespace quorvex::connect {

namespace json = platform::json;

namespace {

RequestTable tableOf(const std::vector<json::Member>& members) {
  RequestTable table;
  // Values are trimmed so checks such as "true" or "0" match the bare token; insert_or_assign lets
  // the last of duplicate keys win.
  for (const auto& m : members) table.insert_or_assign(m.key, std::string(json::TrimSpace(m.value)));
  return table;
}

}  // namespace

platform::Result<RequestTable> decodeRequestTable(std::string_view body) {
  auto members = json::ObjectMembers(body);
  if (!members) return platform::Fail(members.error());
  return tableOf(*members);
}

platform::Result<ClientRequest> decodeClientRequest(std::string_view body) {
  auto members = json::ObjectMembers(body);
  if (!members) return platform::Fail(members.error());
  ClientRequest out{.table = tableOf(*members), .model = {}};
  // A model that is not a string is no hint.
  json::ObjectReader::FromMembers(std::move(*members)).Str("model", &out.model);
  return out;
}

platform::Result<std::string> encodeRequestTable(const RequestTable& table) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [key, raw] : table) w.RawMember(key, raw);
  w.EndObject();
  // A writer error fails the whole encode rather than yielding a partial body.
  if (!w.ok()) return platform::Fail(*w.error());
  return out;
}

void applyDefaultMaxTokens(RequestTable& table) {
  auto it = table.find("max_tokens");
  // Only the exact texts "0" and "null" count, so 0.0 or "0" as a string stays as written.
  if (it == table.end() || it->second == "0" || it->second == "null") {
    table.insert_or_assign("max_tokens", std::string(kDefaultMaxTokens));
  }
}

std::string networkModelFor(std::string_view hint, std::string_view configured) {
  // The hint "network:foo" gives "foo"; any other hint is ignored in favour of the configured
  // model, or the default when none is configured.
  if (hint.starts_with(kNetworkPrefix)) return std::string(hint.substr(kNetworkPrefix.size()));
  return std::string(configured.empty() ? kDefaultNetworkModel : configured);
}

namespace {

// Gives the re-encoded list when at least one message changed.
std::optional<std::string> stripThinkingFromHistory(std::string_view messages) {
  auto entries = json::ArrayElements(messages);
  // An array that fails to parse gives nullopt, so the caller keeps the original messages text.
  if (!entries) return std::nullopt;
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  bool changed = false;
  for (auto entry : *entries) {
    // A message that is not an assistant message, or has no thinking, comes back unchanged, so the
    // rebuilt array keeps every entry in its order.
    auto [msg, c] = stripThinkingFromMessage(entry);
    changed = changed || c;
    w.Raw(msg);
  }
  w.EndArray();
  if (!changed || !w.ok()) return std::nullopt;
  return out;
}

bool wantsByHeaderOrQuery(const platform::http::ServerRequest& r, std::string_view header, std::string_view param) {
  return r.headers.Get(header) == "1" || r.QueryValue(param) == "1";
}

}  // namespace

std::string rewriteForNetwork(RequestTable& table, std::string_view network_model, std::string_view received_body) {
  // Table values are raw JSON, so the model name must be quoted to form a JSON string.
  table.insert_or_assign("model", json::QuoteString(network_model));
  applyDefaultMaxTokens(table);
  if (auto it = table.find("messages"); it != table.end()) {
    if (auto stripped = stripThinkingFromHistory(it->second)) it->second = std::move(*stripped);
  }
  auto body = encodeRequestTable(table);
  if (!body) return std::string(received_body);
  return std::move(*body);
}

answerForm answerFormOf(const RequestTable& table) {
  auto it = table.find("stream");
  if (it == table.end() || it->second == "null" || it->second == "false") return answerForm::kWhole;
  // Any other text, such as 1 or "true" in quotes, is refused.
  return it->second == "true" ? answerForm::kStream : answerForm::kRefused;
}

bool offersTools(const RequestTable& table) {
  auto it = table.find("tools");
  return it != table.end() && it->second.size() > 2;
}

bool isLocalModel(std::string_view model, std::string_view configured) {
  // With configured "x", "llama3" is local, while "", "network:a", "claude-3" and "x" itself are
  // not.
  return !model.empty() && !model.starts_with(kNetworkPrefix) && !model.starts_with(kClaudePrefix) &&
         model != configured;
}

bool wantsStatusEvents(const platform::http::ServerRequest& r) {
  return wantsByHeaderOrQuery(r, "X-Quorvex-Status", "quorvex_status");
}

bool wantsThinkingEvents(const platform::http::ServerRequest& r) {
  return wantsByHeaderOrQuery(r, "X-Quorvex-Thinking", "quorvex_thinking");
}

std::pair<std::string, bool> replaceContent(std::string_view message, std::string_view content) {
  auto table = decodeRequestTable(message);
  if (!table) return {std::string(message), false};
  table->insert_or_assign("content", std::string(content));
  auto out = encodeRequestTable(*table);
  if (!out) return {std::string(message), false};
  return {std::move(*out), true};
}

std::pair<std::string, bool> stripThinkingFromMessage(std::string_view message) {
  auto unchanged = [&] { return std::pair<std::string, bool>{std::string(message), false}; };
  auto reader = json::ObjectReader::Parse(message);
  if (!reader) return unchanged();
  std::string role;
  std::string content;
  reader->Str("role", &role).Raw("content", &content);
  if (!reader->status() || role != "assistant") return unchanged();
  std::string_view raw = json::TrimSpace(content);
  if (raw.empty()) return unchanged();

  if (raw.front() == '"') {
    auto text = json::DecodeString(raw);
    if (!text || !text->starts_with(kThinkingMarker)) return unchanged();
    // A string content that starts with the marker is thinking throughout and becomes an empty
    // string.
    return replaceContent(message, "\"\"");
  }
  if (raw.front() != '[') return unchanged();

  auto entries = json::ArrayElements(raw);
  if (!entries) return unchanged();
  std::vector<std::string_view> kept;
  kept.reserve(entries->size());
  for (auto entry : *entries) {
    std::string type;
    std::string text;
    auto block = json::ObjectReader::Parse(entry);
    if (block) block->Str("type", &type).Str("text", &text);
    // A block that fails to parse or lacks string type and text is kept as is.
    bool thinking = block && block->status() && type == "text" && text.starts_with(kThinkingMarker);
    if (!thinking) kept.push_back(entry);
  }
  // When nothing was removed, the original bytes are returned, so their member order is untouched.
  if (kept.size() == entries->size()) return unchanged();

  std::string list;
  json::Writer w(list);
  w.BeginArray();
  if (kept.empty()) {
    // When every block was thinking, one empty text block stands in, so content stays a non-empty
    // list.
    w.BeginObject().Member("type", "text").Member("text", "").EndObject();
  } else {
    for (auto entry : kept) w.Raw(entry);
  }
  w.EndArray();
  if (!w.ok()) return unchanged();
  return replaceContent(message, list);
}

}  // namespace quorvex::connect
