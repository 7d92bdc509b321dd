#include "testutil/mock_ollama.h"

#include <chrono>
#include <thread>

#include "platform/http_server.h"
#include "platform/json.h"

namespace quorvex::testutil {

namespace http = platform::http;
namespace json = platform::json;

namespace {

constexpr std::string_view kModel = "qwen3:8b";
constexpr std::string_view kPieces[] = {"Hello", " from", " the", " quorvex", " network!"};
constexpr auto kGap = std::chrono::milliseconds(50);

std::vector<std::string> buildLines() {
  std::vector<std::string> lines;
  for (std::string_view piece : kPieces) {
    std::string line;
    json::Writer w(line);
    w.BeginObject().Member("done", false);
    w.Key("message").BeginObject().Member("content", piece).Member("role", "assistant").EndObject();
    w.Member("model", kModel).EndObject();
    lines.push_back(std::move(line));
  }
  std::string last;
  json::Writer w(last);
  w.BeginObject()
      .Member("done", true)
      .Member("done_reason", "stop")
      .Member("eval_count", int64_t{5})
      .Member("eval_duration", int64_t{4'000'000'000});
  w.Key("message").BeginObject().Member("content", "").Member("role", "assistant").EndObject();
  w.Member("model", kModel)
      .Member("prompt_eval_count", int64_t{10})
      .Member("prompt_eval_duration", int64_t{1'000'000'000})
      .Member("total_duration", int64_t{5'000'000'000})
      .EndObject();
  lines.push_back(std::move(last));
  return lines;
}

// The request is never read: whatever was asked, the same stream comes back.
// Write failures are ignored, so a client that leaves early does not
// shorten the handler's run.
void handleChat(http::ResponseWriter& w, http::ServerRequest& r) {
  // Only local tools may use it, as with the other loopback servers.
  if (!http::IsLoopbackHost(r.host)) return http::PlainError(w, 403, "Forbidden");
  const auto& lines = MockOllama::AnswerLines();
  w.Header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  for (size_t i = 0; i < lines.size(); ++i) {
    (void)w.WriteFlush(lines[i] + "\n");
    if (i + 1 < lines.size()) std::this_thread::sleep_for(kGap);
  }
}

}  // namespace

const std::vector<std::string>& MockOllama::AnswerLines() {
  static const std::vector<std::string> lines = buildLines();
  return lines;
}

platform::Status MockOllama::ListenAndServe() {
  http::Mux mux;
  mux.Handle("/api/chat", handleChat);
  http::Server server(std::move(mux));
  return server.ListenAndServe(Addr);
}

}  // namespace quorvex::testutil
