/*
 * Implements the desktop controller: the mode switch, starting and stopping the proxy and
 * compute-node threads, recording their failures, and keeping the settings record, all under one
 * mutex. SetMode stops whatever runs, then startServiceLocked builds fresh services, raises
 * generation_ and hands each service to a detached thread that holds a shared_ptr to the
 * controller. Those threads report back through recordFailure or recordNodeEnd, which drop any
 * report whose stop signal is raised or whose generation is no longer current. Settings edits work
 * on a copy, save it, and install it only after the save, or also after a failed save when the
 * caller asks.
 */
#include "app/app.h"

#include <cctype>
#include <thread>

#include <fmt/core.h>

#include "battery/battery.h"
#include "debug/debug.h"
#include "ollama/models.h"
#include "platform/log.h"

namespace quorvex::app {

using platform::Context;
using platform::Fail;
using platform::Logf;

// A function-local static, built on the first call; every call returns the same object.
const platform::Error& ErrPrivacyRequired() {
  static const platform::Error e = platform::Error::Sentinel("privacy notice must be accepted");
  return e;
}

// Private can only be made inside App, so New is the one way to build a controller, and the
// controller always ends up owned by a shared_ptr, which the service threads' shared_from_this and
// weak_from_this need.
std::shared_ptr<App> App::New(std::string version, config::Config cfg, std::shared_ptr<LogBuffer> logs,
                              std::string initial_mode, Timing timing) {
  return std::make_shared<App>(Private(), std::move(version), std::move(cfg), std::move(logs),
                               std::move(initial_mode), std::move(timing));
}

App::App(Private, std::string version, config::Config cfg, std::shared_ptr<LogBuffer> logs, std::string initial_mode,
         Timing timing)
    : version_(std::move(version)),
      logs_(std::move(logs)),
      initial_mode_(std::move(initial_mode)),
      timing_(std::move(timing)),
      cfg_(std::move(cfg)) {}

void App::SetDashboard(std::shared_ptr<Dashboard> d) {
  std::lock_guard lk(mu_);
  dashboard_ = std::move(d);
}

void App::SetUpdater(std::shared_ptr<UpdaterService> u) {
  std::lock_guard lk(mu_);
  updater_ = std::move(u);
}

void App::SetHeldListener(std::shared_ptr<platform::http::HeldListener> held) {
  std::lock_guard lk(mu_);
  held_listener_ = std::move(held);
}

void App::SetTray(std::shared_ptr<TrayView> t) {
  std::lock_guard lk(mu_);
  tray_ = std::move(t);
}

std::shared_ptr<Dashboard> App::dashboard() const {
  std::lock_guard lk(mu_);
  return dashboard_;
}

std::shared_ptr<UpdaterService> App::updater() const {
  std::lock_guard lk(mu_);
  return updater_;
}

std::unique_lock<std::mutex> App::Lock() { return std::unique_lock(mu_); }

platform::Status App::saveConfigLocked() { return config::Save(cfg_); }

config::Config App::Settings() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

platform::Status App::UpdateSettings(const std::function<platform::Status(config::Config&)>& edit,
                                     IfSaveFails if_save_fails, std::string* running) {
  std::lock_guard lk(mu_);
  // Edits a copy, so a failed edit leaves cfg_ untouched.
  config::Config edited = cfg_;
  if (auto st = edit(edited); !st) return st;
  auto saved = config::Save(edited);
  // With kRollBack a failed save drops the copy; with kKeepInMemory the edit is installed anyway,
  // yet the save error is still returned below and running is left unset.
  if (saved || if_save_fails == IfSaveFails::kKeepInMemory) cfg_ = std::move(edited);
  if (!saved) return saved;
  if (running != nullptr) *running = mode_;
  return {};
}

platform::Status App::SetMode(std::string_view mode) {
  std::lock_guard lk(mu_);
  const bool to_idle = mode.empty() || mode == "idle";
  // Checked before anything stops, so a refused switch leaves the running service as it was.
  if (!to_idle && !cfg_.TermsAcceptedForMode(mode)) return Fail(ErrPrivacyRequired());

  // Every switch, even to the mode already running, tears down the current service first.
  stopServiceLocked();
  if (to_idle) {
    // Only the saved mode is cleared; a failed save is logged and the switch still succeeds.
    cfg_.Mode.clear();
    if (auto st = saveConfigLocked(); !st) Logf("Failed to save config: {}", st.error().message());
    updateTray();
    return {};
  }

  mode_ = mode;
  status_ = "starting";
  err_msg_.clear();
  updateTray();
  // stopServiceLocked resets mode_ to "idle", and setErrorLocked then sets status "error", which
  // is the state a failed start leaves.
  if (auto st = startServiceLocked(mode); !st) {
    stopServiceLocked();
    std::string role(mode);
    // mode cannot be empty here, since an empty mode counts as idle; "serve", for example, becomes
    // the role "Serve" for the log line.
    role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
    setErrorLocked(role, st.error().message());
    return st;
  }
  // Saved only after a successful start, so a failed start keeps the previously saved mode.
  cfg_.Mode = mode;
  if (auto st = saveConfigLocked(); !st) Logf("Failed to save config: {}", st.error().message());
  return {};
}

platform::Status App::startServiceLocked(std::string_view mode) {
  debug::PrintStartupBanner();
  Context stop = Context().WithCancel();
  // Each start gets its own stop signal, which stopServiceLocked cancels; the generation number
  // separates this start's thread reports from those of earlier starts.
  cancel_ = stop;
  const uint64_t generation = ++generation_;

  auto client = coordinator::NewClient(cfg_.CoordinatorURL, cfg_.Token, timing_.coordinator);
  client->Version = version_;
  std::shared_ptr<const coordinator::Client> shared_client = client;

  // The builders capture by reference and run at once below, while cfg_ and the shared client are
  // in scope and the lock is held.
  auto newProxy = [&] {
    auto p = std::make_shared<connect::Proxy>();
    p->ListenAddr = fmt::format("127.0.0.1:{}", cfg_.ListenPort);
    p->Coordinator = shared_client;
    p->Model = cfg_.Model;
    p->OllamaURL = cfg_.OllamaURL;
    p->Held = held_listener_;
    return p;
  };
  auto newServer = [&] {
    auto s = serve::Server::New(shared_client, cfg_.OllamaURL, cfg_.Model, timing_.serve);
    s->AutoUpdate = cfg_.AutoUpdate;
    if (updater_) {
      s->UpdateFn = [u = updater_](const std::string& version) { return u->DoUpdateToVersion(version); };
    }
    // Weak: the node may outlive the controller's hold on it after a stop.
    s->MigrateFn = [w = weak_from_this()](const std::string& model) -> platform::Status {
      auto self = w.lock();
      if (!self) return Fail("application stopped");
      return self->migrateModel(model);
    };
    return s;
  };

  if (mode == "connect") {
    proxy_ = newProxy();
    startProxyThread(proxy_, stop, generation);
    // The lock is held during the pause, so a proxy thread that fails to bind waits in
    // recordFailure; once SetMode releases the lock, it overwrites the "connected" set below with
    // "error".
    std::this_thread::sleep_for(timing_.connect_pause);
    status_ = "connected";
  } else if (mode == "serve") {
    server_ = newServer();
    startNodeThread(server_, stop, generation, false);
    status_ = "serving";
  } else if (mode == "both") {
    proxy_ = newProxy();
    server_ = newServer();
    startProxyThread(proxy_, stop, generation);
    startNodeThread(server_, stop, generation, true);
    std::this_thread::sleep_for(timing_.connect_pause);
    status_ = "connected";
  } else {
    // cancel_ and generation_ were already set; the stopServiceLocked that SetMode calls next
    // cancels that signal.
    return Fail(fmt::format("unknown mode: {}", mode));
  }
  updateTray();
  return {};
}

void App::startProxyThread(std::shared_ptr<connect::Proxy> proxy, Context stop, uint64_t generation) {
  // A port that cannot be one fails as a port in use does, 0 included (the
  // tools are pointed at the port in the settings, not one the system picks).
  auto addr = config::LoopbackListenAddr(cfg_.ListenPort);
  std::thread([self = shared_from_this(), proxy = std::move(proxy), stop, generation, addr] {
    // An invalid port never reaches ListenAndServe; its error is reported through the same failure
    // path as a failed listen.
    platform::Status st = addr ? proxy->ListenAndServe() : platform::Status(platform::Fail(addr.error()));
    if (st) return;
    self->recordFailure(stop, generation, "Connect", st.error().message());
  }).detach();
}

void App::startNodeThread(std::shared_ptr<serve::Server> server, Context stop, uint64_t generation, bool both) {
  std::thread([self = shared_from_this(), server = std::move(server), stop, generation, both] {
    auto st = server->Run(stop);
    // An error after the stop signal was raised is part of a stop, not a failure, and is dropped.
    if (st || stop.Done()) return;
    if (both) {
      // The proxy of both mode keeps serving; the node's failure is only told.
      Logf("Serve mode error: {}", st.error().message());
      self->recordNodeEnd(stop, generation);
      return;
    }
    self->recordFailure(stop, generation, "Serve", st.error().message());
  }).detach();
}

void App::recordFailure(const Context& stop, uint64_t generation, std::string_view role, const std::string& message) {
  std::lock_guard lk(mu_);
  // A thread from an earlier start, or one whose service was stopped, may still finish; its
  // failure must not mark the current service as failed.
  if (stop.Done() || generation != generation_) return;
  setErrorLocked(role, message);
}

void App::setErrorLocked(std::string_view role, const std::string& message) {
  status_ = "error";
  err_msg_ = message;
  // A headless run has no other place that shows it, and the dashboard's
  // status line is gone once the mode changes.
  Logf("{} mode error: {}", role, message);
  updateTray();
  // Runs under the controller lock, so the callback must not call a method that takes that
  // non-recursive mutex again.
  if (on_service_failure_) on_service_failure_();
}

void App::recordNodeEnd(const Context& stop, uint64_t generation) {
  std::lock_guard lk(mu_);
  if (stop.Done() || generation != generation_) return;
  // Only the node part is marked; status stays as it was, since the proxy of "both" mode keeps
  // serving.
  node_ended_ = true;
  if (on_service_failure_) on_service_failure_();
}

bool App::nothingRunsLocked() const {
  if (mode_ == "idle") return true;
  // For "both", an error alone is not enough: a proxy failure while the node still runs
  // (node_ended_ false) returns false, and only once the node has also ended does this return
  // true.
  return status_ == "error" && (mode_ != "both" || node_ended_);
}

void App::stopServiceLocked() {
  if (cancel_) {
    // Cancelling first raises the node's stop before the proxy's graceful shutdown, which may wait
    // up to proxy_shutdown.
    cancel_->Cancel();
    cancel_.reset();
  }
  if (proxy_) {
    proxy_->Shutdown(timing_.proxy_shutdown);
    proxy_.reset();
  }
  // This only drops the controller's reference; the node thread holds its own and ends through the
  // cancelled signal.
  server_.reset();
  node_ended_ = false;
  mode_ = "idle";
  status_ = "idle";
  err_msg_.clear();
}

void App::stopService() {
  std::lock_guard lk(mu_);
  stopServiceLocked();
}

platform::Status App::AcceptTerms(std::string_view mode) {
  return UpdateSettings(
      [mode](config::Config& cfg) {
        // Accepting "both" records both sets of terms; any mode string other than the three names
        // records the privacy notice instead.
        if (mode == "both") {
          cfg.TermsAcceptedUse = true;
          cfg.TermsAcceptedGive = true;
        } else if (mode == "serve") {
          cfg.TermsAcceptedGive = true;
        } else if (mode == "connect") {
          cfg.TermsAcceptedUse = true;
        } else {
          cfg.PrivacyAccepted = true;
        }
        return platform::Status();
      },
      IfSaveFails::kKeepInMemory);
}

platform::Status App::SaveConfig(config::Config cfg) {
  std::string running;
  {
    std::lock_guard lk(mu_);
    // The file is written first; cfg_ changes only when the save succeeded.
    if (auto st = config::Save(cfg); !st) return st;
    running = mode_;
    cfg_ = std::move(cfg);
  }
  // The lock is released before SetMode, which takes the same non-recursive mutex itself; SetMode
  // restarts the running mode so the new settings apply.
  if (running == "idle") return {};
  return SetMode(running);
}

StatusInfo App::Status() {
  std::lock_guard lk(mu_);
  return statusLocked();
}

StatusInfo App::statusLocked() {
  StatusInfo s;
  s.Version = version_;
  s.Mode = mode_;
  s.Status = status_;
  s.Error = err_msg_;
  s.Config = cfg_;
  if (updater_) s.Update = updater_->Info();
  s.BatteryPaused = battery_paused_;
  // A fresh reading on every snapshot, from the test probe when one is set.
  battery::Reading r = timing_.battery_probe ? timing_.battery_probe() : battery::Get();
  s.Battery = BatteryInfo{r.on_battery, r.percent};
  return s;
}

void App::updateTray() {
  // Called with the lock held, since statusLocked reads the guarded fields.
  if (tray_) tray_->Update(statusLocked());
}

platform::Status App::migrateModel(const std::string& model) {
  Logf("Pulling model {} for migration...", model);
  std::string ollama_url;
  {
    // The lock is held only to copy the URL, so the pull below, which may take long, does not
    // block the controller.
    std::lock_guard lk(mu_);
    ollama_url = cfg_.OllamaURL;
  }
  auto progress = [](const std::string& status, int64_t completed, int64_t total) {
    if (total > 0) {
      // Progress is logged only when the total is known; 512 of 2048, for example, gives "25.0%".
      Logf("  {}: {:.1f}%", status, static_cast<double>(completed) / static_cast<double>(total) * 100.0);
    }
  };
  if (auto st = ollama::EnsureModel(ollama_url, model, progress); !st) {
    return Fail(st.error().Wrap(fmt::format("pull model {}", model)));
  }
  {
    std::lock_guard lk(mu_);
    // Only the in-memory record changes; the next save writes it to the file.
    cfg_.Model = model;
  }
  Logf("Model migration to {} complete", model);
  return {};
}

}  // namespace quorvex::app
