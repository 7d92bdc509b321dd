/*
 * Runs an http::Server on a background thread and sends each request through handle, which records
 * it, picks a route under mu_, then runs that route with the lock released. Routes, records and
 * the stream-body predicate are shared with test threads under mu_. cv_ serves two waiters:
 * WaitFor wakes on new records, and Stop wakes when active_ falls to zero. The free functions
 * build Route closures for canned answers and faults. The destructor calls Stop, so handlers never
 * outlive the object.
 */
#include "fakes/fake_server.h"

#include <atomic>

#include "platform/context.h"

namespace quorvex::fakes {

FakeServer::FakeServer(uint16_t port) {
  // The handler captures this, which is why Stop must join the serve thread and drain active
  // handlers before the object is destroyed.
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::ServerRequest& r) { handle(w, r); });
  // The predicate is read under mu_ because StreamBodies may replace it mid-serve; an unset
  // function counts as false.
  server_->StreamBodies([this](std::string_view method, std::string_view target) {
    std::lock_guard lk(mu_);
    return stream_body_ && stream_body_(method, target);
  });
  // Listening happens before the serve thread starts, so Port() and URL() are usable as soon as
  // the constructor returns; a failed listen aborts the test binary.
  auto st = server_->Listen("127.0.0.1:" + std::to_string(port));
  if (!st) std::abort();
  serve_thread_ = std::thread([this] { (void)server_->Serve(); });
}

FakeServer::~FakeServer() { Stop(); }

void FakeServer::Stop() {
  {
    std::lock_guard lk(mu_);
    // stopped_ makes Stop idempotent, so the destructor's call after an explicit Stop returns at
    // once.
    if (stopped_) return;
    stopped_ = true;
  }
  server_->Shutdown(std::chrono::milliseconds(200));
  if (serve_thread_.joinable()) serve_thread_.join();
  // Handlers run on the server's connection threads and use this object:
  // wait until the last one has left (the shutdown ended their contexts).
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return active_ == 0; });
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

uint16_t FakeServer::Port() const { return server_->Port(); }

void FakeServer::On(std::string method, std::string path, Route route) {
  std::lock_guard lk(mu_);
  // Only an entry of the same kind (exact or prefix) with the same method and path is replaced, so
  // an exact and a prefix route for one path can coexist.
  std::erase_if(routes_, [&](const RouteEntry& e) { return !e.prefix && e.method == method && e.path == path; });
  routes_.push_back({std::move(method), std::move(path), false, std::move(route)});
}

void FakeServer::OnPrefix(std::string method, std::string prefix, Route route) {
  std::lock_guard lk(mu_);
  std::erase_if(routes_, [&](const RouteEntry& e) { return e.prefix && e.method == method && e.path == prefix; });
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(route)});
}

void FakeServer::StreamBodies(std::function<bool(std::string_view method, std::string_view target)> want) {
  std::lock_guard lk(mu_);
  stream_body_ = std::move(want);
}

std::vector<Recorded> FakeServer::Requests() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<Recorded> FakeServer::Requests(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<Recorded> out;
  for (const auto& r : records_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeServer::Count(std::string_view path) const { return Requests(path).size(); }

// The predicate recounts matching records on each wake; handle notifies cv_ on every new record.
bool FakeServer::WaitFor(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& r : records_) c += r.path == path;
    return c >= n;
  });
}

void FakeServer::handle(http::ResponseWriter& w, http::ServerRequest& r) {
  Route route;
  {
    std::lock_guard lk(mu_);
    // Every request is recorded before routing, including ones that end in the 404 below.
    records_.push_back({r.method, r.path, r.raw_query, r.headers, r.body});
    // Counting the handler as active in the same critical section as the record means Stop cannot
    // observe zero while this handler is about to run its route.
    ++active_;
    cv_.notify_all();
    const RouteEntry* best = nullptr;
    // The first exact match in insertion order wins outright, even after a prefix candidate was
    // chosen; otherwise the longest prefix wins, e.g. "/a/b" over "/a" for "/a/b/c", and among
    // equal lengths the earliest one stays.
    for (const auto& e : routes_) {
      if (!e.method.empty() && e.method != r.method) continue;
      if (!e.prefix && e.path == r.path) {
        best = &e;
        break;
      }
      if (e.prefix && r.path.starts_with(e.path) && (!best || best->path.size() < e.path.size())) best = &e;
    }
    // The route is copied out so it runs without mu_, letting it call Requests or On without
    // deadlock.
    if (best) route = best->route;
  }
  if (route) {
    route(w, r);
  } else {
    http::PlainError(w, 404, "404 page not found");
  }
  std::lock_guard lk(mu_);
  --active_;
  cv_.notify_all();
}

Route Respond(int status, std::string body, std::string content_type) {
  return [=](http::ResponseWriter& w, http::ServerRequest&) {
    w.Header().Set("Content-Type", content_type);
    w.WriteHeader(status);
    (void)w.Write(body);
  };
}

Route RespondWith(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  return [=](http::ResponseWriter& w, http::ServerRequest&) {
    for (const auto& [k, v] : headers) w.Header().Set(k, v);
    w.WriteHeader(status);
    (void)w.Write(body);
  };
}

Route Sequence(std::vector<Route> routes) {
  // The counter is shared by every copy of the returned Route and is atomic because connections
  // run concurrently; with three routes, calls 0, 1 and 2 use each in turn and call 5 uses the
  // third.
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  return [=](http::ResponseWriter& w, http::ServerRequest& r) {
    size_t n = calls->fetch_add(1);
    routes[std::min(n, routes.size() - 1)](w, r);
  };
}

Route Stream(std::vector<std::string> pieces, std::chrono::milliseconds gap, std::string content_type) {
  return [=](http::ResponseWriter& w, http::ServerRequest& r) {
    w.Header().Set("Content-Type", content_type);
    w.WriteHeader(200);
    bool first = true;
    for (const auto& p : pieces) {
      // SleepFor returns false once the request context ends, for example at server shutdown, and
      // the stream then stops early.
      if (!first && !r.ctx.SleepFor(gap)) return;
      first = false;
      // A failed flush means the client has gone, so nothing more is written.
      if (!w.WriteFlush(p)) return;
    }
  };
}

Route Endless(int status, std::string head, std::shared_ptr<std::atomic<size_t>> sent, char filler, size_t cap) {
  return [=](http::ResponseWriter& w, http::ServerRequest&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    *sent += head.size();
    if (!w.WriteFlush(head)) return;
    // Each chunk is 64 KiB, so the last one can carry *sent past cap by less than that amount.
    const std::string chunk(64 << 10, filler);
    while (*sent < cap) {
      *sent += chunk.size();
      if (!w.WriteFlush(chunk)) return;
    }
  };
}

Route Hang() {
  // Blocks until the request context ends, either when the client leaves or when Shutdown ends it.
  return [](http::ResponseWriter&, http::ServerRequest& r) { r.ctx.Wait(); };
}

Route Reset() {
  return [](http::ResponseWriter& w, http::ServerRequest&) { w.Abort(true); };
}

Route CloseEOF() {
  return [](http::ResponseWriter& w, http::ServerRequest&) { w.Abort(false); };
}

}  // namespace quorvex::fakes
