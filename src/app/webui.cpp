#include "app/webui.h"

#include <fmt/core.h>

#include "benchmark/result_file.h"
#include "platform/log.h"

namespace quorvex::app {

namespace http = platform::http;

namespace {

struct Route {
  std::string_view path;
  std::string_view method;
  std::string_view other_method;  // "" when the route takes one method
  void (WebUI::*handler)(http::ResponseWriter&, http::ServerRequest&, App&);
};

// A page elsewhere may still make the browser send requests here: a
// cross-site form or fetch (Origin or Sec-Fetch-Site tell), or a page whose
// host name was rebound to 127.0.0.1 (the Host header tells). Only requests
// that do not change anything may come from another origin, and then the
// browser keeps the answer from that page since no CORS header is sent.
// Another origin includes any other local web server: a page on another
// loopback port could otherwise point the settings elsewhere.
bool changesState(std::string_view method) { return method != "GET" && method != "HEAD"; }

// The page's own origin is the one its browser put in the Host header, whose
// loopback name was checked before: "http://" + Host. Comparing with the
// port the dashboard listens on instead would refuse a page opened through
// a forwarded port (ssh -L), whose Host and Origin carry the forwarded one.
// A second Origin header is not what a browser sends; it is refused rather
// than guessed at.
bool fromOtherSite(const http::ServerRequest& r) {
  const size_t origins = r.headers.Count("Origin");
  if (origins > 1) return true;
  if (origins == 1 && r.headers.Get("Origin") != "http://" + r.host) return true;
  return r.headers.Get("Sec-Fetch-Site") == "cross-site";
}

// A page elsewhere could show the dashboard in an invisible frame over a
// decoy and have the user click its buttons; the requests would then come
// from the dashboard's own page, which the origin rule lets through. So no
// answer may be framed, error answers included. The page itself needs only
// its own files, and inline style attributes in the terms texts.
http::Headers pageHeaders() {
  http::Headers h;
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy",
        "default-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; "
        "form-action 'self'; frame-ancestors 'none'");
  return h;
}

// The checks that need only the head, so that the server answers them before
// it reads a body.
std::optional<http::Refusal> refusedHead(const http::ServerRequest& r) {
  if (!http::IsLoopbackHost(r.host)) return http::Refusal{403, "Forbidden"};
  if (changesState(r.method) && fromOtherSite(r)) return http::Refusal{403, "Forbidden"};
  return std::nullopt;
}

}  // namespace

WebUI::WebUI(Private, const std::shared_ptr<App>& app, WebUIOptions opts) : app_(app), opts_(std::move(opts)) {}

std::shared_ptr<WebUI> NewWebUI(const std::shared_ptr<App>& app, WebUIOptions opts) {
  auto ui = std::make_shared<WebUI>(WebUI::Private(), app, std::move(opts));
  ui->bench_result_ = benchmark::StoredResult();
  return ui;
}

platform::Status WebUI::Start() {
  auto app = app_.lock();
  if (!app) return {};
  if (opts_.files.empty()) {
    return platform::Fail(platform::Error("open assets: file does not exist").Wrap("embed assets"));
  }
  auto listen_addr = config::LoopbackListenAddr(app->Settings().DashboardPort);
  app.reset();
  if (!listen_addr) return platform::Fail(listen_addr.error());
  const std::string addr = std::move(*listen_addr);

  // The server's threads may outlive this record; each request holds it
  // only while it runs. The page only ever sends small settings; four of the
  // largest bodies at once are plenty.
  http::ServerLimits limits;
  limits.max_body = 4 << 20;
  limits.body_budget = http::ServerLimits::BudgetFor(limits.max_body, 4);
  auto server = std::make_shared<http::Server>(
      [weak = weak_from_this()](http::ResponseWriter& w, http::ServerRequest& r) {
        if (auto self = weak.lock()) {
          self->serveHTTP(w, r);
        } else {
          http::PlainError(w, 503, "Service Unavailable");
        }
      },
      limits);
  server->AlwaysSend(pageHeaders());
  server->CheckHeads(refusedHead);
  {
    std::lock_guard lk(server_mu_);
    if (stopped_) return {};
    server_ = server;
  }
  platform::Logf("Dashboard available at http://{}", addr);
  platform::Status st = server->Listen(addr);
  if (st) st = server->Serve();
  if (!st && st.error().Is(http::ErrServerClosed())) return {};
  return st;
}

void WebUI::Stop() {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lk(server_mu_);
    stopped_ = true;
    server = server_;
  }
  if (server) server->Shutdown(opts_.timing.stop_timeout);
}

void WebUI::serveHTTP(http::ResponseWriter& w, http::ServerRequest& r) {
  if (auto refused = refusedHead(r)) return http::PlainError(w, refused->status, refused->message);

  static constexpr Route kRoutes[] = {
      {"/api/status", "GET", "", &WebUI::handleStatus},
      {"/api/config", "POST", "", &WebUI::handleConfig},
      {"/api/mode", "POST", "", &WebUI::handleMode},
      {"/api/check-update", "POST", "", &WebUI::handleCheckUpdate},
      {"/api/logs", "GET", "", &WebUI::handleLogs},
      {"/api/privacy", "GET", "POST", &WebUI::handlePrivacy},
      {"/api/benchmark", "GET", "POST", &WebUI::handleBenchmark},
      {"/api/ollama-status", "GET", "", &WebUI::handleOllamaStatus},
      {"/api/network-status", "GET", "", &WebUI::handleNetworkStatus},
      {"/api/balance", "GET", "", &WebUI::handleBalance},
      {"/api/auth/start", "POST", "", &WebUI::handleAuthStart},
      {"/api/auth/poll", "POST", "", &WebUI::handleAuthPoll},
      {"/api/auth/status", "GET", "", &WebUI::handleAuthStatus},
  };
  for (const Route& route : kRoutes) {
    if (r.path != route.path) continue;
    if (r.method != route.method && (route.other_method.empty() || r.method != route.other_method)) {
      return http::PlainError(w, 405, "Method not allowed");
    }
    auto app = app_.lock();
    if (!app) return http::PlainError(w, 503, "Service Unavailable");
    return (this->*route.handler)(w, r, *app);
  }
  serveFile(w, r);
}

void WebUI::serveFile(http::ResponseWriter& w, const http::ServerRequest& r) const {
  std::string_view name = r.path;
  if (name == "/") name = "/index.html";
  const assets::File* file = name.starts_with('/') ? assets::Find(opts_.files, name.substr(1)) : nullptr;
  if (file == nullptr) return http::PlainError(w, 404, "404 page not found");
  w.Header().Set("Content-Type", assets::ContentType(file->name));
  (void)w.Write(file->data);
}

bool WebUI::fresh(std::chrono::steady_clock::time_point fetched_at) const {
  return std::chrono::steady_clock::now() - fetched_at < opts_.timing.cache_ttl;
}

}  // namespace quorvex::app
