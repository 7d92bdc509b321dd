// Test fixture for the benchmark: a temporary directory that is the whole
// PATH (fake outside programs are small scripts written into it, each
// recording its arguments) and HOME, a meminfo file in it, and probe
// settings with short time-outs. Restores PATH and HOME afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "benchmark/benchmark.h"

namespace quorvex::benchmark {

// Readable failure output for the records.
inline void PrintTo(const HardwareInfo& h, std::ostream* os) {
  *os << "{ram=" << h.SystemRAMMB << " gpu_vram=" << h.GPUVRAM_MB << " total_vram=" << h.TotalVRAM_MB << " gpu="
      << ::testing::PrintToString(h.GPUName) << " family=" << ::testing::PrintToString(h.ModelFamily)
      << " params=" << ::testing::PrintToString(h.ParamSize) << " quant=" << ::testing::PrintToString(h.Quantization)
      << "}";
}
inline void PrintTo(const TestPoint& p, std::ostream* os) {
  *os << "{ctx=" << p.ContextLength << " conc=" << p.Concurrency << " prompt=" << p.PromptEvalTPS
      << " gen=" << p.GenerationTPS << " ms=" << p.DurationMs << " rss=" << p.OllamaRSSMB
      << " error=" << ::testing::PrintToString(p.Error) << "}";
}
inline void PrintTo(const Summary& s, std::ostream* os) {
  *os << "{peak_gen=" << s.PeakGenerationTPS << " peak_prompt=" << s.PeakPromptEvalTPS
      << " max_ctx=" << s.MaxContextLength << " max_conc=" << s.MaxConcurrency << " rec=" << s.RecommendedMaxConc
      << " peak_rss=" << s.PeakOllamaRSSMB << " warnings=" << ::testing::PrintToString(s.Warnings) << "}";
}
inline void PrintTo(const Result& r, std::ostream* os) {
  *os << "{version=" << r.BenchmarkVersion << " model=" << ::testing::PrintToString(r.Model)
      << " at=" << r.Timestamp << " hardware=" << ::testing::PrintToString(r.Hardware)
      << " points=" << ::testing::PrintToString(r.TestPoints) << " summary=" << ::testing::PrintToString(r.Summary)
      << "}";
}

}  // namespace quorvex::benchmark

namespace quorvex::benchmark::testing {

class BenchEnv : public ::testing::Test {
 public:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qbench-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    std::filesystem::create_directory(home_);
    saved_path_ = get("PATH");
    saved_home_ = get("HOME");
    ::setenv("PATH", dir_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    settings_.generate_timeout = std::chrono::milliseconds(2000);
    settings_.ps_timeout = std::chrono::milliseconds(500);
    settings_.program_timeout = std::chrono::milliseconds(500);
    settings_.meminfo_path = dir_ + "/meminfo";
  }

  void TearDown() override {
    restore("PATH", saved_path_);
    restore("HOME", saved_home_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A program on PATH running body under /bin/sh; only shell built-ins are
  // found (PATH holds nothing else). Its calls go to Calls(name).
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << dir_ << "/" << name
                        << ".calls'\necho >> '" << dir_ << "/" << name << ".calls'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // One line per call, each argument in brackets: "[-f][ollama serve]".
  std::string Calls(const std::string& name) const { return read(dir_ + "/" + name + ".calls"); }

  void Meminfo(const std::string& content) const { std::ofstream(dir_ + "/meminfo") << content; }

  std::string dir_;
  std::string home_;
  Settings settings_;

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_home_;
};

}  // namespace quorvex::benchmark::testing
