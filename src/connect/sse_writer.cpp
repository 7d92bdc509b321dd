#include "connect/sse_writer.h"

#include <malloc.h>

#include <string>

#include "connect/relay_frames.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quorvex::connect {

using platform::Logf;

namespace {

// A whole answer is handed to the server's writer in pieces of this size.
constexpr size_t kSendPiece = 64 * 1024;
// An answer that held this much is followed by a trim of the allocator.
constexpr size_t kTrimAfter = 4 << 20;

}  // namespace

void sseWriter::WriteEvent(const translate::SSEEvent& event) {
  std::lock_guard lk(mu_);
  if (whole_) return whole_->Add(event.Event, event.Data);
  (void)w_.WriteFlush(event.Format());
}

void sseWriter::WriteRaw(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (!whole_) {
    (void)w_.WriteFlush(bytes);
    return;
  }
  // The callers write whole frames, several at a time.
  while (!bytes.empty()) {
    size_t end = bytes.find("\n\n");
    std::string_view frame = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 2);
    bytes.remove_prefix(frame.size());
    whole_->Add(sseEventType(frame), sseData(frame));
  }
}

void sseWriter::WriteError(std::string_view type, std::string_view message) {
  WriteEvent(translate::ErrorSSEEvent(type, message));
}

void sseWriter::WriteStatus(std::string_view phase, std::string_view message,
                            const std::map<std::string, std::string>& extra) {
  WriteEvent(translate::StatusSSEEvent(phase, message, extra));
}

void sseWriter::Finish() {
  std::lock_guard lk(mu_);
  if (!whole_) return;
  sendWholeLocked();
  whole_->Release();
  // The allocator keeps what its arenas freed unless asked to give it back.
  if (whole_->Peak() >= kTrimAfter) ::malloc_trim(0);
}

bool sseWriter::Failed() {
  std::lock_guard lk(mu_);
  return whole_ && whole_->Failure().has_value();
}

void sseWriter::sendWholeLocked() {
  translate::MessageCollector& whole = *whole_;
  auto message = whole.Complete() ? whole.Message() : platform::Fail("incomplete");
  if (const auto& failure = whole.Failure()) {
    const int status = statusForError(failure->Type);
    if (whole.Overflowed()) Logf("Request failed with status {}: {}", status, failure->Message);
    return writeErrorJSON(w_, status, failure->Type, failure->Message);
  }
  // Only a request cut short (the client gone, the proxy shutting down)
  // ends without either.
  if (!message) {
    return writeErrorJSON(w_, statusForError("server_error"), "server_error",
                          "Upstream stream ended unexpectedly (missing message_stop)");
  }
  size_t total = 0;
  for (std::string_view piece : *message) total += piece.size();
  w_.Header().Set("Content-Type", "application/json");
  w_.Header().Set("Content-Length", std::to_string(total));
  w_.WriteHeader(200);
  // The server's writer copies what it is given: the message goes in
  // pieces, never held a second time whole.
  size_t buffered = 0;
  for (std::string_view piece : *message) {
    while (!piece.empty()) {
      std::string_view part = piece.substr(0, kSendPiece - buffered);
      if (!w_.Write(part)) return;
      buffered += part.size();
      piece.remove_prefix(part.size());
      if (buffered == kSendPiece) {
        if (!w_.Flush()) return;
        buffered = 0;
      }
    }
  }
  (void)w_.Flush();
}

std::shared_ptr<sseWriter> initSSE(platform::http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  w.WriteHeader(200);
  return std::make_shared<sseWriter>(w);
}

platform::ByteBudget& CollectedAnswers() {
  static platform::ByteBudget budget(kCollectedAnswersBudget);
  return budget;
}

std::shared_ptr<sseWriter> initWhole(platform::http::ResponseWriter& w, platform::ByteBudget& budget, size_t cap) {
  auto writer = std::make_shared<sseWriter>(w);
  writer->whole_ = std::make_unique<translate::MessageCollector>(cap, &budget);
  return writer;
}

int statusForError(std::string_view type) {
  if (type == "overloaded_error") return 529;
  if (type == "timeout_error") return 504;
  if (type == "invalid_request_error") return 400;
  return 502;
}

void writeErrorJSON(platform::http::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  translate::ErrorEvent rec;
  rec.Error.Type.assign(type);
  rec.Error.Message.assign(message);
  std::string body;
  platform::json::Writer j(body);
  rec.WriteJSON(j);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.WriteFlush(body);
}

}  // namespace quorvex::connect
