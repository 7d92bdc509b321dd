// Waiting on the steady clock: saturating time arithmetic, sleeps that a
// Context cuts short, a periodic ticker and the doubling of a back-off.
// Free functions are safe from any thread; a Ticker belongs to one thread.
#pragma once

#include <algorithm>
#include <chrono>

#include "platform/context.h"

namespace quorvex::platform {

// t + d, stopping at the clock's end instead of overflowing; t for d <= 0.
// d is compared in its own unit first: converting a long one to the
// clock's unit could overflow by itself.
template <class Rep, class Period>
Clock::time_point AddSat(Clock::time_point t, std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  if (d <= D::zero()) return t;
  const auto room = std::chrono::duration_cast<D>(Clock::time_point::max() - t);
  if (d >= room) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

// Twice d, at most cap (no overflow for any d): the next wait of a back-off.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> DoubleCapped(std::chrono::duration<Rep, Period> d,
                                                std::chrono::duration<Rep, Period> cap) {
  if (d > cap / 2) return cap;
  return std::min(d * 2, cap);
}

// Sleeps until t or until ctx ends; true when t was reached.
bool SleepUntil(const Context& ctx, Clock::time_point t);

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
  bool Wait(const Context& stop);

 private:
  std::chrono::milliseconds period_;
  Clock::time_point next_;
};

}  // namespace quorvex::platform
