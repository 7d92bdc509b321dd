// Each exchange owns a curl multi handle with one transfer, pumped on the
// caller's thread inside Do() and Response::Read(); other threads only set
// flags and wake the multi handle (context end, pipe writes).
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/gofmt.h"
#include "platform/http_client_internal.h"
#include "platform/strings.h"

namespace quorvex::platform::http {

namespace {

// Body bytes held for the reader before the download is paused.
constexpr size_t kMaxBuffered = 256 * 1024;
constexpr long kMaxRedirects = 10;
// A dial that hangs gives up after 30 s, also in an exchange without a limit
// of its own: a peer that never answers the handshake is not waited on
// for longer.
constexpr long kConnectTimeoutMs = 30000;
// Upper bound of one wait, so a missed wake-up costs at most this much.
constexpr long kMaxPollMs = 1000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post": the operation that starts a transport error's text
// ("Post \"<url>\": ..."), which users and logs read in that form.
std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + ToLowerASCII(method.substr(1));
}

// The URL with its password, if any, replaced by "***".
std::string redactURL(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "***";
  out += url.substr(auth_start + at);
  return out;
}

std::string strerrorText(long err) {
  char buf[256];
  return strerror_r(static_cast<int>(err), buf, sizeof buf);
}

std::string hostPort(const char* ip, long port) {
  if (ip == nullptr || *ip == '\0') return "";
  if (std::strchr(ip, ':') != nullptr) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// The host part of an absolute URL, brackets removed.
std::string hostOf(const char* url) {
  std::string host;
  if (url == nullptr) return host;
  CURLU* u = curl_url();
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The scheme (lower case), host (as in the URL, IPv6 in brackets) and port
// (the scheme's default when none is written) of an absolute URL.
struct urlParts {
  std::string scheme, host, port;
  bool operator==(const urlParts&) const = default;
};

CURLUcode splitURL(const std::string& url, urlParts* out) {
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* part = nullptr;
  if (uc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out->scheme = ToLowerASCII(part);
    curl_free(part);
  }
  if (uc == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out->host = part;
    curl_free(part);
  }
  if (uc == CURLUE_OK && curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out->port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  return uc;
}

// A proxy that forwards plain requests itself (http and https proxies);
// through the others (socks) every connection is a tunnel.
bool forwardsRequests(std::string_view proxy) {
  std::string scheme = ToLowerASCII(proxy.substr(0, proxy.find("://")));
  return scheme == "http" || scheme == "https";
}

// ref (a Location value) made absolute against base, the way curl resolves
// a redirect; "" when either is no URL.
std::string resolveURL(const char* base, const std::string& ref) {
  constexpr unsigned int kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  std::string out;
  CURLU* u = curl_url();
  char* full = nullptr;
  if (base != nullptr && curl_url_set(u, CURLUPART_URL, base, kFlags) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), kFlags) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

// "unexpected EOF", recognised as ErrEOF().
Error unexpectedEOF() { return Error::WithCause("unexpected EOF", ErrEOF()); }

// text, recognised as ErrConnRefused() or ErrConnReset() when os says so.
Error withErrnoIdentity(std::string text, long os) {
  if (os == ECONNREFUSED) return Error::WithCause(std::move(text), ErrConnRefused());
  if (os == ECONNRESET) return Error::WithCause(std::move(text), ErrConnReset());
  return Error(std::move(text));
}

}  // namespace

const Error& ErrNotPublic() {
  static const Error e = Error::Sentinel("not a public address");
  return e;
}

const Error& ErrConnRefused() {
  static const Error e = Error::Sentinel("connection refused");
  return e;
}

const Error& ErrConnReset() {
  static const Error e = Error::Sentinel("connection reset by peer");
  return e;
}

const Error& ErrServerStatus() {
  static const Error e = Error::Sentinel("server error status");
  return e;
}

Error StatusError(std::string_view prefix, Response& resp) {
  std::string body = ReadErrorBody(resp);
  resp.Close();
  std::string text = fmt::format("{}: status {}: {}", prefix, resp.status(), body);
  if (resp.status() >= 500) return Error::WithCause(std::move(text), ErrServerStatus());
  return Error(std::move(text));
}

// Idle transfers of one client. The connections of a finished transfer stay
// in its multi handle's cache, so the next exchange that takes the handle
// finds its connection warm. A handle belongs to one exchange at a time.
struct Client::Pool {
  // Idle handles kept; more are closed with their connections.
  static constexpr size_t kMaxIdle = 4;

  std::mutex mu;
  std::vector<CURLM*> idle;  // guarded by mu

  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  CURLM* Take() {
    std::lock_guard lk(mu);
    if (idle.empty()) return nullptr;
    CURLM* m = idle.back();
    idle.pop_back();
    return m;
  }
  void Put(CURLM* m) {
    {
      std::lock_guard lk(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

struct Response::Impl {
  // "Post \"<url>\"": the front of errors that end Do().
  std::string prefix;
  // What curl sends from when the body is not piped.
  std::string body;
  std::shared_ptr<BodyPipe::State> pipe;
  std::string proxy;
  std::optional<Clock::time_point> timeout_at;
  std::function<Status(const std::string&)> redirect_check;
  // Why redirect_check stopped the exchange.
  std::optional<Error> redirect_refused;
  std::function<bool(const std::string&)> public_only;
  // The URL the next connection is for: the request's, then each redirect's.
  std::string target;
  // The last connection that public_only refused.
  std::optional<Error> dial_refused;
  // Through a proxy with public_only: where each checked host:port is to be
  // reached (curl reads the list whenever it opens a connection, so a pin
  // added for a redirect holds for its hop), and that the proxy is asked for
  // tunnels, so that it is handed the checked address and not the name.
  curl_slist* connect_to = nullptr;
  bool tunnel = false;
  // A redirect that public_only covers, met by a transfer whose proxy
  // forwards its requests (it cannot become a tunnel midway): the transfer
  // ends there and Do() goes on with a pinned, tunnelled one of its own.
  struct Rehop {
    std::string url;
    int status = 0;
    long followed = 0;  // redirects this transfer followed before it
  };
  std::optional<Rehop> rehop;
  long max_redirects = kMaxRedirects;
  Context ctx;
  std::atomic<bool> ctx_done{false};
  Context::Callback on_done;

  // Where the multi handle goes back when the transfer ended cleanly.
  std::shared_ptr<Client::Pool> pool;
  bool completed = false;  // the transfer ran to its end
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool send_paused = false;
  bool recv_paused = false;
  // The address of the last connection attempt, for dial errors.
  std::string last_dial;

  // The head being received; redirects and interim answers replace it.
  int pending_status = 0;
  std::vector<Headers::Field> pending_fields;
  bool pending_location = false;
  bool head_done = false;
  // head_done for the context callback, which runs on another thread.
  std::atomic<bool> head_seen{false};
  int status = 0;
  Headers headers;

  std::string buf;
  size_t buf_pos = 0;

  // The transfer is over and the curl handles are gone.
  bool over = false;
  std::optional<Error> err;
  bool closed = false;

  ~Impl() { Finish(std::nullopt); }

  Status Start(const std::string& method, const std::string& url, const Headers& req_headers);
  // True when the connection for url goes through the proxy and public_only
  // asks for a public address.
  bool GuardedViaProxy(const std::string& url) const {
    return !proxy.empty() && public_only && public_only(url);
  }
  // Resolves the host of url here, checks it, and pins its connection to
  // the address checked.
  Status Pin(const std::string& url);
  template <class Ready>
  void Pump(Ready ready);
  void CollectDone();
  void Finish(std::optional<Error> e);
  void TakeHead();
  // False when redirect_check refuses the redirect the pending head names.
  bool RedirectAllowed();
  // The error as the current phase reports it: before the head with the
  // request prefix, after it bare (a body reader's caller already knows
  // which request it reads).
  Error Phased(const Error& e) const { return head_done ? e : e.Wrap(prefix); }
  Error CurlError(CURLcode rc);
  long PauseBits() const { return (recv_paused ? CURLPAUSE_RECV : 0) | (send_paused ? CURLPAUSE_SEND : 0); }
  void ResumeDownload() {
    if (recv_paused && easy != nullptr) {
      recv_paused = false;
      curl_easy_pause(easy, static_cast<int>(PauseBits()));
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnUpload(char* data, size_t size, size_t n, void* self);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
};

Status Response::Impl::Start(const std::string& method, const std::string& url, const Headers& req_headers) {
  if (pool) multi = pool->Take();
  if (multi == nullptr) multi = curl_multi_init();
  easy = curl_easy_init();
  if (multi == nullptr || easy == nullptr) return Fail("http: cannot create a transfer");

  bool has_body = pipe || !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  for (const auto& f : req_headers.fields()) {
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // curl's own defaults, which peers are not sent: only the headers the
  // caller set go out.
  if (!req_headers.Has("Accept")) header_list = curl_slist_append(header_list, "Accept:");
  if (!req_headers.Has("Expect")) header_list = curl_slist_append(header_list, "Expect:");
  if (has_body && !req_headers.Has("Content-Type")) header_list = curl_slist_append(header_list, "Content-Type:");
  if (pipe && !req_headers.Has("Transfer-Encoding")) {
    header_list = curl_slist_append(header_list, "Transfer-Encoding: chunked");
  }

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Ending a transfer during a name lookup leaves the lookup thread to
  // finish alone instead of waiting for it, so a cancel is not held up.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // Explicit, so curl never consults the environment on its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  if (connect_to != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  if (tunnel) curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (pipe) {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::OnUpload);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Fail("http: cannot start a transfer");
  if (pipe) pipe->SetWake(multi);
  // Only flags and a wake-up here: this runs on whichever thread ends the
  // context. Finish() unregisters it before the multi handle goes away.
  // Writers are released here too: with nobody pumping (between Do() and
  // Read()) a blocked Write() would otherwise wait for the next pump.
  on_done = ctx.OnDone([this] {
    ctx_done.store(true, std::memory_order_release);
    if (pipe) {
      Error why = ctx.Err().value_or(ErrCanceled());
      pipe->End(head_seen.load(std::memory_order_acquire) ? why : why.Wrap(prefix));
    }
    curl_multi_wakeup(multi);
  });
  return {};
}

template <class Ready>
void Response::Impl::Pump(Ready ready) {
  while (!over && !ready()) {
    if (ctx_done.load(std::memory_order_acquire)) {
      Finish(Phased(ctx.Err().value_or(ErrCanceled())));
      return;
    }
    auto now = Clock::now();
    if (timeout_at && now >= *timeout_at) {
      Finish(head_done ? Error::WithCause(
                             "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                             ErrDeadlineExceeded())
                       : Error::WithCause(
                             prefix + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                             ErrDeadlineExceeded()));
      return;
    }
    // Also resumed once the pipe ended (after an answer of 300 and above curl
    // stops sending, but a paused upload would keep the transfer from ending).
    if (send_paused && pipe->Ready()) {
      send_paused = false;
      curl_easy_pause(easy, static_cast<int>(PauseBits()));
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      Finish(Phased(Error(curl_multi_strerror(mc))));
      return;
    }
    CollectDone();
    if (over || ready()) return;
    long wait_ms = -1;
    curl_multi_timeout(multi, &wait_ms);
    if (wait_ms < 0 || wait_ms > kMaxPollMs) wait_ms = kMaxPollMs;
    if (timeout_at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*timeout_at - now).count();
      wait_ms = std::clamp<long>(left, 0, wait_ms);
    }
    if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

void Response::Impl::CollectDone() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURLcode rc = m->data.result;
    if (rc != CURLE_OK && redirect_refused) {
      Finish(Phased(*redirect_refused));
      return;
    }
    if (rc != CURLE_OK && rehop) {
      Finish(std::nullopt);
      return;
    }
    if (rc == CURLE_COULDNT_CONNECT && dial_refused) {
      Finish(Phased(*dial_refused));
      return;
    }
    if (rc != CURLE_OK && ctx_done.load(std::memory_order_acquire)) {
      // Whatever broke after the context ended broke because of it.
      Finish(Phased(ctx.Err().value_or(ErrCanceled())));
      return;
    }
    if (rc != CURLE_OK) {
      Finish(Phased(CurlError(rc)));
      return;
    }
    if (!head_done) {
      // curl lets a connection that closed inside the head pass.
      Finish(Phased(unexpectedEOF()));
      return;
    }
    completed = true;
    Finish(std::nullopt);
    return;
  }
}

void Response::Impl::Finish(std::optional<Error> e) {
  if (over) return;
  over = true;
  err = std::move(e);
  // Before the multi handle goes: the callback wakes it.
  on_done.Reset();
  if (pipe) pipe->End(err ? *err : ErrClosedPipe());
  if (easy != nullptr) {
    if (multi != nullptr) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
  }
  if (multi != nullptr) {
    // A transfer cut short (closed early, failed) has had its connection
    // closed by curl; only a clean end leaves one worth keeping.
    if (pool && completed && !err) {
      pool->Put(multi);
    } else {
      curl_multi_cleanup(multi);
    }
    multi = nullptr;
  }
  curl_slist_free_all(header_list);
  header_list = nullptr;
  curl_slist_free_all(connect_to);
  connect_to = nullptr;
}

Status Response::Impl::Pin(const std::string& url) {
  urlParts parts;
  splitURL(url, &parts);
  const std::string& host = parts.host;
  const std::string& port = parts.port;
  if (host.empty() || port.empty()) return Fail(fmt::format("invalid URL {}", Quote(redactURL(url))));
  // A lookup waits no longer than a dial would.
  auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  if (timeout_at) deadline = std::min(deadline, *timeout_at);
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  auto ip = LookupPublic(host, ctx, deadline);
  if (!ip) return Fail(ip.error());
  std::string to = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
  connect_to = curl_slist_append(connect_to, fmt::format("{}:{}:{}:{}", host, port, to, port).c_str());
  return {};
}

void Response::Impl::TakeHead() {
  head_done = true;
  head_seen.store(true, std::memory_order_release);
  status = pending_status;
  if (status == 0 && easy != nullptr) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  headers = Headers();
  for (auto& f : pending_fields) headers.Add(f.name, f.value);
  pending_fields.clear();
  // An answer of 300 and above makes curl stop sending (it closes the
  // connection after the answer), so the writers must learn at once.
  if (pipe && status >= 300) pipe->End(ErrClosedPipe());
}

size_t Response::Impl::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Impl*>(self);
  size_t len = size * n;
  if (x->head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    x->pending_status = 0;
    x->pending_fields.clear();
    x->pending_location = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      x->pending_status = code;
    }
    return len;
  }
  if (line.empty()) {
    int code = x->pending_status;
    if (code >= 100 && code < 200 && code != 101) return len;  // interim answer
    // curl follows it, or fails at the redirect limit.
    if (code >= 300 && code < 400 && x->pending_location) return x->RedirectAllowed() ? len : 0;
    x->TakeHead();
    return len;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!x->pending_fields.empty()) x->pending_fields.back().value.append(" ").append(trim(line));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  x->pending_fields.push_back(Headers::Field{std::string(name), std::string(value)});
  if (EqualFoldASCII(name, "location") && !value.empty()) x->pending_location = true;
  return len;
}

bool Response::Impl::RedirectAllowed() {
  if (!redirect_check && !public_only) return true;
  // curl goes where the first Location field points.
  std::string location;
  for (const auto& f : pending_fields) {
    if (EqualFoldASCII(f.name, "location") && !f.value.empty()) {
      location = f.value;
      break;
    }
  }
  char* current = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
  std::string next = resolveURL(current, location);
  Status st = next.empty()     ? Status(Fail(fmt::format("invalid redirect location {}", Quote(location))))
              : redirect_check ? redirect_check(next)
                               : Status();
  if (st && GuardedViaProxy(next) && !tunnel) {
    long followed = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &followed);
    rehop = Rehop{std::move(next), pending_status, followed};
    return false;
  }
  if (st && GuardedViaProxy(next)) st = Pin(next);
  if (!st) {
    redirect_refused = st.error();
    return false;
  }
  target = std::move(next);
  return true;
}

size_t Response::Impl::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Impl*>(self);
  size_t len = size * n;
  if (!x->head_done) x->TakeHead();
  if (x->buf.size() - x->buf_pos >= kMaxBuffered) {
    x->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (x->buf_pos > 0 && x->buf_pos == x->buf.size()) {
    x->buf.clear();
    x->buf_pos = 0;
  }
  x->buf.append(data, len);
  return len;
}

curl_socket_t Response::Impl::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
  auto* x = static_cast<Impl*>(self);
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    x->last_dial = hostPort(ip, ntohs(in->sin_port));
  } else if (addr->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    x->last_dial = hostPort(ip, ntohs(in6->sin6_port));
  }
  // Here and not before: this is the address the connection will have.
  // Anything but IPv4 and IPv6 cannot be shown public.
  if (x->proxy.empty() && x->public_only && x->public_only(x->target)) {
    const bool inet = addr->family == AF_INET || addr->family == AF_INET6;
    if (!inet || NotPublicAddress(ip)) {
      x->dial_refused = ErrNotPublic().Wrap(fmt::format("dial tcp {}", inet ? x->last_dial : "?"));
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t Response::Impl::OnUpload(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Impl*>(self);
  return x->pipe->Take(data, size * n, &x->send_paused);
}

Error Response::Impl::CurlError(CURLcode rc) {
  long os = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os);
  char* remote_ip = nullptr;
  long remote_port = 0;
  char* local_ip = nullptr;
  long local_port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &remote_ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &remote_port);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local_ip);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port);
  std::string remote = hostPort(remote_ip, remote_port);
  if (remote.empty()) remote = last_dial;
  std::string local = hostPort(local_ip, local_port);
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  std::string via = proxy.empty() ? "" : "proxyconnect tcp: ";

  // The errno of a failed read or write, when curl's text names it: the
  // value may also be left over from an earlier failed connection attempt.
  bool fresh_os = os != 0 && detail.find(strerrorText(os)) != std::string::npos;
  auto socketError = [&](std::string_view op) {
    if (!fresh_os) return Error(detail);
    std::string conn = local.empty() || remote.empty() ? remote : local + "->" + remote;
    return withErrnoIdentity(fmt::format("{} tcp {}: {}: {}", op, conn, op, ErrnoText(static_cast<int>(os))), os);
  };

  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      // curl: "SSL connection timeout"
      if (detail.find("SSL") != std::string::npos) return Error("net/http: TLS handshake timeout");
      [[fallthrough]];
    case CURLE_COULDNT_CONNECT: {
      std::string why = rc == CURLE_OPERATION_TIMEDOUT ? "i/o timeout"
                        : os != 0                      ? ErrnoText(static_cast<int>(os))
                                                       : detail;
      if (remote.empty()) return Error(fmt::format("{}dial tcp: {}", via, why));
      if (rc == CURLE_OPERATION_TIMEDOUT) return Error(fmt::format("{}dial tcp {}: {}", via, remote, why));
      return withErrnoIdentity(fmt::format("{}dial tcp {}: connect: {}", via, remote, why), os);
    }
    case CURLE_COULDNT_RESOLVE_HOST: {
      char* url = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
      return Error(fmt::format("dial tcp: lookup {}: no such host", hostOf(url)));
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(fmt::format("proxyconnect tcp: dial tcp: lookup {}: no such host", hostOf(proxy.c_str())));
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
      if (fresh_os && (rc == CURLE_RECV_ERROR || os == ECONNRESET)) return socketError("read");
      if (rc == CURLE_SSL_CONNECT_ERROR) return Error("tls: " + detail);
      return Error(detail);
    case CURLE_SEND_ERROR:
      return socketError("write");
    case CURLE_GOT_NOTHING:
      return ErrEOF();
    case CURLE_PARTIAL_FILE:
      return unexpectedEOF();
    case CURLE_WEIRD_SERVER_REPLY:
      return Error("malformed HTTP response: " + detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return Error(fmt::format("stopped after {} redirects", kMaxRedirects));
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // curl: Protocol "ftp" not supported or disabled in libcurl
      auto q1 = detail.find('"');
      auto q2 = q1 == std::string::npos ? q1 : detail.find('"', q1 + 1);
      if (detail.find("HTTP/0.9") != std::string::npos) return Error("malformed HTTP response: " + detail);
      if (q2 != std::string::npos) {
        return Error(fmt::format("unsupported protocol scheme {}", detail.substr(q1, q2 - q1 + 1)));
      }
      return Error(detail);
    }
    case CURLE_ABORTED_BY_CALLBACK:
      if (pipe) {
        std::lock_guard lk(pipe->mu);
        if (pipe->abort) return *pipe->abort;
      }
      return Error(detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return Error("tls: " + detail);
    default:
      return Error(detail);
  }
}

Response::Response(std::unique_ptr<Impl> impl, int status, Headers headers)
    : impl_(std::move(impl)), status_(status), headers_(std::move(headers)) {}

Response::~Response() = default;

Result<size_t> Response::Read(char* out, size_t n) {
  Impl& x = *impl_;
  if (x.closed) return Fail("http: read on closed response body");
  if (n == 0) return 0;
  if (x.buf_pos == x.buf.size()) {
    if (!x.over) {
      x.buf.clear();
      x.buf_pos = 0;
      x.ResumeDownload();
      x.Pump([&x] { return x.buf_pos < x.buf.size(); });
    }
    if (x.buf_pos == x.buf.size()) {
      if (x.err) return Fail(*x.err);
      return 0;
    }
  }
  size_t k = std::min(n, x.buf.size() - x.buf_pos);
  std::memcpy(out, x.buf.data() + x.buf_pos, k);
  x.buf_pos += k;
  return k;
}

void Response::Close() {
  Impl& x = *impl_;
  // A body that has all arrived ends its transfer cleanly here, so that its
  // connection can serve the next request; one still coming is cut.
  if (x.pool && !x.over && !x.recv_paused) {
    int running = 0;
    if (curl_multi_perform(x.multi, &running) == CURLM_OK) x.CollectDone();
  }
  impl_->closed = true;
  impl_->Finish(std::nullopt);
  impl_->buf.clear();
  impl_->buf_pos = 0;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  globalInit();
  if (options_.reuse_connections) pool_ = std::make_shared<Pool>();
}

Result<std::unique_ptr<Response>> Client::Do(const Context& ctx, Request req) const {
  globalInit();
  auto start = Clock::now();
  std::shared_ptr<BodyPipe::State> pipe;
  if (req.body_pipe) {
    pipe = req.body_pipe->state();
    req.body_pipe.reset();
    if (!pipe->Claim()) return Fail("http: request body pipe already used by another request");
  }
  // Every failure before the exchange starts also ends the pipe, so that
  // writers waiting on it are released.
  auto fail = [&pipe](Error e) {
    if (pipe) pipe->End(e);
    return std::unexpected<Error>(std::move(e));
  };

  std::string method = req.method.empty() ? "GET" : req.method;
  if (!ValidHeaderName(method)) return fail(Error(fmt::format("net/http: invalid method {}", Quote(method))));
  const std::string prefix = fmt::format("{} {}", errorOp(method), Quote(redactURL(req.url)));

  urlParts first;
  if (CURLUcode uc = splitURL(req.url, &first); uc != CURLUE_OK) {
    if (req.url.find("://") == std::string::npos) return fail(Error(prefix + ": unsupported protocol scheme \"\""));
    return fail(Error(fmt::format("parse {}: {}", Quote(redactURL(req.url)), curl_url_strerror(uc))));
  }
  if (first.scheme != "http" && first.scheme != "https") {
    return fail(Error(fmt::format("{}: unsupported protocol scheme {}", prefix, Quote(first.scheme))));
  }
  for (const auto& f : req.headers.fields()) {
    if (!ValidHeaderName(f.name)) {
      return fail(Error(fmt::format("{}: net/http: invalid header field name {}", prefix, Quote(f.name))));
    }
    if (!ValidHeaderValue(f.value)) {
      return fail(Error(fmt::format("{}: net/http: invalid header field value for {}", prefix, Quote(f.name))));
    }
  }
  if (auto why = ctx.Err()) return fail(why->Wrap(prefix));

  // One transfer, and one more for each redirect that must leave a
  // forwarding proxy for a tunnel (Impl::Rehop).
  std::string url = std::move(req.url);
  urlParts parts = first;
  long redirects_left = kMaxRedirects;
  for (;;) {
    auto x = std::make_unique<Response::Impl>();
    x->prefix = prefix;
    x->pipe = pipe;
    x->body = std::move(req.body);
    x->proxy = ProxyFor(ProxyEnv::FromEnvironment(), parts.scheme, parts.host, parts.port);
    x->ctx = ctx;
    x->pool = pool_;
    if (options_.timeout) x->timeout_at = start + *options_.timeout;
    x->redirect_check = options_.redirect_check;
    x->public_only = options_.public_only;
    x->target = url;
    x->max_redirects = redirects_left;
    if (!x->proxy.empty() && x->public_only) {
      Status pinned;
      if (x->GuardedViaProxy(url)) {
        // A proxy forwarding a plain request would look the host up again.
        x->tunnel = true;
        pinned = x->Pin(url);
      } else if (!forwardsRequests(x->proxy)) {
        // Every connection is a tunnel; the first host as it is, so that
        // the list exists for the pins of later hops.
        x->tunnel = true;
        x->connect_to = curl_slist_append(nullptr, fmt::format("{}:{}::", parts.host, parts.port).c_str());
      }
      // Otherwise the proxy carries this hop as it carries any request.
      if (!pinned) {
        x->Finish(x->Phased(pinned.error()));
        return Fail(*x->err);
      }
    }
    if (auto st = x->Start(method, url, req.headers); !st) {
      x->Finish(x->Phased(st.error()));
      return Fail(*x->err);
    }
    Response::Impl* raw = x.get();
    raw->Pump([raw] { return raw->head_done; });
    if (raw->rehop) {
      Response::Impl::Rehop hop = std::move(*raw->rehop);
      redirects_left -= hop.followed + 1;
      if (redirects_left < 0) return Fail(Error(fmt::format("stopped after {} redirects", kMaxRedirects)).Wrap(prefix));
      // The pipe's bytes went with the transfer that ended.
      if (pipe) return Fail(Error("http: a streamed request body cannot be sent again for a redirect").Wrap(prefix));
      // As curl follows a redirect: a 301, 302 or 303 is followed with a GET
      // and no body, and credentials go to no other origin than the first.
      req.body = std::move(raw->body);
      if ((hop.status == 301 || hop.status == 302 || hop.status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        req.body.clear();
        req.headers.Del("Content-Type");
      }
      url = std::move(hop.url);
      parts = urlParts();
      splitURL(url, &parts);
      if (parts != first) {
        req.headers.Del("Authorization");
        req.headers.Del("Cookie");
      }
      if (auto why = ctx.Err()) return Fail(why->Wrap(prefix));
      continue;
    }
    if (!raw->head_done) {
      if (!raw->over) raw->Finish(raw->Phased(ErrEOF()));
      return Fail(raw->err.value_or(raw->Phased(ErrEOF())));
    }
    int status = raw->status;
    Headers headers = raw->headers;
    return std::make_unique<Response>(std::move(x), status, std::move(headers));
  }
}

Result<std::unique_ptr<Response>> Client::Get(const Context& ctx, std::string url) const {
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

Result<std::unique_ptr<Response>> Client::Post(const Context& ctx, std::string url, std::string_view content_type,
                                               std::string body) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.Set("Content-Type", content_type);
  req.body = std::move(body);
  return Do(ctx, std::move(req));
}

}  // namespace quorvex::platform::http
