// A byte-for-byte pass-through front for the fake coordinator that decodes
// relay uploads as they arrive (its upstream sees only whole bodies). Named
// as HTTP_PROXY it is also a proxy that forwards plain requests (to the fake
// coordinator, whatever host they name) and opens no tunnels, like one that
// allows CONNECT to port 443 only. Thread-safe; the destructor closes every
// socket and joins its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvex::fakes {

class RelayTap {
 public:
  // upstream: "http://127.0.0.1:<port>".
  explicit RelayTap(std::string upstream_url);
  ~RelayTap();
  RelayTap(const RelayTap&) = delete;
  RelayTap& operator=(const RelayTap&) = delete;

  // "http://127.0.0.1:<port>" of the front.
  std::string URL() const;

  // The upload bytes of a request so far, and whether its body has ended.
  std::string Uploaded(std::string_view request_id) const;
  bool UploadEnded(std::string_view request_id) const;
  // In arrival order: "<METHOD> <target>" when a request's head has come
  // (the target as sent: a path, or a proxy's absolute URL; no query),
  // "CONNECT <host:port>" for a refused tunnel, "end <path>" when an
  // upload's body has ended.
  std::vector<std::string> Events() const;

  // From now on the bodies of relay uploads are no longer read once
  // `after` bytes of each have come, like a relay that stopped reading: the
  // node's bytes pile up in the sockets.
  void StallUploads(size_t after = 0);

  // Polls cond until it holds; false after timeout.
  bool Wait(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void acceptLoop();
  void serve(int client);
  bool track(int fd);
  void untrackAndClose(int fd);
  void recordEvent(std::string event);
  void recordUpload(const std::string& id, std::string_view data, bool ended);
  // Returns at once unless the upload is to stall; then when the tap closes.
  void waitUnstalled(const std::string& id) const;

  uint16_t upstream_port_ = 0;
  uint16_t port_ = 0;
  int listen_fd_ = -1;

  mutable std::mutex mu_;
  bool closing_ = false;
  bool stalled_ = false;
  size_t stall_after_ = 0;
  std::set<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> events_;
  struct Upload {
    std::string data;
    bool ended = false;
  };
  std::map<std::string, Upload, std::less<>> uploads_;
  std::thread accept_thread_;
};

}  // namespace quorvex::fakes
