// The mock Ollama server in-process: its answer as the stream translator
// reads it, paths and methods, parallel requests, and a taken address.
#include "testutil/mock_ollama.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/http_client.h"
#include "platform/io.h"
#include "translate/translate.h"

namespace quorvex::testutil {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// Asks the system for a free loopback port. The zeroed sockaddr_in leaves the port at zero, so
// bind lets the system choose one, and getsockname reads back which one it chose. The socket is
// then closed so the mock can bind that port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is held in network byte order, so it is turned back into a host number before it goes
  // into the address.
  return ntohs(a.sin_port);
}

// One server for the whole binary: it has no shutdown and runs until the
// process ends.
class MockOllamaTest : public ::testing::Test {
 protected:
  // Starts the one mock on a detached thread, then polls "/" every 10 ms, up to 500 times (about
  // five seconds), until an answer arrives. Every test reads addr_ through url() and fetch(), so
  // all of them depend on this running first.
  static void SetUpTestSuite() {
    addr_ = new std::string("127.0.0.1:" + std::to_string(freePort()));
    // The lambda takes its own copy of the address, so the detached thread never reads through
    // addr_.
    std::thread([a = *addr_] {
      MockOllama mock{a};
      (void)mock.ListenAndServe();
    }).detach();
    http::Client client;
    for (int i = 0; i < 500; ++i) {
      // The status is not checked: an answer of any kind shows that the listener is up.
      if (client.Get(platform::Context(), url("/")).has_value()) return;
      std::this_thread::sleep_for(10ms);
    }
    // Reached only when all 500 tries came back without an answer.
    FAIL() << "mock did not start";
  }
  static std::string url(const std::string& path) { return "http://" + *addr_ + path; }

  // A status of 0 means the request itself failed. In that case body holds the client's error
  // message instead of a reply.
  struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
  };
  // The whole answer of one request.
  static Answer fetch(const std::string& method, const std::string& path) {
    http::Client client;
    http::Request req;
    req.method = method;
    req.url = url(path);
    // Only POST carries a chat body; GET sends an empty one. The next test shows that both get the
    // same stream.
    req.body = method == "POST" ? R"({"model":"llama3","messages":[{"role":"user","content":"hi"}]})" : "";
    auto resp = client.Do(platform::Context(), req);
    if (!resp) return {0, "", resp.error().message()};
    // A body that cannot be read is marked in body rather than ending the fetch, so a test's
    // comparison shows the problem.
    auto body = platform::ReadAll(**resp);
    return {(*resp)->status(), (*resp)->headers().Get("Content-Type"), body.value_or("<read failed>")};
  }

  // Allocated once and never freed, so the string stays valid for the whole process while the
  // server thread keeps running.
  static std::string* addr_;
};
std::string* MockOllamaTest::addr_ = nullptr;

// Splits on line feeds and drops them. Text after the last feed would be lost, so the check
// requires that there is none. For example, "a\nb\n" gives {"a","b"} and start ends at 4, the
// body's size.
std::vector<std::string> splitLines(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(body.substr(start, nl - start));
  }
  EXPECT_EQ(start, body.size()) << "every line ends with a line feed";
  return lines;
}

// Each line is decoded the way the translator reads Ollama output. Only the last line may have
// done set, and the contents, joined in order, must give the whole sentence.
TEST_F(MockOllamaTest, AnswerIsOneReplyInOllamaStreamLines) {
  const auto& lines = MockOllama::AnswerLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.front(), R"({"done":false,"message":{"content":"Hello","role":"assistant"},"model":"qwen3:8b"})");
  EXPECT_EQ(lines.back(),
            R"({"done":true,"done_reason":"stop","eval_count":5,"eval_duration":4000000000,)"
            R"("message":{"content":"","role":"assistant"},"model":"qwen3:8b","prompt_eval_count":10,)"
            R"("prompt_eval_duration":1000000000,"total_duration":5000000000})");
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    translate::OllamaStreamChunk chunk;
    ASSERT_TRUE(chunk.Decode(lines[i])) << lines[i];
    EXPECT_EQ(chunk.Done, i + 1 == lines.size());
    EXPECT_EQ(chunk.Model, "qwen3:8b");
    text += chunk.Message.Content;
  }
  EXPECT_EQ(text, "Hello from the quorvex network!");
}

// Both methods on /api/chat get the full stream, in which every line ends in a line feed. A
// different path gets 404.
TEST_F(MockOllamaTest, AnyMethodOnChatGetsTheStreamOtherPathsNotFound) {
  std::string want;
  for (const auto& l : MockOllama::AnswerLines()) want += l + "\n";
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    Answer a = fetch(method, "/api/chat");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/x-ndjson");
    EXPECT_EQ(a.body, want);
  }
  EXPECT_EQ(fetch("GET", "/api/tags").status, 404);
}

TEST_F(MockOllamaTest, ParallelRequestsEachGetTheWholePacedStream) {
  // Each line is flushed on its own with a pause after each piece, so the
  // whole answer takes at least five pauses, for each of two requests.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::vector<Answer> got(2);
  for (size_t i = 0; i < got.size(); ++i) clients.emplace_back([&, i] { got[i] = fetch("POST", "/api/chat"); });
  for (auto& t : clients) t.join();
  // With five pauses per answer, this lower bound holds when each pause is at least 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  for (const auto& a : got) {
    EXPECT_EQ(a.status, 200);
    // Each request must get every line, whole and in order, even while the other request is being
    // served.
    EXPECT_EQ(splitLines(a.body), MockOllama::AnswerLines());
  }
}

// The suite's server still holds this address, so the second ListenAndServe returns an error at
// once instead of serving.
TEST_F(MockOllamaTest, TakenAddressFailsAtOnce) {
  MockOllama second{*addr_};
  auto st = second.ListenAndServe();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + *addr_ + ": bind: address already in use");
}

}  // namespace
}  // namespace quorvex::testutil
