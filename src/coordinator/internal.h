// Helpers shared by the coordinator operations' source files; not part of
// the module's interface. Free functions, safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/io.h"

namespace quorvex::coordinator::internal {

namespace http = platform::http;

// Every retried call is sent at most four times.
inline constexpr int kRetries = 3;

// A request with the bearer header (also for an empty token) and, when
// content_type is not empty, a body of that type. A token that could split
// the request is refused here (without showing it), before any attempt.
platform::Result<http::Request> newRequest(std::string method, std::string url, std::string_view token,
                                           std::string_view content_type = "", std::string body = "");

// The body of a 200 answer, read whole up to limit bytes; the answer is
// closed on every path. A transport error becomes "<prefix>: %w", another
// status the status error, a longer body "<prefix>: body too large: ..."; a
// read failure is returned as it came.
platform::Result<std::string> okBody(platform::Result<std::unique_ptr<http::Response>> resp,
                                     std::string_view prefix, size_t limit = platform::kMaxJSONAnswer);

// Refuses a value from the coordinator that is going into a header or a URL
// when it holds CR, LF or NUL. what names it; show says whether the value
// may appear in the error (never for tokens).
platform::Status checkIdentifier(std::string_view what, std::string_view value, bool show);

// Refuses a URL that does not parse or is not http or https.
platform::Status checkHTTPURL(std::string_view url);

}  // namespace quorvex::coordinator::internal
