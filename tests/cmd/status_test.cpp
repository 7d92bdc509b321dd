// The status command against the fake coordinator: the network summary as
// printed, a missing or broken summary, failures, and which URL and token
// are used.
#include <gtest/gtest.h>

#include "build_config.h"
#include "cmd/cmd_env.h"
#include "cmd/oneshot_env.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_server.h"

namespace quorvex::cmd {
namespace {

using test_env::RunResult;
using test_env::RunTree;

// Each test gets its own fake server with a fake coordinator on it. The settings file points at
// that server with the token "settings-token", so a run reaches this fake unless a flag sends it
// elsewhere.
class StatusCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream below opens the settings file truncated, so only the URL and token lines remain
    // after WriteSettings. The server's URL exists only once server_ is built, which is why the
    // file is written here.
    test_env::WriteSettings();
    // Aimed at the fake, with the settings' own token.
    std::ofstream(test_env::SettingsFile()) << "coordinator_url = \"" << server_.URL() << "\"\n"
                                            << "token = \"settings-token\"\n";
  }

  fakes::FakeServer server_;
  // Members are initialized in declaration order, so server_ must stay declared above coord_,
  // which is built on it.
  fakes::FakeCoordinator coord_{server_};
};

TEST_F(StatusCommand, PrintsTheNetworkSummary) {
  struct Case {
    std::string name;
    std::string answer;
    std::string out;
    std::string log;
  };
  // Every answer here has status "ok" and version "1.2.3", so each expected output starts with
  // these two lines; the version is printed after a "v".
  const std::string head = "Coordinator: " + server_.URL() + " (v1.2.3)\nStatus: ok\n";
  // Fields missing from the network object print as 0, and a null network prints as all zeros. The
  // TPS and concurrent-thread lines appear only in the case whose answer gives them, and 123.45 is
  // printed with one decimal as 123.5. With no network or a wrongly typed one, only the head is
  // printed and one log line is written. The control characters in the last answer each become "?"
  // while the text around them is kept.
  const std::vector<Case> cases = {
      {"sparse network",
       R"({"status":"ok","version":"1.2.3","network":{"online_nodes":3,"total_nodes":5,"models":["a","b"]}})",
       head + "\nNetwork:\n"
              "  Nodes online:       3 / 5\n"
              "  Busy nodes:         0\n"
              "  Capacity:           0 / 0 slots\n"
              "  Available slots:    0\n"
              "  Models:             [a b]\n",
       ""},
      {"full network",
       R"({"status":"ok","version":"1.2.3","network":{"total_nodes":9,"online_nodes":7,"busy_nodes":2,)"
       R"("total_capacity":12,"used_capacity":4,"available_capacity":8,"total_tps_capacity":123.45,)"
       R"("total_concurrent_slots":16,"models":[]}})",
       head + "\nNetwork:\n"
              "  Nodes online:       7 / 9\n"
              "  Busy nodes:         2\n"
              "  Capacity:           4 / 12 slots\n"
              "  Available slots:    8\n"
              "  Total TPS:          123.5 tok/s\n"
              "  Concurrent threads: 16\n"
              "  Models:             (none)\n",
       ""},
      {"null network reads as zeros",
       R"({"status":"ok","version":"1.2.3","network":null})",
       head + "\nNetwork:\n"
              "  Nodes online:       0 / 0\n"
              "  Busy nodes:         0\n"
              "  Capacity:           0 / 0 slots\n"
              "  Available slots:    0\n"
              "  Models:             (none)\n",
       ""},
      {"no network", R"({"status":"ok","version":"1.2.3"})", head, "Failed to parse network stats: "},
      {"network of the wrong shape", R"({"status":"ok","version":"1.2.3","network":{"online_nodes":"many"}})", head,
       "Failed to parse network stats: "},
      {"control characters from the coordinator are not printed",
       "{\"status\":\"ok\\u001b[2J\",\"version\":\"1.2.3\",\"network\":{\"models\":[\"a\\u001b]0;x\\u0007\"]}}",
       "Coordinator: " + server_.URL() + " (v1.2.3)\nStatus: ok?[2J\n\nNetwork:\n"
              "  Nodes online:       0 / 0\n"
              "  Busy nodes:         0\n"
              "  Capacity:           0 / 0 slots\n"
              "  Available slots:    0\n"
              "  Models:             [a?]0;x?]\n",
       ""},
  };
  // All cases share one fixture and server; SetStatus replaces the fake's answer before each run.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    coord_.SetStatus(tc.answer);
    // A fresh capture per case keeps each case's log text apart from earlier runs.
    test_env::LogCapture log;
    RunResult r = RunTree({"status"});
    // A network summary that cannot be parsed still ends with exit code 0 and nothing on stderr.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, "");
    if (tc.log.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_TRUE(log.Text().starts_with(tc.log)) << log.Text();
      // The first newline must be the last character, so the log holds exactly one line.
      EXPECT_EQ(log.Text().find('\n'), log.Text().size() - 1) << log.Text();
    }
  }
}

// A failed request exits with 1, prints nothing on stdout, and writes the error chain followed by
// the command's usage to stderr.
TEST_F(StatusCommand, FailuresEndWithTheError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> script;
    std::string error;
  };
  // The 503 body text ends the message. Port 9 on loopback is expected to refuse connections, so
  // that case is checked only up to the quoted URL, because the system's error text follows it.
  const std::vector<Case> cases = {
      {"coordinator answers 503", {"status"},
       [&] { coord_.Next(fakes::Endpoint::kStatus, fakes::Respond(503, "down for maintenance", "text/plain")); },
       "Error: failed to get status: status: status 503: down for maintenance\n"},
      {"coordinator unreachable", {"status", "--coordinator", "http://127.0.0.1:9"}, [] {},
       "Error: failed to get status: status: Get \"http://127.0.0.1:9/v1/status\": "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The script arms the fake before the run; the unreachable case needs no setup.
    tc.script();
    RunResult r = RunTree(tc.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(tc.error)) << r.err;
    EXPECT_NE(r.err.find("Usage:\n  quorvex status [flags]"), std::string::npos) << r.err;
  }
}

// Flags override the settings one by one: a given token replaces the settings token, and a given
// coordinator still gets the settings token.
TEST_F(StatusCommand, GivenFlagsWinOverTheSettings) {
  // A second server shows which one a run reached, because each server counts only its own
  // requests.
  fakes::FakeServer other;
  fakes::FakeCoordinator other_coord(other);
  struct Case {
    std::vector<std::string> flags;
    fakes::FakeServer* reached;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {{}, &server_, "Bearer settings-token"},
      {{"--token", "flag-token"}, &server_, "Bearer flag-token"},
      {{"--coordinator", other.URL()}, &other, "Bearer settings-token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.flags));
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    // The server is shared across iterations, so only the request added by this run is counted:
    // exactly one more.
    const size_t before = tc.reached->Count("/v1/status");
    RunResult r = RunTree(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Coordinator: " + tc.reached->URL() + " (v")) << r.out;
    auto reqs = tc.reached->Requests("/v1/status");
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().headers.Get("Authorization"), tc.authorization);
  }
}

// Settings whose ports no server could use, or with long values, still
// name the coordinator and the token: status asks that coordinator.
TEST_F(StatusCommand, SettingsWithUnusablePortsStillNameTheCoordinator) {
  // The lines are a negative port, a zero port, a port over 65535, two ports set equal, and a
  // 9000-character model name.
  const std::string lines[] = {
      "listen_port = -1",
      "listen_port = 0",
      "listen_port = 11436",
      "listen_port = 9000\ndashboard_port = 9000",
      "dashboard_port = 70000",
      "model = " + std::string(9000, 'm'),
  };
  for (const auto& line : lines) {
    // The trace is cut to 40 characters so the long model line does not flood failure output.
    SCOPED_TRACE(line.substr(0, 40));
    // The whole file is rewritten each iteration, so only one extra line is present at a time.
    std::ofstream(test_env::SettingsFile()) << "coordinator_url = \"" << server_.URL() << "\"\n"
                                            << "token = \"settings-token\"\n"
                                            << line << "\n";
    const size_t before = server_.Count("/v1/status");
    RunResult r = RunTree({"status"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto reqs = server_.Requests("/v1/status");
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().headers.Get("Authorization"), "Bearer settings-token");
  }
}

// A directory in place of the settings file makes reading fail. Status then runs with the
// coordinator from the flag and sends the build's default token.
TEST_F(StatusCommand, UnreadableSettingsFallBackToTheBuiltInToken) {
  std::filesystem::remove(test_env::SettingsFile());
  std::filesystem::create_directory(test_env::SettingsFile());  // cannot be read as a file
  RunResult r = RunTree({"status", "--coordinator", server_.URL()});
  // The directory is removed before any ASSERT can return early, so it never remains where later
  // tests expect a file.
  std::filesystem::remove(test_env::SettingsFile());
  ASSERT_EQ(r.code, 0) << r.err;
  auto reqs = server_.Requests("/v1/status");
  // The fixture's server is new for this test, so exactly one request is expected.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs.back().headers.Get("Authorization"), std::string("Bearer ") + build::kDefaultToken);
}

}  // namespace
}  // namespace quorvex::cmd
