/*
 * Scripts GET /v1/bootstrap by installing a fresh route for that path on each call. AnswerToken
 * builds the JSON and goes through AnswerRaw, while Hang installs a route that never answers.
 */
#include "fakes/fake_coordinator_bootstrap.h"

#include "platform/json.h"

namespace quorvex::fakes {

void FakeBootstrap::AnswerToken(std::string_view token, std::string_view coordinator_url) {
  std::string body;
  platform::json::Writer(body)
      .BeginObject()
      .Member("default_token", token)
      .Member("coordinator_url", coordinator_url)
      .EndObject();
  AnswerRaw(200, std::move(body));
}

void FakeBootstrap::AnswerRaw(int status, std::string body) {
  server_.On("GET", "/v1/bootstrap", Respond(status, std::move(body)));
}

void FakeBootstrap::Hang() { server_.On("GET", "/v1/bootstrap", fakes::Hang()); }

}  // namespace quorvex::fakes
