// Shared pieces of the proxy tests: a log collector, a proxy serving on its
// own thread, a client that sends one request, and frame builders.
// Each object is used by one test thread (Logs also by the logging threads).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "connect/proxy.h"
#include "platform/http_client.h"
#include "platform/io.h"
#include "platform/log.h"
#include "support/log_capture.h"

namespace quorvex::connect::testing {

namespace http = platform::http;
using namespace std::chrono_literals;

// Collects the process-wide log; outlives every proxy of its test.
using Logs = quorvex::testsupport::LogCapture;

// A port nobody listens on right now.
inline uint16_t freePort() {
  http::Server probe([](http::ResponseWriter&, http::ServerRequest&) {});
  if (!probe.Listen("127.0.0.1:0")) return 0;
  uint16_t port = probe.Port();
  probe.Shutdown(0ms);
  return port;
}

// The client's side of the response: one entry per flushed write, and the
// writes that came after the client had gone.
class RecordingResponse : public http::ResponseWriter {
 public:
  explicit RecordingResponse(platform::Context client) : client_(std::move(client)) {}
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  platform::Status Write(std::string_view) override { return platform::Fail("unbuffered writes only"); }
  platform::Status Flush() override { return {}; }
  platform::Status WriteFlush(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (client_.Done()) {
      ++late_;
      return platform::Fail("client gone");
    }
    writes_.emplace_back(data);
    cv_.notify_all();
    return {};
  }
  void Abort(bool) override {}

  std::vector<std::string> writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  int late() {
    std::lock_guard lk(mu_);
    return late_;
  }
  // Waits until n writes came; false after the timeout.
  bool WaitWrites(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return writes_.size() >= n; });
  }
  bool WaitWrite(std::string_view want, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return std::find(writes_.begin(), writes_.end(), want) != writes_.end(); });
  }

 private:
  platform::Context client_;
  std::mutex mu_;
  std::condition_variable cv_;
  http::Headers headers_;
  std::vector<std::string> writes_;
  int late_ = 0;
};

struct ProxyOptions {
  std::string model = "llama3.1:8b";
  std::string ollama_url;
  std::shared_ptr<const coordinator::Client> coordinator;
  Timing timing;
};

// A proxy serving on its own thread until Stop() or the end of the scope.
class RunningProxy {
 public:
  explicit RunningProxy(ProxyOptions options) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      proxy_ = std::make_shared<Proxy>();
      proxy_->Model = options.model;
      proxy_->OllamaURL = options.ollama_url;
      proxy_->Coordinator = options.coordinator;
      proxy_->timing = options.timing;
      port_ = freePort();
      proxy_->ListenAddr = fmt::format("127.0.0.1:{}", port_);
      std::promise<platform::Status> served;
      result_ = served.get_future();
      thread_ = std::thread(
          [p = proxy_, served = std::move(served)]() mutable { served.set_value(p->ListenAndServe()); });
      if (waitHealthy()) return;
      thread_.join();  // the port was taken meanwhile: try another
    }
    ADD_FAILURE() << "the proxy did not start";
  }
  RunningProxy(std::string model, std::string ollama_url)
      : RunningProxy(ProxyOptions{.model = std::move(model), .ollama_url = std::move(ollama_url)}) {}
  ~RunningProxy() { (void)Stop(); }

  platform::Status Stop(std::chrono::milliseconds deadline = 2s) {
    if (!thread_.joinable()) return {};
    proxy_->Shutdown(deadline);
    thread_.join();
    return result_.get();
  }
  // Drops the Proxy object (after Stop), while its requests may still end.
  void Release() { proxy_.reset(); }

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  uint16_t port() const { return port_; }

 private:
  bool waitHealthy() {
    http::Client client({.timeout = 2s});
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (result_.wait_for(0s) == std::future_status::ready) return false;
      auto r = client.Get(platform::Context(), URL() + "/health");
      if (r && (*r)->status() == 200) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<Proxy> proxy_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::future<platform::Status> result_;
};

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string error;
};

inline Answer send(const std::string& url, std::string method, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Client client({.timeout = 20s});
  http::Request req;
  req.method = std::move(method);
  req.url = url;
  req.body = std::move(body);
  if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  Answer a;
  auto resp = client.Do(platform::Context(), std::move(req));
  if (!resp) {
    a.error = resp.error().message();
    return a;
  }
  a.status = (*resp)->status();
  a.headers = (*resp)->headers();
  auto all = platform::ReadAll(**resp);
  if (all) {
    a.body = *all;
  } else {
    a.error = all.error().message();
  }
  return a;
}

// Reads until `needle` has arrived; false when the stream ended first.
inline bool readUntil(http::Response& r, std::string& got, std::string_view needle) {
  char buf[4096];
  while (got.find(needle) == std::string::npos) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return false;
    got.append(buf, *n);
  }
  return true;
}

inline std::string frame(std::string_view event, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, data);
}

inline std::string errorFrame(std::string_view type, std::string_view message) {
  return frame("error", fmt::format(R"({{"type":"error","error":{{"type":"{}","message":"{}"}}}})", type, message));
}

inline std::string statusFrame(std::string_view phase, std::string_view message, std::string_view extra = "") {
  // Keys in ascending order: message, phase, [position], type.
  return frame("status", fmt::format(R"({{"message":"{}","phase":"{}",{}"type":"status"}})", message, phase, extra));
}

}  // namespace quorvex::connect::testing
