// Waiting in the coordinator's queue for a node: polls on a ticker, backs
// off after failed polls, gives up after the queue time-out.
#include <fmt/format.h>

#include <algorithm>

#include "connect/proxy_core.h"
#include "platform/gofmt.h"
#include "platform/log.h"
#include "platform/time.h"

namespace quorvex::connect {

using platform::Clock;
using platform::Duration;
using platform::Fail;
using platform::Logf;

namespace {

// A periodic ticker that keeps at most one tick that came while nobody
// waited for it; a restart sets a new period from now and keeps that tick.
// So a poll that outlasted the period is followed by the next one at once.
class pollTicker {
 public:
  pollTicker(Clock::time_point now, Duration period) : period_(period), next_(now + period) {}

  // Takes note of the ticks due by now; those that find one kept are lost.
  void settle(Clock::time_point now) {
    if (now < next_) return;
    pending_ = true;
    next_ += period_ * ((now - next_) / period_ + 1);
  }
  void restart(Clock::time_point now, Duration period) {
    settle(now);
    period_ = period;
    next_ = now + period;
  }
  bool take() { return std::exchange(pending_, false); }
  Clock::time_point next() const { return next_; }

 private:
  Duration period_;
  Clock::time_point next_;
  bool pending_ = false;
};

}  // namespace

platform::Status proxyCore::pollUntilAssigned(const platform::Context& ctx, coordinator::RouteResponse& route,
                                              const std::function<void(int64_t)>& on_position) const {
  const Timing& t = s_.timing;
  auto now = [&] { return t.now ? t.now() : Clock::now(); };
  auto sleep = [&](Duration d) { return t.sleep ? t.sleep(ctx, d) : ctx.SleepFor(d); };

  const Clock::time_point deadline = now() + t.queue_timeout;
  Duration interval = t.queue_poll_interval;
  pollTicker ticker(now(), interval);

  if (route.PollURL.empty()) return Fail("no poll URL returned for queued request");
  if (!s_.coordinator) return Fail("no coordinator configured");
  const coordinator::Client& coord = *s_.coordinator;
  const std::string poll_url = route.PollURL.starts_with('/') ? coord.BaseURL + route.PollURL : route.PollURL;

  for (;;) {
    // The deadline wins over a tick that is due at the same time; the end
    // of ctx over both.
    for (;;) {
      if (auto err = ctx.Err()) return Fail(*err);
      Clock::time_point n = now();
      ticker.settle(n);
      if (n >= deadline) {
        return Fail(fmt::format("queue timeout after {}", platform::FormatDuration(t.queue_timeout)));
      }
      if (ticker.take()) break;
      (void)sleep(std::min(ticker.next(), deadline) - n);
    }

    // Not cut short by the deadline: its answer counts when it comes late.
    auto polled = coord.PollQueue(ctx, poll_url, route.ConnectionToken);
    if (!polled) {
      if (auto err = ctx.Err()) return Fail(*err);
      Logf("Queue poll error: {}", polled.error().message());
      interval = platform::DoubleCapped(interval, Duration(t.queue_max_poll_interval));
      ticker.restart(now(), interval);
      continue;
    }
    if (interval != Duration(t.queue_poll_interval)) {
      interval = t.queue_poll_interval;
      ticker.restart(now(), interval);
    }

    const coordinator::QueuePollResponse& answer = *polled;
    if (answer.Status == "waiting") {
      Logf("Request {} still queued, position {}", route.RequestID, answer.Position);
      if (on_position) on_position(answer.Position);
    } else if (answer.Status == "assigned" || answer.Status == "streaming") {
      Logf("Request {} now assigned", route.RequestID);
      if (!answer.RelayURL.empty()) route.RelayURL = answer.RelayURL;
      if (!answer.ConnectionToken.empty()) route.ConnectionToken = answer.ConnectionToken;
      route.Status = "assigned";
      return {};
    } else if (answer.Status == "completed") {
      route.Status = "assigned";
      return {};
    } else if (answer.Status == "error" || answer.Status == "cancelled") {
      return Fail(fmt::format("request {}: {}", route.RequestID, answer.Status));
    }
    // Any other word: keep polling.
  }
}

}  // namespace quorvex::connect
