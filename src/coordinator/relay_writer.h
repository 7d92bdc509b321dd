// The write end of one relay upload (Client::StreamToRelay) while a detached
// thread runs the exchange and sends whatever has been written since its
// last send in one go. Write() and Close() may be called from several
// threads at once: each write is delivered whole; the body ends once, and
// every Close() waits for the same outcome of the exchange.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace quorvex::coordinator {

class RelayWriter {
 public:
  struct Exchange;  // shared with the thread that runs the exchange

  RelayWriter(std::shared_ptr<platform::http::BodyPipe> pipe, std::shared_ptr<Exchange> exchange);
  // Ends the body if Close() was not called; never waits.
  ~RelayWriter();
  RelayWriter(const RelayWriter&) = delete;
  RelayWriter& operator=(const RelayWriter&) = delete;

  // Sends data as one piece: queues it for the upload and returns, waiting
  // only while the upload's buffer is full, and then no longer than ctx
  // lasts (its error). Fails promptly once the exchange has ended: with the
  // transport's error when it failed, else (an answer came, or after Close)
  // "io: read/write on closed pipe".
  platform::Status Write(std::string_view data, const platform::Context& ctx = platform::Context());

  // Ends the upload body and waits until the exchange is over: none when the
  // relay answered (whatever its status), the transport's error when it
  // failed. When ctx ends first, its error is returned and the exchange
  // finishes on its own. Later calls return the same outcome.
  platform::Status Close(const platform::Context& ctx = platform::Context());

 private:
  std::shared_ptr<platform::http::BodyPipe> pipe_;
  std::shared_ptr<Exchange> exchange_;
  std::atomic<bool> closed_{false};
};

}  // namespace quorvex::coordinator
