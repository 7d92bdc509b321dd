// The tool-calling check against a fake Ollama: the request, the verdicts
// and hints, verbose output, the model chosen, and the failures.
#include <gtest/gtest.h>

#include "cmd/cmd_env.h"
#include "cmd/oneshot.h"
#include "fakes/fake_server.h"

namespace quorvex::cmd {
namespace {

using namespace std::chrono_literals;
using test_env::RunResult;

constexpr char kSupported[] = "  Model returned structured tool_calls — function calling is supported\n";
constexpr char kTextOnly[] = "  Model returned text only — function calling not supported with this model\n";
constexpr char kNoMarkerHint[] =
    "\n  The model template does not contain tool-calling tokens.\n"
    "  Try a model with tool support, e.g.:\n"
    "    quorvex debug tools --model llama3.1:8b\n"
    "    quorvex debug tools --model qwen2.5-coder\n";
constexpr char kMarkerNote[] =
    "\n  Note: The model template contains tool tokens, but the model did not produce\n"
    "  structured tool_calls. This may be a model-level issue.\n";
// The verbose output must print these tool calls exactly as received, spaces included, not
// re-encoded.
constexpr char kToolCalls[] = R"([ {"function":{"name":"get_weather","arguments":{"location":"SF"}}} ])";

// Pastes content and the optional tool_calls member into the message object without escaping, so
// callers must pass text that is already valid inside a JSON string.
std::string chatAnswer(std::string_view content, std::string_view tool_calls_member = "") {
  std::string msg = R"({"model":"m","message":{"role":"assistant","content":")" + std::string(content) + "\"";
  if (!tool_calls_member.empty()) msg += "," + std::string(tool_calls_member);
  return msg + R"(},"done":true})";
}

// The template goes in raw. The modelfile "FROM x" holds no tool marker, so only the template
// decides the hint.
std::string showAnswer(std::string_view tmpl) {
  return R"({"template":")" + std::string(tmpl) + R"(","modelfile":"FROM x"})";
}

class DebugTools : public ::testing::Test {
 protected:
  void SetUp() override { Settings("settings-model"); }

  // Also writes privacy_accepted, and an empty model is written as an empty string, which is how
  // the fallback model case is made.
  void Settings(const std::string& model) {
    test_env::WriteSettings();
    std::ofstream(test_env::SettingsFile()) << "coordinator_url = \"http://127.0.0.1:9\"\n"
                                            << "token = \"tok\"\n"
                                            << "ollama_url = \"" << ollama_.URL() << "\"\n"
                                            << "model = \"" << model << "\"\n"
                                            << "privacy_accepted = true\n";
  }

  // Swaps in an action that passes the given time-out, 20 s unless a test asks for less.
  RunResult Run(std::vector<std::string> flags, std::chrono::milliseconds timeout = 20s) {
    std::vector<std::string> args = {"debug", "tools"};
    args.insert(args.end(), flags.begin(), flags.end());
    return test_env::RunTree(args, "", [timeout](Command& root) {
      test_env::At(root, "debug tools").action = [timeout](Command& cmd, const std::vector<std::string>& a) {
        return runDebugTools(cmd, a, timeout);
      };
    });
  }

  fakes::FakeServer ollama_;
};

// The verdict follows tool_calls: a non-empty list counts as supported, while an empty list, null
// or no member counts as text only. For a text-only answer, the follow-up depends on whether the
// template or modelfile shows tool markers. A refused or non-JSON /api/show counts as having no
// marker and is not an error. In verbose mode, text longer than 200 bytes is cut with "...", and
// empty text prints no response line.
TEST_F(DebugTools, Verdicts) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    fakes::Route show;
    std::string chat;
    std::string verdict;  // what follows the first line
  };
  const std::string long_text(500, 'x');
  const std::vector<Case> cases = {
      {"tool calls", {}, fakes::Respond(200, showAnswer("{{ .Tools }}")), chatAnswer("", "\"tool_calls\":" + std::string(kToolCalls)),
       kSupported},
      {"tool calls, verbose shows them as received", {"-V"}, fakes::Respond(200, showAnswer("")),
       chatAnswer("", "\"tool_calls\":" + std::string(kToolCalls)),
       std::string(kSupported) + "\n  Tool calls: " + kToolCalls + "\n"},
      {"empty tool call list, no marker", {}, fakes::Respond(200, showAnswer("{{ .Prompt }}")),
       chatAnswer("sunny", R"("tool_calls":[])"), std::string(kTextOnly) + kNoMarkerHint},
      {"null tool calls, marker in capitals", {}, fakes::Respond(200, showAnswer("<TOOL_CALL>{{ .Tools }}")),
       chatAnswer("sunny", R"("tool_calls":null)"), std::string(kTextOnly) + kMarkerNote},
      {"marker only in the modelfile", {}, fakes::Respond(200, R"({"template":"","modelfile":"PARAMETER <tools>"})"),
       chatAnswer("sunny"), std::string(kTextOnly) + kMarkerNote},
      {"template probe refused", {}, fakes::Respond(404, R"({"error":"not found"})"), chatAnswer("sunny"),
       std::string(kTextOnly) + kNoMarkerHint},
      {"template probe not JSON", {}, fakes::Respond(200, "tool_call"), chatAnswer("sunny"),
       std::string(kTextOnly) + kNoMarkerHint},
      {"verbose text answer is cut at 200 bytes", {"--verbose"}, fakes::Respond(200, showAnswer("")),
       chatAnswer(long_text),
       std::string(kTextOnly) + kNoMarkerHint + "\n  Model response (text): " + std::string(200, 'x') + "...\n"},
      {"verbose with no text prints no response line", {"--verbose"}, fakes::Respond(200, showAnswer("")),
       chatAnswer(""), std::string(kTextOnly) + kNoMarkerHint},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case installs its own /api/show and /api/chat answers before running.
    ollama_.On("POST", "/api/show", tc.show);
    ollama_.On("POST", "/api/chat", fakes::Respond(200, tc.chat));
    RunResult r = Run(tc.flags);
    EXPECT_EQ(r.code, 0) << r.err;
    // The first line always names the settings model, since no case here passes --model.
    EXPECT_EQ(r.out, "Testing tool calling with settings-model...\n" + tc.verdict);
    EXPECT_EQ(r.err, "");
  }
}

// The hint follows the template and the modelfile alone: Ollama's
// "parameters", whatever it holds, never turns a template with tool tokens
// into one without.
TEST_F(DebugTools, HintIgnoresParameters) {
  struct Case {
    std::string name;
    std::string parameters_member;  // empty: absent
    std::string tmpl;
    std::string hint;
  };
  // "<tools>" in the template gives the marker note whether parameters is a string, an object or
  // absent. A list under parameters does not make "{{ .Prompt }}" count as marked.
  const std::vector<Case> cases = {
      {"parameters as a text", R"("parameters":"stop \"<|im_end|>\"\ntemperature 0.7")", "<tools>", kMarkerNote},
      {"parameters as an object", R"("parameters":{"stop":["<|im_end|>"],"temperature":0.7})", "<tools>",
       kMarkerNote},
      {"parameters absent", "", "<tools>", kMarkerNote},
      {"parameters as a list, no marker", R"("parameters":[1])", "{{ .Prompt }}", kNoMarkerHint},
  };
  ollama_.On("POST", "/api/chat", fakes::Respond(200, chatAnswer("sunny")));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The show answer is built by hand, so the parameters member can be added before the closing
    // brace.
    std::string show = R"({"template":")" + tc.tmpl + R"(","modelfile":"FROM x")";
    if (!tc.parameters_member.empty()) show += "," + tc.parameters_member;
    ollama_.On("POST", "/api/show", fakes::Respond(200, show + "}"));
    RunResult r = Run({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Testing tool calling with settings-model...\n" + std::string(kTextOnly) + tc.hint);
  }
}

// With no model in the settings, the check falls back to qwen3:8b; otherwise the settings model is
// used, and --model overrides it. /api/show receives only the model name. The chat body is
// compared in full, with its keys in alphabetical order at every level.
TEST_F(DebugTools, SendsTheToolCheckToTheChosenModel) {
  struct Case {
    std::string settings_model;
    std::vector<std::string> flags;
    std::string model;
  };
  const std::vector<Case> cases = {
      {"", {}, "qwen3:8b"},
      {"settings-model", {}, "settings-model"},
      {"settings-model", {"--model", "flag-model"}, "flag-model"},
  };
  ollama_.On("POST", "/api/show", fakes::Respond(200, showAnswer("")));
  ollama_.On("POST", "/api/chat", fakes::Respond(200, chatAnswer("hi")));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.settings_model + " " + testing::PrintToString(tc.flags));
    Settings(tc.settings_model);
    // Counting chat requests before the run shows that each run sends exactly one.
    const size_t before = ollama_.Count("/api/chat");
    RunResult r = Run(tc.flags);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Testing tool calling with " + tc.model + "...\n")) << r.out;
    auto show = ollama_.Requests("/api/show");
    EXPECT_EQ(show.back().body, R"({"model":")" + tc.model + R"("})");
    auto chat = ollama_.Requests("/api/chat");
    ASSERT_EQ(chat.size(), before + 1);
    EXPECT_EQ(chat.back().headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(chat.back().body,
              R"({"messages":[{"content":"What is the current weather in San Francisco? Use the get_weather tool.",)"
              R"("role":"user"}],"model":")" + tc.model + R"(","stream":false,"tools":[{"function":{)"
              R"("description":"Get the current weather for a location","name":"get_weather","parameters":{)"
              R"("properties":{"location":{"description":"City name, e.g. San Francisco","type":"string"}},)"
              R"("required":["location"],"type":"object"}},"type":"function"}]})");
  }
}

// Every failure gives exit code 1, stdout with only the first line, and stderr with the error
// followed by the command's usage. Where error_part is empty, its find() matches at position 0, so
// only the start of the error is checked.
TEST_F(DebugTools, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    fakes::Route show;
    fakes::Route chat;
    std::string error_start;
    std::string error_part;
  };
  // The unreachable case gives its own --ollama-url and needs no routes. The hang case stalls both
  // endpoints until the short time-out ends it. The last case sends message as a string instead of
  // an object.
  const std::vector<Case> cases = {
      {"Ollama unreachable", {"--ollama-url", "http://127.0.0.1:9"}, nullptr, nullptr,
       "Error: failed to connect to Ollama at http://127.0.0.1:9: Post \"http://127.0.0.1:9/api/chat\": ",
       "connection refused\nIs Ollama running?\n"},
      {"chat hangs past the time-out", {}, fakes::Hang(), fakes::Hang(),
       "Error: failed to connect to Ollama at " + ollama_.URL() + ": ",
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)\nIs Ollama running?\n"},
      {"another status", {}, fakes::Respond(200, showAnswer("")),
       fakes::Respond(500, R"({"error":"model not found"})"),
       R"(Error: Ollama returned status 500: {"error":"model not found"})" "\n", ""},
      {"answer not JSON", {}, fakes::Respond(200, showAnswer("")), fakes::Respond(200, "not json"),
       "Error: failed to parse response: ", ""},
      {"message of the wrong type", {}, fakes::Respond(200, showAnswer("")),
       fakes::Respond(200, R"({"message":"hello"})"), "Error: failed to parse response: ", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.show) ollama_.On("POST", "/api/show", tc.show);
    if (tc.chat) ollama_.On("POST", "/api/chat", tc.chat);
    // 500 ms bounds the hanging case; the other cases answer well before it.
    RunResult r = Run(tc.flags, 500ms);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Testing tool calling with settings-model...\n");
    EXPECT_TRUE(r.err.starts_with(tc.error_start)) << r.err;
    EXPECT_NE(r.err.find(tc.error_part), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage:\n  quorvex debug tools [flags]"), std::string::npos) << r.err;
  }
}

// Up to 200 bytes, the text is returned unchanged; anything longer keeps its first 200 bytes
// followed by "...".
TEST(Truncate, CutsAfter200Bytes) {
  EXPECT_EQ(truncate(""), "");
  EXPECT_EQ(truncate(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(truncate(std::string(201, 'a')), std::string(200, 'a') + "...");
}

}  // namespace
}  // namespace quorvex::cmd
