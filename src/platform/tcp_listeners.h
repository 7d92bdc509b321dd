// The TCP sockets that listen on this machine's network namespace, as the
// kernel's socket diagnostics tell them: asking about one port costs a walk
// of the listening sockets only, however many connections are open.
// No shared state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/error.h"

namespace quorvex::platform {

struct TcpListener {
  uint16_t port = 0;
  uint64_t inode = 0;  // of the socket, as a descriptor's link "socket:[inode]" reads
  uid_t uid = 0;       // of its owner
  // Bound to 127.0.0.1 itself (or its IPv4-mapped form).
  bool on_loopback = false;
  // Connections to 127.0.0.1 on its port reach it: bound to 127.0.0.1 or to
  // a wildcard address that takes IPv4 (an IPv6-only one does not).
  bool takes_loopback = false;
};

// At most this many listeners are read; past it the answer is cut.
inline constexpr size_t kMaxTcpListeners = 1 << 16;

// The listeners on port, IPv4 and IPv6; every port when port is 0.
Result<std::vector<TcpListener>> TcpListeners(uint16_t port = 0);

}  // namespace quorvex::platform
