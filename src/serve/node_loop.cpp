// The node loop: registration, heartbeats with their back-off, directives,
// task acceptance and the shutdown wait.
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "platform/gofmt.h"
#include "platform/log.h"
#include "platform/time.h"
#include "serve/server.h"

namespace quorvex::serve {

using platform::Context;
using platform::Logf;
using platform::Status;
using std::chrono::milliseconds;

// The constructor needs the Private tag, so New is the only way to build a Server. Run relies on
// shared ownership through shared_from_this.
std::shared_ptr<Server> Server::New(std::shared_ptr<const coordinator::Client> coordinator, std::string ollama_url,
                                    std::string model, Timing timing) {
  return std::make_shared<Server>(Private{}, std::move(coordinator), std::move(ollama_url), std::move(model),
                                  std::move(timing));
}

Server::Server(Private, std::shared_ptr<const coordinator::Client> coordinator, std::string ollama_url,
               std::string model, Timing t)
    : Coordinator(std::move(coordinator)),
      OllamaURL(std::move(ollama_url)),
      timing(std::move(t)),
      model_(std::move(model)) {}

// The model and node id are guarded by mu_ because task threads read them, in reportFailure, while
// the loop changes them during migration and re-registration.
std::string Server::Model() const {
  std::lock_guard lk(mu_);
  return model_;
}

void Server::SetModel(std::string model) {
  std::lock_guard lk(mu_);
  model_ = std::move(model);
}

std::string Server::NodeID() const {
  std::lock_guard lk(mu_);
  return node_id_;
}

void Server::setNodeID(std::string id) {
  std::lock_guard lk(mu_);
  node_id_ = std::move(id);
}

namespace {

// What one run shares with its task thread; the thread holds a reference,
// so a run that stopped waiting leaves it valid.
struct RunState {
  // busy is what heartbeats report and what gates new tasks; running counts unfinished task
  // threads for waitIdle.
  std::atomic<bool> busy{false};
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // task threads not yet finished

  void started() {
    std::lock_guard lk(mu);
    ++running;
  }
  void finished() {
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
  // True when no task thread runs any more within d.
  bool waitIdle(milliseconds d) {
    std::unique_lock lk(mu);
    // Returns at once when running is already 0. AddSat keeps a huge grace period from overflowing
    // the deadline.
    return cv.wait_until(lk, platform::AddSat(platform::Clock::now(), d), [&] { return running == 0; });
  }
};

// The failure report of a task: only who, which and why.
void reportFailure(const Server& s, const coordinator::PendingTask& task, const platform::Error& err) {
  Logf("Task {} failed: {}", task.RequestID, err.message());
  coordinator::CompletionReport r;
  r.NodeID = s.NodeID();
  r.RequestID = task.RequestID;
  r.Model = s.Model();
  // Only the error is filled in; the report is sent with a fresh Context, so stop does not cut it
  // short, and its result is ignored.
  r.Error = err.message();
  (void)s.Coordinator->ReportCompletion(Context(), std::move(r));
}

}  // namespace

namespace internal {

class NodeLoop {
 public:
  // ticker_(base) makes the first heartbeat fall one base period after registration.
  NodeLoop(std::shared_ptr<Server> s, const Context& stop, milliseconds base)
      : s_(std::move(s)), stop_(stop), base_(base), current_(base), ticker_(base) {
    announcePeriod(base_);
  }

  Status Run() {
    for (;;) {
      // Only an ended stop reaches the shutdown wait below; a cycle that ends the loop (drain,
      // update) returns without it.
      if (!ticker_.Wait(stop_)) break;
      if (cycle()) return {};
    }
    Logf("Shutting down serve mode");
    // The wait happens only when a task is running; a timed-out grace leaves the detached thread
    // running.
    if (run_->busy.load()) {
      Logf("Waiting up to {} for active task to finish...", platform::FormatDuration(s_->timing.shutdown_grace));
      if (run_->waitIdle(s_->timing.shutdown_grace)) {
        Logf("Active task completed, shutting down cleanly");
      } else {
        Logf("Grace period expired, forcing shutdown");
      }
    }
    return {};
  }

 private:
  bool busy() const { return run_->busy.load(); }

  void announcePeriod(milliseconds p) {
    if (s_->timing.on_heartbeat_period) s_->timing.on_heartbeat_period(p);
  }
  void resetTicker(milliseconds p) {
    current_ = p;
    ticker_.Reset(p);
    announcePeriod(p);
  }

  // One heartbeat and what its answer asks for; true when the loop ends.
  bool cycle() {
    // Heartbeats are not tied to stop: a call once begun runs to its end.
    auto hb = s_->Coordinator->Heartbeat(Context(), s_->NodeID(), busy() ? "busy" : "idle", s_->Model());
    if (!hb) {
      missed(hb.error());
      return false;
    }
    // The first success after misses brings back the base period if back-off had stretched it.
    if (misses_ > 0) {
      if (current_ != base_) resetTicker(base_);
      misses_ = 0;
    }
    if (hb->Directives) {
      const coordinator::Directives& d = *hb->Directives;
      // When idle, Drain ends the loop at once. When busy, draining_ refuses new tasks until the
      // task ends. Update and migration directives in the same answer are skipped while Drain is
      // set.
      if (d.Drain) {
        if (!draining_) Logf("Drain directive received, finishing current task");
        if (!busy()) {
          Logf("No active task, draining complete");
          return true;
        }
        draining_ = true;
        return false;
      }
      if (d.Update && update(*d.Update)) return true;
      // Migration runs only when the target differs from the current model, so a repeated
      // directive after success does nothing.
      if (d.MigrateModel && d.MigrateModel->TargetModel != s_->Model()) migrate(d.MigrateModel->TargetModel);
    }
    // A task is taken only when idle and not draining, so at most one runs at a time.
    if (hb->PendingTask && !busy() && !draining_) accept(*hb->PendingTask);
    if (draining_ && !busy()) {
      // An update that was put off while busy is applied here, once the task has finished.
      if (!pending_update_.empty() && s_->UpdateFn) {
        Logf("Task finished, updating to {}", pending_update_);
        if (auto st = s_->UpdateFn(pending_update_); !st) {
          Logf("Update to {} failed: {}", pending_update_, st.error().message());
        }
      }
      Logf("Drain complete after task finished");
      return true;
    }
    return false;
  }

  // Misses one and two only log; from the third on, each failure re-registers. Example: with a
  // base of 10 s and a max of 60 s, failed re-registrations set periods of 20, 40 and then 60 s.
  void missed(const platform::Error& err) {
    ++misses_;
    if (misses_ == 1) {
      Logf("Heartbeat failed (warning): {}", err.message());
      return;
    }
    if (misses_ == 2) {
      Logf("Heartbeat failed ({} misses, coordinator may be unreachable): {}", misses_, err.message());
      return;
    }
    Logf("Heartbeat failed ({} misses), attempting re-registration", misses_);
    auto reg = s_->Coordinator->RegisterNode(Context(), s_->Model(), s_->Capabilities);
    if (!reg) {
      Logf("Re-registration failed: {}", reg.error().message());
      resetTicker(platform::DoubleCapped(current_, s_->timing.max_heartbeat));
      return;
    }
    // The new answer's interval is not used: the base stays the first one.
    s_->setNodeID(reg->NodeID);
    resetTicker(base_);
    Logf("Re-registered as {}", reg->NodeID);
    misses_ = 0;
  }

  // True when the loop ends.
  bool update(const coordinator::UpdateDirective& u) {
    const std::string& v = u.Version;
    // An optional update without AutoUpdate or UpdateFn logs its notice once and never ends the
    // loop.
    if (!u.Required) {
      if (!s_->AutoUpdate || !s_->UpdateFn) {
        if (!notice_shown_) {
          Logf("Update available: {} (auto-update disabled; update from the tray or dashboard)", v);
          notice_shown_ = true;
        }
        return false;
      }
      // The empty check keeps the notice from repeating on every heartbeat while the update waits
      // for the task.
      if (pending_update_.empty()) Logf("Update available: {} (auto-update enabled)", v);
      if (busy()) {
        pending_update_ = v;
        return false;
      }
      Logf("Node idle, auto-updating to {}", v);
      if (auto st = s_->UpdateFn(v); !st) Logf("Auto-update to {} failed: {}", v, st.error().message());
      // The loop ends whether or not UpdateFn succeeded.
      return true;
    }
    // A required update drains when busy; the draining branch of cycle applies pending_update_
    // later. When idle, the loop ends even without an UpdateFn.
    if (pending_update_.empty()) Logf("Required update to {} \u2014 draining before update", v);
    if (busy()) {
      pending_update_ = v;
      draining_ = true;
      return false;
    }
    if (s_->UpdateFn) {
      Logf("Node idle, updating to {} now", v);
      if (auto st = s_->UpdateFn(v); !st) Logf("Update to {} failed: {}", v, st.error().message());
    }
    return true;
  }

  void migrate(const std::string& target) {
    const std::string model = s_->Model();
    if (!s_->MigrateFn) {
      Logf("Model migration directive received ({} -> {}) but no MigrateFn configured", model, target);
      return;
    }
    if (!draining_) Logf("Model migration directive: {} -> {} \u2014 draining before migration", model, target);
    if (busy()) {
      draining_ = true;
      return;
    }
    Logf("Node idle, migrating to model {}", target);
    // A failed migration leaves draining_ set, so the same cycle refuses tasks and then ends the
    // loop as a completed drain.
    if (auto st = s_->MigrateFn(target); !st) {
      Logf("Model migration to {} failed: {}", target, st.error().message());
      draining_ = true;
      return;
    }
    // The model changes before re-registration, so later heartbeats report the new one. A failed
    // re-registration keeps the old node id and the loop goes on.
    s_->SetModel(target);
    if (auto reg = s_->Coordinator->RegisterNode(Context(), target, s_->Capabilities)) {
      s_->setNodeID(reg->NodeID);
      Logf("Migrated to {}, re-registered as {}", target, reg->NodeID);
    } else {
      Logf("Re-registration after migration failed: {}", reg.error().message());
    }
    draining_ = false;
  }

  void accept(const coordinator::PendingTask& task) {
    // busy is set before the thread exists, so the next heartbeat reports busy and no second task
    // is accepted.
    run_->busy.store(true);
    run_->started();
    Logf("Received task {}", task.RequestID);
    // The captured shared pointers keep the Server and RunState alive when the loop returns while
    // the task still runs.
    auto work = [s = s_, run = run_, stop = stop_, task] {
      if (auto st = s->handleTask(stop, task); !st) reportFailure(*s, task, st.error());
      // Busy first: the shutdown wait must never outlive the busy flag.
      run->busy.store(false);
      run->finished();
    };
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
      reportFailure(*s_, task, platform::Error(fmt::format("start task: {}", e.what())));
      run_->busy.store(false);
      run_->finished();
    }
  }

  std::shared_ptr<Server> s_;
  Context stop_;
  std::shared_ptr<RunState> run_ = std::make_shared<RunState>();
  // Consecutive heartbeat failures since the last success or re-registration.
  int64_t misses_ = 0;
  milliseconds base_;
  // The ticker's present period; back-off grows it, and success or re-registration returns it to
  // base_.
  milliseconds current_;
  platform::Ticker ticker_;
  bool draining_ = false;
  // A version to install once the task ends; empty when none is waiting.
  std::string pending_update_;
  bool notice_shown_ = false;
};

}  // namespace internal

Status Server::Run(const Context& stop) {
  auto self = shared_from_this();
  // The first registration runs to its end even when stop comes meanwhile.
  auto reg = Coordinator->RegisterNode(Context(), Model(), Capabilities);
  if (!reg) return platform::Wrapped(reg.error(), "failed to register");
  setNodeID(reg->NodeID);
  Logf("Registered as {} (heartbeat every {}ms)", reg->NodeID, reg->HeartbeatIntervalMs);
  // A negative interval cannot drive a ticker: it counts as none.
  milliseconds base = reg->HeartbeatIntervalMs > 0 ? milliseconds(reg->HeartbeatIntervalMs) : timing.default_heartbeat;
  // self moves into the loop, which keeps the Server alive for the loop's whole run.
  return internal::NodeLoop(std::move(self), stop, base).Run();
}

}  // namespace quorvex::serve
