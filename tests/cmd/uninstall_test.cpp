// uninstall: the confirmation, what is removed and reported, what is never
// touched (links, trees outside the named paths, a HOME that is not an
// absolute path), and warnings that do not stop it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cmd/cmd_env.h"
#include "cmd/oneshot.h"
#include "cmd/oneshot_env.h"

namespace quorvex::cmd {
namespace {

using test_env::RunResult;
namespace fs = std::filesystem;

constexpr char kPrompt[] = "This will remove quorvex and its configuration. Continue? [y/N]: ";
constexpr char kDone[] = "quorvex has been uninstalled.\n";

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvex-uninstall-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    exe_ = dir_ + "/bin/quorvex";
    Install();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(home_ + "/.local", ec);
    fs::remove_all(config_dir_, ec);
  }

  // The program, its settings and its desktop files, as a user has them.
  void Install() const {
    fs::create_directories(dir_ + "/bin");
    std::ofstream(exe_) << "program";
    fs::create_directories(config_dir_ + "/logs");
    std::ofstream(config_dir_ + "/config.toml") << "token = \"t\"\n";
    std::ofstream(config_dir_ + "/logs/a.log") << "x";
    fs::create_directories(fs::path(entry_).parent_path());
    std::ofstream(entry_) << "entry";
    fs::create_directories(fs::path(icon_).parent_path());
    std::ofstream(icon_) << "icon";
  }

  RunResult Run(const std::string& input, std::string exe = "") {
    if (exe.empty()) exe = exe_;
    return test_env::RunTree({"uninstall"}, input, [exe](Command& root) {
      test_env::At(root, "uninstall").action = [exe](Command& cmd, const std::vector<std::string>& a) {
        return runUninstall(cmd, a, [exe]() -> platform::Result<std::string> { return exe; });
      };
    });
  }

  std::string Removed(const std::vector<std::string>& paths) const {
    std::string s;
    for (const auto& p : paths) s += "Removed " + p + "\n";
    return s;
  }

  std::string dir_;
  std::string exe_;
  const std::string home_ = test_env::kHome->home();
  const std::string config_dir_ = test_env::SettingsDir();
  const std::string entry_ = home_ + "/.local/share/applications/quorvex.desktop";
  const std::string icon_ = home_ + "/.local/share/icons/hicolor/256x256/apps/quorvex.png";
};

TEST_F(Uninstall, OnlyYesProceeds) {
  struct Case {
    std::string input;
    bool proceeds;
  };
  const std::vector<Case> cases = {
      {"y\n", true},  {"Y\n", true},  {"  yes \n", true}, {"YES\n", true}, {"y", true},
      {"", false},    {"\n", false},  {"n\n", false},     {"yep\n", false}, {"no\ny\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.input));
    Install();
    RunResult r = Run(tc.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (tc.proceeds) {
      EXPECT_EQ(r.out, kPrompt + Removed({config_dir_, entry_, icon_, exe_}) + kDone);
    } else {
      EXPECT_EQ(r.out, std::string(kPrompt) + "Cancelled.\n");
    }
    for (const auto& p : {config_dir_, entry_, icon_, exe_}) EXPECT_EQ(fs::exists(p), !tc.proceeds) << p;
  }
}

TEST_F(Uninstall, SecondRunSkipsMissingFilesAndWarnsForTheProgram) {
  ASSERT_EQ(Run("y\n").code, 0);
  RunResult r = Run("y\n");
  EXPECT_EQ(r.code, 0);
  // A missing settings directory counts as removed; the desktop files are
  // skipped without a word.
  EXPECT_EQ(r.out, kPrompt + Removed({config_dir_}) + kDone);
  EXPECT_TRUE(r.err.starts_with("Warning: could not remove " + exe_ + ": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": no such file or directory\n")) << r.err;
}

TEST_F(Uninstall, RemovesTheProgramBehindALinkAndNeverWhatALinkPointsAt) {
  // ~/.quorvex is a link to somewhere else: only the link goes.
  const std::string elsewhere = dir_ + "/elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/keep") << "keep";
  fs::remove_all(config_dir_);
  fs::create_directory_symlink(elsewhere, config_dir_);
  // The program is started through a link; the file it names goes.
  const std::string link = dir_ + "/quorvex-link";
  fs::create_symlink(exe_, link);

  RunResult r = Run("y\n", link);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kPrompt + Removed({config_dir_, entry_, icon_, exe_}) + kDone);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(config_dir_)));
  EXPECT_EQ(test_env::ReadFileOr(elsewhere + "/keep"), "keep");
  EXPECT_FALSE(fs::exists(exe_));
}

TEST_F(Uninstall, FailedRemovalsWarnAndTheRestGoesOn) {
  struct Case {
    std::string name;
    std::string exe;     // what the program's path is said to be
    std::string warned;  // the path in the warning
    std::string reason;  // the end of the warning
  };
  const std::vector<Case> cases = {
      // Never removed as a tree, whatever the path says.
      {"program path names a directory", dir_ + "/bin", dir_ + "/bin", ": is a directory\n"},
      // A dangling link: nothing to resolve, so nothing is removed.
      {"program link points nowhere", dir_ + "/dangling", dir_ + "/dangling", ": no such file or directory\n"},
  };
  fs::create_symlink(dir_ + "/gone", dir_ + "/dangling");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Install();
    RunResult r = Run("y\n", tc.exe);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kPrompt + Removed({config_dir_, entry_, icon_}) + kDone);
    EXPECT_TRUE(r.err.starts_with("Warning: could not remove " + tc.warned + ": ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(tc.reason)) << r.err;
    EXPECT_TRUE(fs::exists(fs::symlink_status(tc.exe)));
  }
  EXPECT_TRUE(fs::exists(exe_));
}

TEST_F(Uninstall, HomeThatIsNotAnAbsolutePathLeavesEverythingBelowIt) {
  // A relative HOME would aim at the working directory.
  const std::string cwd = fs::current_path();
  fs::create_directories(dir_ + "/work/.quorvex");
  std::ofstream(dir_ + "/work/.quorvex/config.toml") << "keep";
  fs::current_path(dir_ + "/work");
  const std::string undefined = "$HOME is not defined";
  const std::string relative = "$HOME is not an absolute path";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, undefined}, {"", undefined}, {".", relative}, {"work", relative}};
  for (const auto& [home, why] : cases) {
    SCOPED_TRACE(home == nullptr ? "unset" : home);
    std::ofstream(exe_) << "program";
    RunResult r;
    {
      test_env::ScopedEnv env("HOME", home);
      r = Run("y\n");
    }
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kPrompt + Removed({exe_}) + kDone);
    EXPECT_EQ(r.err, "Warning: could not remove ~/.quorvex or the desktop files: " + why + "\n");
  }
  fs::current_path(cwd);
  EXPECT_EQ(test_env::ReadFileOr(dir_ + "/work/.quorvex/config.toml"), "keep");
  for (const auto& p : {config_dir_, entry_, icon_}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(UninstallExecutable, IsThisProgram) {
  auto exe = runningExecutable();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace quorvex::cmd
