// The network road through real processes: `quorvex both` serves and
// connects at once; the stand-alone fake coordinator routes its own request
// to its own compute node, which runs it on the stand-alone fake Ollama and
// streams the answer back through the coordinator's relay.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "e2e/e2e_util.h"
#include "platform/http_client.h"
#include "platform/io.h"

namespace quorvex::e2e {
namespace {

constexpr const char* kRequest =
    R"({"model":"claude-sonnet-4","stream":true,"messages":[{"role":"user","content":"hi"}]})";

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

// The fakes and `quorvex both` between them, ready for a request.
class Road {
 public:
  Road(std::vector<std::string> coordinator_flags, std::vector<std::string> ollama_flags)
      : coordinator(Program{FAKE_COORDINATOR_EXE}, with(std::move(coordinator_flags), {"--heartbeat-ms", "50"}), {}),
        ollama(Program{FAKE_OLLAMA_EXE}, with(std::move(ollama_flags), {"--model", "qwen2.5:7b"}), {}) {}

  // False (with the failure added) when a piece did not come up.
  bool Start() {
    std::string coordinator_url = WaitListening(coordinator);
    std::string ollama_url = WaitListening(ollama);
    if (coordinator_url.empty() || ollama_url.empty()) {
      ADD_FAILURE() << "fakes did not start:\n" << coordinator.Err() << ollama.Err();
      return false;
    }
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
    both = std::make_unique<Child>(std::vector<std::string>{"both", "--no-tray"}, BaseEnv(home.path()));
    proxy = "http://127.0.0.1:" + std::to_string(port);
    if (!WaitHealthy(proxy + "/health") || !both->WaitErr("Registered as node-1")) {
      ADD_FAILURE() << "quorvex did not come up:\n" << both->Err();
      return false;
    }
    return true;
  }

  // Ends everything in order, expecting clean exits.
  void Stop() {
    ASSERT_TRUE(both->WaitCatching(SIGTERM));
    both->Signal(SIGTERM);
    EXPECT_EQ(both->Wait(), 0) << both->Err();
    coordinator.Signal(SIGTERM);
    ollama.Signal(SIGTERM);
    EXPECT_EQ(coordinator.Wait(), 0);
    EXPECT_EQ(ollama.Wait(), 0);
  }

  Child coordinator;
  Child ollama;
  TempDir home;
  std::unique_ptr<Child> both;
  std::string proxy;

 private:
  static std::vector<std::string> with(std::vector<std::string> flags, std::vector<std::string> more) {
    flags.insert(flags.end(), more.begin(), more.end());
    return flags;
  }
};

TEST(NetworkE2E, RequestTravelsThroughCoordinatorNodeAndRelay) {
  Road road({}, {});
  ASSERT_TRUE(road.Start());

  platform::http::Client client({.timeout = 30s});
  auto resp = client.Post(platform::Context(), road.proxy + "/v1/messages", "application/json", kRequest);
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
  EXPECT_TRUE(road.both->WaitErr("completed in")) << road.both->Err();
  road.Stop();
}

// A node, relay or proxy that held the answer back until it was whole would
// still deliver every word; only the time the first one arrives tells. Fake
// Ollama spends about two seconds on its answer and reports on the shared
// monotonic clock when its last line went out.
TEST(NetworkE2E, FirstWordsReachTheClientWhileOllamaIsStillAnswering) {
  Road road({}, {"--lines", "20", "--gap-ms", "100", "--report-last-line"});
  ASSERT_TRUE(road.Start());

  platform::http::Client client({.timeout = 30s});
  auto resp = client.Post(platform::Context(), road.proxy + "/v1/messages", "application/json", kRequest);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ((*resp)->status(), 200);
  std::string body;
  std::optional<std::chrono::steady_clock::time_point> first_text;
  char buf[4096];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message() << "\n" << body;
    if (*n == 0) break;
    body.append(buf, *n);
    if (!first_text && body.find(R"("text":"t1 ")") != std::string::npos) first_text = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(first_text) << body;
  EXPECT_NE(body.find(R"("text":"t20 ")"), std::string::npos) << body;
  EXPECT_NE(body.find("event: message_stop"), std::string::npos) << body;

  const std::string marker = "last line sent at ";
  ASSERT_TRUE(Eventually([&] { return road.ollama.Out().find(marker) != std::string::npos; })) << road.ollama.Out();
  std::string out = road.ollama.Out();
  std::chrono::steady_clock::time_point last_line{std::chrono::nanoseconds(std::stoll(out.substr(out.find(marker) + marker.size())))};
  // Nineteen pauses of 100 ms lie between the first line and the last; a
  // streaming road delivers the first word long before the end.
  const auto lead = std::chrono::duration_cast<std::chrono::milliseconds>(last_line - *first_text);
  EXPECT_GT(lead, 500ms) << "the first word arrived " << lead.count() << " ms before the last line was sent";
  road.Stop();
}

}  // namespace
}  // namespace quorvex::e2e
