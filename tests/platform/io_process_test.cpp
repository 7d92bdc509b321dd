/*
 * Tests the line scanner and the process helpers. TrickleReader feeds LineScanner its input in
 * small pieces, and that checks that lines come out whole whatever the read size. ProcessTest
 * gives each test a scratch directory and puts that directory first on PATH. Each test then writes
 * small shell scripts there with Script and runs them through process::LookPath or process::Run.
 * TearDown puts PATH back and deletes the directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/io.h"
#include "platform/process.h"

namespace quorvex::platform {
namespace {

using namespace std::chrono_literals;

// Hands out the data n bytes per Read, to show that lines split across reads
// come out whole.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  // Hands out the smallest of the space asked for, the step size and the bytes left. Once the data
  // is used up it returns 0, and that ends the input.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(LineScanner, SplitsLinesAcrossReads) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // The cases cover a CRLF ending stripped like LF, empty lines kept as empty strings, a last line
  // with no newline, empty input giving no lines, and a 40000-byte line.
  const std::vector<Case> cases = {
      {"a\nbb\n", {"a", "bb"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\nx\n", {"", "", "x"}},
      {"", {}},
      {std::string(40000, 'z') + "\nend", {std::string(40000, 'z'), "end"}},
  };
  for (const auto& c : cases) {
    // Step 1 splits every line byte by byte. Step 3 cuts lines in the middle. Step 100000 hands
    // the whole input over in one Read.
    for (size_t step : {1u, 3u, 100000u}) {
      TrickleReader r(c.input, step);
      LineScanner s(r);
      std::vector<std::string> got;
      std::string_view line;
      while (s.Next(&line)) got.emplace_back(line);
      EXPECT_EQ(got, c.lines) << "step " << step;
      EXPECT_FALSE(s.err());
    }
  }
}

TEST(LineScanner, RefusesOverlongLine) {
  StringReader r(std::string(100, 'x') + "\n");
  // Sets a limit of 64 bytes, so the 100-byte line must fail Next and leave an error rather than
  // come back cut short.
  LineScanner s(r, 64);
  std::string_view line;
  EXPECT_FALSE(s.Next(&line));
  ASSERT_TRUE(s.err());
  EXPECT_EQ(s.err()->message(), "token too long: a line longer than the limit of 64 bytes");
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("qvx-proc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Prepending the directory lets the scripts be found by bare name, ahead of any program of the
    // same name elsewhere on PATH.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    auto p = dir_ / name;
    // The unnamed ofstream is destroyed at the end of this statement, so the file is written and
    // closed before chmod runs.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), mode);
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(ProcessTest, LookPathFindsExecutablesOnly) {
  Script("qvx-tool", "exit 0\n");
  Script("qvx-noexec", "exit 0\n", 0644);
  // LookPath returns the full path of the match. The 0644 script and a missing name both give no
  // result, and an absolute path comes back as it is.
  EXPECT_EQ(process::LookPath("qvx-tool"), (dir_ / "qvx-tool").string());
  EXPECT_FALSE(process::LookPath("qvx-noexec"));
  EXPECT_FALSE(process::LookPath("qvx-missing"));
  EXPECT_EQ(process::LookPath((dir_ / "qvx-tool").string()), (dir_ / "qvx-tool").string());
}

TEST_F(ProcessTest, RunCapturesOutputAndExitCode) {
  // Arguments reach the program as they are: no shell sees them.
  Script("qvx-echo", "printf '%s|' \"$@\"; echo err >&2; exit 3\n");
  auto out = process::Run({"qvx-echo", "a b", "$(x)", "'q'"}, 5s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "a b|$(x)|'q'|");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->timed_out);
}

TEST_F(ProcessTest, RunKillsOnTimeout) {
  // exec makes sleep replace the shell, so the process that Run kills on timeout is the one
  // holding its output pipes.
  Script("qvx-hang", "exec sleep 30\n");
  auto start = Clock::now();
  auto out = process::Run({"qvx-hang"}, 100ms);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, -1);
  // The 10 s bound is far below the 30 s sleep, so passing shows that Run returned soon after the
  // 100 ms timeout.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(ProcessTest, ChildGetsNoInheritedDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately not close-on-exec
  Script("qvx-fds", "ls /proc/self/fd\n");
  auto out = process::Run({"qvx-fds"}, 5s);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(out);
  // ls itself opens one descriptor for the directory it lists.
  int count = 0;
  for (char c : out->out) count += c == '\n';
  // The listing shows fds 0, 1 and 2 plus the one ls opens, which is 4 lines. If the child
  // inherited both pipe ends the count would be 6.
  EXPECT_LE(count, 4) << out->out;
}

TEST_F(ProcessTest, MissingProgramFails) {
  auto out = process::Run({"qvx-not-there"}, 1s);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("executable file not found"), std::string::npos);
}

}  // namespace
}  // namespace quorvex::platform
