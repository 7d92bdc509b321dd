// Shared set-up of the application tests: one HOME for the whole binary
// (set before any thread exists), fakes of the coordinator and of Ollama per
// test, settings aimed at them, fast timers and a log capture.
// Used by one test thread at a time.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_ollama_models.h"
#include "fakes/fake_server.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "support/home_env.h"
#include "support/log_capture.h"

namespace quorvex::app::test_env {

using namespace std::chrono_literals;

inline constexpr char kToken[] = "qvx_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using quorvex::testsupport::kHome;
using quorvex::testsupport::ReadFileOr;
using quorvex::testsupport::SettingsDir;
using quorvex::testsupport::SettingsFile;

// The built-in token the settings fall back to, set before main like HOME.
inline const bool kDefaultTokenSet = (config::SetDefaultToken(kToken), true);

inline config::Config SavedSettings() {
  auto c = config::Load();
  return c ? *c : config::Config{};
}

// A port nobody listens on right now, and never one this process had before:
// the kernel hands a port just given back out again, so two ports asked for in
// a row (a proxy's and its dashboard's) could be the same one.
inline int FreePort() {
  static std::set<int> given;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    ::close(fd);
    if (given.insert(ntohs(addr.sin_port)).second) return ntohs(addr.sin_port);
  }
}

// Holds a port by listening on it.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The status of GET /health on the port; 0 when nothing answers.
inline int HealthStatus(int64_t port) {
  platform::http::Client client({.timeout = 2s});
  auto r = client.Get(platform::Context(), "http://127.0.0.1:" + std::to_string(port) + "/health");
  return r ? (*r)->status() : 0;
}

// Polls cond until it holds; the bound only keeps a broken test from hanging.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

using quorvex::testsupport::LogCapture;

// A desktop with no session bus to reach, and no dbus-launch to start one:
// the tray cannot be made. For a fresh process (a death test's child), as
// it changes the environment.
inline void NoSessionBus() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  ::setenv("PATH", "/nonexistent", 1);
  ::setenv("DISPLAY", ":99", 1);
}

// Timers for tests: retries of the coordinator client come at once.
inline Timing FastTiming() {
  Timing t;
  t.proxy_shutdown = 1s;
  t.coordinator.retry_base = 1ms;
  t.coordinator.retry_after_unit = 1ms;
  return t;
}

// Fresh settings aimed at this test's fakes; every app made through NewApp
// is stopped at the end.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(SettingsDir(), ec);
  }
  void TearDown() override {
    for (auto& a : apps_) a->stopService();
    platform::SetLogWriter({});
  }

  // Defaults, the fakes, fresh ports; no terms accepted.
  config::Config BaseSettings() {
    config::Config c = config::DefaultConfig();
    c.CoordinatorURL = coordinator_.URL();
    c.OllamaURL = ollama_server_.URL();
    c.Token = kToken;
    c.ListenPort = FreePort();
    c.DashboardPort = FreePort();
    return c;
  }
  void WriteSettings(const config::Config& c) { ASSERT_TRUE(config::Save(c)); }

  std::shared_ptr<App> NewApp(const config::Config& c, std::string initial_mode = "") {
    auto a = App::New("v0.7.0", c, std::make_shared<LogBuffer>(), std::move(initial_mode), FastTiming());
    apps_.push_back(a);
    return a;
  }

  fakes::FakeServer coordinator_server_;
  fakes::FakeCoordinator coordinator_{coordinator_server_};
  fakes::FakeServer ollama_server_;
  fakes::FakeOllamaModels models_{ollama_server_};
  std::vector<std::shared_ptr<App>> apps_;
};

}  // namespace quorvex::app::test_env
