/*
 * RelayTap is a loopback HTTP proxy in front of an upstream server that records what passes
 * through. An accept thread starts one serve thread per connection. Each serve thread rewrites the
 * request head to "Connection: close", turns a proxy-style URL into a path, and forwards the body
 * as it comes. While doing so it decodes and records relay stream uploads, then copies the
 * upstream answer back. Sockets, threads, uploads, events and the stall setting are shared under
 * mu_. The destructor sets closing_, shuts the sockets down to wake blocked threads, and joins
 * them.
 */
#include "fakes/fake_coordinator_node_ext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>

namespace quorvex::fakes {

namespace {

// Loops because send may write only part of the bytes. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE, and a return of 0 counts as failure so the loop cannot spin.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives; false at the end of the stream or on an error.
bool readSome(int fd, std::string& into) {
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// Compares ASCII case-insensitively; the cast to unsigned char keeps tolower away from negative
// values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A head (through its empty line) with every Connection header replaced by
// "Connection: close", so that each exchange has a connection of its own.
struct Head {
  std::string first_line;
  std::string rewritten;
  // Left unset when the header is absent, and serve() then treats the body as empty.
  std::optional<size_t> content_length;
  bool chunked = false;
};

// Reads header lines up to the first empty line and drops Connection and Keep-Alive. "GET /
// HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n" becomes "GET / HTTP/1.1\r\nHost:
// x\r\nConnection: close\r\n\r\n". A line without a colon keeps its whole text as the name.
Head rewriteHead(std::string_view head) {
  Head h;
  size_t eol = head.find("\r\n");
  h.first_line = std::string(head.substr(0, eol));
  h.rewritten = h.first_line + "\r\n";
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = colon == std::string_view::npos ? "" : trim(line.substr(colon + 1));
    if (iequals(name, "Connection") || iequals(name, "Keep-Alive")) continue;
    // strtoull gives 0 for a value that is not a number.
    if (iequals(name, "Content-Length")) h.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    // A substring test, so "gzip, chunked" also counts as chunked.
    if (iequals(name, "Transfer-Encoding") && value.find("chunked") != std::string_view::npos) h.chunked = true;
    h.rewritten.append(line).append("\r\n");
  }
  h.rewritten += "Connection: close\r\n\r\n";
  return h;
}

// Decodes a chunked body incrementally: Feed() the raw bytes as they come.
class ChunkDecoder {
 public:
  // Appends the data bytes found to out.
  void Feed(std::string_view raw, std::string& out) {
    // Bytes are buffered so that a size line or chunk split across Feed calls is completed on a
    // later call.
    buf_.append(raw);
    for (;;) {
      if (state_ == State::kData) {
        // For "5\r\nhello\r\n0\r\n\r\n", size 5 leads to data "hello". kDataEnd eats the CRLF,
        // size 0 leads to kTrailer, and the empty line leads to kDone.
        size_t n = std::min(remaining_, buf_.size());
        out.append(buf_, 0, n);
        buf_.erase(0, n);
        remaining_ -= n;
        if (remaining_ > 0) return;
        state_ = State::kDataEnd;
        continue;
      }
      if (state_ == State::kDone) return;
      size_t eol = buf_.find("\r\n");
      if (eol == std::string::npos) return;
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      switch (state_) {
        case State::kSize:
          // strtoull stops at the first non-hex character, so chunk extensions after ';' are
          // ignored.
          remaining_ = std::strtoull(line.c_str(), nullptr, 16);
          state_ = remaining_ == 0 ? State::kTrailer : State::kData;
          break;
        case State::kDataEnd:
          state_ = State::kSize;
          break;
        case State::kTrailer:
          // Trailer header lines are skipped until the empty line that ends the body.
          if (line.empty()) state_ = State::kDone;
          break;
        default:
          return;
      }
    }
  }
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state_ = State::kSize;
  size_t remaining_ = 0;
  std::string buf_;
};

}  // namespace

RelayTap::RelayTap(std::string upstream_url) {
  upstream_port_ = static_cast<uint16_t>(std::atoi(upstream_url.substr(upstream_url.rfind(':') + 1).c_str()));
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed port asks the kernel for a free one, read back by getsockname below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, after port_ and the listener are ready.
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

// Under the lock, closing_ is set and every tracked socket is shut down so blocked recv and send
// calls in serve threads return. The listener is then shut down to wake accept. The accept thread
// is joined before threads_ is taken, so no thread is added after the swap.
RelayTap::~RelayTap() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string RelayTap::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RelayTap::Uploaded(std::string_view request_id) const {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(request_id);
  // An unknown id and an empty upload both give ""; UploadEnded tells them apart.
  return it == uploads_.end() ? std::string() : it->second.data;
}

bool RelayTap::UploadEnded(std::string_view request_id) const {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(request_id);
  return it != uploads_.end() && it->second.ended;
}

std::vector<std::string> RelayTap::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

// Once an upload holds at least after decoded bytes, its serve thread stops reading more client
// data until the tap is closing.
void RelayTap::StallUploads(size_t after) {
  std::lock_guard lk(mu_);
  stalled_ = true;
  stall_after_ = after;
}

void RelayTap::waitUnstalled(const std::string& id) const {
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (!stalled_ || (it != uploads_.end() ? it->second.data.size() : 0) < stall_after_) return;
  }
  (void)Wait([this] {
    std::lock_guard lk(mu_);
    return closing_;
  }, std::chrono::hours(1));
}

// Polls cond every 2 ms, returning true as soon as it holds and false once the timeout has passed.
bool RelayTap::Wait(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool RelayTap::track(int fd) {
  std::lock_guard lk(mu_);
  // Refusing after closing_ keeps a socket made during shutdown from escaping the destructor's
  // shutdown pass.
  if (closing_) return false;
  fds_.insert(fd);
  return true;
}

void RelayTap::untrackAndClose(int fd) {
  std::lock_guard lk(mu_);
  // The fd is removed before close under the same lock, so the destructor never shuts down a
  // number already reused.
  fds_.erase(fd);
  ::close(fd);
}

void RelayTap::recordEvent(std::string event) {
  std::lock_guard lk(mu_);
  events_.push_back(std::move(event));
}

void RelayTap::recordUpload(const std::string& id, std::string_view data, bool ended) {
  std::lock_guard lk(mu_);
  Upload& u = uploads_[id];
  u.data.append(data);
  // The end event is pushed only on the first ended call for an id.
  if (ended && !u.ended) {
    u.ended = true;
    events_.push_back("end /v1/relay/" + id + "/stream");
  }
}

void RelayTap::acceptLoop() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    // accept fails once the destructor has shut the listener down, ending the loop.
    if (fd < 0) return;
    std::lock_guard lk(mu_);
    // closing_ is checked under the same lock the destructor holds, so each client fd is either
    // closed here or seen by the destructor.
    if (closing_) {
      ::close(fd);
      return;
    }
    fds_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void RelayTap::serve(int client) {
  int up = -1;
  // Closes both sockets; every exit of serve() goes through it.
  auto done = [&] {
    if (up >= 0) untrackAndClose(up);
    untrackAndClose(client);
  };
  std::string in;
  size_t head_end;
  // Reads until the blank line; bytes after it are the start of the body, kept in rest.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(client, in)) return done();
  }
  Head head = rewriteHead(std::string_view(in).substr(0, head_end + 4));
  std::string rest = in.substr(head_end + 4);

  size_t sp1 = head.first_line.find(' ');
  size_t sp2 = head.first_line.find(' ', sp1 + 1);
  // A malformed request line is dropped without an answer.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return done();
  std::string method = head.first_line.substr(0, sp1);
  std::string target = head.first_line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method == "CONNECT") {
    recordEvent("CONNECT " + target);
    // Tunnels are refused with 403 after being recorded.
    sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return done();
  }
  // A proxy's request names the whole URL; upstream gets the path.
  std::string origin_form = target;
  if (target.starts_with("http://")) {
    size_t slash = target.find('/', std::string_view("http://").size());
    origin_form = slash == std::string::npos ? "/" : target.substr(slash);
    std::string line = method + " " + origin_form + head.first_line.substr(sp2);
    head.rewritten = line + head.rewritten.substr(head.first_line.size());
  }
  std::string path = origin_form.substr(0, origin_form.find('?'));
  std::optional<std::string> upload_id;
  constexpr std::string_view kRelay = "/v1/relay/", kStream = "/stream";
  // "POST /v1/relay/abc/stream" gives the id "abc"; the size test rejects an empty id.
  if (method == "POST" && path.starts_with(kRelay) && path.ends_with(kStream) &&
      path.size() > kRelay.size() + kStream.size()) {
    upload_id = path.substr(kRelay.size(), path.size() - kRelay.size() - kStream.size());
  }
  // The event keeps the target as the client sent it, a full URL for proxy requests, minus the
  // query.
  recordEvent(method + " " + target.substr(0, target.find('?')));

  up = ::socket(AF_INET, SOCK_STREAM, 0);
  // The socket is tracked before connect so the destructor can shut it down while connect or later
  // calls block.
  if (up < 0 || !track(up)) {
    if (up >= 0) ::close(up);
    up = -1;
    return done();
  }
  int one = 1;
  ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(upstream_port_);
  if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return done();
  if (!sendAll(up, head.rewritten)) return done();

  // The body, passed on as it comes.
  if (head.chunked) {
    ChunkDecoder dec;
    std::string piece = std::move(rest);
    for (;;) {
      if (!piece.empty()) {
        if (!sendAll(up, piece)) return done();
        std::string data;
        dec.Feed(piece, data);
        if (upload_id) recordUpload(*upload_id, data, dec.Done());
        piece.clear();
      }
      if (dec.Done()) break;
      // The stall check sits before each further read, so a stalled upload stops taking client
      // bytes.
      if (upload_id) waitUnstalled(*upload_id);
      if (!readSome(client, piece)) return done();
    }
  } else {
    // Without Content-Length no body is read, and bytes beyond the stated length are dropped.
    size_t want = head.content_length.value_or(0);
    std::string piece = std::move(rest);
    for (;;) {
      size_t n = std::min(want, piece.size());
      if (n > 0 && !sendAll(up, std::string_view(piece).substr(0, n))) return done();
      want -= n;
      piece.clear();
      if (want == 0) break;
      if (!readSome(client, piece)) return done();
    }
    // A non-chunked relay upload records only that it ended, with no data.
    if (upload_id) recordUpload(*upload_id, "", true);
  }

  // The answer, with its head rewritten the same way, passed on as it comes.
  std::string out;
  while ((head_end = out.find("\r\n\r\n")) == std::string::npos) {
    // If upstream closes before a full head arrives, whatever came is passed on and the exchange
    // ends.
    if (!readSome(up, out)) {
      sendAll(client, out);
      return done();
    }
  }
  Head answer = rewriteHead(std::string_view(out).substr(0, head_end + 4));
  // The answer's body is not parsed; it is copied until upstream closes.
  if (!sendAll(client, answer.rewritten + out.substr(head_end + 4))) return done();
  for (;;) {
    std::string piece;
    if (!readSome(up, piece)) break;
    if (!sendAll(client, piece)) break;
  }
  ::shutdown(client, SHUT_WR);
  done();
}

}  // namespace quorvex::fakes
