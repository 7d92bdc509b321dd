// The consumer side of the coordinator protocol: route, queue poll, cancel,
// relay download, balance and status.
#include "coordinator/client.h"
#include "coordinator/internal.h"
#include "platform/json.h"

namespace quorvex::coordinator {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;
using internal::kRetries;

namespace {

// The chained reads fill RouteResponse and are checked together through status(). The first
// failure found there, such as a member of the wrong type, fails the whole decode.
Result<RouteResponse> decodeRoute(std::string_view body) {
  auto r = json::ObjectReader::Parse(body);
  if (!r) return Fail(r.error());
  RouteResponse out;
  r->Str("status", &out.Status)
      .Str("node_id", &out.NodeID)
      .Str("request_id", &out.RequestID)
      .Str("relay_url", &out.RelayURL)
      .Str("connection_token", &out.ConnectionToken)
      .Int("queue_position", &out.QueuePosition)
      .Str("poll_url", &out.PollURL);
  // Without this check, a wrongly typed member would leave its field at the default and the
  // response would still be returned.
  if (!r->status()) return Fail(r->status().error());
  return out;
}

// This decodes the poll answer in the same way, covering its status, position, relay URL and
// connection token.
Result<QueuePollResponse> decodePoll(std::string_view body) {
  auto r = json::ObjectReader::Parse(body);
  if (!r) return Fail(r.error());
  QueuePollResponse out;
  r->Str("status", &out.Status)
      .Int("position", &out.Position)
      .Str("relay_url", &out.RelayURL)
      .Str("connection_token", &out.ConnectionToken);
  if (!r->status()) return Fail(r->status().error());
  return out;
}

// Every member read here is an integer, covering the served, consumed and balance counts and the
// active requests.
Result<BalanceResponse> decodeBalance(std::string_view body) {
  auto r = json::ObjectReader::Parse(body);
  if (!r) return Fail(r.error());
  BalanceResponse out;
  r->Int("tokens_served", &out.TokensServed)
      .Int("tokens_consumed", &out.TokensConsumed)
      .Int("balance", &out.Balance)
      .Int("active_requests", &out.ActiveRequests);
  if (!r->status()) return Fail(r->status().error());
  return out;
}

// The network member is kept as raw JSON. Client::DecodeNetwork parses it separately, so a bad
// network object does not fail the status call.
Result<StatusResponse> decodeStatus(std::string_view body) {
  auto r = json::ObjectReader::Parse(body);
  if (!r) return Fail(r.error());
  StatusResponse out;
  r->Str("status", &out.Status).Str("version", &out.Version).Raw("network", &out.Network);
  if (!r->status()) return Fail(r->status().error());
  return out;
}

}  // namespace

// exclude_nodes is written only when the list is not empty. The payload is inserted as raw JSON,
// and w.ok() reports a writer failure before any request goes out.
Result<RouteResponse> Client::Route(const Context& ctx, std::string_view model, std::string_view payload,
                                    const RouteOptions& options) const {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  if (!options.ExcludeNodes.empty()) {
    w.Key("exclude_nodes").BeginArray();
    for (const auto& node : options.ExcludeNodes) w.String(node);
    w.EndArray();
  }
  w.Member("model", model).RawMember("payload", payload).EndObject();
  if (!w.ok()) return Fail(*w.error());
  auto req = internal::newRequest("POST", BaseURL + "/v1/route", Token, "application/json", std::move(body));
  if (!req) return Fail(req.error());
  // Passing options.Trying makes the route retries stop early once that context ends. The answer
  // under way is then the last one.
  auto answer = internal::okBody(doWithRetry(ctx, std::move(*req), kRetries, options.Trying), "route");
  if (!answer) return Fail(answer.error());
  return decodeRoute(*answer);
}

Result<QueuePollResponse> Client::PollQueue(const Context& ctx, std::string_view poll_url,
                                            std::string_view connection_token) const {
  // The poll URL comes from the coordinator, so it is resolved, limited to http or https, and its
  // token checked under its own name. Only then is anything sent.
  auto url = resolveURL(poll_url);
  if (!url) return Fail(url.error());
  if (auto st = internal::checkHTTPURL(*url); !st) return Fail(st.error());
  // This names the value "connection token" in the error. newRequest's own check would call it
  // only "token".
  if (auto st = internal::checkIdentifier("connection token", connection_token, false); !st) return Fail(st.error());
  auto req = internal::newRequest("GET", std::move(*url), connection_token);
  if (!req) return Fail(req.error());
  auto answer = internal::okBody(doWithRetry(ctx, std::move(*req), kRetries), "poll queue");
  if (!answer) return Fail(answer.error());
  return decodePoll(*answer);
}

// Makes a single attempt on the background context, so a cancel is sent even after the caller's
// context has ended. The answer is closed unread, so any status counts as success.
Status Client::CancelRequest(std::string_view request_id) const {
  std::string body;
  json::Writer w(body);
  w.BeginObject().Member("request_id", request_id).EndObject();
  auto req = internal::newRequest("POST", BaseURL + "/v1/cancel", Token, "application/json", std::move(body));
  if (!req) return Fail(req.error());
  auto resp = HTTPClient->Do(Context::Background(), std::move(*req));
  if (!resp) return platform::Wrapped(resp.error(), "cancel");
  (*resp)->Close();
  return {};
}

// This goes through relay_http_, which has the longer relay_timeout, and only once with no
// retries. A 200 is returned open for the caller to stream.
Result<std::unique_ptr<http::Response>> Client::RelayRequest(const Context& ctx, std::string_view relay_url,
                                                             std::string_view connection_token,
                                                             std::string body) const {
  auto url = resolveURL(relay_url);
  if (!url) return Fail(url.error());
  if (auto st = internal::checkHTTPURL(*url); !st) return Fail(st.error());
  if (auto st = internal::checkIdentifier("connection token", connection_token, false); !st) return Fail(st.error());
  auto req = internal::newRequest("POST", std::move(*url), connection_token, "application/json", std::move(body));
  if (!req) return Fail(req.error());
  // Asks the relay for an event stream.
  req->headers.Set("Accept", "text/event-stream");
  auto resp = relay_http_->Do(ctx, std::move(*req));
  if (!resp) return platform::Wrapped(resp.error(), "relay");
  if ((*resp)->status() != 200) return Fail(http::StatusError("relay", **resp));
  return resp;
}

// Makes one attempt on the background context, and neither of its two callers takes a ctx. The
// reads are limited by okBody's default JSON size.
Result<BalanceResponse> Client::GetBalance() const {
  auto req = internal::newRequest("GET", BaseURL + "/v1/ledger/balance", Token);
  if (!req) return Fail(req.error());
  auto answer = internal::okBody(HTTPClient->Do(Context::Background(), std::move(*req)), "balance");
  if (!answer) return Fail(answer.error());
  return decodeBalance(*answer);
}

Result<StatusResponse> Client::GetStatus() const {
  auto req = internal::newRequest("GET", BaseURL + "/v1/status", Token);
  if (!req) return Fail(req.error());
  auto answer = internal::okBody(HTTPClient->Do(Context::Background(), std::move(*req)), "status");
  if (!answer) return Fail(answer.error());
  return decodeStatus(*answer);
}

// Numbers are read as integers, except total_tps_capacity, which is a double. models must be a
// list of strings, and any mismatch fails the decode.
Result<NetworkSummary> Client::DecodeNetwork(std::string_view raw) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return Fail(r.error());
  NetworkSummary n;
  r->Int("total_nodes", &n.TotalNodes)
      .Int("online_nodes", &n.OnlineNodes)
      .Int("busy_nodes", &n.BusyNodes)
      .Int("total_capacity", &n.TotalCapacity)
      .Int("used_capacity", &n.UsedCapacity)
      .Int("available_capacity", &n.AvailableCapacity)
      .Double("total_tps_capacity", &n.TotalTPSCapacity)
      .Int("total_concurrent_slots", &n.TotalConcurrentSlots)
      .StrList("models", &n.Models);
  if (!r->status()) return Fail(r->status().error());
  return n;
}

}  // namespace quorvex::coordinator
