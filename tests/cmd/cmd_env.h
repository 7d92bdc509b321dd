// Shared set-up of the command-line tests: one HOME for the whole binary,
// settings aimed at loopback ports, and a tree run in-process with captured
// streams. Used by one test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/commands.h"

namespace quorvex::cmd::test_env {

// HOME and the variables the tests read are fixed once, before main; the
// display variables exist from the start so later changes only overwrite.
class HomeEnvironment : public ::testing::Environment {
 public:
  HomeEnvironment() {
    char tmpl[] = "/tmp/quorvex-cmd-XXXXXX";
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

// Settings with a token line (no bootstrap lookup) and a coordinator on a
// loopback port where nothing listens; extra lines are appended.
inline void WriteSettings(const std::string& extra = "") {
  std::filesystem::remove_all(SettingsDir());
  std::filesystem::create_directories(SettingsDir());
  std::ofstream(SettingsFile()) << "coordinator_url = \"http://127.0.0.1:9\"\n"
                                << "token = \"tok\"\n"
                                << "ollama_url = \"http://127.0.0.1:9\"\n"
                                << extra;
}

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a fresh tree; prepare may change it first (stub actions, hooks).
inline RunResult RunTree(const std::vector<std::string>& args, const std::string& input = "",
                     const std::function<void(Command& root)>& prepare = nullptr) {
  auto root = NewRootCommand();
  if (prepare) prepare(*root);
  std::istringstream in(input);
  std::ostringstream out, err;
  RunResult r;
  r.code = ExecuteTree(*root, args, IO{&in, &out, &err});
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The command at a blank-separated path below the root.
inline Command& At(Command& root, const std::string& path) {
  Command* c = &root;
  std::istringstream words(path);
  for (std::string w; words >> w;) {
    c = c->FindChild(w);
    if (c == nullptr) throw std::runtime_error("no command " + path);
  }
  return *c;
}

}  // namespace quorvex::cmd::test_env
