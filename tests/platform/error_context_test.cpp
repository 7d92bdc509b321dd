/*
 * Covers platform Error and Context. Error tests check that Wrap prefixes messages with ": ", that
 * Is follows the cause chain, and that it matches by sentinel identity, never by text. Context
 * tests check that the background context never ends, that cancellation flows down to children but
 * not up to parents, and that deadlines take the earliest along the chain. They also check that
 * OnDone handles run once, unregister when dropped and wait for a running callback, and that
 * SleepFor wakes early when the context ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::platform {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapPrefixesAndKeepsSentinelIdentity) {
  // Each Sentinel call makes a new identity, so matching works only against this one object, as
  // the checks at 774 and 775 show.
  static const Error kSentinel = Error::Sentinel("privacy notice must be accepted");
  Error wrapped = kSentinel.Wrap("switch mode").Wrap("run");
  EXPECT_EQ(wrapped.message(), "run: switch mode: privacy notice must be accepted");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Error("privacy notice must be accepted").Is(kSentinel));
  EXPECT_FALSE(wrapped.Is(Error::Sentinel("privacy notice must be accepted")));
  // Plain errors have no identity to match.
  EXPECT_FALSE(wrapped.Is(Error("x")));
}

TEST(Error, WithCauseKeepsItsOwnTextAndTheChain) {
  // WithCause keeps its own message as given, yet Is still finds the cause through a later Wrap.
  Error e = Error::WithCause("unexpected EOF", ErrDeadlineExceeded());
  EXPECT_EQ(e.message(), "unexpected EOF");
  EXPECT_TRUE(e.Wrap("read").Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(e.Is(ErrCanceled()));
}

TEST(Error, ResultCarriesWrappedCause) {
  auto inner = []() -> Result<int> { return Fail("status 503: busy"); };
  auto outer = [&]() -> Result<int> {
    auto r = inner();
    // Wrapped puts the route text in front and keeps the inner error as cause(), so the original
    // message stays reachable.
    if (!r) return Wrapped(r.error(), "route request");
    return *r;
  };
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "route request: status 503: busy");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "status 503: busy");
}

TEST(Context, BackgroundNeverEnds) {
  // A default-constructed Context is the background: Cancel does nothing to it, and SleepFor
  // sleeps the full time and returns true.
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  Context parent = Context().WithCancel();
  Context child = parent.WithCancel();
  // The grandchild's own one-hour timeout does not matter; it ends through its parent's cancel,
  // with the canceled reason.
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  // The child was already ended, so the parent's later cancel leaves its first reason in place.
  parent.Cancel();
  // The first reason stays.
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  Context ctx = Context().WithTimeout(20ms);
  Context child = ctx.WithCancel();
  // The child ends from the parent's ending, a moment after the parent.
  EXPECT_FALSE(child.SleepFor(10s));
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
  // A child with a later deadline reports the parent's.
  EXPECT_LT(*Context().WithTimeout(1s).WithTimeout(1h).Deadline(), Clock::now() + 2s);
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  Context ctx = Context().WithDeadline(Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, OnDoneRunsOnceAndCanBeUnregistered) {
  std::atomic<int> fired{0};
  std::atomic<int> removed{0};
  Context ctx = Context().WithCancel();
  auto cb = ctx.OnDone([&] { ++fired; });
  {
    // The handle goes out of scope here, which unregisters the callback, so removed stays 0.
    auto gone = ctx.OnDone([&] { ++removed; });
  }
  std::thread t([&] { ctx.Cancel(); });
  t.join();
  // A second Cancel after the one from the other thread must not run the callback again.
  ctx.Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  // Registering on an ended context runs at once.
  auto late = ctx.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context ctx = Context().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(30s));
  t.join();
}

TEST(Context, UnregisterWaitsForRunningCallback) {
  // The callback touches state that the owner frees right after
  // unregistering: the unregister must wait for the running callback.
  for (int i = 0; i < 50; ++i) {
    Context ctx = Context().WithCancel();
    auto flag = std::make_unique<std::atomic<int>>(0);
    auto cb = ctx.OnDone([p = flag.get()] {
      std::this_thread::sleep_for(1ms);
      p->store(1);
    });
    std::thread t([&] { ctx.Cancel(); });
    // Delays from 0 to 980 microseconds make Reset land before, during or after the 1ms callback;
    // the flag is freed right after Reset returns, so Reset must not return while the callback is
    // still running.
    std::this_thread::sleep_for(std::chrono::microseconds(i * 20));
    cb.Reset();
    flag.reset();
    t.join();
  }
}

}  // namespace
}  // namespace quorvex::platform
