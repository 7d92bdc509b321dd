// The records that cross the pieces of the desktop application: what the
// command line hands to the run, the controller's status snapshot and its
// parts, with their JSON forms. Plain values, owned by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "platform/json.h"

namespace quorvex::app {

// What the command line hands to the run. An empty text or a port of zero
// or less was not given; only given values override the loaded settings.
struct RunOptions {
  std::string InitialMode;
  bool NoTray = false;
  std::string OllamaURL;
  std::string CoordinatorURL;
  std::string Token;
  std::string Model;
  int64_t ListenPort = 0;
};

// The updater's state.
struct UpdateInfo {
  bool Available = false;
  std::string Latest;     // left out of the JSON when empty
  std::string Current;
  std::string CheckedAt;  // RFC 3339 in UTC; left out of the JSON when empty
  std::string Error;      // why the last check failed; "" (left out) after a success

  bool operator==(const UpdateInfo&) const = default;
};

// The power source as the battery probe reads it.
struct BatteryInfo {
  bool OnBattery = false;
  int64_t Percent = -1;  // -1 when no charge is known

  bool operator==(const BatteryInfo&) const = default;
};

// A snapshot of the controller, taken under its lock.
struct StatusInfo {
  std::string Version;
  std::string Mode;
  std::string Status;
  std::string Error;  // left out of the JSON when empty
  config::Config Config;
  std::optional<UpdateInfo> Update;
  bool BatteryPaused = false;
  std::optional<BatteryInfo> Battery;
};

// JSON forms, members in the order the dashboard and its page expect.
void WriteJSON(platform::json::Writer& w, const UpdateInfo& u);
void WriteJSON(platform::json::Writer& w, const BatteryInfo& b);
// The settings record under the settings file's key names, every key present.
void WriteJSON(platform::json::Writer& w, const config::Config& c);
void WriteJSON(platform::json::Writer& w, const StatusInfo& s);

}  // namespace quorvex::app
