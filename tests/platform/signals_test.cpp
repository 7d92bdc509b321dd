/*
 * Checks that each delivered signal reaches every live subscriber, that a reset or destroyed
 * subscription stops receiving, and that the default action applies again once no subscribers
 * remain.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/signals.h"

namespace quorvex::platform::signals {
namespace {

using namespace std::chrono_literals;

// Handlers run asynchronously, so this polls pred every 10 ms, up to 500 times (about five
// seconds).
bool WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Signals, EverySubscriberReceivesTheSignal) {
  std::atomic<int> a{0}, b{0};
  auto sa = Subscribe([&](int sig) { a = sig; });
  auto sb = Subscribe([&](int sig) { b = sig; });
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return a == SIGTERM && b == SIGTERM; }));
  sb.Reset();
  a = 0;
  b = 0;
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(WaitUntil([&] { return a == SIGINT; }));
  EXPECT_EQ(b, 0);
}

TEST(Signals, DefaultEffectReturnsWithoutSubscribers) {
  // In a child: subscribe, unsubscribe, then SIGTERM must end the process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      // The handle is destroyed at the end of this block, which leaves no subscriber before the
      // kill.
      auto s = Subscribe([](int) {});
    }
    ::kill(::getpid(), SIGTERM);
    ::sleep(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace quorvex::platform::signals
