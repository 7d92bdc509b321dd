// The places where the dashboard, the updater and the tray join the desktop
// application. The controller and the run hold them through these seams;
// implementations say for themselves which threads may call them.
#pragma once

#include <string>

#include "app/records.h"
#include "platform/error.h"

namespace quorvex::app {

// The local dashboard server: started on a thread of its own for the whole
// run, stopped at its end.
class Dashboard {
 public:
  virtual ~Dashboard() = default;
  // Serves until Stop; returns the failure when serving could not start or
  // broke down, none after Stop.
  virtual platform::Status Start() = 0;
  // Ends serving within 2 s.
  virtual void Stop() = 0;
};

// The self-updater: a loop for the whole run, its state for the status
// record and the compute node's update callback.
class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // Runs the check loop; returns once stopped.
  virtual void Start() = 0;
  // Raises the stop signal unless it is raised already.
  virtual void Stop() = 0;
  // A copy taken under the updater's own lock; the controller calls it with
  // its lock held (controller lock before updater lock).
  virtual UpdateInfo Info() const = 0;
  // Installs the version; returns only when the update did not happen.
  virtual platform::Status DoUpdateToVersion(const std::string& version) = 0;
  // Asks the release site now (tray item, dashboard route); logs the outcome.
  virtual void CheckNow() {}
  // Installs the version the last check found (tray item); returns only
  // when the update did not happen.
  virtual platform::Status DoUpdate() { return {}; }
};

// The tray's view of the controller.
class TrayView {
 public:
  virtual ~TrayView() = default;
  // Shows a status record. Called with the controller lock held: it must
  // not call back into the controller.
  virtual void Update(const StatusInfo& status) = 0;
};

}  // namespace quorvex::app
