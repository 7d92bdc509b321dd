/*
 * Writes the desktop records as JSON objects through platform::json::Writer, nesting the config,
 * update and battery objects inside the status object.
 */
#include "app/records.h"

namespace quorvex::app {

void WriteJSON(platform::json::Writer& w, const UpdateInfo& u) {
  w.BeginObject().Member("available", u.Available);
  // Optional texts are left out when empty; available and current are always written.
  if (!u.Latest.empty()) w.Member("latest", u.Latest);
  w.Member("current", u.Current);
  if (!u.CheckedAt.empty()) w.Member("checked_at", u.CheckedAt);
  if (!u.Error.empty()) w.Member("error", u.Error);
  w.EndObject();
}

void WriteJSON(platform::json::Writer& w, const BatteryInfo& b) {
  w.BeginObject().Member("on_battery", b.OnBattery).Member("percent", b.Percent).EndObject();
}

void WriteJSON(platform::json::Writer& w, const config::Config& c) {
  // Every settings field is written, empty or not, including the token.
  w.BeginObject()
      .Member("coordinator_url", c.CoordinatorURL)
      .Member("token", c.Token)
      .Member("ollama_url", c.OllamaURL)
      .Member("model", c.Model)
      .Member("listen_port", c.ListenPort)
      .Member("privacy_accepted", c.PrivacyAccepted)
      .Member("terms_accepted_use", c.TermsAcceptedUse)
      .Member("terms_accepted_give", c.TermsAcceptedGive)
      .Member("mode", c.Mode)
      .Member("dashboard_port", c.DashboardPort)
      .Member("auto_update", c.AutoUpdate)
      .Member("github_login", c.GitHubLogin)
      .Member("user_id", c.UserID)
      .Member("opus_model", c.OpusModel)
      .Member("sonnet_model", c.SonnetModel)
      .Member("haiku_model", c.HaikuModel)
      .Member("battery_mode", c.BatteryMode)
      .EndObject();
}

void WriteJSON(platform::json::Writer& w, const StatusInfo& s) {
  w.BeginObject().Member("version", s.Version).Member("mode", s.Mode).Member("status", s.Status);
  if (!s.Error.empty()) w.Member("error", s.Error);
  // Key is followed by the nested WriteJSON, because this member's value is an object, not a
  // scalar.
  w.Key("config");
  WriteJSON(w, s.Config);
  // update and battery appear only when the snapshot holds them, while battery_paused is always
  // written.
  if (s.Update) {
    w.Key("update");
    WriteJSON(w, *s.Update);
  }
  w.Member("battery_paused", s.BatteryPaused);
  if (s.Battery) {
    w.Key("battery");
    WriteJSON(w, *s.Battery);
  }
  w.EndObject();
}

}  // namespace quorvex::app
