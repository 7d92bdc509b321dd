/*
 * Checks the saturating time helpers. AddSat and DoubleCapped clamp rather than overflow. Sleeps
 * toward unbounded deadlines still end when their context is cancelled, and Ticker keeps both its
 * period and a stopped context.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/time.h"

namespace quorvex::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(TimeTest, AddSatStopsAtTheClocksEnd) {
  const auto now = Clock::now();
  EXPECT_EQ(AddSat(now, 5ms), now + 5ms);
  // A negative duration leaves the time point unchanged rather than moving it back.
  EXPECT_EQ(AddSat(now, -5ms), now);
  // Converting milliseconds::max to clock ticks would overflow, so the sum must stop at
  // time_point::max.
  EXPECT_EQ(AddSat(now, milliseconds::max()), Clock::time_point::max());
  EXPECT_EQ(AddSat(now, Clock::duration::max()), Clock::time_point::max());
  EXPECT_EQ(AddSat(Clock::time_point::max() - 1ns, 1ns), Clock::time_point::max());
}

TEST(TimeTest, DoubleCappedNeverOverflows) {
  struct Case {
    milliseconds d, cap, want;
  };
  // 1000ms doubles to 2000ms under the cap. 40000ms doubles to 80000ms and is cut to 60000ms.
  // Doubling max/2+1ms exceeds max and must give the cap, not a wrapped value.
  const std::vector<Case> cases = {
      {1000ms, 60000ms, 2000ms},
      {40000ms, 60000ms, 60000ms},
      {60000ms, 60000ms, 60000ms},
      {milliseconds::max(), milliseconds::max(), milliseconds::max()},
      {milliseconds::max() / 2 + 1ms, milliseconds::max(), milliseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(DoubleCapped(c.d, c.cap), c.want) << c.d.count();
}

TEST(TimeTest, EndlessSleepsEndWithTheirContext) {
  const Context ctx = Context().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // Before saturation, now + max wrapped into the past and returned at once.
  EXPECT_FALSE(ctx.SleepFor(Duration::max()));
  EXPECT_TRUE(ctx.Done());
  // The context is already cancelled here, so this returns false at once.
  EXPECT_FALSE(SleepUntil(ctx, Clock::time_point::max()));
  canceller.join();

  // With a live context, a negative sleep or a past deadline returns true immediately.
  EXPECT_TRUE(Context().SleepFor(-1s));
  EXPECT_TRUE(SleepUntil(Context(), Clock::now() - 1s));
}

TEST(TimeTest, TickerWaitsAPeriodAndYieldsToItsStop) {
  const Context live;
  const auto start = Clock::now();
  Ticker ticker(20ms);
  ASSERT_TRUE(ticker.Wait(live));
  // The first Wait returns only after a full period has passed.
  EXPECT_GE(Clock::now() - start, 20ms);

  const Context ended = Context().WithCancel();
  ended.Cancel();
  std::this_thread::sleep_for(25ms);  // a tick is due, the stop wins
  EXPECT_FALSE(ticker.Wait(ended));

  // now plus this period would overflow, so the wait can end only through the 20ms timeout, giving
  // false.
  Ticker forever(milliseconds::max());
  const Context soon = Context().WithTimeout(20ms);
  EXPECT_FALSE(forever.Wait(soon));
}

}  // namespace
}  // namespace quorvex::platform
