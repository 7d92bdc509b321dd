// A process-wide hub for SIGINT and SIGTERM. While at least one subscription
// exists the two signals are caught and handed to every subscriber; with
// none, their default effect (ending the process) holds again. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvex::platform::signals {

class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();
  // Unsubscribes; waits for a delivery in progress to this subscriber to end
  // (unless called from inside its own callback).
  void Reset();

 private:
  friend Subscription Subscribe(std::function<void(int)>);
  uint64_t id_ = 0;
};

// fn(signal number) runs on the hub's own thread, one signal at a time.
[[nodiscard]] Subscription Subscribe(std::function<void(int)> fn);

}  // namespace quorvex::platform::signals
