#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "config/config.h"
#include "config/settings_env.h"
#include "platform/io.h"

namespace quorvex::config {
namespace {

using namespace std::chrono_literals;
using test_env::ModeOf;
using test_env::ReadFileOr;
using test_env::SettingsTest;

constexpr char kCache[] = R"({"token":"cached","fetched_at":"2026-03-01T09:30:00Z"})";

class BootstrapTest : public SettingsTest {
 protected:
  // A tight limit keeps the unreachable and hanging cases quick.
  BootstrapOptions Fast() const { return BootstrapOptions{.timeout = 500ms}; }
  // For cases that read megabytes: on a loaded machine (or under the
  // sanitizers) that can outlast Fast(), and the time-out is not what they check.
  BootstrapOptions Generous() const { return BootstrapOptions{.timeout = 60s}; }
};

TEST_F(BootstrapTest, CasesAndFallbacks) {
  fakes::FakeServer stopped;
  const std::string refused = stopped.URL();
  stopped.Stop();

  struct Case {
    const char* name;
    std::function<void()> script;
    bool unreachable;
    std::optional<std::string> cache;
    std::string want_token;
    std::string want_error;  // empty: none; else the whole text or a prefix ending in ": "
    std::string want_cache;  // the cache file afterwards
  };
  const std::string kUnsavableCache = R"({"token":")" + std::string(20000, '\x7f') + R"(","fetched_at":"x"})";
  const Case cases[] = {
      {"200 with token", [&] { bootstrap_.AnswerToken("fresh"); }, false, kCache, "fresh", "", "<rewritten>"},
      {"200 with empty token", [&] { bootstrap_.AnswerToken(""); }, false, std::nullopt, "", "", "<missing>"},
      {"200 without token member", [&] { bootstrap_.AnswerRaw(200, R"({"coordinator_url":"x"})"); }, false,
       kCache, "", "", kCache},
      {"200 not JSON, cache ignored", [&] { bootstrap_.AnswerRaw(200, "<html>"); }, false, kCache, "",
       "bootstrap decode: ", kCache},
      {"200 token of the wrong type", [&] { bootstrap_.AnswerRaw(200, R"({"default_token":7})"); }, false, kCache,
       "", "bootstrap decode: ", kCache},
      {"unreachable, cache", [] {}, true, kCache, "cached", "", kCache},
      {"unreachable, cached empty token", [] {}, true, R"({"token":"","fetched_at":"x"})", "", "",
       R"({"token":"","fetched_at":"x"})"},
      {"unreachable, no cache", [] {}, true, std::nullopt, "", "bootstrap fetch failed: ", "<missing>"},
      {"unreachable, broken cache", [] {}, true, "{\"token\":", "", "bootstrap fetch failed: ", "{\"token\":"},
      {"connection reset, cache", [&] { coordinator_.On("GET", "/v1/bootstrap", fakes::Reset()); }, false, kCache,
       "cached", "", kCache},
      {"503, cache", [&] { bootstrap_.AnswerRaw(503, "busy"); }, false, kCache, "cached", "", kCache},
      {"503, no cache", [&] { bootstrap_.AnswerRaw(503, "busy"); }, false, std::nullopt, "",
       "bootstrap returned status 503", "<missing>"},
      // Each DEL is one byte here and four in the settings file's quoting.
      {"503, cached token the settings file could not hold", [&] { bootstrap_.AnswerRaw(503, "busy"); }, false,
       kUnsavableCache, "", "bootstrap returned status 503", kUnsavableCache},
      {"401, cache not JSON", [&] { bootstrap_.AnswerRaw(401, "no"); }, false, "garbage", "",
       "bootstrap returned status 401", "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    if (c.cache) test_env::WriteFileRaw(CacheFile(), *c.cache);
    c.script();
    auto got = FetchBootstrapToken(c.unreachable ? refused : coordinator_.URL(), Fast());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want_token);
    } else {
      ASSERT_FALSE(got) << *got;
      const std::string& msg = got.error().message();
      if (c.want_error.ends_with(": ")) {
        EXPECT_TRUE(msg.starts_with(c.want_error) && msg.size() > c.want_error.size()) << msg;
      } else {
        EXPECT_EQ(msg, c.want_error);
      }
    }
    const std::string cache_after = ReadFileOr(CacheFile());
    if (c.want_cache == "<rewritten>") {
      EXPECT_TRUE(cache_after.starts_with(R"({"token":"fresh","fetched_at":")")) << cache_after;
    } else {
      EXPECT_EQ(cache_after, c.want_cache);
    }
  }
}

TEST_F(BootstrapTest, RequestShape) {
  bootstrap_.AnswerToken("t");
  ASSERT_TRUE(FetchBootstrapToken(coordinator_.URL(), Fast()));
  auto reqs = coordinator_.Requests("/v1/bootstrap");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
  EXPECT_EQ(reqs[0].body, "");

  // The base is not normalised: a trailing slash doubles it.
  std::filesystem::remove(CacheFile());
  auto got = FetchBootstrapToken(coordinator_.URL() + "/", Fast());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bootstrap returned status 404");
  EXPECT_EQ(coordinator_.Count("//v1/bootstrap"), 1u);
}

TEST_F(BootstrapTest, CacheFileBytesAndMode) {
  const std::regex shape(R"re(\{"token":"(first|second)","fetched_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})re");
  bootstrap_.AnswerToken("first");
  ASSERT_TRUE(FetchBootstrapToken(coordinator_.URL(), Fast()));
  std::string bytes = ReadFileOr(CacheFile());
  EXPECT_TRUE(std::regex_match(bytes, shape)) << bytes;
  EXPECT_TRUE(bytes.starts_with(R"({"token":"first",)"));
  EXPECT_EQ(ModeOf(CacheFile()), 0600u);
  EXPECT_EQ(ModeOf(Dir()), 0700u);

  // A second fetch overwrites it, and narrows a mode that was too wide.
  ASSERT_EQ(::chmod(CacheFile().c_str(), 0644), 0);
  bootstrap_.AnswerToken("second");
  ASSERT_TRUE(FetchBootstrapToken(coordinator_.URL(), Fast()));
  bytes = ReadFileOr(CacheFile());
  EXPECT_TRUE(std::regex_match(bytes, shape)) << bytes;
  EXPECT_TRUE(bytes.starts_with(R"({"token":"second",)"));
  EXPECT_EQ(ModeOf(CacheFile()), 0600u);

  // The cached token feeds the fallback.
  bootstrap_.AnswerRaw(500, "oops");
  auto got = FetchBootstrapToken(coordinator_.URL(), Fast());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second");
}

// An endpoint that never stops sending is read up to the JSON limit at most;
// a token that the settings file could not hold is refused, never cached.
TEST_F(BootstrapTest, HostileAnswers) {
  constexpr size_t kBufferSlack = size_t{16} << 20;  // loopback buffers the fake counts as sent
  struct Case {
    const char* name;
    int status;
    std::string head;
    char filler;
    std::string want_token;
    std::string want_error;
    size_t read;  // how far the reader goes
  };
  const Case cases[] = {
      {"endless value", 200, R"({"default_token":")", 'a', "",
       "bootstrap decode: body too large: over the limit of 4 MiB", platform::kMaxJSONAnswer},
      {"endless nesting", 200, "", '[', "", "bootstrap decode: body too large: over the limit of 4 MiB",
       platform::kMaxJSONAnswer},
      // Only the first value counts: what follows it is never read.
      {"endless tail", 200, R"({"default_token":"tail"})", ' ', "tail", "", 0},
      // Another status is not read at all; the cache answers.
      {"endless error", 500, "", 'x', "cached", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_env::WriteFileRaw(CacheFile(), kCache);
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    fakes::FakeServer peer;
    peer.On("GET", "/v1/bootstrap", fakes::Endless(c.status, c.head, sent, c.filler));
    auto got = FetchBootstrapToken(peer.URL(), Generous());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want_token);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    peer.Stop();
    EXPECT_GE(sent->load(), c.read);
    EXPECT_LT(sent->load(), c.read + kBufferSlack) << "read on past the limit";
  }

  // A token that the settings file could not hold is neither cached nor used.
  test_env::WriteFileRaw(CacheFile(), kCache);
  bootstrap_.AnswerRaw(200, R"({"default_token":")" + std::string(kMaxLine, 't') + "\"}");
  auto got = FetchBootstrapToken(coordinator_.URL(), Fast());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bootstrap decode: invalid token: too long for the settings file");
  EXPECT_EQ(ReadFileOr(CacheFile()), kCache);
}

// The cache is read only when it is a small regular file.
TEST_F(BootstrapTest, CacheThatIsNotAFile) {
  std::filesystem::create_directories(Dir());
  std::filesystem::create_symlink("/dev/zero", CacheFile());
  bootstrap_.AnswerRaw(503, "busy");
  auto got = FetchBootstrapToken(coordinator_.URL(), Fast());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bootstrap returned status 503");
}

// An endpoint that never answers is given up after the client's limit (5 s
// in production, shrunk here) and the cache answers instead.
TEST_F(BootstrapTest, HangingEndpointFallsBackToTheCache) {
  EXPECT_EQ(BootstrapOptions{}.timeout, 5s);
  test_env::WriteFileRaw(CacheFile(), kCache);
  bootstrap_.Hang();
  auto got = FetchBootstrapToken(coordinator_.URL(), Fast());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "cached");

  // Through a settings load: the cached token, and the load succeeds.
  WriteConfig(CoordinatorLine());
  auto cfg = Load(Fast());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "cached");
}

}  // namespace
}  // namespace quorvex::config
