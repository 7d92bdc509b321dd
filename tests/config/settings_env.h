// Settings test fixture: a fresh HOME per test, environment restored after,
// proxies aimed at a local sink so the default coordinator is never reached.
// Used by one test thread at a time.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/config.h"
#include "support/scoped_env.h"
#include "fakes/fake_coordinator_bootstrap.h"
#include "fakes/fake_server.h"

namespace quorvex::config::test_env {

inline constexpr char kBuiltInToken[] = "qvx_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Sets variables for the life of the object and puts the old values back.
using ScopedEnv = testsupport::ScopedEnv;

// Stands in for every proxy: accepts connections on 127.0.0.1, counts them
// and closes them at once, so nothing gets past it whatever the protocol.
class ProxySink {
 public:
  ProxySink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++count_;
        ::close(c);
      }
    });
  }
  ~ProxySink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ProxySink(const ProxySink&) = delete;
  ProxySink& operator=(const ProxySink&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

inline std::string ReadFileOr(const std::string& path, std::string fallback = "<missing>") {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fallback;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFileRaw(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh HOME with a fake coordinator serving /v1/bootstrap (404 until a
// test scripts it) and the built-in token set.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvex-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    env_.Set("HOME", home_);
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.Set(v, sink_.URL());
    }
    env_.Set("no_proxy", std::nullopt);
    env_.Set("NO_PROXY", std::nullopt);
    old_token_ = DefaultToken();
    SetDefaultToken(kBuiltInToken);
  }
  void TearDown() override {
    SetDefaultToken(old_token_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::string Dir() const { return home_ + "/.quorvex"; }
  std::string ConfigFile() const { return Dir() + "/config.toml"; }
  std::string CacheFile() const { return Dir() + "/bootstrap.json"; }
  void WriteConfig(const std::string& text) { WriteFileRaw(ConfigFile(), text); }
  void WriteCache(const std::string& text) { WriteFileRaw(CacheFile(), text); }
  // A settings line that sends bootstrap lookups to the fake coordinator.
  std::string CoordinatorLine() const { return "coordinator_url = \"" + coordinator_.URL() + "\"\n"; }

  std::string home_;
  ScopedEnv env_;
  ProxySink sink_;
  fakes::FakeServer coordinator_;
  fakes::FakeBootstrap bootstrap_{coordinator_};

 private:
  std::string old_token_;
};

}  // namespace quorvex::config::test_env
