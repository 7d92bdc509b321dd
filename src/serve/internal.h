// Pieces shared by the compute node's source files: the periodic ticker and
// saturating time arithmetic.
// Not part of the module's interface; a Ticker belongs to one thread.
#pragma once

#include <chrono>

#include "platform/context.h"

namespace quorvex::serve::internal {

// now + d, stopping at the clock's end instead of overflowing.
platform::Clock::time_point AddSat(platform::Clock::time_point t, std::chrono::milliseconds d);

// Twice d, at most cap (no overflow for any d).
std::chrono::milliseconds DoubleCapped(std::chrono::milliseconds d, std::chrono::milliseconds cap);

// Sleeps until t or until ctx ends; true when t was reached. Long waits are
// cut into slices so that no wait computation overflows.
bool SleepUntil(const platform::Context& ctx, platform::Clock::time_point t);

// Ticks at start + k * period. Ticks do not pile up: when Wait is called late
// it returns at once for the tick it missed, and the ticks after that one
// fall on the next boundary still ahead.
class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds period);
  // Restarts with a new period; the first tick is one period from now.
  void Reset(std::chrono::milliseconds period);
  // Blocks until the next tick (true) or until stop ends (false). A stop
  // that has ended wins over a tick that is due.
  bool Wait(const platform::Context& stop);

 private:
  std::chrono::milliseconds period_;
  platform::Clock::time_point next_;
};

}  // namespace quorvex::serve::internal
