// The HTTP/1.1 server: Serve() runs a waiting room (one epoll over the
// listener, a wake-up descriptor and every connection that waits for a
// request head, each with its time-out); a connection whose head has come is
// handed to a detached thread that reads the request with Beast, runs the
// handler and gives the connection back when it goes idle. A response writer
// frames and sends the head and body itself, and one process-wide epoll
// thread notices clients hanging up while their handler runs.
#include "platform/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http_server_util.h"
#include "platform/log.h"

namespace quorvex::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

const Error& ErrServerClosed() {
  static const Error e = Error::Sentinel("http: Server closed");
  return e;
}

namespace {

// What a connection closed after an error answer drops at most.
constexpr uint64_t kMaxLingerBytes = 64ull << 20;
constexpr uint32_t kMaxRequestHeader = 1u << 20;
// How long a connection that is closed after an error answer keeps reading
// (and dropping) what the client still sends, so that the answer is not lost
// to a reset caused by unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How much of a waiting connection's input is looked at for the end of the
// head. A longer head goes to a thread, which reads it under the same
// time-out.
constexpr size_t kHeadPeek = 16384;
// Epoll tags of the waiting room's two fixed descriptors; connections count
// up from kFirstConnID.
constexpr uint64_t kWakeID = 0;
constexpr uint64_t kListenID = 1;
constexpr uint64_t kFirstConnID = 2;

// The answer to a request beyond the server's limit of requests at once,
// with the header lines that every answer of the server carries.
std::string busyAnswer(std::string_view always) {
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "{}"
      "Connection: close\r\n"
      "Content-Length: 26\r\n"
      "\r\n"
      "Too many open connections\n",
      always);
}

// System error texts in the lower-case form that peers and logs expect
// ("address already in use", "connection reset by peer").
std::string errorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Beast 1.74 hands out boost::string_view.
template <class View>
std::string_view sv(const View& v) {
  return std::string_view(v.data(), v.size());
}

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::optional<uint64_t> parseLength(std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// True when a comma-separated header value lists token (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (detail::EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// True when seen holds the end of a request head (a blank line).
bool headEnded(std::string_view seen) {
  return seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos;
}

int millisUntil(Clock::time_point t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// The connection's socket as Beast's blocking read stream, with a bound on
// every wait: a deadline for the whole request head, then a longest pause
// between pieces of the body.
class TimedSocket {
 public:
  explicit TimedSocket(int fd) : fd_(fd) {}

  void Until(Clock::time_point deadline) {
    deadline_ = deadline;
    stall_.reset();
  }
  void StallLimit(std::chrono::milliseconds stall) { stall_ = stall; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    const Clock::time_point until = stall_ ? Clock::now() + *stall_ : deadline_;
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (Clock::now() >= until) {
        ec = beast::error::timeout;
        return 0;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, millisUntil(until)) < 0 && errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  const int fd_;
  Clock::time_point deadline_;
  std::optional<std::chrono::milliseconds> stall_;
};

// Watches sockets of running requests for a hang-up, a reset or an error. It
// never asks for readability, so bytes of a pipelined next request neither
// wake it nor get read. One thread for the whole process, never destroyed.
class HangupWatcher {
 public:
  static HangupWatcher& Get() {
    static HangupWatcher* w = new HangupWatcher();
    return *w;
  }

  // Runs on_gone once, on the watcher thread, when fd reports the end.
  // Returns 0 when the socket cannot be watched.
  uint64_t Watch(int fd, std::function<void()> on_gone) {
    std::lock_guard lk(mu_);
    if (epfd_ < 0) return 0;
    uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;  // EPOLLHUP and EPOLLERR are implied
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watches_.emplace(id, std::move(on_gone));
    return id;
  }

  // Must come before fd is closed. A callback already running may finish
  // after this returns; it only touches state it holds itself.
  void Unwatch(uint64_t id, int fd) {
    if (id == 0) return;
    std::lock_guard lk(mu_);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(id);
  }

 private:
  HangupWatcher() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      Logf("http: epoll_create1 failed (errno {}); client hang-ups go unnoticed until a write fails", errno);
      return;
    }
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::array<epoll_event, 64> events;
    for (;;) {
      int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      for (int i = 0; i < n; ++i) {
        std::function<void()> fn;
        {
          std::lock_guard lk(mu_);
          auto it = watches_.find(events[i].data.u64);
          if (it == watches_.end()) continue;
          fn = std::move(it->second);
          watches_.erase(it);
        }
        fn();
      }
    }
  }

  std::mutex mu_;
  int epfd_ = -1;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::function<void()>> watches_;
};

// Why the writes of a request fail before any write did.
enum class Gone : int { kNo = 0, kClient = 1, kForced = 2 };

// One request's state shared with the watcher and a forced shutdown.
struct Exchange {
  Context ctx;
  std::atomic<int> gone{static_cast<int>(Gone::kNo)};

  void MarkGone(Gone why) {
    int expected = static_cast<int>(Gone::kNo);
    gone.compare_exchange_strong(expected, static_cast<int>(why));
  }
};

class Conn;

// Where a connection without a thread is in the waiting room.
enum class Waiting { kNo, kHead, kIdle, kLinger };

}  // namespace

struct Server::Impl {
  Impl() { wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Stops accepting and wakes Serve(); with mu held.
  void CloseListenerLocked() {
    closing = true;
    if (acceptor) {
      // close() alone can leave the socket listening for a moment while the
      // Serve thread's poll still holds a reference to it; shutdown stops
      // the listening at once, so connections after Shutdown are refused.
      ::shutdown(acceptor->native_handle(), SHUT_RDWR);
      boost::system::error_code ec;
      acceptor->close(ec);
      acceptor.reset();
    }
    if (wake_fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
  }

  // Shuts every open socket (or only the idle ones) and collects the
  // requests to end; with mu held. The contexts are ended by the caller
  // after unlocking, because their callbacks may take locks of their own.
  void CloseConnsLocked(bool idle_only, std::vector<std::shared_ptr<Exchange>>* ended);
  static void EndExchanges(const std::vector<std::shared_ptr<Exchange>>& ended) {
    for (const auto& ex : ended) ex->ctx.Cancel();
  }

  // The waiting room, all with mu held. A caller keeps its own reference to
  // the connection: leaving the room or closing may drop the last other one.
  // WaitLocked is false when the room is closed (Serve not running).
  bool WaitLocked(const std::shared_ptr<Conn>& c, Waiting why, Clock::time_point until);
  void UnwaitLocked(Conn& c);
  bool CloseNearestLocked();
  void CloseWaitingLocked();
  void ReadableLocked(const std::shared_ptr<Conn>& c, uint32_t events, std::vector<std::shared_ptr<Conn>>* start);
  void DispatchLocked(const std::shared_ptr<Conn>& c, std::vector<std::shared_ptr<Conn>>* start);
  void WakeLocked() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  Handler handler;
  std::function<bool(std::string_view, std::string_view)> stream_body;  // set before serving
  // Set before serving: the headers of every answer, and the same as lines
  // for the answers the server writes itself.
  Headers always;
  std::string always_lines;
  std::string busy_answer = busyAnswer("");
  ServerLimits limits;
  asio::io_context ioc;
  std::mutex mu;
  std::condition_variable cv;             // signalled when a connection ends
  std::optional<tcp::acceptor> acceptor;  // guarded by mu
  uint16_t port = 0;                      // guarded by mu
  bool closing = false;                   // guarded by mu; never cleared
  bool forced = false;                    // guarded by mu; never cleared
  bool serving = false;                   // guarded by mu
  int wake_fd = -1;                       // readable once closing, or when the room changed
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;  // guarded by mu
  // The waiting room, guarded by mu: its epoll while Serve runs (else -1),
  // its connections by id and their time-outs in order.
  int epfd = -1;
  uint64_t next_id = kFirstConnID;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> waiting;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
  int active = 0;   // guarded by mu: connections a thread serves
  int reading = 0;  // guarded by mu: of those, the ones waiting for a request body
};

namespace {

// A connection, in the waiting room or with the thread that serves it. The
// thread holds a shared_ptr to the connection, which holds one to the server
// state, so nothing it uses goes away before it ends.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock, const tcp::endpoint& peer, uint64_t id)
      : srv_(std::move(srv)),
        sock_(std::move(sock)),
        fd_(sock_.native_handle()),
        id_(id),
        remote_(endpointText(peer)) {
    boost::system::error_code ec;
    auto local = sock_.local_endpoint(ec);
    local_ = ec ? std::string("?") : endpointText(local);
  }

  void Run();
  // Closes the socket and forgets the connection.
  void finish();

  // With srv->mu held.
  bool active() const { return active_; }
  void SetActiveLocked() { active_ = true; }
  // Closes the socket and forgets the connection; the caller holds a
  // reference. Does nothing the second time.
  void FinishLocked();
  uint64_t id() const { return id_; }
  int fd() const { return fd_; }
  Waiting waiting = Waiting::kNo;  // guarded by srv->mu
  Clock::time_point wait_until;    // guarded by srv->mu
  // When the next request head must be in; set before a thread takes over.
  Clock::time_point head_deadline;
  const std::shared_ptr<Exchange>& exchange() const { return exchange_; }
  void ShutdownLocked() {
    if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
  }

  // A reset (RST) or an orderly end (FIN) now. Disconnecting keeps the
  // descriptor, whose close stays with this connection's thread; the close
  // then resets too, should the disconnect not have.
  void AbortSocket(bool reset) {
    if (!reset) {
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    reset_on_close_ = true;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd_, &unspec, sizeof unspec);
  }

  tcp::socket& socket() { return sock_; }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }

 private:
  bool serveRequests();
  bool closing();
  bool park(Waiting why, std::chrono::milliseconds wait);
  void sendRaw(std::string_view bytes);
  bool replyError(int status);
  bool lingerAndClose();

  std::shared_ptr<Server::Impl> srv_;  // first: outlives the socket
  tcp::socket sock_;
  const int fd_;
  const uint64_t id_;
  std::string remote_;
  std::string local_;
  std::atomic<bool> reset_on_close_{false};
  bool active_ = false;                  // guarded by srv_->mu
  bool fd_closed_ = false;               // guarded by srv_->mu
  std::shared_ptr<Exchange> exchange_;   // guarded by srv_->mu
};

// The response of one request. Every method takes the writer's lock for its
// whole run, sends included.
class Writer final : public ResponseWriter {
 public:
  Writer(Conn& conn, std::shared_ptr<Exchange> ex, bool head_method, bool http10)
      : conn_(conn), ex_(std::move(ex)), head_method_(head_method), http10_(http10) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    std::lock_guard lk(mu_);
    if (status_ != 0) return;
    if (status < 100 || status > 999) {
      Logf("http: invalid WriteHeader code {}", status);
      return;
    }
    status_ = status;
  }

  Status Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    return bufferLocked(data);
  }

  Status Flush() override {
    std::lock_guard lk(mu_);
    return flushLocked();
  }

  Status WriteFlush(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (auto st = bufferLocked(data); !st) return st;
    return flushLocked();
  }

  // The socket stays open (the connection thread owns the descriptor and
  // closes it later), so it is only shut or disconnected here.
  void Abort(bool reset) override {
    std::lock_guard lk(mu_);
    if (finished_ || aborted_) return;
    aborted_ = true;
    if (!failed_) failed_ = Error("http: connection aborted by the handler");
    buf_.clear();
    conn_.AbortSocket(reset);
  }

  // After the handler returned: sends the rest (the whole answer with a
  // Content-Length when nothing was flushed). True when the connection can
  // carry another request.
  bool Finish() {
    std::lock_guard lk(mu_);
    if (finished_) return false;
    bool ok = static_cast<bool>(usableLocked());
    if (ok) {
      if (status_ == 0) status_ = 200;
      std::string head;
      if (!head_sent_) head = buildHeadLocked(/*final=*/true);
      ok = static_cast<bool>(sendLocked(std::move(head), /*last=*/true));
    }
    finished_ = true;
    if (!ok || close_after_) return false;
    if (mode_ == Mode::kLength && sent_ != declared_) return false;
    return true;
  }

  // After the handler threw: a 500 when nothing went out yet; the
  // connection is closed either way.
  void FailHandler() {
    std::lock_guard lk(mu_);
    if (finished_) return;
    if (!head_sent_ && usableLocked()) {
      head_sent_ = true;
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 500 Internal Server Error\r\n"
          "Content-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n"
          "Content-Length: 25\r\n"
          "\r\n"
          "500 Internal Server Error";
      boost::system::error_code ec;
      asio::write(conn_.socket(), asio::buffer(kAnswer.data(), kAnswer.size()), ec);
    }
    finished_ = true;
  }

 private:
  enum class Mode { kNone, kLength, kChunked, kUntilClose };

  Status usableLocked() {
    if (finished_) return Fail("http: response used after the handler returned");
    if (failed_) return Fail(*failed_);
    switch (static_cast<Gone>(ex_->gone.load())) {
      case Gone::kNo:
        return {};
      case Gone::kClient:
        failed_ = Error("http: client disconnected");
        break;
      case Gone::kForced:
        failed_ = Error("http: connection closed by server shutdown");
        break;
    }
    return Fail(*failed_);
  }

  Status bufferLocked(std::string_view data) {
    if (auto st = usableLocked(); !st) return st;
    if (status_ == 0) status_ = 200;
    if (!bodyAllowedForStatus(status_)) {
      return Fail("http: request method or response status code does not allow body");
    }
    if (data.empty()) return {};
    std::optional<uint64_t> limit;
    if (head_sent_) {
      if (mode_ == Mode::kLength) limit = declared_;
    } else if (headers_.Has("Content-Length")) {
      limit = parseLength(headers_.Get("Content-Length"));
    }
    if (limit && sent_ + buf_.size() + data.size() > *limit) {
      return Fail("http: wrote more than the declared Content-Length");
    }
    buf_.append(data);
    return {};
  }

  Status flushLocked() {
    if (auto st = usableLocked(); !st) return st;
    if (status_ == 0) status_ = 200;
    std::string head;
    if (!head_sent_) head = buildHeadLocked(/*final=*/false);
    return sendLocked(std::move(head), /*last=*/false);
  }

  // The status line and headers as set, plus the framing header the body
  // needs; decides how the body is sent. With final, the whole body is in
  // buf_ and goes out with a Content-Length.
  std::string buildHeadLocked(bool final) {
    head_sent_ = true;
    std::string_view reason = detail::StatusText(status_);
    std::string h = reason.empty() ? fmt::format("HTTP/1.1 {:03d} status code {}\r\n", status_, status_)
                                   : fmt::format("HTTP/1.1 {:03d} {}\r\n", status_, reason);
    std::optional<uint64_t> declared;
    bool te_chunked = false;
    bool te_other = false;
    for (const auto& f : headers_.fields()) {
      // A name or value that could end the head early is never sent.
      if (!ValidHeaderName(f.name) || !ValidHeaderValue(f.value)) {
        Logf("http: dropping invalid response header {:?}", f.name);
        continue;
      }
      if (detail::EqualFold(f.name, "Content-Length")) {
        auto n = parseLength(f.value);
        if (!n || declared) continue;
        declared = n;
      } else if (detail::EqualFold(f.name, "Transfer-Encoding")) {
        (detail::EqualFold(f.value, "chunked") ? te_chunked : te_other) = true;
      } else if (detail::EqualFold(f.name, "Connection") && hasToken(f.value, "close")) {
        close_after_ = true;
      }
      h.append(f.name).append(": ").append(f.value).append("\r\n");
    }

    if (!bodyAllowedForStatus(status_)) {
      mode_ = Mode::kNone;
    } else if (head_method_) {
      mode_ = Mode::kNone;
      if (final && !declared && !te_chunked && !te_other && !buf_.empty()) {
        h.append(fmt::format("Content-Length: {}\r\n", buf_.size()));
      }
    } else if (declared) {
      mode_ = Mode::kLength;
      declared_ = *declared;
    } else if (te_chunked) {
      mode_ = Mode::kChunked;  // the handler chose chunking itself
    } else if (te_other) {
      mode_ = Mode::kUntilClose;
      close_after_ = true;
    } else if (final) {
      mode_ = Mode::kLength;
      declared_ = buf_.size();
      h.append(fmt::format("Content-Length: {}\r\n", buf_.size()));
    } else if (http10_) {
      mode_ = Mode::kUntilClose;
      close_after_ = true;
    } else {
      mode_ = Mode::kChunked;
      h.append("Transfer-Encoding: chunked\r\n");
    }
    h.append("\r\n");
    return h;
  }

  // Sends head (if any) and the buffered body in one write, framed for the
  // chosen mode; last adds the end of a chunked body.
  Status sendLocked(std::string prefix, bool last) {
    std::string_view payload = buf_;
    std::string suffix;
    if (mode_ == Mode::kNone) payload = {};
    if (mode_ == Mode::kChunked) {
      if (!payload.empty()) {
        prefix.append(fmt::format("{:x}\r\n", payload.size()));
        suffix = "\r\n";
      }
      if (last) suffix.append("0\r\n\r\n");
    }
    std::array<asio::const_buffer, 3> bufs{asio::buffer(prefix), asio::buffer(payload.data(), payload.size()),
                                           asio::buffer(suffix)};
    size_t total = prefix.size() + payload.size() + suffix.size();
    sent_ += payload.size();
    boost::system::error_code ec;
    if (total > 0) asio::write(conn_.socket(), bufs, ec);
    buf_.clear();  // only now: payload points into it
    if (ec) {
      failed_ = Error(fmt::format("write tcp {}->{}: write: {}", conn_.local(), conn_.remote(), errorText(ec)));
      return Fail(*failed_);
    }
    return {};
  }

  Conn& conn_;
  const std::shared_ptr<Exchange> ex_;
  const bool head_method_;
  const bool http10_;
  Headers headers_;

  std::mutex mu_;
  int status_ = 0;
  bool head_sent_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  bool close_after_ = false;
  Mode mode_ = Mode::kNone;
  uint64_t declared_ = 0;
  uint64_t sent_ = 0;
  std::string buf_;
  std::optional<Error> failed_;
};

void Conn::Run() {
  auto self = shared_from_this();
  bool parked = false;
  try {
    parked = serveRequests();
  } catch (const std::exception& e) {
    Logf("http: connection from {} failed: {}", remote_, e.what());
  } catch (...) {
    Logf("http: connection from {} failed", remote_);
  }
  // A parked connection belongs to the waiting room (and maybe already to
  // another thread): nothing of it is touched here any more.
  if (!parked) finish();
}

void Conn::finish() {
  std::lock_guard lk(srv_->mu);
  FinishLocked();
}

void Conn::FinishLocked() {
  if (fd_closed_) return;
  fd_closed_ = true;
  Server::Impl& srv = *srv_;
  if (active_) {
    active_ = false;
    --srv.active;
  }
  srv.UnwaitLocked(*this);
  boost::system::error_code ec;
  if (reset_on_close_) sock_.set_option(asio::socket_base::linger(true, 0), ec);
  sock_.close(ec);
  srv.conns.erase(this);
  srv.cv.notify_all();
}

bool Conn::closing() {
  std::lock_guard lk(srv_->mu);
  return srv_->closing;
}

// Gives the connection back to the waiting room (an idle keep-alive one, or
// one lingering after an answer), so that no thread waits on the client.
// False when the room is closed.
bool Conn::park(Waiting why, std::chrono::milliseconds wait) {
  std::lock_guard lk(srv_->mu);
  if (srv_->closing) return false;
  active_ = false;
  --srv_->active;
  // Only now does the client see the end of the answer: its place among the
  // requests served is free by then.
  if (why == Waiting::kLinger) ::shutdown(fd_, SHUT_WR);
  if (!srv_->WaitLocked(shared_from_this(), why, Clock::now() + wait)) {
    active_ = true;
    ++srv_->active;
    return false;
  }
  // The room's wait may end later than this connection's time-out.
  srv_->WakeLocked();
  return true;
}

void Conn::sendRaw(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
}

// The server's own answer to a request it cannot hand to the handler; the
// connection closes after it. True when the connection went to the waiting
// room for that.
bool Conn::replyError(int status) {
  std::string body = fmt::format("{} {}", status, detail::StatusText(status));
  sendRaw(fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      body, srv_->always_lines, body.size(), body));
  return lingerAndClose();
}

// The room does the lingering when it can, so that the thread and its place
// among the requests served are free at once.
bool Conn::lingerAndClose() {
  if (park(Waiting::kLinger, kLingerTime)) return true;
  ::shutdown(fd_, SHUT_WR);
  auto until = Clock::now() + kLingerTime;
  std::array<char, 16384> scratch;
  uint64_t dropped = 0;
  while (dropped < kMaxLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::recv(fd_, scratch.data(), scratch.size(), 0);
    if (got <= 0) break;
    dropped += static_cast<uint64_t>(got);
  }
  return false;
}

// A place among the threads that wait for a request body, while it lasts.
struct bodySlot {
  explicit bodySlot(Server::Impl& srv) : srv(srv) {
    std::lock_guard lk(srv.mu);
    taken = srv.reading < std::max(srv.limits.max_active / 2, 1);
    if (taken) ++srv.reading;
  }
  ~bodySlot() {
    if (!taken) return;
    std::lock_guard lk(srv.mu);
    --srv.reading;
  }
  bodySlot(const bodySlot&) = delete;
  bodySlot& operator=(const bodySlot&) = delete;

  Server::Impl& srv;
  bool taken = false;
};

// Serves requests until the connection ends (false) or goes idle and is
// parked in the waiting room (true).
bool Conn::serveRequests() {
  beast::flat_buffer buf;
  TimedSocket in(fd_);
  const ServerLimits& limits = srv_->limits;
  for (;;) {
    if (closing()) return false;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(limits.max_body);
    beast::error_code ec;
    in.Until(head_deadline);
    bhttp::read_header(in, buf, parser, ec);
    bool streamed = false;
    if (!ec && !parser.is_done()) {
      // A body still to come holds a thread at the client's pace: such
      // threads are at most half the cap, so that a request that came whole
      // (a health check) always finds one.
      bodySlot slot(*srv_);
      if (!slot.taken) {
        sendRaw(srv_->busy_answer);
        return lingerAndClose();
      }
      const auto& head = parser.get();
      if (head.version() >= 11 && detail::EqualFold(sv(head[bhttp::field::expect]), "100-continue")) {
        sendRaw("HTTP/1.1 100 Continue\r\n\r\n");
      }
      in.StallLimit(limits.body_stall);
      streamed = srv_->stream_body && srv_->stream_body(sv(head.method_string()), sv(head.target()));
      if (!streamed) bhttp::read(in, buf, parser, ec);
    }
    if (ec == bhttp::error::body_limit) return replyError(413);
    if (ec == bhttp::error::header_limit) return replyError(431);
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      // A clean end between requests, or one cut short: nobody to answer.
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return false;
      return replyError(400);
    }
    if (ec) return false;  // the socket failed, or the head or body stopped coming

    auto& msg = parser.get();
    ServerRequest r;
    r.method = std::string(sv(msg.method_string()));
    r.target = std::string(sv(msg.target()));
    std::string_view target = r.target;
    std::string_view path_part;
    size_t q = target.find('?');
    if (target.starts_with('/') || target == "*") {
      path_part = target.substr(0, q);
    } else if (size_t sep = target.find("://"); sep != std::string_view::npos &&
                                                (detail::EqualFold(target.substr(0, sep), "http") ||
                                                 detail::EqualFold(target.substr(0, sep), "https"))) {
      // Absolute form: the path starts after the authority.
      size_t slash = target.find('/', sep + 3);
      path_part = slash == std::string_view::npos || slash > q ? std::string_view("/") : target.substr(slash, q - slash);
    } else {
      return replyError(400);
    }
    auto path = detail::Unescape(path_part, false);
    if (!path) return replyError(400);
    r.path = std::move(*path);
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    for (const auto& f : msg) r.headers.Add(sv(f.name_string()), sv(f.value()));
    r.host = r.headers.Get("Host");
    r.body = std::move(msg.body());
    if (streamed) {
      r.read_body = [&in, &buf, &parser]() -> Result<std::string> {
        std::string& got = parser.get().body();
        while (got.empty() && !parser.is_done()) {
          beast::error_code rec;
          bhttp::read_some(in, buf, parser, rec);
          if (rec) return Fail(fmt::format("http: reading the body: {}", errorText(rec)));
        }
        return std::exchange(got, std::string());
      };
    }
    r.remote_addr = remote_;

    auto ex = std::make_shared<Exchange>();
    ex->ctx = Context::Background().WithCancel();
    r.ctx = ex->ctx;
    bool forced;
    {
      std::lock_guard lk(srv_->mu);
      exchange_ = ex;
      forced = srv_->forced;
    }
    if (forced) {
      ex->MarkGone(Gone::kForced);
      ex->ctx.Cancel();
    }
    uint64_t watch = HangupWatcher::Get().Watch(fd_, [ex] {
      ex->MarkGone(Gone::kClient);
      ex->ctx.Cancel();
    });

    Writer w(*this, ex, r.method == "HEAD", msg.version() < 11);
    w.Header() = srv_->always;
    bool handled = false;
    try {
      srv_->handler(w, r);
      handled = true;
    } catch (const std::exception& e) {
      Logf("http: panic serving {}: {}", remote_, e.what());
    } catch (...) {
      Logf("http: panic serving {}: unknown exception", remote_);
    }
    ex->ctx.Cancel();
    bool keep = false;
    if (handled) {
      keep = w.Finish();
    } else {
      w.FailHandler();
    }
    HangupWatcher::Get().Unwatch(watch, fd_);
    {
      std::lock_guard lk(srv_->mu);
      exchange_.reset();
    }
    // A streamed body the handler left unread would be taken for the next request.
    if (!keep || !msg.keep_alive() || !parser.is_done() || ex->gone.load() != static_cast<int>(Gone::kNo)) {
      return false;
    }
    // Nothing of a next request read yet: the connection waits without a
    // thread. Otherwise (pipelined) the next head is read here.
    if (buf.size() == 0) return park(Waiting::kIdle, limits.idle_timeout);
    head_deadline = Clock::now() + limits.head_timeout;
  }
}

}  // namespace

void Server::Impl::CloseConnsLocked(bool idle_only, std::vector<std::shared_ptr<Exchange>>* ended) {
  for (auto& [raw, conn] : conns) {
    if (idle_only && conn->active()) continue;
    conn->ShutdownLocked();
    if (const auto& ex = conn->exchange()) {
      ex->MarkGone(Gone::kForced);
      ended->push_back(ex);
    }
  }
}

bool Server::Impl::WaitLocked(const std::shared_ptr<Conn>& c, Waiting why, Clock::time_point until) {
  if (epfd < 0 || closing) return false;
  epoll_event ev{};
  // Edge-triggered: the head is only peeked at, so its bytes stay unread
  // and only new ones wake the room again.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = c->id();
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd(), &ev) != 0) return false;
  c->waiting = why;
  c->wait_until = until;
  waiting.emplace(c->id(), c);
  deadlines.emplace(until, c->id());
  while (waiting.size() > static_cast<size_t>(std::max(limits.max_waiting, 1))) CloseNearestLocked();
  return true;
}

void Server::Impl::UnwaitLocked(Conn& c) {
  if (c.waiting == Waiting::kNo) return;
  deadlines.erase({c.wait_until, c.id()});
  if (epfd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd(), nullptr);
  c.waiting = Waiting::kNo;
  waiting.erase(c.id());
}

// Closes the waiting connection nearest its time-out; false when none waits.
bool Server::Impl::CloseNearestLocked() {
  if (deadlines.empty()) return false;
  std::shared_ptr<Conn> c = waiting.at(deadlines.begin()->second);
  c->FinishLocked();
  return true;
}

void Server::Impl::CloseWaitingLocked() {
  while (CloseNearestLocked()) {
  }
}

// New input on a waiting connection: a lingering one drops it; otherwise a
// complete head (or one too long to wait for) goes to a thread, an end
// closes, and the first bytes of a keep-alive request start its head time.
void Server::Impl::ReadableLocked(const std::shared_ptr<Conn>& c, uint32_t events,
                                  std::vector<std::shared_ptr<Conn>>* start) {
  const int fd = c->fd();
  if (c->waiting == Waiting::kLinger) {
    // A bounded share per wake-up: a client still sending wakes the room
    // again, and one that is not is closed at the end of the linger.
    std::array<char, 16384> scratch;
    ssize_t got = 0;
    for (int i = 0; i < 16 && (got = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT)) > 0; ++i) {
    }
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c->FinishLocked();
    return;
  }
  std::array<char, kHeadPeek> peek;
  ssize_t got = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (events & (EPOLLHUP | EPOLLERR)) c->FinishLocked();
    return;
  }
  if (got <= 0) return c->FinishLocked();
  if (headEnded(std::string_view(peek.data(), static_cast<size_t>(got))) || static_cast<size_t>(got) == peek.size()) {
    return DispatchLocked(c, start);
  }
  // A head cut short by the client's end: nobody to answer.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return c->FinishLocked();
  if (c->waiting == Waiting::kIdle) {
    deadlines.erase({c->wait_until, c->id()});
    c->waiting = Waiting::kHead;
    c->wait_until = Clock::now() + limits.head_timeout;
    deadlines.emplace(c->wait_until, c->id());
  }
}

// A connection whose head has come leaves the room for a thread of its own,
// or gets the busy answer when the server serves all the requests it may.
void Server::Impl::DispatchLocked(const std::shared_ptr<Conn>& c, std::vector<std::shared_ptr<Conn>>* start) {
  const Clock::time_point head_deadline =
      c->waiting == Waiting::kHead ? c->wait_until : Clock::now() + limits.head_timeout;
  UnwaitLocked(*c);
  if (active < limits.max_active) {
    ++active;
    c->SetActiveLocked();
    c->head_deadline = head_deadline;
    start->push_back(c);
    return;
  }
  // The head is dropped before the answer so that the close is not a reset,
  // and what follows is read and dropped for a moment.
  std::array<char, kHeadPeek> scratch;
  [[maybe_unused]] ssize_t got = ::recv(c->fd(), scratch.data(), scratch.size(), MSG_DONTWAIT);
  [[maybe_unused]] ssize_t sent = ::send(c->fd(), busy_answer.data(), busy_answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(c->fd(), SHUT_WR);
  if (!WaitLocked(c, Waiting::kLinger, Clock::now() + kLingerTime)) c->FinishLocked();
}

namespace {

// "host:port" to an endpoint; the text form used in errors is Go's.
Result<tcp::endpoint> resolveListenAddr(asio::io_context& ioc, std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("listen tcp: address {}: missing ']' in address", addr));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail(fmt::format("listen tcp: address {}: missing port in address", addr));
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(fmt::format("listen tcp: address {}: missing port in address", addr));
    }
    if (addr.find(':') != colon) {
      return Fail(fmt::format("listen tcp: address {}: too many colons in address", addr));
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  auto port_num = parseLength(port);
  if (!port_num || *port_num > 65535) return Fail(fmt::format("listen tcp: address {}: invalid port", addr));
  auto p = static_cast<uint16_t>(*port_num);

  if (host.empty()) return tcp::endpoint(asio::ip::address_v4::any(), p);
  if (detail::EqualFold(host, "localhost")) return tcp::endpoint(asio::ip::address_v4::loopback(), p);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(ip, p);

  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(std::string(host), std::string(port), ec);
  if (ec || results.empty()) {
    return Fail(fmt::format("listen tcp: lookup {}: {}", host, ec ? errorText(ec) : "no such host"));
  }
  for (const auto& e : results) {
    if (e.endpoint().address().is_v4()) return e.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

Server::Server(Handler handler, ServerLimits limits) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
}

Server::~Server() {
  // Handler threads keep the state alive by themselves; here the sockets are
  // only shut so that they end soon, never waited for.
  std::vector<std::shared_ptr<Exchange>> ended;
  {
    std::lock_guard lk(impl_->mu);
    impl_->CloseListenerLocked();
    impl_->forced = true;
    impl_->CloseConnsLocked(/*idle_only=*/false, &ended);
  }
  Impl::EndExchanges(ended);
}

void Server::StreamBodies(std::function<bool(std::string_view method, std::string_view target)> want) {
  impl_->stream_body = std::move(want);
}

void Server::AlwaysSend(Headers headers) {
  impl_->always_lines.clear();
  for (const auto& f : headers.fields()) impl_->always_lines += fmt::format("{}: {}\r\n", f.name, f.value);
  impl_->busy_answer = busyAnswer(impl_->always_lines);
  impl_->always = std::move(headers);
}

Status Server::Listen(std::string_view addr) {
  auto ep = resolveListenAddr(impl_->ioc, addr);
  if (!ep) return Fail(ep.error());
  std::string shown = ep->address().is_unspecified() ? fmt::format(":{}", ep->port()) : endpointText(*ep);

  std::lock_guard lk(impl_->mu);
  if (impl_->closing) return Fail(ErrServerClosed());
  if (impl_->acceptor) return Fail("http: Server already listening");
  if (impl_->wake_fd < 0) return Fail("http: eventfd failed");
  tcp::acceptor a(impl_->ioc);
  boost::system::error_code ec;
  a.open(ep->protocol(), ec);
  if (ec) return Fail(fmt::format("listen tcp {}: socket: {}", shown, errorText(ec)));
  setCloexec(a.native_handle());
  // SO_REUSEADDR only lets a restart bind over connections in TIME_WAIT; a
  // port that someone listens on still fails.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(*ep, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: bind: {}", shown, errorText(ec)));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: listen: {}", shown, errorText(ec)));
  a.non_blocking(true, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: {}", shown, errorText(ec)));
  impl_->port = a.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(a));
  return {};
}

uint16_t Server::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

Status Server::ListenAndServe(std::string_view addr) {
  if (auto st = Listen(addr); !st) return st;
  return Serve();
}

Status Server::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    return Fail(fmt::format("http: epoll_create1: {}",
                            errorText(boost::system::error_code(errno, boost::system::system_category()))));
  }
  int listen_fd;
  {
    std::lock_guard lk(impl->mu);
    Status refused;
    if (impl->closing) refused = Fail(ErrServerClosed());
    else if (!impl->acceptor) refused = Fail("http: Server.Serve called before Listen");
    else if (impl->serving) refused = Fail("http: Server already serving");
    if (!refused) {
      ::close(epfd);
      return refused;
    }
    impl->serving = true;
    impl->epfd = epfd;
    listen_fd = impl->acceptor->native_handle();
  }
  auto watch = [&](int fd, uint64_t id, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  // Every way out closes the room and the connections still in it.
  auto stopServing = [&](Status st) {
    std::lock_guard lk(impl->mu);
    impl->CloseWaitingLocked();
    impl->serving = false;
    impl->epfd = -1;
    ::close(epfd);
    return st;
  };
  if (!watch(impl->wake_fd, kWakeID, EPOLLIN) || !watch(listen_fd, kListenID, EPOLLIN)) {
    return stopServing(Fail("http: epoll_ctl failed"));
  }

  std::chrono::milliseconds backoff{0};  // after failed accepts; reset by one that works
  bool paused = false;                   // the listener is left alone until resume
  Clock::time_point resume;
  std::array<epoll_event, 64> events;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lk(impl->mu);
      if (!impl->closing) {
        std::optional<Clock::time_point> next;
        if (!impl->deadlines.empty()) next = impl->deadlines.begin()->first;
        if (paused) next = next ? std::min(*next, resume) : resume;
        if (next) timeout = millisUntil(*next);
      }
    }
    int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      int err = errno;
      return stopServing(Fail(
          fmt::format("http: epoll_wait: {}", errorText(boost::system::error_code(err, boost::system::system_category())))));
    }

    std::vector<std::shared_ptr<Conn>> start;
    std::optional<Status> failed;
    {
      std::unique_lock lk(impl->mu);
      if (impl->closing) {
        lk.unlock();
        return stopServing(Fail(ErrServerClosed()));
      }
      const auto now = Clock::now();
      while (!impl->deadlines.empty() && impl->deadlines.begin()->first <= now) impl->CloseNearestLocked();

      bool accept_now = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kWakeID) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(impl->wake_fd, &count, sizeof count);
        } else if (id == kListenID) {
          accept_now = true;
        } else if (auto it = impl->waiting.find(id); it != impl->waiting.end()) {
          std::shared_ptr<Conn> c = it->second;
          impl->ReadableLocked(c, events[i].events, &start);
        }
      }
      if (paused && now >= resume) {
        paused = false;
        watch(listen_fd, kListenID, EPOLLIN);
        accept_now = true;
      }

      // A bounded batch per round, so that the room's own work keeps up.
      for (int k = 0; accept_now && !paused && k < 64; ++k) {
        tcp::socket sock(impl->ioc);
        tcp::endpoint peer;
        boost::system::error_code ec;
        impl->acceptor->accept(sock, peer, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
          // Out of descriptors or memory: a waiting connection makes room
          // first; with none left, wait and try again rather than give up.
          if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
            if (impl->CloseNearestLocked()) continue;
          }
          backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
          paused = true;
          resume = Clock::now() + backoff;
          watch(listen_fd, kListenID, 0);
          Logf("http: Accept error: accept tcp {}: {}; retrying in {}ms", impl->port, errorText(ec), backoff.count());
          break;
        }
        if (ec) {
          failed = Fail(fmt::format("accept tcp :{}: {}", impl->port, errorText(ec)));
          break;
        }
        backoff = std::chrono::milliseconds(0);
        setCloexec(sock.native_handle());
        sock.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Conn>(impl, std::move(sock), peer, impl->next_id++);
        impl->conns.emplace(conn.get(), conn);
        if (!impl->WaitLocked(conn, Waiting::kHead, Clock::now() + impl->limits.head_timeout)) conn->FinishLocked();
      }
    }
    for (auto& conn : start) {
      try {
        std::thread([conn] { conn->Run(); }).detach();
      } catch (const std::exception& e) {
        Logf("http: cannot start a connection thread: {}", e.what());
        conn->finish();
      }
    }
    if (failed) return stopServing(std::move(*failed));
  }
}

void Server::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<std::shared_ptr<Exchange>> ended;
  {
    std::unique_lock lk(impl_->mu);
    impl_->CloseListenerLocked();
    // Idle keep-alive connections have nothing to finish.
    impl_->CloseConnsLocked(/*idle_only=*/true, &ended);
    impl_->cv.wait_until(lk, deadline, [&] { return impl_->conns.empty(); });
    if (!impl_->conns.empty()) {
      impl_->forced = true;
      impl_->CloseConnsLocked(/*idle_only=*/false, &ended);
    }
  }
  Impl::EndExchanges(ended);
}

}  // namespace quorvex::platform::http
