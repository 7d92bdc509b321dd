/*
 * Checks how the stored benchmark result is written, encoded and read back under the test home's
 * .quorvex directory. BenchEnv supplies home_ and read(), and the fixture derives the directory
 * and file paths from them. goldenResult() is the reference value. It is compared byte for byte
 * with a golden JSON file and must also come back unchanged after a load. The other tests cover
 * overwriting an existing file, loading a version-1 file, exact model matching, and missing,
 * broken or irregular files, which warn once. They also cover a missing HOME, a regular file
 * sitting where the directory belongs, and how trailing slashes in HOME are joined.
 */
#include "benchmark/result_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bench_env.h"
#include "platform/files.h"
#include "support/log_capture.h"

namespace quorvex::benchmark {
namespace {

using testing::BenchEnv;

// Reads a fixture from the directory that QUORVEX_TEST_DATA_DIR names at build time, so tests do
// not depend on the working directory.
std::string testdata(const std::string& name) { return BenchEnv::read(std::string(QUORVEX_TEST_DATA_DIR) + "/" + name); }

// Masks with 07777 so only permission bits remain and the file-type bits do not break comparisons
// with 0700 or 0600; if stat fails, a non-fatal failure is recorded and the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Exercises the awkward cases for encoding: an error text with HTML, a warning with a non-ASCII
// dash, and doubles such as 262.0/3 and 0.1+0.2 that must survive the round trip exactly for the
// equality checks. The points are also deliberately not sorted by context.
Result goldenResult() {
  return Result{
      .BenchmarkVersion = 2,
      .Model = "llama3.1:8b",
      .Timestamp = "2025-03-01T12:00:00Z",
      .Hardware = {.SystemRAMMB = 32015, .GPUVRAM_MB = 5120, .TotalVRAM_MB = 24564,
                   .GPUName = "NVIDIA GeForce RTX 4090", .ModelFamily = "llama", .ParamSize = "8.0B",
                   .Quantization = "Q4_K_M"},
      .TestPoints = {{.ContextLength = 4096, .Concurrency = 1, .PromptEvalTPS = 1234.5, .GenerationTPS = 100,
                      .DurationMs = 2500, .OllamaRSSMB = 5300},
                     {.ContextLength = 32768, .Concurrency = 1, .Error = "status 500: <html>&nbsp;</html>"},
                     {.ContextLength = 8192, .Concurrency = 2, .PromptEvalTPS = 262.0 / 3,
                      .GenerationTPS = 0.1 + 0.2, .DurationMs = 61234}},
      .Summary = {.PeakGenerationTPS = 100, .PeakPromptEvalTPS = 1234.5, .MaxContextLength = 8192,
                  .MaxConcurrency = 2, .RecommendedMaxConc = 2, .PeakOllamaRSSMB = 5300,
                  .Warnings = {"Generation TPS at ctx=32768 dropped to 40% of baseline — longer conversations "
                               "may be slow"}},
  };
}

// Both paths are recomputed from home_ on each call, so a test that changes HOME still compares
// against the fixture's own home.
class ResultFileTest : public BenchEnv {
 protected:
  std::string dir() const { return home_ + "/.quorvex"; }
  std::string file() const { return dir() + "/benchmark.json"; }
};

// The saved bytes must equal the golden file exactly, the directory must be created as 0700 and
// the file as 0600, and loading must give back a value equal to the one saved.
TEST_F(ResultFileTest, SavedBytesMatchTheGoldenFile) {
  ASSERT_TRUE(SaveResult(goldenResult()));
  EXPECT_EQ(read(file()), testdata("result_v2.json"));
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);

  auto loaded = LoadResult();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, goldenResult());
}

// The old file is a 10000-byte run of 'x' with mode 0644. Any leftover bytes after the small
// result would make the load fail or the values differ, and the mode must come back as 0600.
TEST_F(ResultFileTest, SaveReplacesTheWholeFile) {
  std::filesystem::create_directories(dir());
  std::ofstream(file()) << std::string(10000, 'x');
  ::chmod(file().c_str(), 0644);

  // A minimal result: only version, model and RAM are set, so everything else stays at its
  // default.
  Result small{.BenchmarkVersion = 2, .Model = "m", .Hardware = {.SystemRAMMB = 1}};
  ASSERT_TRUE(SaveResult(small));
  auto loaded = LoadResult();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, small);
  EXPECT_EQ(modeOf(file()), 0600u);
  // Nothing but the result itself is left behind in the directory.
  size_t entries = 0;
  // Exactly one entry also rules out a temporary file left next to the result after the save.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Only system_ram_mb stays in hardware, even at 0. test_points is written as an empty array and
// the five summary numbers are always present, while unset strings, zero sizes and empty warnings
// are dropped. The output uses two-space indentation and has no trailing newline.
TEST(EncodeResult, OptionalKeysLeftOut) {
  auto text = EncodeResult(Result{.BenchmarkVersion = 2, .Model = "m"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "{\n"
            "  \"benchmark_version\": 2,\n"
            "  \"model\": \"m\",\n"
            "  \"benchmarked_at\": \"\",\n"
            "  \"hardware\": {\n"
            "    \"system_ram_mb\": 0\n"
            "  },\n"
            "  \"test_points\": [],\n"
            "  \"summary\": {\n"
            "    \"peak_generation_tps\": 0,\n"
            "    \"peak_prompt_eval_tps\": 0,\n"
            "    \"max_context_length\": 0,\n"
            "    \"max_concurrency\": 0,\n"
            "    \"recommended_max_conc\": 0\n"
            "  }\n"
            "}");
}

// The version-1 file keeps BenchmarkVersion 1 when loaded, and model lookup works on it as well.
TEST_F(ResultFileTest, VersionOneFileLoads) {
  std::filesystem::create_directories(dir());
  std::ofstream(file()) << testdata("result_v1.json");

  auto loaded = LoadResult();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded,
            (Result{.BenchmarkVersion = 1,
                    .Model = "qwen3:8b",
                    .Timestamp = "2024-11-20T08:30:00Z",
                    .Hardware = {.SystemRAMMB = 16384},
                    .TestPoints = {{.ContextLength = 4096, .Concurrency = 1, .PromptEvalTPS = 310.25,
                                    .GenerationTPS = 22.5, .DurationMs = 4100},
                                   {.ContextLength = 4096, .Concurrency = 2, .PromptEvalTPS = 250,
                                    .GenerationTPS = 18, .DurationMs = 7900}},
                    .Summary = {.PeakGenerationTPS = 22.5, .PeakPromptEvalTPS = 310.25, .MaxContextLength = 4096,
                                .MaxConcurrency = 2, .RecommendedMaxConc = 2}}));
  EXPECT_TRUE(HasResultForModel("qwen3:8b"));
}

// Matching takes the whole model string as it is. A missing tag, a different tag, another case, a
// trailing blank or the empty name all fail.
TEST_F(ResultFileTest, HasResultForModelIsAnExactMatch) {
  ASSERT_TRUE(SaveResult(goldenResult()));
  struct Case {
    std::string model;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"llama3.1:8b", true},
                                         {"llama3.1", false},
                                         {"llama3.1:latest", false},
                                         {"LLAMA3.1:8B", false},
                                         {"llama3.1:8b ", false},
                                         {"", false}}) {
    EXPECT_EQ(HasResultForModel(c.model), c.want) << c.model;
  }
}

// A missing file and an unparsable file both fail to load. HasResult separates them: it is false
// only when there is no file, so it reports presence, not validity. Model lookup is false in every
// case.
TEST_F(ResultFileTest, MissingOrBrokenFile) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    bool want_has;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"not JSON", "{\"model\": \"llama3.1:8b\"", true},
      {"wrong type", R"({"model": "llama3.1:8b", "test_points": {"context_length": 1}})", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting every case from an empty home keeps one case's file from leaking into the next.
    std::filesystem::remove_all(dir());
    if (c.content) {
      std::filesystem::create_directories(dir());
      std::ofstream(file()) << *c.content;
    }
    auto loaded = LoadResult();
    EXPECT_FALSE(loaded);
    // Checking !loaded again avoids calling error() on a successful value if the EXPECT_FALSE
    // above has already failed.
    if (!c.content && !loaded) {
      EXPECT_TRUE(loaded.error().Is(platform::ErrNotExist())) << loaded.error().message();
    }
    EXPECT_EQ(HasResult(), c.want_has);
    EXPECT_FALSE(HasResultForModel("llama3.1:8b"));
  }
}

// The file may have been replaced by something without end, or by a FIFO
// whose open would wait for a writer: nothing is read from it, nothing
// waits, and whoever goes on without a result hears of it once.
TEST_F(ResultFileTest, OnlyABoundedRegularFileIsRead) {
  // Each make() builds one kind of file at the result path; want is the text after "read <path>:
  // ", and "" means the file must load.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;  // after "read <path>: "; "" for a file that loads
  };
  const std::vector<Case> cases = {
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "not a regular file"},
      {"link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", file()); },
       "not a regular file"},
      {"directory", [&] { std::filesystem::create_directory(file()); }, "is a directory"},
      {"larger than any result", [&] { std::ofstream(file()) << std::string((1 << 20) + 1, ' '); },
       "file too large: over the limit of 1 MiB"},
      {"link to a result", [&] {
         // Saves a real result, then renames it and links to it, so the link's target holds the
         // golden bytes and a symlink to a regular file is followed.
         ASSERT_TRUE(SaveResult(goldenResult()));
         std::filesystem::rename(file(), dir() + "/real.json");
         std::filesystem::create_symlink(dir() + "/real.json", file());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    c.make();
    // The capture starts after make(), so only what LoadResult and StoredResult log is seen. A
    // single entry per case shows that LoadResult itself logs nothing and only StoredResult warns.
    testsupport::LogCapture logs;
    auto loaded = LoadResult();
    auto stored = StoredResult();
    if (c.want.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(stored, goldenResult());
      EXPECT_EQ(logs.text(), "");
      continue;
    }
    ASSERT_FALSE(loaded);
    // The error must name the full path and the specific reason, such as the 1 MiB limit broken by
    // a file one byte over it.
    EXPECT_EQ(loaded.error().message(), "read " + file() + ": " + c.want);
    EXPECT_FALSE(stored);
    EXPECT_EQ(logs.entries(),
              std::vector<std::string>{"Warning: ignoring the stored benchmark result: read " + file() + ": " + c.want});
    EXPECT_FALSE(HasResultForModel("llama3.1:8b"));
  }
  // No file is nothing to warn about.
  std::filesystem::remove_all(dir());
  // With no file at all, StoredResult is empty without logging, unlike the unreadable cases above.
  testsupport::LogCapture logs;
  EXPECT_FALSE(StoredResult());
  EXPECT_EQ(logs.text(), "");
}

// Without HOME there is no path, so every operation fails and the save must not create the
// directory anywhere.
TEST_F(ResultFileTest, NoHomeDirectory) {
  ::unsetenv("HOME");
  EXPECT_FALSE(ResultPath());
  EXPECT_FALSE(SaveResult(goldenResult()));
  EXPECT_FALSE(LoadResult());
  EXPECT_FALSE(HasResult());
  EXPECT_FALSE(HasResultForModel("llama3.1:8b"));
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

// A regular file stands where the directory belongs. The save fails and the file keeps its
// content.
TEST_F(ResultFileTest, FileInPlaceOfTheDirectory) {
  std::ofstream(dir()) << "not a directory";
  EXPECT_FALSE(SaveResult(goldenResult()));
  EXPECT_FALSE(HasResult());
  EXPECT_EQ(read(dir()), "not a directory");
}

TEST_F(ResultFileTest, Path) {
  // HOME with no, one or two trailing slashes must all give the same path, so separators are not
  // doubled.
  for (const std::string& home : {home_, home_ + "/", home_ + "//"}) {
    ::setenv("HOME", home.c_str(), 1);
    auto path = ResultPath();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, file());
  }
}

}  // namespace
}  // namespace quorvex::benchmark
