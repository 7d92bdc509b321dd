// The proxy settings of the environment, cleared for a test and put back
// after it: whatever the machine running the tests sets, a test sees only
// the proxy it names. Used like ScopedEnv.
#pragma once

#include <string>

#include "support/scoped_env.h"

namespace quorvex::testsupport {

class ProxyEnvGuard {
 public:
  ProxyEnvGuard() {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.Set(v, std::nullopt);
    }
  }

  // Plain http requests go through the proxy at url ("http://host:port").
  void UseHTTPProxy(const std::string& url) { env_.Set("HTTP_PROXY", url); }

 private:
  ScopedEnv env_;
};

}  // namespace quorvex::testsupport
