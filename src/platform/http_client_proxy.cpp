// Proxy choice from HTTP_PROXY, HTTPS_PROXY and NO_PROXY as users of other
// command-line tools set them (upper-case names first; NO_PROXY entries are
// hosts with their subdomains, addresses or CIDR blocks), the address
// classes both it and the public-address rule of a connection look at, and
// the lookup that stands in for that rule when a proxy makes the connection.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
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

// The IPv4 address of four bytes in network order.
Ip fromV4(const void* four) {
  Ip ip;
  ip.b[10] = ip.b[11] = 0xff;
  std::memcpy(&ip.b[12], four, 4);
  return ip;
}

// The address of a socket address; none for a family other than IPv4 and
// IPv6.
std::optional<Ip> ipOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return fromV4(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family != AF_INET6) return std::nullopt;
  Ip ip;
  std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  return ip;
}

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(stripBrackets(text));
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) return fromV4(v4);
  Ip ip;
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

// Blocks of the IPv4 special-purpose registry that are not globally
// reachable, multicast and the reserved 240/4 (which holds the broadcast
// address); 192.0.0/24 whole, although two of its addresses are.
bool internalV4(const unsigned char* a) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  struct Block {
    uint32_t net;
    int bits;
  };
  static constexpr Block kBlocks[] = {
      {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
      {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0586300, 24}, {0xc0a80000, 16},
      {0xc6120000, 15}, {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
  };
  return std::any_of(std::begin(kBlocks), std::end(kBlocks),
                     [v](const Block& b) { return (v >> (32 - b.bits)) == (b.net >> (32 - b.bits)); });
}

std::array<unsigned char, 16> v6(std::initializer_list<unsigned> groups) {
  std::array<unsigned char, 16> out{};
  size_t i = 0;
  for (unsigned g : groups) {
    out[i++] = static_cast<unsigned char>(g >> 8);
    out[i++] = static_cast<unsigned char>(g & 0xff);
  }
  return out;
}

// The IPv6 special-purpose blocks that are not globally reachable, and
// multicast. The forms that carry an IPv4 address (mapped, compatible,
// NAT64, 6to4) are judged by that address: they reach it.
bool internalIp(const Ip& ip) {
  if (isV4(ip)) return internalV4(&ip.b[12]);
  static const auto kNat64 = v6({0x64, 0xff9b});
  static const auto k6to4 = v6({0x2002});
  static constexpr std::array<unsigned char, 16> kZero{};
  if (hasPrefix(ip, kZero, 96) || hasPrefix(ip, kNat64, 96)) return internalV4(&ip.b[12]);
  if (hasPrefix(ip, k6to4, 16)) return internalV4(&ip.b[2]);
  struct Block {
    std::array<unsigned char, 16> net;
    int bits;
  };
  // Inside 2001::/23, the blocks the registry marks globally reachable.
  static const Block kGlobalIn2001[] = {
      {v6({0x2001, 1, 0, 0, 0, 0, 0, 1}), 128}, {v6({0x2001, 1, 0, 0, 0, 0, 0, 2}), 128},
      {v6({0x2001, 1, 0, 0, 0, 0, 0, 3}), 128}, {v6({0x2001, 3}), 32},
      {v6({0x2001, 4, 0x112}), 48},             {v6({0x2001, 0x20}), 28},
      {v6({0x2001, 0x30}), 28},
  };
  static const Block kInternal[] = {
      {v6({0x64, 0xff9b, 1}), 48}, {v6({0x100}), 64},   {v6({0x2001, 0xdb8}), 32}, {v6({0x3fff}), 20},
      {v6({0x5f00}), 16},          {v6({0xfc00}), 7},   {v6({0xfe80}), 10},        {v6({0xff00}), 8},
  };
  auto in = [&ip](const Block& b) { return hasPrefix(ip, b.net, b.bits); };
  if (hasPrefix(ip, v6({0x2001}), 23)) return std::none_of(std::begin(kGlobalIn2001), std::end(kGlobalIn2001), in);
  return std::any_of(std::begin(kInternal), std::end(kInternal), in);
}

// One of the addresses of this machine's interfaces: a connection to it
// stays on the machine whatever its class.
bool ownAddress(const Ip& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    auto mine = ipOf(i->ifa_addr);
    own = mine && mine->b == ip.b;
  }
  freeifaddrs(list);
  return own;
}

// The address as text: dotted for IPv4, RFC 5952 for IPv6.
std::string ipText(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isV4(ip)) {
    inet_ntop(AF_INET, &ip.b[12], buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.b.data(), buf, sizeof buf);
  }
  return buf;
}

bool notPublic(const Ip& ip) { return internalIp(ip) || ownAddress(ip); }

// An IPv4 address in any form the C resolver takes for one: one to four
// parts, each decimal, octal (leading 0) or hex (0x), the last filling the
// remaining bytes ("0", "127.1", "0x7f.1", "2130706433").
std::optional<Ip> parseLooseV4(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789abcdefx.") != std::string_view::npos) return std::nullopt;
  in_addr a{};
  if (inet_aton(std::string(s).c_str(), &a) == 0) return std::nullopt;
  return fromV4(&a);
}

// This machine's name as gethostname() gives it, lower case, and its first
// label; "" when it has none.
std::pair<std::string, std::string> ownNames() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name = ToLowerASCII(buf);
  while (name.ends_with('.')) name.pop_back();
  return {name, name.substr(0, name.find('.'))};
}

// Name lookups still running; each ends by itself within the resolver's own
// time-outs, but a waiter that gave up no longer holds it back, so their
// number is bounded here.
constexpr int kMaxPendingLookups = 8;
std::atomic<int> pending_lookups{0};

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<Ip> addrs;
};

}  // namespace

bool IsInternalIP(std::string_view host) {
  auto ip = parseIp(host);
  return ip && internalIp(*ip);
}

bool IsInternalHost(std::string_view host) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return true;
    std::string_view inner = host.substr(1, host.size() - 2);
    // A zone names an interface of this machine: link-local at most.
    inner = inner.substr(0, inner.find('%'));
    auto ip = parseIp(inner);
    return !ip || internalIp(*ip);
  }
  std::string h = ToLowerASCII(host);
  while (h.ends_with('.')) h.pop_back();
  if (h.empty()) return true;
  if (auto ip = parseIp(h)) return internalIp(*ip);
  if (auto ip = parseLooseV4(h)) return internalIp(*ip);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto [own, own_label] = ownNames();
  return !own.empty() && (h == own || h == own_label);
}

bool NotPublicAddress(std::string_view ip) {
  auto parsed = parseIp(ip);
  return !parsed || notPublic(*parsed);
}

Result<std::string> LookupPublic(std::string_view host, const Context& ctx, Clock::time_point deadline) {
  const std::string name(stripBrackets(host));
  if (IsInternalHost(host)) return Fail(ErrNotPublic().Wrap("host " + std::string(host)));
  if (auto ip = parseIp(name)) {
    if (ownAddress(*ip)) return Fail(ErrNotPublic().Wrap("host " + std::string(host)));
    return name;
  }
  if (pending_lookups.fetch_add(1) >= kMaxPendingLookups) {
    --pending_lookups;
    return Fail(fmt::format("lookup {}: too many lookups pending", name));
  }
  auto st = std::make_shared<Lookup>();
  try {
    std::thread([st, name] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
      std::vector<Ip> addrs;
      for (addrinfo* a = rc == 0 ? res : nullptr; a != nullptr; a = a->ai_next) {
        if (auto ip = ipOf(a->ai_addr)) addrs.push_back(*ip);
      }
      if (res != nullptr) freeaddrinfo(res);
      {
        std::lock_guard lk(st->mu);
        st->rc = rc;
        st->addrs = std::move(addrs);
        st->done = true;
      }
      st->cv.notify_all();
      --pending_lookups;
    }).detach();
  } catch (const std::system_error& e) {
    --pending_lookups;
    return Fail(fmt::format("lookup {}: {}", name, e.what()));
  }

  std::unique_lock lk(st->mu);
  while (!st->done) {
    if (auto why = ctx.Err()) return Fail(*why);
    auto now = Clock::now();
    if (now >= deadline) return Fail(fmt::format("lookup {}: i/o timeout", name));
    // The context is polled: its end wakes no condition variable.
    st->cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  if (st->rc != 0 || st->addrs.empty()) {
    // What does not resolve here cannot be checked; a proxy would look it
    // up by its own lights.
    return Fail(Error::WithCause(fmt::format("lookup {}: no such host, so no address could be checked", name),
                                 ErrNotPublic()));
  }
  for (const Ip& ip : st->addrs) {
    if (notPublic(ip)) return Fail(ErrNotPublic().Wrap(fmt::format("lookup {}: {}", name, ipText(ip))));
  }
  return ipText(st->addrs.front());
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
