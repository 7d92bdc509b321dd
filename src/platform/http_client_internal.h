// Pieces of the HTTP client shared by its source files and its tests: the
// state of a request-body pipe and the proxy choice. The pipe state is
// thread-safe (its own lock); the proxy functions are pure.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_client.h"

namespace quorvex::platform::http {

// Shared by the writers, the BodyPipe handle and the exchange, so each side
// may go away first. Writers append whole writes to a bounded buffer; the
// exchange copies out whatever is buffered in the curl read callback.
struct BodyPipe::State {
  std::mutex mu;
  std::condition_variable cv;
  // Written and not yet taken: bytes [off, buf.size()) of buf.
  std::string buf;
  size_t off = 0;
  // The exchange found nothing to send and paused: the next write wakes it.
  bool starved = false;
  // Close(): the body ends once the buffered bytes are sent (a write still
  // waiting for room fails).
  bool closed = false;
  // CloseWithError(): the request is aborted with this error.
  std::optional<Error> abort;
  // The exchange is over, and why.
  std::optional<Error> ended;
  bool attached = false;
  // The exchange to wake when bytes or the end arrive; null once it is over.
  CURLM* wake = nullptr;

  // Exchange side. Claim() is false when the pipe already belongs to an
  // exchange; SetWake() names the transfer to wake once it exists.
  bool Claim();
  void SetWake(CURLM* multi);
  // The curl read callback: bytes, 0 at the end of the body,
  // CURL_READFUNC_ABORT or CURL_READFUNC_PAUSE (then *paused is set).
  size_t Take(char* out, size_t n, bool* paused);
  // True when Take would not pause.
  bool Ready();
  // Ends the pipe for the writers; the first reason stays.
  void End(const Error& why);

  void WakeLocked() {
    if (wake != nullptr) curl_multi_wakeup(wake);
  }
  size_t PendingLocked() const { return buf.size() - off; }
};

// The proxy settings of the environment; of each pair, the upper-case name
// wins over the lower-case one.
struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxyEnv FromEnvironment();
};

// The proxy URL for a request to scheme://host:port, or "" for a direct
// connection. host is as written in a URL (IPv6 in brackets); loopback hosts
// are never proxied.
std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host, std::string_view port);

// True for an IP address (as text) that public_only keeps a connection from:
// IsInternalIP, or one of this machine's own; also for what is no address.
bool NotPublicAddress(std::string_view ip);

// For a connection a proxy makes, where the address it reaches is never
// seen here: host (as in a URL, IPv6 in brackets) resolved here, and the
// address to pin the connection to once every address it has passed
// NotPublicAddress. A host that IsInternalHost, any address that is not
// public, or no address at all fails with an error recognised by
// ErrNotPublic(). Waits until deadline or the end of ctx at the most.
Result<std::string> LookupPublic(std::string_view host, const Context& ctx, Clock::time_point deadline);

}  // namespace quorvex::platform::http
