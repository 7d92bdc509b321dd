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

namespace quorvex::testsupport {

class HomeEnvironment : public ::testing::Environment {
 public:
  HomeEnvironment() {
    char tmpl[] = "/tmp/quorvex-home-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "QUORVEX_DEBUG"}) {
      ::unsetenv(v);
    }
    ::setenv("DISPLAY", "", 1);
    ::setenv("WAYLAND_DISPLAY", "", 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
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
