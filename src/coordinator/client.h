// The client of the network's coordinator service (proxy, compute node,
// balance and status). Build it with NewClient and set Version at once; from
// then on it is read-only and shared by any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/records.h"
#include "coordinator/relay_writer.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace quorvex::coordinator {

namespace http = platform::http;

// Durations of the client. Production uses the defaults; tests shrink them
// or replace the waits between attempts.
struct Timing {
  // The wait after attempt n (from 0) is retry_base * 2^n: 1, 2, 4 s.
  std::chrono::milliseconds retry_base = std::chrono::seconds(1);
  // One second of a 429 answer's Retry-After header.
  std::chrono::milliseconds retry_after_unit = std::chrono::seconds(1);
  // Whole-exchange limit of every call but the relay download and upload.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(30);
  // Whole-exchange limit of the relay download and upload, streams included.
  std::chrono::milliseconds relay_timeout = std::chrono::seconds(300);
  // Waits between attempts; false when cut short. Empty: ctx.SleepFor.
  std::function<bool(const platform::Context& ctx, std::chrono::milliseconds d)> sleep;
};

class Client {
 public:
  std::string BaseURL;  // scheme and host, optional path, no trailing slash
  std::string Token;    // the user's access token
  std::string Version;  // the program version; sent by Heartbeat when set
  std::shared_ptr<const http::Client> HTTPClient;  // made by NewClient (call_timeout)
  Timing timing;

  // ---- consumer operations ----
  // The ctx of the retried calls ends the exchange under way and cuts the
  // waits between attempts short: the call then fails with the ctx's error
  // (wrapped by the exchange when it was under way), and no attempt follows.

  // POST /v1/route. Errors: "route: %w", "route: status %d: %s".
  platform::Result<RouteResponse> Route(const platform::Context& ctx, std::string_view model,
                                        std::string_view payload, const RouteOptions& options = {}) const;
  // GET the poll URL (resolved against BaseURL) with the connection token.
  platform::Result<QueuePollResponse> PollQueue(const platform::Context& ctx, std::string_view poll_url,
                                                std::string_view connection_token) const;
  // POST /v1/cancel once; any answer counts as done. Errors: "cancel: %w".
  platform::Status CancelRequest(std::string_view request_id) const;
  // POST the body to the relay URL once with a client of relay_timeout and
  // hands over the open answer of a 200 for the caller to read and close.
  // ctx ends the download; the proxy passes one that is not tied to the
  // coding tool's connection. Errors: "relay: %w", "relay: status %d: %s".
  platform::Result<std::unique_ptr<http::Response>> RelayRequest(const platform::Context& ctx,
                                                                 std::string_view relay_url,
                                                                 std::string_view connection_token,
                                                                 std::string body) const;
  // GET /v1/ledger/balance once. Errors: "balance: %w", "balance: status %d: %s".
  platform::Result<BalanceResponse> GetBalance() const;
  // GET /v1/status once. Errors: "status: %w", "status: status %d: %s".
  platform::Result<StatusResponse> GetStatus() const;
  // Decodes StatusResponse::Network (a JSON object); a member of the wrong
  // type is an error.
  static platform::Result<NetworkSummary> DecodeNetwork(std::string_view raw);

  // ---- compute-node operations ----

  // POST /v1/nodes/register. Errors: "register node: %w", "register node: status %d: %s".
  platform::Result<RegisterResponse> RegisterNode(const platform::Context& ctx, std::string_view model,
                                                  const std::optional<NodeCapabilities>& capabilities) const;
  // POST /v1/heartbeat. Errors: "heartbeat: %w", "heartbeat: status %d: %s".
  platform::Result<HeartbeatResponse> Heartbeat(const platform::Context& ctx, std::string_view node_id,
                                                std::string_view status, std::string_view loaded_model) const;
  // GET the fetch URL once with the connection token; the body's bytes.
  // Errors: "fetch task: %w", "fetch task: status %d: %s".
  platform::Result<std::string> FetchTaskPayload(std::string_view fetch_url,
                                                 std::string_view connection_token) const;
  // Opens the streamed POST relay_base + "/v1/relay/<id>/stream" and returns
  // its writer before any byte is sent. The exchange runs on a detached
  // thread; its answer is drained and dropped, whatever the status.
  platform::Result<std::shared_ptr<RelayWriter>> StreamToRelay(std::string_view relay_base,
                                                               std::string_view request_id,
                                                               std::string_view connection_token) const;
  // POST /v1/complete; any answer counts as done. A transport failure after
  // the last attempt is returned without a prefix.
  platform::Status ReportCompletion(const platform::Context& ctx, CompletionReport report) const;

  // ---- shared mechanisms (used by the operations; public for tests) ----

  // Sends req up to retries+1 times: transport errors, 429 and 5xx are
  // retried after backoffDuration (or a 429's integer Retry-After); other
  // statuses are final. The last answer is returned whatever its status.
  // Each attempt and each wait ends when ctx ends. Once trying has ended, a
  // wait ends at once and no further attempt starts: the answer under way
  // is the last one, and a wait it cuts fails with trying's error.
  platform::Result<std::unique_ptr<http::Response>> doWithRetry(
      const platform::Context& ctx, http::Request req, int retries,
      const platform::Context& trying = platform::Context::Background()) const;
  // An absolute URL for one handed out by the coordinator: absolute ones as
  // they are, others resolved against BaseURL. "empty url" for "".
  platform::Result<std::string> resolveURL(std::string_view ref) const;

 private:
  friend std::shared_ptr<Client> NewClient(std::string, std::string, Timing);
  std::shared_ptr<const http::Client> relay_http_;  // relay_timeout
};

// A client of base_url (no trailing slash) sending token, with an empty
// Version and HTTP clients built from timing.
std::shared_ptr<Client> NewClient(std::string base_url, std::string token, Timing timing = {});

// base * 2^attempt, saturating: 1 s, 2 s, 4 s for attempts 0, 1, 2.
std::chrono::milliseconds backoffDuration(int attempt,
                                          std::chrono::milliseconds base = std::chrono::seconds(1));

// The wait a 429's Retry-After value asks for: nullopt unless the value is a
// decimal integer (optional sign, digits); zero for values of 0 or below;
// n * unit otherwise, saturating at a wait of about a century.
std::optional<std::chrono::milliseconds> retryAfterDuration(std::string_view value,
                                                            std::chrono::milliseconds unit = std::chrono::seconds(1));

}  // namespace quorvex::coordinator
