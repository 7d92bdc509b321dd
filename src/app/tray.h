// The tray icon and menu of the desktop application: a thin view over the
// controller and the updater, published as a StatusNotifierItem. Thread-safe:
// Update may come from the controller's and the updater's threads at once;
// every menu action runs off the tray's loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/records.h"
#include "app/services.h"
#include "app/sni.h"
#include "coordinator/client.h"
#include "platform/error.h"

namespace quorvex::app {

struct TrayTiming {
  // Period of the balance refresh.
  std::chrono::milliseconds balance_poll{30000};
  // Of the coordinator client each refresh builds (30 s per call).
  coordinator::Timing coordinator;
};

// The pictures the tray shows normally and while an update is available;
// both are the application picture.
std::string_view trayIcon();
std::string_view trayIconUpdate();

class Tray : public TrayView, public std::enable_shared_from_this<Tray> {
  struct Private {
    explicit Private() = default;
  };

 public:
  Tray(Private, std::weak_ptr<App> app, TrayTiming timing);

  // The tray library's loop on the calling thread: on_ready once the item
  // is on the session bus, on_quit after Quit has ended the loop. Fails,
  // before on_ready, when no session bus can be reached.
  platform::Status RunLoop(const std::function<void()>& on_ready, const std::function<void()>& on_quit);

  // Builds the menu and starts the click loop and the balance poller.
  void Setup();
  // Shows a status record. Takes no lock and never calls the controller.
  void Update(const StatusInfo& status) override;

  // Opens the dashboard in the browser; never call it with the controller
  // lock held.
  void openDashboard();
  // The mode items' action; the outcome is logged.
  void setModeOrPrivacy(const std::string& mode);
  // One balance fetch into the balance item; never with the controller lock.
  void refreshBalance();

 private:
  friend std::shared_ptr<Tray> NewTray(const std::shared_ptr<App>& app, TrayTiming timing);

  void eventLoop();
  // Acts on one click; false after Quit.
  bool handleClick(int id);
  static void pollBalance(std::weak_ptr<Tray> tray, std::chrono::milliseconds period);

  const std::weak_ptr<App> app_;  // not owned
  const TrayTiming timing_;
  const std::shared_ptr<sni::Item> item_;

  // Written once by Setup before built_ is raised; read-only afterwards.
  sni::MenuItem m_version_;
  sni::MenuItem m_status_;
  sni::MenuItem m_balance_;
  sni::MenuItem m_connect_;
  sni::MenuItem m_serve_;
  sni::MenuItem m_both_;
  sni::MenuItem m_stop_;
  sni::MenuItem m_dashboard_;
  sni::MenuItem m_check_update_;
  sni::MenuItem m_update_;
  sni::MenuItem m_quit_;
  std::atomic<bool> built_{false};
};

// A tray with no menu yet; the controller is not owned.
std::shared_ptr<Tray> NewTray(const std::shared_ptr<App>& app, TrayTiming timing = {});

// 999 -> "999", 1550 -> "1.6K", 2345678 -> "2.3M", -1500 -> "-1.5K".
std::string formatTrayTokens(int64_t n);

}  // namespace quorvex::app
