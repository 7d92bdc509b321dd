// The JSON forms of the status record and its parts, to the byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/records.h"

namespace quorvex::app {
namespace {

// Writes any record through the platform JSON writer into a string and fails the test if the
// writer reports an error, so a failed write cannot pass unnoticed as a short string.
template <class T>
std::string toJSON(const T& v) {
  std::string out;
  platform::json::Writer w(out);
  WriteJSON(w, v);
  EXPECT_TRUE(w.ok());
  return out;
}

// Leaves the github login, user id and the three model-tier names at their defaults; kConfigJSON
// expects each of them as an empty string.
config::Config sampleConfig() {
  config::Config c;
  c.CoordinatorURL = "http://127.0.0.1:9";
  c.Token = "qvx_<secret>";
  c.OllamaURL = "http://127.0.0.1:11434";
  c.Model = "llama3.1:8b";
  c.ListenPort = 11435;
  c.PrivacyAccepted = true;
  c.TermsAcceptedUse = false;
  c.TermsAcceptedGive = true;
  c.Mode = "serve";
  c.DashboardPort = 11436;
  c.AutoUpdate = true;
  c.BatteryMode = "pause_serve";
  return c;
}

constexpr char kConfigJSON[] =
    R"({"coordinator_url":"http://127.0.0.1:9","token":"qvx_\u003csecret\u003e","ollama_url":"http://127.0.0.1:11434",)"
    R"("model":"llama3.1:8b","listen_port":11435,"privacy_accepted":true,"terms_accepted_use":false,)"
    R"("terms_accepted_give":true,"mode":"serve","dashboard_port":11436,"auto_update":true,"github_login":"",)"
    R"("user_id":"","opus_model":"","sonnet_model":"","haiku_model":"","battery_mode":"pause_serve"})";

// With every part set, the config object is nested whole, and update and battery follow it as
// their own objects.
TEST(RecordsTest, StatusRecordWithEverything) {
  StatusInfo s;
  s.Version = "v0.7.0";
  s.Mode = "serve";
  s.Status = "error";
  s.Error = "failed to register: boom";
  s.Config = sampleConfig();
  s.Update = UpdateInfo{true, "v0.8.0", "v0.7.0", "2026-01-05T14:03:07Z"};
  s.BatteryPaused = true;
  s.Battery = BatteryInfo{true, 42};
  EXPECT_EQ(toJSON(s), std::string(R"({"version":"v0.7.0","mode":"serve","status":"error",)"
                                   R"("error":"failed to register: boom","config":)") +
                           kConfigJSON +
                           R"(,"update":{"available":true,"latest":"v0.8.0","current":"v0.7.0",)"
                           R"("checked_at":"2026-01-05T14:03:07Z"},"battery_paused":true,)"
                           R"("battery":{"on_battery":true,"percent":42}})");
}

// With Error and Update unset, the "error" and "update" keys are missing entirely, while
// battery_paused and battery are still written; a default BatteryInfo gives on_battery false and
// percent -1.
TEST(RecordsTest, StatusRecordLeavesOutWhatIsAbsent) {
  StatusInfo s;
  s.Version = "v0.7.0";
  s.Mode = "idle";
  s.Status = "idle";
  s.Config = sampleConfig();
  s.Battery = BatteryInfo{};
  EXPECT_EQ(toJSON(s), std::string(R"({"version":"v0.7.0","mode":"idle","status":"idle","config":)") +
                           kConfigJSON + R"(,"battery_paused":false,"battery":{"on_battery":false,"percent":-1}})");
}

// Across all three cases "available" and "current" are present, "latest" and "checked_at" are
// dropped when blank, and "error" appears only when the fifth field is set.
TEST(RecordsTest, UpdateInfoByCheckOutcome) {
  struct Case {
    std::string name;
    UpdateInfo info;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"before any check", {false, "", "v0.7.0", ""}, R"({"available":false,"current":"v0.7.0"})"},
      {"first check failed", {false, "", "v0.7.0", "", "status 500"},
       R"({"available":false,"current":"v0.7.0","error":"status 500"})"},
      {"failed after a good one", {true, "v0.8.0", "v0.7.0", "2026-01-05T14:03:07Z", "EOF"},
       R"({"available":true,"latest":"v0.8.0","current":"v0.7.0","checked_at":"2026-01-05T14:03:07Z",)"
       R"("error":"EOF"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toJSON(c.info), c.want);
  }
}

}  // namespace
}  // namespace quorvex::app
