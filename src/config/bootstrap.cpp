// The network's default token from the coordinator's bootstrap endpoint, with
// the last good answer cached in ~/.quorvex/bootstrap.json.
#include <ctime>

#include <fmt/core.h>

#include "config/config.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/io.h"
#include "platform/json.h"

namespace quorvex::config {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;

// The cache holds one token; anything much larger was not written here.
constexpr size_t kMaxCacheFile = 64 << 10;

Result<std::string> bootstrapCachePath() {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/bootstrap.json";
}

Result<std::string> loadBootstrapCache() {
  auto path = bootstrapCachePath();
  if (!path) return Fail(path.error());
  auto text = platform::ReadRegularFile(*path, kMaxCacheFile);
  if (!text) return Fail(text.error());
  auto obj = json::ObjectReader::Parse(*text);
  if (!obj) return Fail(obj.error());
  std::string token, fetched_at;
  obj->Str("token", &token).Str("fetched_at", &fetched_at);
  if (!obj->status()) return Fail(obj->status().error());
  return token;
}

std::string utcNowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Status saveBootstrapCache(std::string_view token) {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  if (auto st = platform::EnsureDir(*dir, 0700); !st) return st;
  std::string body;
  json::Writer w(body);
  w.BeginObject().Member("token", token).Member("fetched_at", utcNowRFC3339()).EndObject();
  if (!w.ok()) return Fail(*w.error());
  return platform::WriteFileAtomic(*dir + "/bootstrap.json", body, 0600);
}

// The fallback when the endpoint cannot help: the cached token of any age,
// else the given error. A cached token that the settings file could not
// hold is not used either: it would fail every later save.
Result<std::string> cachedOr(platform::Error err) {
  if (auto cached = loadBootstrapCache(); cached && CheckSetting("token", *cached)) return *cached;
  return Fail(std::move(err));
}

}  // namespace

Result<std::string> FetchBootstrapToken(std::string_view base, const BootstrapOptions& opts) {
  platform::http::Client client(platform::http::ClientOptions{.timeout = opts.timeout});
  auto resp = client.Get(platform::Context(), std::string(base) + "/v1/bootstrap");
  if (!resp) return cachedOr(resp.error().Wrap("bootstrap fetch failed"));
  auto& r = **resp;
  if (r.status() != 200) {
    int status = r.status();
    r.Close();
    return cachedOr(platform::Error(fmt::format("bootstrap returned status {}", status)));
  }
  // Only the first JSON value counts; whatever follows it is not read, and
  // a value that goes on past the limit is not read to its end.
  platform::LimitedReader limited(r, platform::kMaxJSONAnswer);
  json::StreamDecoder dec(limited);
  auto raw = dec.Next();
  if (!raw) {
    r.Close();
    return platform::Wrapped(raw.error(), "bootstrap decode");
  }
  std::string token, coordinator_url;
  auto obj = json::ObjectReader::Parse(*raw);
  if (obj) obj->Str("default_token", &token).Str("coordinator_url", &coordinator_url);
  r.Close();
  if (!obj) return platform::Wrapped(obj.error(), "bootstrap decode");
  if (!obj->status()) return platform::Wrapped(obj->status().error(), "bootstrap decode");
  // The token is saved with the settings later: one that could not be read
  // back from them is refused here, before it is cached or used.
  if (auto st = CheckSetting("token", token); !st) return platform::Wrapped(st.error(), "bootstrap decode");
  // A failed cache write only costs the fallback next time.
  if (!token.empty()) (void)saveBootstrapCache(token);
  return token;
}

}  // namespace quorvex::config
