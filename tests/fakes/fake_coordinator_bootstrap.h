// The coordinator's GET /v1/bootstrap on a FakeServer: answers with a
// scripted token, a scripted status and body, or hangs until the client
// gives up. Thread-safe: tests script it while it serves.
#pragma once

#include <string>
#include <string_view>

#include "fakes/fake_server.h"

namespace quorvex::fakes {

class FakeBootstrap {
 public:
  // Installs the route; until scripted it answers 404.
  explicit FakeBootstrap(FakeServer& server) : server_(server) { AnswerRaw(404, "404 page not found\n"); }

  // 200 {"default_token":token,"coordinator_url":coordinator_url}.
  void AnswerToken(std::string_view token, std::string_view coordinator_url = "http://127.0.0.1");
  void AnswerRaw(int status, std::string body);
  // No answer until the client goes away.
  void Hang();

  size_t Calls() const { return server_.Count("/v1/bootstrap"); }

 private:
  FakeServer& server_;
};

}  // namespace quorvex::fakes
