// The hidden mock-ollama command: its stream byte for byte, and a second
// instance on a taken port.
#include <gtest/gtest.h>

#include "e2e/e2e_util.h"
#include "platform/io.h"

namespace quorvex::e2e {
namespace {

// Checks the hidden mock-ollama command end to end. One instance is started on a free port and its
// banner and listening socket are awaited. A chat request to it must then return exactly the fixed
// newline-delimited stream below, with the ndjson content type. A second instance on the same port
// must exit 1 with a bind error while the first keeps listening.
constexpr char kAnswer[] =
    R"({"done":false,"message":{"content":"Hello","role":"assistant"},"model":"qwen3:8b"})"
    "\n"
    R"({"done":false,"message":{"content":" from","role":"assistant"},"model":"qwen3:8b"})"
    "\n"
    R"({"done":false,"message":{"content":" the","role":"assistant"},"model":"qwen3:8b"})"
    "\n"
    R"({"done":false,"message":{"content":" quorvex","role":"assistant"},"model":"qwen3:8b"})"
    "\n"
    R"({"done":false,"message":{"content":" network!","role":"assistant"},"model":"qwen3:8b"})"
    "\n"
    R"({"done":true,"done_reason":"stop","eval_count":5,"eval_duration":4000000000,"message":{"content":"","role":"assistant"},"model":"qwen3:8b","prompt_eval_count":10,"prompt_eval_duration":1000000000,"total_duration":5000000000})"
    "\n";

TEST(MockOllamaE2E, StreamsTheFixedAnswerAndASecondInstanceCannotBind) {
  TempDir home;
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Child first({"mock-ollama", "--port", std::to_string(port)}, BaseEnv(home.path()));
  // Both the stderr banner and the live socket are awaited before posting, so the request does not
  // race the server's startup.
  ASSERT_TRUE(first.WaitErr("Mock Ollama listening on " + addr + "\n")) << first.Err();
  ASSERT_TRUE(Eventually([&] { return Listening(port); }));

  platform::http::Client client;
  // The body asks for model x with stream false, yet the expected reply is still the streamed
  // qwen3:8b chunks.
  auto resp = client.Post(platform::Context(), "http://" + addr + "/api/chat", "application/json",
                          R"({"model":"x","messages":[],"stream":false})");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->headers().Get("Content-Type"), "application/x-ndjson");
  auto body = platform::ReadAll(**resp);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, kAnswer);

  Child second({"mock-ollama", "--port", std::to_string(port)}, BaseEnv(home.path()));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Err().find("Error: listen tcp " + addr + ": bind: address already in use\n"), std::string::npos)
      << second.Err();
  // Checked after the second child exits, showing its failed bind left the first instance serving.
  EXPECT_TRUE(Listening(port)) << "the first instance keeps serving";
}

}  // namespace
}  // namespace quorvex::e2e
