/*
 * Checks that Get() reads adapter state and battery charge through `cat`, by serving fake /sys
 * files and recording which paths were requested and in what order. Each table case rewrites the
 * fake root with Files(), calls Get(), then compares both the Reading and the Calls() log. That
 * makes the probe order of AC, AC0, ACAD, BAT0 and BAT1, and the point where each search stops,
 * part of what is tested. SetUp must run first, and TearDown puts PATH back.
 */
#include "battery/battery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/process.h"

namespace quorvex::battery {
namespace {

namespace fs = std::filesystem;

// Adapters are probed in this order. The first file that cat can read decides, so later adapter
// files are never asked for, as the call lists show.
constexpr char kAC[] = "/sys/class/power_supply/AC/online";
constexpr char kAC0[] = "/sys/class/power_supply/AC0/online";
constexpr char kACAD[] = "/sys/class/power_supply/ACAD/online";
// Batteries are probed after the adapters, BAT0 then BAT1. The first readable file ends the
// search, even when its text is not a whole number.
constexpr char kBAT0[] = "/sys/class/power_supply/BAT0/capacity";
constexpr char kBAT1[] = "/sys/class/power_supply/BAT1/capacity";

// A fake `cat` first (and alone) on PATH: it serves files from a private
// root that mirrors /sys and logs every path it is asked for.
class BatteryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looked up before PATH is replaced, because afterwards only the fake would be found. The fake
    // execs this absolute path.
    auto real_cat = platform::process::LookPath("cat");
    ASSERT_TRUE(real_cat) << "the fake needs the real cat";
    char tmpl[] = "/tmp/quorvex-battery-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/empty");
    fs::create_directories(dir_ + "/root");
    std::ofstream script(dir_ + "/bin/cat");
    // The script logs its argument before anything else, so failed reads are logged too. A missing
    // file gives exit status 1, which Get() treats as unreadable before moving on.
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$1\" >> '" << dir_ << "/calls'\n"
           << "f='" << dir_ << "/root'\"$1\"\n"
           << "if [ -f \"$f\" ]; then exec '" << *real_cat << "' \"$f\"; fi\n"
           << "echo \"cat: $1: No such file or directory\" >&2\n"
           << "exit 1\n";
    // Closing flushes the script to disk before it is made executable and run.
    script.close();
    ::chmod((dir_ + "/bin/cat").c_str(), 0755);
    // An unset PATH is kept apart from an empty one, so TearDown can restore exactly the earlier
    // state.
    const char* old = std::getenv("PATH");
    old_path_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
  }
  void TearDown() override {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // All cases run in one fixture instance, so without this reset the files and calls of an earlier
  // case would leak into the next.
  void Files(const std::map<std::string, std::string>& files) {
    fs::remove_all(dir_ + "/root");
    fs::remove(dir_ + "/calls");
    for (const auto& [path, content] : files) {
      fs::path p = dir_ + "/root" + path;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << content;
    }
  }
  // With no calls made, the log file does not exist, the stream fails and the result is empty.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ + "/calls");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }

  std::string dir_;
  std::optional<std::string> old_path_;
};

TEST_F(BatteryTest, ReadsThePowerSupplyFiles) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    Reading want;
    std::vector<std::string> want_calls;
  };
  // Only adapter text that is "0" after trimming means on battery; "00", "1" and an empty file
  // give false but still stop the adapter search. A charge is a signed integer taken unclamped, so
  // "+7" gives 7, while "abc" or "87.5" gives -1 and BAT1 is skipped.
  const Case cases[] = {
      {"mains online, first adapter decides", {{kAC, "1\n"}, {kAC0, "0\n"}}, {false, -1}, {kAC, kBAT0, kBAT1}},
      {"first adapter missing, second offline", {{kAC0, "0\n"}}, {true, -1}, {kAC, kAC0, kBAT0, kBAT1}},
      {"third adapter offline", {{kACAD, "0"}}, {true, -1}, {kAC, kAC0, kACAD, kBAT0, kBAT1}},
      {"offline with blanks around", {{kAC, " 0 \n"}}, {true, -1}, {kAC, kBAT0, kBAT1}},
      {"empty adapter file", {{kAC, ""}, {kAC0, "0"}}, {false, -1}, {kAC, kBAT0, kBAT1}},
      {"other adapter text", {{kAC, "00\n"}}, {false, -1}, {kAC, kBAT0, kBAT1}},
      {"first battery decides", {{kAC, "0\n"}, {kBAT0, "87\n"}, {kBAT1, "12\n"}}, {true, 87}, {kAC, kBAT0}},
      {"unreadable charge stops the search", {{kBAT0, "abc\n"}, {kBAT1, "42\n"}}, {false, -1},
       {kAC, kAC0, kACAD, kBAT0}},
      {"second battery", {{kBAT1, "42\n"}}, {false, 42}, {kAC, kAC0, kACAD, kBAT0, kBAT1}},
      {"charge not clamped", {{kBAT0, "150"}}, {false, 150}, {kAC, kAC0, kACAD, kBAT0}},
      {"signed charge", {{kBAT0, "-5\n"}}, {false, -5}, {kAC, kAC0, kACAD, kBAT0}},
      {"plus sign", {{kBAT0, "+7\n"}}, {false, 7}, {kAC, kAC0, kACAD, kBAT0}},
      {"fraction is not a number", {{kBAT0, "87.5\n"}}, {false, -1}, {kAC, kAC0, kACAD, kBAT0}},
      {"no files at all", {}, {false, -1}, {kAC, kAC0, kACAD, kBAT0, kBAT1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files(c.files);
    Reading got = Get();
    EXPECT_EQ(got.on_battery, c.want.on_battery);
    EXPECT_EQ(got.percent, c.want.percent);
    EXPECT_EQ(Calls(), c.want_calls);
  }
}

// With PATH on an empty directory no cat is found, so Get() falls back to {false, -1} although the
// files exist.
TEST_F(BatteryTest, NoCatOnThePath) {
  Files({{kAC, "0\n"}, {kBAT0, "50\n"}});
  ::setenv("PATH", (dir_ + "/empty").c_str(), 1);
  EXPECT_EQ(Get(), (Reading{false, -1}));
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace quorvex::battery
