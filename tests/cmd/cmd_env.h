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
#include "support/home_env.h"
#include "cmd/commands.h"

namespace quorvex::cmd::test_env {

using quorvex::testsupport::kHome;
using quorvex::testsupport::ReadFileOr;
using quorvex::testsupport::SettingsDir;
using quorvex::testsupport::SettingsFile;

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
