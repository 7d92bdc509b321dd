// The proxy settings of the environment, cleared for a test and put back
// after it: whatever the machine running the tests sets, a test sees only
// the proxy it names. Used by one test thread.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::testsupport {

class ProxyEnvGuard {
 public:
  ProxyEnvGuard() {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
  }
  ~ProxyEnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ProxyEnvGuard(const ProxyEnvGuard&) = delete;
  ProxyEnvGuard& operator=(const ProxyEnvGuard&) = delete;

  // Plain http requests go through the proxy at url ("http://host:port").
  void UseHTTPProxy(const std::string& url) { ::setenv("HTTP_PROXY", url.c_str(), 1); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvex::testsupport
