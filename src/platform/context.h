// Cancellation and deadlines for blocking work. A Context is a cheap shared
// handle: copies refer to the same state, any thread may cancel or query it.
// Children end when their parent ends; ending a child leaves the parent alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace quorvex::platform {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// "context canceled" and "context deadline exceeded", recognised with Is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  struct State;

  // A context that never ends.
  Context();
  static Context Background() { return Context(); }

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Duration timeout) const;

  // Ends this context (and its children) with ErrCanceled. No effect on the
  // background context or on a context that already ended.
  void Cancel() const;

  bool Done() const;
  // Why the context ended; nullopt while it is live.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d or until the context ends; true when the whole time passed.
  // A d past the clock's end sleeps until the context ends.
  bool SleepFor(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends, on the ending thread (at once, on
  // this thread, if it already ended). fn must be quick and must not block.
  // Destroying the handle unregisters fn and waits for a running fn to finish
  // unless called from inside fn itself.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    ~Callback();
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

}  // namespace quorvex::platform
