// The client proxy: the loopback endpoint that coding tools send Anthropic
// Messages requests to. It answers a local model from the local Ollama server
// and hands every other request to the network. Set the public fields, then
// run ListenAndServe on one thread; Shutdown may be called from another.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "connect/request.h"
#include "connect/sse_writer.h"
#include "coordinator/client.h"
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

  // Serves /v1/messages and /health until Shutdown. Fails at once when the
  // address cannot be bound; gives ErrServerClosed() after Shutdown.
  platform::Status ListenAndServe();
  // Stops accepting and lets open requests finish until the timeout, then
  // cuts them. A Shutdown that comes before ListenAndServe makes the later
  // ListenAndServe return ErrServerClosed() without serving.
  void Shutdown(std::chrono::milliseconds timeout);

 private:
  void handleMessages(platform::http::ResponseWriter& w, platform::http::ServerRequest& r);
  void handleLocalPassthrough(platform::http::ResponseWriter& w, platform::http::ServerRequest& r,
                              RequestTable& table, const std::string& model, const std::string& client_model);
  // Where a request for the network model continues once its event stream
  // is open: the routing through the coordinator and a relay.
  void handleNetwork(sseWriter& sse, platform::http::ServerRequest& r, RequestTable& table, std::string body,
                     std::string network_model, std::string client_model, bool status_wanted,
                     bool thinking_wanted);

  std::mutex mu_;  // guards server_ and shut_down_
  std::shared_ptr<platform::http::Server> server_;
  bool shut_down_ = false;
};

}  // namespace quorvex::connect
