/*
 * Drives the HTTP server end to end over real loopback sockets and checks the exact bytes it
 * writes and the limits it enforces. RawClient sends raw bytes on a plain socket and keeps
 * everything it receives. DecodeChunks splits a chunked answer. The ServerTest fixture starts a
 * Server on a kernel-chosen port, runs Serve on a std::async thread, and in TearDown shuts it down
 * and expects Serve to report ErrServerClosed. Most tests follow one pattern: Start with a handler
 * (plus, where needed, limits, a streamed-body predicate and always-sent headers), drive
 * RawClients, then compare bytes or status lines. Every blocking wait is bounded by kHangGuard.
 */
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::platform::http {
namespace {

using namespace std::chrono_literals;

// Generous bound on every wait, only so that a broken server fails the test
// instead of hanging it.
constexpr auto kHangGuard = 20s;

// A client on a plain socket, so that the bytes on the wire can be checked.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Close sets fd_ to -1, so the destructor does nothing more after an explicit Close or Reset.
  ~RawClient() { Close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool was_reset() const { return reset_; }

  // Loops because send may accept fewer bytes than asked, as with the 2 MiB header block.
  // MSG_NOSIGNAL turns a write to a peer that already closed into a failed call instead of a
  // SIGPIPE that would kill the test process. On failure it records a non-fatal failure and drops
  // the unsent rest.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Everything received so far once it contains needle.
  const std::string& ReadUntil(std::string_view needle) {
    // Stops when the needle shows up or readSome gives up (end, error or kHangGuard with no data).
    // It returns the whole buffer, not the part up to the needle. A later ReadToEnd therefore
    // includes these bytes, which the tests rely on when they compare against head plus body.
    while (got_.find(needle) == std::string::npos && readSome()) {
    }
    EXPECT_NE(got_.find(needle), std::string::npos) << "never received " << needle << "; got " << got_;
    return got_;
  }

  // Everything received up to the server's close.
  const std::string& ReadToEnd() {
    // The check on eof_ tells a server that closed apart from one that stayed silent for
    // kHangGuard, since a timeout leaves eof_ false.
    while (readSome()) {
    }
    EXPECT_TRUE(eof_) << "connection not closed; got " << got_;
    return got_;
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    // Linger on with a zero timeout makes close send a reset (RST) instead of a FIN and discard
    // any unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Performs one poll and at most one recv. Once the end was seen, or the socket is closed, it
  // returns false without touching the socket.
  bool readSome() {
    if (eof_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or error returns false but leaves eof_ unset, so ReadToEnd can report that
    // the connection was never closed.
    if (::poll(&p, 1, std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard).count()) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // recv returning 0 is an orderly close; a negative result with ECONNRESET is a reset. Any
      // other error also ends reading, but without marking a reset. errno is read straight after
      // recv, before anything can overwrite it.
      reset_ = n < 0 && errno == ECONNRESET;
      eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // fd_ is -1 whenever no socket is owned; Close and readSome both test for that.
  int fd_ = -1;
  bool connected_ = false;
  // eof_ becomes true once recv returned 0 or an error, and stays true.
  bool eof_ = false;
  bool reset_ = false;
  // got_ holds every received byte in order and is never cleared, so both read methods return the
  // full history.
  std::string got_;
};

std::string Get(std::string_view path, std::string_view extra = "Connection: close\r\n") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extra);
}

// The chunks of a chunked answer after its head; *complete tells whether the
// final empty chunk arrived.
std::vector<std::string> DecodeChunks(std::string_view answer, bool* complete) {
  // Skips the head up to the first blank line, then repeats: hex size line, that many data bytes,
  // CRLF. For "3\r\none\r\n0\r\n\r\n" it yields {"one"} with complete set true. Any truncation
  // returns the chunks decoded so far and leaves complete false.
  std::vector<std::string> chunks;
  *complete = false;
  size_t pos = answer.find("\r\n\r\n");
  if (pos == std::string_view::npos) return chunks;
  std::string_view rest = answer.substr(pos + 4);
  for (;;) {
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return chunks;
    size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
    rest.remove_prefix(eol + 2);
    if (size == 0) {
      *complete = rest == "\r\n";
      return chunks;
    }
    // Needs the whole data plus its CRLF; a chunk cut short by the server's close stops decoding.
    if (rest.size() < size + 2 || rest.substr(size, 2) != "\r\n") return chunks;
    chunks.emplace_back(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

// A server on a free loopback port, served on a background thread.
class ServerTest : public ::testing::Test {
 protected:
  // The streamed-body predicate is installed only when given, while AlwaysSend is called even with
  // an empty Headers. Listening on port 0 lets the kernel pick a free port, which port() reads
  // back from the server.
  void Start(Handler h, ServerLimits limits = {},
             std::function<bool(std::string_view, std::string_view)> stream_bodies = {}, Headers always = {}) {
    server_ = std::make_unique<Server>(std::move(h), limits);
    if (stream_bodies) server_->StreamBodies(std::move(stream_bodies));
    server_->AlwaysSend(std::move(always));
    auto st = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().message();
    // serve_ is declared after server_, so it is destroyed first. The destructor of a std::async
    // future waits for its thread, so the Server outlives the running Serve.
    serve_ = std::async(std::launch::async, [s = server_.get()] { return s->Serve(); });
  }

  // Tests that never started a server skip this. Shutdown gets a 5 s grace, Serve must return
  // within kHangGuard, and its error must be the closed error with its exact message. Tests that
  // already shut down the server get a second Shutdown here.
  void TearDown() override {
    if (!server_) return;
    server_->Shutdown(5s);
    ASSERT_EQ(serve_.wait_for(kHangGuard), std::future_status::ready);
    auto st = serve_.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrServerClosed()));
    EXPECT_EQ(st.error().message(), "http: Server closed");
  }

  uint16_t port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
  std::future<Status> serve_;
};

TEST_F(ServerTest, AnswersAreExactBytes) {
  struct Case {
    std::string name;
    std::string request;
    Handler handler;
    std::string want;
  };
  std::vector<Case> cases = {
      {"small answer with Content-Length", Get("/small"),
       [](ResponseWriter& w, ServerRequest&) {
         // The handler's headers go out in the order set. The server then appends Connection:
         // close, echoing the request, and a Content-Length from the buffered body: "hel" plus
         // "lo" gives 5.
         w.Header().Set("Content-Type", "text/plain");
         w.Header().Set("X-Custom", "a");
         w.WriteHeader(201);
         w.WriteHeader(500);  // only the first status counts
         (void)w.Write("hel");
         (void)w.Write("lo");
       },
       "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-Custom: a\r\nConnection: close\r\nContent-Length: "
       "5\r\n\r\nhello"},
      {"nothing written", Get("/empty"), [](ResponseWriter&, ServerRequest&) {},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"no body allowed", Get("/nocontent"), [](ResponseWriter& w, ServerRequest&) {
         // A 204 carries no body, so the write is refused and no Content-Length appears in the
         // expected answer.
         w.WriteHeader(204);
         EXPECT_FALSE(w.Write("x"));
       },
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"declared length is streamed as is", Get("/declared"),
       [](ResponseWriter& w, ServerRequest&) {
         // With a length set by the handler, a flush does not switch to chunked encoding. The
         // handler's Content-Length keeps its place before Connection, unlike the first case,
         // where the server appends the length last.
         w.Header().Set("Content-Length", "5");
         EXPECT_TRUE(w.WriteFlush("hel"));
         EXPECT_TRUE(w.Write("lo"));
         EXPECT_FALSE(w.Write("!"));  // beyond the declared length
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"unknown status", Get("/odd"), [](ResponseWriter& w, ServerRequest&) { w.WriteHeader(599); },
       "HTTP/1.1 599 status code 599\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD gets the length but no body", "HEAD /head HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w, ServerRequest&) { (void)w.Write("hello"); },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\n"},
      {"header that would split the answer is dropped", Get("/inject"),
       [](ResponseWriter& w, ServerRequest&) {
         // This value would end its header line and start a Set-Cookie line. The expected answer
         // leaves the whole X-Bad field out but keeps X-Good.
         w.Header().Set("X-Bad", "a\r\nSet-Cookie: x=1");
         w.Header().Set("X-Good", "b");
       },
       "HTTP/1.1 200 OK\r\nX-Good: b\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"plain error", Get("/error"),
       [](ResponseWriter& w, ServerRequest&) {
         w.Header().Set("Content-Length", "999");  // a stale length must not survive
         // PlainError replaces the handler's length with the real one: "bad thing\n" is 10 bytes.
         // It also adds a text content type and nosniff.
         PlainError(w, 400, "bad thing");
       },
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
       "nosniff\r\nConnection: close\r\nContent-Length: 10\r\n\r\nbad thing\n"},
      {"unrouted path", Get("/nowhere"), nullptr,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
       "nosniff\r\nConnection: close\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
      {"handler exception before any write", Get("/throws"),
       [](ResponseWriter& w, ServerRequest&) {
         (void)w.Write("partial");
         // "partial" was only buffered, never sent, so the server can still replace the answer.
         // The 500 body "500 Internal Server Error" is 25 bytes, with no newline and no nosniff,
         // unlike PlainError.
         throw std::runtime_error("boom");
       },
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\nContent-Length: 25\r\n\r\n500 Internal Server Error"},
  };
  // Each route is the text between the first and second space of its request line; "GET /small
  // HTTP/1.1" gives "/small". The case without a handler stays unrouted, so the Mux answers with
  // its 404 text, "404 page not found\n", which is 19 bytes.
  Mux mux;
  for (const auto& c : cases) {
    if (!c.handler) continue;
    std::string path = c.request.substr(c.request.find(' ') + 1);
    mux.Handle(path.substr(0, path.find(' ')), c.handler);
  }
  Start(mux);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, since every request asks the server to close after
    // answering.
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    EXPECT_EQ(client.ReadToEnd(), c.want);
  }
}

TEST_F(ServerTest, FlushedPiecesArriveBeforeTheHandlerEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler flushes before the total length is known, so the answer becomes chunked and "one"
  // goes out as "3\r\none\r\n". The handler then blocks until the test releases it.
  Start([released](ResponseWriter& w, ServerRequest&) {
    w.Header().Set("Content-Type", "text/event-stream");
    EXPECT_TRUE(w.WriteFlush("one"));
    EXPECT_EQ(released.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(w.Write("two"));
    EXPECT_TRUE(w.Flush());
    // A flush with nothing buffered must write no chunk. A zero-size chunk would end the body, and
    // the expected bytes hold exactly one "two" chunk followed by the final one.
    EXPECT_TRUE(w.Flush());  // nothing new: sends nothing
  });
  RawClient client(port());
  client.Send(Get("/stream"));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Receiving the chunk while the handler is still blocked shows that the flush reached the wire.
  EXPECT_EQ(client.ReadUntil("one\r\n"), head + "3\r\none\r\n");
  // Releasing the handler lets it write "two" and return; the return produces the final empty
  // chunk.
  release.set_value();
  EXPECT_EQ(client.ReadToEnd(),
            head + "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
}

// Two threads call WriteFlush on the same writer. Each call must become exactly one whole chunk,
// giving 2 × 1000 chunks. A frame's padding is i % 97 'x' bytes, so frame(1, 100) ends in three of
// them and frame lengths vary.
TEST_F(ServerTest, ConcurrentWritersNeverCutAFrame) {
  constexpr int kFrames = 1000;
  auto frame = [](int writer, int i) {
    return fmt::format("data: writer {} frame {} {}\n\n", writer, i, std::string(static_cast<size_t>(i % 97), 'x'));
  };
  // Capturing by reference is fine here: both threads are joined before the handler returns.
  Start([&](ResponseWriter& w, ServerRequest&) {
    auto run = [&](int writer) {
      for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(w.WriteFlush(frame(writer, i)));
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
  });
  RawClient client(port());
  client.Send(Get("/frames"));
  bool complete = false;
  auto chunks = DecodeChunks(client.ReadToEnd(), &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(chunks.size(), 2u * kFrames);
  // Frames from the two writers may interleave in any order, but each writer's own frames must
  // arrive in order. next[] holds the index each writer must show next.
  int next[2] = {0, 0};
  for (const auto& chunk : chunks) {
    // Anything not starting with writer 1's prefix is counted as writer 0, so a torn frame fails
    // the equality check below.
    int writer = chunk.starts_with("data: writer 1 ") ? 1 : 0;
    ASSERT_LT(next[writer], kFrames);
    ASSERT_EQ(chunk, frame(writer, next[writer]));
    ++next[writer];
  }
}

// A reset tells at once that the client left; so does the end of its
// sending once the answer has begun; before that, the reset that answers the
// server's probe.
TEST_F(ServerTest, ClientLeavingEndsTheRequestContext) {
  struct Outcome {
    bool ctx_ended = false;
    bool write_failed = false;
  };
  // The test loop points started and outcome at the promises of the current case before
  // connecting. The handler copies both pointers under mu, so it never reads them while they are
  // being changed.
  std::mutex mu;
  std::promise<void>* started = nullptr;
  std::promise<Outcome>* outcome = nullptr;
  Start([&](ResponseWriter& w, ServerRequest& r) {
    std::promise<void>* s;
    std::promise<Outcome>* o;
    {
      std::lock_guard lk(mu);
      s = started;
      o = outcome;
    }
    if (r.path == "/begun") {
      EXPECT_TRUE(w.WriteFlush("begun"));
    }
    // Tells the test the handler is running (and, for /begun, has already flushed) so the client
    // can leave at the right moment.
    s->set_value();
    Outcome out;
    // The context ended counts only if SleepFor returned false before the full kHangGuard.
    out.ctx_ended = !r.ctx.SleepFor(kHangGuard);  // silent until the client leaves
    // After the client is gone, even a flushing write must report failure.
    out.write_failed = !w.WriteFlush("too late");
    o->set_value(out);
  });
  struct Case {
    std::string name;
    std::string path;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"reset before any answer", "/silent", true},
      {"orderly close before any answer", "/silent", false},
      {"reset after the answer began", "/begun", true},
      {"orderly close after the answer began", "/begun", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> s;
    std::promise<Outcome> o;
    {
      std::lock_guard lk(mu);
      started = &s;
      outcome = &o;
    }
    RawClient client(port());
    // Passing "" leaves out Connection: close, so the request itself does not announce that the
    // client will go.
    client.Send(Get(c.path, ""));
    ASSERT_EQ(s.get_future().wait_for(kHangGuard), std::future_status::ready);
    // For /begun, reading the flushed bytes ensures the answer's head was on the wire before the
    // client leaves.
    if (c.path == "/begun") client.ReadUntil("begun");
    c.reset ? client.Reset() : client.Close();
    auto f = o.get_future();
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    auto out = f.get();
    EXPECT_TRUE(out.ctx_ended);
    EXPECT_TRUE(out.write_failed);
  }
}

TEST_F(ServerTest, AbortEndsTheConnectionWithoutAnAnswer) {
  Start([](ResponseWriter& w, ServerRequest& r) {
    // The write is only buffered. Abort discards it and ends the connection: with true by reset,
    // so the client sees ECONNRESET; with false by an orderly close with nothing read. Later
    // writes fail.
    EXPECT_TRUE(w.Write("never sent"));
    w.Abort(r.path == "/reset");
    EXPECT_FALSE(w.WriteFlush("x"));
  });
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    RawClient client(port());
    client.Send(Get(reset ? "/reset" : "/close", ""));
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_EQ(client.was_reset(), reset);
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> live_contexts{0};
  // SleepFor returning true means the context lived the whole 50 ms. Expecting 3 shows that
  // neither a pipelined request nor an idle gap counted as the client leaving.
  Start([&](ResponseWriter& w, ServerRequest& r) {
    // A pipelined next request must not look like the client leaving.
    if (r.ctx.SleepFor(50ms)) ++live_contexts;
    (void)w.Write(r.path.substr(1));
  });
  RawClient client(port());
  // No Connection header is expected, because requests without Connection: close keep the
  // connection alive.
  auto answer = [](std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  };
  // Both requests go out in one send, so the server reads them back to back from one buffer.
  client.Send(Get("/a", "") + Get("/b", ""));  // pipelined
  std::string want = answer("a") + answer("b");
  EXPECT_EQ(client.ReadUntil(want), want);
  // The default extra adds Connection: close, so this answer says close and the server then ends
  // the connection, which lets ReadToEnd return.
  client.Send(Get("/c"));  // after the connection went idle
  EXPECT_EQ(client.ReadToEnd(), want + "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc");
  EXPECT_EQ(live_contexts.load(), 3);
}

TEST_F(ServerTest, RequestFieldsAreFilled) {
  std::promise<ServerRequest> seen;
  // set_value copies the request out of the handler. The copy is read after the handler returns.
  Start([&](ResponseWriter&, ServerRequest& r) { seen.set_value(r); });
  RawClient client(port());
  // The path holds %20 and a literal '+', the query holds %41, and the body comes in two chunks:
  // "hello " and "world".
  client.Send(
      "POST /a%20b/c+d?x=1&y=%41 HTTP/1.1\r\nHost: localhost:1234\r\nX-Test: yes\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
  ServerRequest r = f.get();
  // Waiting for the answer ensures the handler has returned before ctx.Done is checked.
  client.ReadToEnd();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a%20b/c+d?x=1&y=%41");
  // The path is percent-decoded, so %20 becomes a space, but '+' stays a plus, unlike in a form
  // query.
  EXPECT_EQ(r.path, "/a b/c+d");
  EXPECT_EQ(r.raw_query, "x=1&y=%41");
  // The query value is decoded: %41 gives "A".
  EXPECT_EQ(r.QueryValue("y"), "A");
  EXPECT_EQ(r.host, "localhost:1234");
  // Header lookup ignores case: "x-test" finds X-Test.
  EXPECT_EQ(r.headers.Get("x-test"), "yes");
  // The chunks are joined into one body: "hello " plus "world".
  EXPECT_EQ(r.body, "hello world");
  EXPECT_TRUE(r.remote_addr.starts_with("127.0.0.1:")) << r.remote_addr;
  // The copy's context reports Done once the handler has returned, so the copy follows the
  // original request's context.
  EXPECT_TRUE(r.ctx.Done());  // the handler returned
}

TEST_F(ServerTest, ExpectContinueGetsTheGoAheadBeforeTheBody) {
  Start([](ResponseWriter& w, ServerRequest& r) { (void)w.Write(r.body); });
  RawClient client(port());
  // The body is held back until the interim answer comes. A server that waited for the body first
  // would leave both sides waiting until the guard ran out.
  client.Send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("data");
  EXPECT_EQ(client.ReadToEnd(),
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\ndata");
}

TEST_F(ServerTest, StreamedBodyReachesTheHandlerPieceByPiece) {
  // Echoes each piece of a streamed body as it comes; other bodies whole.
  Start(
      [](ResponseWriter& w, ServerRequest& r) {
        // Requests the predicate rejects arrive with their body whole and no read_body.
        if (!r.read_body) return (void)w.Write("whole:" + r.body);
        // A streamed request has an empty body; read_body yields pieces in order and an empty
        // piece at the end.
        EXPECT_EQ(r.body, "");
        for (;;) {
          auto piece = r.read_body();
          ASSERT_TRUE(piece) << piece.error().message();
          // Each piece is echoed as its own chunk. The empty piece is echoed as "end", then the
          // return writes the final chunk.
          if (!w.WriteFlush(piece->empty() ? "end" : *piece)) return;
          if (piece->empty()) return;
        }
      },
      {}, [](std::string_view method, std::string_view target) { return method == "POST" && target == "/up"; });
  RawClient client(port());
  // No Connection: close here, so the same connection can carry the next request. Only the first
  // chunk is sent.
  client.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n");
  // The answer head and the first echoed piece arrive while the rest of the body is still unsent.
  EXPECT_EQ(client.ReadUntil("one\r\n"),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n");
  client.Send("3\r\ntwo\r\n0\r\n\r\n");
  std::string streamed = client.ReadUntil("0\r\n\r\n");
  EXPECT_TRUE(streamed.ends_with("3\r\none\r\n3\r\ntwo\r\n3\r\nend\r\n0\r\n\r\n")) << streamed;
  // A body read to its end leaves the connection usable for the next one.
  client.Send("POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  // The second request is matched by no predicate, so its two bytes arrive whole; "whole:hi" is 8
  // bytes.
  EXPECT_EQ(client.ReadToEnd(), streamed + "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\nwhole:hi");
}

TEST_F(ServerTest, RequestsTheHandlerNeverSees) {
  struct Case {
    std::string name;
    std::string request;
    std::string want_status_line;
  };
  // The 413 comes from the declared length alone, before any body byte. 2 << 20 gives a 2 MiB
  // header value.
  std::vector<Case> cases = {
      {"body over the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad escape in the path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"header block over the cap", "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  std::atomic<int> handled{0};
  Start([&](ResponseWriter&, ServerRequest&) { ++handled; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    client.Send(c.request);
    // The second ReadToEnd returns the same buffer at once, since the end was already seen.
    EXPECT_TRUE(client.ReadToEnd().starts_with(c.want_status_line)) << client.ReadToEnd();
  }
  // None of these requests may reach the handler.
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(ServerTest, ShutdownForceClosesAStreamAtItsDeadline) {
  struct Outcome {
    bool write_failed = false;
    bool ctx_ended = false;
  };
  std::promise<Outcome> outcome;
  Start([&](ResponseWriter& w, ServerRequest& r) {
    Outcome out;
    // The client stops reading, so these writes end up blocked.
    std::string block(64 << 10, 'x');
    // The client reads only "start", so 64 KiB blocks fill the socket buffers until a write
    // blocks. 100000 iterations (about 6.5 GB) is far more than the buffers hold, so only a failed
    // write ends the loop.
    for (int i = 0; i < 100000 && !out.write_failed; ++i) out.write_failed = !w.WriteFlush(i == 0 ? "start" : block);
    // After the forced close, the context must already be ended rather than sleep out kHangGuard.
    out.ctx_ended = !r.ctx.SleepFor(kHangGuard);
    outcome.set_value(out);
  });
  RawClient client(port());
  client.Send(Get("/stream"));
  client.ReadUntil("start");

  auto began = std::chrono::steady_clock::now();
  // Shutdown is expected to return about at its 200 ms deadline, not to wait for the blocked
  // handler. The check only bounds it by kHangGuard.
  server_->Shutdown(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kHangGuard);

  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
  auto out = f.get();
  EXPECT_TRUE(out.write_failed);
  EXPECT_TRUE(out.ctx_ended);
  // The close arrives without the final chunk, which ReadToEnd does not check.
  client.ReadToEnd();  // closed, without the end of the chunked body
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsWithoutWaiting) {
  Start([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); });
  RawClient client(port());
  // "" keeps the connection open, so after the answer it sits idle.
  client.Send(Get("/", ""));
  client.ReadUntil("\r\n\r\nok");
  auto began = std::chrono::steady_clock::now();
  // The 10-minute grace would stall the test if an idle connection were waited for.
  server_->Shutdown(10min);  // only an idle connection is open
  EXPECT_LT(std::chrono::steady_clock::now() - began, kHangGuard);
  client.ReadToEnd();
  // Shutdown also closed the listener, so a new connect is refused.
  RawClient late(port());

  EXPECT_FALSE(late.connected());
}

TEST(ServerLifecycle, ShutdownBeforeServeStopsIt) {
  Server early([](ResponseWriter&, ServerRequest&) {});
  // A server shut down before Listen refuses to listen and reports the closed error.
  early.Shutdown(1s);
  auto st = early.Listen("127.0.0.1:0");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrServerClosed()));

  Server listening([](ResponseWriter&, ServerRequest&) {});
  ASSERT_TRUE(listening.Listen("127.0.0.1:0"));
  uint16_t port = listening.Port();
  // Shut down between Listen and Serve: Serve returns the closed error at once and the port no
  // longer accepts.
  listening.Shutdown(1s);
  st = listening.Serve();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrServerClosed()));
  RawClient client(port);
  EXPECT_FALSE(client.connected());
}

// Shutdown may close the listener while Serve is starting: Serve then
// reports the server closed, never a failure of its own.
TEST(ServerLifecycle, ShutdownRacingServeReportsClosed) {
  // 200 rounds so Shutdown lands at different points of Serve's start, including before Serve runs
  // at all.
  for (int i = 0; i < 200; ++i) {
    Server s([](ResponseWriter&, ServerRequest&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1:0"));
    auto serve = std::async(std::launch::async, [&] { return s.Serve(); });
    s.Shutdown(0ms);
    ASSERT_EQ(serve.wait_for(kHangGuard), std::future_status::ready);
    auto st = serve.get();
    ASSERT_FALSE(st);
    ASSERT_TRUE(st.error().Is(ErrServerClosed())) << st.error().message();
  }
}

TEST(ServerLifecycle, BusyPortFailsAtListen) {
  Server first([](ResponseWriter&, ServerRequest&) {});
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  Server second([](ResponseWriter&, ServerRequest&) {});
  // Binding the first server's port again must fail at Listen. The message names the address and
  // the bind failure.
  auto st = second.Listen(fmt::format("127.0.0.1:{}", first.Port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.Port()));
}

TEST(ServerLifecycle, DestructorEndsARunningRequestWithoutWaitingForIt) {
  std::promise<void> started;
  // A shared_ptr captured by value keeps the promise alive wherever the handler's copy lives.
  auto finished = std::make_shared<std::promise<bool>>();
  auto server = std::make_unique<Server>([&, finished](ResponseWriter&, ServerRequest& r) {
    started.set_value();
    // True when SleepFor ended early, that is when the context ended.
    finished->set_value(!r.ctx.SleepFor(kHangGuard));
  });
  ASSERT_TRUE(server->Listen("127.0.0.1:0"));
  auto serve = std::async(std::launch::async, [s = server.get()] { return s->Serve(); });
  RawClient client(server->Port());
  client.Send(Get("/"));
  ASSERT_EQ(started.get_future().wait_for(kHangGuard), std::future_status::ready);
  auto done = finished->get_future();
  // Destroying the Server while the handler sleeps must end its context at once instead of waiting
  // out kHangGuard.
  server.reset();
  ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(done.get());  // the context ended
  ASSERT_EQ(serve.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(serve.get().error().Is(ErrServerClosed()));
}

// Limits small enough that a test sees them act.
ServerLimits shortLimits() {
  // 300 ms for each timeout keeps the test quick; every other limit keeps its default.
  ServerLimits l;
  l.head_timeout = 300ms;
  l.body_stall = 300ms;
  l.idle_timeout = 300ms;
  return l;
}

TEST_F(ServerTest, ConnectionsThatStopSendingAreClosed) {
  struct Case {
    std::string name;
    std::string sent;
    std::string answer;  // what comes before the close
  };
  // No Connection header, because these requests keep the connection alive, so only the idle limit
  // closes it.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The 60,000,000-byte body sends a single byte and the chunked body stops inside its 5-byte
  // chunk, so both are stopped by body_stall. The last two cases are answered first and then
  // stopped by idle_timeout or head_timeout.
  const std::vector<Case> cases = {
      {"nothing sent", "", ""},
      {"part of a head", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"a body that stops", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\nx", ""},
      {"a chunked body that stops", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ""},
      {"idle after an answer", Get("/", ""), ok},
      {"part of a second head after an answer", Get("/", "") + "GET / HTTP/1.1\r\n", ok},
  };
  std::atomic<int> handled{0};
  Start(
      [&](ResponseWriter& w, ServerRequest&) {
        ++handled;
        (void)w.Write("ok");
      },
      shortLimits());
  int want_handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    // The first case sends nothing, only connects.
    if (!c.sent.empty()) client.Send(c.sent);
    // Without the limits the server would wait for ever; the guard fails it.
    EXPECT_EQ(client.ReadToEnd(), c.answer);
    // Only the two cases with an answer reach the handler.
    if (!c.answer.empty()) ++want_handled;
  }
  EXPECT_EQ(handled.load(), want_handled);
}

TEST_F(ServerTest, RequestsBeyondTheLimitGetABusyAnswer) {
  ServerLimits limits;
  limits.max_active = 2;  // at most one of them streaming a body
  std::atomic<int> holding{0};
  // The cancelable context works as a release signal: SleepFor on it returns once Cancel is
  // called.
  auto release = Context().WithCancel();
  Start(
      [&](ResponseWriter& w, ServerRequest& r) {
        if (r.path == "/hold") {
          ++holding;
          (void)release.SleepFor(kHangGuard);
        }
        // Streamed bodies are read to their end before answering.
        if (r.read_body) {
          while (true) {
            auto piece = r.read_body();
            if (!piece || piece->empty()) break;
          }
        }
        (void)w.Write("ok");
      },
      limits, [](std::string_view, std::string_view target) { return target == "/stream-up"; });
  // "Too many open connections\n" is 26 bytes.
  const std::string busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 26\r\n\r\n"
      "Too many open connections\n";
  // Polls every millisecond until n handlers hold a place, bounded by kHangGuard.
  auto waitHolding = [&](int n) {
    for (auto end = std::chrono::steady_clock::now() + kHangGuard;
         holding.load() < n && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    return holding.load() >= n;
  };
  // The go-ahead tells that the server took a body request in.
  auto bodyHead = [](std::string_view path) {
    // Expect: 100-continue makes the go-ahead show that the server accepted the head.
    return fmt::format(
        "PUT {} HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n",
        path);
  };

  // Bodies still coming hold no place, however many.
  std::vector<std::unique_ptr<RawClient>> bodies;
  // Ten heads whose bodies have not come, five times max_active, and each still gets the go-ahead.
  for (int i = 0; i < 10; ++i) {
    bodies.push_back(std::make_unique<RawClient>(port()));
    bodies.back()->Send(bodyHead("/up"));
    bodies.back()->ReadUntil("100 Continue\r\n\r\n");
  }
  // A streamed body holds a thread while it comes: at most half the places.
  RawClient streaming(port()), streaming_over(port());
  // This streamed body takes the one place streaming may have (half of 2), so the next streamed
  // head is refused.
  streaming.Send(bodyHead("/stream-up"));
  streaming.ReadUntil("100 Continue\r\n\r\n");
  streaming_over.Send(bodyHead("/stream-up"));
  EXPECT_EQ(streaming_over.ReadToEnd(), busy);
  // The refusal ends with an orderly close, not a reset, so the client reads the whole 503.
  EXPECT_FALSE(streaming_over.was_reset());
  // Sending the body lets the handler finish and frees the place.
  streaming.Send("ok");
  EXPECT_TRUE(streaming.ReadToEnd().ends_with("\r\n\r\nok"));

  // Requests that came whole get in up to the cap.
  RawClient hold1(port()), hold2(port()), over(port());
  // Two whole requests fill max_active while their handlers sleep.
  hold1.Send(Get("/hold"));
  hold2.Send(Get("/hold"));
  ASSERT_TRUE(waitHolding(2));
  // The third whole request is refused while both places are held.
  over.Send(Get("/"));
  EXPECT_EQ(over.ReadToEnd(), busy);

  release.Cancel();
  EXPECT_TRUE(hold1.ReadToEnd().ends_with("\r\n\r\nok"));
  EXPECT_TRUE(hold2.ReadToEnd().ends_with("\r\n\r\nok"));
  // A body that now comes whole finds a place.
  bodies[0]->Send("ok");
  EXPECT_TRUE(bodies[0]->ReadToEnd().ends_with("\r\n\r\nok"));
}

// What a client sends: pieces that reach the server in separate reads, then
// optionally the end of its sending (a half-close).
struct Sent {
  // pieces are sent in order with gaps; half_close ends only the client's sending.
  std::vector<std::string> pieces;
  bool half_close = false;
};

// The 30 ms gap makes each piece arrive in its own read. Shutting down only the write side sends a
// FIN while the client can still read the answer.
void sendPieces(RawClient& client, const Sent& sent) {
  for (size_t i = 0; i < sent.pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(30ms);  // separate reads on the server's side
    client.Send(sent.pieces[i]);
  }
  if (sent.half_close) ::shutdown(client.fd(), SHUT_WR);
}

TEST_F(ServerTest, HttpDetailsOnTheWire) {
  struct Case {
    std::string name;
    Sent sent;
    std::string want;  // everything up to the server's close
  };
  // Sends Connection: close so each case ends with the server's close.
  const std::string echo_head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // This 400 has a 15-byte body with no newline and no nosniff, unlike PlainError's answers.
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 15\r\n\r\n400 Bad Request";
  const std::string stream_body = "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n";
  // The "split" cases cut framing across separate reads. In the gzip case, the GET after the head
  // must not be served, which the handler checks. A close-delimited answer to HTTP/1.0 carries
  // neither a length nor chunking, so "onetwo" ends at the close.
  const std::vector<Case> cases = {
      {"final chunk split after its size line", {{echo_head + "0\r\n", "\r\n"}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\necho:"},
      {"final chunk split inside its last line", {{echo_head + "0\r\n", "\r", "\n"}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\necho:"},
      {"final chunk after data, split", {{echo_head + "3\r\nabc\r\n0\r\n", "\r", "\n"}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\necho:abc"},
      // Chunk data is data, whatever it looks like.
      {"chunk data that begins like a bad size, split", {{echo_head + "4\r\n0x", "yz\r\n0\r\n\r\n"}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 9\r\n\r\necho:0xyz"},
      {"chunk data that looks like a last chunk, split", {{echo_head + "5\r\n0\r\n", "\r\n\r\n0\r\n\r\n"}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\necho:0\r\n\r\n"},
      {"streamed body whose final chunk is split",
       {{"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n",
         "\r", "\n"}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 12\r\n\r\nstreamed:abc"},
      // A bad chunk size is refused as soon as its line ends, however short.
      {"a chunk size that is not hex", {{echo_head + "zz\r\n"}}, bad_request},
      {"a one-letter chunk size", {{echo_head + "z\r\n"}}, bad_request},
      {"a chunk size with a stray letter", {{echo_head + "1g\r\n"}}, bad_request},
      {"a long line of junk for a chunk size", {{echo_head + std::string(3000, 'z') + "\r\n"}}, bad_request},
      {"a transfer coding other than chunked",
       {{"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"}},
       bad_request},
      {"chunked after another coding",
       {{"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"}}, bad_request},
      {"a client's close is answered with close", {{Get("/hello")}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"HTTP/1.0 keep-alive is said, and kept",
       {{"GET /hello HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", "GET /hello HTTP/1.0\r\nHost: x\r\n\r\n"}},
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"a close-delimited stream never says keep-alive", {{"GET /sse HTTP/1.0\r\nHost: x\r\n\r\n"}},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nonetwo"},
      {"a client's close wins over the handler's keep-alive", {{Get("/sse")}},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           stream_body},
  };
  Start(
      [](ResponseWriter& w, ServerRequest& r) {
        // The echo answers from the body received whole, so the expected length is 5 plus the data
        // length.
        if (r.path == "/echo") return (void)w.Write("echo:" + r.body);
        if (r.path == "/up") {
          std::string got;
          // Collects pieces until the empty end piece or an error.
          for (auto piece = r.read_body(); piece && !piece->empty(); piece = r.read_body()) got += *piece;
          return (void)w.Write("streamed:" + got);
        }
        if (r.path == "/sse") {
          w.Header().Set("Content-Type", "text/event-stream");
          // The handler asks for keep-alive, but the expected answers show Connection: close
          // whenever the request or the protocol version calls for it.
          w.Header().Set("Connection", "keep-alive");
          EXPECT_TRUE(w.WriteFlush("one"));
          EXPECT_TRUE(w.WriteFlush("two"));
          return;
        }
        // The handler reports a failure if the bytes after the gzip head are ever served as a
        // request.
        if (r.path == "/smuggled") ADD_FAILURE() << "the bytes after a head with an unknown coding were served";
        (void)w.Write("hello");
      },
      {}, [](std::string_view, std::string_view target) { return target == "/up"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    // No half-close is set in any case, so each answer must come while the client still holds its
    // side open.
    sendPieces(client, c.sent);
    EXPECT_EQ(client.ReadToEnd(), c.want);
  }
}

// Fields, chunk lines and trailers at and past each limit: what is within
// is read, what is past is refused on its own connection as soon as it can
// be told (never by waiting for more bytes), and the server goes on.
TEST_F(ServerTest, FieldsAndChunkLinesAtAndPastTheirLimits) {
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // the answer's status line, or for 200 its body
  };
  const std::string bad_request = "HTTP/1.1 400 Bad Request\r\n";
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  const std::string get = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string streamed = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Beast holds a field's name and value within 65,533 bytes each.
  constexpr size_t kFieldMax = 65533;
  // A size line of this many bytes (its CRLF included) is read; one more is not.
  constexpr size_t kLineMax = 4096;
  // "1;e=" is 4 bytes and the CRLF 2 more, so line_bytes - 6 'v' bytes make the line exactly
  // line_bytes long. extLine(4096) has 4090 of them. The "a" after it is the chunk's one data
  // byte.
  auto extLine = [](size_t line_bytes) {  // "1;e=vvv…\r\n"
    return "1;e=" + std::string(line_bytes - 6, 'v') + "\r\n";
  };
  // 20000 copies of the 6-byte "1\r\na\r\n" make 120,000 bytes of framing for 20,000 data bytes.
  std::string tiny_chunks;
  for (int i = 0; i < 20000; ++i) tiny_chunks += "1\r\na\r\n";
  // 20 trailer fields of about 60,000 bytes each: each one is within the field cap, but together
  // they pass the head limit. No blank line ends them, so the refusal must not wait for one.
  std::string big_trailer = "3\r\nabc\r\n0\r\n";
  for (int i = 0; i < 20; ++i) big_trailer += fmt::format("X-T{}: {}\r\n", i, std::string(60000, 't'));
  // A size of 17 hex digits, 0x10000000000000000, does not fit in 64 bits. "0x" is not a hex
  // prefix in chunk sizes. A bare LF is rejected where CRLF is required.
  const std::vector<Case> cases = {
      {"a header value Beast can hold", get + "X-Long: " + std::string(kFieldMax, 'v') + "\r\n\r\n", "echo:"},
      {"a header value one byte longer", get + "X-Long: " + std::string(kFieldMax + 1, 'v') + "\r\n\r\n", too_large},
      {"a header value of 70,000 bytes", get + "X-Long: " + std::string(70000, 'v') + "\r\n\r\n", too_large},
      {"a header name Beast can hold", get + std::string(kFieldMax, 'n') + ": 1\r\n\r\n", "echo:"},
      {"a header name of 70,000 bytes", get + std::string(70000, 'n') + ": 1\r\n\r\n", too_large},
      {"a preflight naming a 70,000-byte header",
       "OPTIONS /echo HTTP/1.1\r\nHost: x\r\nOrigin: http://page.example\r\nAccess-Control-Request-Method: POST\r\n"
       "Access-Control-Request-Headers: " + std::string(70000, 'h') + "\r\nConnection: close\r\n\r\n",
       too_large},
      {"a trailer value Beast can hold", chunked + "3\r\nabc\r\n0\r\nX-T: " + std::string(kFieldMax, 't') + "\r\n\r\n",
       "echo:abc"},
      {"a trailer value of 70,000 bytes", chunked + "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       too_large},
      {"a trailer name of 70,000 bytes", chunked + "0\r\n" + std::string(70000, 'n') + ": 1\r\n\r\n", too_large},
      {"a trailer past the head's limit, unfinished", chunked + big_trailer, too_large},
      {"a size line at its limit", chunked + extLine(kLineMax) + "a\r\n0\r\n\r\n", "echo:a"},
      {"a size line one byte longer", chunked + extLine(kLineMax + 1) + "a\r\n0\r\n\r\n", bad_request},
      {"a size line that never ends", chunked + "1;" + std::string(8192, 'e'), bad_request},
      {"a lawful extension", chunked + "a;name=value\r\n0123456789\r\n0\r\n\r\n", "echo:0123456789"},
      {"leading zeros of a size", chunked + "0000000000000000000a\r\n0123456789\r\n0\r\n\r\n", "echo:0123456789"},
      {"a size of 17 digits, unfinished", chunked + "10000000000000000", bad_request},
      {"0x10 as a size, before the trailer", chunked + "0x10\r\n", bad_request},
      {"0x as a size, before its line ends", chunked + "0x", bad_request},
      {"a size line ended by a bare LF", chunked + "3\nabc\n", bad_request},
      {"the data's end without its CR", chunked + "3\r\nabc\n", bad_request},
      {"a trailer line ended by a bare LF", chunked + "0\r\nX-T: 1\n", bad_request},
      {"20,000 one-byte chunks", chunked + tiny_chunks + "0\r\n\r\n", "echo:" + std::string(20000, 'a')},
      {"a streamed body's size line that never ends", streamed + "1;" + std::string(8192, 'e'),
       "failed: http: reading the body: bad chunk"},
      {"a streamed body's trailer of 70,000 bytes", streamed + "1\r\nx\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       "failed: http: reading the body: header limit exceeded"},
  };
  Start(
      [](ResponseWriter& w, ServerRequest& r) {
        // Non-streamed requests echo their whole body. The streamed one reports the first read
        // error's message, or "read" once the body is complete.
        if (r.path != "/up") return (void)w.Write("echo:" + r.body);
        for (;;) {
          auto piece = r.read_body();
          if (!piece) return (void)w.Write("failed: " + piece.error().message());
          if (piece->empty()) return (void)w.Write("read");
        }
      },
      {}, [](std::string_view, std::string_view target) { return target == "/up"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient client(port());
      client.Send(c.request);  // no half-close: an answer must not wait for the client's end
      // Refusals are checked from the status line alone, read up to its CRLF without waiting for
      // the close. 200 answers are read to the end and their body compared after the blank line.
      const std::string& got = c.want.starts_with("HTTP/") ? client.ReadUntil("\r\n") : client.ReadToEnd();
      if (c.want.starts_with("HTTP/")) {
        EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 200);
      } else {
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.want)) << got.substr(0, 200);
      }
    }
    // A fresh connection after each case checks that the case did not stop the server from
    // serving.
    RawClient after(port());
    after.Send(Get("/echo"));
    EXPECT_TRUE(after.ReadToEnd().ends_with("echo:")) << "the server stopped serving";
  }
}

// Chunk data that looks like framing, extensions and a trailer, cut at
// every place and sent a byte at a time: a lawful body is read whole
// however its bytes come.
TEST_F(ServerTest, ALawfulChunkedBodyIsReadHoweverItIsCut) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Chunk one has size 5 and data "0\r\n\r\n". Chunk two has size a (10) and data
  // "0x10\r\n\r\n0z". Then comes a last chunk with an extension, one trailer and the closing CRLF.
  // The data joined is what want holds after "echo:".
  const std::string body = "5\r\n0\r\n\r\n\r\na;name=value\r\n0x10\r\n\r\n0z\r\n0;ext\r\nX-T: 1\r\n\r\n";
  const std::string want = "\r\n\r\necho:0\r\n\r\n0x10\r\n\r\n0z";
  Start([](ResponseWriter& w, ServerRequest& r) { (void)w.Write("echo:" + r.body); });
  // TCP_NODELAY turns off Nagle's delay, so each small piece leaves at once and mostly reaches the
  // server in its own read.
  auto sendApart = [](RawClient& client, const std::vector<std::string>& pieces) {
    int one = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const auto& p : pieces) {
      client.Send(p);
      std::this_thread::sleep_for(3ms);  // separate reads on the server's side, mostly
    }
  };
  // Cut 0 sends the head alone and then the whole body. Cut body.size() sends everything at once,
  // and the empty second piece sends nothing.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(fmt::format("cut at {}", cut));
    RawClient client(port());
    sendApart(client, {head + body.substr(0, cut), body.substr(cut)});
    EXPECT_TRUE(client.ReadToEnd().ends_with(want)) << client.ReadToEnd();
  }
  // Finally every body byte goes out alone, after the head.
  std::vector<std::string> bytes{head};
  for (char c : body) bytes.emplace_back(1, c);
  RawClient client(port());
  sendApart(client, bytes);
  EXPECT_TRUE(client.ReadToEnd().ends_with(want)) << client.ReadToEnd();
}

// What the server's own code runs for one connection in the waiting room
// (here the choice of a streamed body) may throw: that connection gets a 400
// and the others go on.
TEST_F(ServerTest, AThrowInTheWaitingRoomEndsOnlyItsConnection) {
  Start([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); }, {},
        [](std::string_view, std::string_view target) -> bool {
          // Only the server's call to the predicate for /throws throws; every other target is not
          // streamed.
          if (target == "/throws") throw std::length_error("too long");
          return false;
        });
  RawClient waiting(port());
  // Content-Length 4 with only 2 bytes sent keeps this connection waiting for its body while the
  // other one throws.
  waiting.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab");
  RawClient thrower(port());
  thrower.Send("POST /throws HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  // The throw ends only its own connection, with a 400.
  EXPECT_TRUE(thrower.ReadToEnd().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // The waiting request finishes and is answered normally.
  waiting.Send("cd");
  EXPECT_TRUE(waiting.ReadToEnd().ends_with("\r\n\r\nok"));
}

// A client that ends its sending right after the request (a half-close)
// still gets the whole answer, then the connection closes.
TEST_F(ServerTest, HalfCloseAfterTheRequestGetsTheWholeAnswer) {
  Start([](ResponseWriter& w, ServerRequest& r) {
    // Slow enough that the end of the client's sending comes first.
    for (int i = 0; i < 3; ++i) {
      // SleepFor must return true: ending the sending is not the client leaving, so the context
      // stays alive.
      EXPECT_TRUE(r.ctx.SleepFor(30ms));
      EXPECT_TRUE(w.WriteFlush(fmt::format("part{}", i)));
    }
  });
  // Twenty rounds vary whether the half-close arrives before or after the answer begins.
  for (int i = 0; i < 20; ++i) {
    RawClient client(port());
    sendPieces(client, {{Get("/stream", "")}, true});
    // An interim answer may come first: the probe of whether the client
    // closed or only finished sending.
    std::string got = client.ReadToEnd();
    constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
    // The interim answer, if any, is removed so DecodeChunks finds the real head.
    if (got.starts_with(kProbe)) got.erase(0, kProbe.size());
    bool complete = false;
    auto chunks = DecodeChunks(got, &complete);
    EXPECT_TRUE(complete) << i;
    EXPECT_EQ(chunks, (std::vector<std::string>{"part0", "part1", "part2"})) << i;
  }
}

// The head check answers from the head, before any body byte is read. The
// byte budget is charged with the bytes that came, never with a declared
// length: heads that promise large bodies and send nothing crowd out no
// one, and when bodies that did come fill it, the connection whose bytes
// would pass it is refused, not the others.
TEST_F(ServerTest, HeadsAreCheckedAndBodiesChargedAsTheyArrive) {
  ServerLimits limits;
  // max_body is 1,228,800 bytes and body_budget 2,097,152 bytes.
  limits.max_body = 1200 << 10;
  limits.body_budget = 2 << 20;
  // A body is charged with what it holds, a growth's old buffer included.
  constexpr size_t kLarge = 1000 << 10;  // two do not fit together
  constexpr size_t kSmall = 300 << 10;   // fits beside one large
  std::atomic<int> handled{0};
  std::atomic<bool> holding{false};
  auto release = Context().WithCancel();
  // Built directly instead of through Start, because CheckHeads must be installed before Serve
  // begins; TearDown still shuts it down.
  server_ = std::make_unique<Server>(
      [&, release](ResponseWriter& w, ServerRequest& r) {
        ++handled;
        if (r.path == "/hold") {
          holding = true;
          (void)release.SleepFor(kHangGuard);
        }
        (void)w.Write(fmt::format("{} bytes", r.body.size()));
      },
      limits);
  // Any Host other than "good" is refused with 403. The refusal's body "Forbidden\n" is 10 bytes.
  server_->CheckHeads([](const ServerRequest& r) -> std::optional<Refusal> {
    if (r.host != "good") return Refusal{403, "Forbidden"};
    return std::nullopt;
  });
  ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
  serve_ = std::async(std::launch::async, [s = server_.get()] { return s->Serve(); });

  // Expect: 100-continue makes the go-ahead the sign that a head passed the check.
  auto head = [](std::string_view host, size_t length, std::string_view path = "/") {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n",
        path, host, length);
  };
  constexpr std::string_view kGoAhead = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: 10\r\n\r\nForbidden\n";
  const std::string over_budget =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nConnection: close\r\nContent-Length: 32\r\n\r\nToo much request data in flight\n";

  // A foreign host is refused on its head, its body never sent.
  RawClient foreign(port());
  // The head alone is refused; no body byte is ever sent.
  foreign.Send(head("evil", kLarge));
  EXPECT_EQ(foreign.ReadToEnd(), forbidden);

  // Many heads promise large bodies and send nothing: each gets the
  // go-ahead, and together they cost only their heads.
  std::vector<std::unique_ptr<RawClient>> promised;
  // Twenty heads declare 20 × 1,024,000 bytes, about ten times the budget, and each still gets the
  // go-ahead.
  for (int i = 0; i < 20; ++i) {
    promised.push_back(std::make_unique<RawClient>(port()));
    promised.back()->Send(head("good", kLarge));
    EXPECT_EQ(promised.back()->ReadUntil(kGoAhead), kGoAhead) << i;
  }

  // One large body comes whole, and is held by its handler.
  RawClient first(port());
  // The /hold handler keeps this body's bytes in use until release.
  first.Send(head("good", kLarge, "/hold") + std::string(kLarge, 'x'));
  // Waits, bounded by kHangGuard, until the first handler holds its body.
  for (auto end = std::chrono::steady_clock::now() + kHangGuard;
       !holding.load() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(holding.load());

  // A second one is let in from its head; its bytes, not the length it
  // declared, are what pass the budget.
  RawClient second(port());
  // The head passes and gets the go-ahead; the refusal comes only once its bytes arrive beside the
  // held body.
  second.Send(head("good", kLarge));
  second.ReadUntil(kGoAhead);
  second.Send(std::string(kLarge, 'y'));
  // The 503's body, "Too much request data in flight\n", is 32 bytes.
  EXPECT_EQ(second.ReadToEnd(), std::string(kGoAhead) + over_budget);

  // A smaller real request still fits beside the held body and the heads.
  RawClient small(port());
  // 307,200 bytes fit beside the held body and are served.
  small.Send(head("good", kSmall) + std::string(kSmall, 's'));
  EXPECT_TRUE(small.ReadToEnd().ends_with(fmt::format("{} bytes", kSmall)));

  // A chunked body is charged as it grows.
  RawClient chunked(port());
  chunked.Send("POST / HTTP/1.1\r\nHost: good\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  // Each chunk is 64 KiB, with size line "10000". Up to 16 of them, 1 MiB in all, are sent.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 << 10, std::string(64 << 10, 'c'));
  std::string answer;
  for (int i = 0; i < 16 && answer.empty(); ++i) {
    chunked.Send(chunk);
    pollfd p{chunked.fd(), POLLIN, 0};
    // A 20 ms poll after each chunk catches the refusal as soon as it comes, so sending stops
    // there.
    if (::poll(&p, 1, 20) == 1) answer = chunked.ReadToEnd();
  }
  EXPECT_EQ(answer, over_budget);

  // Once the held body is answered, its bytes leave the budget.
  release.Cancel();
  EXPECT_TRUE(first.ReadToEnd().ends_with(fmt::format("{} bytes", kLarge)));
  // (its thread lets go of them just after the answer went out)
  std::string answer_again;
  // Retries until the held body's bytes have left the budget, bounded by kHangGuard. An attempt
  // answered with 503 never reaches the handler.
  for (auto end = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < end;) {
    RawClient again(port());
    again.Send(head("good", kLarge) + std::string(kLarge, 'z'));
    answer_again = again.ReadToEnd();
    if (answer_again.find("HTTP/1.1 503") == std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(answer_again.ends_with(fmt::format("{} bytes", kLarge))) << answer_again;

  // A promised body that comes at last is served.
  promised[0]->Send(std::string(kLarge, 'p'));
  EXPECT_TRUE(promised[0]->ReadToEnd().ends_with(fmt::format("{} bytes", kLarge)));
  // Four requests reach the handler: first, small, the successful again and promised[0]. Refused
  // ones are not counted.
  EXPECT_EQ(handled.load(), 4);
}

// A body that trickles is closed at its total time, however steady; an
// answer whose client stops reading ends as a client that left.
TEST_F(ServerTest, SlowBodiesAndStalledReadersAreCut) {
  ServerLimits limits;
  // A 10 s stall limit lets a steady trickle pass, so only the 300 ms body_timeout can cut it.
  limits.body_stall = 10s;
  limits.body_timeout = 300ms;
  limits.write_stall = 300ms;
  std::promise<bool> stalled_ctx_ended;
  Start(
      [&](ResponseWriter& w, ServerRequest& r) {
        if (r.path != "/flood") return (void)w.Write("ok");
        std::string block(64 << 10, 'x');
        bool failed = false;
        for (int i = 0; i < 100000 && !failed; ++i) failed = !w.WriteFlush(block);
        // True only if a write failed and the context ended as well.
        stalled_ctx_ended.set_value(failed && r.ctx.Done());
      },
      limits);

  RawClient trickle(port());
  trickle.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  std::string got;
  // One byte per round with a 50 ms poll: 1000 bytes would take about 50 s. The loop stops when a
  // send fails or the socket becomes readable, which here means the server closed.
  for (auto end = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < end;) {
    if (::send(trickle.fd(), "x", 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{trickle.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) break;
  }
  // The server closes without an answer.
  EXPECT_EQ(trickle.ReadToEnd(), "");

  RawClient reader(port());
  // Never reading makes the server's writes stall until write_stall fails them.
  reader.Send(Get("/flood"));  // and never reads
  auto f = stalled_ctx_ended.get_future();
  ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// Headers the server is told to send go out with the handlers' answers and
// with the refusals it writes itself: a malformed request and both ways of
// being busy (no place for a streamed body, no place at all).
TEST_F(ServerTest, AlwaysSentHeadersGoWithEveryAnswer) {
  ServerLimits limits;
  limits.max_active = 2;  // one of them streaming a body
  auto release = Context().WithCancel();
  Headers always;
  // Added to every answer unless a handler sets the same header itself.
  always.Set("X-Frame-Options", "DENY");
  // By value: the held handler may still be waking when the test ends.
  Start(
      [release](ResponseWriter& w, ServerRequest& r) {
        if (r.path == "/hold") (void)release.SleepFor(kHangGuard);
        // The handler's own value replaces the always-sent one rather than being joined to it.
        if (r.path == "/own") w.Header().Set("X-Frame-Options", "SAMEORIGIN");
        if (r.read_body) {
          for (auto piece = r.read_body(); piece && !piece->empty(); piece = r.read_body()) {
          }
        }
        (void)w.Write("ok");
      },
      limits, [](std::string_view, std::string_view target) { return target == "/up"; }, always);
  const std::string deny = "\r\nX-Frame-Options: DENY\r\n";
  // Searches only the head, up to and including the last header line's CRLF. For "HTTP/1.1 200
  // OK\r\nX-Frame-Options: DENY\r\n\r\nok" the head ends after "DENY\r\n", so deny is found and a
  // body can't fake a match.
  auto sent = [](const std::string& answer, std::string_view line) {
    return answer.substr(0, answer.find("\r\n\r\n") + 2).find(line) != std::string::npos;
  };
  const std::string body_head =
      "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";

  RawClient plain(port()), own(port()), bad(port());
  plain.Send(Get("/"));
  EXPECT_TRUE(sent(plain.ReadToEnd(), deny));
  own.Send(Get("/own"));
  std::string own_answer = own.ReadToEnd();
  EXPECT_TRUE(sent(own_answer, "\r\nX-Frame-Options: SAMEORIGIN\r\n"));
  EXPECT_FALSE(sent(own_answer, "DENY"));
  // The malformed escape is answered by the server itself, and that answer still carries the
  // header.
  bad.Send("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string bad_answer = bad.ReadToEnd();
  EXPECT_TRUE(bad_answer.starts_with("HTTP/1.1 400 ")) << bad_answer;
  EXPECT_TRUE(sent(bad_answer, deny));

  RawClient body1(port()), body2(port());
  body1.Send(body_head);
  body1.ReadUntil("100 Continue\r\n\r\n");
  // body1 holds the one streaming place, so body2 is refused at its head.
  body2.Send(body_head);
  std::string no_body_place = body2.ReadToEnd();
  EXPECT_TRUE(no_body_place.starts_with("HTTP/1.1 503 ")) << no_body_place;
  EXPECT_TRUE(sent(no_body_place, deny));

  RawClient hold(port());
  hold.Send(Get("/hold"));
  std::string no_place;
  // Retries until /hold occupies the second place, since that request may not have reached its
  // handler yet.
  for (auto end = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < end;) {
    RawClient next(port());
    next.Send(Get("/"));
    no_place = next.ReadToEnd();
    if (no_place.starts_with("HTTP/1.1 503 ")) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(no_place.starts_with("HTTP/1.1 503 ")) << no_place;
  EXPECT_TRUE(sent(no_place, deny));
  EXPECT_TRUE(no_place.ends_with("\r\n\r\nToo many open connections\n")) << no_place;
  release.Cancel();
  // Sending body1's body ends its streamed request so the test finishes cleanly.
  body1.Send("ok");
  EXPECT_TRUE(body1.ReadToEnd().ends_with("\r\n\r\nok"));
}

// On Linux, /proc/self/task holds one entry per thread of the process. An error stops the count,
// and an unreadable directory gives 0.
size_t threadCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(ServerFlood, SilentConnectionsHoldNoThreadAndLeaveHealthAnswerable) {
  constexpr int kSilent = 2000;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  // Each silent connection costs this process two descriptors, the client socket and the server's
  // accepted one: 2 × 2000 + 256 spare = 4256.
  const rlim_t want = 2 * kSilent + 256;
  if (nofile.rlim_cur < want) {
    rlimit raised = nofile;
    raised.rlim_cur = want;
    // The hard limit is raised only when it is below the target; when setrlimit refuses, the test
    // is skipped rather than failed.
    raised.rlim_max = std::max(nofile.rlim_max, want);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise the descriptor limit to " << want;
  }

  ServerLimits limits;
  limits.head_timeout = 2s;  // long enough to see them open, short for a test
  Server server([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); }, limits);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });
  // Counted after Serve has started, so the server's own base threads are excluded.
  const size_t threads_before = threadCount();

  std::vector<std::unique_ptr<RawClient>> silent;
  // Two thousand connections that never send a byte.
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  const auto opened = std::chrono::steady_clock::now();

  // The accept queue is served in order: once this answers, every silent
  // connection has been taken in.
  {
    RawClient first(server.Port());
    first.Send(Get("/health"));
    EXPECT_TRUE(first.ReadToEnd().ends_with("ok"));
  }
  for (int i = 0; i < 3; ++i) {
    RawClient health(server.Port());
    health.Send(Get("/health"));
    pollfd p{health.fd(), POLLIN, 0};
    // Each health request must be answered within 100 ms despite the silent connections.
    EXPECT_EQ(::poll(&p, 1, 100), 1) << "no answer within 100 ms";
    EXPECT_TRUE(health.ReadToEnd().ends_with("ok"));
  }
  // Fewer than 50 new threads for 2000 open connections.
  EXPECT_LT(threadCount(), threads_before + 50);

  std::vector<pollfd> fds;
  for (const auto& c : silent) fds.push_back({c->fd(), POLLIN, 0});
  // Only checked when under half the head timeout (1 s) has passed; poll with a zero timeout must
  // find no silent socket readable yet.
  if (std::chrono::steady_clock::now() - opened < limits.head_timeout / 2) {
    EXPECT_EQ(::poll(fds.data(), fds.size(), 0), 0) << "closed before their time";
  }
  // Every one is closed at its head time-out; the guard only bounds a broken
  // server.
  size_t closed = 0;
  // Waits until every silent socket has been closed, allowing 5 s beyond the head timeout.
  for (auto end = opened + limits.head_timeout + 5s; closed < fds.size() && std::chrono::steady_clock::now() < end;) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char c;
      // A closed socket reads 0 or an error, never a byte.
      EXPECT_LE(::recv(p.fd, &c, 1, MSG_DONTWAIT), 0);
      // A negative fd makes poll skip the entry, so each socket is counted once.
      p.fd = -1;
      ++closed;
    }
  }
  EXPECT_EQ(closed, fds.size());

  server.Shutdown(1s);
  ASSERT_EQ(serve.wait_for(kHangGuard), std::future_status::ready);
}

TEST(LoopbackChecks, Host) {
  struct Case {
    std::string_view host;
    bool want;
  };
  // Accepts localhost in any case, any 127/8 address in four full decimal octets, and bracketed
  // ::1, each with an optional numeric port. Rejects suffix tricks, short or zero-padded forms, an
  // octet of 256, a bare ::1, an empty or non-numeric port and an unclosed bracket.
  std::vector<Case> cases = {
      {"localhost", true},       {"LocalHost:3000", true},   {"127.0.0.1", true},
      {"127.0.0.1:11435", true}, {"127.255.3.4:80", true},   {"[::1]", true},
      {"[::1]:8080", true},      {"", false},                {"localhost.evil.example", false},
      {"evil.example", false},   {"127.0.0.1.evil.example", false}, {"128.0.0.1", false},
      {"127.1", false},          {"0127.0.0.1", false},      {"127.0.0.256", false},
      {"[::2]:80", false},       {"::1", false},             {"localhost:", false},
      {"localhost:80x", false},  {"[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

TEST(LoopbackChecks, Origin) {
  struct Case {
    std::string_view origin;
    bool want;
  };
  std::vector<Case> cases = {
      {"http://localhost:3000", true},   {"https://127.0.0.1", true},         {"http://[::1]:8080", true},
      {"https://evil.example", false},   {"null", false},                     {"", false},
      {"file://localhost", false},       {"http://localhost.evil.example", false},
      {"http://evil@localhost", false},  {"http://localhost:3000/path", false}, {"localhost:3000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackOrigin(c.origin), c.want) << c.origin;
}

TEST(QueryValue, DecodesLikeAFormQuery) {
  struct Case {
    std::string_view raw_query;
    std::string_view key;
    std::string_view want;
  };
  // The first match wins, '+' decodes to a space and the key is decoded too. A key with no value
  // gives "". A pair with a bad escape or a ';' is skipped, as are empty pairs. A missing key
  // gives "".
  std::vector<Case> cases = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"q=hello+world%21", "q", "hello world!"},
      {"na%6De=x", "name", "x"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"a=%zz&a=ok", "a", "ok"},   // a malformed pair is skipped
      {"a=%4", "a", ""},
      {"a=1;b=2&b=3", "b", "3"},   // ";" makes a pair malformed, not a separator
      {"x=1", "missing", ""},
      {"", "a", ""},
      {"&&a=1", "a", "1"},
  };
  for (const auto& c : cases) {
    ServerRequest r;
    r.raw_query = std::string(c.raw_query);
    EXPECT_EQ(r.QueryValue(c.key), c.want) << c.raw_query << " / " << c.key;
  }
}

}  // namespace
}  // namespace quorvex::platform::http
