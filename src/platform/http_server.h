// The HTTP/1.1 server (Boost.Beast's parser): a waiting room without threads
// holds every connection until its whole request (head and body) has come,
// then a thread per request runs the handler; every write is sent at once
// (TCP_NODELAY). Requests in flight share one byte budget, charged with the
// bytes that arrived; heads, bodies and the progress of writes have
// time-outs. One type serves the proxy, the dashboard, the mock Ollama
// server and the test doubles.
//
// Thread-safety: Server's methods may be called from any thread. A
// ResponseWriter's methods are each atomic, so writes from two threads
// never interleave within one call; a handler that needs several calls to
// stay together holds a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/http.h"

namespace quorvex::platform::http {

// "http: Server closed": what Serve() returns after Shutdown().
const Error& ErrServerClosed();

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path plus "?query"
  std::string path;    // decoded path
  std::string raw_query;
  Headers headers;
  std::string host;    // the Host header
  // Read whole before the handler runs (at most ServerLimits::max_body, else
  // 413), into a buffer that grows as it comes (within Content-Length); the
  // handler owns it and may move it away.
  std::string body;
  // Set only for a body the server streams (Server::StreamBodies), which
  // `body` leaves empty: the next piece as it arrives, "" once it has ended.
  std::function<Result<std::string>()> read_body;
  std::string remote_addr;
  // Ends when the client goes away (a reset, or the end of its sending once
  // the answer has begun; even while the handler writes nothing), when a
  // write makes no progress for ServerLimits::write_stall, when the server
  // is force-closed, or when the handler returns.
  Context ctx;

  // The first value of a query parameter, decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
};

// Valid until the handler returns; threads the handler starts must stop
// using it before then. Nothing is added to the headers as set except the
// framing: "Content-Length" or "Transfer-Encoding: chunked".
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after the head went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. The head is sent with the
  // first flush, or at the end of the handler with a Content-Length.
  virtual void WriteHeader(int status) = 0;
  // Buffers data (status 200 unless set); fails once the client is gone.
  virtual Status Write(std::string_view data) = 0;
  // Sends the head (chunked unless a Content-Length was set) and everything
  // buffered now, in one write.
  virtual Status Flush() = 0;
  // Write + Flush as one step.
  virtual Status WriteFlush(std::string_view data) = 0;
  // Ends the connection without a (further) answer: a reset (RST) when
  // reset is true, else a plain close. The test doubles script faults
  // with it; later writes fail.
  virtual void Abort(bool reset) = 0;
};

// Runs on the connection's thread, many at once. An exception ends the
// connection (with a 500 when nothing was sent yet).
using Handler = std::function<void(ResponseWriter&, ServerRequest&)>;

// Routes by exact path; anything else gets 404 "404 page not found".
// Register every route before serving.
class Mux {
 public:
  void Handle(std::string path, Handler h);
  void operator()(ResponseWriter& w, ServerRequest& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// The plain error answer: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", message + "\n".
void PlainError(ResponseWriter& w, int status, std::string_view message);

// True for a Host header naming a loopback host ("localhost", "127.0.0.1",
// any 127.x.y.z, "[::1]"), with or without a port.
bool IsLoopbackHost(std::string_view host);
// True for an Origin header whose host is a loopback host (http or https).
bool IsLoopbackOrigin(std::string_view origin);

// What a head check answers in place of the handler: the plain error form
// of status and message, and the connection closes.
struct Refusal {
  int status = 0;
  std::string message;
};
// Looks at a request whose head has come, before any byte of its body is
// read (`body` is empty then); nullopt lets it go on. Runs on the server's
// waiting-room thread: it must be quick and must not block.
using HeadCheck = std::function<std::optional<Refusal>(const ServerRequest& head)>;

// What one server lets a connection hold. Tests shrink them.
struct ServerLimits {
  // From a connection's start (or the first byte of a keep-alive request) to
  // the end of the request head.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(20);
  // A request body that brings nothing new for this long ends the connection.
  std::chrono::milliseconds body_stall = std::chrono::seconds(30);
  // A whole request body comes within this time, whatever its pace.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // An answer whose writes make no progress for this long (a client that
  // stopped reading) ends as a client that left.
  std::chrono::milliseconds write_stall = std::chrono::seconds(60);
  // A keep-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  // The largest request body; a larger one is answered 413. Requests to the
  // proxy carry whole conversations, so the default is generous.
  uint64_t max_body = 64ull << 20;
  // What a request holds besides its body, at most: its head and what one
  // read of its connection brought past the body's end.
  static constexpr uint64_t kRequestOverhead = (1ull << 20) + (256ull << 10);
  // A budget that holds `bodies` of the largest bodies at once, each with
  // its head.
  static constexpr uint64_t BudgetFor(uint64_t max_body, uint64_t bodies) {
    return bodies * (max_body + kRequestOverhead);
  }
  // What the requests (heads and bodies) still arriving or being handled may
  // hold together, charged with the bytes as they arrive, never with a
  // declared length; a connection whose bytes would pass it is answered 503,
  // and the others go on. Four of the largest requests, so that many
  // clients at once cannot take the machine's memory (a server that changes
  // max_body sets it again).
  uint64_t body_budget = BudgetFor(max_body, 4);
  // Requests served at once; a request beyond them is answered 503 and its
  // connection closed. Connections still sending their request do not count;
  // at most half of these may be streaming a request body (StreamBodies), so
  // that a request that came whole (a health check) still finds a place.
  int max_active = 256;
  // Connections waiting for a request (or in its middle) at once, at most a
  // quarter of the descriptor limit; beyond them (or when the process runs
  // out of descriptors) the one nearest its time-out is closed, so that a
  // flood of silent connections cannot lock others out.
  int max_waiting = 4096;
};

// A socket listening on addr ("127.0.0.1:11435"), bound now; the errors
// read as Server::Listen's ("listen tcp 127.0.0.1:11435: bind: address
// already in use"), and one of an address someone listens on Is
// ErrAddressInUse().
Result<UniqueFd> ListenSocket(std::string_view addr);
const Error& ErrAddressInUse();

// A listening socket bound ahead of the server that is to serve it, so that
// nobody can take the address in between: the first server that asks for
// that address gets it. Thread-safe.
class HeldListener {
 public:
  void Hold(std::string addr, UniqueFd fd);
  // The socket held for addr, once; nullopt for any other address.
  std::optional<UniqueFd> Take(std::string_view addr);

 private:
  std::mutex mu_;
  std::string addr_;
  UniqueFd fd_;
};

class Server {
 public:
  explicit Server(Handler handler, ServerLimits limits = {});
  // Force-closes what is still open without waiting for handlers; their
  // threads keep what they use alive and end by themselves.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds now ("127.0.0.1:11435"; port 0 picks one); a busy port fails here.
  Status Listen(std::string_view addr);
  // Serves a socket that already listens (from ListenSocket), in place of
  // Listen.
  Status ListenOn(UniqueFd fd);
  // The bound port (after Listen).
  uint16_t Port() const;
  // Requests for which want(method, target) holds reach the handler as soon
  // as their head has arrived; it reads the body with read_body. Set before
  // Serve(). Relays that pass an upload on while it still arrives need it.
  void StreamBodies(std::function<bool(std::string_view method, std::string_view target)> want);
  // Headers that every answer carries, the server's own refusals (400, 403
  // of a head check, 413, 431, 503) included; a handler may still change
  // them. Set before Serve().
  void AlwaysSend(Headers headers);
  // Checks every request head before its body is read. Set before Serve().
  void CheckHeads(HeadCheck check);
  // Accepts until Shutdown(); returns ErrServerClosed() then.
  Status Serve();
  Status ListenAndServe(std::string_view addr);

  // Stops accepting, closes idle connections, lets open requests finish
  // until the timeout, then force-closes the rest (their writes fail and
  // their contexts end) and returns. Also stops a server that has not yet
  // started listening (a later Serve()/Listen() returns ErrServerClosed()).
  void Shutdown(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvex::platform::http
