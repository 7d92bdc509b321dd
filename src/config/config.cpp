#include "config/config.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "build_config.h"
#include "platform/files.h"
#include "platform/gofmt.h"
#include "platform/strings.h"

namespace quorvex::config {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

std::mutex& defaultTokenMu() {
  static std::mutex mu;
  return mu;
}
std::string& defaultTokenValue() {
  static std::string token;
  return token;
}

// What is read before that, at most. The program writes a few hundred
// bytes, and a person may add comments, but never megabytes of them; the
// limit only keeps a file that grows without end (written to while it is
// read, or huge) from taking the program's memory. A file that is not a
// regular one (a link to a device, a FIFO) is not read at all.
constexpr size_t kMaxFile = 16 << 20;

// Decodes one UTF-8 sequence at s[i]; 0 length when it is not valid.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t r;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// White space at both ends removed, Unicode spaces included (a hand-edited
// file may carry a no-break space).
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = decodeRune(s, 0);
    if (n == 0 || !isSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = decodeRune(s, start);
    if (n == 0 || start + n != s.size() || !isSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads count hex digits of s at i, all before end.
std::optional<uint32_t> hexRun(std::string_view s, size_t i, size_t count, size_t end) {
  if (i + count > end) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < count; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// The value of a text in the quoted form that Save writes, or nullopt when
// v is not one (then it is taken loosely).
std::optional<std::string> unquoteSaved(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  const size_t end = v.size() - 1;  // index of the closing quote
  std::string out;
  out.reserve(v.size());
  for (size_t i = 1; i < end; ++i) {
    char c = v[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= end) return std::nullopt;
    char e = v[++i];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        auto h = hexRun(v, i + 1, 2, end);
        if (!h) return std::nullopt;
        out += static_cast<char>(*h);  // a raw byte, not a rune
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t count = e == 'u' ? 4 : 8;
        auto h = hexRun(v, i + 1, count, end);
        if (!h || *h > 0x10FFFF || (*h >= 0xD800 && *h <= 0xDFFF)) return std::nullopt;
        appendRune(out, *h);
        i += count;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Hand-written values may be quoted loosely: strip any quote characters at
// both ends.
std::string_view stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// A whole decimal number: optional sign, digits only, in int64 range.
std::optional<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Applies one line of the settings file; true when it was a token line.
bool applyLine(std::string_view line, Config& cfg) {
  line = trimSpace(line);
  if (line.empty() || line.front() == '#' || line.front() == '[') return false;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = trimSpace(line.substr(0, eq));
  std::string_view raw = trimSpace(line.substr(eq + 1));
  std::string value;
  if (auto unq = unquoteSaved(raw)) {
    value = std::move(*unq);
  } else {
    value = stripQuotes(raw);
  }
  auto setInt = [&](int64_t& field) {
    if (auto n = parseInt(value)) field = *n;
  };
  if (key == "coordinator_url") cfg.CoordinatorURL = value;
  else if (key == "token") { cfg.Token = value; return true; }
  else if (key == "ollama_url") cfg.OllamaURL = value;
  else if (key == "model") cfg.Model = value;
  else if (key == "listen_port") setInt(cfg.ListenPort);
  else if (key == "privacy_accepted") cfg.PrivacyAccepted = value == "true";
  else if (key == "terms_accepted_use") cfg.TermsAcceptedUse = value == "true";
  else if (key == "terms_accepted_give") cfg.TermsAcceptedGive = value == "true";
  else if (key == "mode") cfg.Mode = value;
  else if (key == "dashboard_port") setInt(cfg.DashboardPort);
  else if (key == "auto_update") cfg.AutoUpdate = value == "true";
  else if (key == "github_login") cfg.GitHubLogin = value;
  else if (key == "user_id") cfg.UserID = value;
  else if (key == "opus_model") cfg.OpusModel = value;
  else if (key == "sonnet_model") cfg.SonnetModel = value;
  else if (key == "haiku_model") cfg.HaikuModel = value;
  else if (key == "battery_mode") cfg.BatteryMode = value;
  return false;
}

// Applies the settings file's lines over cfg up to the first overlong one,
// which ends the reading, and reads no further; true when a token line was
// read.
Result<bool> readSettings(const std::string& path, Config& cfg) {
  auto fd = platform::OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  platform::FileReader file(*fd, path);
  platform::LimitedReader limited(file, kMaxFile);
  // The scanner stops past kMaxLine bytes, a carriage return included; a
  // line of exactly kMaxLine without it is stopped at below.
  platform::LineScanner lines(limited, kMaxLine);
  bool token_seen = false;
  std::string_view line;
  while (lines.Next(&line)) {
    if (line.size() >= kMaxLine) return token_seen;
    if (applyLine(line, cfg)) token_seen = true;
  }
  if (!lines.err() || lines.err()->Is(platform::ErrTooLong())) return token_seen;
  if (lines.err()->Is(platform::ErrTooLarge())) {
    return Fail(platform::TooLargeError(kMaxFile, "file").Wrap(fmt::format("read {}", path)));
  }
  return Fail(*lines.err());
}

std::string marshal(const Config& c) {
  using platform::Quote;
  std::string s = "# quorvex configuration\n\n";
  auto b = [](bool v) { return v ? "true" : "false"; };
  s += fmt::format("coordinator_url = {}\n", Quote(c.CoordinatorURL));
  if (!c.Token.empty()) s += fmt::format("token = {}\n", Quote(c.Token));
  s += fmt::format("ollama_url = {}\n", Quote(c.OllamaURL));
  s += fmt::format("model = {}\n", Quote(c.Model));
  s += fmt::format("listen_port = {}\n", c.ListenPort);
  s += fmt::format("privacy_accepted = {}\n", b(c.PrivacyAccepted));
  s += fmt::format("terms_accepted_use = {}\n", b(c.TermsAcceptedUse));
  s += fmt::format("terms_accepted_give = {}\n", b(c.TermsAcceptedGive));
  if (!c.Mode.empty()) s += fmt::format("mode = {}\n", Quote(c.Mode));
  if (c.DashboardPort != 0) s += fmt::format("dashboard_port = {}\n", c.DashboardPort);
  s += fmt::format("auto_update = {}\n", b(c.AutoUpdate));
  if (!c.GitHubLogin.empty()) s += fmt::format("github_login = {}\n", Quote(c.GitHubLogin));
  if (!c.UserID.empty()) s += fmt::format("user_id = {}\n", Quote(c.UserID));
  if (!c.OpusModel.empty()) s += fmt::format("opus_model = {}\n", Quote(c.OpusModel));
  if (!c.SonnetModel.empty()) s += fmt::format("sonnet_model = {}\n", Quote(c.SonnetModel));
  if (!c.HaikuModel.empty()) s += fmt::format("haiku_model = {}\n", Quote(c.HaikuModel));
  if (!c.BatteryMode.empty() && c.BatteryMode != kDefaultBatteryMode) {
    s += fmt::format("battery_mode = {}\n", Quote(c.BatteryMode));
  }
  return s;
}

}  // namespace

void SetDefaultToken(std::string token) {
  std::lock_guard lk(defaultTokenMu());
  defaultTokenValue() = std::move(token);
}

std::string DefaultToken() {
  std::lock_guard lk(defaultTokenMu());
  return defaultTokenValue();
}

bool Config::TermsAcceptedForMode(std::string_view mode) const {
  if (PrivacyAccepted) return true;
  if (mode == "both") return TermsAcceptedUse && TermsAcceptedGive;
  if (mode == "serve") return TermsAcceptedGive;
  if (mode == "connect") return TermsAcceptedUse;
  return false;
}

Config DefaultConfig() {
  Config c;
  c.CoordinatorURL = build::kDefaultCoordinatorURL;
  c.Token = DefaultToken();
  c.OllamaURL = kDefaultOllamaURL;
  c.Model = kDefaultModel;
  c.ListenPort = kDefaultListenPort;
  c.DashboardPort = kDefaultDashboardPort;
  c.AutoUpdate = true;
  c.BatteryMode = kDefaultBatteryMode;
  return c;
}

Result<std::string> ConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  std::string dir = home;
  if (dir.back() != '/') dir += '/';
  return dir + ".quorvex";
}

Result<std::string> ConfigPath() {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/config.toml";
}

Result<Config> Load(const BootstrapOptions& bootstrap) {
  Config cfg = DefaultConfig();
  auto path = ConfigPath();
  if (!path) return cfg;
  auto token_seen = readSettings(*path, cfg);
  if (!token_seen && !token_seen.error().Is(platform::ErrNotExist())) {
    return platform::Wrapped(token_seen.error(), "read config");
  }
  if (token_seen && *token_seen) return cfg;
  // Whatever goes wrong here, the built-in default token stays.
  auto token = FetchBootstrapToken(cfg.CoordinatorURL, bootstrap);
  if (token && !token->empty()) cfg.Token = std::move(*token);
  return cfg;
}

Status CheckSetting(std::string_view key, std::string_view value) {
  // Quoting escapes every line break, so only the length can keep a value
  // from coming back. It never shortens one: a value of the limit's length
  // is refused without quoting it.
  if (value.size() >= kMaxLine || key.size() + 3 + platform::Quote(value).size() >= kMaxLine) {
    return Fail(fmt::format("invalid {}: too long for the settings file", key));
  }
  return {};
}

Status CheckSettings(std::initializer_list<std::pair<std::string_view, std::string_view>> settings) {
  for (const auto& [key, value] : settings) {
    if (auto st = CheckSetting(key, value); !st) return st;
  }
  return {};
}

Status CheckPorts(const Config& c, EnteredPorts entered) {
  auto inRange = [](std::string_view key, int64_t port) -> Status {
    if (port >= 1 && port <= kMaxPort) return {};
    return Fail(fmt::format("invalid {}: {} is not a port between 1 and {}", key, port, kMaxPort));
  };
  if (entered.listen) {
    if (auto st = inRange("listen_port", c.ListenPort); !st) return st;
  }
  if (entered.dashboard) {
    if (auto st = inRange("dashboard_port", c.DashboardPort); !st) return st;
  }
  if (!entered.listen && !entered.dashboard) return {};
  const int64_t dashboard = c.DashboardPort == 0 ? kDefaultDashboardPort : c.DashboardPort;
  if (c.ListenPort != dashboard) return {};
  // The refusal names what was entered.
  if (entered.listen) return Fail(fmt::format("invalid listen_port: {} is the dashboard_port too", c.ListenPort));
  return Fail(fmt::format("invalid dashboard_port: {} is the listen_port too", dashboard));
}

Result<std::string> LoopbackListenAddr(int64_t port) {
  std::string addr = fmt::format("127.0.0.1:{}", port);
  if (port < 1 || port > kMaxPort) return Fail(fmt::format("listen tcp: address {}: invalid port", addr));
  return addr;
}

Status Validate(const Config& c) {
  return CheckSettings({{"coordinator_url", c.CoordinatorURL},
                        {"token", c.Token},
                        {"ollama_url", c.OllamaURL},
                        {"model", c.Model},
                        {"mode", c.Mode},
                        {"github_login", c.GitHubLogin},
                        {"user_id", c.UserID},
                        {"opus_model", c.OpusModel},
                        {"sonnet_model", c.SonnetModel},
                        {"haiku_model", c.HaikuModel},
                        {"battery_mode", c.BatteryMode}});
}

Status Save(const Config& cfg) {
  if (auto st = Validate(cfg); !st) return st;
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  if (auto st = platform::EnsureDir(*dir, 0700); !st) return platform::Wrapped(st.error(), "create config dir");
  return platform::WriteFileAtomic(*dir + "/config.toml", marshal(cfg), 0600);
}

void RemoveAbandonedSaves() {
  if (auto dir = ConfigDir()) platform::RemoveAbandonedWrites(*dir);
}

Status EnsurePrivacyAccepted(std::istream& in, std::ostream& out) {
  auto cfg = Load();
  if (!cfg) return Fail(cfg.error());
  if (cfg->PrivacyAccepted) return {};
  out << "=== Privacy Notice ===\n\n" << PrivacyNotice << "\n\n" << "Do you accept and wish to continue? [y/N]: ";
  out.flush();
  std::string line;
  std::getline(in, line);
  platform::ToLowerASCIIInPlace(line);
  std::string_view answer = trimSpace(line);
  if (answer != "y" && answer != "yes") return Fail("privacy notice not accepted");
  cfg->PrivacyAccepted = true;
  return Save(*cfg);
}

}  // namespace quorvex::config
