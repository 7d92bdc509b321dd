#include "platform/tcp_listeners.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace quorvex::platform {

namespace {

// The kernel answers at once; a bound keeps a wedged one from holding a
// caller that watches on a timer.
constexpr time_t kAnswerLimitSeconds = 2;

bool v4Loopback(uint32_t be) { return be == htonl(INADDR_LOOPBACK); }

// What an IPv6 listener's address (16 bytes) takes from 127.0.0.1.
void judge6(const uint8_t* a, bool v6only, TcpListener& l) {
  // Ten zero bytes and two 0xff bytes begin an IPv4-mapped address, ::ffff:a.b.c.d.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kAny[16] = {};
  if (std::memcmp(a, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    uint32_t v4 = 0;
    std::memcpy(&v4, a + 12, sizeof v4);
    l.on_loopback = v4Loopback(v4);
    l.takes_loopback = l.on_loopback || v4 == htonl(INADDR_ANY);
    return;
  }
  l.takes_loopback = std::memcmp(a, kAny, sizeof kAny) == 0 && !v6only;
}

// Reads the answer to one dump request of family into out; a family the
// kernel does not know (no IPv6) has no listeners.
Status dump(int family, uint16_t port, std::vector<TcpListener>& out) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Fail(fmt::format("socket diagnostics: socket: {}", ErrnoText(errno)));
  // After two silent seconds recv fails with EAGAIN, which is reported as a receive error.
  timeval limit{kAnswerLimitSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // idiag_states is a bit mask of TCP states; only LISTEN is set.
  msg.req.idiag_states = 1U << TCP_LISTEN;
  // The kernel skips listeners on other ports itself.
  msg.req.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(fmt::format("socket diagnostics: send: {}", ErrnoText(errno)));
  }

  // One recv takes one datagram that may carry several messages; the outer loop keeps receiving
  // until NLMSG_DONE or an error.
  alignas(nlmsghdr) char buf[32 << 10];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(fmt::format("socket diagnostics: receive: {}", n < 0 ? ErrnoText(errno) : "no answer"));
    // NLMSG_NEXT lowers left by each message's aligned length, and NLMSG_OK stops at a truncated
    // one.
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          // nlmsgerr.error holds a negative errno; a message too short for it leaves err 0, which
          // fails the call.
          err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        // A family the kernel lacks answers with one of these codes, which counts as an empty
        // list.
        if (err == ENOENT || err == EAFNOSUPPORT) return {};
        return Fail(fmt::format("socket diagnostics: {}", ErrnoText(err)));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Port 0 means every port, so each reply is kept.
      if (port != 0 && ntohs(m->id.idiag_sport) != port) continue;
      // The list is cut at the limit and still returns success. Once IPv4 fills it, the IPv6 dump
      // returns at its first listener.
      if (out.size() >= kMaxTcpListeners) return {};
      bool v6only = false;
      // The attributes follow the inet_diag_msg inside the same message; attrs is the length left
      // for them.
      int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m) + 1); RTA_OK(a, attrs);
           a = RTA_NEXT(a, attrs)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          v6only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
        }
      }
      TcpListener l;
      l.port = ntohs(m->id.idiag_sport);
      l.inode = m->idiag_inode;
      l.uid = m->idiag_uid;
      if (m->idiag_family == AF_INET) {
        // For AF_INET only the first word of idiag_src holds an address, in network order.
        l.on_loopback = v4Loopback(m->id.idiag_src[0]);
        l.takes_loopback = l.on_loopback || m->id.idiag_src[0] == htonl(INADDR_ANY);
      } else {
        judge6(reinterpret_cast<const uint8_t*>(m->id.idiag_src), v6only, l);
      }
      out.push_back(l);
    }
  }
}

}  // namespace

Result<std::vector<TcpListener>> TcpListeners(uint16_t port) {
  std::vector<TcpListener> out;
  for (int family : {AF_INET, AF_INET6}) {
    // Both families fill one vector; an error in either discards everything collected.
    if (auto st = dump(family, port, out); !st) return Fail(st.error());
  }
  return out;
}

}  // namespace quorvex::platform
