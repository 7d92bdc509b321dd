// The HTTP server's start and stop: binding the listener, the server state,
// Shutdown (graceful, then forced) and the destructor. The waiting room lives
// in http_server_room.cpp, a connection in http_server_conn.cpp, the
// response writer in http_server_writer.cpp and the hang-up watcher in
// http_server_hangup.cpp.
#include "platform/http_server.h"
#include "platform/strings.h"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <climits>
#include <cstring>

#include "platform/http_server_internal.h"
#include "platform/http_server_util.h"

namespace quorvex::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sentinel that Listen and ListenOn fail with once the listener has been closed; callers compare
// against it with Is() rather than reading its text.
const Error& ErrServerClosed() {
  static const Error e = Error::Sentinel("http: Server closed");
  return e;
}

namespace detail {

// Lower-cases only an ASCII capital first letter of strerror's text, so EADDRINUSE reads "address
// already in use" and the message can follow a colon mid-sentence.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Any family other than AF_INET6 is read as IPv4; IPv6 comes out bracketed, e.g. "[::1]:8080", so
// the port colon stays unambiguous.
std::string sockaddrText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

// Rounds up, so a deadline 0.3 ms away gives 1 rather than 0 and a wait of that length does not
// end early; a past deadline gives 0, a distant one is clamped to INT_MAX.
int millisUntil(Clock::time_point t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

}  // namespace detail

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// "host:port" to an endpoint; the text form used in errors is Go's.
Result<tcp::endpoint> resolveListenAddr(asio::io_context& ioc, std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("listen tcp: address {}: missing ']' in address", addr));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail(fmt::format("listen tcp: address {}: missing port in address", addr));
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // Unbracketed text must have exactly one colon: "a:b:c" is refused as too many colons, so a
    // bare IPv6 address needs brackets.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(fmt::format("listen tcp: address {}: missing port in address", addr));
    }
    if (addr.find(':') != colon) {
      return Fail(fmt::format("listen tcp: address {}: too many colons in address", addr));
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // Ports above 65535 and text ParseLength rejects give "invalid port"; ":0" passes and lets the
  // kernel pick.
  auto port_num = detail::ParseLength(port);
  if (!port_num || *port_num > 65535) return Fail(fmt::format("listen tcp: address {}: invalid port", addr));
  auto p = static_cast<uint16_t>(*port_num);

  // An empty host, as in ":8080", binds the IPv4 wildcard only, not IPv6.
  if (host.empty()) return tcp::endpoint(asio::ip::address_v4::any(), p);
  if (EqualFoldASCII(host, "localhost")) return tcp::endpoint(asio::ip::address_v4::loopback(), p);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(ip, p);

  // Only a host that is not an IP literal is looked up; the first IPv4 result wins, otherwise the
  // first result of any family.
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(std::string(host), std::string(port), ec);
  if (ec || results.empty()) {
    return Fail(fmt::format("listen tcp: lookup {}: {}", host, ec ? detail::errnoText(ec.value()) : "no such host"));
  }
  for (const auto& e : results) {
    if (e.endpoint().address().is_v4()) return e.endpoint();
  }
  return results.begin()->endpoint();
}


}  // namespace

// If eventfd fails, wake_fd stays negative and ListenOn later refuses with "eventfd failed".
// SetAlways({}) builds the 503 answers with no extra header lines.
Server::Impl::Impl() {
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  SetAlways({});
}

// Renders each header as "Name: value\r\n" once and rebuilds both canned 503 answers, so answers
// sent without a handler carry the same headers.
void Server::Impl::SetAlways(Headers headers) {
  always_lines.clear();
  for (const auto& f : headers.fields()) always_lines += fmt::format("{}: {}\r\n", f.name, f.value);
  busy_answer = detail::CloseAnswer(503, "Too many open connections", always_lines);
  budget_answer = detail::CloseAnswer(503, "Too much request data in flight", always_lines);
  always = std::move(headers);
}

Server::Impl::~Impl() {
  if (wake_fd >= 0) ::close(wake_fd);
  if (listen_fd >= 0) ::close(listen_fd);
}

// Caller holds mu. Setting closing makes every later Listen or ListenOn fail with ErrServerClosed;
// WakeLocked lets the serving loop notice.
void Server::Impl::CloseListenerLocked() {
  closing = true;
  if (listen_fd >= 0) {
    // close() alone can leave the socket listening for a moment while the
    // Serve thread's epoll still holds a reference to it; shutdown stops
    // the listening at once, so connections after Shutdown are refused.
    ::shutdown(listen_fd, SHUT_RDWR);
    ::close(listen_fd);
    listen_fd = -1;
  }
  if (wake_fd >= 0) WakeLocked();
}

// Caller holds mu. Exchanges are only collected here and ended by EndExchanges after the lock is
// dropped, as both callers do; idle_only skips connections that are active.
void Server::Impl::CloseConnsLocked(bool idle_only, std::vector<std::shared_ptr<Exchange>>* ended) {
  for (auto& [raw, conn] : conns) {
    if (idle_only && conn->active()) continue;
    conn->ShutdownLocked();
    if (const auto& ex = conn->exchange()) ended->push_back(ex);
  }
}

Server::Server(Handler handler, ServerLimits limits) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
}

Server::~Server() {
  // Handler threads keep the state alive by themselves; here the sockets are
  // only shut so that they end soon, never waited for.
  std::vector<std::shared_ptr<Impl::Exchange>> ended;
  {
    std::lock_guard lk(impl_->mu);
    impl_->CloseListenerLocked();
    // forced is set before the connections are shut, under the same lock.
    impl_->forced = true;
    impl_->CloseConnsLocked(/*idle_only=*/false, &ended);
  }
  Impl::EndExchanges(ended);
}

void Server::StreamBodies(std::function<bool(std::string_view method, std::string_view target)> want) {
  impl_->stream_body = std::move(want);
}

void Server::CheckHeads(HeadCheck check) { impl_->head_check = std::move(check); }

void Server::AlwaysSend(Headers headers) { impl_->SetAlways(std::move(headers)); }

const Error& ErrAddressInUse() {
  static const Error e = Error::Sentinel("address already in use");
  return e;
}

// Errors read like "listen tcp :8080: bind: address already in use"; an unspecified address is
// shown as ":port" alone.
Result<UniqueFd> ListenSocket(std::string_view addr) {
  asio::io_context ioc;
  auto ep = resolveListenAddr(ioc, addr);
  if (!ep) return Fail(ep.error());
  std::string shown = ep->address().is_unspecified() ? fmt::format(":{}", ep->port()) : endpointText(*ep);
  UniqueFd fd(::socket(ep->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto fail = [&](std::string_view step) {
    // errno is read first, before formatting can overwrite it; EADDRINUSE also gets
    // ErrAddressInUse as its cause so callers can test with Is().
    const int err = errno;
    std::string message = fmt::format("listen tcp {}: {}: {}", shown, step, detail::errnoText(err));
    if (err == EADDRINUSE) return Fail(Error::WithCause(std::move(message), ErrAddressInUse()));
    return Fail(std::move(message));
  };
  if (fd.get() < 0) return fail("socket");
  // SO_REUSEADDR only lets a restart bind over connections in TIME_WAIT; a
  // port that someone listens on still fails.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), ep->data(), static_cast<socklen_t>(ep->size())) != 0) return fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  return fd;
}

void HeldListener::Hold(std::string addr, UniqueFd fd) {
  std::lock_guard lk(mu_);
  addr_ = std::move(addr);
  fd_ = std::move(fd);
}

std::optional<UniqueFd> HeldListener::Take(std::string_view addr) {
  std::lock_guard lk(mu_);
  if (fd_.get() < 0 || addr != addr_) return std::nullopt;
  return std::move(fd_);
}

Status Server::Listen(std::string_view addr) {
  {
    std::lock_guard lk(impl_->mu);
    // Checked before binding so a closing server does not open a port; ListenOn checks again under
    // the lock because Shutdown may run in between.
    if (impl_->closing) return Fail(ErrServerClosed());
  }
  auto fd = ListenSocket(addr);
  if (!fd) return Fail(fd.error());
  return ListenOn(std::move(*fd));
}

Status Server::ListenOn(UniqueFd fd) {
  std::lock_guard lk(impl_->mu);
  if (impl_->closing) return Fail(ErrServerClosed());
  if (impl_->listen_fd >= 0) return Fail("http: Server already listening");
  if (impl_->wake_fd < 0) return Fail("http: eventfd failed");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The port comes from the bound socket, so a request for port 0 reports the port the kernel
  // chose.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Fail(fmt::format("listen: getsockname: {}", detail::errnoText(errno)));
  }
  // A socket made elsewhere may block; the waiting room never waits on one.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(fmt::format("listen: fcntl: {}", detail::errnoText(errno)));
  }
  impl_->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                  : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  // Ownership moves into impl_ only after every check passed; on any earlier failure the socket
  // stays with fd.
  impl_->listen_fd = fd.release();
  return {};
}

uint16_t Server::Port() const { return impl_->port.load(); }

Status Server::ListenAndServe(std::string_view addr) {
  if (auto st = Listen(addr); !st) return st;
  return Serve();
}

// Graceful first: the listener is closed and idle connections shut at once, then active ones get
// until the deadline to finish; any still open then are shut by force. With a zero timeout, active
// connections are cut almost at once. Collected exchanges are ended only after the lock is
// released.
void Server::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<std::shared_ptr<Impl::Exchange>> ended;
  {
    std::unique_lock lk(impl_->mu);
    impl_->CloseListenerLocked();
    // Idle keep-alive connections have nothing to finish.
    impl_->CloseConnsLocked(/*idle_only=*/true, &ended);
    // Waits on cv until conns is empty or the deadline passes, whichever comes first.
    impl_->cv.wait_until(lk, deadline, [&] { return impl_->conns.empty(); });
    if (!impl_->conns.empty()) {
      impl_->forced = true;
      impl_->CloseConnsLocked(/*idle_only=*/false, &ended);
    }
  }
  Impl::EndExchanges(ended);
}

}  // namespace quorvex::platform::http
