// The tool-support check against a scripted /api/show: which marker is
// found, which failures stay silent, and that it asks once and never hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "debug/debug.h"
#include "support/log_capture.h"
#include "fakes/fake_server.h"
#include "platform/io.h"
#include "platform/json.h"
#include "serve/server.h"

namespace quorvex::serve {
namespace {

using fakes::FakeServer;
using fakes::Respond;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Builds an /api/show body with the given template and modelfile, plus string parameters and a
// numeric details member, which the check must accept.
std::string showBody(std::string_view tmpl, std::string_view modelfile) {
  std::string out;
  platform::json::Writer(out)
      .BeginObject()
      .Member("template", tmpl)
      .Member("modelfile", modelfile)
      .Member("parameters", "")
      .Member("details", int64_t{1})
      .EndObject();
  return out;
}

// Sets the debug level for one scope and restores 0 on exit, so one case's level never leaks into
// the next.
struct DebugLevel {
  explicit DebugLevel(int64_t level) { debug::SetLevelForTest(level); }
  ~DebugLevel() { debug::SetLevelForTest(0); }
};

// The model name contains a quote, which tests JSON escaping in the request and the logs.
std::shared_ptr<Server> newServer(const std::string& ollama_url, Timing t = {}) {
  return Server::New(nullptr, ollama_url, "m\"x", t);
}

// The expected log lines, with the quote in the model name escaped as in the log.
const std::string kFound = "[DEBUG] Model \"m\\\"x\" template contains tool indicator ";
const std::string kFoundEnd = " \u2014 tool support likely";
const std::string kNotFound =
    "[WARN] Model \"m\\\"x\" template does not contain tool-calling tokens \u2014 this model likely does not support "
    "function calling. Try a model with tool support (e.g., llama3.1, qwen2.5-coder)";

TEST(ToolCheckTest, MarkersAndSilentFailures) {
  auto endless_sent = std::make_shared<std::atomic<size_t>>(0);
  struct Case {
    std::string name;
    fakes::Route answer;
    int64_t level;
    std::vector<std::string> lines;
  };
  // Cases cover found markers (reported in lower case, with the first in list order winning),
  // markers only in the modelfile, and the debug-level gate. Others cover absent markers,
  // including one split by the blank that joins template and modelfile, and failures that must log
  // nothing.
  const std::vector<Case> cases = {
      {"marker in capitals",
       Respond(200, showBody("{{ if .Tools }}<TOOLS>{{ end }}", "")),
       1,
       {kFound + "\"<tools>\"" + kFoundEnd}},
      {"first marker in list order wins",
       Respond(200, showBody("<tool_call>{{ .Name }}</tool_call>", "")),
       1,
       {kFound + "\"tool_call\"" + kFoundEnd}},
      {"marker only in the modelfile",
       Respond(200, showBody("{{ .Prompt }}", "TEMPLATE tool_use")),
       1,
       {kFound + "\"tool_use\"" + kFoundEnd}},
      {"the JSON name marker",
       Respond(200, showBody(R"({"name": x} {"name":"f"})", "")),
       1,
       {kFound + R"("{\"name\":")" + kFoundEnd}},
      {"found, but quiet below debug level", Respond(200, showBody("<tools>", "")), 0, {}},
      {"a name without underscore is no marker",
       Respond(200, showBody("{{ .ToolCalls }}", "FROM llama")),
       0,
       {kNotFound}},
      {"a marker cut by the joining blank", Respond(200, showBody("a tool_", "call b")), 1, {kNotFound}},
      {"model unknown to Ollama", Respond(404, R"({"error":"not found"})"), 1, {}},
      {"template that is a number", Respond(200, R"({"template":42,"modelfile":"tool_call"})"), 1, {}},
      {"parameters that are not text", Respond(200, R"({"template":"","modelfile":"","parameters":[1]})"), 1, {}},
      {"body that is not JSON", Respond(200, "<html>"), 1, {}},
      {"an answer without end", fakes::Endless(200, R"({"template":")", endless_sent), 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer ollama;
    ollama.On("POST", "/api/show", c.answer);
    DebugLevel level(c.level);
    quorvex::testsupport::LogCapture log;
    // Each case uses a new server, so the ask-once rule cannot skip the request.
    newServer(ollama.URL())->checkModelToolSupport(platform::Context());
    EXPECT_THAT(log.entries(), ElementsAreArray(c.lines));
    auto reqs = ollama.Requests("/api/show");
    // Exactly one request, a JSON body with the escaped model name and a JSON content type.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"model":"m\"x"})");
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  }
  // Read no further than the JSON limit (loopback buffers hold a few MiB
  // that count as sent).
  EXPECT_LT(endless_sent->load(), platform::kMaxJSONAnswer + (size_t{16} << 20));
}

// Checks that a refused connection logs nothing at level 0, and one debug line at level 1.
TEST(ToolCheckTest, UnreachableOllamaSaysSoOnlyAtDebugLevel) {
  FakeServer gone;
  // The URL is kept and the server stopped, so connections to it are refused.
  std::string url = gone.URL();
  gone.Stop();
  for (int64_t level : {0, 1}) {
    SCOPED_TRACE(level);
    DebugLevel dl(level);
    quorvex::testsupport::LogCapture log;
    newServer(url)->checkModelToolSupport(platform::Context());
    auto lines = log.entries();
    if (level == 0) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], StartsWith("[DEBUG] Failed to query /api/show for model \"m\\\"x\": Post \"" + url));
      EXPECT_THAT(lines[0], ::testing::HasSubstr("connection refused"));
    }
  }
}

// Checks that a server asks once even when the first answer failed, and that a new server asks
// again.
TEST(ToolCheckTest, AsksOncePerServerWhateverTheOutcome) {
  FakeServer ollama;
  ollama.On("POST", "/api/show", Respond(404, "{}"));
  auto s = newServer(ollama.URL());
  quorvex::testsupport::LogCapture log;
  s->checkModelToolSupport(platform::Context());
  ollama.On("POST", "/api/show", Respond(200, showBody("", "")));
  s->checkModelToolSupport(platform::Context());
  // The second call made no request. The 404 outcome was kept and logged nothing.
  EXPECT_EQ(ollama.Count("/api/show"), 1u);
  EXPECT_THAT(log.entries(), IsEmpty());
  // A new record checks again.
  newServer(ollama.URL())->checkModelToolSupport(platform::Context());
  // The new server saw the template with no marker, so it logged the warning.
  EXPECT_EQ(ollama.Count("/api/show"), 2u);
  EXPECT_THAT(log.entries(), ElementsAre(kNotFound));
}

// Checks that a hung /api/show is left either by the tool_check_timeout or by cancelling the
// context.
TEST(ToolCheckTest, AHungOllamaIsLeftByTheTimeLimitOrTheStop) {
  FakeServer ollama;
  ollama.On("POST", "/api/show", fakes::Hang());

  Timing short_limit;
  // A 100ms limit must end the check long before the 20s wait.
  short_limit.tool_check_timeout = milliseconds(100);
  auto by_limit = std::async(std::launch::async,
                             [&] { newServer(ollama.URL(), short_limit)->checkModelToolSupport(platform::Context()); });
  EXPECT_EQ(by_limit.wait_for(seconds(20)), std::future_status::ready);

  // The default timing is used here, so only the cancel can end the check in time.
  platform::Context stop = platform::Context().WithCancel();
  auto by_stop = std::async(std::launch::async, [&] { newServer(ollama.URL())->checkModelToolSupport(stop); });
  // Two requests, one per server, show the second check is in flight before the cancel.
  ASSERT_TRUE(ollama.WaitFor("/api/show", 2));
  stop.Cancel();
  EXPECT_EQ(by_stop.wait_for(seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace quorvex::serve
