/*
 * Works with the model store through three endpoints. ListModels GETs /api/tags, decodes the first
 * JSON value of the body, and returns one name per entry in "models". HasModel compares names
 * after dropping a ":latest" suffix. PullModel posts to /api/pull and reads the answer line by
 * line, passing each JSON line to the progress callback. It stops at the first line that carries
 * an error. EnsureModel calls HasModel, then pulls only when the model is absent. Every path
 * closes the response before it returns.
 */
#include "ollama/models.h"

#include <fmt/core.h>

#include "ollama/client.h"
#include "platform/io.h"
#include "platform/json.h"

namespace quorvex::ollama {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;

// A pull line must be shorter than this; the scanner's limit counts the
// longest line it may hold, so one less.
constexpr size_t kMaxPullLine = 256 * 1024;

// Only a trailing ":latest" is dropped: "llama3:latest" becomes "llama3", while "llama3:8b" is
// unchanged.
std::string_view normaliseModelName(std::string_view name) {
  constexpr std::string_view kLatest = ":latest";
  if (name.ends_with(kLatest)) name.remove_suffix(kLatest.size());
  return name;
}

}  // namespace

Result<std::vector<std::string>> ListModels(std::string_view base, const platform::Context& ctx) {
  auto resp = Client(std::string(base)).Get(ctx, "/api/tags");
  // A transport failure is wrapped with the base URL, so the message names the server tried.
  if (!resp) return platform::Wrapped(resp.error(), fmt::format("failed to contact Ollama at {}", base));
  auto& r = **resp;
  if (r.status() != 200) {
    // The status is copied before Close, which ends the response.
    int status = r.status();
    r.Close();
    return Fail(fmt::format("Ollama /api/tags returned status {}", status));
  }
  auto decodeErr = [](const platform::Error& e) { return platform::Wrapped(e, "failed to decode Ollama tags response"); };
  // Only the first JSON value of the body counts.
  json::StreamDecoder dec(r);
  auto raw = dec.Next();
  if (!raw) {
    r.Close();
    return decodeErr(raw.error());
  }
  std::string models_raw;
  auto obj = json::ObjectReader::Parse(*raw);
  // "models" is copied out before Close, so the decode checks below run on an already closed
  // response.
  if (obj) obj->Raw("models", &models_raw);
  r.Close();
  if (!obj) return decodeErr(obj.error());
  if (!obj->status()) return decodeErr(obj->status().error());

  std::vector<std::string> names;
  // A missing or null "models" yields an empty list, not an error.
  if (models_raw.empty() || json::KindOf(models_raw) == json::Kind::kNull) return names;
  auto elems = json::ArrayElements(models_raw);
  if (!elems) return decodeErr(elems.error());
  names.reserve(elems->size());
  for (auto elem : *elems) {
    std::string name;
    // A null entry still adds an empty name, so the list keeps one name per entry.
    if (json::KindOf(elem) != json::Kind::kNull) {
      auto info = json::ObjectReader::Parse(elem);
      if (!info) return decodeErr(info.error());
      info->Str("name", &name);
      if (!info->status()) return decodeErr(info->status().error());
    }
    names.push_back(std::move(name));
  }
  return names;
}

Result<bool> HasModel(std::string_view base, std::string_view model, const platform::Context& ctx) {
  auto names = ListModels(base, ctx);
  // The error is passed on unchanged; EnsureModel adds its own prefix.
  if (!names) return Fail(names.error());
  auto want = normaliseModelName(model);
  for (const auto& n : *names) {
    if (normaliseModelName(n) == want) return true;
  }
  return false;
}

Status PullModel(std::string_view base, std::string_view model, const ProgressFunc& progress,
                 const platform::Context& ctx) {
  std::string body;
  json::Writer w(body);
  w.BeginObject().Member("name", model).EndObject();
  if (!w.ok()) return Fail(*w.error());

  auto resp = Client(std::string(base)).Post(ctx, "/api/pull", std::move(body));
  if (!resp) return platform::Wrapped(resp.error(), fmt::format("failed to contact Ollama at {}", base));
  auto& r = **resp;
  if (r.status() != 200) {
    int status = r.status();
    r.Close();
    return Fail(fmt::format("Ollama /api/pull returned status {}", status));
  }

  // The scanner counts the longest line it may hold, so lines up to 256 KiB - 1 bytes pass.
  platform::LineScanner lines(r, kMaxPullLine - 1);
  std::string_view line;
  while (lines.Next(&line)) {
    if (line.empty()) continue;
    auto obj = json::ObjectReader::Parse(line);
    if (!obj) continue;
    std::string status, digest, error;
    // Missing "total" or "completed" stay 0, matching the status-only case of ProgressFunc.
    int64_t total = 0, completed = 0;
    obj->Str("status", &status).Str("digest", &digest).Int("total", &total).Int("completed", &completed).Str(
        "error", &error);
    if (!obj->status()) continue;
    if (!error.empty()) {
      r.Close();
      return Fail(fmt::format("pull failed: {}", error));
    }
    if (progress) progress(status, completed, total);
  }
  r.Close();
  // A scanner error fails the pull; an answer that ends cleanly returns success with no final
  // check.
  if (lines.err()) return Fail(*lines.err());
  return {};
}

Status EnsureModel(std::string_view base, std::string_view model, const ProgressFunc& progress,
                   const platform::Context& ctx) {
  auto has = HasModel(base, model, ctx);
  if (!has) return platform::Wrapped(has.error(), "failed to check local models");
  if (*has) return {};
  return PullModel(base, model, progress, ctx);
}

}  // namespace quorvex::ollama
