// The waiting room and the accept loop: Serve() runs one epoll over the
// listener, a wake-up descriptor and every connection that has no thread
// (new, idle between requests, sending its request, or lingering after an
// error answer), each with its time-out. It reads requests without waiting,
// checks each head before any of its body is taken, charges what they hold
// on the server's byte budget as they arrive, and hands a request to a thread
// only once it has come whole.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <thread>

#include "platform/http_server_internal.h"
#include "platform/http_server_util.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace quorvex::platform::http {

namespace detail {

void EventLog::Note(Kind kind, uint16_t port) {
  static constexpr std::string_view kText[kKinds] = {
      "503 for requests beyond the number served at once",
      "503 for request bodies beyond the byte budget",
      "request heads that did not come in time",
      "request bodies that did not come in time",
      "answers closed after their client stopped reading",
  };
  uint64_t n;
  {
    std::lock_guard lk(mu_);
    Count& c = counts_[kind];
    ++c.n;
    const auto now = Clock::now();
    if (c.last && now - *c.last < kLogPeriod) return;
    c.last = now;
    n = std::exchange(c.n, 0);
  }
  Logf("http: server on port {}: {} (x{} since the last such line)", port, kText[kind], n);
}

namespace {

// Builds the request from its head; false for a target the server cannot
// serve.
bool requestFromHead(const Parser::value_type& head, ServerRequest* r) {
  r->method = std::string(sv(head.method_string()));
  r->target = std::string(sv(head.target()));
  std::string_view target = r->target;
  std::string_view path_part;
  size_t q = target.find('?');
  if (target.starts_with('/') || target == "*") {
    path_part = target.substr(0, q);
  } else if (size_t sep = target.find("://");
             sep != std::string_view::npos &&
             (EqualFoldASCII(target.substr(0, sep), "http") || EqualFoldASCII(target.substr(0, sep), "https"))) {
    // Absolute form: the path starts after the authority.
    size_t slash = target.find('/', sep + 3);
    path_part = slash == std::string_view::npos || slash > q ? std::string_view("/") : target.substr(slash, q - slash);
  } else {
    return false;
  }
  auto path = Unescape(path_part, false);
  if (!path) return false;
  r->path = std::move(*path);
  if (q != std::string_view::npos) r->raw_query = std::string(target.substr(q + 1));
  for (const auto& f : head) r->headers.Add(sv(f.name_string()), sv(f.value()));
  r->host = r->headers.Get("Host");
  return true;
}

// Only "chunked", alone, is a transfer coding the server reads; anything
// else would leave the body's end unknown.
bool transferCodingReadable(const Parser::value_type& head) {
  int fields = 0;
  bool chunked = false;
  for (const auto& f : head) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    ++fields;
    chunked = EqualFoldASCII(sv(f.value()), "chunked");
  }
  return fields == 0 || (fields == 1 && chunked);
}

void sendContinue(const Conn& c, const Parser& p) {
  const auto& head = p.get();
  if (head.version() >= 11 && EqualFoldASCII(sv(head[bhttp::field::expect]), "100-continue")) {
    [[maybe_unused]] ssize_t n = ::send(c.fd(), kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

// The waiting room's share of the descriptors.
size_t waitingCap(int max_waiting) {
  rlimit lim{};
  uint64_t share = static_cast<uint64_t>(std::max(max_waiting, 1));
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    share = std::min<uint64_t>(share, std::max<uint64_t>(lim.rlim_cur / kDescriptorShare, 16));
  }
  return static_cast<size_t>(share);
}

}  // namespace

}  // namespace detail

using detail::Conn;
using detail::EventLog;
using detail::Waiting;

namespace {

// Runs one connection's step of the room, with mu held: whatever its bytes
// make throw ends that connection alone (with a 400 where one can still be
// sent), never the room's loop. A template, not a std::function: it runs
// for every event the room takes.
template <class Step>
void guardedLocked(Server::Impl& srv, const std::shared_ptr<Conn>& c, Step&& step) {
  try {
    step();
    return;
  } catch (const std::exception& e) {
    Logf("http: connection from {} failed: {}", c->remote(), e.what());
  } catch (...) {
    Logf("http: connection from {} failed", c->remote());
  }
  // A closed connection's descriptor number may be another's already.
  if (c->closed()) return;
  try {
    srv.RefuseLocked(c, detail::ErrorAnswer(400, srv.always_lines));
  } catch (...) {
    c->FinishLocked();
  }
}

}  // namespace

void Server::Impl::WakeLocked() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

void Server::Impl::MaybeTrim(bool wake_room) {
  if (!trim_wanted.load()) return;
  std::unique_lock lk(trim_mu, std::try_to_lock);
  if (!lk.owns_lock()) return;  // another thread trims now
  const auto now = Clock::now();
  if (now.time_since_epoch().count() < trim_not_before.load()) {
    // Too soon after the last one: the room, woken to see it, waits for it
    // (the eventfd needs no lock).
    if (wake_room) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
    return;
  }
  trim_wanted.store(false);
  trim_not_before.store((now + detail::kTrimPeriod).time_since_epoch().count());
  ::malloc_trim(0);
}

bool Server::Impl::ChargeLocked(Conn& c, uint64_t bytes) {
  if (bytes > c.charged) {
    const uint64_t more = bytes - c.charged;
    if (bytes_in_flight + more > limits.body_budget) return false;
    bytes_in_flight += more;
  } else {
    bytes_in_flight -= c.charged - bytes;
    released += c.charged - bytes;
    if (released >= detail::kTrimAfter) {
      released = 0;
      trim_wanted.store(true);
    }
  }
  c.charged = bytes;
  return true;
}

bool Server::Impl::ChargeOrRefuseLocked(const std::shared_ptr<Conn>& c, uint64_t bytes) {
  if (ChargeLocked(*c, bytes)) return true;
  events.Note(EventLog::kBudget, port.load());
  RefuseLocked(c, budget_answer);
  return false;
}

bool Server::Impl::WaitLocked(const std::shared_ptr<Conn>& c, Waiting why, Clock::time_point until) {
  if (epfd < 0 || closing) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = c->id();
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd(), &ev) != 0) return false;
  c->waiting = why;
  c->wait_until = until;
  waiting.emplace(c->id(), c);
  deadlines.emplace(until, c->id());
  while (waiting.size() > waiting_cap) CloseNearestLocked();
  return true;
}

void Server::Impl::RetimeLocked(Conn& c, Waiting why, Clock::time_point until) {
  if (c.waiting == Waiting::kNo) return;
  deadlines.erase({c.wait_until, c.id()});
  c.waiting = why;
  c.wait_until = until;
  deadlines.emplace(until, c.id());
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

void Server::Impl::TimedOutLocked(const std::shared_ptr<Conn>& c) {
  const uint16_t p = port.load();
  if (c->waiting == Waiting::kBody) events.Note(EventLog::kBodyTimeout, p);
  if (c->waiting == Waiting::kHead && (c->parser || !c->in.empty())) events.Note(EventLog::kHeadTimeout, p);
  c->FinishLocked();
}

// The answer goes out at once (it is small enough for the socket's buffer);
// then the connection lingers, dropping what the client still sends.
void Server::Impl::RefuseLocked(const std::shared_ptr<Conn>& c, std::string_view answer) {
  [[maybe_unused]] ssize_t sent = ::send(c->fd(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(c->fd(), SHUT_WR);
  std::string().swap(c->in);
  c->parser.reset();
  c->req.reset();
  c->head_bytes = 0;
  ChargeLocked(*c, 0);
  if (c->peer_fin) return c->FinishLocked();
  const auto until = Clock::now() + detail::kLingerTime;
  if (c->waiting != Waiting::kNo) return RetimeLocked(*c, Waiting::kLinger, until);
  if (!WaitLocked(c, Waiting::kLinger, until)) c->FinishLocked();
}

// New input on a waiting connection: a lingering one drops it; others read
// what has come and go on with their request.
void Server::Impl::ReadableLocked(const std::shared_ptr<Conn>& c, uint32_t events_got,
                                  std::vector<std::shared_ptr<Conn>>* start) {
  if (c->waiting == Waiting::kLinger) {
    std::array<char, detail::kReadPiece> scratch;
    ssize_t got = 0;
    for (int i = 0; i < detail::kReadsPerWake; ++i) {
      got = ::recv(c->fd(), scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (got <= 0) break;
      c->lingered += static_cast<uint64_t>(got);
    }
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
        c->lingered > detail::kLingerMaxBytes) {
      c->FinishLocked();
    }
    return;
  }
  int err = 0;
  const bool had_input = !c->in.empty() || c->parser;
  c->ReadAvailable(detail::kReadsPerWake, &err);
  if (err != 0 || ((events_got & (EPOLLHUP | EPOLLERR)) && c->in.empty() && !c->parser)) return c->FinishLocked();
  if (c->waiting == Waiting::kIdle && !had_input && !c->in.empty()) {
    // The first bytes of a keep-alive request start its head time.
    c->head_deadline = Clock::now() + limits.head_timeout;
    RetimeLocked(*c, Waiting::kHead, c->head_deadline);
  }
  AdvanceLocked(c, start);
}

// Parses what a waiting connection has read: the head first, with its
// checks, then the body; a request that came whole goes to a thread.
void Server::Impl::AdvanceLocked(const std::shared_ptr<Conn>& c, std::vector<std::shared_ptr<Conn>>* start) {
  if (!c->parser && !c->in.empty()) c->NewParser();
  if (!c->parser) {
    if (c->peer_fin) c->FinishLocked();
    return;
  }
  if (!c->head_done) {
    auto ec = c->Feed();
    if (ec == detail::bhttp::error::header_limit) return RefuseLocked(c, detail::ErrorAnswer(431, always_lines));
    if (ec) return RefuseLocked(c, detail::ErrorAnswer(400, always_lines));
    if (!c->parser->is_header_done()) {
      // A head cut short by the client's end: nobody to answer.
      if (c->peer_fin) return c->FinishLocked();
      (void)ChargeOrRefuseLocked(c, c->HeldBytes());
      return;
    }
    c->head_done = true;
    if (!HeadArrivedLocked(c, start)) return;
  }
  // The body: the bytes that came are charged before the body takes them
  // in, and a growth of the body with the old buffer it is copied from,
  // which lives beside the new one until the copy is done.
  const uint64_t have = c->parser->get().body().capacity();
  const uint64_t want = c->BodyCapacityWanted();
  if (!ChargeOrRefuseLocked(c, c->HeldBytes() + (want > have ? want : 0))) return;
  c->ReserveBody(want);
  auto ec = c->Feed();
  if (ec == detail::bhttp::error::body_limit) return RefuseLocked(c, detail::ErrorAnswer(413, always_lines));
  if (ec == detail::bhttp::error::header_limit) return RefuseLocked(c, detail::ErrorAnswer(431, always_lines));
  if (ec) return RefuseLocked(c, detail::ErrorAnswer(400, always_lines));
  // What a chunked body left buffered (a chunk's size line) is known only now.
  if (!ChargeOrRefuseLocked(c, c->HeldBytes())) return;
  if (c->parser->is_done()) return DispatchLocked(c, start);
  // A body cut short by the client's end: nobody to answer.
  if (c->peer_fin) return c->FinishLocked();
  RetimeLocked(*c, Waiting::kBody, std::min(c->body_deadline, Clock::now() + limits.body_stall));
}

// The head has come: the checks that need no body, then either the body is
// awaited here, or (for a streamed body) the request goes to a thread now.
// False when the connection has left the reading (refused or dispatched).
bool Server::Impl::HeadArrivedLocked(const std::shared_ptr<Conn>& c, std::vector<std::shared_ptr<Conn>>* start) {
  const auto& head = c->parser->get();
  if (!detail::transferCodingReadable(head)) {
    RefuseLocked(c, detail::ErrorAnswer(400, always_lines));
    return false;
  }
  c->req.emplace();
  if (!detail::requestFromHead(head, &*c->req)) {
    RefuseLocked(c, detail::ErrorAnswer(400, always_lines));
    return false;
  }
  c->req->remote_addr = c->remote();
  if (head_check) {
    std::optional<Refusal> refused;
    try {
      refused = head_check(*c->req);
    } catch (const std::exception& e) {
      Logf("http: head check failed: {}", e.what());
      refused = Refusal{500, "Internal Server Error"};
    }
    if (refused) {
      RefuseLocked(c, detail::CloseAnswer(refused->status, refused->message, always_lines));
      return false;
    }
  }
  // The head stays charged while its request lasts; nothing of a body is
  // charged before it comes, so a head that promises one and sends nothing
  // holds only its own bytes.
  if (!ChargeOrRefuseLocked(c, c->HeldBytes())) return false;
  if (c->parser->is_done()) return true;  // no body

  const auto now = Clock::now();
  c->body_deadline = now + limits.body_timeout;
  if (stream_body && stream_body(c->req->method, c->req->target)) {
    // A streamed body holds a thread at the client's pace: such threads are
    // at most half the cap, so that a request that came whole (a health
    // check) always finds one.
    if (reading >= std::max(limits.max_active / 2, 1)) {
      events.Note(EventLog::kBusy, port.load());
      RefuseLocked(c, busy_answer);
      return false;
    }
    c->parser->body_limit(limits.max_body);
    c->streamed = true;
    ++reading;
    detail::sendContinue(*c, *c->parser);
    DispatchLocked(c, start);
    return false;
  }
  if (auto len = c->parser->content_length(); len && *len > limits.max_body) {
    RefuseLocked(c, detail::ErrorAnswer(413, always_lines));
    return false;
  }
  c->parser->body_limit(limits.max_body);
  detail::sendContinue(*c, *c->parser);
  RetimeLocked(*c, Waiting::kBody, std::min(c->body_deadline, now + limits.body_stall));
  return true;
}

// A connection whose request can be served leaves the room for a thread of
// its own, or gets the busy answer when the server serves all the requests
// it may.
void Server::Impl::DispatchLocked(const std::shared_ptr<Conn>& c, std::vector<std::shared_ptr<Conn>>* start) {
  if (active < limits.max_active) {
    // Listed first: should that fail, the connection is still the room's.
    start->push_back(c);
    UnwaitLocked(*c);
    ++active;
    c->SetActiveLocked();
    return;
  }
  UnwaitLocked(*c);
  if (c->streamed) {
    --reading;
    c->streamed = false;
  }
  events.Note(EventLog::kBusy, port.load());
  RefuseLocked(c, busy_answer);
}

void Server::Impl::AcceptLocked(bool* paused, Clock::time_point* resume, std::chrono::milliseconds* backoff,
                                std::optional<Status>* failed) {
  for (int k = 0; k < detail::kAcceptBatch; ++k) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: a waiting connection makes room
        // first; with none left, wait and try again rather than give up.
        if ((err == EMFILE || err == ENFILE) && CloseNearestLocked()) continue;
        *backoff = std::min(std::max(*backoff * 2, std::chrono::milliseconds(detail::kAcceptBackoffMin)),
                            std::chrono::milliseconds(detail::kAcceptBackoffMax));
        *paused = true;
        *resume = Clock::now() + *backoff;
        epoll_event ev{};
        ev.data.u64 = detail::kListenID;
        ::epoll_ctl(epfd, EPOLL_CTL_MOD, listen_fd, &ev);
        Logf("http: Accept error: accept tcp {}: {}; retrying in {}ms", port.load(), detail::errnoText(err),
             backoff->count());
        return;
      }
      *failed = Fail(fmt::format("accept tcp :{}: {}", port.load(), detail::errnoText(err)));
      return;
    }
    *backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    std::string local_text = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0
                                 ? detail::sockaddrText(local)
                                 : std::string("?");
    auto conn = std::make_shared<Conn>(shared_from_this(), fd, detail::sockaddrText(peer), std::move(local_text),
                                       next_id++);
    conns.emplace(conn.get(), conn);
    conn->head_deadline = Clock::now() + limits.head_timeout;
    if (!WaitLocked(conn, Waiting::kHead, conn->head_deadline)) conn->FinishLocked();
  }
}

Status Server::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return Fail(fmt::format("http: epoll_create1: {}", detail::errnoText(errno)));
  auto watch = [&](int fd, uint64_t id, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  {
    std::lock_guard lk(impl->mu);
    Status refused;
    if (impl->closing) refused = Fail(ErrServerClosed());
    else if (impl->listen_fd < 0) refused = Fail("http: Server.Serve called before Listen");
    else if (impl->serving) refused = Fail("http: Server already serving");
    // The listener is registered under the lock, so that Shutdown cannot
    // close it (and its number be reused) in between.
    else if (!watch(impl->wake_fd, detail::kWakeID, EPOLLIN) || !watch(impl->listen_fd, detail::kListenID, EPOLLIN)) {
      refused = Fail("http: epoll_ctl failed");
    }
    if (!refused) {
      ::close(epfd);
      return refused;
    }
    impl->serving = true;
    impl->epfd = epfd;
    impl->waiting_cap = detail::waitingCap(impl->limits.max_waiting);
  }
  // Every way out closes the room and the connections still in it.
  auto stopServing = [&](Status st) {
    {
      std::lock_guard lk(impl->mu);
      impl->CloseWaitingLocked();
      impl->pending.clear();
      impl->serving = false;
      impl->epfd = -1;
      ::close(epfd);
    }
    impl->MaybeTrim(/*wake_room=*/false);
    return st;
  };

  std::chrono::milliseconds backoff{0};  // after failed accepts; reset by one that works
  bool paused = false;                   // the listener is left alone until resume
  Clock::time_point resume;
  std::array<epoll_event, detail::kEpollBatch> events;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lk(impl->mu);
      if (!impl->closing) {
        std::optional<Clock::time_point> next;
        if (!impl->deadlines.empty()) next = impl->deadlines.begin()->first;
        if (paused) next = next ? std::min(*next, resume) : resume;
        if (!impl->pending.empty()) next = Clock::now();
        if (impl->trim_wanted.load()) {
          const Clock::time_point trim{Clock::duration(impl->trim_not_before.load())};
          next = next ? std::min(*next, trim) : trim;
        }
        if (next) timeout = detail::millisUntil(*next);
      }
    }
    int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      return stopServing(Fail(fmt::format("http: epoll_wait: {}", detail::errnoText(errno))));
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
      while (!impl->deadlines.empty() && impl->deadlines.begin()->first <= now) {
        std::shared_ptr<Conn> c = impl->waiting.at(impl->deadlines.begin()->second);
        impl->TimedOutLocked(c);
      }

      bool accept_now = false;
      for (int i = 0; i < n; ++i) {
        // Copied out: epoll_event is packed, its members are not aligned.
        const uint64_t id = events[i].data.u64;
        const uint32_t what = events[i].events;
        if (id == detail::kWakeID) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(impl->wake_fd, &count, sizeof count);
        } else if (id == detail::kListenID) {
          accept_now = true;
        } else if (auto it = impl->waiting.find(id); it != impl->waiting.end()) {
          std::shared_ptr<Conn> c = it->second;
          guardedLocked(*impl, c, [&] { impl->ReadableLocked(c, what, &start); });
        }
      }
      // Connections given back with a next request already read.
      for (auto pending = std::exchange(impl->pending, {}); auto& c : pending) {
        if (c->waiting != Waiting::kNo) guardedLocked(*impl, c, [&] { impl->AdvanceLocked(c, &start); });
      }
      if (paused && now >= resume) {
        paused = false;
        watch(impl->listen_fd, detail::kListenID, EPOLLIN);
        accept_now = true;
      }
      if (accept_now && !paused) impl->AcceptLocked(&paused, &resume, &backoff, &failed);
    }
    for (auto& conn : start) {
      try {
        std::thread([conn] { conn->Run(); }).detach();
      } catch (const std::exception& e) {
        Logf("http: cannot start a connection thread: {}", e.what());
        conn->finish();
      }
    }
    impl->MaybeTrim(/*wake_room=*/false);
    if (failed) return stopServing(std::move(*failed));
  }
}

}  // namespace quorvex::platform::http
