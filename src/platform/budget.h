// A number of bytes that many holders share: each takes its part before it
// holds the bytes and gives it back once it no longer does. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvex::platform {

class ByteBudget {
 public:
  explicit ByteBudget(uint64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // False, and nothing taken, when n more would pass the limit.
  bool Take(uint64_t n) {
    uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  // Gives back n of what was taken.
  void Give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t Limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

}  // namespace quorvex::platform
