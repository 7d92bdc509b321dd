// The waits of the connect role. Production uses the defaults; tests shrink
// them or drive the queue polling's clock. Set before serving, then only read.
#pragma once

#include <chrono>
#include <functional>

#include "platform/context.h"
#include "platform/http_server.h"

namespace quorvex::connect {

struct Timing {
  // Between queue polls while they succeed; doubled after each failed poll
  // up to queue_max_poll_interval.
  std::chrono::milliseconds queue_poll_interval = std::chrono::seconds(2);
  std::chrono::milliseconds queue_max_poll_interval = std::chrono::seconds(10);
  // How long a queued request may wait for a node.
  std::chrono::milliseconds queue_timeout = std::chrono::seconds(60);
  // A client whose answer takes nothing for this long is one that left: its
  // relay download is closed and its request cancelled at the coordinator.
  std::chrono::milliseconds client_write_stall = platform::http::ServerLimits{}.write_stall;
  // Keep-alive pings to the client until the relay's first byte.
  std::chrono::milliseconds ping_interval = std::chrono::seconds(5);
  // The queue polling's clock and its waits (false when ctx ended first).
  // Empty: the steady clock and ctx.SleepFor.
  std::function<platform::Clock::time_point()> now;
  std::function<bool(const platform::Context& ctx, platform::Duration d)> sleep;
};

}  // namespace quorvex::connect
