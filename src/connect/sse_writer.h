// The writer of one event-stream answer of the proxy. Thread-safe: every
// operation holds the writer's own lock for its whole write and flush, so
// frames from two threads (pinger and copier) never cut into each other.
// Failed writes (the client went away) are ignored.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http_server.h"
#include "translate/translate.h"

namespace quorvex::connect {

class sseWriter {
 public:
  // Use initSSE(); w must outlive the writer.
  explicit sseWriter(platform::http::ResponseWriter& w) : w_(w) {}
  sseWriter(const sseWriter&) = delete;
  sseWriter& operator=(const sseWriter&) = delete;

  void WriteEvent(const translate::SSEEvent& event);
  void WriteRaw(std::string_view bytes);
  void WriteError(std::string_view type, std::string_view message);
  // extra: key -> raw JSON value.
  void WriteStatus(std::string_view phase, std::string_view message,
                   const std::map<std::string, std::string>& extra = {});

 private:
  std::mutex mu_;
  platform::http::ResponseWriter& w_;
};

// Sets the event-stream headers and status 200 (sent with the first write)
// and gives the writer. Every ResponseWriter here can flush, so there is
// always one.
std::shared_ptr<sseWriter> initSSE(platform::http::ResponseWriter& w);

}  // namespace quorvex::connect
