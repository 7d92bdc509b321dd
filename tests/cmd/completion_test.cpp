// The completion scripts, tried in the shells they are for.
#include <gtest/gtest.h>

#include "cmd/cmd_env.h"
#include "platform/process.h"

namespace quorvex::cmd {
namespace {

using namespace std::chrono_literals;

std::string Script(const std::string& shell) {
  auto r = test_env::RunTree({"completion", shell});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  std::string path = test_env::kHome->home() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

struct Case {
  std::string line;  // what was typed before the cursor
  std::string want;  // the offers, blank-separated
};

// What the tree offers, whichever shell asks; the hidden command never.
const std::vector<Case> kCases = {
    {"quorvex ",
     "app benchmark both completion connect debug help install-app launch login logout serve status uninstall whoami"},
    {"quorvex se", "serve"},
    {"quorvex mock", ""},
    {"quorvex connect --p", "--port"},
    {"quorvex connect --model ", ""},  // a flag's value
    {"quorvex -v con", "connect"},
    {"quorvex debug ", "tools"},
    {"quorvex launch claude one ", ""},  // arguments of the tool
    {"quorvex completion ", "bash fish zsh"},
};

TEST(Completion, BashOffersTheVisibleTree) {
  if (!platform::process::LookPath("bash")) GTEST_SKIP() << "bash not installed";
  std::string path = WriteTemp("quorvex.bash", Script("bash"));
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.line);
    auto r = platform::process::Run(
        {"bash", "-c",
         "source \"$0\"; COMP_LINE=\"$1\"; COMP_POINT=${#COMP_LINE}; _quorvex; echo -n \"${COMPREPLY[*]}\"", path,
         tc.line},
        10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out, tc.want);
  }
}

TEST(Completion, ZshOffersTheVisibleTree) {
  if (!platform::process::LookPath("zsh")) GTEST_SKIP() << "zsh not installed";
  std::string path = WriteTemp("_quorvex", Script("zsh"));
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.line);
    // The completion system's _describe is replaced by a printer of the
    // offered names that match the word being completed.
    auto r = platform::process::Run(
        {"zsh", "-c",
         "compdef() { :; }; _describe() { local -a n; n=(${(@)${(@P)4}%%:*}); "
         "print -rn -- \"${(j: :)${(@M)n:#${words[CURRENT]}*}}\" }; source \"$0\"; "
         "words=(${(z)1}); [[ $1 == *' ' ]] && words+=(''); CURRENT=${#words}; _quorvex",
         path, tc.line},
        10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out, tc.want);
  }
}

TEST(Completion, FishOffersTheVisibleTree) {
  if (!platform::process::LookPath("fish")) GTEST_SKIP() << "fish not installed";
  std::string path = WriteTemp("quorvex.fish", Script("fish"));
  for (const auto& tc : kCases) {
    if (tc.want.empty()) continue;  // fish falls back to fuzzy matches of its own
    SCOPED_TRACE(tc.line);
    auto r = platform::process::Run(
        {"fish", "-c",
         "source $argv[1]; complete -C $argv[2] | string replace -r '\\t.*' '' | sort | string join ' ' | "
         "string collect",
         "--", path, tc.line},
        10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err, "");
    std::vector<std::string> want;
    std::istringstream ws(tc.want);
    for (std::string w; ws >> w;) want.push_back(w);
    std::sort(want.begin(), want.end());
    std::string joined;
    for (const auto& w : want) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(r->out, joined);
  }
}

}  // namespace
}  // namespace quorvex::cmd
