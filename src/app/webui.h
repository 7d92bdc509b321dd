// The local dashboard: the page files and the JSON routes the page uses,
// served on 127.0.0.1 at the dashboard_port setting for the whole run.
// Thread-safe: Start runs on a thread of its own, Stop may come from any
// thread, and every request is handled on its connection's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app/app.h"
#include "app/assets.h"
#include "app/services.h"
#include "benchmark/benchmark.h"
#include "coordinator/client.h"
#include "coordinator/records.h"
#include "platform/error.h"
#include "platform/http_server.h"

namespace quorvex::app {

// The dashboard's durations. Production uses the defaults; tests shrink them.
struct WebUITiming {
  // How long a network summary or a balance answer is reused.
  std::chrono::milliseconds cache_ttl = std::chrono::seconds(30);
  // Whole-request limit of the Ollama check, so a dead Ollama does not hold
  // the page's polls.
  std::chrono::milliseconds ollama_timeout = std::chrono::seconds(3);
  // Whole-request limit of the network summary.
  std::chrono::milliseconds network_timeout = std::chrono::seconds(5);
  // How long Stop lets open requests finish before it cuts them.
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(2);
  // The balance's coordinator client (30 s whole-request limit).
  coordinator::Timing coordinator;
};

// What a dashboard is built from besides its controller.
struct WebUIOptions {
  WebUITiming timing;
  // The page files served at "/" and beside it.
  std::span<const assets::File> files = assets::Embedded();
  // One complete benchmark run; empty: benchmark::Engine::Run.
  std::function<platform::Result<benchmark::Result>(const benchmark::Engine&)> run_benchmark;
};

class WebUI;

// The product's dashboard for a run: the stored benchmark result, when one
// loads, becomes the shown one.
std::shared_ptr<WebUI> NewWebUI(const std::shared_ptr<App>& app, WebUIOptions opts = {});

class WebUI : public Dashboard, public std::enable_shared_from_this<WebUI> {
  struct Private {
    explicit Private() = default;
  };

 public:
  WebUI(Private, const std::shared_ptr<App>& app, WebUIOptions opts);

  // Listens on 127.0.0.1 at the dashboard_port setting of this moment and
  // serves until Stop; returns none then, else the failure (a busy port, or
  // "embed assets: %w" without page files). Call once; after Stop it
  // returns at once.
  platform::Status Start() override;
  // Lets open requests finish for stop_timeout (2 s), then cuts them.
  void Stop() override;

 private:
  friend std::shared_ptr<WebUI> NewWebUI(const std::shared_ptr<App>& app, WebUIOptions opts);
  using Writer = platform::http::ResponseWriter;
  using Request = platform::http::ServerRequest;

  void serveHTTP(Writer& w, Request& r);
  void serveFile(Writer& w, const Request& r) const;

  void handleStatus(Writer& w, Request& r, App& app);
  void handleConfig(Writer& w, Request& r, App& app);
  void handleMode(Writer& w, Request& r, App& app);
  void handleCheckUpdate(Writer& w, Request& r, App& app);
  void handleLogs(Writer& w, Request& r, App& app);
  void handlePrivacy(Writer& w, Request& r, App& app);
  void handleBenchmark(Writer& w, Request& r, App& app);
  void handleOllamaStatus(Writer& w, Request& r, App& app);
  void handleNetworkStatus(Writer& w, Request& r, App& app);
  void handleBalance(Writer& w, Request& r, App& app);
  void handleAuthStart(Writer& w, Request& r, App& app);
  void handleAuthPoll(Writer& w, Request& r, App& app);
  void handleAuthStatus(Writer& w, Request& r, App& app);

  // The background part of a benchmark POST.
  void runBenchmark(const benchmark::Engine& engine);

  // Entries answer only for the coordinator and token they were fetched
  // with, so that a login, logout or settings change never shows another
  // account's figures.
  struct NetworkStatusCache {
    std::string key;
    int64_t nodes_online = 0;
    double total_tps_capacity = 0;
    int64_t total_concurrent_slots = 0;
    std::chrono::steady_clock::time_point fetched_at;
  };
  struct BalanceCache {
    std::string key;
    coordinator::BalanceResponse data;
    std::chrono::steady_clock::time_point fetched_at;
  };
  bool fresh(std::chrono::steady_clock::time_point fetched_at) const;

  const std::weak_ptr<App> app_;  // the controller owns the dashboard
  const WebUIOptions opts_;

  std::mutex server_mu_;  // guards server_ and stopped_
  std::shared_ptr<platform::http::Server> server_;
  bool stopped_ = false;

  // Held across the result file write at the end of a run, else only for
  // field copies.
  std::mutex bench_mu_;  // guards bench_result_ and bench_running_
  std::optional<benchmark::Result> bench_result_;
  bool bench_running_ = false;

  std::mutex network_mu_;  // guards network_cache_
  std::optional<NetworkStatusCache> network_cache_;

  std::mutex balance_mu_;  // guards balance_cache_
  std::optional<BalanceCache> balance_cache_;
};

}  // namespace quorvex::app
