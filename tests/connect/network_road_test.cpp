// The whole network road on one machine, over real sockets: a coding tool's
// request to the proxy is routed by the fake coordinator to a compute node
// served by this process, run on the fake Ollama server, and streamed back
// through the coordinator's relay.
#include <gtest/gtest.h>

#include <thread>

#include "connect/test_support.h"
#include "coordinator/client.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_ollama_chat.h"
#include "fakes/fake_server.h"
#include "serve/server.h"

namespace quorvex::connect::testing {
namespace {

class NetworkRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    coord_.SetHeartbeatIntervalMs(20);
    client_ = coordinator::NewClient(coord_server_.URL(), "user-token",
                                     coordinator::Timing{.retry_base = 10ms, .retry_after_unit = 10ms});
    serve::Timing timing;
    timing.default_heartbeat = 20ms;
    node_ = serve::Server::New(client_, ollama_server_.URL(), "qwen2.5:7b", timing);
    node_thread_ = std::thread([node = node_, stop = stop_] { (void)node->Run(stop); });
    ASSERT_TRUE(coord_.server().WaitFor("/v1/nodes/register", 1));
  }
  void TearDown() override {
    stop_.Cancel();
    node_thread_.join();
  }

  fakes::FakeServer coord_server_;
  fakes::FakeCoordinator coord_{coord_server_};
  fakes::FakeServer ollama_server_;
  fakes::FakeOllamaChat ollama_{ollama_server_};
  std::shared_ptr<coordinator::Client> client_;
  std::shared_ptr<serve::Server> node_;
  platform::Context stop_ = platform::Context().WithCancel();
  std::thread node_thread_;
};

TEST_F(NetworkRoad, OllamaTextReachesTheCodingTool) {
  ollama_.Script({.lines = {fakes::ChatLine("Hello"), fakes::ChatLine(" from"), fakes::ChatLine(" a node"),
                            fakes::ChatDoneLine(3)},
                  .gap = 5ms});
  RunningProxy proxy(ProxyOptions{.model = "qwen2.5:7b", .coordinator = client_});

  Answer a = send(proxy.URL() + "/v1/messages?quorvex_status=1", "POST",
                  R"({"model":"claude-sonnet-4","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/event-stream");

  // The node's frames arrive in order, the client's model in message_start.
  const std::vector<std::string> in_order = {
      statusFrame("routing", "Finding a compute node..."),
      statusFrame("assigned", "Assigned to node node-1"),
      statusFrame("processing", "Processing request..."),
      statusFrame("generating", "Generating response..."),
      R"("model":"claude-sonnet-4")",
      frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"),
      R"("text":" from")",
      R"("text":" a node")",
      R"("stop_reason":"end_turn")",
      frame("message_stop", R"({"type":"message_stop"})"),
  };
  size_t at = 0;
  for (const auto& piece : in_order) {
    size_t found = a.body.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\nin:\n" << a.body;
    at = found + piece.size();
  }
  EXPECT_EQ(a.body.find("event: error"), std::string::npos) << a.body;

  // The node ran the consumer's request on its own model.
  auto bodies = ollama_.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("model":"qwen2.5:7b")"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find(R"("content":"hi")"), std::string::npos) << bodies[0];

  // ... and reported the completion with its token count.
  ASSERT_TRUE(coord_.server().WaitFor("/v1/complete", 1));
  auto reports = coord_.Completions();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("output_tokens":3)"), std::string::npos) << reports[0];
}

}  // namespace
}  // namespace quorvex::connect::testing
