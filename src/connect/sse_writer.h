// The writer of one answer of the proxy: an event stream, or one JSON
// message gathered from the same events for a client that did not ask for a
// stream. Thread-safe: every operation holds the writer's own lock for its
// whole write and flush, so frames from two threads (pinger and copier)
// never cut into each other. Failed writes (the client went away) are
// ignored.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/budget.h"
#include "platform/http_server.h"
#include "translate/translate.h"

namespace quorvex::connect {

class sseWriter {
 public:
  // Use initSSE() or initWhole(); w must outlive the writer.
  explicit sseWriter(platform::http::ResponseWriter& w) : w_(w) {}
  sseWriter(const sseWriter&) = delete;
  sseWriter& operator=(const sseWriter&) = delete;

  void WriteEvent(const translate::SSEEvent& event);
  // Whole frames.
  void WriteRaw(std::string_view bytes);
  void WriteError(std::string_view type, std::string_view message);
  // extra: key -> raw JSON value.
  void WriteStatus(std::string_view phase, std::string_view message,
                   const std::map<std::string, std::string>& extra = {});

  // Sends a gathered answer once its events are all written: the message,
  // or the first error with the status that fits it; what the answer held
  // is then given back, and later events are ignored. Nothing for a stream.
  void Finish();
  // A gathered answer that has failed already: whatever comes now is lost,
  // so the caller may stop reading it. Never for a stream.
  bool Failed();

 private:
  friend std::shared_ptr<sseWriter> initWhole(platform::http::ResponseWriter& w, platform::ByteBudget& budget,
                                              size_t cap);

  void sendWholeLocked();

  std::mutex mu_;
  platform::http::ResponseWriter& w_;
  std::unique_ptr<translate::MessageCollector> whole_;  // set for a gathered answer
};

// Sets the event-stream headers and status 200 (sent with the first write)
// and gives the writer. Every ResponseWriter here can flush, so there is
// always one.
std::shared_ptr<sseWriter> initSSE(platform::http::ResponseWriter& w);

// What all answers gathered at once may hold together: sixteen of the
// largest. Requests beyond it are answered "overloaded_error" until others
// are done.
inline constexpr size_t kCollectedAnswersBudget = 16 * translate::kMaxCollectedAnswer;
// The process's one budget of kCollectedAnswersBudget.
platform::ByteBudget& CollectedAnswers();

// A writer that gathers the events into one message, holding at most cap
// bytes charged on budget; nothing reaches the client before Finish.
std::shared_ptr<sseWriter> initWhole(platform::http::ResponseWriter& w, platform::ByteBudget& budget = CollectedAnswers(),
                                     size_t cap = translate::kMaxCollectedAnswer);

// The HTTP status of a failed answer that is not streamed, by its error
// type: 529 for "overloaded_error", 504 for "timeout_error", 400 for
// "invalid_request_error", 502 for the rest (the upstream failed).
int statusForError(std::string_view type);

// {"type":"error","error":{"type":...,"message":...}} with its status.
void writeErrorJSON(platform::http::ResponseWriter& w, int status, std::string_view type, std::string_view message);

}  // namespace quorvex::connect
