// Shared start-up of the stand-alone fakes: flags, "--port N" (0 or absent:
// any free port), an address line on standard output once listening, and a wait
// for SIGINT or SIGTERM. Used by the fake executables' main functions only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "fakes/fake_server.h"
#include "platform/signals.h"

namespace quorvex::fakes {

// The word after "--name" among argv, or nullptr.
inline const char* flagArg(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return nullptr;
}

// The value of "--name N" among argv, or fallback.
inline long FlagValue(int argc, char** argv, std::string_view name, long fallback) {
  const char* arg = flagArg(argc, argv, name);
  return arg ? std::strtol(arg, nullptr, 10) : fallback;
}

// The value of "--name TEXT" among argv, or fallback.
inline std::string FlagText(int argc, char** argv, std::string_view name, std::string fallback) {
  const char* arg = flagArg(argc, argv, name);
  return arg ? std::string(arg) : fallback;
}

// True when "--name" is among argv.
inline bool HasFlag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

// Prints "<what> listening on <url>" and blocks until SIGINT or SIGTERM.
inline void ServeUntilSignal(const FakeServer& server, std::string_view what) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  auto sub = platform::signals::Subscribe([&](int) {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  });
  std::printf("%.*s listening on %s\n", static_cast<int>(what.size()), what.data(), server.URL().c_str());
  std::fflush(stdout);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return stop; });
}

}  // namespace quorvex::fakes
