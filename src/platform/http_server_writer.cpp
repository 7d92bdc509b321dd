// The response writer: frames the answer's head and body itself (length,
// chunked or until the close), says in "Connection" what the server will do
// with the connection, and sends each flush at once; a client that stops
// reading ends the exchange after the write stall.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>

#include "platform/http_server_internal.h"
#include "platform/http_server_util.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace quorvex::platform::http::detail {

namespace {

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

}  // namespace

Status SendAll(int fd, std::vector<std::string_view> pieces, std::chrono::milliseconds stall, bool* timed_out) {
  *timed_out = false;
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  size_t first = 0;
  Clock::time_point until = Clock::now() + stall;
  while (first < pieces.size()) {
    std::array<iovec, 8> iov;
    size_t count = 0;
    for (size_t i = first; i < pieces.size() && count < iov.size(); ++i, ++count) {
      iov[count].iov_base = const_cast<char*>(pieces[i].data());
      iov[count].iov_len = pieces[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      auto left = static_cast<size_t>(n);
      while (left > 0 && left >= pieces[first].size()) left -= pieces[first++].size();
      if (left > 0) pieces[first].remove_prefix(left);
      until = Clock::now() + stall;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoText(errno));
    if (Clock::now() >= until) {
      *timed_out = true;
      return Fail("i/o timeout");
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, millisUntil(until)) < 0 && errno != EINTR) return Fail(errnoText(errno));
  }
  return {};
}

std::string CloseAnswer(int status, std::string_view message, std::string_view always) {
  std::string body(message);
  body.push_back('\n');
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "{}Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), always, body.size(), body);
}

std::string ErrorAnswer(int status, std::string_view always) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      body, always, body.size(), body);
}

Writer::Writer(Conn& conn, std::shared_ptr<Exchange> ex, std::chrono::milliseconds write_stall, EventLog& events,
               uint16_t port, bool head_method, bool http10, bool close)
    : conn_(conn),
      ex_(std::move(ex)),
      write_stall_(write_stall),
      events_(events),
      port_(port),
      head_method_(head_method),
      http10_(http10),
      close_after_(close) {}

void Writer::WriteHeader(int status) {
  std::lock_guard lk(mu_);
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    Logf("http: invalid WriteHeader code {}", status);
    return;
  }
  status_ = status;
}

Status Writer::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  return bufferLocked(data);
}

Status Writer::Flush() {
  std::lock_guard lk(mu_);
  return flushLocked();
}

Status Writer::WriteFlush(std::string_view data) {
  std::lock_guard lk(mu_);
  if (auto st = bufferLocked(data); !st) return st;
  return flushLocked();
}

// The socket stays open (the connection thread owns the descriptor and
// closes it later), so it is only shut or disconnected here.
void Writer::Abort(bool reset) {
  std::lock_guard lk(mu_);
  if (finished_ || aborted_) return;
  aborted_ = true;
  if (!failed_) failed_ = Error("http: connection aborted by the handler");
  buf_.clear();
  conn_.AbortSocket(reset);
}

bool Writer::Finish() {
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

void Writer::FailHandler() {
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
    bool timed_out = false;
    (void)SendAll(conn_.fd(), {kAnswer}, write_stall_, &timed_out);
  }
  finished_ = true;
}

bool Writer::SendProbe() {
  std::lock_guard lk(mu_);
  if (ex_->probed.load()) return true;
  if (http10_ || head_sent_ || finished_ || aborted_ || failed_) return false;
  bool sent = ::send(conn_.fd(), kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
              static_cast<ssize_t>(kContinue.size());
  if (sent) ex_->probed.store(true);
  return sent;
}

Status Writer::usableLocked() {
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

Status Writer::bufferLocked(std::string_view data) {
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
    limit = ParseLength(headers_.Get("Content-Length"));
  }
  if (limit && sent_ + buf_.size() + data.size() > *limit) {
    return Fail("http: wrote more than the declared Content-Length");
  }
  buf_.append(data);
  return {};
}

Status Writer::flushLocked() {
  if (auto st = usableLocked(); !st) return st;
  if (status_ == 0) status_ = 200;
  std::string head;
  if (!head_sent_) head = buildHeadLocked(/*final=*/false);
  return sendLocked(std::move(head), /*last=*/false);
}

// The status line and headers as set, plus the framing header the body needs
// and a "Connection" field that tells what the server does; decides how the
// body is sent. With final, the whole body is in buf_ and goes out with a
// Content-Length.
std::string Writer::buildHeadLocked(bool final) {
  head_sent_ = true;
  std::string h;
  // A FIN that came before the answer but that the hang-up watcher has not
  // taken yet (a busy machine) must not count as leaving once the head is
  // out: the probe goes first, and the watcher then waits for a reset.
  if (!http10_ && !ex_->probed.load()) {
    pollfd p{conn_.fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP)) {
      h = kContinue;
      ex_->probed.store(true);
    }
  }
  std::string_view reason = StatusText(status_);
  h += reason.empty() ? fmt::format("HTTP/1.1 {:03d} status code {}\r\n", status_, status_)
                      : fmt::format("HTTP/1.1 {:03d} {}\r\n", status_, reason);
  std::optional<uint64_t> declared;
  bool te_chunked = false;
  bool te_other = false;
  std::string connection;  // the handler's own, kept while the connection stays
  for (const auto& f : headers_.fields()) {
    // A name or value that could end the head early is never sent.
    if (!ValidHeaderName(f.name) || !ValidHeaderValue(f.value)) {
      Logf("http: dropping invalid response header {:?}", f.name);
      continue;
    }
    if (EqualFoldASCII(f.name, "Content-Length")) {
      auto n = ParseLength(f.value);
      if (!n || declared) continue;
      declared = n;
    } else if (EqualFoldASCII(f.name, "Transfer-Encoding")) {
      (EqualFoldASCII(f.value, "chunked") ? te_chunked : te_other) = true;
    } else if (EqualFoldASCII(f.name, "Connection")) {
      if (HasToken(f.value, "close")) close_after_ = true;
      if (connection.empty()) connection = f.value;
      continue;
    }
    h.append(f.name).append(": ").append(f.value).append("\r\n");
  }

  std::string framing;
  if (!bodyAllowedForStatus(status_)) {
    mode_ = Mode::kNone;
  } else if (head_method_) {
    mode_ = Mode::kNone;
    if (final && !declared && !te_chunked && !te_other && !buf_.empty()) {
      framing = fmt::format("Content-Length: {}\r\n", buf_.size());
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
    framing = fmt::format("Content-Length: {}\r\n", buf_.size());
  } else if (http10_) {
    mode_ = Mode::kUntilClose;
    close_after_ = true;
  } else {
    mode_ = Mode::kChunked;
    framing = "Transfer-Encoding: chunked\r\n";
  }
  // An HTTP/1.0 client keeps the connection only when told so; a closing
  // one is told whatever the handler said.
  if (close_after_) {
    h.append("Connection: close\r\n");
  } else if (http10_) {
    h.append("Connection: keep-alive\r\n");
  } else if (!connection.empty()) {
    h.append("Connection: ").append(connection).append("\r\n");
  }
  h.append(framing);
  h.append("\r\n");
  ex_->head_sent.store(true);
  return h;
}

// Sends head (if any) and the buffered body in one write, framed for the
// chosen mode; last adds the end of a chunked body.
Status Writer::sendLocked(std::string prefix, bool last) {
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
  sent_ += payload.size();
  bool timed_out = false;
  Status st = SendAll(conn_.fd(), {prefix, payload, suffix}, write_stall_, &timed_out);
  buf_.clear();  // only now: payload points into it
  if (!st) {
    failed_ = Error(fmt::format("write tcp {}->{}: write: {}", conn_.local(), conn_.remote(), st.error().message()));
    if (timed_out) {
      // A client that stopped reading is one that left: its handler's
      // cancel paths run, and the connection closes.
      events_.Note(EventLog::kWriteTimeout, port_);
      ex_->End(Gone::kClient);
      conn_.AbortSocket(/*reset=*/false);
    }
    return Fail(*failed_);
  }
  return {};
}

}  // namespace quorvex::platform::http::detail
