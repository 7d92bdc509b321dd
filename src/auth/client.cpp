/*
 * Sends the coordinator's auth requests over a shared HTTP client and turns their answers into the
 * structs of client.h. Each public method builds one request: either a JSON body of {} or of one
 * string member, or a bearer header checked by bearerRequest. It sends the request and then
 * branches on the status. A 200 goes through decodeOK, which reads the body up to
 * platform::kMaxJSONAnswer, closes the answer and runs the decoder for that type. Other statuses
 * become errors that start with the method's prefix constant, except in PollDeviceFlow, which
 * reads the body to report the service's error object.
 */
#include "auth/client.h"

#include <fmt/core.h>

#include "platform/io.h"
#include "platform/json.h"

namespace quorvex::auth {

namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace http = platform::http;
namespace json = platform::json;

// Each method's errors start with its prefix here, and decodeOK appends ": decode" to it, so a
// caller can tell which exchange failed.
constexpr std::string_view kStartPrefix = "start device flow";
constexpr std::string_view kPollPrefix = "poll device flow";
constexpr std::string_view kRevokePrefix = "revoke token";
constexpr std::string_view kAccountPrefix = "get account";

// The "error" member: absent or null leaves none.
Result<std::optional<ErrorObject>> decodeErrorObject(const json::ObjectReader& r) {
  // A present, non-null "error" member must itself parse as an object with string members, or the
  // whole answer fails to decode.
  auto raw = r.Get("error");
  if (!raw || json::KindOf(*raw) == json::Kind::kNull) return std::optional<ErrorObject>();
  auto obj = json::ObjectReader::Parse(*raw);
  if (!obj) return Fail(obj.error());
  ErrorObject e;
  // The chained reads leave their outcome in the reader's status(), which is checked once after
  // the chain rather than after each member.
  obj->Str("type", &e.Type).Str("message", &e.Message);
  if (!obj->status()) return Fail(obj->status().error());
  return std::optional<ErrorObject>(std::move(e));
}

Result<DeviceCodeResponse> decodeDeviceCode(std::string_view body) {
  auto r = json::ObjectReader::Parse(body);
  if (!r) return Fail(r.error());
  DeviceCodeResponse out;
  r->Str("device_code", &out.DeviceCode)
      .Str("user_code", &out.UserCode)
      .Str("verification_uri", &out.VerificationURI)
      .Int("expires_in", &out.ExpiresIn)
      .Int("interval", &out.Interval);
  if (!r->status()) return Fail(r->status().error());
  return out;
}

Result<PollResponse> decodePoll(std::string_view body) {
  auto r = json::ObjectReader::Parse(body);
  if (!r) return Fail(r.error());
  PollResponse out;
  r->Str("status", &out.Status)
      .Int("interval", &out.Interval)
      .Str("token", &out.Token)
      .Str("user_id", &out.UserID)
      .Str("github_login", &out.GitHubLogin)
      .Str("avatar_url", &out.AvatarURL)
      .Str("legacy_token", &out.LegacyToken);
  if (!r->status()) return Fail(r->status().error());
  // The error member is read from the same reader after the plain fields, so a malformed error
  // object fails an answer whose other fields were good.
  auto err = decodeErrorObject(*r);
  if (!err) return Fail(err.error());
  out.Error = std::move(*err);
  return out;
}

Result<AccountResponse> decodeAccount(std::string_view body) {
  auto r = json::ObjectReader::Parse(body);
  if (!r) return Fail(r.error());
  AccountResponse out;
  r->Str("user_id", &out.UserID)
      .Str("github_login", &out.GitHubLogin)
      .Str("avatar_url", &out.AvatarURL)
      .Int("created_at", &out.CreatedAt)
      .Int("token_count", &out.TokenCount);
  if (!r->status()) return Fail(r->status().error());
  // Same order as decodePoll: plain members first, then the optional error object.
  auto err = decodeErrorObject(*r);
  if (!err) return Fail(err.error());
  out.Error = std::move(*err);
  return out;
}


// Decodes a 200 answer's body; a body that cannot be read counts as one that
// does not decode.
template <class T>
Result<T> decodeOK(http::Response& resp, std::string_view prefix, Result<T> (*decode)(std::string_view)) {
  // The read is bounded by platform::kMaxJSONAnswer, and the answer is closed right after, before
  // decoding, whatever the read returned.
  auto body = platform::ReadAll(resp, platform::kMaxJSONAnswer);
  resp.Close();
  std::string decode_prefix = fmt::format("{}: decode", prefix);
  // Read and decode failures share one suffix, for example "get account: decode: " followed by the
  // cause.
  if (!body) return platform::Wrapped(body.error(), decode_prefix);
  auto out = decode(*body);
  if (!out) return platform::Wrapped(out.error(), decode_prefix);
  return out;
}

constexpr std::string_view kEmptyObject = "{}";

// {"<key>":"<value>"}, compact.
std::string oneMemberObject(std::string_view key, std::string_view value) {
  std::string body;
  json::Writer(body).BeginObject().Member(key, value).EndObject();
  return body;
}

// A bearer request. The token goes into a header, so one that could split
// the request is refused; the error never shows it.
Result<http::Request> bearerRequest(std::string method, std::string url, std::string_view token) {
  // The three-byte view is needed because a plain "\r\n\0" literal would end at the NUL and leave
  // it out of the search.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail("invalid token: contains CR, LF or NUL");
  }
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.Set("Authorization", fmt::format("Bearer {}", token));
  return req;
}

}  // namespace

Client::Client(std::string base_url, std::shared_ptr<const http::Client> http)
    : base_url_(std::move(base_url)), http_(std::move(http)) {}

// The HTTP client is built once behind a const shared_ptr, so copies of the returned Client all
// reuse it; kRequestTimeout is converted to milliseconds for ClientOptions.
Client NewClient(std::string base_url) {
  auto http = std::make_shared<const http::Client>(http::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout)});
  return Client(std::move(base_url), std::move(http));
}

Result<DeviceCodeResponse> Client::StartDeviceFlow(const Context& ctx, std::string_view legacy_token) const {
  // An empty legacy token sends {} rather than an empty member: "" gives {} and "abc" gives
  // {"legacy_token":"abc"}.
  std::string body = legacy_token.empty() ? std::string(kEmptyObject) : oneMemberObject("legacy_token", legacy_token);
  auto resp = http_->Post(ctx, base_url_ + "/v1/auth/device", "application/json", std::move(body));
  if (!resp) return platform::Wrapped(resp.error(), kStartPrefix);
  http::Response& r = **resp;
  if (r.status() != 200) return Fail(http::StatusError(kStartPrefix, r));
  return decodeOK<DeviceCodeResponse>(r, kStartPrefix, decodeDeviceCode);
}

Result<PollResponse> Client::PollDeviceFlow(const Context& ctx, std::string_view device_code) const {
  auto resp = http_->Post(ctx, base_url_ + "/v1/auth/device/poll", "application/json",
                          oneMemberObject("device_code", device_code));
  if (!resp) return platform::Wrapped(resp.error(), kPollPrefix);
  http::Response& r = **resp;
  if (r.status() == 200) return decodeOK<PollResponse>(r, kPollPrefix, decodePoll);

  // Read like a JSON answer, for its error object; what goes into the error
  // text is cut like any error body.
  std::string body = platform::ReadRest(r, platform::kMaxJSONAnswer + 1);
  r.Close();
  // Reading one byte past the limit separates a body of exactly N = kMaxJSONAnswer bytes, which is
  // decoded, from a longer one, which becomes a too-large failure and falls to the raw-status
  // error.
  auto decoded = body.size() > platform::kMaxJSONAnswer ? Fail(platform::TooLargeError(platform::kMaxJSONAnswer))
                                                        : decodePoll(body);
  // A body that does not decode, whether too large, not JSON or wrong-typed, gives the status and
  // the cut body, for example "poll device flow: status 502: " followed by the text.
  if (!decoded) return Fail(fmt::format("{}: status {}: {}", kPollPrefix, r.status(), platform::CutText(body)));
  // The error object is reported as "type: message", cut as a whole and without the status code; a
  // decoded body with no error falls through to the bare status.
  if (decoded->Error) {
    return Fail(fmt::format("{}: {}", kPollPrefix,
                            platform::CutText(fmt::format("{}: {}", decoded->Error->Type, decoded->Error->Message))));
  }
  return Fail(fmt::format("{}: unexpected status {}", kPollPrefix, r.status()));
}

Status Client::RevokeToken(const Context& ctx, std::string_view token) const {
  auto req = bearerRequest("POST", base_url_ + "/v1/auth/token/revoke", token);
  if (!req) return platform::Wrapped(req.error(), kRevokePrefix);
  // Do receives the whole request, so the content type and the {} body are set on it by hand.
  req->headers.Set("Content-Type", "application/json");
  req->body = kEmptyObject;
  auto resp = http_->Do(ctx, std::move(*req));
  if (!resp) return platform::Wrapped(resp.error(), kRevokePrefix);
  http::Response& r = **resp;
  // A 200's body is never read; the answer is only closed.
  if (r.status() != 200) return Fail(http::StatusError(kRevokePrefix, r));
  r.Close();
  return {};
}

Result<AccountResponse> Client::GetAccount(const Context& ctx, std::string_view token) const {
  // A GET carries no body, so the request holds only the bearer header.
  auto req = bearerRequest("GET", base_url_ + "/v1/auth/account", token);
  if (!req) return platform::Wrapped(req.error(), kAccountPrefix);
  auto resp = http_->Do(ctx, std::move(*req));
  if (!resp) return platform::Wrapped(resp.error(), kAccountPrefix);
  http::Response& r = **resp;
  if (r.status() != 200) return Fail(http::StatusError(kAccountPrefix, r));
  return decodeOK<AccountResponse>(r, kAccountPrefix, decodeAccount);
}

}  // namespace quorvex::auth
