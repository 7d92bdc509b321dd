/*
 * Tests probeHardware and getOllamaRSS using fake outside programs written into the BenchEnv PATH,
 * a meminfo file and a FakeServer standing in for Ollama's /api/ps. Each table runs its cases in
 * one fixture, so tools and call logs left by an earlier case are removed before the next is set
 * up. kHang makes a tool spin forever, showing that the short BenchEnv timeouts turn a stuck tool
 * into a missing figure rather than a stalled probe.
 */
#include <gtest/gtest.h>

#include <map>

#include "bench_env.h"
#include "benchmark/benchmark.h"
#include "fakes/fake_ollama_bench.h"
#include "fakes/fake_server.h"

namespace quorvex::benchmark {
namespace {

using testing::BenchEnv;

// A loop that never ends, cut short only by the 500 ms program and ps timeouts.
constexpr const char* kHang = "while :; do :; done";

struct ProbeCase {
  std::string name;
  std::map<std::string, std::string> tools;
  std::optional<std::string> meminfo;
  HardwareInfo want;
};

class ProbeTest : public BenchEnv {};

TEST_F(ProbeTest, MachineFromOutsidePrograms) {
  // Memory comes from sysctl's byte count when that command succeeds. Unreadable output then gives
  // 0, and meminfo is not read. Only when sysctl fails or times out is MemTotal read from meminfo,
  // in kB. Both divisions truncate: 16318412 kB gives 15935 MB, 2047 kB gives 1, and 17179869184
  // bytes gives 16384. Only the first nvidia-smi line counts, and a failing exit status discards
  // all its output.
  const std::vector<ProbeCase> cases = {
      {"first of two GPUs, memory from meminfo",
       {{"nvidia-smi", "printf 'NVIDIA GeForce RTX 4090, 24564\\nNVIDIA RTX A6000, 49140\\n'"}},
       "MemTotal:       16318412 kB\nMemFree:         1000 kB\n",
       {.SystemRAMMB = 15935, .TotalVRAM_MB = 24564, .GPUName = "NVIDIA GeForce RTX 4090"}},
      {"no GPU tools, 2047 kB", {}, "MemTotal: 2047 kB\n", {.SystemRAMMB = 1}},
      {"no GPU tools, 2048 kB", {}, "MemTotal: 2048 kB\n", {.SystemRAMMB = 2}},
      {"MemTotal after other lines", {}, "MemFree: 100 kB\nMemTotal: 4096 kB\n", {.SystemRAMMB = 4}},
      {"no meminfo", {}, std::nullopt, {}},
      {"meminfo without MemTotal", {}, "MemFree: 4096 kB\n", {}},
      {"MemTotal without a number", {}, "MemTotal: many kB\n", {}},
      {"sysctl gives bytes, meminfo unread", {{"sysctl", "echo 17179869184"}}, "MemTotal: 2048 kB\n",
       {.SystemRAMMB = 16384}},
      {"sysctl output unreadable, meminfo unread", {{"sysctl", "echo unknown"}}, "MemTotal: 2048 kB\n", {}},
      {"sysctl fails", {{"sysctl", "echo 'unknown oid' >&2; exit 1"}}, "MemTotal: 2048 kB\n", {.SystemRAMMB = 2}},
      {"sysctl hangs", {{"sysctl", kHang}}, "MemTotal: 2048 kB\n", {.SystemRAMMB = 2}},
      {"nvidia-smi fails", {{"nvidia-smi", "echo 'RTX 4090, 24564'; exit 9"}}, std::nullopt, {}},
      {"nvidia-smi hangs", {{"nvidia-smi", kHang}}, "MemTotal: 2048 kB\n", {.SystemRAMMB = 2}},
      {"name without memory", {{"nvidia-smi", "echo 'Tesla T4'"}}, std::nullopt, {.GPUName = "Tesla T4"}},
      {"memory not a number", {{"nvidia-smi", "echo 'Tesla T4, [N/A]'"}}, std::nullopt, {.GPUName = "Tesla T4"}},
      {"empty first line", {{"nvidia-smi", "printf '\\nTesla T4, 15360\\n'"}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tools from the previous case would otherwise still be on PATH.
    for (const char* t : {"nvidia-smi", "sysctl"}) std::filesystem::remove(dir_ + "/" + t);
    std::filesystem::remove(dir_ + "/meminfo");
    for (const auto& [name, body] : c.tools) Tool(name, body);
    if (c.meminfo) Meminfo(*c.meminfo);

    fakes::FakeServer ollama;
    fakes::FakeOllamaBench fake(ollama);
    Engine e{.OllamaURL = ollama.URL(), .Model = "llama3.1:8b", .settings = settings_};
    EXPECT_EQ(e.probeHardware(), c.want);
  }
}

TEST_F(ProbeTest, ToolArguments) {
  Tool("nvidia-smi", "echo 'Tesla T4, 15360'");
  Tool("sysctl", "exit 1");
  // Nothing listens on port 1, so the /api/ps request fails and only the tool arguments matter.
  Engine e{.OllamaURL = "http://127.0.0.1:1", .settings = settings_};
  e.probeHardware();
  // Each bracket holds one argument as the Tool script logs it, and the single line shows each
  // tool ran once.
  EXPECT_EQ(Calls("nvidia-smi"), "[--query-gpu=name,memory.total][--format=csv,noheader,nounits]\n");
  EXPECT_EQ(Calls("sysctl"), "[-n][hw.memsize]\n");
}

struct LoadedCase {
  std::string name;
  fakes::Route ps;  // empty: Ollama is not running
  HardwareInfo want;
};

TEST_F(ProbeTest, LoadedModelFromOllama) {
  const std::string two_models =
      R"({"models":[{"name":"llama3.1:8b","model":"llama3.1:8b","size":6654289920,)"
      R"("details":{"family":"llama","parameter_size":"8.0B","quantization_level":"Q4_K_M"},)"
      R"("size_vram":5368709120},{"name":"qwen3:8b","model":"qwen3:8b","size":1,)"
      R"("details":{"family":"qwen3","parameter_size":"8.2B","quantization_level":"Q8_0"},"size_vram":1073741824}]})";
  const HardwareInfo llama{.SystemRAMMB = 2, .GPUVRAM_MB = 5120, .ModelFamily = "llama", .ParamSize = "8.0B",
                           .Quantization = "Q4_K_M"};
  const HardwareInfo nothing{.SystemRAMMB = 2};
  // Family, parameter size, quantization and VRAM come from the first models entry, read whatever
  // the status. size_vram is truncated to whole MB: 5368709120 gives 5120, 1048575 gives 0. Any
  // decode error, even in a later entry, drops all model fields. SystemRAMMB stays 2 from meminfo
  // throughout.
  const std::vector<LoadedCase> cases = {
      {"first loaded model", fakes::Respond(200, two_models), llama},
      {"answer of another status still read", fakes::Respond(500, two_models), llama},
      {"partly offloaded model rounds down",
       fakes::Respond(200, R"({"models":[{"name":"m","size_vram":1048575,"details":{"family":"gemma3"}}]})"),
       {.SystemRAMMB = 2, .ModelFamily = "gemma3"}},
      {"no model loaded", fakes::Respond(200, R"({"models":[]})"), nothing},
      {"models null", fakes::Respond(200, R"({"models":null})"), nothing},
      {"not JSON", fakes::Respond(200, "<html>"), nothing},
      {"wrong type in a later entry", fakes::Respond(200, R"({"models":[{"name":"a","size_vram":1048576},)"
                                                          R"({"name":"b","size_vram":"big"}]})"),
       nothing},
      {"Ollama hangs", fakes::Hang(), nothing},
      {"Ollama not running", nullptr, nothing},
  };
  Meminfo("MemTotal: 2048 kB\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeServer ollama;
    std::string url = "http://127.0.0.1:1";
    // A null route registers no handler and leaves the URL on port 1, where nothing listens.
    if (c.ps) {
      ollama.On("GET", "/api/ps", c.ps);
      url = ollama.URL();
    }
    Engine e{.OllamaURL = url, .settings = settings_};
    EXPECT_EQ(e.probeHardware(), c.want);
  }
}

struct RSSCase {
  std::string name;
  std::map<std::string, std::string> tools;
  int64_t want_mb;
  std::string want_pgrep;
  std::string want_ps;
};

TEST_F(ProbeTest, OllamaResidentMemory) {
  // The fake ps answers by its fourth argument, the pid after "-o rss= -p", printing kB: 2097152
  // kB is 2048 MB, 1048576 is 1024, and 1023 truncates to 0. "n/a" is unreadable and any other pid
  // fails.
  const std::string ps_rss =
      "case \"$4\" in 4242) echo ' 2097152';; 77) echo 1048576;; 1) echo 1023;; 2) echo n/a;; *) exit 1;; esac";
  // pgrep -f "ollama serve" runs first and its first pid is used. If that finds nothing, times
  // out, or ps fails for its pid, pgrep ollama is tried next. A ps answer below 1 MB or unreadable
  // gives 0 with no second try.
  const std::vector<RSSCase> cases = {
      {"ollama serve found, first pid used",
       {{"pgrep", "[ \"$1\" = -f ] && printf '4242\\n4243\\n' && exit 0; exit 1"}, {"ps", ps_rss}},
       2048,
       "[-f][ollama serve]\n",
       "[-o][rss=][-p][4242]\n"},
      {"only a process named ollama",
       {{"pgrep", "[ \"$1\" = ollama ] && echo 77 && exit 0; exit 1"}, {"ps", ps_rss}},
       1024,
       "[-f][ollama serve]\n[ollama]\n",
       "[-o][rss=][-p][77]\n"},
      {"first process gone before ps",
       {{"pgrep", "[ \"$1\" = -f ] && echo 5000 && exit 0; echo 77"}, {"ps", ps_rss}},
       1024,
       "[-f][ollama serve]\n[ollama]\n",
       "[-o][rss=][-p][5000]\n[-o][rss=][-p][77]\n"},
      {"not running", {{"pgrep", "exit 1"}, {"ps", ps_rss}}, 0, "[-f][ollama serve]\n[ollama]\n", ""},
      {"below one MB", {{"pgrep", "echo 1"}, {"ps", ps_rss}}, 0, "[-f][ollama serve]\n", "[-o][rss=][-p][1]\n"},
      {"ps output unreadable", {{"pgrep", "echo 2"}, {"ps", ps_rss}}, 0, "[-f][ollama serve]\n",
       "[-o][rss=][-p][2]\n"},
      {"pgrep hangs", {{"pgrep", kHang}, {"ps", ps_rss}}, 0, "[-f][ollama serve]\n[ollama]\n", ""},
      {"no pgrep or ps", {}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Call logs go too, because Calls() reads the whole file and a leftover would mix in the
    // previous case's calls.
    for (const char* t : {"pgrep", "ps", "pgrep.calls", "ps.calls"}) std::filesystem::remove(dir_ + "/" + t);
    for (const auto& [name, body] : c.tools) Tool(name, body);
    EXPECT_EQ(getOllamaRSS(settings_), c.want_mb);
    EXPECT_EQ(Calls("pgrep"), c.want_pgrep);
    EXPECT_EQ(Calls("ps"), c.want_ps);
  }
}

}  // namespace
}  // namespace quorvex::benchmark
