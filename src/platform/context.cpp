/*
 * Keeps each context's state behind one mutex: whether it is done, why, its deadline and its
 * registered callbacks. End marks the state done once, wakes every waiter, and runs the callbacks
 * one at a time with the lock released. It records which callback is running so that Unregister
 * can wait for it. A child ends with its parent through an OnDone callback registered on the
 * parent. Deadlines go to a single detached timer thread, which holds only weak pointers.
 */
#include "platform/context.h"
#include "platform/time.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quorvex::platform {

const Error& ErrCanceled() {
  // The static gives one identity for the whole process, so Is() matches this error through any
  // wraps.
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run by the ending thread, so unregistering can wait.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps the link to the parent alive as long as this child lives.
  Context::Callback parent_link;

  void End(const Error& why);
  uint64_t Register(std::function<void()> fn);
  void Unregister(uint64_t id);
};

void Context::State::End(const Error& why) {
  std::unique_lock lk(mu);
  // Only the first End counts; a later cancel or deadline does not change the reason.
  if (done) return;
  done = true;
  err = why;
  cv.notify_all();
  // The map is checked again on each pass because callbacks may be added or removed while the lock
  // is released. Taking begin() runs them in id order, which is registration order.
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    auto fn = std::move(it->second);
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    callbacks.erase(it);
    // Unlocking lets fn call Register, Unregister or End on this or another state without
    // deadlock.
    lk.unlock();
    fn();
    lk.lock();
    running_id = 0;
    cv.notify_all();
  }
}

uint64_t Context::State::Register(std::function<void()> fn) {
  std::unique_lock lk(mu);
  if (done) {
    lk.unlock();
    // A late registration runs at once and returns id 0, which OnDone treats as nothing to
    // unregister.
    fn();
    return 0;
  }
  uint64_t id = next_id++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::State::Unregister(uint64_t id) {
  std::unique_lock lk(mu);
  // If the erase succeeded, fn never ran and never will, so there is nothing to wait for.
  if (callbacks.erase(id) > 0) return;
  // A callback that drops its own handle would otherwise wait on itself forever.
  if (running_thread == std::this_thread::get_id()) return;
  cv.wait(lk, [&] { return running_id != id; });
}

namespace {

// One thread ends contexts whose deadline passed. It lives for the whole
// process and is never joined, so it is allocated and never destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    // A waiter is woken only when the new entry is earlier than the one the loop is sleeping
    // toward.
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(s));
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        // This wakes on that time or on an earlier Add; the loop then reads the front again.
        cv_.wait_until(lk, when);
        continue;
      }
      auto weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lk.unlock();
      // The lock is released first because End runs callbacks. A context already destroyed is
      // skipped.
      if (auto s = weak.lock()) s->End(ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Context::Context() = default;

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  if (state_) {
    // The parent's deadline is copied, so Deadline() reports the earliest one in the chain.
    child->deadline = Deadline();
    std::weak_ptr<State> weak = child;
    // A raw pointer: the callback only runs inside the parent's End().
    child->parent_link = OnDone([weak, parent = state_.get()] {
      if (auto c = weak.lock()) {
        Error why;
        {
          std::lock_guard lk(parent->mu);
          // The parent has set err before it runs callbacks, so the child ends with the same
          // reason.
          why = parent->err;
        }
        c->End(why);
      }
    });
  }
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  // An inherited earlier deadline stands. For example, with a parent deadline at 5s, asking for
  // 10s returns a child still bound to 5s.
  if (c.state_->deadline && *c.state_->deadline <= deadline) return c;
  c.state_->deadline = deadline;
  // A deadline already past ends the child at once instead of queueing it.
  if (deadline <= Clock::now()) {
    c.state_->End(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, c.state_);
  }
  return c;
}

Context Context::WithTimeout(Duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Context::Cancel() const {
  if (state_) state_->End(ErrCanceled());
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  if (!state_->done) return std::nullopt;
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::SleepFor(Duration d) const {
  const auto until = AddSat(Clock::now(), d);
  if (!state_) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock lk(state_->mu);
  // wait_until returns the predicate's value: true when the context ended, which turns into false
  // here.
  return !state_->cv.wait_until(lk, until, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    // A background context never ends, so this never returns.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

Context::Callback Context::OnDone(std::function<void()> fn) const {
  Callback cb;
  if (!state_) return cb;
  cb.id_ = state_->Register(std::move(fn));
  // With id 0, state_ stays null and Reset does nothing.
  if (cb.id_ != 0) cb.state_ = state_;
  return cb;
}

// Zeroing the source's id keeps its destructor from unregistering the moved callback.
Context::Callback::Callback(Callback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    // Any registration this handle already holds is released before it takes over the other.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Callback::~Callback() { Reset(); }

void Context::Callback::Reset() {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

}  // namespace quorvex::platform
