// URL references as the coordinator hands them out: a lenient parser that
// keeps every part as written, and reference resolution against a base URL.
// Plain values and free functions; safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvex::coordinator {

// The parts of a URL, escapes and all kept as written.
struct URLParts {
  std::string scheme;     // lower-cased; empty for a relative reference
  bool has_authority = false;
  std::string authority;  // userinfo@host:port
  std::string host;       // the host part of authority, brackets kept
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
  bool opaque = false;    // "mailto:x": a scheme followed by no "/"

  std::string String() const;
};

// Fails with "parse \"<url>\": <reason>" for control characters, a bad
// percent escape, a missing scheme before ":", a colon in the first segment
// of a relative path, or a port that is not a number.
platform::Result<URLParts> ParseURL(std::string_view raw);

// Resolves a relative reference against a base (RFC 3986, dot segments
// removed). A reference with a scheme is returned as it is.
URLParts ResolveReference(const URLParts& base, const URLParts& ref);

// True for the schemes the HTTP client may fetch.
bool IsHTTPScheme(std::string_view scheme);

// Scheme, host (lower case, IPv6 in brackets) and port (the scheme's
// default when none is written) of an absolute http or https URL.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};
// nullopt for a URL that does not parse, is relative or is not http(s).
std::optional<Origin> OriginOf(std::string_view url);

}  // namespace quorvex::coordinator
