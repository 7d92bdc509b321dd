// The client proxy: the loopback endpoint that coding tools send Anthropic
// Messages requests to. It answers a local model from the local Ollama server
// and hands every other request to the network. Set the public fields, then
// run ListenAndServe on one thread; Shutdown may be called from another.
// Requests still ending after Shutdown do not use the Proxy object.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "connect/timing.h"
#include "coordinator/client.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_server.h"

namespace quorvex::connect {

class Proxy {
 public:
  // Read-only while serving.
  std::string ListenAddr;  // host:port
  std::shared_ptr<const coordinator::Client> Coordinator;
  std::string Model;      // the network model; "llama3.1:8b" when empty
  std::string OllamaURL;  // the local Ollama server; the default when empty
  Timing timing;  // production waits unless a test shrinks them
  // A socket already listening on ListenAddr, served in place of binding
  // one (a launch binds its port before the proxy starts).
  std::shared_ptr<platform::http::HeldListener> Held;

  // Serves /v1/messages and /health until Shutdown. Fails at once when the
  // address cannot be bound; gives ErrServerClosed() after Shutdown.
  platform::Status ListenAndServe();
  // Stops accepting and lets open requests finish until the timeout, then
  // cuts them and ends their relay downloads. A Shutdown that comes before
  // ListenAndServe makes the later ListenAndServe return ErrServerClosed()
  // without serving.
  void Shutdown(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;  // guards server_ and shut_down_
  std::shared_ptr<platform::http::Server> server_;
  bool shut_down_ = false;
  // Ends after the server stopped: the requests' relay downloads and
  // coordinator waits end with it.
  const platform::Context stop_ = platform::Context().WithCancel();
};

}  // namespace quorvex::connect
