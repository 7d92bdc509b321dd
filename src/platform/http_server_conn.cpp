// A connection and the reading of its request: the bytes read without
// waiting, Beast's parser fed from them, and the request thread that runs the
// handler once the request is whole (or streams its body to the handler) and
// then gives the connection back to the waiting room.
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <exception>

#include "platform/http_server_internal.h"
#include "platform/http_server_util.h"
#include "platform/log.h"

namespace quorvex::platform::http::detail {

Conn::~Conn() {
  // A connection that never reached FinishLocked (its server state went
  // first) still closes its socket.
  if (!fd_closed_) ::close(fd_);
}

void Conn::AbortSocket(bool reset) {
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

namespace {

// Grows s to exactly that capacity: reserve() would at least double it,
// while a fresh string takes what was asked for (and charged).
void growTo(std::string& s, size_t capacity) {
  if (capacity <= s.capacity()) return;
  std::string grown;
  grown.reserve(capacity);
  grown.append(s);
  s.swap(grown);
}

}  // namespace

void Conn::takeInput(const char* data, size_t n) {
  const size_t need = in.size() + n;
  if (need > in.capacity()) growTo(in, std::max(need, in.capacity() + in.capacity() / 2));
  in.append(data, n);
}

void Conn::fitInput() {
  // Not `in = std::string()`: a short string moved in keeps the old buffer.
  if (in.capacity() > in.size()) in.shrink_to_fit();
}

bool Conn::ReadAvailable(int max_reads, int* err) {
  *err = 0;
  std::array<char, kReadPiece> piece;
  for (int i = 0; i < max_reads; ++i) {
    ssize_t n = ::recv(fd_, piece.data(), piece.size(), MSG_DONTWAIT);
    if (n > 0) {
      // A body that comes fast fills several pieces, and the parser takes
      // them all before the next wait: one buffer for them all.
      if (i == 0 && head_done && in.empty() && static_cast<size_t>(n) == piece.size()) {
        in.reserve(static_cast<size_t>(max_reads) * kReadPiece);
      }
      takeInput(piece.data(), static_cast<size_t>(n));
      if (static_cast<size_t>(n) < piece.size()) return true;
      continue;
    }
    if (n == 0) {
      peer_fin = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    *err = errno;
    return false;
  }
  return true;
}

namespace {

// A chunk's size line that came whole is held to the same length as one
// that is still coming (ChunkLineCheck): its digits (at least those of the
// size), its extensions and its CRLF.
struct ChunkLineLength {
  void operator()(uint64_t size, boost::beast::string_view extensions, boost::system::error_code& ec) const {
    uint64_t digits = 1;
    while (size >>= 4) ++digits;
    if (digits + extensions.size() + 2 > kMaxChunkLine) ec = bhttp::error::bad_chunk_extension;
  }
};
// The parser keeps a reference to it; it holds no state, so one serves all.
ChunkLineLength chunk_line_length;

}  // namespace

void Conn::NewParser() {
  parser.emplace();
  parser->header_limit(kMaxRequestHeader);
  // The head is checked before the body's size is: a refused head gets its
  // own answer, whatever length it declares.
  parser->body_limit(std::numeric_limits<uint64_t>::max());
  parser->eager(false);
  parser->on_chunk_header(chunk_line_length);
}

boost::system::error_code Conn::Feed() {
  boost::system::error_code ec;
  // The input is taken by position and compacted once: a body costs time in
  // proportion to its bytes, however small its chunks.
  size_t pos = 0;
  while (parser && !parser->is_done() && pos < in.size()) {
    const std::string_view rest = std::string_view(in).substr(pos);
    if (at_chunk_line && pos == 0 && rest.size() < kChunkedTailMin && rest.front() == '0') break;
    const bool in_head = !parser->is_header_done();
    size_t used = 0;
    try {
      used = parser->put(boost::asio::buffer(rest.data(), rest.size()), ec);
    } catch (const std::length_error&) {
      // Beast keeps a field's name and value within 64 KiB each and throws
      // for a longer one, in the head as in the trailer.
      ec = bhttp::error::header_limit;
    }
    pos += used;
    if (in_head) head_bytes += used;
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) break;
    // The head's checks come before any of the body is taken.
    if (!head_done && parser->is_header_done()) break;
    if (used == 0) break;
  }
  if (pos > 0) {
    in.erase(0, pos);
    fitInput();
    chunk_line.Reset();
  }
  // The body's reader takes all the chunk data it is given, so what the
  // parser leaves of a chunked body is a line it waits to see the end of.
  at_chunk_line = !ec && head_done && parser && parser->chunked() && !parser->is_done() && !in.empty();
  if (at_chunk_line) {
    const uint64_t trailer_room = kMaxRequestHeader - std::min<uint64_t>(head_bytes, kMaxRequestHeader);
    switch (chunk_line.Judge(in, trailer_room)) {
      case ChunkLineCheck::Verdict::kWait:
        break;
      case ChunkLineCheck::Verdict::kBad:
        ec = bhttp::error::bad_chunk;
        break;
      case ChunkLineCheck::Verdict::kTooLong:
        ec = bhttp::error::header_limit;
        break;
    }
  }
  return ec;
}

ChunkLineCheck::Verdict ChunkLineCheck::Judge(std::string_view rest, uint64_t trailer_room) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (; judged_ < rest.size(); ++judged_) {
    const char c = rest[judged_];
    if (state_ >= State::kTrailer && ++trailer_ > trailer_room) return Verdict::kTooLong;
    if (state_ >= State::kSize && state_ <= State::kLineLF && ++line_ > kMaxChunkLine) return Verdict::kBad;
    switch (state_) {
      case State::kLeadLF:
        if (c != '\n') return Verdict::kBad;
        state_ = State::kSize;
        break;
      case State::kLead:  // the CRLF that ends a chunk's data, or the size
        if (c == '\r') {
          state_ = State::kLeadLF;
          break;
        }
        state_ = State::kSize;
        [[fallthrough]];
      case State::kSize:
        if (hex(c)) {
          // More than 16 digits past the leading zeros cannot fit a size.
          nonzero_ = nonzero_ || c != '0';
          if (nonzero_ && ++digits_ > 16) return Verdict::kBad;
          seen_digit_ = true;
          break;
        }
        if (!seen_digit_) return Verdict::kBad;
        if (c == '\r') state_ = State::kLineLF;
        else if (c == ';' || c == ' ' || c == '\t') state_ = State::kExt;
        else return Verdict::kBad;
        break;
      case State::kExt:  // the parser checks the extensions once the line ends
        if (c == '\n') return Verdict::kBad;
        if (c == '\r') state_ = State::kLineLF;
        break;
      case State::kLineLF:
        if (c != '\n') return Verdict::kBad;
        state_ = nonzero_ ? State::kLineDone : State::kTrailer;
        break;
      case State::kLineDone:
        // A whole size line that the parser has yet to take (it was held
        // back as a possible last chunk): it takes it with the next bytes.
        return Verdict::kWait;
      case State::kTrailer:  // a line of the trailer begins
        if (c == '\n') return Verdict::kBad;
        state_ = c == '\r' ? State::kEndLF : State::kField;
        break;
      case State::kField:
        if (c == '\n') return Verdict::kBad;
        if (c == '\r') state_ = State::kFieldLF;
        break;
      case State::kFieldLF:
        if (c != '\n') return Verdict::kBad;
        state_ = State::kTrailer;
        break;
      case State::kEndLF:
        if (c != '\n') return Verdict::kBad;
        state_ = State::kLineDone;
        break;
    }
  }
  return Verdict::kWait;
}

uint64_t Conn::HeldBytes() const {
  uint64_t held = head_bytes + in.capacity();
  if (parser) held += parser->get().body().capacity();
  return held;
}

uint64_t Conn::BodyCapacityWanted() const {
  const std::string& body = parser->get().body();
  const uint64_t have = body.capacity();
  if (!head_done || parser->is_done() || in.empty()) return have;
  // A chunked body takes at most what is buffered (less its framing), and
  // never more than max_body (the parser refuses a larger one first).
  uint64_t take = in.size();
  uint64_t limit = srv_->limits.max_body;
  if (auto rest = parser->content_length_remaining()) {
    take = std::min<uint64_t>(take, *rest);
    limit = body.size() + *rest;
  }
  const uint64_t need = std::min(body.size() + take, limit);
  if (need <= have) return have;
  const uint64_t grown = std::max(need, std::min(have * kBodyGrowth, limit));
  // Past the last step below the limit the body grows to the limit at once:
  // the growth that reaches it then copies at most that step.
  return grown > limit / kBodyGrowth ? limit : grown;
}

void Conn::ReserveBody(uint64_t capacity) { growTo(parser->get().body(), capacity); }

void Conn::ResetRequest() {
  parser.reset();
  req.reset();
  head_done = false;
  head_bytes = 0;
  streamed = false;
  chunk_line.Reset();
  at_chunk_line = false;
  // A large head or pipelined burst leaves a large buffer behind.
  fitInput();
}

void Conn::finish() {
  {
    std::lock_guard lk(srv_->mu);
    FinishLocked();
  }
  srv_->MaybeTrim();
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
  if (streamed) {
    streamed = false;
    --srv.reading;
  }
  // Whoever finishes the connection holds its reading state.
  std::string().swap(in);
  parser.reset();
  req.reset();
  head_bytes = 0;
  srv.ChargeLocked(*this, 0);
  if (reset_on_close_) {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  srv.conns.erase(this);
  srv.cv.notify_all();
}

void Conn::Run() {
  auto self = shared_from_this();
  bool parked = false;
  try {
    parked = serveRequest();
  } catch (const std::exception& e) {
    Logf("http: connection from {} failed: {}", remote_, e.what());
  } catch (...) {
    Logf("http: connection from {} failed", remote_);
  }
  // A parked connection belongs to the waiting room (and maybe already to
  // another thread): nothing of it is touched here any more.
  if (!parked) finish();
  srv_->MaybeTrim();
}

// Gives the connection back to the waiting room (an idle keep-alive one, or
// one whose next request has begun), so that no thread waits on the client.
// False when the room is closed.
bool Conn::park(Waiting why, std::chrono::milliseconds wait) {
  std::lock_guard lk(srv_->mu);
  if (srv_->closing) return false;
  active_ = false;
  --srv_->active;
  Clock::time_point until = Clock::now() + wait;
  if (!in.empty()) {
    // A pipelined request: its head time runs from now.
    why = Waiting::kHead;
    until = head_deadline = Clock::now() + srv_->limits.head_timeout;
  }
  if (!srv_->WaitLocked(shared_from_this(), why, until)) {
    active_ = true;
    ++srv_->active;
    return false;
  }
  // Its bytes are read already, so no event would bring them to the room.
  if (!in.empty()) srv_->pending.push_back(shared_from_this());
  // The room's wait may end later than this connection's time-out.
  srv_->WakeLocked();
  return true;
}

// The next piece of a streamed body, "" once it has ended. The handler's
// thread waits for the client here, within the body's time limits.
Result<std::string> Conn::readBodyPiece() {
  std::string& got = parser->get().body();
  Clock::time_point stall_until = Clock::now() + srv_->limits.body_stall;
  while (got.empty() && !parser->is_done()) {
    if (auto ec = Feed()) return Fail(fmt::format("http: reading the body: {}", ec.message()));
    if (!got.empty() || parser->is_done()) break;
    int err = 0;
    const size_t before = in.size();
    bool open = ReadAvailable(1, &err);
    if (err) return Fail(fmt::format("http: reading the body: {}", errnoText(err)));
    if (!open && in.size() == before) return Fail("http: reading the body: unexpected EOF");
    if (in.size() > before) {
      stall_until = Clock::now() + srv_->limits.body_stall;
      continue;
    }
    const Clock::time_point until = std::min(stall_until, body_deadline);
    if (Clock::now() >= until) {
      srv_->events.Note(EventLog::kBodyTimeout, srv_->port.load());
      return Fail("http: reading the body: i/o timeout");
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, millisUntil(until)) < 0 && errno != EINTR) {
      return Fail(fmt::format("http: reading the body: {}", errnoText(errno)));
    }
  }
  return std::exchange(got, std::string());
}

// Serves the request that the room handed over; true when the connection
// went back to the room.
bool Conn::serveRequest() {
  const ServerLimits& limits = srv_->limits;
  auto& msg = parser->get();
  const bool http10 = msg.version() < 11;
  const bool close = !msg.keep_alive() || peer_fin;
  bool keep = false;
  bool clean_end = false;
  {
    ServerRequest r = std::move(*req);
    req.reset();
    if (streamed) {
      r.read_body = [this] { return readBodyPiece(); };
    } else {
      r.body = std::move(msg.body());
    }
    auto ex = std::make_shared<Exchange>();
    ex->ctx = Context::Background().WithCancel();
    r.ctx = ex->ctx;
    bool forced;
    const uint16_t port = srv_->port.load();
    {
      std::lock_guard lk(srv_->mu);
      exchange_ = ex;
      forced = srv_->forced;
    }
    if (forced) ex->End(Gone::kForced);
    Writer w(*this, ex, limits.write_stall, srv_->events, port, r.method == "HEAD", http10, close);
    w.Header() = srv_->always;
    // Whatever way this ends (a throw included), the watch ends before the
    // socket is closed and the writer is forgotten before it goes.
    struct Watch {
      int fd;
      Exchange& ex;
      uint64_t id = 0;
      ~Watch() {
        HangupWatcher::Get().Unwatch(id, fd);
        std::lock_guard lk(ex.probe_mu);
        ex.writer = nullptr;
      }
    } watch{fd_, *ex};
    {
      std::lock_guard lk(ex->probe_mu);
      ex->writer = &w;
    }
    // A client that ended its sending with the request may want the answer
    // still: it is probed now, and only a reset tells that it left.
    watch.id = HangupWatcher::Get().Watch(fd_, ex, /*watch_fin=*/!peer_fin);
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
    if (handled) {
      keep = w.Finish();
    } else {
      w.FailHandler();
    }
    // A streamed body the handler left unread would be taken for the next
    // request.
    clean_end = keep && parser->is_done() && ex->gone.load() == static_cast<int>(Gone::kNo);
    std::lock_guard lk(srv_->mu);
    exchange_.reset();
  }
  // The body is gone with the request: its bytes leave the budget.
  {
    std::lock_guard lk(srv_->mu);
    if (streamed) --srv_->reading;
    ResetRequest();
    srv_->ChargeLocked(*this, HeldBytes());
  }
  srv_->MaybeTrim();
  if (!clean_end || close) return false;
  return park(Waiting::kIdle, limits.idle_timeout);
}

}  // namespace quorvex::platform::http::detail
