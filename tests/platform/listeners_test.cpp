// Listening sockets: what the kernel's socket diagnostics tell of each
// (which of them take connections to 127.0.0.1), and a socket bound ahead
// of the server that serves it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/tcp_listeners.h"

namespace quorvex::platform {
namespace {

using namespace std::chrono_literals;

// A socket bound to a free port of the given address and listening.
struct Bound {
  // Holds the listening socket. Bound is returned by value, so the socket stays open until the
  // Bound goes out of scope.
  UniqueFd fd{-1};
  // Stays 0 when bind, listen or getsockname fails. Callers read 0 as "this address could not be
  // used here".
  uint16_t port = 0;
};
// Binds to port 0 of the given address so that the kernel picks a free port, listens with a
// backlog of 4, and reads the chosen port back with getsockname.
Bound bindListener(int family, const char* addr, bool v6only = false) {
  Bound b{UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    len = sizeof a;
  } else {
    // IPV6_V6ONLY must be set before bind. A value of 0 lets the IPv6 wildcard also take IPv4
    // connections as mapped addresses, which the dual-stack case depends on.
    int on = v6only ? 1 : 0;
    ::setsockopt(b.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &a.sin6_addr);
    len = sizeof a;
  }
  // The port in ss is still zero from value-initialization, so bind takes an ephemeral port.
  // getsockname then overwrites ss and uses len both as input size and output size.
  if (::bind(b.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(b.fd.get(), 4) != 0 ||
      ::getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    b.port = 0;
    return b;
  }
  b.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return b;
}

TEST(TcpListeners, WhichTakeConnectionsToLoopback) {
  struct Case {
    std::string name;
    int family;
    const char* addr;
    bool v6only;
    bool on_loopback;
    bool takes_loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", AF_INET, "127.0.0.1", false, true, true},
      {"0.0.0.0", AF_INET, "0.0.0.0", false, false, true},
      {"another loopback address", AF_INET, "127.0.0.2", false, false, false},
      {"the IPv6 wildcard, dual-stack", AF_INET6, "::", false, false, true},
      {"the IPv6 wildcard, IPv6 only", AF_INET6, "::", true, false, false},
      {"::1", AF_INET6, "::1", false, false, false},
      {"127.0.0.1 mapped", AF_INET6, "::ffff:127.0.0.1", false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bound b = bindListener(tc.family, tc.addr, tc.v6only);
    // Only an IPv6 bind failure is skipped. An IPv4 failure fails the test at the next assert.
    if (b.port == 0 && tc.family == AF_INET6) continue;  // a machine without IPv6
    ASSERT_NE(b.port, 0);
    // fstat on a socket yields the socket's inode, which is the same number the socket diagnostics
    // report. The checks below use it to identify this listener.
    struct stat st {};
    ASSERT_EQ(::fstat(b.fd.get(), &st), 0);
    auto got = TcpListeners(b.port);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    const TcpListener& l = got->front();
    EXPECT_EQ(l.port, b.port);
    EXPECT_EQ(l.inode, st.st_ino);
    EXPECT_EQ(l.uid, ::geteuid());
    EXPECT_EQ(l.on_loopback, tc.on_loopback);
    EXPECT_EQ(l.takes_loopback, tc.takes_loopback);

    // Every port: this one among the rest.
    auto all = TcpListeners();
    ASSERT_TRUE(all) << all.error().message();
    // Other processes may be listening too, so the check only requires that this socket appears
    // among all ports.
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const TcpListener& x) { return x.inode == st.st_ino; }));
  }
  // A port nobody listens on any more.
  uint16_t gone = 0;
  {
    // The socket closes when b leaves the block, so nothing is listening on gone afterwards.
    Bound b = bindListener(AF_INET, "127.0.0.1");
    gone = b.port;
  }
  // A port with no listener gives success with an empty list, not an error.
  auto none = TcpListeners(gone);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Binds a socket ahead of the server, parks it in a HeldListener, and has the server take it by
// address. A request to that address must then reach the server's handler.
TEST(HeldListener, ServedByTheServerThatAsksForItsAddress) {
  auto fd = http::ListenSocket("127.0.0.1:0");
  ASSERT_TRUE(fd) << fd.error().message();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  // The address is taken from the moment it is bound.
  auto again = http::ListenSocket(addr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(http::ErrAddressInUse()));
  EXPECT_EQ(again.error().message(), "listen tcp " + addr + ": bind: address already in use");
  // 70000 is outside the 16-bit port range, so this fails with an error other than address-in-use.
  EXPECT_FALSE(http::ListenSocket("127.0.0.1:70000").error().Is(http::ErrAddressInUse()));

  http::HeldListener held;
  held.Hold(addr, std::move(*fd));
  // A different address gets nothing, and the held socket stays available for its own address.
  EXPECT_FALSE(held.Take("127.0.0.1:1"));
  auto taken = held.Take(addr);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(held.Take(addr)) << "handed out twice";

  http::Server server([](http::ResponseWriter& w, http::ServerRequest&) { http::PlainError(w, 418, "teapot"); });
  ASSERT_TRUE(server.ListenOn(std::move(*taken)));
  EXPECT_EQ(server.Port(), port);
  // Serve blocks on this thread until Shutdown. The join at the end then waits for it to return.
  std::thread serving([&] { (void)server.Serve(); });
  http::Client client(http::ClientOptions{.timeout = 5s});
  auto resp = client.Get(Context(), "http://" + addr + "/");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 418);
  (*resp)->Close();
  server.Shutdown(1s);
  serving.join();
}

}  // namespace
}  // namespace quorvex::platform
