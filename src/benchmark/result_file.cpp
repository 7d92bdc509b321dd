/*
 * Turns a benchmark Result into JSON and back, and keeps it in one file under the home directory.
 * WriteResult emits a compact value through the write* helpers, EncodeResult indents it, and
 * SaveResult writes it once the directory exists. LoadResult reads the file under a size cap, and
 * DecodeResult rebuilds the Result through the read* helpers. The writers leave out keys whose
 * values are zero or empty, and reading a missing key leaves that same default, so a save followed
 * by a load gives back the same fields.
 */
#include "benchmark/result_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quorvex::benchmark {
namespace {

namespace json = platform::json;

// Far above any result this program writes: about ten points, each with an
// error text of a few KiB at most. The file may have been replaced by
// something without end.
constexpr size_t kMaxResultFile = 1 << 20;

// Treats an absent key and an explicit JSON null alike, so a section that is missing or null
// leaves the Result's defaults in place.
bool isNull(std::optional<std::string_view> raw) { return !raw || json::KindOf(*raw) == json::Kind::kNull; }

// system_ram_mb is always written; the other members only when they are nonzero or non-empty, so a
// machine where no GPU was found has no gpu_name key at all.
void writeHardware(json::Writer& w, const HardwareInfo& h) {
  w.BeginObject().Member("system_ram_mb", h.SystemRAMMB);
  if (h.GPUVRAM_MB != 0) w.Member("gpu_vram_mb", h.GPUVRAM_MB);
  if (h.TotalVRAM_MB != 0) w.Member("total_vram_mb", h.TotalVRAM_MB);
  if (!h.GPUName.empty()) w.Member("gpu_name", h.GPUName);
  if (!h.ModelFamily.empty()) w.Member("model_family", h.ModelFamily);
  if (!h.ParamSize.empty()) w.Member("param_size", h.ParamSize);
  if (!h.Quantization.empty()) w.Member("quantization", h.Quantization);
  w.EndObject();
}

// The five measurement members are always written, as zeros for a failed point; ollama_rss_mb and
// error appear only when set.
void writePoint(json::Writer& w, const TestPoint& p) {
  w.BeginObject()
      .Member("context_length", p.ContextLength)
      .Member("concurrency", p.Concurrency)
      .Member("prompt_eval_tps", p.PromptEvalTPS)
      .Member("generation_tps", p.GenerationTPS)
      .Member("duration_ms", p.DurationMs);
  if (p.OllamaRSSMB != 0) w.Member("ollama_rss_mb", p.OllamaRSSMB);
  if (!p.Error.empty()) w.Member("error", p.Error);
  w.EndObject();
}

// warnings is written only as a non-empty array of strings; an empty list writes no key.
void writeSummary(json::Writer& w, const Summary& s) {
  w.BeginObject()
      .Member("peak_generation_tps", s.PeakGenerationTPS)
      .Member("peak_prompt_eval_tps", s.PeakPromptEvalTPS)
      .Member("max_context_length", s.MaxContextLength)
      .Member("max_concurrency", s.MaxConcurrency)
      .Member("recommended_max_conc", s.RecommendedMaxConc);
  if (s.PeakOllamaRSSMB != 0) w.Member("peak_ollama_rss_mb", s.PeakOllamaRSSMB);
  if (!s.Warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const auto& warning : s.Warnings) w.String(warning);
    w.EndArray();
  }
  w.EndObject();
}

// Reads into the existing fields of h; the chained calls report their outcome once, through
// status().
platform::Status readHardware(std::string_view raw, HardwareInfo& h) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return platform::Fail(r.error());
  r->Int("system_ram_mb", &h.SystemRAMMB)
      .Int("gpu_vram_mb", &h.GPUVRAM_MB)
      .Int("total_vram_mb", &h.TotalVRAM_MB)
      .Str("gpu_name", &h.GPUName)
      .Str("model_family", &h.ModelFamily)
      .Str("param_size", &h.ParamSize)
      .Str("quantization", &h.Quantization);
  return r->status();
}

platform::Status readPoint(std::string_view raw, TestPoint& p) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return platform::Fail(r.error());
  r->Int("context_length", &p.ContextLength)
      .Int("concurrency", &p.Concurrency)
      .Double("prompt_eval_tps", &p.PromptEvalTPS)
      .Double("generation_tps", &p.GenerationTPS)
      .Int("duration_ms", &p.DurationMs)
      .Int("ollama_rss_mb", &p.OllamaRSSMB)
      .Str("error", &p.Error);
  return r->status();
}

platform::Status readSummary(std::string_view raw, Summary& s) {
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return platform::Fail(r.error());
  r->Double("peak_generation_tps", &s.PeakGenerationTPS)
      .Double("peak_prompt_eval_tps", &s.PeakPromptEvalTPS)
      .Int("max_context_length", &s.MaxContextLength)
      .Int("max_concurrency", &s.MaxConcurrency)
      .Int("recommended_max_conc", &s.RecommendedMaxConc)
      .Int("peak_ollama_rss_mb", &s.PeakOllamaRSSMB)
      .StrList("warnings", &s.Warnings);
  return r->status();
}

}  // namespace

// Key order is fixed: version, model, benchmarked_at, hardware, test_points, summary. The
// Timestamp field is stored under the key benchmarked_at.
void WriteResult(json::Writer& w, const Result& result) {
  w.BeginObject()
      .Member("benchmark_version", result.BenchmarkVersion)
      .Member("model", result.Model)
      .Member("benchmarked_at", result.Timestamp)
      .Key("hardware");
  writeHardware(w, result.Hardware);
  w.Key("test_points").BeginArray();
  for (const auto& p : result.TestPoints) writePoint(w, p);
  w.EndArray().Key("summary");
  writeSummary(w, result.Summary);
  w.EndObject();
}

// Writer errors are checked once, after the whole value is written. Only a complete compact value
// goes to Indent, with no prefix and two blanks per level.
platform::Result<std::string> EncodeResult(const Result& result) {
  std::string compact;
  json::Writer w(compact);
  WriteResult(w, result);
  if (!w.ok()) return platform::Fail(*w.error());
  std::string out;
  if (auto st = platform::json::Indent(compact, "", "  ", out); !st) return platform::Fail(st.error());
  return out;
}

// The three top-level scalars must decode before any section is read. Hardware, test_points and
// summary may each be absent or null and then keep their defaults.
platform::Result<Result> DecodeResult(std::string_view text) {
  auto r = json::ObjectReader::Parse(text);
  if (!r) return platform::Fail(r.error());
  Result result;
  r->Int("benchmark_version", &result.BenchmarkVersion)
      .Str("model", &result.Model)
      .Str("benchmarked_at", &result.Timestamp);
  if (!r->status()) return platform::Fail(r->status().error());
  if (auto raw = r->Get("hardware"); !isNull(raw)) {
    if (auto st = readHardware(*raw, result.Hardware); !st) return platform::Fail(st.error());
  }
  if (auto raw = r->Get("test_points"); !isNull(raw)) {
    auto elements = json::ArrayElements(*raw);
    if (!elements) return platform::Fail(elements.error());
    for (std::string_view e : *elements) {
      TestPoint p;
      // A null element still yields a default TestPoint, so the list keeps the file's length and
      // order.
      if (!isNull(e)) {
        if (auto st = readPoint(e, p); !st) return platform::Fail(st.error());
      }
      result.TestPoints.push_back(std::move(p));
    }
  }
  if (auto raw = r->Get("summary"); !isNull(raw)) {
    if (auto st = readSummary(*raw, result.Summary); !st) return platform::Fail(st.error());
  }
  return result;
}

// An empty HOME fails like an unset one. lexically_normal folds dot segments: HOME=/home/u/../v
// gives /home/v/.quorvex/benchmark.json.
platform::Result<std::string> ResultPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return platform::Fail("$HOME is not defined");
  return (std::filesystem::path(home) / ".quorvex" / "benchmark.json").lexically_normal().string();
}

// The directory is created and the content encoded before anything is written, so an encoding
// failure leaves the existing file as it was.
platform::Status SaveResult(const Result& result) {
  auto path = ResultPath();
  if (!path) return platform::Fail(path.error());
  if (auto st = platform::EnsureDir(std::filesystem::path(*path).parent_path().string(), 0700); !st) return st;
  auto data = EncodeResult(result);
  if (!data) return platform::Fail(data.error());
  return platform::WriteFileAtomic(*path, *data, 0600);
}

platform::Result<Result> LoadResult() {
  auto path = ResultPath();
  if (!path) return platform::Fail(path.error());
  // The cap keeps an oversized or replaced file from being read whole into memory.
  auto data = platform::ReadRegularFile(*path, kMaxResultFile);
  if (!data) return platform::Fail(data.error());
  return DecodeResult(*data);
}

std::optional<Result> StoredResult() {
  // Without HOME there is nothing to look for, so nothing is logged.
  if (!ResultPath()) return std::nullopt;
  auto r = LoadResult();
  if (r) return std::move(*r);
  // A missing file is the ordinary first-run case and stays silent; any other failure is logged
  // once.
  if (!r.error().Is(platform::ErrNotExist())) {
    platform::Logf("Warning: ignoring the stored benchmark result: {}", r.error().message());
  }
  return std::nullopt;
}

// stat follows links and accepts any file type, so a directory at that path also counts, while a
// dangling link does not.
bool HasResult() {
  auto path = ResultPath();
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

// Any load failure, including a missing file or no HOME, gives false.
bool HasResultForModel(std::string_view model) {
  auto r = LoadResult();
  return r && r->Model == model;
}

}  // namespace quorvex::benchmark
