// The parts of the HTTP server's interface that need no socket: routing, the
// plain error answer, the loopback checks and query decoding.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "platform/http_server.h"
#include "platform/http_server_util.h"
#include "platform/strings.h"

namespace quorvex::platform::http {

namespace {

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
    auto v = detail::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return std::move(*v);
  }
  return "";
}

void Mux::Handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }

void Mux::operator()(ResponseWriter& w, ServerRequest& r) const {
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  it->second(w, r);
}

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

bool IsLoopbackHost(std::string_view host) {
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
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!validPortSuffix(host.substr(colon))) return false;
    host = host.substr(0, colon);
  }
  return EqualFoldASCII(host, "localhost") || isLoopbackV4(host);
}

bool IsLoopbackOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return false;
  std::string_view authority = origin.substr(sep + 3);
  // An origin is scheme and authority only: a path, user info or anything
  // else makes it something other than an origin.
  if (authority.find_first_of("/?#@\\") != std::string_view::npos) return false;
  return IsLoopbackHost(authority);
}

}  // namespace quorvex::platform::http
