/*
 * Splits URL text into scheme, authority, path, query and fragment without decoding anything, and
 * can rebuild, resolve or compare those parts. ParseURL cuts off the fragment first, then the
 * scheme (schemeOf), then the query. It then chooses between an opaque form, an authority checked
 * by checkHost, and a plain path, and badEscape rejects malformed percent escapes.
 * ResolveReference merges two parsed values and cleans dot segments with resolvePath, and OriginOf
 * reduces a parsed absolute http(s) URL to the scheme, host and port used for comparison.
 */
#include "coordinator/url.h"

#include <algorithm>

#include "platform/gofmt.h"
#include "platform/strings.h"

namespace quorvex::coordinator {

namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first bad percent escape, for the error text; empty when all are good.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two hex digits after it; testing i + 2 >= size keeps s[i + 2] in range, and near
    // the end the reported text is cut short, so "ab%4" reports "%4".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::string(s.substr(i, 3));
    i += 2;
  }
  return "";
}

// An empty port passes, and so does a lone ":" because all_of over no digits is true; ":8a" fails.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty on success, else the reason.
std::string checkHost(std::string_view host) {
  // A bracketed IPv6 host may only be followed by ":digits", so "[::1]:80" passes and "[::1]x"
  // fails; an unbracketed host has its port taken from the last colon.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    auto port = host.substr(close + 1);
    if (!validOptionalPort(port)) return "invalid port " + platform::Quote(port) + " after host";
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto port = host.substr(colon);
    if (!validOptionalPort(port)) return "invalid port " + platform::Quote(port) + " after host";
  }
  if (auto bad = badEscape(host); !bad.empty()) return "invalid URL escape " + platform::Quote(bad);
  return "";
}

// The scheme before the first ":", if the text starts with one.
Result<std::string_view> schemeOf(std::string_view raw, std::string_view* rest) {
  // Letters may start a scheme, but digits, '+', '-' and '.' may only continue one, so "1http:"
  // and "/a:b" have no scheme and the whole text stays in rest.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A leading ":" fails outright instead of giving an empty scheme.
      if (i == 0) return Fail("missing protocol scheme");
      *rest = raw.substr(i + 1);
      return raw.substr(0, i);
    }
    break;
  }
  *rest = raw;
  return std::string_view();
}

Error parseError(std::string_view url, std::string_view reason) {
  return Error("parse " + platform::Quote(url) + ": " + std::string(reason));
}

// Joins a base path and a relative path and removes dot segments; the
// result always begins with "/".
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  // An empty reference keeps the base path, and an absolute one stands alone; a relative one
  // replaces the base's last segment, so base "/a/b" with ref "c" gives "/a/c".
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  // An empty join (no base path and no reference) stays empty instead of becoming "/".
  if (full.empty()) return "";

  // The empty element before a leading slash adds a second "/", which the erase at the end
  // removes. Tracing "/a/b/../d": dst becomes "//a", then "//a/b", drops back to "//a" at "..",
  // becomes "//a/d", and the result is "/a/d".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto cut = remaining.find('/');
    found = cut != std::string_view::npos;
    elem = found ? remaining.substr(0, cut) : remaining;
    remaining = found ? remaining.substr(cut + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    // ".." drops dst's last segment; when none is left, dst resets to "/" and first is set again,
    // so the next segment gets no extra slash.
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path ending in "." or ".." names a directory and keeps a trailing slash: "/a/b/.." gives
  // "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

// An opaque value writes its path straight after "scheme:"; the has_ flags let an empty query or
// fragment still print its "?" or "#".
std::string URLParts::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (opaque) {
    out += path;
  } else {
    if (has_authority) out += "//" + authority;
    out += path;
  }
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<URLParts> ParseURL(std::string_view raw) {
  std::string_view full = raw;
  URLParts u;
  // The fragment is cut first, so a '?' or ':' inside it never reaches the later steps; the
  // control-byte check still covers it through full, while error texts quote raw without the
  // fragment.
  auto hash = raw.find('#');
  if (hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  if (platform::HasControlByte(full)) return Fail(parseError(raw, "net/url: invalid control character in URL"));
  std::string_view rest;
  auto scheme = schemeOf(raw, &rest);
  if (!scheme) return Fail(parseError(raw, scheme.error().message()));
  u.scheme = *scheme;
  platform::ToLowerASCIIInPlace(u.scheme);

  // The query is cut before the path tests, so "mailto:x?y" keeps its query even on the opaque
  // return.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Text after a scheme that does not start with "/" is opaque and returns at once, skipping the
  // escape checks below; without a scheme, a colon in the first segment fails.
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = true;
      u.path = rest;
      return u;
    }
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(parseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.has_authority = true;
    u.authority = authority;
    // The host is what follows the last '@', so userinfo is not checked as host: "u@p@h:80" gives
    // host "h:80".
    auto at = authority.rfind('@');
    u.host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto reason = checkHost(u.host); !reason.empty()) return Fail(parseError(raw, reason));
  }
  // Only the path and the fragment are checked for escapes; the query is kept as written.
  if (auto bad = badEscape(rest); !bad.empty()) {
    return Fail(parseError(raw, "invalid URL escape " + platform::Quote(bad)));
  }
  if (auto bad = badEscape(u.fragment); !bad.empty()) {
    return Fail(parseError(raw, "invalid URL escape " + platform::Quote(bad)));
  }
  u.path = rest;
  return u;
}

URLParts ResolveReference(const URLParts& base, const URLParts& ref) {
  URLParts url = ref;
  if (!ref.scheme.empty()) return url;
  url.scheme = base.scheme;
  // A reference with its own authority keeps it and only has its path cleaned; otherwise the
  // authority below comes from the base.
  if (ref.has_authority) {
    url.path = resolvePath(ref.path, "");
    return url;
  }
  // An empty reference without a query inherits the base query, and also the base fragment unless
  // it has its own.
  if (ref.path.empty() && !ref.has_query) {
    url.has_query = base.has_query;
    url.query = base.query;
    if (!ref.has_fragment) {
      url.has_fragment = base.has_fragment;
      url.fragment = base.fragment;
    }
  }
  url.has_authority = base.has_authority;
  url.authority = base.authority;
  url.host = base.host;
  url.opaque = false;
  url.path = resolvePath(base.path, ref.path);
  return url;
}

bool IsHTTPScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::optional<Origin> OriginOf(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || !IsHTTPScheme(u->scheme) || !u->has_authority) return std::nullopt;
  std::string_view host = u->host;
  std::string_view port;
  // The port is split at the last colon only when that colon lies after the closing bracket, or
  // when the host has no brackets, so "[::1]" keeps its colons and "[::1]:8080" gives port "8080".
  const size_t close = host.starts_with('[') ? host.find(']') : std::string_view::npos;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos ? !host.starts_with('[') : colon > close)) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  Origin o{u->scheme, std::string(host), std::string(port)};
  platform::ToLowerASCIIInPlace(o.host);
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  return o;
}

}  // namespace quorvex::coordinator
