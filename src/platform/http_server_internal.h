// The HTTP server's parts as its own source files share them: the loop
// constants, the server state, a connection and the request exchange. Only
// the http_server*.cpp files include this. Every member marked "guarded by
// mu" is the server's mu; a connection's own reading state belongs to
// whoever holds the connection (the waiting room or one request thread).
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http_server.h"

namespace quorvex::platform::http::detail {

using namespace std::chrono_literals;

// ---- The server's loop constants ----
// Connections taken from the listener per round of the waiting room, so that
// a flood of new ones cannot starve the connections already waiting.
constexpr int kAcceptBatch = 64;
// Events taken per epoll_wait, in the waiting room and the hang-up watcher.
constexpr int kEpollBatch = 64;
// The pause after an accept that failed for want of descriptors or memory:
// doubles from the first bound up to the second while it keeps failing.
constexpr auto kAcceptBackoffMin = 5ms;
constexpr auto kAcceptBackoffMax = 1000ms;
// A connection closed after an error answer reads (and drops) what the client
// still sends for this long and up to this much, so that the answer is not
// lost to a reset caused by unread data.
constexpr auto kLingerTime = 500ms;
constexpr uint64_t kLingerMaxBytes = 64ull << 20;
// One read of a socket takes at most this much; the room reads a connection
// at most kReadsPerWake times per wake-up, so that one fast client cannot
// hold the room while others wait.
constexpr size_t kReadPiece = 64 * 1024;
constexpr int kReadsPerWake = 4;
// The largest request head (request line and header fields); a chunked
// body's trailer shares it with the head.
constexpr uint32_t kMaxRequestHeader = 1u << 20;
// The longest line of a chunked body's framing (size and extensions): such a
// line is held until it ends, so it needs a bound of its own, and a lawful
// one is a few bytes.
constexpr size_t kMaxChunkLine = 4096;
// A body buffer grows by this factor, so that a body costs copies in
// proportion to its size however it comes; a growth's old buffer, which
// lives beside the new one while it is copied, is then at most half of it.
constexpr uint64_t kBodyGrowth = 2;
// Besides its body, a request holds at most its head and what one wake-up
// of the room read past its body; the default budget counts on it.
static_assert(kMaxRequestHeader + kReadsPerWake * kReadPiece <= ServerLimits::kRequestOverhead);
// Once connections have let go of this much since the last trim, the
// allocator is trimmed, so that the pages of many small buffers go back to
// the system rather than stay with the process; at most once per period,
// since a trim walks the whole heap.
constexpr uint64_t kTrimAfter = 4ull << 20;
constexpr auto kTrimPeriod = 1s;
// One server's waiting room holds at most this share (1/n) of the process's
// descriptor limit, so that a flood of one server leaves descriptors for the
// other server and for the program's own outgoing connections.
constexpr uint64_t kDescriptorShare = 4;
// A chunked body's final chunk that the parser has seen in part must reach
// it again whole: Beast 1.74 asserts when it is given such a chunk again
// shorter than "0\r\n\r\n". Fewer bytes of a line that begins with the final
// chunk's "0" can never finish the body, so holding them back loses nothing
// (ChunkLineCheck still judges them as they come).
constexpr size_t kChunkedTailMin = 5;
// Repeated events of one kind (busy answers, time-outs) are logged at most
// once per this period, with their count.
constexpr auto kLogPeriod = 10s;
// Epoll tags of the waiting room's two fixed descriptors; connections count
// up from kFirstConnID.
constexpr uint64_t kWakeID = 0;
constexpr uint64_t kListenID = 1;
constexpr uint64_t kFirstConnID = 2;
// The interim answer for "Expect: 100-continue", and the probe of a client
// that ended its sending (an HTTP/1.1 client skips any 1xx answer).
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

namespace bhttp = boost::beast::http;

// A request body in a std::string that the waiting room sizes as its bytes
// come: Beast's string_body would reserve the whole declared length on the
// first byte, whatever arrives after it.
struct ArrivingBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using Parser = bhttp::request_parser<ArrivingBody>;

// Beast 1.74 hands out boost::string_view.
template <class View>
std::string_view sv(const View& v) {
  return std::string_view(v.data(), v.size());
}

// errno as the lower-case system text that peers and logs expect
// ("connection reset by peer").
std::string errnoText(int err);
std::string sockaddrText(const sockaddr_storage& sa);
int millisUntil(Clock::time_point t);
// Sends all of the pieces, waiting for the socket at most `stall` between
// two sends that made progress. Fails with the system's text ("broken
// pipe") or "i/o timeout", and sets *timed_out for the latter.
Status SendAll(int fd, std::vector<std::string_view> pieces, std::chrono::milliseconds stall, bool* timed_out);

// Why the writes of a request fail before any write did.
enum class Gone : int { kNo = 0, kClient = 1, kForced = 2 };

class Writer;

// One request's state shared with the hang-up watcher and a forced shutdown.
struct Exchange {
  Context ctx;
  std::atomic<int> gone{static_cast<int>(Gone::kNo)};
  // Set once the answer's head went out: a client that ends its side after
  // that has left, unless the probe went out first (set before head_sent).
  std::atomic<bool> head_sent{false};
  std::atomic<bool> probed{false};
  // The answer's writer while the handler runs (HTTP/1.1 only), for the
  // probe that tells a client that closed from one that only finished
  // sending; guarded by probe_mu, which is taken before the writer's lock.
  std::mutex probe_mu;
  Writer* writer = nullptr;

  // Sends an interim "100 Continue" unless the answer has begun: a client
  // that closed answers it with a reset, one that only ended its sending
  // skips it as any HTTP/1.1 client skips a 1xx answer. True also when the
  // probe already went out (ahead of the answer's head); false when there
  // is nothing to probe with (HTTP/1.0, an answer begun without a probe, or
  // the handler is done).
  bool Probe();

  void MarkGone(Gone why) {
    int expected = static_cast<int>(Gone::kNo);
    gone.compare_exchange_strong(expected, static_cast<int>(why));
  }
  void End(Gone why) {
    MarkGone(why);
    ctx.Cancel();
  }
};

// Watches sockets of running requests for the client going away. One thread
// for the whole process, never destroyed.
class HangupWatcher {
 public:
  static HangupWatcher& Get();
  // Watches fd until Unwatch. A reset or error ends the exchange; so does
  // the end of the client's sending (FIN) once the answer's head went out.
  // Before that a FIN may only mean that the client finished sending: the
  // exchange is probed, and only a reset in reply ends it (without a probe,
  // the FIN ends it). watch_fin false: the FIN came with the request, the
  // probe is sent at once. Returns 0 when fd cannot be watched.
  uint64_t Watch(int fd, std::shared_ptr<Exchange> ex, bool watch_fin);
  // Must come before fd is closed.
  void Unwatch(uint64_t id, int fd);

 private:
  struct Entry {
    int fd;
    std::shared_ptr<Exchange> ex;
  };
  HangupWatcher();
  void Loop();

  std::mutex mu_;
  int epfd_ = -1;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, Entry> watches_;  // guarded by mu_
};

// Counts events worth a log line and logs each kind at most once per
// kLogPeriod, with how many came since its last line. Thread-safe.
class EventLog {
 public:
  enum Kind { kBusy, kBudget, kHeadTimeout, kBodyTimeout, kWriteTimeout, kKinds };
  void Note(Kind kind, uint16_t port);

 private:
  struct Count {
    uint64_t n = 0;
    std::optional<Clock::time_point> last;
  };
  std::mutex mu_;
  Count counts_[kKinds];
};

// Judges the line that a chunked body's parser waits for (a chunk's size
// line, or after the last chunk the trailer) as its bytes come. The parser
// looks at such a line only once it has ended, and never ends one at a bare
// LF, so without this a line that can only be refused would be held until
// the body's time-out or the byte budget.
class ChunkLineCheck {
 public:
  enum class Verdict { kWait, kBad, kTooLong };
  // For a new line: the parser took the bytes judged so far.
  void Reset() { *this = ChunkLineCheck(); }
  // rest: the bytes the parser left, beginning with those of the last call
  // (only what came since is looked at). trailer_room: what the trailer may
  // hold. kBad for framing that can never be read, kTooLong for a trailer
  // past its room.
  Verdict Judge(std::string_view rest, uint64_t trailer_room);

 private:
  enum class State : uint8_t { kLead, kLeadLF, kSize, kExt, kLineLF, kLineDone, kTrailer, kField, kFieldLF, kEndLF };
  State state_ = State::kLead;
  size_t judged_ = 0;   // bytes of rest looked at
  size_t line_ = 0;     // bytes of the size line
  int digits_ = 0;  // of the size, past its leading zeros
  bool seen_digit_ = false;
  bool nonzero_ = false;
  uint64_t trailer_ = 0;  // bytes of the trailer
};

class Conn;

// Where a connection without a thread is in the waiting room.
enum class Waiting { kNo, kHead, kIdle, kBody, kLinger };

}  // namespace quorvex::platform::http::detail

namespace quorvex::platform::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  using Conn = detail::Conn;
  using Exchange = detail::Exchange;
  using Waiting = detail::Waiting;

  Impl();
  ~Impl();

  // Stops accepting and wakes Serve(); with mu held.
  void CloseListenerLocked();
  // Shuts every open socket (or only the idle ones) and collects the
  // requests to end; with mu held. The contexts are ended by the caller
  // after unlocking, because their callbacks may take locks of their own.
  void CloseConnsLocked(bool idle_only, std::vector<std::shared_ptr<Exchange>>* ended);
  static void EndExchanges(const std::vector<std::shared_ptr<Exchange>>& ended) {
    for (const auto& ex : ended) ex->End(detail::Gone::kForced);
  }

  // The waiting room, all with mu held. A caller keeps its own reference to
  // the connection: leaving the room or closing may drop the last other one.
  // WaitLocked is false when the room is closed (Serve not running).
  bool WaitLocked(const std::shared_ptr<Conn>& c, Waiting why, Clock::time_point until);
  void RetimeLocked(Conn& c, Waiting why, Clock::time_point until);
  void UnwaitLocked(Conn& c);
  bool CloseNearestLocked();
  void CloseWaitingLocked();
  // New input (or buffered input of a connection given back) on a waiting
  // connection; complete requests are added to *start.
  void ReadableLocked(const std::shared_ptr<Conn>& c, uint32_t events, std::vector<std::shared_ptr<Conn>>* start);
  void AdvanceLocked(const std::shared_ptr<Conn>& c, std::vector<std::shared_ptr<Conn>>* start);
  bool HeadArrivedLocked(const std::shared_ptr<Conn>& c, std::vector<std::shared_ptr<Conn>>* start);
  void DispatchLocked(const std::shared_ptr<Conn>& c, std::vector<std::shared_ptr<Conn>>* start);
  // Answers and closes a waiting connection (after a linger).
  void RefuseLocked(const std::shared_ptr<Conn>& c, std::string_view answer);
  void TimedOutLocked(const std::shared_ptr<Conn>& c);
  // Moves c's charge on the byte budget to `bytes`; false (nothing changed)
  // when a rise would pass the budget.
  bool ChargeLocked(Conn& c, uint64_t bytes);
  // ChargeLocked for a waiting connection that, over the budget, gets the
  // 503 for it (and the event is noted); false then.
  bool ChargeOrRefuseLocked(const std::shared_ptr<Conn>& c, uint64_t bytes);
  void WakeLocked();
  // Takes new connections into the room; with mu held.
  void AcceptLocked(bool* paused, Clock::time_point* resume, std::chrono::milliseconds* backoff,
                    std::optional<Status>* failed);
  // Gives freed pages back to the system once much was let go (at most once
  // per kTrimPeriod; a trim that must wait is left to the room, which a
  // request thread wakes for it); without mu.
  void MaybeTrim(bool wake_room = true);

  // What the server answers by itself when busy; with the always-sent lines.
  void SetAlways(Headers headers);

  Handler handler;
  std::function<bool(std::string_view, std::string_view)> stream_body;  // set before serving
  HeadCheck head_check;                                                   // set before serving
  // Set before serving: the headers of every answer, the same as lines for
  // the answers the server writes itself, and its two busy answers.
  Headers always;
  std::string always_lines;
  std::string busy_answer;
  std::string budget_answer;
  ServerLimits limits;
  detail::EventLog events;
  std::mutex mu;
  std::condition_variable cv;  // signalled when a connection ends
  int listen_fd = -1;          // guarded by mu
  std::atomic<uint16_t> port{0};  // set by Listen
  bool closing = false;        // guarded by mu; never cleared
  bool forced = false;         // guarded by mu; never cleared
  bool serving = false;        // guarded by mu
  int wake_fd = -1;            // readable once closing, or when the room has work
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;  // guarded by mu
  // The waiting room, guarded by mu: its epoll while Serve runs (else -1),
  // its connections by id and their time-outs in order, and connections
  // given back with input already read.
  int epfd = -1;
  uint64_t next_id = detail::kFirstConnID;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> waiting;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
  std::vector<std::shared_ptr<Conn>> pending;
  size_t waiting_cap = 0;     // guarded by mu; set by Serve from the descriptor limit
  int active = 0;             // guarded by mu: connections a thread serves
  int reading = 0;            // guarded by mu: of those, the ones streaming a request body
  uint64_t bytes_in_flight = 0;  // guarded by mu: what the connections are charged on the budget
  uint64_t released = 0;         // guarded by mu: charges let go of since the last trim was asked for
  std::atomic<bool> trim_wanted{false};
  // The earliest time of the next trim, as Clock ticks; the room wakes for a
  // trim that had to wait.
  std::atomic<Clock::rep> trim_not_before{0};
  std::mutex trim_mu;
};

}  // namespace quorvex::platform::http

namespace quorvex::platform::http::detail {

// A connection, in the waiting room or with the thread that serves it. The
// thread holds a shared_ptr to the connection, which holds one to the server
// state, so nothing it uses goes away before it ends.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, int fd, std::string remote, std::string local, uint64_t id)
      : srv_(std::move(srv)), fd_(fd), id_(id), remote_(std::move(remote)), local_(std::move(local)) {}
  ~Conn();

  // The request thread: serves the request that came whole (or whose body
  // it streams), then gives the connection back or closes it.
  void Run();
  // Closes the socket and forgets the connection.
  void finish();

  // With srv->mu held.
  bool active() const { return active_; }
  bool closed() const { return fd_closed_; }
  void SetActiveLocked() { active_ = true; }
  // Closes the socket and forgets the connection; the caller holds a
  // reference. Does nothing the second time.
  void FinishLocked();
  uint64_t id() const { return id_; }
  int fd() const { return fd_; }
  const std::shared_ptr<Exchange>& exchange() const { return exchange_; }
  void ShutdownLocked() {
    if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
  }
  // A reset (RST) or an orderly end (FIN) now; the descriptor stays open,
  // its close stays with whoever holds the connection.
  void AbortSocket(bool reset);

  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }

  Waiting waiting = Waiting::kNo;  // guarded by srv->mu
  Clock::time_point wait_until;    // guarded by srv->mu
  uint64_t charged = 0;            // guarded by srv->mu: this connection's part of the byte budget

  // The reading state, used by whoever holds the connection. Bytes read and
  // not yet parsed, the request being parsed, and the request built from its
  // head once that came.
  std::string in;
  std::optional<Parser> parser;
  std::optional<ServerRequest> req;
  bool head_done = false;
  uint64_t head_bytes = 0;   // what the parser took of the head; held (parsed) until the request ends
  uint64_t lingered = 0;     // bytes dropped after an error answer
  bool peer_fin = false;     // the client ended its sending
  bool streamed = false;     // the handler reads the body as it comes
  // The buffered input begins with a chunk line (or trailer) that the
  // parser has seen and waits to see the end of; then it is judged as it
  // comes, and a last chunk is held back until it can be taken whole.
  bool at_chunk_line = false;
  ChunkLineCheck chunk_line;
  Clock::time_point head_deadline;
  Clock::time_point body_deadline;
  // Reads what the socket has without waiting; false at its end or on an
  // error (*err set for an error).
  bool ReadAvailable(int max_reads, int* err);
  // Starts the parser of a new request.
  void NewParser();
  // Feeds the buffered bytes to the parser up to the end of the head, or
  // (once the head is done) of the request, and judges a chunk line left
  // unfinished. Beast's error, if any: header_limit also for a field longer
  // than Beast can hold or a trailer past its room, bad_chunk for framing
  // that can never be read. The unparsed input left behind keeps no more
  // room than it needs.
  boost::system::error_code Feed();
  // What the connection holds for its request: its head, unparsed input and
  // body.
  uint64_t HeldBytes() const;
  // The body's capacity for taking in what is buffered: its own when that
  // does, else grown by kBodyGrowth (at least to what is needed), within
  // what the declared length still needs (or max_body), and past half of
  // that, all of it. Known, and charged, before it is allocated.
  uint64_t BodyCapacityWanted() const;
  void ReserveBody(uint64_t capacity);
  void ResetRequest();

 private:
  // Appends to `in`, growing it by half again rather than doubling, so that
  // what a slow head holds stays near what came.
  void takeInput(const char* data, size_t n);
  // Lets `in` keep only the room its bytes need, once the parser took some.
  void fitInput();
  bool serveRequest();
  bool park(Waiting why, std::chrono::milliseconds wait);
  Result<std::string> readBodyPiece();

  std::shared_ptr<Server::Impl> srv_;  // first: outlives the socket
  const int fd_;
  const uint64_t id_;
  std::string remote_;
  std::string local_;
  std::atomic<bool> reset_on_close_{false};
  bool active_ = false;                 // guarded by srv_->mu
  bool fd_closed_ = false;              // guarded by srv_->mu
  std::shared_ptr<Exchange> exchange_;  // guarded by srv_->mu
};

// The server's own answers, with the header lines it always sends: the
// plain error form with "Connection: close", and the answer to a request it
// cannot read ("413 Request Entity Too Large" and the like).
std::string CloseAnswer(int status, std::string_view message, std::string_view always);
std::string ErrorAnswer(int status, std::string_view always);

// The response of one request. Every method takes the writer's lock for its
// whole run, sends included.
class Writer final : public ResponseWriter {
 public:
  // close: the connection ends after this answer whatever the handler sets
  // (the client asked for it, or ended its sending).
  Writer(Conn& conn, std::shared_ptr<Exchange> ex, std::chrono::milliseconds write_stall, EventLog& events,
         uint16_t port, bool head_method, bool http10, bool close);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status WriteFlush(std::string_view data) override;
  void Abort(bool reset) override;

  // After the handler returned: sends the rest (the whole answer with a
  // Content-Length when nothing was flushed). True when the connection can
  // carry another request.
  bool Finish();
  // After the handler threw: a 500 when nothing went out yet; the
  // connection is closed either way.
  void FailHandler();
  // Exchange::Probe's send; see there.
  bool SendProbe();

 private:
  enum class Mode { kNone, kLength, kChunked, kUntilClose };

  Status usableLocked();
  Status bufferLocked(std::string_view data);
  Status flushLocked();
  std::string buildHeadLocked(bool final);
  Status sendLocked(std::string prefix, bool last);

  Conn& conn_;
  const std::shared_ptr<Exchange> ex_;
  const std::chrono::milliseconds write_stall_;
  EventLog& events_;
  const uint16_t port_;
  const bool head_method_;
  const bool http10_;
  Headers headers_;

  std::mutex mu_;
  int status_ = 0;
  bool head_sent_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  bool close_after_;
  Mode mode_ = Mode::kNone;
  uint64_t declared_ = 0;
  uint64_t sent_ = 0;
  std::string buf_;
  std::optional<Error> failed_;
};

}  // namespace quorvex::platform::http::detail
