// The parts of the HTTP server that need no socket: routing, the plain error
// answer, the loopback checks, query decoding and reason phrases.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "platform/http_server.h"
#include "platform/http_server_util.h"

namespace quorvex::platform::http {

namespace detail {

// Returns a reason phrase for each listed code, and "" for any other code, so a caller must be
// ready for an empty phrase.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// Value of one hex digit in either case; -1 marks a non-hex character, which Unescape treats as a
// malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds only the ASCII letters A to Z, so any other byte, including those above 127, compares as
// it stands.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The reserve uses the input size as a bound: each escape of three characters yields one byte, so
// the output is never longer than the input.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after the "%": a trailing "%4" in a two-character string
      // gives 0 + 2 >= 2 and fails, while "%41" gives 2 < 3 and decodes to one byte.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The two digits make one byte, which may be any value, "%2F" giving "/" and "%00" a NUL.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Strings of unequal length differ at once; otherwise each byte pair is compared after ASCII
// folding, so "HTTP" equals "http".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace detail

namespace {

// An empty string counts as no digits, so a lone ":" or an empty dotted part is rejected.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ":" followed by a port number.
bool validPortSuffix(std::string_view s) { return s.size() >= 2 && s.size() <= 6 && s[0] == ':' && isDigits(s.substr(1)); }

// A dotted quad in canonical form (no leading zeros) inside 127.0.0.0/8.
bool isLoopbackV4(std::string_view h) {
  int parts = 0;
  int first = -1;
  while (true) {
    size_t dot = h.find('.');
    std::string_view part = h.substr(0, dot);
    if (!isDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    // At most three digits reach stoi, so the value stays under 1000 and the check against 255
    // decides.
    int v = std::stoi(std::string(part));
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

}  // namespace

// The first pair whose decoded key matches wins: for "b=%zz&b=2" and key "b", the first pair fails
// to decode and is skipped, so the result is "2".
std::string ServerRequest::QueryValue(std::string_view key) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A pair with ";" is malformed rather than split, so that a proxy in front
    // that splits on ";" and this server can never read different values.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = detail::Unescape(pair.substr(0, eq), true);
    if (!k) continue;
    // A pair without "=" has an empty value, so "flag" yields "" just as an absent key does.
    auto v = detail::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return std::move(*v);
  }
  return "";
}

// A second Handle on the same path replaces the earlier handler.
void Mux::Handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }

void Mux::operator()(ResponseWriter& w, ServerRequest& r) const {
  // The lookup matches the decoded path exactly, with no prefix or pattern matching, so "/a/" and
  // "/a" are different routes.
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  it->second(w, r);
}

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.Header();
  // Any length set earlier would no longer match this body, which is the message with a newline
  // added.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The headers above are set first, before WriteHeader is called.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

bool IsLoopbackHost(std::string_view host) {
  // A bracketed host is an IPv6 literal: "[::1]:8080" leaves ":8080" as the port suffix and "::1"
  // for inet_pton.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !validPortSuffix(rest)) return false;
    std::string inner(host.substr(1, close - 1));
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&a);
  }
  // An unbracketed IPv6 literal such as "::1" fails here, since the text after the first colon is
  // not a port suffix.
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!validPortSuffix(host.substr(colon))) return false;
    host = host.substr(0, colon);
  }
  return detail::EqualFold(host, "localhost") || isLoopbackV4(host);
}

bool IsLoopbackOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!detail::EqualFold(scheme, "http") && !detail::EqualFold(scheme, "https")) return false;
  std::string_view authority = origin.substr(sep + 3);
  // An origin is scheme and authority only: a path, user info or anything
  // else makes it something other than an origin.
  if (authority.find_first_of("/?#@\\") != std::string_view::npos) return false;
  return IsLoopbackHost(authority);
}

}  // namespace quorvex::platform::http
