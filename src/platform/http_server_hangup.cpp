// The hang-up watcher: one process-wide epoll thread that notices clients
// going away while their handler runs. It never asks for readability, so
// bytes of a pipelined next request neither wake it nor get read.
#include <unistd.h>

#include <array>
#include <thread>

#include "platform/http_server_internal.h"
#include "platform/log.h"

namespace quorvex::platform::http::detail {

HangupWatcher& HangupWatcher::Get() {
  static HangupWatcher* w = new HangupWatcher();
  return *w;
}

HangupWatcher::HangupWatcher() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    Logf("http: epoll_create1 failed (errno {}); client hang-ups go unnoticed until a write fails", errno);
    return;
  }
  std::thread([this] { Loop(); }).detach();
}

bool Exchange::Probe() {
  std::lock_guard lk(probe_mu);
  return writer != nullptr && writer->SendProbe();
}

uint64_t HangupWatcher::Watch(int fd, std::shared_ptr<Exchange> ex, bool watch_fin) {
  // The FIN came with the request: probed at once. A client that cannot be
  // probed (HTTP/1.0) is taken to have only finished sending.
  if (!watch_fin) ex->Probe();
  std::lock_guard lk(mu_);
  if (epfd_ < 0) return 0;
  uint64_t id = next_id_++;
  epoll_event ev{};
  // EPOLLHUP and EPOLLERR are always reported: a reset, or both ways shut.
  ev.events = (watch_fin ? static_cast<uint32_t>(EPOLLRDHUP) : 0u) | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watches_.emplace(id, Entry{fd, std::move(ex)});
  return id;
}

void HangupWatcher::Unwatch(uint64_t id, int fd) {
  if (id == 0) return;
  std::lock_guard lk(mu_);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(id);
}

void HangupWatcher::Loop() {
  std::array<epoll_event, kEpollBatch> events;
  for (;;) {
    int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // Copied out: epoll_event is packed, its members are not aligned.
      const uint64_t id = events[i].data.u64;
      const uint32_t what = events[i].events;
      std::shared_ptr<Exchange> ex;
      int fd;
      {
        std::lock_guard lk(mu_);
        auto it = watches_.find(id);
        if (it == watches_.end()) continue;
        ex = it->second.ex;
        fd = it->second.fd;
      }
      // A FIN before the answer began: a probe tells a client that closed
      // (it answers with a reset) from one that only finished sending. The
      // probe is sent without the watcher's lock, which Unwatch takes. Once
      // the head is out only a probe sent ahead of it counts; head_sent is
      // read first because the writer sets probed before it.
      const bool began = ex->head_sent.load();
      if (!(what & (EPOLLHUP | EPOLLERR)) && (began ? ex->probed.load() : ex->Probe())) {
        std::lock_guard lk(mu_);
        if (watches_.find(id) == watches_.end()) continue;
        epoll_event ev{};
        ev.events = EPOLLONESHOT;
        ev.data.u64 = id;
        if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) continue;
      }
      {
        std::lock_guard lk(mu_);
        if (watches_.erase(id) == 0) continue;
      }
      ex->End(Gone::kClient);
    }
  }
}

}  // namespace quorvex::platform::http::detail
