// A fake of the local Ollama server's POST /api/chat on a FakeServer: answers
// with a scripted stream of JSON lines (with pauses and an optional hold
// point), or a scripted status and body; records every request body and
// notices when the client closed its connection before the answer ended.
// Thread-safe: tests script, release and query while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.h"

namespace quorvex::fakes {

struct ChatScript {
  // Anything but 200 answers `body` with this status and stops.
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // The stream: each line is sent as written plus "\n", flushed on its own.
  std::vector<std::string> lines;
  std::chrono::microseconds gap{0};  // pause before every line but the first
  // Each kSentAtMarker in a line becomes the time the line is sent:
  // CLOCK_MONOTONIC (std::chrono::steady_clock) in nanoseconds.
  bool stamp_lines = false;
  // After this many lines the answer waits for Release() (or the client
  // going away) before it sends the rest.
  std::optional<size_t> hold_after;
  // How the stream ends after the last line.
  enum class End { kClose, kReset } end = End::kClose;
  // Called once the last line has been sent.
  std::function<void()> after_last_line;
};

inline constexpr std::string_view kSentAtMarker = "{sent_at}";

class FakeOllamaChat {
 public:
  // Installs the route on the server; the server may outlive this object.
  explicit FakeOllamaChat(FakeServer& server);

  // The script for the requests that arrive from now on; a new script holds
  // again until the next Release().
  void Script(ChatScript script);
  // Lets every held answer (and later ones) go on past its hold point.
  void Release();

  // Every request body received, in order.
  std::vector<std::string> Bodies() const;
  // Waits until an answer has reached its hold point.
  bool WaitHolding(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until an answer saw its client go away before it had sent
  // everything.
  bool WaitClientClosed(std::chrono::milliseconds timeout) const;
  bool ClientClosed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Stream lines in Ollama's shape.
std::string ChatLine(std::string_view content, std::string_view thinking = "");
std::string ChatToolLine(std::string_view name, std::string_view arguments_json);
std::string ChatDoneLine(int64_t eval_count, std::string_view done_reason = "stop");

}  // namespace quorvex::fakes
