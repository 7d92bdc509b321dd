#include "serve/internal.h"

#include <algorithm>

namespace quorvex::serve::internal {

using platform::Clock;
using std::chrono::milliseconds;

namespace {

// The longest single sleep; a longer wait is slept in slices.
constexpr Clock::duration kSlice = std::chrono::hours(1);

}  // namespace

Clock::time_point AddSat(Clock::time_point t, milliseconds d) {
  if (d <= milliseconds::zero()) return t;
  // Compare in milliseconds first: the conversion to the clock's unit can
  // overflow by itself.
  const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - t);
  if (d >= room) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

milliseconds DoubleCapped(milliseconds d, milliseconds cap) {
  if (d > cap / 2) return cap;
  return std::min(d * 2, cap);
}

bool SleepUntil(const platform::Context& ctx, Clock::time_point t) {
  for (;;) {
    auto now = Clock::now();
    if (ctx.Done()) return false;
    if (now >= t) return true;
    if (!ctx.SleepFor(std::min<Clock::duration>(t - now, kSlice))) return false;
  }
}

Ticker::Ticker(milliseconds period) { Reset(period); }

void Ticker::Reset(milliseconds period) {
  period_ = std::max(period, milliseconds(1));
  next_ = AddSat(Clock::now(), period_);
}

bool Ticker::Wait(const platform::Context& stop) {
  if (!SleepUntil(stop, next_)) return false;
  // The tick at next_ is taken; boundaries that passed meanwhile are dropped.
  if (next_ == Clock::time_point::max()) return true;
  // period_ fitted between the clock's reading and its end at Reset, so it
  // converts without overflow.
  const auto step = std::chrono::duration_cast<Clock::duration>(period_);
  const auto now = Clock::now();
  const auto behind = now - next_;
  const auto skipped = behind / step;  // whole periods already gone
  if (skipped >= (Clock::time_point::max() - next_) / step - 1) {
    next_ = Clock::time_point::max();
  } else {
    next_ += step * (skipped + 1);
  }
  return true;
}

}  // namespace quorvex::serve::internal
