// The desktop application's entry: load the settings, route the log into
// the ring, build the controller and run until the application ends.
// Run is called once per process, from one thread.
//
// When Run returns, detached service threads may still run. The caller ends
// the process with ExitProcess (flush + _exit), never by returning from
// main, so that no static object is destroyed under such a thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/records.h"
#include "app/tray.h"
#include "app/updater.h"
#include "app/webui.h"
#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::app {

// What a run is built from besides its options. Run's defaults are the
// product's; tests replace them.
struct RunEnv {
  Timing timing;
  // Builders of the dashboard and the updater; a missing builder leaves the
  // piece out of the run.
  std::function<std::shared_ptr<Dashboard>(const std::shared_ptr<App>&)> new_dashboard =
      [](const std::shared_ptr<App>& app) { return NewWebUI(app); };
  std::function<std::shared_ptr<UpdaterService>(const std::shared_ptr<App>&)> new_updater =
      [](const std::shared_ptr<App>& app) { return NewUpdater(app); };
  SignalSubscriber subscribe_signals;  // empty: the process-wide hub
  TrayTiming tray;                     // of a tray run
  // Where each log entry goes besides the ring; false when it did not get
  // out (then the ring skips it too). Empty: standard error.
  std::function<bool(std::string_view entry)> log_out;
  PrivacyHint privacy_hint;  // of a headless run; empty: the mode commands'
  // A headless run whose dashboard cannot start, and in which no mode runs
  // (none was set, it failed to start, or every part of it ended failing),
  // serves nothing: with this set it ends with ErrNothingToServe instead of
  // waiting for a signal. The mode commands set it; a launch does not, as
  // its tool may be served by a proxy that another process runs.
  bool end_when_nothing_serves = false;
  // Set by a launch whose tool a proxy of another process serves for now:
  // the run loads and checks its settings at once but starts nothing
  // (dashboard, updater, mode) until this context ends, which it may never.
  std::optional<platform::Context> start_when;
  // A socket that a launch bound for its proxy before the run.
  std::shared_ptr<platform::http::HeldListener> held_listener;
  // Set by a launch that takes its port over from another quorvex process,
  // which may hold the dashboard's port until it ends: a headless dashboard
  // that cannot listen is tried again once this context ends.
  std::optional<platform::Context> dashboard_retry_after;
};

// What a headless run that ends as nothing serves returns, after it has
// logged why and stopped.
const platform::Error& ErrNothingToServe();

// Runs the application until it ends. Fails with "load config: %w", with
// the refusal of a flag's value the settings cannot take, or with
// ErrNothingToServe; a tray run otherwise always succeeds.
platform::Status Run(const std::string& version, const RunOptions& opts, const RunEnv& env = {});

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool CanShowTray();

// Flushes the standard streams and ends the process at once with status.
[[noreturn]] void ExitProcess(int status);

}  // namespace quorvex::app
