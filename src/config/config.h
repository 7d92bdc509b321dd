// The user's settings: the Config record and its defaults, ~/.quorvex/config.toml
// (tolerant reader, fixed-order writer), the terms gate and the privacy prompt.
// Functions keep no state and take no lock; a Config belongs to its loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>

#include "ollama/client.h"
#include "platform/error.h"

namespace quorvex::config {

inline constexpr std::string_view kDefaultOllamaURL = ollama::kDefaultURL;
inline constexpr std::string_view kDefaultModel = ollama::kDefaultModel;
inline constexpr int64_t kDefaultListenPort = 11435;
inline constexpr int64_t kDefaultDashboardPort = 11436;
inline constexpr std::string_view kDefaultBatteryMode = "pause_serve";

// The built-in default access token. Empty until the command line sets it
// at start-up, before any settings are loaded. Safe from any thread.
void SetDefaultToken(std::string token);
std::string DefaultToken();

struct Config {
  std::string CoordinatorURL;
  std::string Token;
  std::string OllamaURL;
  std::string Model;
  int64_t ListenPort = 0;
  bool PrivacyAccepted = false;
  bool TermsAcceptedUse = false;
  bool TermsAcceptedGive = false;
  std::string Mode;  // "connect", "serve", "both"; empty means idle
  int64_t DashboardPort = 0;
  bool AutoUpdate = false;
  std::string GitHubLogin;
  std::string UserID;
  std::string OpusModel;
  std::string SonnetModel;
  std::string HaikuModel;
  std::string BatteryMode;  // "pause_serve", "stop_all" or "keep_running"

  // True when the privacy notice is accepted (any mode), else when the
  // terms of that mode are: "both" needs both, unknown modes never pass.
  bool TermsAcceptedForMode(std::string_view mode) const;

  bool operator==(const Config&) const = default;
};

// A record with the built-in defaults; the token is DefaultToken() now.
Config DefaultConfig();

// ~/.quorvex and ~/.quorvex/config.toml; fail only when HOME is unset or
// empty ("$HOME is not defined").
platform::Result<std::string> ConfigDir();
platform::Result<std::string> ConfigPath();

// How long a load may wait for the coordinator's bootstrap endpoint.
struct BootstrapOptions {
  std::chrono::milliseconds timeout{5000};
};

// Reads the settings file afresh over the defaults, up to its first line of
// 64 KiB or more. Without a `token` line the token comes from the bootstrap
// endpoint (or its cache), else stays the built-in default; that lookup
// never fails the load. A missing file or home directory gives the
// defaults; an unreadable file "read config: %w". No value refuses the
// file: ports are any integer, texts any length the line allows; a port
// that cannot be used fails where it is listened on. Never creates or
// changes the settings file.
platform::Result<Config> Load(const BootstrapOptions& bootstrap = {});

// The reader's line limit: a line this long or longer ends the reading.
inline constexpr size_t kMaxLine = 64 * 1024;

// Refuses a value for the text setting of that file key that the settings
// file could not give back: one whose saved line, quotes and escapes
// included, would reach kMaxLine. The error names the key: "invalid
// ollama_url: too long for the settings file". Whatever takes a value
// from outside (the dashboard, the command line, the coordinator) checks
// it here, so that the refusal comes with the new entry, not at a save.
platform::Status CheckSetting(std::string_view key, std::string_view value);

// CheckSetting over (key, value) pairs: the first refusal.
platform::Status CheckSettings(std::initializer_list<std::pair<std::string_view, std::string_view>> settings);

inline constexpr int64_t kMaxPort = 65535;

// Which ports of a record a person has just entered.
struct EnteredPorts {
  bool listen = false;
  bool dashboard = false;
};

// Refuses entered ports that nothing could listen on, and an entered port
// that the other server of cfg (the record with the entries in it) uses
// too: "invalid dashboard_port: 70000 is not a port between 1 and 65535",
// "invalid listen_port: 11436 is the dashboard_port too" (the entered port
// is named, the listen port when both are). Ports that were
// not entered are not checked: the settings file may hold any integer.
// A dashboard port of 0 stands for the default, as it is not saved.
platform::Status CheckPorts(const Config& cfg, EnteredPorts entered);

// "127.0.0.1:<port>" for a server of this program, or the error of
// listening on a port that cannot be one ("listen tcp: address
// 127.0.0.1:0: invalid port"). Port 0 is refused too: the system would
// pick a port that no tool or browser is pointed at.
platform::Result<std::string> LoopbackListenAddr(int64_t port);

// CheckSetting over every text field of the record: the first refusal.
platform::Status Validate(const Config& cfg);

// Writes the whole record, atomically, mode 0600, in a 0700 directory. A
// record that Validate refuses is not written (its error, unchanged); every
// other record is, ports of any value included.
platform::Status Save(const Config& cfg);

// Removes the temporary files that saves of ~/.quorvex's files left when
// they were killed before their rename; a save still under way in another
// process keeps its own. Called once at start-up.
void RemoveAbandonedSaves();

// The plain privacy notice shown by the terminal prompt and the dashboard.
inline constexpr std::string_view PrivacyNotice =
    "The Meridel Network routes your LLM inference requests through a central coordinator. In Phase 1, your "
    "prompts and responses pass through the coordinator in PLAINTEXT.\n"
    "\n"
    "This means:\n"
    "  - The coordinator can see your prompts and model responses\n"
    "  - Compute contributors process your prompts on their hardware\n"
    "  - End-to-end encryption is planned for a future release";

// The terms dialog's HTML fragment for a mode ("connect", "serve", "both";
// anything else gets the generic notice). Exact, case-sensitive match.
std::string TermsHTMLForMode(std::string_view mode);

// Asks on `out` for the privacy notice to be accepted, unless the loaded
// settings already record it, and reads one answer line from `in`; "y" or
// "yes" (any case, blanks around) saves the acceptance, anything else is
// "privacy notice not accepted" and changes nothing.
platform::Status EnsurePrivacyAccepted(std::istream& in = std::cin, std::ostream& out = std::cout);

// The network's default token from the coordinator's bootstrap endpoint
// (base + "/v1/bootstrap"), with ~/.quorvex/bootstrap.json as fallback when
// the endpoint is unreachable or refuses. The token may be empty.
platform::Result<std::string> FetchBootstrapToken(std::string_view base, const BootstrapOptions& opts = {});

}  // namespace quorvex::config
