// Executable maintenance: the old-backup clean-up, the write probe, the
// plain copy, shell quoting and the privileged install through fake
// pkexec/sudo programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/maintenance.h"
#include "app_env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace quorvex::app {
namespace {

namespace fs = std::filesystem;
using test_env::ReadFileOr;

// The mode is set after writing, so the umask cannot change the permissions the tests compare.
void writeFile(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  { std::ofstream(p, std::ios::binary) << data; }
  ::chmod(p.c_str(), mode);
}

// Keeps only the permission and special bits. It returns 0 when stat fails, so a missing file
// compares as mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names are sorted, so comparisons do not depend on the order the directory returns them.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own temporary directory, removed afterwards. Chdir remembers the first
// working directory, so TearDown can restore it before the delete.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvex-maint-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Chdir(const fs::path& p) {
    if (old_cwd_.empty()) old_cwd_ = fs::current_path();
    fs::current_path(p);
  }

  fs::path dir_;
  fs::path old_cwd_;
};

// The link is resolved before ".old" is added. The backup beside the real file is removed, while
// the file of the same name beside the link stays.
TEST_F(MaintenanceTest, CleanupThroughASymlinkRemovesTheBackupBesideTheTarget) {
  fs::create_directories(dir_ / "real");
  fs::create_directories(dir_ / "links");
  writeFile(dir_ / "real/quorvex", "new", 0755);
  writeFile(dir_ / "real/quorvex.old", "old");
  writeFile(dir_ / "links/quorvex.old", "not ours");
  fs::create_symlink(dir_ / "real/quorvex", dir_ / "links/quorvex");

  cleanupOldBinaryOf(dir_ / "links/quorvex");
  EXPECT_FALSE(fs::exists(dir_ / "real/quorvex.old"));
  EXPECT_TRUE(fs::exists(dir_ / "links/quorvex.old"));
  EXPECT_TRUE(fs::exists(dir_ / "real/quorvex"));

  // Nothing to remove: nothing happens.
  cleanupOldBinaryOf(dir_ / "links/quorvex");
  EXPECT_EQ(listDir(dir_ / "real"), std::vector<std::string>{"quorvex"});
}

// An empty path, a missing absolute path and a missing bare name all fail to resolve. So ".old"
// and "gone.old" survive, even though the working directory holds them.
TEST_F(MaintenanceTest, CleanupOfAnUnresolvablePathRemovesNothing) {
  writeFile(dir_ / ".old", "x");
  writeFile(dir_ / "gone.old", "x");
  Chdir(dir_);
  cleanupOldBinaryOf("");
  cleanupOldBinaryOf((dir_ / "gone").string());
  cleanupOldBinaryOf("gone");
  EXPECT_EQ(listDir(dir_), (std::vector<std::string>{".old", "gone.old"}));
}

TEST_F(MaintenanceTest, CleanupOfTheRunningExecutable) {
  // The backup is placed beside the resolved test binary, which is the executable CleanupOldBinary
  // is expected to clean up after.
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path backup = self.string() + ".old";
  writeFile(backup, "previous");
  CleanupOldBinary();
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(MaintenanceTest, DirWritableProbe) {
  fs::create_directories(dir_ / "home");
  EXPECT_TRUE(isDirWritable((dir_ / "home/quorvex").string()));
  // The directory part is cleaned as text: "sub" need not exist.
  EXPECT_TRUE(isDirWritable((dir_ / "home//sub/../quorvex").string()));
  // The probe leaves no file behind in the directory.
  EXPECT_EQ(listDir(dir_ / "home"), std::vector<std::string>{});
  // A directory that does not exist counts as not writable.
  EXPECT_FALSE(isDirWritable((dir_ / "missing/quorvex").string()));
  // No file can be created in /proc, not even by root.
  EXPECT_FALSE(isDirWritable("/proc/quorvex"));

  // A bare name probes the working directory.
  Chdir(dir_ / "home");
  EXPECT_TRUE(isDirWritable("quorvex"));
  EXPECT_EQ(listDir(dir_ / "home"), std::vector<std::string>{});
  Chdir("/proc");
  EXPECT_FALSE(isDirWritable("quorvex"));
}

TEST_F(MaintenanceTest, CopyFile) {
  // The source's mode 0600 is not carried over. An existing destination keeps its own mode, and a
  // new one gets 0755 less the umask.
  writeFile(dir_ / "src", std::string(200000, 'n'), 0600);

  writeFile(dir_ / "existing", "old content that is longer", 0644);
  ASSERT_TRUE(copyFile(dir_ / "src", dir_ / "existing"));
  EXPECT_EQ(ReadFileOr(dir_ / "existing"), std::string(200000, 'n'));
  EXPECT_EQ(modeOf(dir_ / "existing"), 0644u);

  // The umask can only be read by setting it, so it is set and then restored at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(copyFile(dir_ / "src", dir_ / "created"));
  EXPECT_EQ(ReadFileOr(dir_ / "created"), std::string(200000, 'n'));
  // With a umask of 022 this expects 0755; with 077 it expects 0700.
  EXPECT_EQ(modeOf(dir_ / "created"), 0755u & ~mask);

  // A missing source neither creates nor truncates the destination.
  auto st = copyFile(dir_ / "nope", dir_ / "never");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(platform::ErrNotExist())) << st.error().message();
  // The message follows the pattern "open <path>: no such file or directory", and ErrNotExist
  // still matches it.
  EXPECT_EQ(st.error().message(), "open " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "never"));
  EXPECT_FALSE(copyFile(dir_ / "nope", dir_ / "existing"));
  EXPECT_EQ(ReadFileOr(dir_ / "existing"), std::string(200000, 'n'));
}

// The word is wrapped in single quotes. Each inner quote closes the quoting, is emitted inside
// double quotes, and then the quoting reopens. "$(x)" stays literal, and an empty word becomes two
// quotes.
TEST(ShellEscapeTest, Words) {
  struct Case {
    std::string word, want;
  };
  const std::vector<Case> cases = {
      {"", "''"},
      {"it's", R"('it'"'"'s')"},
      {"/usr/local/bin/quorvex", "'/usr/local/bin/quorvex'"},
      {"a'b $(x) c", R"('a'"'"'b $(x) c')"},
      {"''", R"(''"'"''"'"'')"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellEscape(c.word), c.want) << c.word;
}

// A directory that is the whole PATH: the fakes plus the few real programs
// the install command needs.
class PrivilegedInstallTest : public MaintenanceTest {
 protected:
  // Only sh, install and rm are linked from the real PATH. Any other program the install calls
  // must be a fake written by the test.
  void SetUp() override {
    MaintenanceTest::SetUp();
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    for (const char* tool : {"sh", "install", "rm"}) {
      auto real = platform::process::LookPath(tool);
      ASSERT_TRUE(real) << tool;
      fs::create_symlink(*real, bin_ / tool);
    }
    // Would leave a trace if the shell ever expanded $(x).
    script("x", "touch " + (dir_ / "expanded").string());
    // Saved so that TearDown can restore the PATH for later tests.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    MaintenanceTest::TearDown();
  }
  // A fake program that records its name and arguments, one per line.
  void fake(const std::string& name, const std::string& then) {
    // printf prints one argument per line: the program's name, then all its arguments, appended to
    // the calls file.
    script(name, "printf '%s\\n' " + name + " \"$@\" >> " + (dir_ / "calls").string() + "\n" + then);
  }
  void script(const std::string& name, const std::string& body) {
    writeFile(bin_ / name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  fs::path bin_;
  std::string old_path_;
};

TEST_F(PrivilegedInstallTest, PkexecElseSudo) {
  struct Case {
    std::string name;
    std::string pkexec;  // body after recording; empty: no pkexec at all
    std::string sudo;
    std::vector<std::string> programs;  // in order of their calls
    std::string error;                  // empty: success
  };
  // pkexec is tried first. A nonzero exit falls back to sudo, and a missing pkexec goes straight
  // to sudo. When both fail, the error names sudo and its exit status.
  const std::vector<Case> cases = {
      {"pkexec authorises", R"(exec "$@")", R"(exec "$@")", {"pkexec"}, ""},
      {"pkexec refused", "exit 126", R"(exec "$@")", {"pkexec", "sudo"}, ""},
      {"no pkexec", "", R"(exec "$@")", {"sudo"}, ""},
      {"both fail", "exit 1", "exit 3", {"pkexec", "sudo"}, "sudo: exit status 3"},
  };
  // The quote, "$(x)" and spaces in the directory name test the quoting. If "$(x)" were ever run,
  // the x script would create "expanded".
  const fs::path target_dir = dir_ / "a'b $(x) c";
  const fs::path dst = target_dir / "quorvex";
  const fs::path src = dir_ / "quorvex-new-123";
  // The exact command each helper must pass after "sh -c": install with mode 755, then remove the
  // backup only if the install succeeded.
  const std::string command = "install -m 755 " + shellEscape(src.string()) + " " + shellEscape(dst.string()) + " && rm -f " +
                              shellEscape(dst.string() + ".old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "pkexec");
    fs::remove(dir_ / "calls");
    fs::remove_all(target_dir);
    fs::create_directories(target_dir);
    writeFile(dst, "old", 0600);
    writeFile(dst.string() + ".old", "backup");
    writeFile(src, "new executable", 0600);
    if (!c.pkexec.empty()) fake("pkexec", c.pkexec);
    fake("sudo", c.sudo);

    auto st = privilegedInstall(src, dst);

    std::string want_calls;
    // Each call records the program, "sh", "-c" and the command, each on its own line.
    for (const auto& p : c.programs) want_calls += p + "\nsh\n-c\n" + command + "\n";
    EXPECT_EQ(ReadFileOr(dir_ / "calls"), want_calls);
    EXPECT_FALSE(fs::exists(dir_ / "expanded"));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(ReadFileOr(dst), "new executable");
      EXPECT_EQ(modeOf(dst), 0755u);
      EXPECT_FALSE(fs::exists(dst.string() + ".old"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // On failure the destination keeps its old content.
      EXPECT_EQ(ReadFileOr(dst), "old");
    }
  }
}

}  // namespace
}  // namespace quorvex::app
