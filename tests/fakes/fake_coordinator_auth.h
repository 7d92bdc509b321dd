// The coordinator's account endpoints on a FakeServer, with a scripted
// device login, a token store for revocation and account lookups, and every
// call recorded. Thread-safe: script and inspect it while it serves.
//
// Endpoints (all under the server's URL):
//   POST /v1/auth/device        the device code of SetDeviceCode()
//   POST /v1/auth/device/poll   the scripted poll answers, one per poll, in
//                               order, the last one repeating (default:
//                               pending); a device code other than the one
//                               handed out gets 400 invalid_request
//   POST /v1/auth/token/revoke  200 {"status":"revoked"} and forgets the
//                               bearer token; 401 for an unknown token
//   GET  /v1/auth/account       the bearer token's account, its
//                               "token_count" the number of live tokens of
//                               that user; 401 for an unknown token
// Errors are {"error":{"type":...,"message":...}} with the status given.
// A completed poll answer makes its token known to the revoke and account
// endpoints.
//
// Faults: Next(endpoint, route) answers the next call of that endpoint with
// the route (Respond(...), Reset(), Hang(), ...) before the normal behaviour
// resumes; Always() answers every call. Scripted calls are still recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.h"

namespace quorvex::fakes {

enum class AuthEndpoint { kStart, kPoll, kRevoke, kAccount };

struct FakeAccount {
  std::string user_id = "user-1";
  std::string github_login = "octo";
  std::string avatar_url;  // left out of answers when empty
  int64_t created_at = 1700000000;
};

struct FakeDeviceCode {
  std::string device_code = "dev-code-1";
  std::string user_code = "ABCD-1234";
  std::string verification_uri;  // empty: the server's URL + "/device"
  int64_t expires_in = 900;
  int64_t interval = 5;
};

// One scripted poll answer.
struct PollAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // For a completed login: the token it hands out and its account.
  std::string issued_token;
  FakeAccount account;

  // 200 {"status":"pending"}, with "interval" when it is above 0.
  static PollAnswer Pending(int64_t interval = 0);
  // 200 {"status":"slow_down","interval":n}: a status the client passes on.
  static PollAnswer SlowDown(int64_t interval);
  // 200 {"status":<status>}.
  static PollAnswer Status(std::string status);
  // 400 error expired_token "code expired".
  static PollAnswer Expired();
  // 400 error access_denied "access denied by user".
  static PollAnswer AccessDenied();
  // 200 {"status":"completed","token":..,"user_id":..,"github_login":..[,"avatar_url":..]}.
  static PollAnswer Complete(std::string token, FakeAccount account = {});
  // Any status and body: the error forms (429 {}, 502 with a page, ...).
  static PollAnswer Raw(int status, std::string body, std::string content_type = "application/json");
};

// A recorded call: the body as received, the whole Authorization header
// ("" when absent) and the token after "Bearer " ("" otherwise).
struct AuthCall {
  std::string body;
  std::string authorization;
  std::string bearer;
  std::string content_type;
};

class FakeAuth {
 public:
  // Installs the routes on server; they share the state, so either object
  // may be destroyed first.
  explicit FakeAuth(FakeServer& server);

  std::string URL() const { return server_.URL(); }

  // ---- scripting ----
  void SetDeviceCode(FakeDeviceCode code);
  // Replaces the poll script; the count of polls answered starts again.
  void ScriptPolls(std::vector<PollAnswer> answers);
  // Makes a token known, as a completed login would.
  void AddToken(std::string token, FakeAccount account = {});
  void Next(AuthEndpoint e, Route answer);
  // Every call; an empty route clears it (queued Next() answers come first).
  void Always(AuthEndpoint e, Route answer);

  // ---- inspection ----
  std::vector<AuthCall> Calls(AuthEndpoint e) const;
  bool TokenKnown(std::string_view token) const;

  struct State;

 private:
  FakeServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvex::fakes
