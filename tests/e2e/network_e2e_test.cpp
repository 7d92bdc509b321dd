// The network road through real processes: `quorvex both` serves and
// connects at once; the stand-alone fake coordinator routes its own request
// to its own compute node, which runs it on the stand-alone fake Ollama and
// streams the answer back through the coordinator's relay.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fmt/format.h>

#include "e2e/e2e_util.h"
#include "platform/http_client.h"
#include "platform/io.h"

namespace quorvex::e2e {
namespace {

// The URL a stand-alone fake prints once it listens.
std::string WaitListening(const Child& fake) {
  std::string url;
  for (int i = 0; i < 1000 && url.empty(); ++i) {
    std::string out = fake.Out();
    if (auto at = out.find("listening on "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
      url = out.substr(at + 13, out.find('\n', at) - at - 13);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return url;
}

TEST(NetworkE2E, RequestTravelsThroughCoordinatorNodeAndRelay) {
  Child coordinator(Program{FAKE_COORDINATOR_EXE}, {"--heartbeat-ms", "50"}, {});
  Child ollama(Program{FAKE_OLLAMA_EXE}, {"--model", "qwen2.5:7b"}, {});
  std::string coordinator_url = WaitListening(coordinator);
  std::string ollama_url = WaitListening(ollama);
  ASSERT_FALSE(coordinator_url.empty()) << coordinator.Err();
  ASSERT_FALSE(ollama_url.empty()) << ollama.Err();

  TempDir home;
  int port = FreePort();
  home.Write(".quorvex/config.toml", fmt::format("coordinator_url = \"{}\"\n"
                                                 "token = \"tok\"\n"
                                                 "ollama_url = \"{}\"\n"
                                                 "model = \"qwen2.5:7b\"\n"
                                                 "listen_port = {}\n"
                                                 "privacy_accepted = true\n"
                                                 "terms_accepted_use = true\n"
                                                 "terms_accepted_give = true\n"
                                                 "dashboard_port = {}\n"
                                                 "auto_update = false\n",
                                                 coordinator_url, ollama_url, port, FreePort()));
  Child both({"both", "--no-tray"}, BaseEnv(home.path()));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitHealthy(proxy + "/health")) << both.Err();
  ASSERT_TRUE(both.WaitErr("Registered as node-1")) << both.Err();

  platform::http::Client client({.timeout = 30s});
  auto resp = client.Post(platform::Context(), proxy + "/v1/messages", "application/json",
                          R"({"model":"claude-sonnet-4","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ((*resp)->status(), 200);
  auto body = platform::ReadAll(**resp);
  ASSERT_TRUE(body) << body.error().message();
  for (const char* piece : {"Hello", " from", " the", " fake", " Ollama"}) {
    EXPECT_NE(body->find(fmt::format(R"("text":"{}")", piece)), std::string::npos) << piece << "\n" << *body;
  }
  EXPECT_NE(body->find(R"("model":"claude-sonnet-4")"), std::string::npos) << *body;
  EXPECT_NE(body->find("event: message_stop"), std::string::npos) << *body;
  EXPECT_EQ(body->find("event: error"), std::string::npos) << *body;
  EXPECT_TRUE(both.WaitErr("completed in")) << both.Err();

  ASSERT_TRUE(both.WaitCatching(SIGTERM));
  both.Signal(SIGTERM);
  EXPECT_EQ(both.Wait(), 0) << both.Err();
  coordinator.Signal(SIGTERM);
  ollama.Signal(SIGTERM);
  EXPECT_EQ(coordinator.Wait(), 0);
  EXPECT_EQ(ollama.Wait(), 0);
}

}  // namespace
}  // namespace quorvex::e2e
