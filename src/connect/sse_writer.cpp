#include "connect/sse_writer.h"

#include "connect/relay_frames.h"
#include "platform/json.h"

namespace quorvex::connect {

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
  if (const auto& failure = whole_->Failure()) {
    return writeErrorJSON(w_, statusForError(failure->Type), failure->Type, failure->Message);
  }
  // Only a request cut short (the client gone, the proxy shutting down)
  // ends without either.
  auto message = whole_->Complete() ? whole_->Message() : platform::Fail("incomplete");
  if (!message) {
    return writeErrorJSON(w_, statusForError("server_error"), "server_error",
                          "Upstream stream ended unexpectedly (missing message_stop)");
  }
  w_.Header().Set("Content-Type", "application/json");
  w_.WriteHeader(200);
  (void)w_.WriteFlush(*message);
}

std::shared_ptr<sseWriter> initSSE(platform::http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  w.WriteHeader(200);
  return std::make_shared<sseWriter>(w);
}

std::shared_ptr<sseWriter> initWhole(platform::http::ResponseWriter& w) {
  auto writer = std::make_shared<sseWriter>(w);
  writer->whole_ = std::make_unique<translate::MessageCollector>();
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
