// Helpers of the one-shot command tests: the process-wide log captured for
// one test, and a directory of fake programs put first on PATH. Used by one
// test thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/log.h"
#include "support/home_env.h"

namespace quorvex::cmd::test_env {

// Collects the log's entries (without their time prefix) while it lives.
class LogCapture {
 public:
  LogCapture() {
    platform::SetLogWriter([this](std::string_view entry) {
      std::lock_guard lk(mu_);
      // "2006/01/02 15:04:05 " is 20 bytes.
      text_ += entry.size() >= 20 ? entry.substr(20) : entry;
    });
  }
  ~LogCapture() { platform::SetLogWriter(nullptr); }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A temporary directory first on PATH (or the whole PATH); programs written
// into it record each call's arguments as "[a][b]\n" in <name>.calls.
class FakeBin {
 public:
  explicit FakeBin(bool only = false) {
    char tmpl[] = "/tmp/quorvex-bin-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", only ? dir_.c_str() : (dir_ + ":" + old_path_).c_str(), 1);
  }
  ~FakeBin() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Tool(const std::string& name, const std::string& body = "") const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << dir_ << "/" << name
                        << ".calls'\necho >> '" << dir_ << "/" << name << ".calls'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string Calls(const std::string& name) const {
    return testsupport::ReadFileOr(dir_ + "/" + name + ".calls", "");
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_path_;
};

}  // namespace quorvex::cmd::test_env

namespace quorvex::cmd::test_env {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quorvex::cmd::test_env
