// install-app: the two files with their content and modes, the launcher
// cache programs, and the failures at each step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "cmd/cmd_env.h"
#include "cmd/oneshot.h"
#include "cmd/oneshot_env.h"

namespace quorvex::cmd {
namespace {

using test_env::RunResult;
using test_env::RunTree;
namespace fs = std::filesystem;

// The exact desktop entry install-app must write; tests compare file contents byte for byte, so
// any change to the written entry must be made here too.
constexpr char kEntry[] =
    "[Desktop Entry]\n"
    "Name=quorvex\n"
    "Comment=Meridel Network\n"
    "Exec=/usr/local/bin/quorvex app\n"
    "Icon=quorvex\n"
    "Type=Application\n"
    "Categories=Utility;Network;\n"
    "Terminal=false\n"
    "StartupNotify=false\n";

// Returns only the permission bits, setuid, setgid and sticky included, or 0 when stat fails, so a
// missing path never matches an expected mode such as 0644.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test starts and ends with no ~/.local under the test home, so files left by one test cannot
// make another pass.
class InstallApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(home_ + "/.local", ec);
    // Fixing the umask at 022 keeps the 0644 and 0755 expectations independent of the runner's
    // umask; TearDown restores the saved value.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    fs::remove_all(home_ + "/.local", ec);
  }

  const std::string home_ = test_env::kHome->home();
  const std::string apps_ = home_ + "/.local/share/applications";
  const std::string entry_ = apps_ + "/quorvex.desktop";
  const std::string theme_ = home_ + "/.local/share/icons/hicolor";
  const std::string icon_ = theme_ + "/256x256/apps/quorvex.png";
  // The whole standard output of a successful run: the desktop file's path, then the icon's, then
  // the closing line.
  const std::string installed_ = "Installed " + entry_ + "\nInstalled " + icon_ +
                                 "\nquorvex should now appear in your app launcher.\n";
  mode_t old_umask_ = 0;
};

TEST_F(InstallApp, WritesBothFilesWhateverTheCachePrograms) {
  struct Case {
    std::string name;
    std::string program_body;  // "" leaves the programs out
  };
  const std::vector<Case> cases = {
      {"programs succeed", "exit 0"},
      {"programs fail", "echo broken >&2; exit 3"},
      {"programs missing", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test_env::FakeBin bin(true);
    if (!tc.program_body.empty()) {
      // Both cache programs get the same body, so each case has them succeed, fail or be absent
      // together.
      bin.Tool("update-desktop-database", tc.program_body);
      bin.Tool("gtk-update-icon-cache", tc.program_body);
    }
    // Twice: the second run rewrites the same files and says the same.
    for (int run = 0; run < 2; ++run) {
      RunResult r = RunTree({"install-app"});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, installed_);
      // Even when the programs exit 3 and write to stderr, install-app exits 0 with nothing on its
      // own stderr.
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(test_env::ReadFileOr(entry_), kEntry);
    EXPECT_EQ(test_env::ReadFileOr(icon_), appIconPNG());
    EXPECT_EQ(modeOf(entry_), 0644u);
    EXPECT_EQ(modeOf(icon_), 0644u);
    EXPECT_EQ(modeOf(apps_), 0755u);
    EXPECT_EQ(modeOf(theme_ + "/256x256/apps"), 0755u);
    if (!tc.program_body.empty()) {
      // Each program gets its directory as the only argument once per run, hence two identical
      // bracketed lines after the two runs.
      EXPECT_EQ(bin.Calls("update-desktop-database"), "[" + apps_ + "]\n[" + apps_ + "]\n");
      EXPECT_EQ(bin.Calls("gtk-update-icon-cache"), "[" + theme_ + "]\n[" + theme_ + "]\n");
    }
  }
}

TEST_F(InstallApp, ExistingFileKeepsItsMode) {
  fs::create_directories(apps_);
  // The old content is longer than kEntry, so an exact match afterwards shows the file was
  // truncated, not overwritten over its old length.
  std::ofstream(entry_) << "an older, longer entry that must not leave a tail behind\n";
  ::chmod(entry_.c_str(), 0600);
  test_env::FakeBin bin(true);
  RunResult r = RunTree({"install-app"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(test_env::ReadFileOr(entry_), kEntry);
  EXPECT_EQ(modeOf(entry_), 0600u);
}

TEST_F(InstallApp, TheIconIsA500PixelSquarePNG) {
  std::string_view png = appIconPNG();
  // More than 24 bytes keeps the reads at offsets 16 to 23 in range.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Reads four bytes from `at` as a big-endian number; the unsigned char casts stop bytes above
  // 0x7f from sign-extending.
  auto be32 = [&](size_t at) {
    return (uint32_t{static_cast<unsigned char>(png[at])} << 24) |
           (uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(png[at + 3])};
  };
  // After the 8-byte signature come a 4-byte chunk length and the 4-byte type, so the IHDR width
  // starts at 16 and the height at 20.
  EXPECT_EQ(be32(16), 500u);
  EXPECT_EQ(be32(20), 500u);
}

TEST_F(InstallApp, StopsAtTheFirstFailedStep) {
  struct Case {
    std::string name;
    std::function<void()> block;
    std::string out;
    std::string error;
  };
  // Puts a plain file at path, parents created, so install-app meets a file where it needs a
  // directory or a directory where it needs a file.
  auto file = [](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "in the way";
  };
  // Cases follow install-app's steps in order; the two icon cases expect the desktop file's
  // Installed line, showing the earlier steps finished.
  const std::vector<Case> cases = {
      {"share is a file", [&] { file(home_ + "/.local/share"); }, "",
       "Error: create applications dir: mkdir " + home_ + "/.local/share: not a directory\n"},
      {"desktop file is a directory", [&] { fs::create_directories(entry_); }, "",
       "Error: write desktop file: open " + entry_ + ": is a directory\n"},
      {"icons is a file", [&] { file(home_ + "/.local/share/icons"); }, "Installed " + entry_ + "\n",
       "Error: create icon dir: mkdir " + home_ + "/.local/share/icons: not a directory\n"},
      {"icon file is a directory", [&] { fs::create_directories(icon_); }, "Installed " + entry_ + "\n",
       "Error: write icon: open " + icon_ + ": is a directory\n"},
  };
  test_env::FakeBin bin(true);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Called by hand to remove ~/.local between cases, since the fixture resets it only once per
    // test.
    SetUp();
    tc.block();
    RunResult r = RunTree({"install-app"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, tc.out);
    // starts_with allows further text after the expected error.
    EXPECT_TRUE(r.err.starts_with(tc.error)) << r.err;
    // After any failed step update-desktop-database is never called.
    EXPECT_EQ(bin.Calls("update-desktop-database"), "");
  }
}

TEST_F(InstallApp, RefusesAHomeThatIsNotAnAbsolutePath) {
  struct Case {
    const char* home;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nullptr, "Error: get home dir: $HOME is not defined\n"},
      {"", "Error: get home dir: $HOME is not defined\n"},
      {"relative/home", "Error: get home dir: $HOME is not an absolute path\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.home == nullptr ? "unset" : tc.home);
    RunResult r;
    {
      // HOME takes the case's value only within this block.
      test_env::ScopedEnv home("HOME", tc.home);
      r = RunTree({"install-app"});
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(tc.error)) << r.err;
    // A relative HOME must not lead to directories made under the working directory.
    EXPECT_FALSE(fs::exists("relative"));
  }
}

}  // namespace
}  // namespace quorvex::cmd
