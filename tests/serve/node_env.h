// A compute node wired to the fakes for the serve tests: the fake coordinator
// behind a relay tap (upload bytes seen as they arrive), a fake Ollama server,
// the captured log, and Run on a thread of its own. Used by one test thread.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/client.h"
#include "support/log_capture.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_coordinator_node_ext.h"
#include "fakes/fake_ollama_chat.h"
#include "fakes/fake_server.h"
#include "platform/json.h"
#include "serve/server.h"

namespace quorvex::serve::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One server-sent event as written into the relay.
struct Frame {
  std::string event;
  std::string data;
};

inline std::vector<Frame> SplitFrames(std::string_view raw) {
  std::vector<Frame> out;
  while (!raw.empty()) {
    size_t end = raw.find("\n\n");
    std::string_view f = raw.substr(0, end);
    Frame fr;
    if (f.starts_with("event: ")) {
      size_t nl = f.find('\n');
      fr.event = std::string(f.substr(7, nl - 7));
      if (nl != std::string_view::npos && f.substr(nl + 1).starts_with("data: ")) {
        fr.data = std::string(f.substr(nl + 7));
      }
    }
    out.push_back(std::move(fr));
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 2);
  }
  return out;
}

inline std::vector<std::string> EventNames(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.event);
  return out;
}

// A consumer's request as the coordinator hands it out; tools_raw "" leaves
// "tools" out.
inline std::string Payload(std::string_view tools_raw = "") {
  std::string out = R"({"model":"consumer-model","max_tokens":64,"stream":true,)"
                    R"("messages":[{"role":"user","content":"hi"}])";
  if (!tools_raw.empty()) out += R"(,"tools":)" + std::string(tools_raw);
  return out + "}";
}

class NodeEnv {
 public:
  // coordinator_url: the coordinator's URL as the node knows it; "" for the
  // tap's (a test that names another host reaches the tap as its proxy).
  explicit NodeEnv(Timing timing = ShortTiming(), std::string coordinator_url = "") {
    coordinator::Timing ct;
    ct.retry_base = milliseconds(1);
    ct.retry_after_unit = milliseconds(1);
    ct.call_timeout = seconds(5);
    if (coordinator_url.empty()) coordinator_url = tap.URL();
    client = coordinator::NewClient(std::move(coordinator_url), "node-token", ct);
    client->Version = "0.9.1";
    timing.on_heartbeat_period = [this](milliseconds p) {
      std::lock_guard lk(mu_);
      periods_.push_back(p);
    };
    server = Server::New(client, ollama_srv.URL(), "node-model", std::move(timing));
  }

  ~NodeEnv() {
    stop.Cancel();
    if (runner_.joinable()) runner_.join();
    // Task threads hold the server; wait for them so that nothing of this
    // test still runs in the next one.
    Eventually([&] { return server.use_count() == 1; });
  }

  // Timers for tests: short, and no ping unless a test asks for them.
  static Timing ShortTiming() {
    Timing t;
    t.default_heartbeat = milliseconds(15);
    t.max_heartbeat = milliseconds(200);
    t.task_deadline = seconds(20);
    t.keep_alive = seconds(20);
    t.shutdown_grace = seconds(10);
    t.tool_check_timeout = seconds(5);
    return t;
  }

  void Start() {
    runner_ = std::thread([this] {
      auto st = server->Run(stop);
      result_.set_value(st);
    });
  }

  // Waits for Run to return (false after the timeout).
  bool WaitEnded(milliseconds timeout = seconds(20)) {
    if (!ended_.valid()) ended_ = result_.get_future().share();
    return ended_.wait_for(timeout) == std::future_status::ready;
  }
  platform::Status Result() {
    EXPECT_TRUE(WaitEnded());
    return ended_.get();
  }
  void Stop() {
    stop.Cancel();
    EXPECT_TRUE(WaitEnded());
  }

  bool Eventually(const std::function<bool()>& cond, milliseconds timeout = seconds(20)) {
    return coord.Wait(cond, timeout);
  }

  std::vector<std::string> Logs() { return log.entries(); }
  bool HasLog(std::string_view line) {
    for (const auto& e : Logs()) {
      if (e == line) return true;
    }
    return false;
  }
  bool WaitLog(std::string_view line) {
    return Eventually([&] { return HasLog(line); });
  }
  // The node's lines after "Registered as ..." (that line excluded; the
  // platform HTTP server's own "http: " lines left out).
  std::vector<std::string> LogsAfterRegistration() {
    auto all = Logs();
    std::vector<std::string> out;
    bool seen = false;
    for (auto& e : all) {
      if (seen && !e.starts_with("http: ")) out.push_back(e);
      if (e.starts_with("Registered as ")) seen = true;
    }
    return out;
  }

  std::vector<milliseconds> Periods() {
    std::lock_guard lk(mu_);
    return periods_;
  }

  size_t HeartbeatCount() { return coord.Heartbeats().size(); }
  // Waits for a heartbeat saying "idle" that comes after the ones so far:
  // from then on the node takes the next offered task.
  bool WaitIdleHeartbeat() {
    size_t from = HeartbeatCount();
    return Eventually([&] {
      auto beats = coord.Heartbeats();
      for (size_t i = from; i < beats.size(); ++i) {
        if (beats[i].status == "idle") return true;
      }
      return false;
    });
  }

  // Waits for n more heartbeats than have come so far.
  bool WaitHeartbeats(size_t n) {
    size_t want = HeartbeatCount() + n;
    return Eventually([&] { return HeartbeatCount() >= want; });
  }

  // Declared first: destroyed last, after every thread that logs.
  quorvex::testsupport::LogCapture log;
  fakes::FakeServer coord_srv;
  fakes::FakeCoordinator coord{coord_srv};
  fakes::RelayTap tap{coord_srv.URL()};
  fakes::FakeServer ollama_srv;
  fakes::FakeOllamaChat chat{ollama_srv};
  std::shared_ptr<coordinator::Client> client;
  std::shared_ptr<Server> server;
  platform::Context stop = platform::Context().WithCancel();

 private:
  std::mutex mu_;
  std::vector<milliseconds> periods_;
  std::promise<platform::Status> result_;
  std::shared_future<platform::Status> ended_;
  std::thread runner_;
};

// The members of a JSON object by key, as raw texts.
inline std::map<std::string, std::string> Members(std::string_view raw) {
  std::map<std::string, std::string> out;
  auto ms = platform::json::ObjectMembers(raw);
  if (!ms) return out;
  for (const auto& m : *ms) out[m.key] = std::string(m.value);
  return out;
}

}  // namespace quorvex::serve::testing
