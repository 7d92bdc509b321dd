/*
 * Runs a loopback TCP listener whose accept thread gives each accepted connection to the script on
 * a thread of its own, and records every byte read into that connection's slot of received_. A
 * pipe is the stop signal. Every blocking poll, in AcceptLoop and in Conn::Fill, also watches the
 * pipe's read end, so the one byte the destructor writes wakes all of them. That byte is never
 * read, so the end stays readable for every later poll. Conn keeps unread bytes in in_. The Read
 * methods consume from in_ and call Fill only when in_ holds too little.
 */
#include "platform/testing_raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quorvex::testsupport {

void Event::Notify() {
  std::lock_guard lk(mu_);
  set_ = true;
  cv_.notify_all();
}

// The predicate covers spurious wakeups and a Notify that came before the Wait; the result is
// false only when the bound ran out first.
bool Event::Wait(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return set_; });
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left zero, so bind picks a free loopback port and getsockname reads it back into
  // addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once port_ and both descriptors are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  char b = 1;
  (void)!write(stop_pipe_[1], &b, 1);
  // The acceptor is joined first so that conns_ can no longer grow once it is swapped out below.
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    // The swap happens under the lock and the joins outside it, because connection threads still
    // take mu_ in Record and would deadlock otherwise.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  // These close only after every thread is joined, so no poll is left watching a closed
  // descriptor.
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string RawServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawServer::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

void RawServer::Record(size_t index, std::string_view bytes) {
  std::lock_guard lk(mu_);
  // The lock also guards against AcceptLoop's emplace_back reallocating received_ while this
  // append runs.
  received_[index].append(bytes);
}

void RawServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop wins even when a connection is waiting, so none is accepted after the destructor
    // has signalled.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // The slot is added under the same lock as the thread, so Received lists every accepted
    // connection in order, even before its script has read anything.
    size_t index = received_.size();
    received_.emplace_back();
    conns_.emplace_back([this, fd, index] {
      Conn conn(this, fd, index);
      script_(conn);
      // Reset and Close set fd_ to -1, so a script that already ended the connection is not closed
      // twice.
      if (conn.fd_ >= 0) close(conn.fd_);
    });
  }
}

bool RawServer::Conn::Fill() {
  if (fd_ < 0) return false;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_->stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    char buf[16384];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    // Bytes are recorded as they are read, including ones the script never consumes.
    server_->Record(index_, std::string_view(buf, static_cast<size_t>(n)));
    return true;
  }
}

std::string RawServer::Conn::ReadHead() {
  for (;;) {
    // For example, with in_ = "GET / HTTP/1.1\r\nHost: x\r\n\r\nab", the head through the blank
    // line is returned and "ab" stays in in_ for ReadBody.
    auto end = in_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = in_.substr(0, end + 4);
      in_.erase(0, end + 4);
      return head;
    }
    if (!Fill()) return "";
  }
}

std::string RawServer::Conn::ReadBody(size_t n) {
  while (in_.size() < n && Fill()) {
  }
  // Taking the min returns a short body when the peer closed before n bytes arrived.
  std::string body = in_.substr(0, std::min(n, in_.size()));
  in_.erase(0, body.size());
  return body;
}

std::optional<std::string> RawServer::Conn::ReadLine() {
  for (;;) {
    auto end = in_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = in_.substr(0, end);
      in_.erase(0, end + 2);
      return line;
    }
    if (!Fill()) return std::nullopt;
  }
}

std::optional<std::string> RawServer::Conn::ReadChunked() {
  std::string body;
  for (;;) {
    auto size_line = ReadLine();
    if (!size_line) return std::nullopt;
    // The size is read as hex and parsing stops at the first non-hex character, so "1a;ext" gives
    // 26.
    size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
    if (size == 0) {
      // Trailers end with an empty line.
      for (;;) {
        auto line = ReadLine();
        if (!line) return std::nullopt;
        if (line->empty()) return body;
      }
    }
    std::string chunk = ReadBody(size);
    if (chunk.size() != size) return std::nullopt;
    body += chunk;
    auto crlf = ReadLine();
    // Each chunk's data must be followed by an empty line.
    if (!crlf || !crlf->empty()) return std::nullopt;
  }
}

void RawServer::Conn::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE; any
    // error ends the send silently.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawServer::Conn::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close drop unsent data and send RST instead of FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

void RawServer::Conn::Close() {
  if (fd_ < 0) return;
  // A half-close sends FIN while still letting the peer's remaining bytes be read and recorded.
  shutdown(fd_, SHUT_WR);
  // Unread bytes at close() would turn the FIN into a reset.
  while (Fill()) {
  }
  close(fd_);
  fd_ = -1;
}

void RawServer::Conn::WaitClosed() {
  while (Fill()) {
  }
}

}  // namespace quorvex::testsupport
