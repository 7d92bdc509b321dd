// The relay download copied into the client's event stream, with the two
// helper threads of one relayed request: the pinger keeps a silent stream
// alive until the relay's first byte, the watcher cancels the request at the
// coordinator when the client leaves. Both end before pipeRelay returns, so
// they may use its locals and the client's response.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connect/proxy_core.h"
#include "connect/relay_frames.h"
#include "platform/log.h"

namespace quorvex::connect {

using platform::Logf;

namespace {

// Which of the two came first: the client leaving or the pipe finishing.
enum class firstEnd : int { kNone, kClientGone, kFinished };

// Fires the finish signal and joins the helper threads on every way out.
class helperThreads {
 public:
  helperThreads(std::atomic<firstEnd>& first_end, const platform::Context& finish)
      : first_end_(first_end), finish_(finish) {}
  ~helperThreads() {
    Finish();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void Start(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  void Finish() {
    firstEnd none = firstEnd::kNone;
    first_end_.compare_exchange_strong(none, firstEnd::kFinished);
    finish_.Cancel();
  }

 private:
  std::atomic<firstEnd>& first_end_;
  platform::Context finish_;
  std::vector<std::thread> threads_;
};

}  // namespace

void proxyCore::pipeRelay(sseWriter& sse, const platform::Context& client_gone,
                          const coordinator::RouteResponse& route, platform::Reader& relay, bool want_status,
                          bool want_thinking, std::string client_model, bool tools_expected) const {
  const std::string& id = route.RequestID;
  // Ends when the client leaves or the pipe finishes, whichever is first.
  // first_end tells which: it is settled before `watch` ends, at the moment
  // it happened rather than when the watcher gets to run.
  const platform::Context watch = platform::Context().WithCancel();
  std::atomic<firstEnd> first_end{firstEnd::kNone};
  const platform::Context::Callback on_gone = client_gone.OnDone([&first_end, watch] {
    firstEnd none = firstEnd::kNone;
    first_end.compare_exchange_strong(none, firstEnd::kClientGone);
    watch.Cancel();
  });
  // Ends at the relay's first byte as well.
  const platform::Context ping_stop = watch.WithCancel();
  std::mutex ping_mu;      // orders the first byte against a ping being written
  bool first_byte = false;  // guarded by ping_mu

  helperThreads helpers(first_end, watch);
  helpers.Start([&, coord = s_.coordinator] {
    watch.Wait();
    if (first_end.load() != firstEnd::kClientGone) return;
    Logf("Client disconnected, cancelling request {}", id);
    if (coord) (void)coord->CancelRequest(id);
  });
  helpers.Start([&, interval = s_.timing.ping_interval] {
    while (ping_stop.SleepFor(interval)) {
      std::lock_guard lk(ping_mu);
      // Checked under the lock: no ping may follow a relayed frame.
      if (first_byte || ping_stop.Done()) return;
      sse.WriteEvent(translate::PingEvent());
    }
  });

  // The frames of one relay read leave together, in one write at the end
  // of that read; none waits for a later read. A client that left gets no
  // more writes; they would only fail.
  std::string batch;
  relayCopier copier(id, want_status, newStreamCompatState(want_thinking, std::move(client_model)),
                     [&batch](std::string_view frame) { batch.append(frame); });
  auto flush = [&] {
    if (!batch.empty() && !client_gone.Done()) sse.WriteRaw(batch);
    batch.clear();
  };

  // One read takes what the transfer received at once.
  char buf[16384];
  std::optional<platform::Error> read_error;
  bool got_bytes = false;
  for (;;) {
    auto n = relay.Read(buf, sizeof buf);
    if (!n) {
      read_error = std::move(n.error());
      break;
    }
    if (*n == 0) break;
    if (!got_bytes) {
      got_bytes = true;
      {
        std::lock_guard lk(ping_mu);
        first_byte = true;
      }
      ping_stop.Cancel();
    }
    bool fed = copier.Feed(std::string_view(buf, *n));
    flush();
    if (sse.Failed()) {
      // A gathered answer that has failed takes nothing more: the node is
      // stopped as for a client that left.
      Logf("Request {}: answer failed, cancelling", id);
      if (s_.coordinator) (void)s_.coordinator->CancelRequest(id);
      return;
    }
    if (!fed) {
      Logf("[ERROR] Request {}: relay buffer exceeded {} bytes, aborting", id, kMaxRelayPending);
      if (!client_gone.Done()) sse.WriteError("server_error", "Relay stream buffer overflow");
      return;  // the helpers end and are joined on the way out
    }
  }

  // A client that left closes the download itself: the read error that
  // follows is that close, not a fault of the relay.
  if (read_error && !client_gone.Done()) Logf("Error reading relay stream: {}", read_error->message());
  copier.Finish();
  flush();
  const streamCompatState& st = copier.state();
  if (!st.sawMessageStop && !client_gone.Done()) {
    // A read error was told above with its cause.
    if (!read_error) Logf("Request {}: upstream stream ended unexpectedly (missing message_stop)", id);
    sse.WriteError("server_error", "Upstream stream ended unexpectedly (missing message_stop)");
  }
  if (tools_expected && st.sawMessageStop && !st.sawToolUse) {
    Logf("[WARN] Request {}: model responded with text only (no tool calls) — model may not support function "
         "calling",
         id);
  }
  helpers.Finish();
  Logf("Request {} completed", id);
}

}  // namespace quorvex::connect
