// Battery-aware pausing: while the machine runs on battery the controller
// gives no compute, and it gives it again once mains power is back.
#include <algorithm>
#include <thread>

#include "app/app.h"
#include "platform/log.h"
#include "platform/time.h"

namespace quorvex::app {

using platform::Logf;

void App::startBatteryMonitor() {
  platform::Context stop = platform::Context().WithCancel();
  {
    std::lock_guard lk(mu_);
    if (battery_stop_) battery_stop_->Cancel();
    battery_stop_ = stop;
  }
  std::thread([self = shared_from_this(), stop] { self->monitorBattery(stop); }).detach();
}

void App::stopBatteryMonitor() {
  std::lock_guard lk(mu_);
  if (battery_stop_) battery_stop_->Cancel();
}

void App::monitorBattery(const platform::Context& stop) {
  // A check that outlasts the period (a proxy shutdown) is followed by one
  // more at once, not by one for every period it took.
  platform::Ticker ticker(timing_.battery_check);
  while (ticker.Wait(stop)) checkBattery();
}

void App::checkBattery() {
  std::lock_guard lk(mu_);
  const std::string battery_mode = cfg_.BatteryMode.empty() ? "pause_serve" : cfg_.BatteryMode;
  if (battery_mode == "keep_running") {
    battery_paused_ = false;
    return;
  }

  const battery::Reading power = timing_.battery_probe ? timing_.battery_probe() : battery::Get();
  if (power.on_battery) {
    if (battery_paused_) return;
    if (mode_ != "serve" && mode_ != "both") return;
    Logf("Battery detected \u2014 pausing serve (mode: {})", battery_mode);
    battery_paused_ = true;
    if (battery_mode == "stop_all") {
      stopServiceLocked();
    } else if (server_) {
      if (cancel_) {
        cancel_->Cancel();
        cancel_.reset();
      }
      server_.reset();
      // The proxy of both mode keeps serving; the next stop fires this one.
      if (mode_ == "both") cancel_ = platform::Context().WithCancel();
    }
    updateTray();
    return;
  }

  if (!battery_paused_) return;
  Logf("AC power restored \u2014 resuming serve");
  battery_paused_ = false;
  const std::string saved = cfg_.Mode;
  if (saved != "serve" && saved != "both") return;
  stopServiceLocked();
  mode_ = saved;
  if (auto st = startServiceLocked(saved); !st) {
    Logf("Failed to resume after AC restore: {}", st.error().message());
    // A failed start shows as a mode switch's does: idle, with the error.
    stopServiceLocked();
    status_ = "error";
    err_msg_ = st.error().message();
  }
  updateTray();
}

}  // namespace quorvex::app
