#include "connect/sse_writer.h"

namespace quorvex::connect {

void sseWriter::WriteEvent(const translate::SSEEvent& event) { WriteRaw(event.Format()); }

void sseWriter::WriteRaw(std::string_view bytes) {
  std::lock_guard lk(mu_);
  (void)w_.WriteFlush(bytes);
}

void sseWriter::WriteError(std::string_view type, std::string_view message) {
  WriteEvent(translate::ErrorSSEEvent(type, message));
}

void sseWriter::WriteStatus(std::string_view phase, std::string_view message,
                            const std::map<std::string, std::string>& extra) {
  WriteEvent(translate::StatusSSEEvent(phase, message, extra));
}

std::shared_ptr<sseWriter> initSSE(platform::http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  w.WriteHeader(200);
  return std::make_shared<sseWriter>(w);
}

}  // namespace quorvex::connect
