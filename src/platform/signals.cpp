/*
 * Routes SIGINT and SIGTERM to subscriber callbacks through a self-pipe. The async handler writes
 * the signal number as one byte into a pipe, and a detached thread started with the Hub singleton
 * reads each byte and calls every subscriber in turn outside the lock. The first subscription
 * installs the handler, and removing the last restores SIG_DFL. Subscription is a move-only handle
 * whose Reset removes its id.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quorvex::platform::signals {
namespace {

// Stays {-1, -1} when pipe2 fails, and no thread is started then.
int g_pipe[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  // errno is restored because the interrupted code may be reading it; the handler does nothing but
  // write.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

// Lives for the whole process (its thread is never joined), so it is
// allocated once and never destroyed.
class Hub {
 public:
  static Hub& Get() {
    // Heap-allocated and never deleted, so the detached thread's this never dangles at exit.
    static Hub* h = new Hub();
    return *h;
  }

  uint64_t Add(std::function<void(int)> fn) {
    std::lock_guard lk(mu_);
    // Ids start at 1, so 0 can mean "no subscription" in a handle and "nothing delivering" in
    // delivering_.
    uint64_t id = next_++;
    subs_.emplace(id, std::move(fn));
    if (subs_.size() == 1) install(true);
    return id;
  }

  void Remove(uint64_t id) {
    std::unique_lock lk(mu_);
    // Waiting here means that once Reset returns, that callback never runs again. The hub thread
    // skips the wait, since waiting on its own delivery would never end.
    if (delivering_ == id && deliver_thread_ != std::this_thread::get_id()) {
      cv_.wait(lk, [&] { return delivering_ != id; });
    }
    if (subs_.erase(id) > 0 && subs_.empty()) install(false);
  }

 private:
  Hub() {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread([this] { loop(); }).detach();
  }

  static void install(bool catching) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = catching ? onSignal : SIG_DFL;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  void loop() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::unique_lock lk(mu_);
      // Deliver to a snapshot of ids: subscribers may come and go meanwhile.
      std::vector<uint64_t> ids;
      for (const auto& [id, _] : subs_) ids.push_back(id);
      for (uint64_t id : ids) {
        auto it = subs_.find(id);
        if (it == subs_.end()) continue;
        // Copied so that a Remove erasing the entry during the unlocked call cannot destroy a
        // running function.
        auto fn = it->second;
        delivering_ = id;
        deliver_thread_ = std::this_thread::get_id();
        lk.unlock();
        fn(b);
        lk.lock();
        delivering_ = 0;
        cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::function<void(int)>> subs_;
  uint64_t next_ = 1;
  uint64_t delivering_ = 0;
  std::thread::id deliver_thread_;
};

}  // namespace

Subscription Subscribe(std::function<void(int)> fn) {
  Subscription s;
  s.id_ = Hub::Get().Add(std::move(fn));
  return s;
}

// A moved-from handle holds id 0, so its destructor removes nothing.
Subscription::Subscription(Subscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Subscription::~Subscription() { Reset(); }

void Subscription::Reset() {
  if (id_ != 0) Hub::Get().Remove(id_);
  id_ = 0;
}

}  // namespace quorvex::platform::signals
