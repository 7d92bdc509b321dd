/*
 * A fake coordinator service built from handlers on a FakeServer, with every handler sharing one
 * mutex-guarded State through a shared_ptr. A consumer's route call creates a Req, and the Req is
 * either assigned to a node or queued by a QueuePlan. A real node receives the Req as a pending
 * task in a heartbeat answer, fetches its payload, and uploads its answer to the relay. bridge()
 * then copies that upload into the consumer's download. Each endpoint except the relay is wrapped
 * by scripted(), so queued or permanent test routes replace its normal behaviour. Records of each
 * call are kept for inspection.
 */
#include "fakes/fake_coordinator.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/json.h"

namespace quorvex::fakes {

namespace json = platform::json;
using std::chrono::milliseconds;

namespace {

// One request's life in the fake, stored in State::reqs under its id and created only by newReq().
struct Req {
  std::string id;
  std::string payload;
  std::vector<std::string> exclude;
  std::string node;  // assigned node, empty while queued
  // True when the assigned node comes from SetNodes(); its download then plays frames instead of
  // bridging an upload.
  bool scripted = false;
  // Starts equal to first_token; a queued request's assigning poll replaces it with "conn2-<id>".
  // The download accepts only this token, so "conn-<id>" gets 401 there after that poll.
  std::string consumer_token;
  std::string first_token;  // the route answer's token (polls keep using it)
  std::string task_token;
  // Set only by a route call that consumed a QueuePlan; polls on requests without it answer 404.
  bool queued = false;
  QueuePlan plan;
  // Count of polls answered so far; it indexes plan.waiting.
  size_t polls = 0;
  // Sent to the node as "timeout_seconds" in the heartbeat's pending_task.
  int64_t timeout_seconds = 120;
  // Upload bytes gathered so far; bridge() sends them on by offset.
  std::string uploaded;
  bool upload_ended = false;
  bool upload_broken = false;  // the node went away before the end
  size_t fetches = 0;
  size_t route_index = SIZE_MAX;  // into State::routes
};

// Every JSON reply goes through here. The write result is ignored, because a client that left
// needs no handling in a fake.
void answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

std::string errorBody(std::string_view message) {
  std::string out;
  json::Writer(out).BeginObject().Member("error", message).EndObject();
  return out;
}

// One server-sent event, e.g. frame("message_stop", "{}") gives "event: message_stop\ndata:
// {}\n\n".
std::string frame(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

}  // namespace

// All mutable fake state. Each field is read or written under mu. The only exception is uploads,
// which is waited on with mu held.
struct FakeCoordinator::State {
  mutable std::mutex mu;
  std::condition_variable uploads;  // notified when upload bytes arrive

  // Per-endpoint one-shot answers, consumed front first by take() before always is consulted.
  std::map<Endpoint, std::deque<Route>> next;
  std::map<Endpoint, Route> always;
  std::string required_token;

  std::vector<std::string> scripted_nodes;
  // Empty optional means playFrames builds TextAnswerFrames for the request id.
  std::optional<std::vector<std::string>> frames;
  milliseconds gap{0};
  milliseconds first_delay{0};
  std::deque<QueuePlan> queue_plans;

  int64_t interval_ms = 0;
  std::deque<std::string> next_directives;
  std::string always_directives;
  bool buffered_relay = false;
  std::string balance = R"({"active_requests":0,"balance":0,"tokens_consumed":0,"tokens_served":0})";
  std::string status;

  // Ids of nodes that registered, in registration order. assign() scans them newest first.
  std::vector<std::string> registered;
  // Pre-incremented, so the first registration gets "node-1" and the first request gets "req-1".
  int node_seq = 0;
  int req_seq = 0;
  // std::less<> allows lookups by string_view in Fetches(), Uploaded() and UploadEnded() without
  // building a string.
  std::map<std::string, Req, std::less<>> reqs;
  std::deque<std::string> pending;  // request ids for the next heartbeats

  // One RouteRecord per route call. Req::route_index points back here so a later assignment can
  // fill in node_id.
  std::vector<RouteRecord> routes;
  std::vector<std::string> cancels;
  std::vector<RegistrationRecord> registrations;
  std::vector<HeartbeatRecord> heartbeats;
  std::vector<std::string> completions;

  // The scripted answer for this call, if any.
  Route take(Endpoint e) {
    // Takes the lock itself, so callers must not hold mu. Operator[] may add an empty deque for e,
    // which is harmless.
    std::lock_guard lk(mu);
    auto& q = next[e];
    if (!q.empty()) {
      Route r = std::move(q.front());
      q.pop_front();
      return r;
    }
    auto it = always.find(e);
    // Returns a copy of the always route, so it can run after the lock is released. An empty Route
    // means "use the normal behaviour".
    return it == always.end() ? Route() : it->second;
  }

  bool userTokenOK(const http::ServerRequest& r) const {
    std::lock_guard lk(mu);
    // An empty required_token lets every caller through, including those sending no Authorization
    // header.
    return required_token.empty() || r.headers.Get("Authorization") == "Bearer " + required_token;
  }

  // Caller holds mu.
  Req& newReq() {
    std::string id = "req-" + std::to_string(++req_seq);
    Req& q = reqs[id];
    q.id = id;
    // The consumer token and the first token begin identical; only a queue assignment makes them
    // differ.
    q.consumer_token = q.first_token = "conn-" + id;
    q.task_token = "task-" + id;
    return q;
  }

  // Caller holds mu. Picks a node as the header describes; false when none.
  bool assign(Req& q) {
    // Example: registered ["node-1","node-2"] with exclude ["node-2"] picks node-1 as a real node.
    // If both were excluded, the scripted list is tried next.
    auto allowed = [&](const std::string& n) {
      return std::find(q.exclude.begin(), q.exclude.end(), n) == q.exclude.end();
    };
    // Reverse iteration makes the most recent registration win when nothing is excluded.
    for (auto it = registered.rbegin(); it != registered.rend(); ++it) {
      if (allowed(*it)) {
        q.node = *it;
        q.scripted = false;
        // Only real nodes get a pending task; scripted nodes never heartbeat, so their download
        // plays frames instead.
        pending.push_back(q.id);
        break;
      }
    }
    if (q.node.empty()) {
      for (const auto& n : scripted_nodes) {
        if (allowed(n)) {
          q.node = n;
          q.scripted = true;
          break;
        }
      }
    }
    if (q.node.empty()) return false;
    // Requests made by OfferTask keep route_index SIZE_MAX, so no route record is touched for
    // them.
    if (q.route_index < routes.size()) routes[q.route_index].node_id = q.node;
    return true;
  }

  std::string defaultStatus() const {
    std::string out;
    json::Writer wr(out);
    // The count covers real and scripted nodes alike. For example, 2 registered plus 1 scripted
    // reports 3 for every capacity and node count.
    int64_t n = static_cast<int64_t>(registered.size() + scripted_nodes.size());
    wr.BeginObject().Key("network").BeginObject();
    wr.Member("available_capacity", n).Member("busy_nodes", int64_t{0}).Key("models").BeginArray().EndArray();
    wr.Member("online_nodes", n).Member("total_capacity", n).Member("total_concurrent_slots", n);
    wr.Member("total_nodes", n).Member("total_tps_capacity", 0.0).Member("used_capacity", int64_t{0});
    wr.EndObject().Member("status", "ok").Member("version", "fake").EndObject();
    return out;
  }
};

namespace {

using State = FakeCoordinator::State;

// Wraps an endpoint's normal behaviour with its scripted answers.
Route scripted(std::shared_ptr<State> st, Endpoint e,
               std::function<void(State&, http::ResponseWriter&, http::ServerRequest&)> normal) {
  // The route is checked per call, so Next() or Always() added while serving takes effect on the
  // following request.
  return [st, e, normal](http::ResponseWriter& w, http::ServerRequest& r) {
    if (Route r2 = st->take(e)) return r2(w, r);
    normal(*st, w, r);
  };
}

// Writes the 401 itself; callers must return at once when this yields false.
bool userAuth(State& st, http::ResponseWriter& w, const http::ServerRequest& r) {
  if (st.userTokenOK(r)) return true;
  answer(w, 401, errorBody("invalid token"));
  return false;
}

void handleRoute(State& st, http::ResponseWriter& w, http::ServerRequest& r) {
  if (!userAuth(st, w, r)) return;
  auto in = json::ObjectReader::Parse(r.body);
  RouteRecord rec;
  // The reader chain records any error in status(), which is checked on the next line together
  // with a failed parse.
  if (in) in->Str("model", &rec.model).Raw("payload", &rec.payload).StrList("exclude_nodes", &rec.exclude_nodes);
  if (!in || !in->status()) return answer(w, 400, errorBody("invalid route request"));
  rec.body = r.body;

  std::string out;
  json::Writer wr(out);
  int status = 200;
  {
    // The request is created and recorded even when the answer is 503, so Routes() also lists
    // refused requests with an empty node_id.
    std::lock_guard lk(st.mu);
    Req& q = st.newReq();
    q.payload = rec.payload;
    q.exclude = rec.exclude_nodes;
    rec.request_id = q.id;
    q.route_index = st.routes.size();
    st.routes.push_back(rec);
    // A queued plan takes precedence over available nodes. For example, after QueueNext() the next
    // route call is queued even with node-1 registered.
    if (!st.queue_plans.empty()) {
      q.queued = true;
      q.plan = std::move(st.queue_plans.front());
      st.queue_plans.pop_front();
      std::string poll = q.plan.poll_url.empty() ? "/v1/queue/{id}" : q.plan.poll_url;
      // Only the first "{id}" is replaced, e.g. "/q/{id}" becomes "/q/req-2".
      if (auto at = poll.find("{id}"); at != std::string::npos) poll.replace(at, 4, q.id);
      wr.BeginObject()
          .Member("connection_token", q.consumer_token)
          .Member("poll_url", poll)
          .Member("queue_position", q.plan.position)
          .Member("request_id", q.id)
          .Member("status", "queued")
          .EndObject();
    } else if (st.assign(q)) {
      wr.BeginObject()
          .Member("connection_token", q.consumer_token)
          .Member("node_id", q.node)
          .Member("relay_url", "/v1/relay/" + q.id)
          .Member("request_id", q.id)
          .Member("status", "assigned")
          .EndObject();
    } else {
      // 503 when assign() finds no allowed node among registered or scripted ones.
      out = errorBody("no nodes available");
      status = 503;
    }
  }
  answer(w, status, out);
}

void handlePoll(State& st, http::ResponseWriter& w, http::ServerRequest& r) {
  // Polls are not user-authenticated; they check the request's own connection tokens below.
  std::string id = r.path.substr(std::string_view("/v1/queue/").size());
  std::string out;
  json::Writer wr(out);
  {
    std::lock_guard lk(st.mu);
    auto it = st.reqs.find(id);
    if (it == st.reqs.end() || !it->second.queued) return answer(w, 404, errorBody("unknown request"));
    Req& q = it->second;
    auto auth = r.headers.Get("Authorization");
    // Both the original "conn-" token and a later "conn2-" token are accepted, so a client may
    // keep polling with the route answer's token.
    if (auth != "Bearer " + q.first_token && auth != "Bearer " + q.consumer_token) {
      return answer(w, 401, errorBody("invalid connection token"));
    }
    // Post-increment: with waiting [3,2], polls 0 and 1 answer positions 3 and 2, and poll 2
    // reaches the outcome.
    size_t n = q.polls++;
    if (n < q.plan.waiting.size()) {
      wr.BeginObject().Member("position", q.plan.waiting[n]).Member("status", "waiting").EndObject();
    } else if (q.plan.outcome != "assigned") {
      wr.BeginObject().Member("status", q.plan.outcome).EndObject();
    } else if (q.node.empty() && !st.assign(q)) {
      wr.BeginObject().Member("position", int64_t{1}).Member("status", "waiting").EndObject();
    } else {
      // Each assigned poll answer issues the token again; the value is the same each time,
      // "conn2-<id>".
      q.consumer_token = "conn2-" + q.id;
      wr.BeginObject()
          .Member("connection_token", q.consumer_token)
          .Member("relay_url", "/v1/relay/" + q.id)
          .Member("status", "assigned")
          .EndObject();
    }
  }
  answer(w, 200, out);
}

void handleCancel(State& st, http::ResponseWriter& w, http::ServerRequest& r) {
  if (!userAuth(st, w, r)) return;
  std::string id;
  // A body that does not parse still records a cancel, with an empty id.
  if (auto in = json::ObjectReader::Parse(r.body)) in->Str("request_id", &id);
  {
    std::lock_guard lk(st.mu);
    st.cancels.push_back(id);
  }
  answer(w, 200, R"({"ok":true})");
}

void playFrames(State& st, http::ResponseWriter& w, http::ServerRequest& r, const std::string& id) {
  std::vector<std::string> frames;
  milliseconds gap, first;
  {
    std::lock_guard lk(st.mu);
    frames = st.frames ? *st.frames : TextAnswerFrames(id, "fake-model", "Hello from the network");
    gap = st.gap;
    first = st.first_delay;
  }
  // SleepFor returning false means the request context ended, so playback stops without writing
  // more.
  if (first > milliseconds::zero() && !r.ctx.SleepFor(first)) return;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The gap comes only between frames, so n frames take about first_delay plus (n-1) times gap.
    if (i > 0 && gap > milliseconds::zero() && !r.ctx.SleepFor(gap)) return;
    if (!w.WriteFlush(frames[i])) return;
  }
}

// Streams the node's upload for the request as it arrives, until it ends.
void bridge(State& st, http::ResponseWriter& w, http::ServerRequest& r, const std::string& id) {
  // Offset into Req::uploaded already written. For example, with "abcdef" uploaded and sent 4, the
  // next piece is "ef".
  size_t sent = 0;
  for (;;) {
    std::string piece;
    bool ended;
    bool broken;
    {
      std::unique_lock lk(st.mu);
      // Short waits: the client going away ends r.ctx, which does not
      // notify this condition variable.
      st.uploads.wait_for(lk, milliseconds(20), [&] {
        // at() assumes the id exists; handleRelay checks that before calling here, and reqs
        // entries are never erased.
        const Req& q = st.reqs.at(id);
        return q.uploaded.size() > sent || q.upload_ended || q.upload_broken;
      });
      // State is read again after a timeout too, so the loop also reaches the ended, broken and
      // context checks below.
      const Req& q = st.reqs.at(id);
      piece = q.uploaded.substr(sent);
      ended = q.upload_ended;
      broken = q.upload_broken;
    }
    if (!piece.empty()) {
      if (!w.WriteFlush(piece)) return;
      sent += piece.size();
    }
    // A node that broke off leaves the consumer a cut stream.
    if (broken) return w.Abort(false);
    // Return only when ended and nothing new was read. When the final bytes arrive together with
    // the end mark, one more pass runs before the return.
    if (ended && piece.empty()) return;
    if (r.ctx.Done()) return;
  }
}

// Reads a streamed upload body to its end; false when the node broke off.
bool drainBody(http::ServerRequest& r) {
  // Reads and discards pieces: an empty piece marks the end, a failed read means the node broke
  // off.
  for (;;) {
    auto piece = r.read_body();
    if (!piece) return false;
    if (piece->empty()) return true;
  }
}

// Takes in a node's upload, passing each piece on to the download as it
// arrives (or, with a buffering relay, all of it once it has ended).
void receiveUpload(State& st, http::ResponseWriter& w, http::ServerRequest& r, const std::string& id, bool buffered) {
  std::string held;
  bool ok = true;
  for (;;) {
    auto piece = r.read_body();
    if (!piece) {
      ok = false;
      break;
    }
    if (piece->empty()) break;
    // With a buffered relay, pieces stay local and the download sees nothing until the upload has
    // ended.
    if (buffered) {
      held += *piece;
      continue;
    }
    // Each piece is appended and waiters are woken at once, so bridge() can forward it while the
    // node is still sending.
    std::lock_guard lk(st.mu);
    st.reqs.at(id).uploaded += *piece;
    st.uploads.notify_all();
  }
  {
    std::lock_guard lk(st.mu);
    Req& q = st.reqs.at(id);
    // Held bytes are published only on a clean end; a broken buffered upload discards them.
    if (ok) q.uploaded += held;
    (ok ? q.upload_ended : q.upload_broken) = true;
    st.uploads.notify_all();
  }
  // A broken upload gets no reply, since its sender is already gone.
  if (ok) answer(w, 200, R"({"ok":true})");
}

void handleRelay(const std::shared_ptr<State>& st, http::ResponseWriter& w, http::ServerRequest& r) {
  std::string rest = r.path.substr(std::string_view("/v1/relay/").size());
  // Example: "/v1/relay/req-3/stream" is an upload for "req-3", while "/v1/relay/req-3" is that
  // request's download.
  bool upload = rest.ends_with("/stream");
  std::string id = upload ? rest.substr(0, rest.size() - std::string_view("/stream").size()) : rest;
  if (Route s = st->take(upload ? Endpoint::kRelayUpload : Endpoint::kRelayDownload)) {
    // A scripted answer to an upload comes after its body, as a real relay's
    // refusal would.
    if (upload && !drainBody(r)) return;
    return s(w, r);
  }

  std::string auth = r.headers.Get("Authorization");
  bool scripted_node = false;
  bool buffered = false;
  int refused = 0;
  std::string refusal;
  {
    std::lock_guard lk(st->mu);
    auto it = st->reqs.find(id);
    if (it == st->reqs.end()) {
      refused = 404;
      refusal = "unknown request";
    } else {
      Req& q = it->second;
      // The upload uses the task token given to the node; the download uses the consumer's current
      // token.
      const std::string& token = upload ? q.task_token : q.consumer_token;
      if (auth != "Bearer " + token) {
        refused = 401;
        refusal = "invalid connection token";
      } else if (!upload && q.node.empty()) {
        refused = 409;
        refusal = "request not assigned";
      }
      scripted_node = q.scripted;
    }
    buffered = st->buffered_relay;
  }
  if (refused != 0) {
    // A refused upload is drained first, matching the scripted case; if the drain fails there is
    // no reply.
    if (upload && !drainBody(r)) return;
    return answer(w, refused, errorBody(refusal));
  }
  if (upload) return receiveUpload(*st, w, r, id, buffered);

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // The 200 header is flushed before any frame, so the consumer sees the stream open while the
  // node is still working.
  if (!w.Flush()) return;
  if (scripted_node) return playFrames(*st, w, r, id);
  bridge(*st, w, r, id);
}

void handleBalance(State& st, http::ResponseWriter& w, http::ServerRequest& r) {
  if (!userAuth(st, w, r)) return;
  std::string body;
  {
    std::lock_guard lk(st.mu);
    body = st.balance;
  }
  answer(w, 200, body);
}

void handleStatus(State& st, http::ResponseWriter& w, http::ServerRequest&) {
  std::string body;
  {
    std::lock_guard lk(st.mu);
    // An empty SetStatus() value falls back to the computed summary.
    body = st.status.empty() ? st.defaultStatus() : st.status;
  }
  answer(w, 200, body);
}

void handleRegister(State& st, http::ResponseWriter& w, http::ServerRequest& r) {
  if (!userAuth(st, w, r)) return;
  auto in = json::ObjectReader::Parse(r.body);
  RegistrationRecord rec;
  if (in) in->Str("model", &rec.model).Str("token", &rec.token).Raw("capabilities", &rec.capabilities);
  if (!in || !in->status()) return answer(w, 400, errorBody("invalid registration"));
  rec.body = r.body;
  std::string out;
  json::Writer wr(out);
  {
    std::lock_guard lk(st.mu);
    // The node id is assigned here; the registration's own token and model are only recorded.
    rec.node_id = "node-" + std::to_string(++st.node_seq);
    st.registered.push_back(rec.node_id);
    wr.BeginObject();
    // With interval 0 the field is absent from the answer.
    if (st.interval_ms != 0) wr.Member("heartbeat_interval_ms", st.interval_ms);
    wr.Member("node_id", rec.node_id).EndObject();
    st.registrations.push_back(std::move(rec));
  }
  answer(w, 200, out);
}

void handleHeartbeat(State& st, http::ResponseWriter& w, http::ServerRequest& r) {
  if (!userAuth(st, w, r)) return;
  auto in = json::ObjectReader::Parse(r.body);
  HeartbeatRecord rec;
  if (in) {
    in->Str("node_id", &rec.node_id)
        .Str("status", &rec.status)
        .Str("loaded_model", &rec.loaded_model)
        .Str("version", &rec.version);
  }
  if (!in || !in->status()) return answer(w, 400, errorBody("invalid heartbeat"));
  rec.body = r.body;
  std::string out;
  json::Writer wr(out);
  {
    std::lock_guard lk(st.mu);
    // Heartbeats from unknown nodes are still recorded, then answered with 404.
    bool known = std::find(st.registered.begin(), st.registered.end(), rec.node_id) != st.registered.end();
    if (!known) {
      st.heartbeats.push_back(std::move(rec));
      return answer(w, 404, errorBody("unknown node"));
    }
    wr.BeginObject().Member("ack", true);
    // A queued one-shot directive takes precedence over the always value for this single answer.
    std::string directives = st.always_directives;
    if (!st.next_directives.empty()) {
      directives = std::move(st.next_directives.front());
      st.next_directives.pop_front();
    }
    if (!directives.empty()) wr.RawMember("directives", directives);
    if (!st.pending.empty()) {
      // Whichever registered node heartbeats first takes the front task, even when assign() picked
      // another node.
      const Req& q = st.reqs.at(st.pending.front());
      st.pending.pop_front();
      rec.delivered_task = q.id;
      wr.Key("pending_task")
          .BeginObject()
          .Member("connection_token", q.task_token)
          .Member("fetch_url", "/v1/tasks/" + q.id + "/payload")
          .Member("request_id", q.id)
          .Member("timeout_seconds", q.timeout_seconds)
          .EndObject();
    }
    wr.EndObject();
    st.heartbeats.push_back(std::move(rec));
  }
  answer(w, 200, out);
}

void handleFetch(State& st, http::ResponseWriter& w, http::ServerRequest& r) {
  std::string rest = r.path.substr(std::string_view("/v1/tasks/").size());
  // Only "/v1/tasks/<id>/payload" paths are served; other paths under the prefix get 404.
  if (!rest.ends_with("/payload")) return answer(w, 404, errorBody("not found"));
  std::string id = rest.substr(0, rest.size() - std::string_view("/payload").size());
  std::string payload;
  {
    std::lock_guard lk(st.mu);
    auto it = st.reqs.find(id);
    if (it == st.reqs.end()) return answer(w, 404, errorBody("unknown task"));
    if (r.headers.Get("Authorization") != "Bearer " + it->second.task_token) {
      return answer(w, 401, errorBody("invalid connection token"));
    }
    // Counted only after the token check, so Fetches() counts authorised fetches.
    ++it->second.fetches;
    payload = it->second.payload;
  }
  answer(w, 200, payload);
}

void handleComplete(State& st, http::ResponseWriter& w, http::ServerRequest& r) {
  if (!userAuth(st, w, r)) return;
  {
    std::lock_guard lk(st.mu);
    // Bodies are kept raw and not parsed.
    st.completions.push_back(r.body);
  }
  answer(w, 200, R"({"ok":true})");
}

}  // namespace

Route RetryAfter(std::string value) {
  // The value is captured by copy, so the route stays valid after the caller's string is gone.
  return [value](http::ResponseWriter& w, http::ServerRequest&) {
    if (!value.empty()) w.Header().Set("Retry-After", value);
    answer(w, 429, errorBody("rate limited"));
  };
}

// Builds six frames. For example, request id "req-1" gives message id "msg_req-1", with the whole
// text in a single delta and an output_tokens count of 1.
std::vector<std::string> TextAnswerFrames(std::string_view request_id, std::string_view model,
                                          std::string_view text) {
  std::vector<std::string> out;
  std::string data;
  json::Writer w(data);
  w.BeginObject().Key("message").BeginObject();
  w.Key("content").BeginArray().EndArray();
  w.Member("id", "msg_" + std::string(request_id)).Member("model", model).Member("role", "assistant");
  w.Key("stop_reason").Null().Member("type", "message");
  w.Key("usage").BeginObject().Member("input_tokens", int64_t{0}).Member("output_tokens", int64_t{0}).EndObject();
  w.EndObject().Member("type", "message_start").EndObject();
  out.push_back(frame("message_start", data));
  out.push_back(frame("content_block_start",
                      R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"));
  data.clear();
  json::Writer d(data);
  d.BeginObject().Key("delta").BeginObject().Member("text", text).Member("type", "text_delta").EndObject();
  d.Member("index", int64_t{0}).Member("type", "content_block_delta").EndObject();
  out.push_back(frame("content_block_delta", data));
  out.push_back(frame("content_block_stop", R"({"index":0,"type":"content_block_stop"})"));
  out.push_back(frame("message_delta",
                      R"({"delta":{"stop_reason":"end_turn"},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":1}})"));
  out.push_back(frame("message_stop", R"({"type":"message_stop"})"));
  return out;
}

// Handlers capture a copy of the shared_ptr, so State outlives this object for as long as the
// server holds the routes.
FakeCoordinator::FakeCoordinator(FakeServer& server) : server_(server), state_(std::make_shared<State>()) {
  auto st = state_;
  server.StreamBodies([](std::string_view method, std::string_view target) {
    // The query string is dropped before matching, so "/v1/relay/x/stream?a=1" also streams its
    // body to the handler through read_body().
    target = target.substr(0, target.find('?'));
    return method == "POST" && target.starts_with("/v1/relay/") && target.ends_with("/stream");
  });
  server.On("POST", "/v1/route", scripted(st, Endpoint::kRoute, handleRoute));
  server.OnPrefix("GET", "/v1/queue/", scripted(st, Endpoint::kPoll, handlePoll));
  server.On("POST", "/v1/cancel", scripted(st, Endpoint::kCancel, handleCancel));
  // The relay is not wrapped by scripted(); handleRelay picks between the upload and download
  // endpoints and drains upload bodies before a scripted answer.
  server.OnPrefix("POST", "/v1/relay/", [st](http::ResponseWriter& w, http::ServerRequest& r) { handleRelay(st, w, r); });
  server.On("GET", "/v1/ledger/balance", scripted(st, Endpoint::kBalance, handleBalance));
  server.On("GET", "/v1/status", scripted(st, Endpoint::kStatus, handleStatus));
  server.On("POST", "/v1/nodes/register", scripted(st, Endpoint::kRegister, handleRegister));
  server.On("POST", "/v1/heartbeat", scripted(st, Endpoint::kHeartbeat, handleHeartbeat));
  server.OnPrefix("GET", "/v1/tasks/", scripted(st, Endpoint::kFetch, handleFetch));
  server.On("POST", "/v1/complete", scripted(st, Endpoint::kComplete, handleComplete));
}

void FakeCoordinator::Next(Endpoint e, Route answer) {
  std::lock_guard lk(state_->mu);
  state_->next[e].push_back(std::move(answer));
}

void FakeCoordinator::Next(Endpoint e, std::vector<Route> answers) {
  std::lock_guard lk(state_->mu);
  for (auto& a : answers) state_->next[e].push_back(std::move(a));
}

void FakeCoordinator::Always(Endpoint e, Route answer) {
  std::lock_guard lk(state_->mu);
  // An empty Route clears the entry, and later calls fall back to the normal behaviour.
  if (answer) {
    state_->always[e] = std::move(answer);
  } else {
    state_->always.erase(e);
  }
}

void FakeCoordinator::RequireToken(std::string token) {
  std::lock_guard lk(state_->mu);
  state_->required_token = std::move(token);
}

void FakeCoordinator::SetNodes(std::vector<std::string> node_ids) {
  std::lock_guard lk(state_->mu);
  state_->scripted_nodes = std::move(node_ids);
}

void FakeCoordinator::SetRelayFrames(std::vector<std::string> frames, milliseconds gap, milliseconds first_delay) {
  std::lock_guard lk(state_->mu);
  state_->frames = std::move(frames);
  state_->gap = gap;
  state_->first_delay = first_delay;
}

void FakeCoordinator::SetBufferedRelay(bool buffered) {
  std::lock_guard lk(state_->mu);
  state_->buffered_relay = buffered;
}

void FakeCoordinator::QueueNext(QueuePlan plan) {
  std::lock_guard lk(state_->mu);
  state_->queue_plans.push_back(std::move(plan));
}

void FakeCoordinator::SetHeartbeatIntervalMs(int64_t ms) {
  std::lock_guard lk(state_->mu);
  state_->interval_ms = ms;
}

// The task's route_index stays SIZE_MAX and its node stays empty. A download for it gets 409,
// while an upload with its task token is accepted.
std::string FakeCoordinator::OfferTask(std::string payload, int64_t timeout_seconds) {
  std::lock_guard lk(state_->mu);
  Req& q = state_->newReq();
  q.payload = std::move(payload);
  q.timeout_seconds = timeout_seconds;
  state_->pending.push_back(q.id);
  return q.id;
}

void FakeCoordinator::NextDirectives(std::string raw) {
  std::lock_guard lk(state_->mu);
  state_->next_directives.push_back(std::move(raw));
}

void FakeCoordinator::AlwaysDirectives(std::string raw) {
  std::lock_guard lk(state_->mu);
  state_->always_directives = std::move(raw);
}

void FakeCoordinator::SetBalance(std::string raw) {
  std::lock_guard lk(state_->mu);
  state_->balance = std::move(raw);
}

void FakeCoordinator::SetStatus(std::string raw) {
  std::lock_guard lk(state_->mu);
  state_->status = std::move(raw);
}

std::vector<RouteRecord> FakeCoordinator::Routes() const {
  std::lock_guard lk(state_->mu);
  return state_->routes;
}

std::vector<std::string> FakeCoordinator::Cancels() const {
  std::lock_guard lk(state_->mu);
  return state_->cancels;
}

std::vector<RegistrationRecord> FakeCoordinator::Registrations() const {
  std::lock_guard lk(state_->mu);
  return state_->registrations;
}

std::vector<HeartbeatRecord> FakeCoordinator::Heartbeats() const {
  std::lock_guard lk(state_->mu);
  return state_->heartbeats;
}

std::vector<std::string> FakeCoordinator::Completions() const {
  std::lock_guard lk(state_->mu);
  return state_->completions;
}

size_t FakeCoordinator::Fetches(std::string_view request_id) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->reqs.find(request_id);
  return it == state_->reqs.end() ? 0 : it->second.fetches;
}

std::string FakeCoordinator::Uploaded(std::string_view request_id) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->reqs.find(request_id);
  return it == state_->reqs.end() ? std::string() : it->second.uploaded;
}

bool FakeCoordinator::UploadEnded(std::string_view request_id) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->reqs.find(request_id);
  return it != state_->reqs.end() && it->second.upload_ended;
}

// cond is checked before the deadline, so a zero timeout still evaluates it once. Between checks
// the loop sleeps 5 ms.
bool FakeCoordinator::Wait(const std::function<bool()>& cond, milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace quorvex::fakes
