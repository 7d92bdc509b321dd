// A one-connection TCP server on 127.0.0.1 that sees request bytes as they
// arrive and may answer before the body ends (the platform server reads bodies
// whole). The script runs on its own thread; the destructor joins it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvex::coordinator::testing {

class RawServer {
 public:
  class Conn {
   public:
    explicit Conn(int fd) : fd_(fd) {}
    // Reads until the received bytes contain what, or the peer closes, or
    // 10 s pass; true when found. Everything read stays in received().
    bool ReadUntil(std::string_view what) {
      return ReadWhile([&] { return in_.find(what) == std::string::npos; });
    }
    // Reads until n request heads (each ending in a blank line) arrived,
    // bounded like ReadUntil.
    bool ReadHeads(size_t n) {
      return ReadWhile([&] {
        size_t count = 0;
        for (size_t at = in_.find("\r\n\r\n"); at != std::string::npos; at = in_.find("\r\n\r\n", at + 4)) ++count;
        return count < n;
      });
    }
    void Send(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    }
    // Sends FIN and reads (and drops) whatever still comes, until the peer
    // closes or 10 s pass, so that the peer sees the answer, not a reset.
    void Finish() {
      ::shutdown(fd_, SHUT_WR);
      ReadUntil(std::string_view("\x01\x02never\x03", 8));
    }
    const std::string& received() const { return in_; }

   private:
    template <class More>
    bool ReadWhile(More more) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (more()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
      }
      return true;
    }

    int fd_;
    std::string in_;
  };

  // Serves `conns` connections one after the other.
  explicit RawServer(std::function<void(Conn&)> script, int conns = 1) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, conns, script = std::move(script)] {
      for (int i = 0; i < conns; ++i) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        {
          std::lock_guard lk(mu_);
          conn_fd_ = fd;
        }
        Conn c(fd);
        script(c);
        std::lock_guard lk(mu_);
        ::close(fd);
        conn_fd_ = -1;
      }
    });
  }
  ~RawServer() {
    {
      std::lock_guard lk(mu_);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  int conn_fd_ = -1;
  std::thread thread_;
};

// The data of a chunked body (sizes in hex, CRLF framing), through the
// terminating zero chunk; what cannot be decoded is left out.
inline std::string DecodeChunked(std::string_view raw) {
  std::string out;
  for (;;) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return out;
    size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (size == 0 || raw.size() < size + 2) return out;
    out.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

}  // namespace quorvex::coordinator::testing
