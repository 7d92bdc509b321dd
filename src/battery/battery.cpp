#include "battery/battery.h"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace quorvex::battery {

namespace {

constexpr std::array<const char*, 3> kMainsFiles = {
    "/sys/class/power_supply/AC/online",
    "/sys/class/power_supply/AC0/online",
    "/sys/class/power_supply/ACAD/online",
};
constexpr std::array<const char*, 2> kChargeFiles = {
    "/sys/class/power_supply/BAT0/capacity",
    "/sys/class/power_supply/BAT1/capacity",
};

// A stuck read of a power-supply file must not stall the callers' probe.
constexpr std::chrono::seconds kCatTimeout{5};

// The output of `cat path`, or nullopt when it could not run or failed.
std::optional<std::string> catFile(const char* path) {
  auto out = platform::process::Run({"cat", path}, kCatTimeout);
  if (!out || out->exit_code != 0) return std::nullopt;
  return std::move(out->out);
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A whole decimal number: optional sign, digits only.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Reading Get() {
  Reading r;
  for (const char* f : kMainsFiles) {
    auto out = catFile(f);
    if (!out) continue;
    r.on_battery = trimSpace(*out) == "0";
    break;
  }
  for (const char* f : kChargeFiles) {
    auto out = catFile(f);
    if (!out) continue;
    if (auto n = parseInt(trimSpace(*out))) r.percent = *n;
    break;
  }
  return r;
}

}  // namespace quorvex::battery
