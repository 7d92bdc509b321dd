// The coordinator service as routes on a FakeServer: routing, queueing,
// nodes, tasks, relays and scripted faults per endpoint, over a small state.
// Thread-safe: script and inspect it while it serves.
//
// Consumer requests are routed to nodes (or queued), compute nodes register
// and get tasks with their heartbeats, and the relay joins a node's upload to
// the consumer's download of the same request.
//
// Endpoints (all under the server's URL):
//   POST /v1/route              assign (or queue, see QueueNext) a request
//   GET  /v1/queue/<id>         queue poll
//   POST /v1/cancel             recorded in Cancels()
//   POST /v1/relay/<id>         relay download (the consumer)
//   POST /v1/relay/<id>/stream  relay upload (the compute node)
//   GET  /v1/ledger/balance, GET /v1/status
//   POST /v1/nodes/register     ids "node-1", "node-2", ... in order
//   POST /v1/heartbeat          delivers pending tasks and directives;
//                               404 for a node id never registered
//   GET  /v1/tasks/<id>/payload task payload
//   POST /v1/complete           recorded in Completions()
// GET /v1/bootstrap is FakeBootstrap's (fake_coordinator_bootstrap.h).
//
// Routing picks, in order, the most recently registered real node, earlier
// registered ones, then the scripted nodes of SetNodes(), skipping the
// request's "exclude_nodes"; none left: 503 {"error":"no nodes available"}.
//  - A real node gets the request as a pending task with its next heartbeat
//    (any registered node's heartbeat takes it; ids "req-1", "req-2", ...);
//    the consumer's download streams that node's upload for the request id.
//  - A scripted node's download plays the frames of SetRelayFrames().
// Tokens: a request's consumer token is "conn-<id>" (after a queue
// assignment "conn2-<id>"), its task token "task-<id>"; the download, poll,
// payload and upload answer 401 to any other bearer token. RequireToken()
// makes the user-token endpoints (all but status) check the user's token.
//
// Faults: Next(endpoint, route) gives the next call of that endpoint the
// route (Respond(503, ...), RetryAfter("7"), Reset(), CloseEOF(), Hang(),
// or any answer of your own) before the normal behaviour resumes; Always()
// gives it every call. A scripted answer replaces the whole behaviour (an
// upload answered by one is not recorded). A refused connection: stop the
// server.
//
// The relay passes each piece of a node's upload on to the download as it
// arrives; SetBufferedRelay(true) holds the whole upload back until it has
// ended instead (a relay that would hide whether the road streams). Since
// an upload's body is read in its handler, the server's Requests() lists it
// when its head arrived, without its body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.h"

namespace quorvex::fakes {

enum class Endpoint {
  kRoute,
  kPoll,
  kCancel,
  kRelayDownload,
  kRelayUpload,
  kBalance,
  kStatus,
  kRegister,
  kHeartbeat,
  kFetch,
  kComplete,
};

// A 429 answer with the given Retry-After value ("" sends no header).
Route RetryAfter(std::string value);

// The frames of a short complete answer: message_start (id "msg_<id>",
// the model), one text block with the text, message_delta, message_stop.
std::vector<std::string> TextAnswerFrames(std::string_view request_id, std::string_view model,
                                          std::string_view text);

// How the next route call queues its request.
struct QueuePlan {
  int64_t position = 1;               // "queue_position" of the route answer
  std::vector<int64_t> waiting;       // one poll answer "waiting" per entry, with that position
  std::string outcome = "assigned";   // then every poll: "assigned" picks a node (as routing
                                      // does) with a new consumer token; other statuses as they are
  std::string poll_url;               // default "/v1/queue/<id>"; "{id}" is replaced
};

struct RouteRecord {
  std::string request_id;
  std::string model;
  std::string payload;  // raw, as received
  std::vector<std::string> exclude_nodes;
  std::string node_id;  // empty while queued or refused
  std::string body;
};

struct RegistrationRecord {
  std::string node_id;
  std::string model;
  std::string token;
  std::string capabilities;  // raw; empty when absent
  std::string body;
};

struct HeartbeatRecord {
  std::string node_id;
  std::string status;
  std::string loaded_model;
  std::string version;
  std::string delivered_task;  // request id of the task in the answer, or ""
  std::string body;
};

class FakeCoordinator {
 public:
  // Installs the routes on server; the routes share the state, so either
  // object may be destroyed first.
  explicit FakeCoordinator(FakeServer& server);

  std::string URL() const { return server_.URL(); }
  FakeServer& server() { return server_; }

  // ---- scripting ----
  void Next(Endpoint e, Route answer);
  void Next(Endpoint e, std::vector<Route> answers);
  // Every call; an empty route clears it (queued Next() answers come first).
  void Always(Endpoint e, Route answer);
  // When not empty, the user-token endpoints answer 401 to other tokens.
  void RequireToken(std::string token);

  // Scripted nodes that routing may pick after the real ones.
  void SetNodes(std::vector<std::string> node_ids);
  // What a scripted node's download plays: the frames, with first_delay
  // before the first and gap between frames; the stream then ends. Default:
  // TextAnswerFrames(id, "fake-model", "Hello from the network").
  void SetRelayFrames(std::vector<std::string> frames, std::chrono::milliseconds gap = {},
                      std::chrono::milliseconds first_delay = {});
  // Uploads reach downloads only once they have ended (default: at once).
  void SetBufferedRelay(bool buffered);
  // The next route call queues its request by this plan.
  void QueueNext(QueuePlan plan);

  // "heartbeat_interval_ms" of registration answers; 0 leaves it out.
  void SetHeartbeatIntervalMs(int64_t ms);
  // A task that no consumer routed, for the next heartbeat of any
  // registered node; returns its request id. The payload is served raw.
  std::string OfferTask(std::string payload, int64_t timeout_seconds = 120);
  // Directives (raw JSON object) for the next heartbeat answer only, one per
  // heartbeat in order; or for every answer (empty clears).
  void NextDirectives(std::string raw);
  void AlwaysDirectives(std::string raw);

  // Raw answers of balance and status (defaults: zeros; "ok" with a network
  // summary of the known nodes).
  void SetBalance(std::string raw);
  void SetStatus(std::string raw);

  // ---- inspection ----
  std::vector<RouteRecord> Routes() const;
  std::vector<std::string> Cancels() const;  // request ids, in arrival order
  std::vector<RegistrationRecord> Registrations() const;
  std::vector<HeartbeatRecord> Heartbeats() const;
  std::vector<std::string> Completions() const;  // raw bodies, in arrival order
  size_t Fetches(std::string_view request_id) const;
  // The bytes uploaded for a request so far, and whether its upload ended.
  std::string Uploaded(std::string_view request_id) const;
  bool UploadEnded(std::string_view request_id) const;

  // Polls cond until it holds; false after timeout. cond may call the
  // inspection methods.
  bool Wait(const std::function<bool()>& cond,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;

 private:
  FakeServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvex::fakes
