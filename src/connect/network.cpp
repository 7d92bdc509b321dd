// A request for the network: route it at the coordinator, wait in the queue
// when no node is free, open the relay download and pipe it to the client.
#include <fmt/format.h>

#include <vector>

#include "connect/debug_log.h"
#include "connect/proxy_core.h"
#include "platform/gofmt.h"
#include "platform/log.h"

namespace quorvex::connect {

namespace http = platform::http;
using platform::Logf;
using platform::Quote;

bool isRetryableError(const platform::Error* err) {
  if (err == nullptr) return false;
  return err->Is(http::ErrServerStatus()) || err->Is(http::ErrConnReset()) || err->Is(http::ErrConnRefused()) ||
         err->Is(platform::ErrEOF());
}

void proxyCore::handleNetwork(sseWriter& sse, http::ServerRequest& r, const RequestTable& table, std::string body,
                              std::string network_model, std::string client_model, bool status_wanted,
                              bool thinking_wanted) const {
  const bool tools_expected = offersTools(table);
  const auto& coord = s_.coordinator;
  std::vector<std::string> excluded;

  // The request's own end: the client leaving or the proxy shutting down.
  // It ends the queue wait and the relay download, and no attempt starts
  // after it; a request the coordinator already named is cancelled there.
  // `gone` repeats the client's end for the pipe before its download is
  // cut, so that the pipe takes it for the client leaving, not for the relay
  // ending.
  const platform::Context gone = platform::Context().WithCancel();
  const platform::Context req = s_.stop.WithCancel();
  const platform::Context::Callback on_gone = r.ctx.OnDone([gone, req] {
    gone.Cancel();
    req.Cancel();
  });
  auto cancelForGoneClient = [&](const std::string& id) {
    Logf("Client disconnected, cancelling request {}", id);
    (void)coord->CancelRequest(id);
  };

  // A gathered answer with no room left to gather in (the shared budget is
  // spent) fails before a node is asked for it; the caller's Finish says so.
  if (sse.Failed()) return;

  for (int attempt = 1; attempt <= 2; ++attempt) {
    const bool last = attempt == 2;
    if (req.Done()) return;
    if (last) {
      Logf("Retrying request (attempt {}), excluding nodes: {}", attempt, platform::FormatList(excluded));
      if (status_wanted) sse.WriteStatus("retrying", fmt::format("Retrying request (attempt {})", attempt));
    }
    if (status_wanted) sse.WriteStatus("routing", "Finding a compute node...");

    coordinator::RouteOptions options;
    options.ExcludeNodes = excluded;
    // A route call under way is not cut when the client leaves: the
    // coordinator may have assigned the request already, and only the
    // answer names it for the cancel. The call ends by its own time-out, or
    // at the proxy's shutdown; once the client is gone the wait for the next
    // attempt ends and none starts.
    options.Trying = req;
    auto routed = coord ? coord->Route(s_.stop, network_model, body, options)
                        : platform::Result<coordinator::RouteResponse>(platform::Fail("no coordinator configured"));
    // Nobody is left to retry for.
    if (!routed && req.Done()) return;
    if (!routed) {
      if (!last && isRetryableError(&routed.error())) {
        Logf("Route request failed (will retry): {}", routed.error().message());
        continue;
      }
      Logf("Route request failed: {}", routed.error().message());
      sse.WriteError("server_error", fmt::format("Failed to route request: {}", routed.error().message()));
      return;
    }
    coordinator::RouteResponse route = std::move(*routed);
    if (req.Done()) return cancelForGoneClient(route.RequestID);

    if (route.Status == "queued") {
      Logf("Request {} queued at position {}, polling...", route.RequestID, route.QueuePosition);
      auto on_position = [&](int64_t position) {
        if (!status_wanted) return;
        sse.WriteStatus("queued", fmt::format("Queued at position {}", position),
                        {{"position", std::to_string(position)}});
      };
      on_position(route.QueuePosition);
      if (auto st = pollUntilAssigned(req, route, on_position); !st) {
        Logf("Queue poll failed: {}", st.error().message());
        (void)coord->CancelRequest(route.RequestID);
        sse.WriteError("overloaded_error", fmt::format("No nodes available: {}", st.error().message()));
        return;
      }
    }

    if (status_wanted) sse.WriteStatus("assigned", fmt::format("Assigned to node {}", route.NodeID));
    Logf("Request {} routed to node {}, relay URL: {}", route.RequestID, route.NodeID, route.RelayURL);
    debugInfof("request {} assigned node={} relay={}", route.RequestID, Quote(route.NodeID), Quote(route.RelayURL));

    // A client that leaves mid-relay is noticed by the pipe, which cancels
    // at the coordinator; the download ends with it rather than at the
    // relay's own time limit.
    auto relay = coord->RelayRequest(req, route.RelayURL, route.ConnectionToken, body);
    if (relay) {
      pipeRelay(sse, gone, route, **relay, status_wanted, thinking_wanted, std::move(client_model), tools_expected);
      (*relay)->Close();
      return;
    }
    if (req.Done()) return cancelForGoneClient(route.RequestID);
    if (!last && isRetryableError(&relay.error())) {
      Logf("Relay request failed (will retry): {}", relay.error().message());
      if (!route.NodeID.empty()) excluded.push_back(route.NodeID);
      (void)coord->CancelRequest(route.RequestID);
      continue;
    }
    Logf("Relay request failed: {}", relay.error().message());
    sse.WriteError("server_error", fmt::format("Failed to relay request: {}", relay.error().message()));
    return;
  }
}

}  // namespace quorvex::connect
