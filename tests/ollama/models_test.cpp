/*
 * Exercises the Ollama model functions (listing, lookup, ensure and pull) against a FakeServer
 * that carries FakeOllamaModels routes. Each test gets a fresh fixture; calls_ collects every
 * progress report as (status, done, total) through the Recorder callback. Unreachable hosts come
 * from RefusedURL, and endless peers built with Endless check that listing stops at the JSON size
 * limit. The final test points the proxy environment variables at a second fake server and
 * restores them before asserting that none of that traffic reached it.
 */
#include "ollama/models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "fakes/fake_ollama_models.h"
#include "fakes/fake_server.h"
#include "platform/io.h"

namespace quorvex::ollama {
namespace {

using namespace std::chrono_literals;
using Call = std::tuple<std::string, int64_t, int64_t>;

class ModelsTest : public ::testing::Test {
 protected:
  // Records every progress report.
  ProgressFunc Recorder() {
    // The callback's argument order is status, done, total, which is the tuple order of Call.
    return [this](const std::string& s, int64_t done, int64_t total) { calls_.emplace_back(s, done, total); };
  }
  // A base URL where nothing listens.
  std::string RefusedURL() {
    // A server is started only to obtain a free port and then stopped, so connections to that URL
    // are refused.
    fakes::FakeServer gone;
    std::string url = gone.URL();
    gone.Stop();
    return url;
  }

  fakes::FakeServer server_;
  fakes::FakeOllamaModels ollama_{server_};
  std::vector<Call> calls_;
};

TEST_F(ModelsTest, HasModelComparesWithoutLatest) {
  struct Case {
    std::vector<std::string> listed;
    const char* wanted;
    bool want;
  };
  // Exactly one ":latest" is dropped from either side before an exact, case-sensitive comparison:
  // "m:latest:latest" becomes "m:latest", which matches neither "m" nor "m:latest" (itself reduced
  // to "m").
  const Case cases[] = {
      {{"qwen3:8b"}, "qwen3:8b", true},
      {{"llama3:latest"}, "llama3", true},
      {{"llama3"}, "llama3:latest", true},
      {{"llama3:8b"}, "llama3", false},
      {{"llama3"}, "llama3:8b", false},
      {{}, "llama3", false},
      {{"Llama3"}, "llama3", false},
      {{"m:latest:latest"}, "m", false},
      {{"m:latest:latest"}, "m:latest:latest", true},
      {{"m:latest"}, "m:latest:latest", false},
      {{"a", "b:latest", "c"}, "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    ollama_.SetModels(c.listed);
    auto got = HasModel(server_.URL(), c.wanted);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ModelsTest, ListModelsKeepsOrderAndNamelessEntries) {
  // Entries without a text "name", including an object with only "model" and a null entry, keep
  // their place as empty strings; unknown top-level fields are ignored.
  ollama_.SetTagsAnswer(200, R"({"models":[{"name":"b"},{"model":"x"},null,{"name":"a"}],"extra":1})");
  auto got = ListModels(server_.URL());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"b", "", "", "a"}));

  // A null "models" field counts as an empty list rather than an error.
  ollama_.SetTagsAnswer(200, R"({"models":null})");
  got = ListModels(server_.URL());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(ModelsTest, ListingFailures) {
  struct Case {
    const char* name;
    std::optional<std::pair<int, std::string>> answer;  // none: nobody listens
    std::string want;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"unreachable", std::nullopt, "failed to contact Ollama at {base}: "},
      {"status", std::pair{500, std::string("boom")}, "Ollama /api/tags returned status 500"},
      {"not JSON", std::pair{200, std::string("<html>")}, "failed to decode Ollama tags response: "},
      {"models not a list", std::pair{200, std::string(R"({"models":{}})")},
       "failed to decode Ollama tags response: "},
      {"name not text", std::pair{200, std::string(R"({"models":[{"name":1}]})")},
       "failed to decode Ollama tags response: "},
  };
  // Computed once outside the loop, so every unreachable case uses the same refused address.
  const std::string refused = RefusedURL();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = server_.URL();
    if (c.answer) {
      ollama_.SetTagsAnswer(c.answer->first, c.answer->second);
    } else {
      base = refused;
    }
    std::string want = c.want;
    // "{base}" is six characters long; the placeholder is replaced with the URL actually used, so
    // the expected text names the host that was tried.
    if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, base);
    auto check = [&](const std::string& msg, const std::string& prefix) {
      // In the prefix form the message must also run past the expected text, since the detail of
      // the underlying error follows it.
      if (want.ends_with(": ")) {
        EXPECT_TRUE(msg.starts_with(prefix + want) && msg.size() > prefix.size() + want.size()) << msg;
      } else {
        EXPECT_EQ(msg, prefix + want);
      }
    };
    auto listed = ListModels(base);
    ASSERT_FALSE(listed);
    check(listed.error().message(), "");
    auto has = HasModel(base, "m");
    ASSERT_FALSE(has);
    check(has.error().message(), "");
    auto ensured = EnsureModel(base, "m", Recorder());
    ASSERT_FALSE(ensured);
    // EnsureModel reports a listing failure with its own prefix in front of the same text that
    // ListModels gives.
    check(ensured.error().message(), "failed to check local models: ");
  }
  // No case may reach the pull endpoint or produce progress, because each one fails at the listing
  // step.
  EXPECT_TRUE(ollama_.PullBodies().empty());
  EXPECT_TRUE(calls_.empty());
}

// An Ollama whose listing never ends is read up to the JSON limit at most.
TEST_F(ModelsTest, EndlessListingStopsAtTheLimit) {
  // Allowance for bytes counted by the fake as sent but still sitting in loopback socket buffers,
  // unread by the client.
  constexpr size_t kBufferSlack = size_t{16} << 20;  // loopback buffers the fake counts as sent
  struct Case {
    const char* name;
    std::string head;
    char filler;
  };
  // One peer sends an unterminated string and the other opens arrays forever; both must fail at
  // 4194304 bytes (4 MiB).
  const Case cases[] = {
      {"endless name", R"({"models":[{"name":")", 'a'},
      {"endless nesting", "", '['},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    fakes::FakeServer peer;
    peer.On("GET", "/api/tags", fakes::Endless(200, c.head, sent, c.filler));
    auto listed = ListModels(peer.URL());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "failed to decode Ollama tags response: json: value longer than the limit of 4194304 bytes");
    // Stop waits for the Endless handler to return, so *sent is final before it is checked.
    peer.Stop();
    // The lower bound shows the client really read up to the limit; the upper bound shows it
    // stopped soon after.
    EXPECT_GE(sent->load(), platform::kMaxJSONAnswer);
    EXPECT_LT(sent->load(), platform::kMaxJSONAnswer + kBufferSlack) << "read on past the limit";
  }
}

TEST_F(ModelsTest, EnsureModelPullsOnlyWhenAbsent) {
  fakes::PullScript script;
  script.lines = {fakes::PullStatusLine("pulling manifest"), fakes::PullStatusLine("success")};
  ollama_.SetPull(script);

  ollama_.SetModels({"qwen3:8b", "llama3:latest"});
  // "llama3" matches the listed "llama3:latest", so no pull is made and no progress is reported.
  ASSERT_TRUE(EnsureModel(server_.URL(), "llama3", Recorder()));
  EXPECT_TRUE(ollama_.PullBodies().empty());
  EXPECT_TRUE(calls_.empty());

  ollama_.SetModels({});
  ASSERT_TRUE(EnsureModel(server_.URL(), "llama3", Recorder()));
  // A pull sends the requested name unchanged as a JSON body with a JSON content type, and each
  // status line is reported with zero counts.
  EXPECT_EQ(ollama_.PullBodies(), std::vector<std::string>{R"({"name":"llama3"})"});
  auto pulls = server_.Requests("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(calls_, (std::vector<Call>{{"pulling manifest", 0, 0}, {"success", 0, 0}}));
}

TEST_F(ModelsTest, PullStreams) {
  using fakes::PullErrorLine;
  using fakes::PullProgressLine;
  using fakes::PullStatusLine;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Call> want_calls;
    std::string want_error;  // empty: success
  };
  // long_bad, at 200 KiB, stays under the 262143-byte line limit and is skipped as bad JSON;
  // too_long, at 262144 bytes, exceeds it by one and ends the pull.
  const std::string long_bad(200 * 1024, 'x');
  const std::string too_long(256 * 1024, 'x');
  // PullProgressLine takes total before completed: ("…", 100, 40) is reported as done 40 of total
  // 100; after an error line nothing more is reported, while bad lines are skipped without a
  // report.
  const Case cases[] = {
      {"status, progress, success",
       {PullStatusLine("pulling manifest"), PullProgressLine("pulling 6a0746a1ec1a", "sha256:6a07", 100, 40),
        PullStatusLine("success")},
       {{"pulling manifest", 0, 0}, {"pulling 6a0746a1ec1a", 40, 100}, {"success", 0, 0}},
       ""},
      {"bad lines skipped, error line stops",
       {PullStatusLine("pulling manifest"), "not json", PullStatusLine("verifying"), "",
        R"({"status":"x","total":"many"})", PullErrorLine("model not found"), PullStatusLine("never")},
       {{"pulling manifest", 0, 0}, {"verifying", 0, 0}},
       "pull failed: model not found"},
      {"ends without success", {PullProgressLine("downloading", "d", 10, 5)}, {{"downloading", 5, 10}}, ""},
      {"empty answer", {}, {}, ""},
      {"CRLF line ends", {PullStatusLine("a") + "\r", PullStatusLine("b") + "\r"}, {{"a", 0, 0}, {"b", 0, 0}}, ""},
      {"long bad line skipped", {long_bad, PullStatusLine("after")}, {{"after", 0, 0}}, ""},
      {"overlong line ends the pull", {PullStatusLine("before"), too_long, PullStatusLine("after")},
       {{"before", 0, 0}}, "token too long: a line longer than the limit of 262143 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's calls_ survives across loop iterations, so it is cleared for each case.
    calls_.clear();
    fakes::PullScript script;
    script.lines = c.lines;
    ollama_.SetPull(script);
    auto st = PullModel(server_.URL(), "llama3:8b", Recorder());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    EXPECT_EQ(calls_, c.want_calls);
  }
  // No callback at all is fine too.
  fakes::PullScript script;
  script.lines = {PullStatusLine("success")};
  ollama_.SetPull(script);
  EXPECT_TRUE(PullModel(server_.URL(), "m", nullptr));
}

// Progress reaches the callback while the download runs: the fake holds the
// rest of its answer until the callback has seen the first line.
TEST_F(ModelsTest, PullReportsBeforeTheStreamEnds) {
  fakes::PullScript script;
  script.lines = {fakes::PullStatusLine("pulling manifest"), fakes::PullProgressLine("downloading", "d", 8, 4),
                  fakes::PullProgressLine("downloading", "d", 8, 8), fakes::PullStatusLine("success")};
  // hold_after 1 makes the fake pause after the first line until Release; the callback releases on
  // its first call, so the pull can only finish if that report arrived while the answer was still
  // open.
  script.gap = 20ms;
  script.hold_after = 1;
  ollama_.SetPull(script);
  auto st = PullModel(server_.URL(), "llama3", [&](const std::string& s, int64_t done, int64_t total) {
    calls_.emplace_back(s, done, total);
    if (calls_.size() == 1) ollama_.Release();
  });
  ASSERT_TRUE(st) << st.error().message();
  // A hold that expired would mean the answer finished before the callback released it.
  EXPECT_FALSE(ollama_.HoldExpired()) << "the first report came only after the answer ended";
  EXPECT_EQ(calls_, (std::vector<Call>{{"pulling manifest", 0, 0},
                                       {"downloading", 4, 8},
                                       {"downloading", 8, 8},
                                       {"success", 0, 0}}));
}

TEST_F(ModelsTest, PullFailures) {
  fakes::PullScript script;
  script.status = 500;
  script.body = R"({"error":"disk full"})";
  ollama_.SetPull(script);
  auto st = PullModel(server_.URL(), "m", Recorder());
  ASSERT_FALSE(st);
  // A failing status is reported by number only; the error text in the body does not appear in the
  // message.
  EXPECT_EQ(st.error().message(), "Ollama /api/pull returned status 500");

  const std::string refused = RefusedURL();
  st = PullModel(refused, "m", Recorder());
  ASSERT_FALSE(st);
  const std::string prefix = "failed to contact Ollama at " + refused + ": ";
  EXPECT_TRUE(st.error().message().starts_with(prefix)) << st.error().message();
  // Neither failure reaches the progress callback.
  EXPECT_TRUE(calls_.empty());
}

// Local Ollama calls never go through a proxy, whatever the environment says.
TEST_F(ModelsTest, LocalCallsIgnoreProxySettings) {
  fakes::FakeServer proxy;
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(v);
    saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
    // The no_proxy names, the only ones starting with 'n', are unset so no exclusion list applies;
    // every other name points at the proxy fake.
    if (std::tolower(v[0]) == 'n') {
      ::unsetenv(v);
    } else {
      ::setenv(v, proxy.URL().c_str(), 1);
    }
  }
  ollama_.SetModels({"llama3:latest"});
  fakes::PullScript script;
  script.lines = {fakes::PullStatusLine("success")};
  ollama_.SetPull(script);

  auto has = HasModel(server_.URL(), "llama3");
  auto pulled = PullModel(server_.URL(), "qwen3:8b", Recorder());

  // The environment is restored before any assertion, so a failing ASSERT cannot leave the proxy
  // settings in place for later tests.
  for (const auto& [name, old] : saved) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(has) << has.error().message();
  EXPECT_TRUE(*has);
  EXPECT_TRUE(pulled) << pulled.error().message();
  // The proxy saw nothing, and each endpoint on the real fake was hit exactly once.
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_EQ(server_.Count("/api/tags"), 1u);
  EXPECT_EQ(server_.Count("/api/pull"), 1u);
}

}  // namespace
}  // namespace quorvex::ollama
