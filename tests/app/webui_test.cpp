// The dashboard server over real sockets: routing and methods, the loopback
// guard, each route's answers and effects on the controller and the
// settings file, the caches, the background benchmark, the device login,
// and start-up failures and the stop.
#include "app/webui.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <future>

#include "app/run.h"
#include "app_env.h"
#include "benchmark/result_file.h"
#include "fakes/fake_coordinator_auth.h"
#include "platform/io.h"
#include "platform/json.h"

namespace quorvex::app {
namespace {

using namespace test_env;
using namespace std::chrono_literals;
using fakes::AuthEndpoint;
using fakes::Endpoint;
using fakes::PollAnswer;

// Three small page files served in place of the embedded assets. Options points the dashboard at
// them, and the routing test expects these exact bytes back, with "/" answered from index.html.
const assets::File kPageFiles[] = {
    {"app.js", "// script\n"},
    {"index.html", "<!doctype html><title>page</title>\n"},
    {"style.css", "body{}\n"},
};

// Sent back by Send. The status stays 0 when the connect fails or when the answer has no head
// ending and "HTTP/1.1 " status line, so a test can tell that nothing listens.
struct Reply {
  int status = 0;  // 0: no answer (refused, cut)
  platform::http::Headers headers;
  std::string body;
};

// One request on its own connection, sent and read as raw bytes so that
// methods, Host and Origin are exactly as written. host nullopt: the
// dashboard's own "127.0.0.1:<port>".
Reply Send(int port, std::string_view method, std::string_view target, std::string_view body = "",
           std::vector<std::pair<std::string, std::string>> headers = {},
           std::optional<std::string> host = std::nullopt) {
  // Starts empty, so each early return below yields status 0.
  Reply reply;
  // SOCK_CLOEXEC keeps the test's socket out of any program the process later execs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval tv{.tv_sec = 30, .tv_usec = 0};  // a bound against hangs only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The IPv4 loopback address at the given port, in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A refused connect answers as status 0, which StopCutsAnOpenRequest uses to see that the
  // dashboard stopped listening.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  // Connection: close makes the server end the stream after one answer, and that end is what stops
  // the read loop below. Content-Length is always sent, even 0 for a GET, and Host is the given
  // text or the dashboard's own numeric address.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nContent-Length: {}\r\n", method,
                                target, host.value_or(fmt::format("127.0.0.1:{}", port)), body.size());
  // Extra headers go out in order and as given, so two Origin entries become two separate fields.
  for (const auto& [k, v] : headers) req += fmt::format("{}: {}\r\n", k, v);
  req += "\r\n";
  req += body;
  // Partial sends resume where they stopped. MSG_NOSIGNAL turns a peer that closed early, such as
  // a server refusing an oversized body, into an error return instead of SIGPIPE; on any error the
  // loop gives up and reads whatever answer came.
  for (std::string_view rest = req; !rest.empty();) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Reads until the server closes, an error, or the 30 s receive timeout; the whole answer ends up
  // in raw.
  std::string raw;
  char buf[4096];
  // Signals of the process's child watchers may interrupt the calls.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  // The head ends at the first blank line. Without one, or without the HTTP/1.1 status line, the
  // reply keeps status 0.
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return reply;
  // The code is the three characters after "HTTP/1.1 ", offsets 9 to 11: "HTTP/1.1 405 Method Not
  // Allowed" gives 405.
  reply.status = std::stoi(raw.substr(9, 3));
  std::string_view head = std::string_view(raw).substr(0, head_end);
  // Starts at the first CRLF, so the status line is skipped. Each pass takes the text between that
  // CRLF and the next one.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    // For the last line next is npos, and a length of npos takes the rest of the head; otherwise
    // the length is next - at - 2.
    std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    // Lines without a colon are dropped; names are kept as written and leading spaces are cut from
    // values.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      reply.headers.Add(line.substr(0, colon), value);
    }
    at = next;
  }
  // Everything after the four-byte blank line is the body. Transfer encodings are not decoded, so
  // tests compare the exact bytes the server wrote.
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// Quotes and escapes s with the same JSON encoder the server uses, so expected bodies can be built
// from notice texts and URLs.
std::string JSONString(std::string_view s) {
  std::string out;
  platform::json::AppendString(out, s);
  return out;
}

// A valid result at the current format version with fixed summary figures. gen_tps lets tests tell
// results apart; 42.46 appears in the completion log as "42.5 gen t/s".
benchmark::Result SampleResult(std::string model, double gen_tps) {
  benchmark::Result r;
  r.BenchmarkVersion = benchmark::kResultVersion;
  r.Model = std::move(model);
  r.Timestamp = "2025-03-01T12:00:00Z";
  r.Hardware.GPUName = "Test GPU";
  r.Summary.PeakGenerationTPS = gen_tps;
  r.Summary.MaxContextLength = 8192;
  r.Summary.RecommendedMaxConc = 2;
  return r;
}

// The result as WriteResult serializes it, used to build the expected "result" member of
// /api/benchmark answers.
std::string ResultJSON(const benchmark::Result& r) {
  std::string out;
  platform::json::Writer w(out);
  benchmark::WriteResult(w, r);
  return out;
}

// Stands in for the benchmark engine: each run records its engine and
// waits until the test lets it end with an outcome.
struct BenchGate {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<benchmark::Engine> engines;
  std::optional<platform::Result<benchmark::Result>> outcome;

  // Records the engine and wakes WaitRuns, then blocks up to 10 s for Release. A run nobody
  // releases fails with "never released". Resetting outcome makes each Release end exactly one
  // run.
  platform::Result<benchmark::Result> Run(const benchmark::Engine& e) {
    std::unique_lock lk(mu);
    engines.push_back(e);
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return outcome.has_value(); });
    auto out = outcome.value_or(platform::Fail("never released"));
    outcome.reset();
    return out;
  }
  // True once at least n runs have started in total since the gate was made, and false after 10 s
  // without that many.
  bool WaitRuns(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return engines.size() >= n; });
  }
  // If no run is waiting, the outcome stays stored and the next Run returns it at once. TearDown's
  // release therefore either ends a blocked run or is left unused.
  void Release(platform::Result<benchmark::Result> r) {
    std::lock_guard lk(mu);
    outcome = std::move(r);
    cv.notify_all();
  }
};

// An updater that always reports v0.8.0 available over v0.7.0. Start, Stop and updating do
// nothing; CheckNow only counts.
class FakeUpdater : public UpdaterService {
 public:
  void Start() override {}
  void Stop() override {}
  UpdateInfo Info() const override { return {true, "v0.8.0", "v0.7.0", "2025-03-01T12:00:00Z"}; }
  platform::Status DoUpdateToVersion(const std::string&) override { return {}; }
  void CheckNow() override { ++checks; }
  // Atomic because CheckNow runs on a server thread while the test reads the count.
  std::atomic<int> checks = 0;
};

// Each test edits cfg_ before StartUI. cfg_ is then both the settings file and the base of the
// expected records; the fakes of AppTest serve as coordinator and Ollama.
class WebUITest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    cfg_ = BaseSettings();
  }
  // The gate is released before StopUI so that a benchmark run still blocked in Run ends with a
  // failure instead of holding the stop for 10 s.
  void TearDown() override {
    bench_->Release(platform::Fail("test over"));
    StopUI();
    AppTest::TearDown();
  }

  // Fast coordinator timing, a 200 ms stop timeout, the test page files, and a benchmark runner
  // that goes through the shared gate. The lambda holds its own shared_ptr to the gate, so the
  // gate lives as long as the options do.
  WebUIOptions Options() {
    WebUIOptions o;
    o.timing.coordinator = FastTiming().coordinator;
    o.timing.stop_timeout = 200ms;
    o.files = kPageFiles;
    o.run_benchmark = [gate = bench_](const benchmark::Engine& e) { return gate->Run(e); };
    return o;
  }

  // Writes cfg_ as the settings file, builds the controller from it and
  // serves a dashboard for it until the test ends.
  void StartUI(WebUIOptions opts) {
    // The file is written before NewApp so the controller and the file start out equal, which the
    // save tests compare against.
    WriteSettings(cfg_);
    app_ = NewApp(cfg_);
    // Start blocks while it serves, so it runs on its own thread. Its lambda holds a copy of ui_,
    // keeping the server alive there after StopUI drops the fixture's pointer.
    ui_ = NewWebUI(app_, std::move(opts));
    started_ = std::async(std::launch::async, [ui = ui_] { return ui->Start(); });
    // Readiness is polled through a route that answers 200 without touching the controller's mode.
    // Because the ASSERT sits in a void helper, it returns only from StartUI.
    ASSERT_TRUE(Eventually([&] { return Get("/api/auth/status").status == 200; }));
  }
  void StartUI() { StartUI(Options()); }

  // Does nothing when no dashboard runs, and otherwise answers with Start's status. Waiting on the
  // future is bounded: if Start never returns, the process aborts, since the destructor of a
  // std::async future would block forever.
  platform::Status StopUI() {
    if (!ui_) return {};
    ui_->Stop();
    ui_.reset();
    if (started_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Start did not return after Stop";
      std::abort();
    }
    return started_.get();
  }

  // Both go to cfg_.DashboardPort, the port in the written file, not the record's. Post always
  // declares a JSON body.
  Reply Get(std::string_view target) { return Send(cfg_.DashboardPort, "GET", target); }
  Reply Post(std::string_view target, std::string_view body = "") {
    return Send(cfg_.DashboardPort, "POST", target, body, {{"Content-Type", "application/json"}});
  }

  // Changes the controller's record in place, as another thread would.
  void Edit(const std::function<void(config::Config&)>& change) {
    auto lk = app_->Lock();
    change(app_->configLocked());
  }
  // Returns a copy taken under the lock, safe to compare after the lock is gone.
  config::Config Record() {
    auto lk = app_->Lock();
    return app_->configLocked();
  }

  config::Config cfg_;
  std::shared_ptr<App> app_;
  std::shared_ptr<WebUI> ui_;
  std::future<platform::Status> started_;
  std::shared_ptr<BenchGate> bench_ = std::make_shared<BenchGate>();
  // Answers the device-login endpoints on the coordinator fake, with scripted poll answers.
  fakes::FakeAuth auth_{coordinator_server_};
};

// Content-Type must be exactly "application/json", with no charset.
void ExpectJSON(const Reply& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, body);
}

// Plain-text errors must also carry nosniff.
void ExpectPlain(const Reply& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, body);
}

// No answer of the dashboard may be shown inside another page's frame.
void ExpectUnframeable(const Reply& r) {
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
  // The policy may hold other directives; only the frame-ancestors part is required.
  EXPECT_NE(r.headers.Get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
      << r.headers.Get("Content-Security-Policy");
}

// Only exact paths route: a trailing slash or a prefix of a route is 404, and a known path with
// another method is 405. HEAD gets 405 with an empty body. No answer carries any CORS header, and
// every answer forbids framing.
TEST_F(WebUITest, RoutesMatchExactPathsAndMethods) {
  StartUI();
  struct Case {
    std::string method, target;
    int status;
    std::string content_type, body;
  };
  // The exact bodies of the server's own 405 and 404 answers, newline included.
  const std::string kNotAllowed = "Method not allowed\n", kNotFound = "404 page not found\n";
  const std::string kPlain = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>\n"},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", "// script\n"},
      {"GET", "/style.css", 200, "text/css; charset=utf-8", "body{}\n"},
      {"GET", "/icon.png", 404, kPlain, kNotFound},
      {"GET", "/api/status/", 404, kPlain, kNotFound},
      {"GET", "/api/nothing", 404, kPlain, kNotFound},
      {"GET", "/api/auth", 404, kPlain, kNotFound},
      {"GET", "/api/mode", 405, kPlain, kNotAllowed},
      {"POST", "/api/status", 405, kPlain, kNotAllowed},
      {"HEAD", "/api/status", 405, kPlain, ""},
      {"OPTIONS", "/api/privacy", 405, kPlain, kNotAllowed},
      {"PUT", "/api/benchmark", 405, kPlain, kNotAllowed},
      {"GET", "/api/auth/start", 405, kPlain, kNotAllowed},
      {"GET", "/api/auth/status", 200, "application/json",
       R"({"authenticated":false,"github_login":"","user_id":""})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Send(cfg_.DashboardPort, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(r.body, c.body);
    // Any Access-Control- field at all fails, not just the allow-origin one.
    for (const auto& f : r.headers.fields()) EXPECT_FALSE(f.name.starts_with("Access-Control-")) << f.name;
    ExpectUnframeable(r);
  }
}

// The answers the server writes before any route runs forbid framing too.
TEST_F(WebUITest, RefusalsOfTheServerItselfAreUnframeable) {
  StartUI();
  // (4 << 20) + 1 bytes, one over 4 MiB, is refused with 413 before routing. "%zz" is a malformed
  // percent escape and gets 400.
  Reply big = Send(cfg_.DashboardPort, "POST", "/api/config", std::string((4 << 20) + 1, ' '));
  EXPECT_EQ(big.status, 413);
  ExpectUnframeable(big);
  Reply bad = Send(cfg_.DashboardPort, "GET", "/%zz");
  EXPECT_EQ(bad.status, 400);
  ExpectUnframeable(bad);
}

TEST_F(WebUITest, RefusesForeignHostsAndCrossSiteChanges) {
  StartUI();
  const std::string self = fmt::format("127.0.0.1:{}", cfg_.DashboardPort);
  const std::string port = std::to_string(cfg_.DashboardPort);
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> host;
    int status;
  };
  // A POST to /api/privacy with one Origin. With no host given, Host is the dashboard's own
  // numeric address.
  auto post = [](std::string name, std::string origin, int status, std::optional<std::string> host = std::nullopt) {
    return Case{std::move(name), "POST", "/api/privacy", {{"Origin", std::move(origin)}}, std::move(host), status};
  };
  // The change whose effect shows whether a POST got through: it sets PrivacyAccepted.
  const std::string accept = R"({"accept":true})";
  const std::vector<Case> cases = {
      {"rebound host name", "GET", "/api/status", {}, "evil.example:" + std::to_string(cfg_.DashboardPort), 403},
      {"rebound host name, page", "GET", "/", {}, "evil.example", 403},
      {"localhost", "GET", "/api/status", {}, "localhost:" + std::to_string(cfg_.DashboardPort), 200},
      {"foreign origin", "POST", "/api/privacy", {{"Origin", "http://evil.example"}}, std::nullopt, 403},
      {"opaque origin", "POST", "/api/privacy", {{"Origin", "null"}}, std::nullopt, 403},
      {"cross-site fetch", "POST", "/api/privacy", {{"Sec-Fetch-Site", "cross-site"}}, std::nullopt, 403},
      {"foreign origin, foreign host",
       "POST",
       "/api/privacy",
       {{"Origin", "http://evil.example"}},
       "evil.example",
       403},
      {"own origin",
       "POST",
       "/api/privacy",
       {{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}},
       std::nullopt,
       200},
      {"no origin (a local tool)", "POST", "/api/privacy", {}, std::nullopt, 200},
      {"foreign origin may read", "GET", "/api/privacy", {{"Origin", "http://evil.example"}}, std::nullopt, 200},
      {"two origins, both its own",
       "POST",
       "/api/privacy",
       {{"Origin", "http://" + self}, {"Origin", "http://" + self}},
       std::nullopt,
       403},
      // The page's origin is the one its browser addressed: Host and Origin
      // agree, whatever port carried the request here.
      post("own origin as localhost", "http://localhost:" + port, 200, "localhost:" + port),
      post("forwarded port", "http://localhost:18890", 200, "localhost:18890"),
      post("forwarded port, numeric", "http://127.0.0.1:18890", 200, "127.0.0.1:18890"),
      post("forwarded to port 80", "http://127.0.0.1", 200, "127.0.0.1"),
      post("forwarded origin, foreign host", "http://evil.example:18890", 403, "evil.example:18890"),
      // Only the page's own origin may change anything, not another local server's.
      post("localhost origin, numeric host", "http://localhost:" + port, 403),
      post("forwarded origin, listening port as host", "http://localhost:18890", 403),
      post("other loopback port", "http://127.0.0.1:9999", 403),
      post("localhost, other port", "http://localhost:9999", 403),
      post("other loopback address", "http://127.0.0.2:" + port, 403),
      post("IPv6 loopback, not listened on", "http://[::1]:" + port, 403),
      post("https", "https://127.0.0.1:" + port, 403),
      post("no port", "http://127.0.0.1", 403),
      post("port with a suffix", "http://127.0.0.1:" + port + "0", 403),
      post("not an origin", "http://127.0.0.1:" + port + "/", 403),
      {"other loopback port may read", "GET", "/api/privacy", {{"Origin", "http://127.0.0.1:9999"}}, std::nullopt,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is cleared before each case, so its value afterwards tells whether this request
    // changed anything.
    Edit([](config::Config& cfg) { cfg.PrivacyAccepted = false; });
    // GETs go without a body; every POST carries the accept change.
    Reply r = Send(cfg_.DashboardPort, c.method, c.target, c.method == "POST" ? accept : "", c.headers, c.host);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n");
    }
    ExpectUnframeable(r);
    EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
    // A refused change leaves the controller alone.
    EXPECT_EQ(Record().PrivacyAccepted, c.method == "POST" && c.status == 200);
  }
}

// Expected as the record's own JSON with the token emptied. The battery part depends on the
// machine, so only the prefix up to it and the closing braces are fixed. The token text must
// appear nowhere in the body.
TEST_F(WebUITest, StatusLeavesTheTokenOut) {
  StartUI();
  Reply r = Get("/api/status");
  config::Config shown = cfg_;
  shown.Token.clear();
  std::string config_json;
  platform::json::Writer w(config_json);
  WriteJSON(w, shown);
  std::string want_prefix = R"({"version":"v0.7.0","mode":"idle","status":"idle","config":)" + config_json +
                            R"(,"battery_paused":false,"battery":{)";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(want_prefix)) << r.body;
  EXPECT_TRUE(r.body.ends_with("}}\n")) << r.body;
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
}

TEST_F(WebUITest, SettingsSaveChangesTheCurrentRecord) {
  StartUI();
  // Cases below move the record's dashboard port, but the server keeps its socket; the check after
  // the loop uses this port to prove that.
  const int64_t old_port = cfg_.DashboardPort;
  // "token = " and the quotes: the line is one byte short of the reader's limit.
  const size_t kLongestToken = config::kMaxLine - 1 - 8 - 2;
  // Each case runs against a file and record built from cfg_ and changed by stored; change is
  // applied to the expected record.
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
    std::function<void(config::Config&)> change;  // nullptr: nothing changes, nothing is written
    std::function<void(config::Config&)> stored = nullptr;  // what the file and the record hold before
  };
  // A zero port or empty token means keep, as does a negative dashboard port (-3); unknown keys
  // such as model are ignored, and text after the first JSON value is too. Wrong types are
  // "Invalid JSON", values the file could not hold are refused by name, and port rules apply only
  // to values that are new.
  const std::vector<Case> cases = {
      {"empty object", "{}", 200, "{\"status\":\"ok\"}\n", [](config::Config&) {}},
      {"zero port, empty token", R"({"listen_port":0,"token":"","dashboard_port":-3})", 200, "{\"status\":\"ok\"}\n",
       [](config::Config&) {}},
      {"every key",
       R"({"coordinator_url":"http://127.0.0.1:1","token":"qvx_new","ollama_url":"http://127.0.0.1:2",)"
       R"("listen_port":23456,"dashboard_port":23457,"battery_mode":"stop_all","model":"ignored"})",
       200, "{\"status\":\"ok\"}\n",
       [](config::Config& c) {
         c.CoordinatorURL = "http://127.0.0.1:1";
         c.Token = "qvx_new";
         c.OllamaURL = "http://127.0.0.1:2";
         c.ListenPort = 23456;
         c.DashboardPort = 23457;
         c.BatteryMode = "stop_all";
       }},
      {"first value only", R"({"battery_mode":"keep_running"} trailing)", 200, "{\"status\":\"ok\"}\n",
       [](config::Config& c) { c.BatteryMode = "keep_running"; }},
      {"port as text", R"({"listen_port":"23456","battery_mode":"stop_all"})", 400, "Invalid JSON\n", nullptr},
      // What the settings file could not give back is refused, by name,
      // and nothing of the request is taken.
      {"overlong URL", R"({"battery_mode":"stop_all","ollama_url":")" + std::string(70000, 'u') + "\"}", 400,
       "invalid ollama_url: too long for the settings file\n", nullptr},
      {"overlong battery mode", R"({"battery_mode":")" + std::string(1 << 20, 'b') + "\"}", 400,
       "invalid battery_mode: too long for the settings file\n", nullptr},
      {"token one byte over its line", R"({"token":")" + std::string(kLongestToken + 1, 't') + "\"}", 400,
       "invalid token: too long for the settings file\n", nullptr},
      {"body over the dashboard's limit", R"({"battery_mode":")" + std::string(5 << 20, 'b') + "\"}", 413,
       "413 Request Entity Too Large", nullptr},
      // Ports nothing could listen on, or that the two servers would share,
      // would be saved and then cost the next start its dashboard.
      {"dashboard port out of range", R"({"battery_mode":"stop_all","dashboard_port":70000})", 400,
       "invalid dashboard_port: 70000 is not a port between 1 and 65535\n", nullptr},
      {"listen port out of range", R"({"listen_port":65536})", 400,
       "invalid listen_port: 65536 is not a port between 1 and 65535\n", nullptr},
      {"listen port on the dashboard's", fmt::format(R"({{"listen_port":{}}})", cfg_.DashboardPort), 400,
       fmt::format("invalid listen_port: {} is the dashboard_port too\n", cfg_.DashboardPort), nullptr},
      {"both ports alike", R"({"listen_port":23456,"dashboard_port":23456})", 400,
       "invalid listen_port: 23456 is the dashboard_port too\n", nullptr},
      {"highest port", R"({"dashboard_port":65535})", 200, "{\"status\":\"ok\"}\n",
       [](config::Config& c) { c.DashboardPort = 65535; }},
      {"longest value", R"({"token":")" + std::string(kLongestToken, 't') + "\"}", 200, "{\"status\":\"ok\"}\n",
       [&](config::Config& c) { c.Token = std::string(kLongestToken, 't'); }},
      // Ports the file holds are not the person's entry: a save keeps them,
      // also when the page sends them back unchanged.
      {"stored ports that cannot serve", R"({"battery_mode":"stop_all"})", 200, "{\"status\":\"ok\"}\n",
       [](config::Config& c) { c.BatteryMode = "stop_all"; },
       [](config::Config& c) { c.ListenPort = -1, c.DashboardPort = 70000; }},
      {"stored shared port sent back", fmt::format(R"({{"listen_port":{},"ollama_url":"http://127.0.0.1:2"}})",
                                                   cfg_.DashboardPort),
       200, "{\"status\":\"ok\"}\n", [](config::Config& c) { c.OllamaURL = "http://127.0.0.1:2"; },
       [&](config::Config& c) { c.ListenPort = cfg_.DashboardPort; }},
      {"a new port against a stored one", R"({"dashboard_port":23456})", 400,
       "invalid dashboard_port: 23456 is the listen_port too\n", nullptr,
       [](config::Config& c) { c.ListenPort = 23456; }},
      {"not an object", R"(["stop_all"])", 400, "Invalid JSON\n", nullptr},
      {"empty body", "", 400, "Invalid JSON\n", nullptr},
  };
  // The case name is traced so a failing comparison shows which case broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file and the record start alike, except for a model that lives
    // only in memory (as after a migration): the save must keep it.
    config::Config stored = cfg_;
    if (c.stored) c.stored(stored);
    // The record gets a model the file lacks. A successful save must write the record's model, so
    // the expected file below includes it.
    Edit([&](config::Config& cfg) {
      cfg = stored;
      cfg.Model = "migrated:1b";
    });
    // Each case starts from a file equal to stored, so a refused save can be checked as leaving it
    // untouched.
    WriteSettings(stored);
    Reply r = Post("/api/config", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // On success both the record and the file must equal stored with the change applied; on
    // refusal the record still holds the in-memory model and the file is stored unchanged.
    config::Config want = stored;
    want.Model = "migrated:1b";
    if (c.change) c.change(want);
    EXPECT_EQ(Record(), want);
    EXPECT_EQ(SavedSettings(), c.change ? want : stored);
  }
  // A new dashboard port waits for the next start of the application.
  EXPECT_EQ(Send(static_cast<int>(old_port), "GET", "/api/auth/status").status, 200);
}

// Use terms let connect mode start. After a save with a new listen port, the old port stops
// answering (health 0), the new one answers, and the status is still connected.
TEST_F(WebUITest, SettingsSaveRestartsTheRunningMode) {
  cfg_.TermsAcceptedUse = true;
  StartUI();
  ASSERT_TRUE(app_->SetMode("connect"));
  ASSERT_EQ(HealthStatus(cfg_.ListenPort), 200);
  // The expected body shows the save answers ok after the restart is done.
  const int new_port = FreePort();
  Reply r = Post("/api/config", fmt::format(R"({{"listen_port":{}}})", new_port));
  ExpectJSON(r, 200, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(HealthStatus(new_port), 200);
  EXPECT_EQ(HealthStatus(cfg_.ListenPort), 0);
  EXPECT_EQ(app_->Status().Status, "connected");

  // Refused by the terms gate of the new record: the save stands, the
  // failure is told.
  Edit([](config::Config& c) { c.TermsAcceptedUse = false; });
  // The save is written, but restarting the running mode fails the terms check, and that failure
  // becomes a plain 500.
  r = Post("/api/config", "{}");
  ExpectPlain(r, 500, "privacy notice must be accepted\n");
}

TEST_F(WebUITest, UnwritableSettingsFile) {
  cfg_.TermsAcceptedUse = true;
  StartUI();
  // A non-empty directory where the file belongs: every save fails.
  std::filesystem::remove(SettingsFile());
  std::filesystem::create_directories(SettingsFile() + "/blocked");

  // The failed save gets a plain, non-empty, newline-ended 500 and leaves the record's battery
  // mode as it was.
  Reply r = Post("/api/config", R"({"battery_mode":"stop_all"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.ends_with("\n"));
  EXPECT_GT(r.body.size(), 1u);
  EXPECT_EQ(Record().BatteryMode, cfg_.BatteryMode);

  // Here the error comes as a JSON object.
  r = Post("/api/privacy", R"({"accept":true,"mode":"serve"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"")) << r.body;
  EXPECT_TRUE(Record().TermsAcceptedGive);  // the flag stays set in memory

  // A completed device login answers 200 and keeps the token in the record even though the file
  // cannot be written; the failure is only logged.
  LogCapture logs;
  auth_.ScriptPolls({PollAnswer::Complete("qvx_linked", {.user_id = "u-9", .github_login = "octo"})});
  r = Post("/api/auth/poll", R"({"device_code":"dev-code-1"})");
  ExpectJSON(r, 200,
             R"({"status":"completed","user_id":"u-9","github_login":"octo"})"
             "\n");
  EXPECT_TRUE(logs.Has("Failed to save config after auth: ")) << logs.text();
  EXPECT_EQ(Record().Token, "qvx_linked");
}

// Only the contribution terms are accepted at the start, so serving needs nothing more, while
// connect needs the use terms.
TEST_F(WebUITest, ModeSwitchPassesTheTermsGate) {
  cfg_.TermsAcceptedGive = true;
  StartUI();
  // A fresh balance answer that a switch must drop.
  coordinator_.SetBalance(R"({"tokens_served":1,"tokens_consumed":0,"balance":1,"active_requests":0})");
  // One upstream balance call, now in the cache.
  ASSERT_EQ(Get("/api/balance").status, 200);

  struct Step {
    std::string path, body;
    int status;
    std::string answer;
    std::string mode;  // the controller's mode afterwards
  };
  const std::string ok = "{\"status\":\"ok\"}\n";
  // connect is refused with privacy_required until the use terms are accepted. Accepting with a
  // mode sets that mode's terms but does not switch. An unknown mode is refused as
  // privacy_required while the full notice is unaccepted, and as an unknown mode (500) once it is.
  // An empty body is "Invalid JSON" and keeps the mode.
  const std::vector<Step> steps = {
      {"/api/mode", R"({"mode":"connect"})", 403,
       "{\"code\":\"privacy_required\",\"error\":\"privacy notice must be accepted\"}\n", "idle"},
      {"/api/privacy", R"({"accept":true,"mode":"connect"})", 200, ok, "idle"},
      {"/api/mode", R"({"mode":"connect"})", 200, ok, "connect"},
      {"/api/mode", R"({"mode":"both"})", 200, ok, "both"},
      {"/api/mode", R"({"mode":"foo"})", 403,
       "{\"code\":\"privacy_required\",\"error\":\"privacy notice must be accepted\"}\n", "both"},
      {"/api/mode", "", 400, "Invalid JSON\n", "both"},
      {"/api/mode", R"({"mode":"idle"})", 200, ok, "idle"},
      {"/api/privacy", R"({"accept":true})", 200, ok, "idle"},
      {"/api/mode", R"({"mode":"foo"})", 500, "{\"error\":\"unknown mode: foo\"}\n", "idle"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path + " " + s.body);
    Reply r = Post(s.path, s.body);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.answer);
    EXPECT_EQ(app_->Status().Mode, s.mode);
  }
  // Successful switches dropped the cached balance each time.
  EXPECT_EQ(Get("/api/balance").status, 200);
  // Two calls: the priming one and the one just made. A cache that outlived the switches would
  // have kept the count at 1.
  EXPECT_EQ(coordinator_server_.Count("/v1/ledger/balance"), 2u);
}

// The terms flags read true when the full privacy notice is accepted. The terms text follows the
// mode query with exact case, so "Serve" gets the same text as no mode.
TEST_F(WebUITest, PrivacyStateByMode) {
  StartUI();
  struct Case {
    std::string name;
    bool privacy, use, give;
    std::string query;
    std::string terms_mode;  // the mode whose terms text is expected
  };
  const std::vector<Case> cases = {
      {"nothing accepted, no mode", false, false, false, "", ""},
      {"both", false, false, false, "?mode=both", "both"},
      {"case matters", false, false, false, "?mode=Serve", ""},
      {"privacy notice covers all terms", true, false, false, "?mode=serve", "serve"},
      {"use terms only", false, true, false, "?mode=connect", "connect"},
      {"contribution terms only", false, false, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Edit([&](config::Config& cfg) {
      cfg.PrivacyAccepted = c.privacy;
      cfg.TermsAcceptedUse = c.use;
      cfg.TermsAcceptedGive = c.give;
    });
    std::string want =
        fmt::format(R"({{"accepted":{},"notice":{},"notice_html":{},"terms_accepted_give":{},"terms_accepted_use":{}}})"
                    "\n",
                    c.privacy, JSONString(config::PrivacyNotice), JSONString(config::TermsHTMLForMode(c.terms_mode)),
                    c.give || c.privacy, c.use || c.privacy);
    ExpectJSON(Get("/api/privacy" + c.query), 200, want);
  }
}

// accept must be the boolean true. With mode serve only the contribution terms are set, with both
// the use terms too, and with no mode the full notice. The record and the file must agree
// afterwards.
TEST_F(WebUITest, AcceptingTerms) {
  StartUI();
  struct Case {
    std::string body;
    int status;
    std::string answer;
    bool privacy, use, give;  // afterwards, in the record and the file
  };
  const std::string ok = "{\"status\":\"ok\"}\n", refused = "{\"error\":\"must accept terms\"}\n";
  const std::vector<Case> cases = {
      {R"({"mode":"serve"})", 400, refused, false, false, false},
      {R"({"accept":false,"mode":"both"})", 400, refused, false, false, false},
      {R"({"accept":"yes"})", 400, "Invalid JSON\n", false, false, false},
      {R"({"accept":true,"mode":"serve"})", 200, ok, false, false, true},
      {R"({"accept":true,"mode":"both"})", 200, ok, false, true, true},
      {R"({"accept":true})", 200, ok, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The record's flags and the file are reset before each case, so only this request's effect
    // shows.
    Edit([](config::Config& cfg) { cfg.PrivacyAccepted = cfg.TermsAcceptedUse = cfg.TermsAcceptedGive = false; });
    WriteSettings(cfg_);
    Reply r = Post("/api/privacy", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    for (const config::Config& got : {Record(), SavedSettings()}) {
      EXPECT_EQ(got.PrivacyAccepted, c.privacy);
      EXPECT_EQ(got.TermsAcceptedUse, c.use);
      EXPECT_EQ(got.TermsAcceptedGive, c.give);
    }
    // Accepting never switches the mode.
    EXPECT_EQ(app_->Status().Mode, "idle");
  }
}

TEST_F(WebUITest, BenchmarkRunsInTheBackground) {
  // Saved before start, so the dashboard shows it from its first answer.
  const benchmark::Result stored = SampleResult("stored:1b", 10.0);
  ASSERT_TRUE(benchmark::SaveResult(stored));
  StartUI();
  LogCapture logs;
  ExpectJSON(Get("/api/benchmark"), 200, "{\"result\":" + ResultJSON(stored) + ",\"running\":false}\n");

  // No body: the configured model.
  ExpectJSON(Post("/api/benchmark"), 200, "{\"model\":\"" + cfg_.Model + "\",\"status\":\"started\"}\n");
  // The first run has reached the gate and is blocked there.
  ASSERT_TRUE(bench_->WaitRuns(1));
  {
    // Run appends under this mutex, so reading engines needs it too.
    std::lock_guard lk(bench_->mu);
    const benchmark::Engine& e = bench_->engines[0];
    EXPECT_EQ(e.OllamaURL, cfg_.OllamaURL);
    EXPECT_EQ(e.Model, cfg_.Model);
    // With no body the engine gets the configured URL and model and the default benchmark
    // configuration.
    const benchmark::Config def = benchmark::DefaultConfig();
    EXPECT_EQ(e.Config.ContextLengths, def.ContextLengths);
    EXPECT_EQ(e.Config.Concurrencies, def.Concurrencies);
    EXPECT_EQ(e.Config.NumPredict, def.NumPredict);
  }
  // While running, the stored result is still shown and a second start gets 409.
  ExpectJSON(Get("/api/benchmark"), 200, "{\"result\":" + ResultJSON(stored) + ",\"running\":true}\n");
  ExpectJSON(Post("/api/benchmark"), 409, "{\"error\":\"benchmark already running\"}\n");

  struct Case {
    std::string name;
    std::string body, model;
    platform::Result<benchmark::Result> outcome;
    bool block_file;
    std::string log;
    bool replaces;
  };
  const benchmark::Result first = SampleResult(cfg_.Model, 42.46);
  const benchmark::Result third = SampleResult("third:1b", 7.0);
  // A success replaces the shown result and the file. A failure keeps both. A body that is not
  // JSON falls back to the configured model, and a result that cannot be saved is still shown.
  const std::vector<Case> cases = {
      {"success", "", cfg_.Model, first, false, "Benchmark complete: 42.5 gen t/s, max ctx 8192, recommended conc 2",
       true},
      {"failure keeps the shown result", R"({"model":"other:1b"})", "other:1b", platform::Fail("ollama down"), false,
       "Benchmark failed: ollama down", false},
      {"unwritable result file", "not json", cfg_.Model, third, true, "Failed to save benchmark results: ", true},
  };
  benchmark::Result shown = stored;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Later cases start their own run and wait for it to reach the gate.
    if (i > 0) {  // the first run is under way already
      ExpectJSON(Post("/api/benchmark", c.body), 200, "{\"model\":\"" + c.model + "\",\"status\":\"started\"}\n");
      ASSERT_TRUE(bench_->WaitRuns(i + 1));
    }
    // A non-empty directory where the result file belongs makes the save fail.
    if (c.block_file) {
      auto path = benchmark::ResultPath();
      std::filesystem::remove(*path);
      std::filesystem::create_directories(*path + "/blocked");
    }
    EXPECT_TRUE(logs.Has("Running benchmark with model " + c.model + "..."));
    bench_->Release(c.outcome);
    // Polls until the background run has finished.
    ASSERT_TRUE(Eventually([&] { return Get("/api/benchmark").body.ends_with("\"running\":false}\n"); }));
    EXPECT_TRUE(logs.WaitFor(c.log)) << logs.text();
    if (c.replaces) shown = *c.outcome;
    ExpectJSON(Get("/api/benchmark"), 200, "{\"result\":" + ResultJSON(shown) + ",\"running\":false}\n");
    // After the failed run the file still holds the first case's result, because a failure writes
    // nothing.
    if (!c.block_file) {
      EXPECT_EQ(benchmark::LoadResult().value_or(benchmark::Result{}), c.replaces ? shown : first);
    }
  }
}

TEST_F(WebUITest, BenchmarkWithoutStoredResult) {
  StartUI();
  ExpectJSON(Get("/api/benchmark"), 200, "{\"result\":null,\"running\":false}\n");
}

// A result file replaced by a FIFO would hold the dashboard's start for as
// long as nobody writes into it: it is passed over with one warning.
TEST_F(WebUITest, AResultFileThatIsNoFileIsPassedOver) {
  std::filesystem::create_directories(SettingsDir());
  const std::string path = SettingsDir() + "/benchmark.json";
  // Mode 0600: only the owner may read or write the FIFO.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  LogCapture logs;
  StartUI();
  ExpectJSON(Get("/api/benchmark"), 200, "{\"result\":null,\"running\":false}\n");
  // Exactly one warning, from the load at start; the answer shows no result.
  EXPECT_EQ(logs.Count("Warning: ignoring the stored benchmark result: read " + path + ": not a regular file"), 1u)
      << logs.text();
  // Removed so the FIFO does not outlast the test.
  std::filesystem::remove(path);
}

TEST_F(WebUITest, OllamaCheck) {
  // A peer whose tags request never answers.
  fakes::FakeServer slow;
  slow.On("GET", "/api/tags", fakes::Hang());
  WebUIOptions opts = Options();
  // A short timeout, so the "too slow" case fails within 300 ms.
  opts.timing.ollama_timeout = 300ms;
  StartUI(std::move(opts));
  struct Case {
    std::string name;
    std::string url;
    std::function<void()> script;
    std::optional<bool> reachable;  // nullopt: whatever answers there
    std::string shown_url;
  };
  // A port from FreePort that nothing here listens on.
  const std::string dead = fmt::format("http://127.0.0.1:{}", FreePort());
  // Only a 200 from /api/tags counts as reachable. An empty setting shows the default address, and
  // whether that answers depends on the machine, so that case checks only the url.
  const std::vector<Case> cases = {
      {"answers", ollama_server_.URL(), [] {}, true, ollama_server_.URL()},
      {"answers 404", ollama_server_.URL(), [&] { models_.SetTagsAnswer(404, "not found"); }, false,
       ollama_server_.URL()},
      {"nothing listens", dead, [] {}, false, dead},
      {"too slow", slow.URL(), [] {}, false, slow.URL()},
      {"no setting: the default", "", [] {}, std::nullopt, "http://127.0.0.1:11434"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    Edit([&](config::Config& cfg) { cfg.OllamaURL = c.url; });
    Reply r = Get("/api/ollama-status");
    EXPECT_EQ(r.status, 200);
    if (c.reachable) {
      EXPECT_EQ(r.body, fmt::format("{{\"reachable\":{},\"url\":{}}}\n", *c.reachable, JSONString(c.shown_url)));
    } else {
      EXPECT_TRUE(r.body.ends_with(",\"url\":" + JSONString(c.shown_url) + "}\n")) << r.body;
    }
  }
}

// A success is cached until cache_ttl passes. An upstream error, a body that does not decode, or a
// figure of the wrong type gives nodes_online -1 and is not cached. A missing network object
// counts as zeros and is cached.
TEST_F(WebUITest, NetworkSummaryCachesSuccessesOnly) {
  const std::string kGood =
      R"({"network":{"online_nodes":3,"total_tps_capacity":12.5,"total_concurrent_slots":6},"status":"ok"})";
  // The coordinator's online_nodes becomes nodes_online, and the keys come out in sorted order.
  const std::string kGoodAnswer = "{\"nodes_online\":3,\"total_concurrent_slots\":6,\"total_tps_capacity\":12.5}\n";
  const std::string kUnknown = "{\"nodes_online\":-1}\n";
  const std::string kZeros = "{\"nodes_online\":0,\"total_concurrent_slots\":0,\"total_tps_capacity\":0}\n";
  struct Case {
    std::string name;
    std::chrono::milliseconds ttl;
    std::string upstream;
    bool first_fails;  // the first upstream call answers 503
    std::string first, second;
    size_t upstream_calls;
  };
  const std::vector<Case> cases = {
      {"cached", 30s, kGood, false, kGoodAnswer, kGoodAnswer, 1},
      {"expired", 1ms, kGood, false, kGoodAnswer, kGoodAnswer, 2},
      {"failure is not cached", 30s, kGood, true, kUnknown, kGoodAnswer, 2},
      {"undecodable", 30s, "not json", false, kUnknown, kUnknown, 2},
      {"wrong type", 30s, R"({"network":{"online_nodes":"3"}})", false, kUnknown, kUnknown, 2},
      {"no network object counts zero", 30s, R"({"status":"ok"})", false, kZeros, kZeros, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh dashboard on a new port with its own cache lifetime, so no entry
    // carries over.
    WebUIOptions opts = Options();
    opts.timing.cache_ttl = c.ttl;
    cfg_.DashboardPort = FreePort();
    StartUI(std::move(opts));
    // The fake's count accumulates across cases, so only the difference is compared.
    size_t before = coordinator_server_.Count("/v1/status");
    coordinator_.SetStatus(c.upstream);
    // Only the next status call answers 503; later calls get the set body.
    if (c.first_fails) coordinator_.Next(Endpoint::kStatus, fakes::Respond(503, "down"));
    ExpectJSON(Get("/api/network-status"), 200, c.first);
    // A 1 ms lifetime is surely past after 5 ms, so the second request must go upstream again.
    if (c.ttl < 10ms) std::this_thread::sleep_for(5ms);
    ExpectJSON(Get("/api/network-status"), 200, c.second);
    EXPECT_EQ(coordinator_server_.Count("/v1/status") - before, c.upstream_calls);
    // The network summary is fetched without the account's token.
    for (const auto& req : coordinator_server_.Requests("/v1/status")) EXPECT_FALSE(req.headers.Has("Authorization"));
    // The next case starts its own dashboard.
    ASSERT_TRUE(StopUI());
  }
}

// The summary reads three figures of the status answer and nothing else, so
// what the rest of the answer holds (the model list, keys of any type) never
// blanks it; only one of the three of the wrong type does.
TEST_F(WebUITest, NetworkSummaryReadsOnlyItsThreeFigures) {
  const std::string kUnknown = "{\"nodes_online\":-1}\n";
  const std::string kZeros = "{\"nodes_online\":0,\"total_concurrent_slots\":0,\"total_tps_capacity\":0}\n";
  // The three figures as kFigures gives them to the coordinator, in the dashboard's names and
  // order.
  const std::string kFull = "{\"nodes_online\":4,\"total_concurrent_slots\":9,\"total_tps_capacity\":31.5}\n";
  const std::string kFigures = R"("online_nodes":4,"total_tps_capacity":31.5,"total_concurrent_slots":9)";
  struct Case {
    std::string name;
    std::string upstream;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"models as objects", R"({"network":{)" + kFigures + R"(,"models":[{"name":"m","nodes":2}]}})", kFull},
      {"models as one text", R"({"network":{)" + kFigures + R"(,"models":"m"}})", kFull},
      {"other keys of odd types",
       R"({"status":7,"version":{"a":[1]},"network":{"total_nodes":"many","busy_nodes":null,)"
       R"("total_capacity":[true],"used_capacity":1.5,)" +
           kFigures + R"(},"extra":[null]})",
       kFull},
      {"whole numbers for the capacity", R"({"network":{"online_nodes":4,"total_tps_capacity":31,)"
                                         R"("total_concurrent_slots":9}})",
       "{\"nodes_online\":4,\"total_concurrent_slots\":9,\"total_tps_capacity\":31}\n"},
      {"missing figures count zero", R"({"network":{"online_nodes":2,"models":[{}]}})",
       "{\"nodes_online\":2,\"total_concurrent_slots\":0,\"total_tps_capacity\":0}\n"},
      {"null figures count zero", R"({"network":{"online_nodes":null,"total_tps_capacity":null}})", kZeros},
      {"empty network", R"({"network":{}})", kZeros},
      {"null network", R"({"network":null})", kZeros},
      {"no network", R"({"models":[{"name":"m"}]})", kZeros},
      {"a text for the nodes", R"({"network":{"online_nodes":"4"}})", kUnknown},
      {"a fraction for the slots", R"({"network":{"online_nodes":4,"total_concurrent_slots":1.5}})", kUnknown},
      {"a text for the capacity", R"({"network":{"online_nodes":4,"total_tps_capacity":"fast"}})", kUnknown},
      {"network not an object", R"({"network":[1,2]})", kUnknown},
      {"answer not an object", R"([{"network":{}}])", kUnknown},
  };
  // Every case sets a new upstream body, so with a zero lifetime each request reads it fresh.
  WebUIOptions opts = Options();
  opts.timing.cache_ttl = 0s;  // every request goes upstream
  StartUI(std::move(opts));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_.SetStatus(c.upstream);
    ExpectJSON(Get("/api/network-status"), 200, c.answer);
  }
}

// The same token sees the cached answer without a second call, and the call carries the token as a
// bearer.
TEST_F(WebUITest, BalanceCachesAndNeedsAToken) {
  coordinator_.SetBalance(R"({"tokens_served":10,"tokens_consumed":4,"balance":6,"active_requests":1})");
  StartUI();
  const std::string kAnswer = "{\"tokens_served\":10,\"tokens_consumed\":4,\"balance\":6,\"active_requests\":1}\n";
  // Counts every upstream balance call made so far.
  auto calls = [&] { return coordinator_server_.Count("/v1/ledger/balance"); };

  ExpectJSON(Get("/api/balance"), 200, kAnswer);
  ExpectJSON(Get("/api/balance"), 200, kAnswer);
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(coordinator_server_.Requests("/v1/ledger/balance")[0].headers.Get("Authorization"),
            std::string("Bearer ") + kToken);

  // No token wins over a fresh entry.
  Edit([](config::Config& c) { c.Token.clear(); });
  // Answered without any upstream call, before the cache is looked at.
  ExpectJSON(Get("/api/balance"), 200, "{\"error\":\"no_token\"}\n");
  Edit([](config::Config& c) { c.Token = kToken; });

  // A switch drops the entry; a failed fetch is not cached.
  ASSERT_EQ(Post("/api/mode", R"({"mode":"idle"})").status, 200);
  // A single 500 makes a fetch_failed answer that is not cached: the next request fetches again.
  coordinator_.Next(Endpoint::kBalance, fakes::Respond(500, "boom"));
  ExpectJSON(Get("/api/balance"), 200, "{\"error\":\"fetch_failed\"}\n");
  ExpectJSON(Get("/api/balance"), 200, kAnswer);
  // Three calls: the first fetch, the failed one and the success after it.
  EXPECT_EQ(calls(), 3u);
}

// Peers that never stop sending: each outgoing call of the dashboard reads
// up to its limit and answers as for a failed call.
TEST_F(WebUITest, OutgoingCallsStopAtTheirLimits) {
  constexpr size_t kBufferSlack = size_t{16} << 20;  // loopback buffers the fake counts as sent
  WebUIOptions opts = Options();
  // Entries expire almost at once, so no case is answered from the cache.
  opts.timing.cache_ttl = 1ms;
  StartUI(std::move(opts));
  struct Case {
    std::string name;
    std::string route, path;
    int status;
    std::string head;
    std::string answer;
    size_t read;  // how far the dashboard reads
  };
  // Each case has its own read limit: kMaxJSONAnswer for a balance, kMaxErrorBody for its error
  // body, 1 MiB for a status answer and for draining the tags body. An error status of the network
  // call needs no body read at all (0). The tags case stays reachable because only its status
  // counts.
  const std::vector<Case> cases = {
      {"balance, endless value", "/api/balance", "/v1/ledger/balance", 200, R"({"balance":")",
       "{\"error\":\"fetch_failed\"}\n", platform::kMaxJSONAnswer},
      {"balance, endless error", "/api/balance", "/v1/ledger/balance", 500, "", "{\"error\":\"fetch_failed\"}\n",
       platform::kMaxErrorBody},
      {"network, endless value", "/api/network-status", "/v1/status", 200, R"({"network":{"online_nodes":")",
       "{\"nodes_online\":-1}\n", 1 << 20},
      {"network, endless error", "/api/network-status", "/v1/status", 503, "", "{\"nodes_online\":-1}\n", 0},
      // Only the status counts; the rest is drained up to a limit.
      {"ollama, endless body", "/api/ollama-status", "/api/tags", 200, "{", "", 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh endless peer per case; sent counts the bytes the fake has written.
    fakes::FakeServer peer;
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    peer.On("GET", c.path, fakes::Endless(c.status, c.head, sent));
    // Both the coordinator and Ollama point at the peer, so each route reaches it.
    Edit([&](config::Config& cfg) { cfg.CoordinatorURL = cfg.OllamaURL = peer.URL(); });
    Reply r = Get(c.route);
    EXPECT_EQ(r.status, 200);
    // An empty expected answer stands for the reachable Ollama answer naming the peer.
    const std::string want = c.answer.empty()
                                 ? fmt::format("{{\"reachable\":true,\"url\":{}}}\n", JSONString(peer.URL()))
                                 : c.answer;
    EXPECT_EQ(r.body, want);
    // Stopped first, so the count is final before it is read.
    peer.Stop();
    // At least the limit was read, and no more than the limit plus what loopback buffers can hold
    // unread.
    EXPECT_GE(sent->load(), c.read);
    EXPECT_LT(sent->load(), c.read + kBufferSlack) << "read on past the limit";
  }
}

TEST_F(WebUITest, CachedFiguresAnswerOnlyForTheirCoordinatorAndToken) {
  StartUI();
  const std::string first_url = cfg_.CoordinatorURL;
  // The same fake under another name: another coordinator to the dashboard.
  std::string other_url = first_url;
  other_url.replace(other_url.find("127.0.0.1"), 9, "localhost");
  struct Step {
    std::string name;
    std::function<void(config::Config&)> change;
    bool fetched;  // the coordinator was asked again
  };
  // A cached entry answers only for the coordinator URL and token it was fetched with. Any change
  // fetches again, and returning to the first pair fetches again too, so the cache keeps no
  // earlier entry.
  const std::vector<Step> steps = {
      {"first", [](config::Config&) {}, true},
      {"unchanged", [](config::Config&) {}, false},
      {"another account logged in", [](config::Config& c) { c.Token = "qvx_second"; }, true},
      {"another coordinator", [&](config::Config& c) { c.CoordinatorURL = other_url; }, true},
      {"back to the first", [&](config::Config& c) { c.CoordinatorURL = first_url; c.Token = kToken; }, true},
  };
  struct Route {
    std::string path, upstream;
    std::function<void(int)> set;  // the coordinator's figures for a step
    std::function<std::string(int)> answer;
  };
  const std::vector<Route> routes = {
      {"/api/balance", "/v1/ledger/balance",
       [&](int i) { coordinator_.SetBalance(fmt::format(R"({{"tokens_served":{},"balance":{}}})", i, i)); },
       [](int i) {
         return fmt::format(
             "{{\"tokens_served\":{},\"tokens_consumed\":0,\"balance\":{},\"active_requests\":0}}\n", i, i);
       }},
      {"/api/network-status", "/v1/status",
       [&](int i) { coordinator_.SetStatus(fmt::format(R"({{"network":{{"online_nodes":{}}}}})", i)); },
       [](int i) {
         return fmt::format("{{\"nodes_online\":{},\"total_concurrent_slots\":0,\"total_tps_capacity\":0}}\n", i);
       }},
  };
  for (const auto& route : routes) {
    // Holds the step whose figures the dashboard should show. A step answered from the cache still
    // shows the earlier figures, though the fake already holds new ones.
    int shown = -1;
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(route.path + ": " + steps[i].name);
      Edit(steps[i].change);
      // Figures equal to the step index, so an answer shows which step's fetch it came from: at
      // "unchanged", set(1) runs but answer(0) is expected.
      route.set(static_cast<int>(i));
      const size_t before = coordinator_server_.Count(route.upstream);
      Reply r = Get(route.path);
      EXPECT_EQ(coordinator_server_.Count(route.upstream) - before, steps[i].fetched ? 1u : 0u);
      if (steps[i].fetched) shown = static_cast<int>(i);
      ExpectJSON(r, 200, route.answer(shown));
      // Each fetched balance uses the record's token at that moment.
      if (route.upstream == "/v1/ledger/balance" && steps[i].fetched) {
        EXPECT_EQ(coordinator_server_.Requests(route.upstream).back().headers.Get("Authorization"),
                  "Bearer " + Record().Token);
      }
    }
  }
}

// The fields of the coordinator's answer pass through unchanged; the verification URI is the
// fake's address plus /device.
TEST_F(WebUITest, DeviceLoginStart) {
  StartUI();
  Reply r = Post("/api/auth/start");
  ExpectJSON(r, 200,
             fmt::format(R"({{"device_code":"dev-code-1","user_code":"ABCD-1234","verification_uri":{},)"
                         R"("expires_in":900,"interval":5}})"
                         "\n",
                         JSONString(coordinator_.URL() + "/device")));
  auto calls = auth_.Calls(AuthEndpoint::kStart);
  ASSERT_EQ(calls.size(), 1u);
  // The start request carries the current token as legacy_token.
  EXPECT_EQ(calls[0].body, std::string(R"({"legacy_token":")") + kToken + "\"}");

  // An upstream error becomes 502, naming the step, the status and the upstream body.
  auth_.Next(AuthEndpoint::kStart, fakes::Respond(500, "boom", "text/plain"));
  ExpectJSON(Post("/api/auth/start"), 502, "{\"error\":\"start device flow: status 500: boom\"}\n");
}

// Only a completed answer with a token and a login the file can hold saves anything. The token
// never appears in an answer. Refusals by the service become 502, and a body that is not JSON is
// refused with 400 before any upstream call, so that case scripts no answer.
TEST_F(WebUITest, DeviceLoginPollSavesACompletedLogin) {
  StartUI();
  ExpectJSON(Get("/api/auth/status"), 200, "{\"authenticated\":false,\"github_login\":\"\",\"user_id\":\"\"}\n");
  struct Case {
    std::string name;
    std::optional<PollAnswer> answer;
    std::string body;
    int status;
    std::string reply;
    bool saves;
  };
  const std::string code = R"({"device_code":"dev-code-1"})";
  const std::vector<Case> cases = {
      {"pending", PollAnswer::Pending(), code, 200, "{\"status\":\"pending\"}\n", false},
      {"slow down", PollAnswer::SlowDown(9), code, 200, "{\"status\":\"slow_down\",\"interval\":9}\n", false},
      {"completed without a token", PollAnswer::Status("completed"), code, 200, "{\"status\":\"completed\"}\n", false},
      {"service refuses", PollAnswer::Expired(), code, 502,
       "{\"error\":\"poll device flow: expired_token: code expired\"}\n", false},
      {"not JSON", std::nullopt, "nope", 400, "Invalid JSON\n", false},
      {"completed with a login the settings cannot hold",
       PollAnswer::Complete("qvx_linked", {.user_id = "u-9", .github_login = std::string(config::kMaxLine, 'g')}),
       code, 502, "{\"error\":\"invalid github_login: too long for the settings file\"}\n", false},
      {"completed", PollAnswer::Complete("qvx_linked", {.user_id = "u-9", .github_login = "octo"}), code, 200,
       "{\"status\":\"completed\",\"user_id\":\"u-9\",\"github_login\":\"octo\"}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) auth_.ScriptPolls({*c.answer});
    Reply r = Post("/api/auth/poll", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.body.find("qvx_linked"), std::string::npos);
    // No earlier case saved, so every case expects cfg_ until the completed one.
    config::Config want = cfg_;
    if (c.saves) {
      want.Token = "qvx_linked";
      want.GitHubLogin = "octo";
      want.UserID = "u-9";
    }
    EXPECT_EQ(Record(), want);
    EXPECT_EQ(SavedSettings(), want);
  }
  ExpectJSON(Get("/api/auth/status"), 200, "{\"authenticated\":true,\"github_login\":\"octo\",\"user_id\":\"u-9\"}\n");

  // A completed login without a login name keeps the linked one.
  auth_.ScriptPolls({PollAnswer::Raw(200, R"({"status":"completed","token":"qvx_second"})")});
  // The answer has only the status, because the upstream answer named no user; the record takes
  // the new token and keeps the linked user.
  ExpectJSON(Post("/api/auth/poll", code), 200, "{\"status\":\"completed\"}\n");
  EXPECT_EQ(Record().Token, "qvx_second");
  EXPECT_EQ(Record().GitHubLogin, "octo");
  EXPECT_EQ(Record().UserID, "u-9");
}

TEST_F(WebUITest, LogsAndUpdateCheck) {
  StartUI();
  // An empty log answers JSON null.
  ExpectJSON(Get("/api/logs"), 200, "null\n");
  app_->Logs()->Write("2025/03/01 12:00:00 <b>one</b>\n  two \n");
  Reply r = Get("/api/logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("[{\"time\":\"")) << r.body;
  // The first entry's eight-character time starts at offset 10, right after the opening
  // `[{"time":"`; the second entry must carry the same time.
  EXPECT_TRUE(r.body.ends_with("\"message\":\"2025/03/01 12:00:00 \\u003cb\\u003eone\\u003c/b\\u003e\"},{\"time\":\"" +
                               r.body.substr(10, 8) + "\",\"message\":\"two\"}]\n"))
      << r.body;

  {
    SCOPED_TRACE("peer text with line breaks stays one entry");
    auto logs = app_->Logs();
    // Routes platform log lines into the controller's buffer while the lines below are written.
    platform::SetLogWriter([logs](std::string_view entry) { logs->Write(entry); });
    // CR and LF in an argument must not split the line into a second entry.
    platform::Logf("request {} done", "r1\r\nX-Injected: 1");
    // C1 controls and the line separator are shown as escapes as well.
    platform::Logf("request {} done", "r2\u0085X-Next: 1\u009b2J\u2028");
    // The writer is reset so later logging no longer reaches this buffer.
    platform::SetLogWriter({});
    Reply after = Get("/api/logs");
    // JSON doubles the backslash of each visible escape.
    EXPECT_NE(after.body.find(" request r1\\\\r\\\\nX-Injected: 1 done\"}"), std::string::npos) << after.body;
    EXPECT_NE(after.body.find(" request r2\\\\u0085X-Next: 1\\\\u009b2J\\\\u2028 done\"}"), std::string::npos)
        << after.body;
    // No entry begins with the injected text.
    EXPECT_EQ(after.body.find("\"message\":\"X-Injected"), std::string::npos) << after.body;
  }

  // Without an updater the answer has only availability and the current version.
  ExpectJSON(Post("/api/check-update"), 200, "{\"available\":false,\"current\":\"v0.7.0\"}\n");
  auto updater = std::make_shared<FakeUpdater>();
  app_->SetUpdater(updater);
  ExpectJSON(
      Post("/api/check-update"), 200,
      "{\"available\":true,\"latest\":\"v0.8.0\",\"current\":\"v0.7.0\",\"checked_at\":\"2025-03-01T12:00:00Z\"}\n");
  // The check went to the updater exactly once.
  EXPECT_EQ(updater->checks, 1);
}

TEST_F(WebUITest, StartFailures) {
  {
    SCOPED_TRACE("busy port");
    // Holds the port bound, so the dashboard cannot listen on it.
    PortHolder holder;
    cfg_.DashboardPort = holder.port();
    WriteSettings(cfg_);
    LogCapture logs;
    auto ui = NewWebUI(NewApp(cfg_), Options());
    // Start called directly fails at once; the address line is logged before the bind is tried.
    auto st = ui->Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(logs.HasLine(fmt::format("Dashboard available at http://127.0.0.1:{}", holder.port()))) << logs.text();
    ui->Stop();  // returns at once for a server that never served
  }
  {
    SCOPED_TRACE("no page files");
    WebUIOptions opts = Options();
    // With no page files, Start fails with this exact message.
    opts.files = {};
    auto st = NewWebUI(NewApp(cfg_), std::move(opts))->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "embed assets: open assets: file does not exist");
  }
}

TEST_F(WebUITest, StopCutsAnOpenRequest) {
  WebUIOptions opts = Options();
  // On its own the hung upstream call would last a minute, so only the stop can end it.
  opts.timing.network_timeout = 60s;
  StartUI(std::move(opts));
  // The next status call never answers.
  coordinator_.Next(Endpoint::kStatus, fakes::Hang());
  auto open = std::async(std::launch::async, [&] { return Get("/api/network-status"); });
  // The coordinator has the request, so the dashboard's request is surely open.
  ASSERT_TRUE(coordinator_server_.WaitFor("/v1/status", 1));

  // StopUI drops the fixture's pointer; this copy is kept for the restart attempt.
  auto ui = ui_;
  ASSERT_TRUE(StopUI());  // Start returned success
  // The open request ends within 10 s of the stop.
  EXPECT_EQ(open.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Get("/api/status").status, 0);  // nothing listens any more
  EXPECT_TRUE(ui->Start());                 // a stopped dashboard does not start again
  EXPECT_EQ(Get("/api/status").status, 0);
}

// The build's generator against the directory it reads: every file, byte
// for byte (binary and empty ones included), under its own name.
TEST(WebUIAssetsTest, EmbeddedFilesMatchTheSourceDirectory) {
  // The assets source directory, reached from the test data directory.
  const std::filesystem::path dir =
      (std::filesystem::path(QUORVEX_TEST_DATA_DIR) / "../../../src/app/assets").lexically_normal();
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Only regular files count, so subdirectories are skipped.
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string name = entry.path().filename().string();
    const assets::File* f = assets::Find(assets::Embedded(), name);
    ASSERT_NE(f, nullptr) << name;
    // Byte-for-byte equality with the source file's contents.
    EXPECT_TRUE(f->data == ReadFileOr(entry.path().string())) << name;
  }
  // Every source file was found, so an equal count means no embedded entry lacks a source file.
  EXPECT_EQ(assets::Embedded().size(), files);
}

TEST(WebUIRunTest, TheRunBuildsTheDashboard) {
  RunEnv env;
  // The run's environment must provide a dashboard factory, and for a controller built from the
  // default settings it must return a WebUI.
  ASSERT_TRUE(env.new_dashboard);
  auto app = App::New("v0.7.0", config::DefaultConfig(), std::make_shared<LogBuffer>(), "");
  EXPECT_NE(std::dynamic_pointer_cast<WebUI>(env.new_dashboard(app)), nullptr);
}

}  // namespace
}  // namespace quorvex::app
