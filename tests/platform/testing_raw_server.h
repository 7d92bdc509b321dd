// A scripted TCP server on 127.0.0.1 for HTTP client tests: every accepted
// connection runs the script on a thread of its own, which reads and writes
// raw bytes (or resets, closes, hangs). Thread-safe; the destructor wakes
// every blocked read and joins the connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvex::testsupport {

// A one-shot signal between a test and a script; waits give up after a
// generous bound so a broken test fails instead of hanging.
class Event {
 public:
  void Notify();
  // True when notified within the bound.
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class RawServer {
 public:
  class Conn {
   public:
    // Reads through the end of the request head ("\r\n\r\n") and returns the
    // head; "" when the peer closed or the server stopped first.
    std::string ReadHead();
    // Reads exactly n body bytes (fewer when the peer closed).
    std::string ReadBody(size_t n);
    // Reads a chunked body through its last chunk and returns it decoded;
    // nullopt when the stream ended first.
    std::optional<std::string> ReadChunked();
    void Send(std::string_view bytes);
    // Ends the connection with a TCP reset (SO_LINGER 0).
    void Reset();
    // Ends the connection cleanly: FIN, then waits for the peer to close.
    void Close();
    // Blocks until the peer closes the connection or the server stops.
    void WaitClosed();

   private:
    friend class RawServer;
    Conn(RawServer* server, int fd, size_t index) : server_(server), fd_(fd), index_(index) {}
    // Reads more bytes into in_; false at the end of the stream.
    bool Fill();
    std::optional<std::string> ReadLine();

    RawServer* server_;
    int fd_;
    size_t index_;
    std::string in_;
  };
  using Script = std::function<void(Conn&)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string URL(std::string_view path = "/") const;
  // The raw bytes each connection received, in the order of acceptance.
  std::vector<std::string> Received() const;

 private:
  void AcceptLoop();
  void Record(size_t index, std::string_view bytes);

  Script script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace quorvex::testsupport
