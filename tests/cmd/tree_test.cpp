// The command tree in-process: version flag, help and usage layout, errors,
// flags reaching the run options, and the privacy question of the pre-run
// hook.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdlib>

#include "cmd/cmd_env.h"

namespace quorvex::cmd {
namespace {

using test_env::RunTree;
using test_env::RunResult;

// The version flag anywhere on the line prints only the version, exits 0, writes nothing to
// stderr, and never creates the settings directory.
TEST(Tree, VersionFlagPrintsVersionBeforeAnythingElse) {
  const std::vector<std::vector<std::string>> cases = {
      {"-v"}, {"--version"}, {"serve", "--version"}, {"launch", "claude", "-v"}, {"login", "-v"},
      {"-v", "connect"},  // given before the command, still the command's
      {"debug", "tools", "-v"},
      {"completion", "bash", "--version"},
  };
  // The settings directory is removed first so that the final check proves no version run created
  // it.
  std::filesystem::remove_all(test_env::SettingsDir());
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = RunTree(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "quorvex v0.7.0\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(test_env::SettingsDir()));
}

// A command with no action of its own, or given a subcommand it does not have ("launch
// elsewhere"), prints its help and exits 0 instead of failing.
TEST(Tree, CommandsWithoutActionShowTheirHelp) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"debug", "-v"}, "Diagnostic tools for troubleshooting\n\nUsage:\n  quorvex debug [command]\n"},
      {{"debug"}, "Diagnostic tools for troubleshooting\n\nUsage:\n  quorvex debug [command]\n"},
      {{"launch", "elsewhere"},
       "Launch an application pre-configured to use quorvex as its LLM backend.\n\nUsage:\n  quorvex launch [command]\n"},
      {{"completion"}, "Generate the autocompletion script for quorvex for the specified shell."},
  };
  // Only the start of each help is compared; the rest varies by command.
  for (const auto& [args, start] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = RunTree(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with(start)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// This is the exact root help: commands are listed alphabetically with names padded to one column,
// and the hidden mock-ollama command is absent.
constexpr char kRootHelp[] =
    "quorvex is a client for the Meridel Network, a decentralized volunteer-driven network for sharing idle LLM "
    "compute power.\n"
    "\n"
    "Usage:\n"
    "  quorvex [flags]\n"
    "  quorvex [command]\n"
    "\n"
    "Available Commands:\n"
    "  app         Launch the system tray application\n"
    "  benchmark   Measure node inference capabilities\n"
    "  both        Start in combined mode (proxy + contributor)\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  connect     Start in user proxy mode\n"
    "  debug       Diagnostic tools for troubleshooting\n"
    "  help        Help about any command\n"
    "  install-app Install a .desktop entry for app launchers\n"
    "  launch      Launch an application with quorvex proxy\n"
    "  login       Authenticate with GitHub\n"
    "  logout      Log out and clear authentication\n"
    "  serve       Start in compute contributor mode\n"
    "  status      Show network status and connection info\n"
    "  uninstall   Remove quorvex from this system\n"
    "  whoami      Show current authentication status\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for quorvex\n"
    "  -v, --version   Print version information\n"
    "\n"
    "Use \"quorvex [command] --help\" for more information about a command.\n";

// In the connect help, flags are sorted by long name, and flags without a shorthand are indented
// to line up with those that have one. The version flag is listed apart as a flag inherited from
// the root.
constexpr char kConnectHelp[] =
    "Start quorvex as a local proxy that forwards LLM requests to the Meridel Network.\n"
    "\n"
    "Usage:\n"
    "  quorvex connect [flags]\n"
    "\n"
    "Flags:\n"
    "      --coordinator string   Coordinator URL (default \"https://coordinator.quorvex.net\")\n"
    "  -h, --help                 help for connect\n"
    "      --model string         Ollama model name to route requests to (default \"qwen3:8b\")\n"
    "      --no-tray              Run without system tray (headless mode)\n"
    "  -p, --port int             Local proxy listen port (default 11435)\n"
    "      --token string         Authentication token (default: from config)\n"
    "\n"
    "Global Flags:\n"
    "  -v, --version   Print version information\n";

// "--help", "-h" and "help" must all produce the same root help byte for byte.
TEST(Tree, HelpInConventionalLayout) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(RunTree(args).out, kRootHelp);
  }
  EXPECT_EQ(RunTree({"connect", "--help"}).out, kConnectHelp);
  EXPECT_EQ(RunTree({"help", "connect"}).out, kConnectHelp);
  // The help flag wins over the version flag and over an action.
  EXPECT_EQ(RunTree({"connect", "-v", "-h"}).out, kConnectHelp);
  // Hidden from the listing, but it has its help.
  RunResult mock = RunTree({"mock-ollama", "--help"});
  EXPECT_TRUE(mock.out.starts_with("Start a mock Ollama server for testing\n\nUsage:\n  quorvex mock-ollama [flags]\n"));
  // Flag defaults show in the help even for a command hidden from the listing.
  EXPECT_NE(mock.out.find("      --port int   Port for mock Ollama (default 11434)\n"), std::string::npos) << mock.out;
  // An unknown help topic is not an error: the exit code is 0, and a message is followed by the
  // root usage.
  RunResult unknown = RunTree({"help", "nothing"});
  EXPECT_EQ(unknown.code, 0);
  EXPECT_TRUE(unknown.out.starts_with("Unknown help topic \"nothing\"\nUsage:\n  quorvex [flags]\n")) << unknown.out;
}

// Each bad line exits with 1 and nothing on stdout. The first stderr line is the error, followed
// by the usage of the command where parsing failed; an unknown command gets a pointer to --help
// instead.
TEST(Tree, BadCommandLinesReportErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line
    std::string usage;  // whose usage follows
  };
  // A 20-digit port reports "value out of range" instead of "invalid syntax". Within a shorthand
  // cluster, the error names the first unknown letter and the whole cluster, and a boolean flag
  // given a non-boolean value fails like a bad number.
  const std::vector<Case> cases = {
      {{"nosuch"}, "Error: unknown command \"nosuch\" for \"quorvex\"", "Run 'quorvex --help' for usage.\n"},
      {{"--no-tray"}, "Error: unknown flag: --no-tray", "quorvex [flags]"},
      {{"serve", "--bogus=1"}, "Error: unknown flag: --bogus", "quorvex serve [flags]"},
      {{"connect", "-x"}, "Error: unknown shorthand flag: 'x' in -x", "quorvex connect [flags]"},
      {{"debug", "tools", "-Vq"}, "Error: unknown shorthand flag: 'q' in -Vq", "quorvex debug tools [flags]"},
      {{"connect", "-p", "abc"}, "Error: invalid argument \"abc\" for \"-p, --port\" flag: parsing \"abc\": invalid syntax",
       "quorvex connect [flags]"},
      {{"both", "--port=99999999999999999999"},
       "Error: invalid argument \"99999999999999999999\" for \"-p, --port\" flag: parsing \"99999999999999999999\": "
       "value out of range",
       "quorvex both [flags]"},
      {{"connect", "--port"}, "Error: flag needs an argument: --port", "quorvex connect [flags]"},
      {{"launch", "claude", "-p"}, "Error: flag needs an argument: 'p' in -p", "quorvex launch claude [flags]"},
      {{"connect", "--no-tray=perhaps"},
       "Error: invalid argument \"perhaps\" for \"--no-tray\" flag: parsing \"perhaps\": invalid syntax",
       "quorvex connect [flags]"},
  };
  // Accepting the privacy notice up front keeps its question out of the output, since stdout must
  // be empty.
  test_env::WriteSettings("privacy_accepted = true\n");
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    RunResult r = RunTree(tc.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(tc.error + "\n")) << r.err;
    EXPECT_NE(r.err.find(tc.usage), std::string::npos) << r.err;
  }
}

// All seven fields are rendered into one string, so a mismatch shows both option sets in full,
// readable form.
std::string show(const app::RunOptions& o) {
  return fmt::format("mode={} notray={} ollama={} coord={} token={} model={} port={}", o.InitialMode, o.NoTray,
                     o.OllamaURL, o.CoordinatorURL, o.Token, o.Model, o.ListenPort);
}

// Only flags present on the command line set fields; every other field keeps its
// default-constructed value (empty, zero or false).
TEST(Tree, OnlyGivenFlagsReachTheRunOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    app::RunOptions want;
  };
  // "launch claude" builds connect-mode options and drops launch-only flags such as --opus. A
  // repeated flag keeps its last value (--port=1 then -p2 gives 2), and "-p=7" parses as 7.
  const std::vector<Case> cases = {
      {{"both"}, "both", {.InitialMode = "both"}},
      {{"connect"}, "connect", {.InitialMode = "connect"}},
      // Given equal to its default: still given.
      {{"connect", "--model", "qwen3:8b"}, "connect", {.InitialMode = "connect", .Model = "qwen3:8b"}},
      {{"serve", "--ollama-url", "http://127.0.0.1:5"}, "serve",
       {.InitialMode = "serve", .OllamaURL = "http://127.0.0.1:5"}},
      {{"connect", "-p", "12000", "--model=m", "--coordinator=http://c", "--token", "t", "--no-tray"},
       "connect",
       {.InitialMode = "connect", .CoordinatorURL = "http://c", .Token = "t", .Model = "m", .ListenPort = 12000}},
      {{"connect", "--port=1", "-p2"}, "connect", {.InitialMode = "connect", .ListenPort = 2}},
      {{"connect", "-p=7"}, "connect", {.InitialMode = "connect", .ListenPort = 7}},
      {{"launch", "claude", "--opus", "big", "-p", "12000"}, "connect",
       {.InitialMode = "connect", .ListenPort = 12000}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    std::optional<app::RunOptions> got;
    RunResult r = RunTree(tc.args, "", [&](Command& root) {
      // Clearing the pre-run hook skips the privacy question and any settings work, so only flag
      // parsing and buildRunOptions are exercised.
      root.persistent_pre_run = nullptr;
      // The launch command's action lives on its "claude" subcommand.
      std::string path = tc.args[0] == "launch" ? "launch claude" : tc.args[0];
      // The mode is captured by value because the action runs later, inside RunTree.
      test_env::At(root, path).action = [&, mode = tc.mode](Command& cmd, const std::vector<std::string>&) {
        got = buildRunOptions(cmd, mode);
        return platform::Status();
      };
    });
    ASSERT_EQ(r.code, 0) << r.err;
    // A run that exits 0 without reaching the action would leave got empty, so this fails that
    // case.
    ASSERT_TRUE(got);
    EXPECT_EQ(show(*got), show(tc.want));
  }
}

// Sets a display variable for one test; they exist from the start.
class Display {
 public:
  explicit Display(const char* value) { ::setenv("DISPLAY", value, 1); }
  // The variable is set to empty rather than unset, which is the same state the empty-display
  // cases use.
  ~Display() { ::setenv("DISPLAY", "", 1); }
};

// The question is asked for serve, both and debug tools without a display, and for connect with
// --no-tray even with one. Interactive and script-producing commands never ask.
TEST(Tree, PrivacyQuestionOnlyForHeadlessRunsThatNeedIt) {
  struct Case {
    std::vector<std::string> args;
    const char* display;
    bool asks;
  };
  const std::vector<Case> cases = {
      {{"serve"}, "", true},
      {{"serve"}, ":0", false},
      {{"connect", "--no-tray"}, ":0", true},
      {{"connect", "--no-tray=false"}, ":0", false},
      {{"both"}, "", true},
      {{"debug", "tools"}, "", true},
      {{}, "", false},  // the root: its dashboard asks instead
      {{"app"}, "", false},
      {{"launch", "claude"}, "", false},
      {{"status"}, "", false},
      {{"benchmark"}, "", false},
      {{"mock-ollama"}, "", false},
      {{"completion", "bash"}, "", false},  // its output is a script
      {{"help"}, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args) + " DISPLAY=" + tc.display);
    // Each case starts from fresh settings and takes a snapshot, so the last check proves neither
    // asking nor refusing writes the file.
    test_env::WriteSettings();
    const std::string before = test_env::ReadFileOr(test_env::SettingsFile());
    Display display(tc.display);
    bool ran = false;
    RunResult r = RunTree(tc.args, "", [&](Command& root) {
      std::string path;
      // Flags add only a separator, so {"connect", "--no-tray"} gives "connect " and no arguments
      // give "", the root.
      for (const auto& a : tc.args) path += (path.empty() ? "" : " ") + (a.starts_with("-") ? "" : a);
      // These two keep their real actions so the question check covers what they actually do.
      if (path == "completion bash" || path == "help") return;  // the real actions write nothing else
      Command& cmd = test_env::At(root, path);
      cmd.action = [&](Command&, const std::vector<std::string>&) {
        ran = true;
        return platform::Status();
      };
    });
    bool asked = r.out.find("=== Privacy Notice ===") != std::string::npos;
    EXPECT_EQ(asked, tc.asks) << r.out;
    if (tc.asks) {
      // No input is given, so the prompt goes unanswered: the run exits with 1, the prompt is the
      // last output, and the action never runs.
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(r.out.ends_with("Do you accept and wish to continue? [y/N]: ")) << r.out;
      EXPECT_TRUE(r.err.starts_with("Error: privacy notice not accepted\nUsage:\n")) << r.err;
      EXPECT_FALSE(ran);
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
    }
    EXPECT_EQ(test_env::ReadFileOr(test_env::SettingsFile()), before);
  }
}

// A save killed before its rename (kill -9) left its temporary file; the
// next start of any command removes it, however fresh.
TEST(Tree, StartRemovesWhatKilledSavesLeft) {
  test_env::WriteSettings();
  const std::string dir = test_env::SettingsDir();
  // Both temporary files are created next to the settings file.
  for (const char* name : {"/.config.toml.tmp-k1Ll3d", "/.benchmark.json.tmp-Zz9Yy8"}) {
    std::ofstream(dir + name) << "token = \"half";
  }
  RunResult r = RunTree({"status"}, "", [&](Command& root) {
    test_env::At(root, "status").action = [](Command&, const std::vector<std::string>&) { return platform::Status(); };
  });
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Only the settings file survives; both temporary leftovers are gone before the action runs.
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
}

TEST(Tree, PrivacyAcceptedWithYesRunsTheAction) {
  test_env::WriteSettings();
  bool ran = false;
  // The answer " Yes " passes despite the surrounding spaces and the capital letter, then the
  // action runs and the acceptance is saved to settings.
  RunResult r = RunTree({"connect"}, " Yes \n", [&](Command& root) {
    test_env::At(root, "connect").action = [&](Command&, const std::vector<std::string>&) {
      ran = true;
      return platform::Status();
    };
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ran);
  EXPECT_NE(test_env::ReadFileOr(test_env::SettingsFile()).find("privacy_accepted = true\n"), std::string::npos);
}

TEST(Tree, PositionalArgumentsReachTheActionInOrder) {
  std::vector<std::string> got;
  // Flags and their values (-p 1, -v=false) are removed. After "--" every argument is kept as it
  // stands, even ones that look like flags, so "-v" there does not print the version.
  RunResult r = RunTree({"launch", "claude", "one", "-p", "1", "-v=false", "two", "--", "--three", "-v"}, "", [&](Command& root) {
    test_env::At(root, "launch claude").action = [&](Command&, const std::vector<std::string>& args) {
      got = args;
      return platform::Status();
    };
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "--three", "-v"}));
}

}  // namespace
}  // namespace quorvex::cmd
