// What serves the proxy's requests: the handlers with copies of the Proxy's
// settings, taken when it starts serving. Request threads hold it by
// shared_ptr, so the Proxy may go away while they end. Immutable once built;
// safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "connect/request.h"
#include "connect/sse_writer.h"
#include "connect/timing.h"
#include "coordinator/client.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/io.h"

namespace quorvex::connect {

// True for a failure worth one more attempt, by the identity of its cause:
// a 5xx answer, a reset or refused connection, an answer that ended early.
bool isRetryableError(const platform::Error* err);

class proxyCore {
 public:
  struct Settings {
    std::shared_ptr<const coordinator::Client> coordinator;  // null: the network is unreachable
    std::string model;       // the network model ("" for the default)
    std::string ollama_url;  // "" for the default
    Timing timing;
    // Ends when the proxy shuts down: cuts relay downloads and the waits of
    // routing and queueing, which are not tied to a client's connection.
    platform::Context stop;
  };

  explicit proxyCore(Settings s) : s_(std::move(s)) {}

  // "/v1/messages".
  void handleMessages(platform::http::ResponseWriter& w, platform::http::ServerRequest& r) const;
  void handleLocalPassthrough(platform::http::ResponseWriter& w, platform::http::ServerRequest& r,
                              RequestTable table, const std::string& model) const;

  // A request for the network once its event stream is open: routing,
  // queueing, relay and the retry of one transient failure. Every path ends
  // in the relayed answer or exactly one error event.
  void handleNetwork(sseWriter& sse, platform::http::ServerRequest& r, const RequestTable& table, std::string body,
                     std::string network_model, std::string client_model, bool status_wanted,
                     bool thinking_wanted) const;

  // Polls the queue of a queued route answer until the request is assigned
  // (the answer then carries "assigned" and the relay URL and token learned),
  // the queue reports a failure, the time is up or ctx ends (the client left
  // or the proxy shuts down). Calls on_position (when set) on this thread
  // with each position learned.
  platform::Status pollUntilAssigned(const platform::Context& ctx, coordinator::RouteResponse& route,
                                     const std::function<void(int64_t)>& on_position) const;

  // Copies the relay download into the client's open event stream until the
  // relay ends, pinging the client until the first relay byte and cancelling
  // the request at the coordinator when client_gone ends first. Returns once
  // its helper threads have ended; the caller closes the relay.
  void pipeRelay(sseWriter& sse, const platform::Context& client_gone, const coordinator::RouteResponse& route,
                 platform::Reader& relay, bool want_status, bool want_thinking, std::string client_model,
                 bool tools_expected) const;

  const Settings& settings() const { return s_; }

 private:
  const Settings s_;
};

}  // namespace quorvex::connect
