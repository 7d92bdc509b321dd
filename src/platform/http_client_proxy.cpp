// Proxy choice from HTTP_PROXY, HTTPS_PROXY and NO_PROXY as users of other
// command-line tools set them (upper-case names first; NO_PROXY entries are
// hosts with their subdomains, addresses or CIDR blocks), and the address
// classes both it and the public-address rule of a connection look at.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/http_client_internal.h"
#include "platform/strings.h"

namespace quorvex::platform::http {

namespace {

std::string envOr(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? "" : v;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An IP address in 16 bytes, IPv4 mapped into IPv6, so that one comparison
// serves both families.
struct Ip {
  std::array<unsigned char, 16> b{};
};

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(stripBrackets(text));
  Ip ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const Ip& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.b.data(), kPrefix, 12) == 0;
}

bool isLoopback(const Ip& ip) {
  if (isV4(ip)) return ip.b[12] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), kOne, 16) == 0;
}

// The first bits of ip equal those of prefix (16-byte form).
bool hasPrefix(const Ip& ip, const std::array<unsigned char, 16>& prefix, int bits) {
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8;
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((prefix[byte] & mask) != (ip.b[byte] & mask)) return false;
  }
  return true;
}

// "a.b.c.d/n" or "v6/n"; the prefix length counts within the family.
bool cidrContains(std::string_view cidr, const Ip& ip) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = parseIp(cidr.substr(0, slash));
  if (!net) return false;
  std::string_view bits_text = cidr.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return false;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = isV4(*net) && cidr.substr(0, slash).find(':') == std::string_view::npos;
  if (v4 != isV4(ip) || bits > (v4 ? 32 : 128)) return false;
  if (v4) bits += 96;
  return hasPrefix(ip, net->b, bits);
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

// One NO_PROXY entry decides whether host:port (host lower case) goes direct.
bool noProxyMatches(std::string_view entry, std::string_view host, const std::optional<Ip>& ip,
                    std::string_view port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return ip && cidrContains(entry, *ip);
  std::string_view ehost = entry;
  std::string_view eport;
  if (std::string_view h, p; splitHostPort(entry, &h, &p)) {
    if (h.empty()) return false;
    ehost = h;
    eport = p;
  }
  if (auto eip = parseIp(ehost)) {
    return ip && eip->b == ip->b && (eport.empty() || eport == port);
  }
  if (ehost.empty()) return false;
  // "foo.com" matches foo.com and its subdomains; ".foo.com" and "*.foo.com"
  // only the subdomains.
  if (ehost.starts_with("*.")) ehost.remove_prefix(1);
  bool match_host = ehost.front() != '.';
  std::string suffix = match_host ? "." + std::string(ehost) : std::string(ehost);
  bool hit = host.ends_with(suffix) || (match_host && host == ehost);
  return hit && (eport.empty() || eport == port);
}

}  // namespace

bool IsInternalIP(std::string_view host) {
  auto ip = parseIp(host);
  if (!ip) return false;
  if (isLoopback(*ip)) return true;
  if (isV4(*ip)) {
    const unsigned char a = ip->b[12], b = ip->b[13];
    return a == 0 || a == 10 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  static constexpr std::array<unsigned char, 16> kAny{};
  static constexpr std::array<unsigned char, 16> kUniqueLocal{0xfc};
  static constexpr std::array<unsigned char, 16> kLinkLocal{0xfe, 0x80};
  return ip->b == kAny || hasPrefix(*ip, kUniqueLocal, 7) || hasPrefix(*ip, kLinkLocal, 10);
}

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv env;
  env.http_proxy = envOr("HTTP_PROXY", "http_proxy");
  env.https_proxy = envOr("HTTPS_PROXY", "https_proxy");
  env.no_proxy = envOr("NO_PROXY", "no_proxy");
  return env;
}

std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host, std::string_view port) {
  std::string proxy;
  if (scheme == "https") {
    proxy = env.https_proxy;
  } else if (scheme == "http") {
    proxy = env.http_proxy;
  }
  if (proxy.empty()) return "";

  std::string h = ToLowerASCII(trimSpace(stripBrackets(host)));
  if (h == "localhost") return "";
  auto ip = parseIp(h);
  if (ip && isLoopback(*ip)) return "";

  std::string_view rest = env.no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = ToLowerASCII(trimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && noProxyMatches(entry, h, ip, port)) return "";
  }

  // A bare "host:port" means an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace quorvex::platform::http
