// What the machine has: installed memory, the first GPU, the model Ollama has
// loaded, and the resident memory of the Ollama server.
#include <charconv>
#include <fstream>

#include "benchmark/benchmark.h"
#include "ollama/client.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/process.h"

namespace quorvex::benchmark {
namespace {

namespace json = platform::json;
namespace process = platform::process;

constexpr int64_t kMiB = 1024 * 1024;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// One decimal integer at the start of s (blanks before it skipped, a sign
// allowed), the rest ignored; nullopt when there is none or it overflows.
std::optional<int64_t> leadingInt(std::string_view s) {
  s = trimSpace(s);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == i) return std::nullopt;
  int64_t v = 0;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, s.data() + digits, v);
  if (ec != std::errc() || ptr != s.data() + digits) return std::nullopt;
  return v;
}

// Standard output of a program that ran to a zero exit within the time-out.
std::optional<std::string> output(const std::vector<std::string>& argv, const Settings& settings) {
  auto r = process::Run(argv, settings.program_timeout);
  if (!r || r->timed_out || r->exit_code != 0) return std::nullopt;
  return std::move(r->out);
}

std::string_view firstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

bool isPid(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The "rss=" output of ps for the first process pgrep finds with these
// arguments; nullopt when none is found or ps fails.
std::optional<std::string> rssOfFirst(const std::vector<std::string>& pgrep_args, const Settings& settings) {
  std::vector<std::string> argv{"pgrep"};
  argv.insert(argv.end(), pgrep_args.begin(), pgrep_args.end());
  auto pids = output(argv, settings);
  if (!pids) return std::nullopt;
  const std::string pid(trimSpace(firstLine(*pids)));
  if (!isPid(pid)) return std::nullopt;
  return output({"ps", "-o", "rss=", "-p", pid}, settings);
}

// The loaded model as Ollama reports it. Every entry must decode for any
// of it to count.
void probeLoadedModel(const std::string& ollama_url, const Settings& settings, HardwareInfo& hw) {
  auto resp = ollama::Client(ollama_url, settings.ps_timeout).Get(platform::Context::Background(), "/api/ps");
  if (!resp) return;
  json::StreamDecoder dec(**resp);
  auto raw = dec.Next();
  if (!raw) return;
  auto top = json::ObjectReader::Parse(*raw);
  if (!top) return;
  std::optional<std::string_view> models = top->Get("models");
  if (!models || json::KindOf(*models) == json::Kind::kNull) return;
  auto entries = json::ArrayElements(*models);
  if (!entries) return;

  struct Loaded {
    int64_t size_vram = 0;
    std::string family, parameter_size, quantization_level;
  };
  std::vector<Loaded> loaded;
  for (std::string_view e : *entries) {
    auto m = json::ObjectReader::Parse(e);
    if (!m) return;
    Loaded l;
    std::string name, model;
    int64_t size = 0;
    m->Str("name", &name).Str("model", &model).Int("size", &size).Int("size_vram", &l.size_vram);
    if (!m->status()) return;
    if (auto details = m->Get("details"); details && json::KindOf(*details) != json::Kind::kNull) {
      auto d = json::ObjectReader::Parse(*details);
      if (!d) return;
      d->Str("family", &l.family).Str("parameter_size", &l.parameter_size).Str("quantization_level",
                                                                               &l.quantization_level);
      if (!d->status()) return;
    }
    loaded.push_back(std::move(l));
  }
  if (loaded.empty()) return;
  hw.GPUVRAM_MB = loaded[0].size_vram / kMiB;
  hw.ModelFamily = loaded[0].family;
  hw.ParamSize = loaded[0].parameter_size;
  hw.Quantization = loaded[0].quantization_level;
}

void probeNvidia(const Settings& settings, HardwareInfo& hw) {
  auto out = output({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}, settings);
  if (!out) return;
  const std::string_view line = trimSpace(firstLine(*out));
  const size_t comma = line.find(',');
  hw.GPUName = std::string(trimSpace(line.substr(0, comma)));
  if (comma == std::string_view::npos) return;
  if (auto mib = leadingInt(line.substr(comma + 1))) hw.TotalVRAM_MB = *mib;
}

void probeMemory(const Settings& settings, HardwareInfo& hw) {
  if (auto out = output({"sysctl", "-n", "hw.memsize"}, settings)) {
    if (auto bytes = leadingInt(*out)) hw.SystemRAMMB = *bytes / kMiB;
    return;
  }
  std::ifstream in(settings.meminfo_path);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "MemTotal:";
    if (!line.starts_with(kKey)) continue;
    if (auto kb = leadingInt(std::string_view(line).substr(kKey.size()))) hw.SystemRAMMB = *kb / 1024;
    return;
  }
}

}  // namespace

int64_t getOllamaRSS(const Settings& settings) {
  // Two argument lists rather than one shell line: a shell's own command
  // line would contain "ollama serve" and pgrep -f would find the shell.
  std::optional<std::string> out = rssOfFirst({"-f", "ollama serve"}, settings);
  if (!out) out = rssOfFirst({"ollama"}, settings);
  if (!out) return 0;
  auto kib = leadingInt(*out);
  if (!kib) return 0;
  return *kib / 1024;
}

HardwareInfo Engine::probeHardware() const {
  HardwareInfo hw;
  probeLoadedModel(OllamaURL, settings, hw);
  probeNvidia(settings, hw);
  // Other systems describe their GPU through other tools; none exists here.
  probeMemory(settings, hw);
  return hw;
}

}  // namespace quorvex::benchmark
