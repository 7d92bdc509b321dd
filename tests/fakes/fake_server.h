// A scripted HTTP server on 127.0.0.1 for tests: routes by method and path,
// records every request, and offers canned answers and faults. The fake
// Ollama server and the fake coordinator are route sets on top of it.
// Thread-safe: routes may be changed and records read while it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"

namespace quorvex::fakes {

namespace http = platform::http;

struct Recorded {
  std::string method;
  std::string path;
  std::string raw_query;
  http::Headers headers;
  std::string body;
};

using Route = std::function<void(http::ResponseWriter&, http::ServerRequest&)>;

class FakeServer {
 public:
  // Listens on 127.0.0.1 at port (0: any free port); aborts when it cannot.
  explicit FakeServer(uint16_t port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  uint16_t Port() const;

  // method "" matches any method. A later route for the same key replaces
  // the earlier one. Prefix routes match when no exact route does.
  void On(std::string method, std::string path, Route route);
  void OnPrefix(std::string method, std::string prefix, Route route);

  // Requests for which want(method, target) holds reach their route as soon
  // as the head has arrived, with the body left to r.read_body (and not
  // recorded).
  void StreamBodies(std::function<bool(std::string_view method, std::string_view target)> want);

  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(std::string_view path) const;
  size_t Count(std::string_view path) const;
  // Waits until at least n requests for path arrived; false on time-out.
  bool WaitFor(std::string_view path, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops serving (open streams are cut after a short grace).
  void Stop();

 private:
  void handle(http::ResponseWriter& w, http::ServerRequest& r);

  struct RouteEntry {
    std::string method;
    std::string path;
    bool prefix;
    Route route;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RouteEntry> routes_;
  std::function<bool(std::string_view, std::string_view)> stream_body_;
  std::vector<Recorded> records_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_thread_;
  bool stopped_ = false;
  int active_ = 0;
};

// Canned answers.
Route Respond(int status, std::string body, std::string content_type = "application/json");
// Answers with the given headers added.
Route RespondWith(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers);
// The n-th call uses the n-th route; the last one repeats.
Route Sequence(std::vector<Route> routes);
// Streams pieces (flushed one by one) with a pause before each but the first.
Route Stream(std::vector<std::string> pieces, std::chrono::milliseconds gap,
             std::string content_type = "application/x-ndjson");
// Answers status with head as the body's start, then filler without end:
// a peer that never stops. Counts every byte it hands to the connection
// (head included) in *sent before the write: a write cut short by the
// client leaving may still have delivered part of its piece, so the count is
// never below what the client read. Stops when the client goes away or, so
// that a reader without a limit still ends, after cap bytes.
Route Endless(int status, std::string head, std::shared_ptr<std::atomic<size_t>> sent, char filler = 'a',
              size_t cap = size_t{256} << 20);
// Answers nothing until the client goes away or the server stops.
Route Hang();
// Closes the connection without an answer: reset (RST) or a plain close (EOF).
Route Reset();
Route CloseEOF();

}  // namespace quorvex::fakes
