// Shared pieces of the coordinator tests: a client whose waits between
// attempts are recorded instead of slept. Used by one test thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/client.h"
#include "fakes/fake_server.h"

namespace quorvex::coordinator::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct RecordedClient {
  std::shared_ptr<std::vector<milliseconds>> waits = std::make_shared<std::vector<milliseconds>>();
  std::shared_ptr<Client> client;

  explicit RecordedClient(std::string base_url, std::string token = "user-token") {
    Timing t;
    t.sleep = [w = waits](const platform::Context&, milliseconds d) {
      w->push_back(d);
      return true;
    };
    client = NewClient(std::move(base_url), std::move(token), t);
  }
  Client* operator->() const { return client.get(); }
};

// A URL where nothing listens: a server that was started and stopped.
inline std::string DeadURL() {
  fakes::FakeServer s;
  std::string url = s.URL();
  s.Stop();
  return url;
}

}  // namespace quorvex::coordinator::testing
