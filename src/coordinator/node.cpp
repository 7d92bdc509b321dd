// The compute-node side of the coordinator protocol: registration,
// heartbeat, task payload and completion report. The relay upload is in
// relay_writer.cpp.
#include <memory>
#include <string>

#include "coordinator/client.h"
#include "coordinator/internal.h"
#include "coordinator/url.h"
#include "platform/json.h"

namespace quorvex::coordinator {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;
using internal::kRetries;

namespace {

// A task's payload is a consumer's whole request, which a proxy accepts up
// to 64 MiB; the coordinator's wrapping gets as much again.
constexpr size_t kMaxTaskPayload = 128 << 20;

void writeRawMap(json::Writer& w, const RawMap& m) {
  w.BeginObject();
  for (const auto& [key, raw] : m) w.Key(key).Raw(raw);
  w.EndObject();
}

// The record keeps its field order, unlike the bodies built as maps.
void writeCapabilities(json::Writer& w, const NodeCapabilities& c) {
  w.BeginObject()
      .Member("benchmark_version", c.BenchmarkVersion)
      .Member("peak_generation_tps", c.PeakGenerationTPS)
      .Member("peak_prompt_eval_tps", c.PeakPromptEvalTPS)
      .Member("max_context_length", c.MaxContextLength)
      .Member("max_concurrency", c.MaxConcurrency)
      .Member("recommended_max_conc", c.RecommendedMaxConc)
      .Key("hardware");
  writeRawMap(w, c.Hardware);
  w.Member("benchmarked_at", c.BenchmarkedAt).EndObject();
}

Result<json::ObjectReader> parseObject(std::string_view raw) { return json::ObjectReader::Parse(raw); }

// A member that is absent or null is no record.
bool present(const json::ObjectReader& r, std::string_view key) {
  auto v = r.Get(key);
  return v && json::KindOf(*v) != json::Kind::kNull;
}

Result<RegisterResponse> decodeRegister(std::string_view body) {
  auto r = parseObject(body);
  if (!r) return Fail(r.error());
  RegisterResponse out;
  r->Str("node_id", &out.NodeID).Int("heartbeat_interval_ms", &out.HeartbeatIntervalMs);
  if (!r->status()) return Fail(r->status().error());
  return out;
}

Result<Directives> decodeDirectives(std::string_view raw) {
  auto r = parseObject(raw);
  if (!r) return Fail(r.error());
  Directives out;
  r->Bool("drain", &out.Drain);
  if (!r->status()) return Fail(r->status().error());
  if (present(*r, "update")) {
    auto u = parseObject(*r->Get("update"));
    if (!u) return Fail(u.error());
    UpdateDirective d;
    u->Str("version", &d.Version).Bool("required", &d.Required);
    if (!u->status()) return Fail(u->status().error());
    out.Update = std::move(d);
  }
  if (present(*r, "migrate_model")) {
    auto m = parseObject(*r->Get("migrate_model"));
    if (!m) return Fail(m.error());
    ModelMigrationDirective d;
    m->Str("target_model", &d.TargetModel).Bool("required", &d.Required);
    if (!m->status()) return Fail(m->status().error());
    out.MigrateModel = std::move(d);
  }
  return out;
}

Result<HeartbeatResponse> decodeHeartbeat(std::string_view body) {
  auto r = parseObject(body);
  if (!r) return Fail(r.error());
  HeartbeatResponse out;
  r->Bool("ack", &out.Ack);
  if (!r->status()) return Fail(r->status().error());
  if (present(*r, "pending_task")) {
    auto t = parseObject(*r->Get("pending_task"));
    if (!t) return Fail(t.error());
    PendingTask task;
    t->Str("request_id", &task.RequestID)
        .Str("fetch_url", &task.FetchURL)
        .Str("connection_token", &task.ConnectionToken)
        .Int("timeout_seconds", &task.TimeoutSeconds);
    if (!t->status()) return Fail(t->status().error());
    out.PendingTask = std::move(task);
  }
  if (present(*r, "directives")) {
    auto d = decodeDirectives(*r->Get("directives"));
    if (!d) return Fail(d.error());
    out.Directives = std::move(*d);
  }
  return out;
}

// The body as a map from key to value: keys in ascending byte order, the
// optional ones only under their conditions.
Result<std::string> completionBody(const CompletionReport& c) {
  std::string body;
  json::Writer w(body);
  w.BeginObject()
      .Member("actual_duration_ms", c.ActualDurationMs)
      .Member("error", c.Error)
      .Member("input_tokens", c.InputTokens);
  if (c.LoopDetected) {
    w.Member("loop_detected", true)
        .Member("loop_pattern", c.LoopPattern)
        .Member("loop_tokens_before_detect", c.LoopTokensBeforeDetect)
        .Member("loop_type", c.LoopType);
  }
  w.Member("model", c.Model)
      .Member("node_id", c.NodeID)
      .Member("output_tokens", c.OutputTokens)
      .Member("request_id", c.RequestID);
  if (c.SamplingConfig) {
    w.Key("sampling_config");
    writeRawMap(w, *c.SamplingConfig);
  }
  w.Member("status", c.Error.empty() ? "success" : "error");
  if (c.TimeToFirstTokenMs > 0) w.Member("time_to_first_token_ms", c.TimeToFirstTokenMs);
  if (c.TokensPerSecond > 0) w.Member("tokens_per_second", c.TokensPerSecond);
  w.EndObject();
  if (!w.ok()) return Fail(*w.error());
  return body;
}

}  // namespace

Result<RegisterResponse> Client::RegisterNode(const Context& ctx, std::string_view model,
                                              const std::optional<NodeCapabilities>& capabilities) const {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  if (capabilities) {
    w.Key("capabilities");
    writeCapabilities(w, *capabilities);
  }
  w.Member("model", model).Member("token", Token).EndObject();
  if (!w.ok()) return Fail(*w.error());
  auto req = internal::newRequest("POST", BaseURL + "/v1/nodes/register", Token, "application/json", std::move(body));
  if (!req) return Fail(req.error());
  auto answer = internal::okBody(doWithRetry(ctx, std::move(*req), kRetries), "register node");
  if (!answer) return Fail(answer.error());
  return decodeRegister(*answer);
}

Result<HeartbeatResponse> Client::Heartbeat(const Context& ctx, std::string_view node_id, std::string_view status,
                                            std::string_view loaded_model) const {
  std::string body;
  json::Writer w(body);
  w.BeginObject().Member("loaded_model", loaded_model).Member("node_id", node_id).Member("status", status);
  if (!Version.empty()) w.Member("version", Version);
  w.EndObject();
  auto req = internal::newRequest("POST", BaseURL + "/v1/heartbeat", Token, "application/json", std::move(body));
  if (!req) return Fail(req.error());
  auto answer = internal::okBody(doWithRetry(ctx, std::move(*req), kRetries), "heartbeat");
  if (!answer) return Fail(answer.error());
  return decodeHeartbeat(*answer);
}

Result<std::string> Client::FetchTaskPayload(std::string_view fetch_url, std::string_view connection_token) const {
  auto url = resolveURL(fetch_url);
  if (!url) return Fail(url.error());
  if (auto st = internal::checkHTTPURL(*url); !st) return Fail(st.error());
  if (auto st = internal::checkIdentifier("connection token", connection_token, false); !st) return Fail(st.error());

  // The coordinator names the URL, so it must not make this machine read a
  // local or private service for it (whose answer, a refusal included, would
  // go back in the failure report). Off its own origin, only public
  // addresses are reached.
  const std::optional<Origin> home = OriginOf(BaseURL);
  auto offOrigin = [home](const std::string& to) { return !home || OriginOf(to) != home; };
  auto refused = [](const platform::Error& e) {
    return platform::Wrapped(e, "fetch task: refused: a URL off the coordinator's origin may reach only public "
                                "addresses");
  };
  // A host that is internal as written is refused before any lookup or
  // connection; names are judged on the addresses they resolve to, by the
  // client.
  auto checkHost = [offOrigin](const std::string& to) -> Status {
    if (!offOrigin(to)) return {};
    auto o = OriginOf(to);
    std::string_view host = o ? std::string_view(o->host) : std::string_view();
    if (http::IsInternalHost(host)) return Fail(http::ErrNotPublic().Wrap("host " + std::string(host)));
    return {};
  };
  if (auto st = checkHost(*url); !st) return refused(st.error());
  // Whether any hop left the origin: then a failed answer's body, which a
  // foreign host wrote, is not passed on (it goes back in the report).
  auto left_home = std::make_shared<bool>(offOrigin(*url));
  // The token goes with the request only once its connection passed the
  // rule above (a refused connection sends nothing); the client keeps it
  // from any redirect that leaves the URL's origin. On the coordinator's
  // own origin the fetch goes as its other calls go (through an http proxy,
  // forwarded); only hops off it are resolved here, pinned and tunnelled.
  auto req = internal::newRequest("GET", std::move(*url), connection_token);
  if (!req) return Fail(req.error());
  http::ClientOptions options = HTTPClient->options();
  options.redirect_check = [checkHost, offOrigin, left_home](const std::string& to) {
    if (offOrigin(to)) *left_home = true;
    return checkHost(to);
  };
  options.public_only = offOrigin;
  auto resp = http::Client(std::move(options)).Do(Context::Background(), std::move(*req));
  if (!resp && resp.error().Is(http::ErrNotPublic())) return refused(resp.error());
  if (resp && (*resp)->status() != 200 && *left_home) {
    const int code = (*resp)->status();
    (*resp)->Close();
    std::string text = "fetch task: status " + std::to_string(code);
    if (code >= 500) return Fail(platform::Error::WithCause(std::move(text), http::ErrServerStatus()));
    return Fail(std::move(text));
  }
  return internal::okBody(std::move(resp), "fetch task", kMaxTaskPayload);
}

Status Client::ReportCompletion(const Context& ctx, CompletionReport report) const {
  auto body = completionBody(report);
  if (!body) return Fail(body.error());
  auto req = internal::newRequest("POST", BaseURL + "/v1/complete", Token, "application/json", std::move(*body));
  if (!req) return Fail(req.error());
  auto resp = doWithRetry(ctx, std::move(*req), kRetries);
  if (!resp) return Fail(resp.error());
  (*resp)->Close();
  return {};
}

}  // namespace quorvex::coordinator
