// The desktop application's one controller: the current mode and status,
// the running client proxy and compute node, and the settings record.
// Thread-safe: every public operation takes the controller lock itself,
// except those named ...Locked and updateTray, whose caller holds Lock().
//
// Service threads are detached and hold shared_ptrs to what they touch, so
// they may outlive a stop. The process therefore ends with std::fflush and
// _exit (see ExitProcess in run.h), never by returning from main while such
// a thread may still run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/log_buffer.h"
#include "app/records.h"
#include "app/services.h"
#include "battery/battery.h"
#include "config/config.h"
#include "connect/proxy.h"
#include "coordinator/client.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/signals.h"
#include "serve/server.h"

namespace quorvex::app {

// "privacy notice must be accepted": a mode switch refused by the terms
// gate. Recognise it with Is(), also through wrapping.
const platform::Error& ErrPrivacyRequired();

// How long a proxy's stop waits for the requests in flight, its listener
// already closed, before it cuts them.
inline constexpr std::chrono::milliseconds kProxyShutdown{5000};

// The controller's timers and those of the services it builds. Production
// uses the defaults; tests shrink them.
struct Timing {
  // Pause after starting a proxy, so that a bind failure shows at once.
  std::chrono::milliseconds connect_pause{100};
  // Limit of a proxy's graceful shutdown.
  std::chrono::milliseconds proxy_shutdown = kProxyShutdown;
  coordinator::Timing coordinator;
  serve::Timing serve;
  // Period of the battery monitor; its first check comes one period after
  // its start.
  std::chrono::milliseconds battery_check{30000};
  // The power-source probe of the monitor and the status record; empty:
  // battery::Get.
  std::function<battery::Reading()> battery_probe;
};

// Where a headless run takes SIGINT and SIGTERM from: the process-wide hub
// (platform::signals::Subscribe) unless a test wraps it.
class Tray;

using SignalSubscriber = std::function<platform::signals::Subscription(std::function<void(int)>)>;

// The line a headless run logs when the terms of its first mode were never
// accepted, given the dashboard's port: what the user can do about it.
using PrivacyHint = std::function<std::string(int64_t dashboard_port)>;

class App : public std::enable_shared_from_this<App> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Mode and status "idle". initial_mode empty: the saved mode applies.
  static std::shared_ptr<App> New(std::string version, config::Config cfg, std::shared_ptr<LogBuffer> logs,
                                  std::string initial_mode, Timing timing = {});
  App(Private, std::string version, config::Config cfg, std::shared_ptr<LogBuffer> logs, std::string initial_mode,
      Timing timing);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& Version() const { return version_; }
  const std::shared_ptr<LogBuffer>& Logs() const { return logs_; }

  // The pieces the run plugs in; each may stay empty.
  void SetDashboard(std::shared_ptr<Dashboard> d);
  void SetUpdater(std::shared_ptr<UpdaterService> u);
  void SetTray(std::shared_ptr<TrayView> t);
  // A socket bound ahead for the proxy; every proxy start offers it the
  // listen address, and the first one on that address serves it.
  void SetHeldListener(std::shared_ptr<platform::http::HeldListener> held);
  std::shared_ptr<Dashboard> dashboard() const;
  std::shared_ptr<UpdaterService> updater() const;

  // Switches to "idle" (or ""), "connect", "serve" or "both", holding the
  // lock throughout. Refused with ErrPrivacyRequired when the terms of the
  // mode are not accepted (the running service keeps running). A failed
  // start leaves mode "idle", status "error". The mode is saved on success.
  platform::Status SetMode(std::string_view mode);
  // Records the terms of the mode ("connect", "serve", "both"; anything
  // else: the privacy notice) and saves the settings.
  platform::Status AcceptTerms(std::string_view mode);
  // Saves the record and makes it the controller's; a running mode is
  // switched to again so that it runs with the new settings.
  platform::Status SaveConfig(config::Config cfg);
  // A copy of the controller's settings record.
  config::Config Settings() const;
  // What a failed save leaves in the controller's record: the edit undone
  // (a settings form, whose answer then says nothing changed), or the edit
  // kept for this run (a completed login, accepted terms: they happened,
  // whatever the file could keep).
  enum class IfSaveFails { kRollBack, kKeepInMemory };
  // Edits the controller's record under its lock and saves it, so that
  // nothing another thread set meanwhile (a login, accepted terms, a
  // migrated model) is lost. When edit fails the record is left as it was;
  // when the save fails, as if_save_fails says. Either error is returned.
  // edit must not call into the controller. running, when given, gets the
  // mode at the time of a successful save.
  platform::Status UpdateSettings(const std::function<platform::Status(config::Config&)>& edit,
                                  IfSaveFails if_save_fails = IfSaveFails::kRollBack, std::string* running = nullptr);
  // A snapshot with a fresh battery reading.
  StatusInfo Status();
  // Stops the running service; mode and status "idle", saved mode kept.
  void stopService();

  // Battery-aware pausing, tray runs only. Start creates the monitor's stop
  // signal and its thread; Stop raises the signal (no effect without one).
  void startBatteryMonitor();
  void stopBatteryMonitor();
  // The monitor loop: a check every battery_check until stop ends.
  void monitorBattery(const platform::Context& stop);
  // One check of the power source, pausing or resuming the compute node by
  // the battery_mode setting; holds the lock for its whole run.
  void checkBattery();

  // Headless run: dashboard and updater threads, the initial mode, then a
  // wait for SIGINT or SIGTERM and the stop. An empty hint names the
  // dashboard and the terminal prompt of the mode commands. Succeeds,
  // unless end_when_nothing_serves is set and the dashboard could not
  // start while no mode runs: then it stops at once with
  // ErrNothingToServe (run.h). A dashboard that cannot listen is tried
  // again once dashboard_retry_after ends, when given.
  platform::Status runHeadless(const SignalSubscriber& subscribe, const PrivacyHint& hint = {},
                               bool end_when_nothing_serves = false,
                               const std::optional<platform::Context>& dashboard_retry_after = std::nullopt);
  // Tray run: the tray library's ready callback (menu, dashboard, updater,
  // battery monitor, then the initial mode on a thread of its own) and its
  // quit callback (the stop sequence). Both run on the tray's loop thread.
  void onReady(const std::shared_ptr<Tray>& tray);
  void onQuit();

  // The compute node's MigrateFn: makes the model present locally and the
  // configured one (in memory; the next save writes it).
  platform::Status migrateModel(const std::string& model);

  // ---- for holders of the lock (the battery check, the updater's tray
  // refresh); settings are read with Settings() and changed with
  // UpdateSettings() ----
  [[nodiscard]] std::unique_lock<std::mutex> Lock();
  platform::Status startServiceLocked(std::string_view mode);
  void stopServiceLocked();
  StatusInfo statusLocked();
  // Hands a snapshot to the tray, when there is one.
  void updateTray();
  config::Config& configLocked() { return cfg_; }
  // Writes the current record to the settings file. Every save of the
  // settings goes through here under the lock, so the file always ends
  // with the newest record.
  platform::Status saveConfigLocked();

 private:
  void startProxyThread(std::shared_ptr<connect::Proxy> proxy, platform::Context stop, uint64_t generation);
  void startNodeThread(std::shared_ptr<serve::Server> server, platform::Context stop, uint64_t generation,
                       bool both);
  // Records a running service's failure unless its start is no longer the
  // current one; role names the service ("Connect", "Serve").
  void recordFailure(const platform::Context& stop, uint64_t generation, std::string_view role,
                     const std::string& message);
  // Status "error" with its message, logged as "<Role> mode error: ...".
  void setErrorLocked(std::string_view role, const std::string& message);
  // Marks the compute node of "both" mode as ended, unless its start is no
  // longer the current one.
  void recordNodeEnd(const platform::Context& stop, uint64_t generation);
  // True when no part of a mode runs: idle, or every part ended failing.
  bool nothingRunsLocked() const;

  const std::string version_;
  const std::shared_ptr<LogBuffer> logs_;
  const std::string initial_mode_;
  const Timing timing_;

  mutable std::mutex mu_;  // guards everything below
  std::string mode_ = "idle";
  std::string status_ = "idle";
  std::string err_msg_;
  std::optional<platform::Context> cancel_;  // the running service's stop signal
  std::shared_ptr<connect::Proxy> proxy_;
  std::shared_ptr<serve::Server> server_;
  config::Config cfg_;
  std::shared_ptr<TrayView> tray_;
  std::shared_ptr<Dashboard> dashboard_;
  std::shared_ptr<UpdaterService> updater_;
  std::shared_ptr<platform::http::HeldListener> held_listener_;
  bool battery_paused_ = false;
  std::optional<platform::Context> battery_stop_;  // the monitor's stop signal
  // Raised by every start: a service thread whose start is no longer the
  // current one never records a failure.
  uint64_t generation_ = 0;
  // The compute node of the current "both" start ended; its failure is only
  // logged, as the proxy goes on.
  bool node_ended_ = false;
  // Called under the lock whenever a part of the running service fails; a
  // headless run that ends when nothing serves sets it.
  std::function<void()> on_service_failure_;
};

}  // namespace quorvex::app
