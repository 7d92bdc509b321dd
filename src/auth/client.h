// The client of the coordinator's account endpoints: device login (start and
// poll), token revocation and the account lookup. A Client never changes
// after it is built and may be shared by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace quorvex::auth {

// Whole-request limit of the client made by NewClient.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The "error" object some answers carry.
struct ErrorObject {
  std::string Type;
  std::string Message;
};

// Answers; members the service leaves out read as empty or 0.

// The start of a device login.
struct DeviceCodeResponse {
  std::string DeviceCode;  // identifies the attempt in polls; never shown to the user
  std::string UserCode;    // what the user types on the verification page
  std::string VerificationURI;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds between polls
};

// One poll of a device login, passed on uninterpreted: the polling loop
// decides what its status, interval and error mean.
struct PollResponse {
  std::string Status;  // "pending", "completed", or anything else the service sends
  int64_t Interval = 0;  // seconds; 0 when the answer has none
  std::string Token;     // the personal access token, with "completed"
  std::string UserID;
  std::string GitHubLogin;
  std::string AvatarURL;
  std::string LegacyToken;
  std::optional<ErrorObject> Error;
};

struct AccountResponse {
  std::string UserID;
  std::string GitHubLogin;
  std::string AvatarURL;
  int64_t CreatedAt = 0;  // as the service sends it
  int64_t TokenCount = 0;
  std::optional<ErrorObject> Error;
};

// Each call sends exactly one request (no retry) and closes the answer on
// every path. Tokens never appear in error texts; a token holding CR, LF or
// NUL is refused before anything is sent. ctx cancels the exchange under way.
class Client {
 public:
  Client(std::string base_url, std::shared_ptr<const platform::http::Client> http);

  // The coordinator base URL; paths are appended to it as text.
  const std::string& BaseURL() const { return base_url_; }
  const platform::http::Client& HTTPClient() const { return *http_; }

  // POST /v1/auth/device with {} or, for a non-empty legacy token,
  // {"legacy_token":...}. Errors: "start device flow: %w",
  // "start device flow: status %d: %s", "start device flow: decode: %w".
  platform::Result<DeviceCodeResponse> StartDeviceFlow(const platform::Context& ctx,
                                                       std::string_view legacy_token) const;

  // POST /v1/auth/device/poll with {"device_code":...}. A 200 answer is
  // returned whatever its status and error. Errors: "poll device flow: %w",
  // "poll device flow: decode: %w", and for other statuses
  // "poll device flow: <type>: <message>" when the body has an error object,
  // "poll device flow: unexpected status %d" when it decodes without one,
  // "poll device flow: status %d: %s" when it does not decode.
  platform::Result<PollResponse> PollDeviceFlow(const platform::Context& ctx, std::string_view device_code) const;

  // POST /v1/auth/token/revoke with {} and the token as bearer; only 200
  // counts as done. Errors: "revoke token: %w", "revoke token: status %d: %s".
  platform::Status RevokeToken(const platform::Context& ctx, std::string_view token) const;

  // GET /v1/auth/account with the token as bearer; a 200 answer is returned
  // whatever its error. Errors: "get account: %w",
  // "get account: status %d: %s", "get account: decode: %w".
  platform::Result<AccountResponse> GetAccount(const platform::Context& ctx, std::string_view token) const;

 private:
  std::string base_url_;
  std::shared_ptr<const platform::http::Client> http_;
};

// A client of base_url (no default of its own) whose HTTP client limits
// every whole request to kRequestTimeout.
Client NewClient(std::string base_url);

}  // namespace quorvex::auth
