// One throw-away HOME for a whole test binary, set before main so that no
// test changes the environment while another thread may read it; proxies
// and the debug level are cleared, the display variables exist (empty) so
// later changes only overwrite them. Include it from one fixture header per
// binary; kHome registers the environment with GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvex::testsupport {

class HomeEnvironment : public ::testing::Environment {
 public:
  HomeEnvironment() {
    // A death test's child is this binary run again; it ends without tearing
    // down, so it works in its parent's home rather than leaving one behind.
    const char* inherited = std::getenv("HOME");
    if (IsDeathTestChild() && inherited != nullptr && std::string_view(inherited).starts_with(kPrefix)) {
      home_ = inherited;
      owned_ = false;
    } else {
      std::string tmpl = std::string(kPrefix) + "XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      home_ = tmpl;
      ::setenv("HOME", home_.c_str(), 1);
    }
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "QUORVEX_DEBUG"}) {
      ::unsetenv(v);
    }
    ::setenv("DISPLAY", "", 1);
    ::setenv("WAYLAND_DISPLAY", "", 1);
  }
  void TearDown() override {
    if (!owned_) return;
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  const std::string& home() const { return home_; }

 private:
  static constexpr std::string_view kPrefix = "/tmp/quorvex-home-";

  // Runs before main, so the flag is read from the command line itself.
  static bool IsDeathTestChild() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(f, arg, '\0')) {
      if (arg.starts_with("--gtest_internal_run_death_test")) return true;
    }
    return false;
  }

  std::string home_;
  bool owned_ = true;
};

inline HomeEnvironment* const kHome =
    static_cast<HomeEnvironment*>(::testing::AddGlobalTestEnvironment(new HomeEnvironment()));

inline std::string SettingsDir() { return kHome->home() + "/.quorvex"; }
inline std::string SettingsFile() { return SettingsDir() + "/config.toml"; }

inline std::string ReadFileOr(const std::string& path, std::string fallback = "<missing>") {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fallback;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace quorvex::testsupport
