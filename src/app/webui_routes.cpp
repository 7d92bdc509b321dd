// The dashboard's JSON routes.
#include <fmt/core.h>

#include <thread>

#include "app/webui.h"
#include "auth/client.h"
#include "benchmark/result_file.h"
#include "build_config.h"
#include "config/config.h"
#include "ollama/client.h"
#include "platform/http_client.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quorvex::app {

namespace http = platform::http;
namespace json = platform::json;

using platform::Logf;

namespace {

// Peers' answers that only feed a few numbers are read up to this size.
constexpr size_t kMaxPeerBody = 1 << 20;

template <class Fill>
void answerJSON(http::ResponseWriter& w, int status, Fill&& fill) {
  std::string body;
  json::Writer jw(body);
  fill(jw);
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void answerOK(http::ResponseWriter& w) {
  answerJSON(w, 200, [](json::Writer& j) { j.BeginObject().Member("status", "ok").EndObject(); });
}

void answerError(http::ResponseWriter& w, int status, std::string_view text) {
  answerJSON(w, status, [&](json::Writer& j) { j.BeginObject().Member("error", text).EndObject(); });
}

void answerInvalidJSON(http::ResponseWriter& w) { http::PlainError(w, 400, "Invalid JSON"); }

// The first JSON value of a body read as an object (null counts as an
// empty one); what follows that value is ignored. Holds the text the
// reader's values point into, so it stays where it is built.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) {
    platform::StringReader in{std::string(body)};
    json::StreamDecoder decoder(in);
    auto value = decoder.Next();
    if (!value) return;
    text_.assign(*value);
    if (auto reader = json::ObjectReader::Parse(text_)) reader_.emplace(std::move(*reader));
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // An object came; its members may be read.
  bool parsed() const { return reader_.has_value(); }
  // An object came and every member read so far had the asked-for type.
  bool ok() const { return reader_ && reader_->status(); }
  json::ObjectReader* operator->() { return &*reader_; }

 private:
  std::string text_;
  std::optional<json::ObjectReader> reader_;
};

std::string orDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

std::string coordinatorOf(const config::Config& cfg) {
  return orDefault(cfg.CoordinatorURL, build::kDefaultCoordinatorURL);
}

// Whose figures a cache entry holds: the coordinator asked and the token it
// was asked with (no URL holds a line feed, so the pair cannot collide).
std::string cacheKey(const config::Config& cfg) { return coordinatorOf(cfg) + '\n' + cfg.Token; }

// Reads what is left of an answer, so the connection ends cleanly, and
// closes it.
void drainAndClose(http::Response& resp) {
  char buf[16 * 1024];
  for (size_t total = 0; total < kMaxPeerBody;) {
    auto n = resp.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  resp.Close();
}

void writeBalance(json::Writer& j, const coordinator::BalanceResponse& b) {
  j.BeginObject()
      .Member("tokens_served", b.TokensServed)
      .Member("tokens_consumed", b.TokensConsumed)
      .Member("balance", b.Balance)
      .Member("active_requests", b.ActiveRequests)
      .EndObject();
}

void writeNetworkSummary(json::Writer& j, int64_t nodes, int64_t slots, double tps) {
  j.BeginObject()
      .Member("nodes_online", nodes)
      .Member("total_concurrent_slots", slots)
      .Member("total_tps_capacity", tps)
      .EndObject();
}

// The three figures the page shows, from a coordinator status answer. Only
// they are read: the rest of the answer (its model list, keys added later)
// is the status command's business and may take any shape without blanking
// the summary. A missing figure counts 0; one of the wrong type, or an answer
// that is not an object, is undecodable.
bool readNetworkFigures(std::string_view text, int64_t& nodes_online, double& tps, int64_t& slots) {
  BodyReader body(text);
  std::string network;
  if (body.parsed()) body->Raw("network", &network);
  if (!body.ok()) return false;
  if (network.empty()) return true;
  auto n = json::ObjectReader::Parse(network);
  if (!n) return false;
  n->Int("online_nodes", &nodes_online).Double("total_tps_capacity", &tps).Int("total_concurrent_slots", &slots);
  return n->status().has_value();
}

// The poll result as the account service gave it, less the tokens: anything
// that can reach the port could read them, and the page needs only the
// status.
void writePollResult(json::Writer& j, const auth::PollResponse& p) {
  j.BeginObject().Member("status", p.Status);
  if (p.Interval != 0) j.Member("interval", p.Interval);
  if (!p.UserID.empty()) j.Member("user_id", p.UserID);
  if (!p.GitHubLogin.empty()) j.Member("github_login", p.GitHubLogin);
  if (!p.AvatarURL.empty()) j.Member("avatar_url", p.AvatarURL);
  if (p.Error) {
    j.Key("error").BeginObject().Member("type", p.Error->Type).Member("message", p.Error->Message).EndObject();
  }
  j.EndObject();
}

}  // namespace

void WebUI::handleStatus(Writer& w, Request&, App& app) {
  StatusInfo info = app.Status();
  // The access token stays out of every answer: whatever reaches the port
  // could read it. The page's settings form then shows an empty token
  // field, and an empty token in a settings save keeps the stored one.
  info.Config.Token.clear();
  answerJSON(w, 200, [&](json::Writer& j) { WriteJSON(j, info); });
}

void WebUI::handleConfig(Writer& w, Request& r, App& app) {
  std::string coordinator_url, token, ollama_url, battery_mode;
  int64_t listen_port = 0, dashboard_port = 0;
  BodyReader body(r.body);
  if (body.parsed()) {
    body->Str("coordinator_url", &coordinator_url)
        .Str("token", &token)
        .Str("ollama_url", &ollama_url)
        .Int("listen_port", &listen_port)
        .Int("dashboard_port", &dashboard_port)
        .Str("battery_mode", &battery_mode);
  }
  if (!body.ok()) return answerInvalidJSON(w);
  // A value that the settings file would not give back is refused before
  // anything changes; the answer names the field.
  if (auto st = config::CheckSettings({{"coordinator_url", coordinator_url},
                                       {"token", token},
                                       {"ollama_url", ollama_url},
                                       {"battery_mode", battery_mode}});
      !st) {
    return http::PlainError(w, 400, st.error().message());
  }

  platform::Status ports;
  std::string running;
  auto saved = app.UpdateSettings(
      [&](config::Config& cfg) {
        if (!coordinator_url.empty()) cfg.CoordinatorURL = coordinator_url;
        if (!token.empty()) cfg.Token = token;
        if (!ollama_url.empty()) cfg.OllamaURL = ollama_url;
        if (!battery_mode.empty()) cfg.BatteryMode = battery_mode;
        // Only a port that changes the record is checked: the page sends the
        // stored one back with every save, and what the file holds stays
        // as it is until a person enters another.
        config::EnteredPorts entered{.listen = listen_port > 0 && listen_port != cfg.ListenPort,
                                     .dashboard = dashboard_port > 0 && dashboard_port != cfg.DashboardPort};
        if (entered.listen) cfg.ListenPort = listen_port;
        if (entered.dashboard) cfg.DashboardPort = dashboard_port;
        // Ports are checked against each other, so on the merged record.
        ports = config::CheckPorts(cfg, entered);
        return ports;
      },
      App::IfSaveFails::kRollBack, &running);
  if (!ports) return http::PlainError(w, 400, ports.error().message());
  if (!saved) return http::PlainError(w, 500, saved.error().message());
  if (running != "idle") {
    if (auto st = app.SetMode(running); !st) return http::PlainError(w, 500, st.error().message());
  }
  answerOK(w);
}

void WebUI::handleMode(Writer& w, Request& r, App& app) {
  std::string mode;
  BodyReader body(r.body);
  if (body.parsed()) body->Str("mode", &mode);
  if (!body.ok()) return answerInvalidJSON(w);

  if (auto st = app.SetMode(mode); !st) {
    if (st.error().Is(ErrPrivacyRequired())) {
      return answerJSON(w, 403, [&](json::Writer& j) {
        j.BeginObject().Member("code", "privacy_required").Member("error", st.error().message()).EndObject();
      });
    }
    return answerError(w, 500, st.error().message());
  }
  {
    std::lock_guard lk(balance_mu_);
    balance_cache_.reset();
  }
  answerOK(w);
}

void WebUI::handleCheckUpdate(Writer& w, Request&, App& app) {
  UpdateInfo info{.Current = app.Version()};  // a run without an updater never checks
  if (auto updater = app.updater()) {
    updater->CheckNow();
    info = updater->Info();
  }
  answerJSON(w, 200, [&](json::Writer& j) { WriteJSON(j, info); });
}

void WebUI::handleLogs(Writer& w, Request&, App& app) {
  std::optional<std::vector<LogEntry>> entries;
  if (app.Logs()) entries = app.Logs()->Entries();
  answerJSON(w, 200, [&](json::Writer& j) { WriteJSON(j, entries); });
}

void WebUI::handlePrivacy(Writer& w, Request& r, App& app) {
  if (r.method == "GET") {
    const std::string mode = r.QueryValue("mode");
    const config::Config cfg = app.Settings();
    const bool privacy = cfg.PrivacyAccepted, use = cfg.TermsAcceptedUse, give = cfg.TermsAcceptedGive;
    return answerJSON(w, 200, [&](json::Writer& j) {
      j.BeginObject()
          .Member("accepted", privacy)
          .Member("notice", config::PrivacyNotice)
          .Member("notice_html", config::TermsHTMLForMode(mode))
          .Member("terms_accepted_give", give || privacy)
          .Member("terms_accepted_use", use || privacy)
          .EndObject();
    });
  }

  bool accept = false;
  std::string mode;
  BodyReader body(r.body);
  if (body.parsed()) body->Bool("accept", &accept).Str("mode", &mode);
  if (!body.ok()) return answerInvalidJSON(w);
  if (!accept) return answerError(w, 400, "must accept terms");
  if (auto st = app.AcceptTerms(mode); !st) return answerError(w, 500, st.error().message());
  answerOK(w);
}

void WebUI::handleBenchmark(Writer& w, Request& r, App& app) {
  if (r.method == "GET") {
    std::optional<benchmark::Result> result;
    bool running = false;
    {
      std::lock_guard lk(bench_mu_);
      result = bench_result_;
      running = bench_running_;
    }
    return answerJSON(w, 200, [&](json::Writer& j) {
      j.BeginObject().Key("result");
      if (result) {
        benchmark::WriteResult(j, *result);
      } else {
        j.Null();
      }
      j.Member("running", running).EndObject();
    });
  }

  // The page posts no body; a model in one picks another than the
  // configured one. Nothing in the body is an error.
  std::string model;
  if (BodyReader body(r.body); body.parsed()) body->Str("model", &model);
  {
    std::lock_guard lk(bench_mu_);
    if (bench_running_) return answerError(w, 409, "benchmark already running");
    bench_running_ = true;
  }
  benchmark::Engine engine;
  {
    const config::Config cfg = app.Settings();
    if (model.empty()) model = cfg.Model;
    engine.OllamaURL = cfg.OllamaURL;
  }
  engine.Model = model;
  engine.Config = benchmark::DefaultConfig();
  std::thread([self = shared_from_this(), engine = std::move(engine)] { self->runBenchmark(engine); }).detach();
  answerJSON(w, 200,
             [&](json::Writer& j) { j.BeginObject().Member("model", model).Member("status", "started").EndObject(); });
}

void WebUI::runBenchmark(const benchmark::Engine& engine) {
  Logf("Running benchmark with model {}...", engine.Model);
  auto result = opts_.run_benchmark ? opts_.run_benchmark(engine) : engine.Run();

  std::lock_guard lk(bench_mu_);
  bench_running_ = false;
  if (!result) {
    Logf("Benchmark failed: {}", result.error().message());
    return;
  }
  bench_result_ = *result;
  if (auto st = benchmark::SaveResult(*result); !st) {
    Logf("Failed to save benchmark results: {}", st.error().message());
    return;
  }
  const benchmark::Summary& s = result->Summary;
  Logf("Benchmark complete: {:.1f} gen t/s, max ctx {}, recommended conc {}", s.PeakGenerationTPS, s.MaxContextLength,
       s.RecommendedMaxConc);
}

void WebUI::handleOllamaStatus(Writer& w, Request& r, App& app) {
  const std::string base = orDefault(app.Settings().OllamaURL, config::kDefaultOllamaURL);
  bool reachable = false;
  if (auto resp = ollama::Client(base, opts_.timing.ollama_timeout).Get(r.ctx, "/api/tags")) {
    reachable = (*resp)->status() == 200;
    drainAndClose(**resp);
  }
  answerJSON(w, 200,
             [&](json::Writer& j) { j.BeginObject().Member("reachable", reachable).Member("url", base).EndObject(); });
}

void WebUI::handleNetworkStatus(Writer& w, Request& r, App& app) {
  const config::Config cfg = app.Settings();
  const std::string key = cacheKey(cfg);
  {
    std::lock_guard lk(network_mu_);
    if (network_cache_ && network_cache_->key == key && fresh(network_cache_->fetched_at)) {
      const NetworkStatusCache c = *network_cache_;
      return answerJSON(w, 200, [&](json::Writer& j) {
        writeNetworkSummary(j, c.nodes_online, c.total_concurrent_slots, c.total_tps_capacity);
      });
    }
  }
  auto unknown = [&] {
    answerJSON(w, 200, [](json::Writer& j) { j.BeginObject().Member("nodes_online", int64_t{-1}).EndObject(); });
  };

  http::Client client({.timeout = opts_.timing.network_timeout});
  auto resp = client.Get(r.ctx, coordinatorOf(cfg) + "/v1/status");
  if (!resp) return unknown();
  if ((*resp)->status() != 200) {
    (*resp)->Close();
    return unknown();
  }
  auto text = platform::ReadAll(**resp, kMaxPeerBody);
  (*resp)->Close();
  if (!text) return unknown();

  NetworkStatusCache entry{.key = key};
  if (!readNetworkFigures(*text, entry.nodes_online, entry.total_tps_capacity, entry.total_concurrent_slots)) {
    return unknown();
  }
  entry.fetched_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(network_mu_);
    network_cache_ = entry;
  }
  answerJSON(w, 200, [&](json::Writer& j) {
    writeNetworkSummary(j, entry.nodes_online, entry.total_concurrent_slots, entry.total_tps_capacity);
  });
}

void WebUI::handleBalance(Writer& w, Request&, App& app) {
  const config::Config cfg = app.Settings();
  if (cfg.Token.empty()) return answerError(w, 200, "no_token");
  const std::string key = cacheKey(cfg);
  {
    std::lock_guard lk(balance_mu_);
    if (balance_cache_ && balance_cache_->key == key && fresh(balance_cache_->fetched_at)) {
      const coordinator::BalanceResponse data = balance_cache_->data;
      return answerJSON(w, 200, [&](json::Writer& j) { writeBalance(j, data); });
    }
  }
  auto client = coordinator::NewClient(coordinatorOf(cfg), cfg.Token, opts_.timing.coordinator);
  auto balance = client->GetBalance();
  if (!balance) return answerError(w, 200, "fetch_failed");
  {
    std::lock_guard lk(balance_mu_);
    balance_cache_ = BalanceCache{key, *balance, std::chrono::steady_clock::now()};
  }
  answerJSON(w, 200, [&](json::Writer& j) { writeBalance(j, *balance); });
}

void WebUI::handleAuthStart(Writer& w, Request& r, App& app) {
  const config::Config cfg = app.Settings();
  auto code = auth::NewClient(cfg.CoordinatorURL).StartDeviceFlow(r.ctx, cfg.Token);
  if (!code) return answerError(w, 502, code.error().message());
  answerJSON(w, 200, [&](json::Writer& j) {
    j.BeginObject()
        .Member("device_code", code->DeviceCode)
        .Member("user_code", code->UserCode)
        .Member("verification_uri", code->VerificationURI)
        .Member("expires_in", code->ExpiresIn)
        .Member("interval", code->Interval)
        .EndObject();
  });
}

void WebUI::handleAuthPoll(Writer& w, Request& r, App& app) {
  std::string device_code;
  BodyReader body(r.body);
  if (body.parsed()) body->Str("device_code", &device_code);
  if (!body.ok()) return answerInvalidJSON(w);

  auto poll = auth::NewClient(app.Settings().CoordinatorURL).PollDeviceFlow(r.ctx, device_code);
  if (!poll) return answerError(w, 502, poll.error().message());
  if (poll->Status == "completed" && !poll->Token.empty()) {
    // What the settings file could not give back is not taken at all.
    if (auto st = config::CheckSettings(
            {{"token", poll->Token}, {"github_login", poll->GitHubLogin}, {"user_id", poll->UserID}});
        !st) {
      return answerError(w, 502, st.error().message());
    }
    auto saved = app.UpdateSettings(
        [&](config::Config& cfg) {
          cfg.Token = poll->Token;
          if (!poll->GitHubLogin.empty()) cfg.GitHubLogin = poll->GitHubLogin;
          if (!poll->UserID.empty()) cfg.UserID = poll->UserID;
          return platform::Status();
        },
        App::IfSaveFails::kKeepInMemory);
    if (!saved) Logf("Failed to save config after auth: {}", saved.error().message());
  }
  answerJSON(w, 200, [&](json::Writer& j) { writePollResult(j, *poll); });
}

void WebUI::handleAuthStatus(Writer& w, Request&, App& app) {
  const config::Config cfg = app.Settings();
  const std::string& login = cfg.GitHubLogin;
  const std::string& user_id = cfg.UserID;
  answerJSON(w, 200, [&](json::Writer& j) {
    j.BeginObject()
        .Member("authenticated", !login.empty())
        .Member("github_login", login)
        .Member("user_id", user_id)
        .EndObject();
  });
}

}  // namespace quorvex::app
