/*
 * Serves the coordinator's four account endpoints from one State that a single mutex guards, so
 * tests can script and inspect it while it serves. Each installed route first records the call and
 * takes a one-shot or standing scripted route for that endpoint; only when neither exists does the
 * State's own handler answer. Polls step through a script by a count of valid polls. A served
 * completed answer puts its token into the map that revoke and account read. Every route holds a
 * copy of the shared_ptr to State, which keeps the state alive as long as the server keeps the
 * route.
 */
#include "fakes/fake_coordinator_auth.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "platform/json.h"

namespace quorvex::fakes {

namespace {

namespace json = platform::json;

// Builds {"error":{"type":..,"message":..}}, the body of every error answer here, including
// Expired() and AccessDenied().
std::string errorBody(std::string_view type, std::string_view message) {
  std::string body;
  json::Writer(body)
      .BeginObject()
      .Key("error")
      .BeginObject()
      .Member("type", type)
      .Member("message", message)
      .EndObject()
      .EndObject();
  return body;
}

// The header is set first, then the status, then the body; the result of the write is discarded.
void answer(http::ResponseWriter& w, int status, std::string_view body,
            std::string_view content_type = "application/json") {
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The match is case-sensitive and needs exactly one space, so "bearer abc" or a missing header
// gives "". That "" then misses the token map unless "" was added as a token. "Bearer abc" gives
// "abc".
std::string bearerOf(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return "";
  return std::string(authorization.substr(kBearer.size()));
}

}  // namespace

// A zero or negative interval is left out, so the default Pending() is just {"status":"pending"}.
PollAnswer PollAnswer::Pending(int64_t interval) {
  std::string body;
  json::Writer w(body);
  w.BeginObject().Member("status", "pending");
  if (interval > 0) w.Member("interval", interval);
  w.EndObject();
  return Raw(200, std::move(body));
}

PollAnswer PollAnswer::SlowDown(int64_t interval) {
  std::string body;
  json::Writer(body).BeginObject().Member("status", "slow_down").Member("interval", interval).EndObject();
  return Raw(200, std::move(body));
}

PollAnswer PollAnswer::Status(std::string status) {
  std::string body;
  json::Writer(body).BeginObject().Member("status", status).EndObject();
  return Raw(200, std::move(body));
}

PollAnswer PollAnswer::Expired() { return Raw(400, errorBody("expired_token", "code expired")); }

PollAnswer PollAnswer::AccessDenied() { return Raw(400, errorBody("access_denied", "access denied by user")); }

// Besides the body, the token and account are kept on the answer so that poll() can register them
// when it serves it. The avatar is left out when empty here, though the account endpoint always
// writes it.
PollAnswer PollAnswer::Complete(std::string token, FakeAccount account) {
  std::string body;
  json::Writer w(body);
  w.BeginObject()
      .Member("status", "completed")
      .Member("token", token)
      .Member("user_id", account.user_id)
      .Member("github_login", account.github_login);
  if (!account.avatar_url.empty()) w.Member("avatar_url", account.avatar_url);
  w.EndObject();
  PollAnswer a = Raw(200, std::move(body));
  a.issued_token = std::move(token);
  a.account = std::move(account);
  return a;
}

// issued_token stays empty, so serving a Raw answer never makes a token known.
PollAnswer PollAnswer::Raw(int status, std::string body, std::string content_type) {
  PollAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

struct FakeAuth::State {
  mutable std::mutex mu;
  std::string server_url;
  FakeDeviceCode device_code;
  // Starts with one entry, and ScriptPolls never stores an empty script, so polls.size() - 1 in
  // poll() never wraps.
  std::vector<PollAnswer> polls{PollAnswer::Pending()};
  size_t polls_answered = 0;
  // std::less<> lets TokenKnown look up by string_view without building a string.
  std::map<std::string, FakeAccount, std::less<>> tokens;
  // The arrays are indexed by the AuthEndpoint cast to size_t, one slot per enumerator. next holds
  // one-shot routes in FIFO order; always holds a standing route, empty when none is set.
  std::array<std::deque<Route>, 4> next;
  std::array<Route, 4> always;
  std::array<std::vector<AuthCall>, 4> calls;

  // Records the call; the scripted route for it, if any.
  Route record(AuthEndpoint e, const http::ServerRequest& r) {
    // The call is recorded even when a scripted route answers it, and queued next routes are used
    // up before always is consulted.
    std::lock_guard lk(mu);
    auto i = static_cast<size_t>(e);
    std::string authorization = r.headers.Get("Authorization");
    calls[i].push_back({r.body, authorization, bearerOf(authorization), r.headers.Get("Content-Type")});
    if (!next[i].empty()) {
      Route route = std::move(next[i].front());
      next[i].pop_front();
      return route;
    }
    return always[i];
  }

  // The body is built under the lock and written after it is released, so a slow client never
  // holds the mutex.
  void start(http::ResponseWriter& w) {
    std::string body;
    {
      std::lock_guard lk(mu);
      const FakeDeviceCode& c = device_code;
      json::Writer(body)
          .BeginObject()
          .Member("device_code", c.device_code)
          .Member("user_code", c.user_code)
          .Member("verification_uri", c.verification_uri.empty() ? server_url + "/device" : c.verification_uri)
          .Member("expires_in", c.expires_in)
          .Member("interval", c.interval)
          .EndObject();
    }
    answer(w, 200, body);
  }

  void poll(http::ResponseWriter& w, const http::ServerRequest& r) {
    std::string code;
    // Parsing happens outside the lock, since it touches only the request.
    auto obj = json::ObjectReader::Parse(r.body);
    if (obj) obj->Str("device_code", &code);
    PollAnswer a;
    {
      std::lock_guard lk(mu);
      // A body that does not parse, a reader whose status() is false, or a code other than the one
      // handed out gives 400, and the poll count does not move.
      if (!obj || !obj->status() || code != device_code.device_code) {
        a = PollAnswer::Raw(400, errorBody("invalid_request", "unknown device code"));
      } else {
        // The last answer repeats. With the script [Pending, Complete], poll 1 gets Pending, poll
        // 2 gets Complete, and poll 3 gets index min(2, 1) = 1, Complete again.
        a = polls[std::min(polls_answered, polls.size() - 1)];
        ++polls_answered;
        // A repeated completed answer registers the same token again and overwrites its account.
        if (!a.issued_token.empty()) tokens[a.issued_token] = a.account;
      }
    }
    answer(w, a.status, a.body, a.content_type);
  }

  void revoke(http::ResponseWriter& w, const http::ServerRequest& r) {
    std::string token = bearerOf(r.headers.Get("Authorization"));
    bool known;
    {
      std::lock_guard lk(mu);
      // erase returns the number removed, so an unknown or missing bearer gives 401 and a second
      // revoke of the same token fails.
      known = tokens.erase(token) > 0;
    }
    if (!known) return answer(w, 401, errorBody("invalid_token", "token not found"));
    answer(w, 200, R"({"status":"revoked"})");
  }

  void account(http::ResponseWriter& w, const http::ServerRequest& r) {
    std::string token = bearerOf(r.headers.Get("Authorization"));
    int status = 401;
    std::string body;
    {
      std::lock_guard lk(mu);
      auto it = tokens.find(token);
      if (it == tokens.end()) {
        body = errorBody("invalid_token", "token not found");
      } else {
        status = 200;
        const FakeAccount& a = it->second;
        // Counts every known token whose account has this user_id, this one included; two tokens
        // for user-1 give 2.
        auto live = std::count_if(tokens.begin(), tokens.end(),
                                  [&](const auto& t) { return t.second.user_id == a.user_id; });
        json::Writer(body)
            .BeginObject()
            .Member("user_id", a.user_id)
            .Member("github_login", a.github_login)
            .Member("avatar_url", a.avatar_url)
            .Member("created_at", a.created_at)
            .Member("token_count", static_cast<int64_t>(live))
            .EndObject();
      }
    }
    answer(w, status, body);
  }
};

FakeAuth::FakeAuth(FakeServer& server) : server_(server), state_(std::make_shared<State>()) {
  state_->server_url = server.URL();
  auto install = [&](std::string method, std::string path, AuthEndpoint e, auto handle) {
    server.On(std::move(method), std::move(path),
              [st = state_, e, handle](http::ResponseWriter& w, http::ServerRequest& r) {
                // A scripted route replaces the built-in handler for that call entirely; Route is
                // tested for emptiness here.
                if (Route scripted = st->record(e, r)) return scripted(w, r);
                handle(*st, w, r);
              });
  };
  install("POST", "/v1/auth/device", AuthEndpoint::kStart,
          [](State& st, http::ResponseWriter& w, http::ServerRequest&) { st.start(w); });
  install("POST", "/v1/auth/device/poll", AuthEndpoint::kPoll,
          [](State& st, http::ResponseWriter& w, http::ServerRequest& r) { st.poll(w, r); });
  install("POST", "/v1/auth/token/revoke", AuthEndpoint::kRevoke,
          [](State& st, http::ResponseWriter& w, http::ServerRequest& r) { st.revoke(w, r); });
  install("GET", "/v1/auth/account", AuthEndpoint::kAccount,
          [](State& st, http::ResponseWriter& w, http::ServerRequest& r) { st.account(w, r); });
}

void FakeAuth::SetDeviceCode(FakeDeviceCode code) {
  std::lock_guard lk(state_->mu);
  state_->device_code = std::move(code);
}

void FakeAuth::ScriptPolls(std::vector<PollAnswer> answers) {
  // An empty script becomes a single Pending, keeping the index in poll() valid.
  if (answers.empty()) answers.push_back(PollAnswer::Pending());
  std::lock_guard lk(state_->mu);
  state_->polls = std::move(answers);
  // Resetting the count makes the next valid poll get the first scripted answer.
  state_->polls_answered = 0;
}

void FakeAuth::AddToken(std::string token, FakeAccount account) {
  std::lock_guard lk(state_->mu);
  state_->tokens[std::move(token)] = std::move(account);
}

void FakeAuth::Next(AuthEndpoint e, Route answer) {
  std::lock_guard lk(state_->mu);
  state_->next[static_cast<size_t>(e)].push_back(std::move(answer));
}

void FakeAuth::Always(AuthEndpoint e, Route answer) {
  std::lock_guard lk(state_->mu);
  state_->always[static_cast<size_t>(e)] = std::move(answer);
}

std::vector<AuthCall> FakeAuth::Calls(AuthEndpoint e) const {
  std::lock_guard lk(state_->mu);
  // Returns a copy taken under the lock, so the caller can read it while handlers keep appending.
  return state_->calls[static_cast<size_t>(e)];
}

bool FakeAuth::TokenKnown(std::string_view token) const {
  std::lock_guard lk(state_->mu);
  return state_->tokens.find(token) != state_->tokens.end();
}

}  // namespace quorvex::fakes
