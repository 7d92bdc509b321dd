// The debug command family: diagnostic tools. `debug tools` asks the local
// Ollama server for a tool call and tells whether the model made one.
#include <ostream>

#include "cmd/commands.h"
#include "cmd/oneshot.h"
#include "config/config.h"
#include "ollama/client.h"
#include "platform/io.h"
#include "platform/json.h"

namespace quorvex::cmd {

namespace {

namespace json = platform::json;
using platform::Error;
using platform::Fail;

// This is the last fallback when neither --model nor the settings name a model. The --model usage
// text below repeats this name, so both must change together.
constexpr std::string_view kDefaultToolModel = "qwen3:8b";

// Keys in ascending order, as a map-built object is written.
std::string toolCheckRequest(std::string_view model) {
  // Each BeginObject or BeginArray is closed by its End in reverse order. The result holds one
  // user message, the model, stream false, and one get_weather function whose parameters require a
  // string location.
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("messages").BeginArray();
  w.BeginObject()
      .Member("content", "What is the current weather in San Francisco? Use the get_weather tool.")
      .Member("role", "user")
      .EndObject();
  w.EndArray();
  w.Member("model", model);
  // With stream false the server sends one whole JSON answer, which decodeChatAnswer can parse as
  // a single object.
  w.Member("stream", false);
  w.Key("tools").BeginArray();
  w.BeginObject();
  w.Key("function").BeginObject();
  w.Member("description", "Get the current weather for a location");
  w.Member("name", "get_weather");
  w.Key("parameters").BeginObject();
  w.Key("properties").BeginObject();
  w.Key("location").BeginObject();
  w.Member("description", "City name, e.g. San Francisco").Member("type", "string");
  w.EndObject();
  w.EndObject();
  w.Key("required").BeginArray().String("location").EndArray();
  w.Member("type", "object");
  w.EndObject();
  w.EndObject();
  w.Member("type", "function");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return body;
}

struct ChatMessage {
  std::string role;
  std::string content;
  std::string tool_calls;  // raw, as received; empty when absent
};

// Parses twice: the top object yields message as raw JSON text, which is then parsed as its own
// object. A missing message leaves every field empty instead of failing, so the caller reports it
// as a text-only answer.
platform::Result<ChatMessage> decodeChatAnswer(std::string_view body) {
  auto top = json::ObjectReader::Parse(body);
  if (!top) return Fail(top.error());
  std::string message;
  top->Raw("message", &message);
  ChatMessage m;
  if (!message.empty()) {
    auto r = json::ObjectReader::Parse(message);
    if (!r) return Fail(r.error());
    r->Str("role", &m.role).Str("content", &m.content).Raw("tool_calls", &m.tool_calls);
    // Checked once after the chained reads, so a failure in any of them fails the decode. The
    // inner error is returned before the outer one.
    if (!r->status()) return Fail(r->status().error());
  }
  if (!top->status()) return Fail(top->status().error());
  return m;
}

// Only a non-empty JSON array counts: null, an object, [] or a list that cannot be split all give
// false.
bool hasToolCalls(std::string_view raw) {
  if (json::KindOf(raw) != json::Kind::kArray) return false;
  auto elems = json::ArrayElements(raw);
  return elems && !elems->empty();
}

}  // namespace

// Keeps at most 200 bytes and marks the cut: 250 bytes give the first 200 plus "...", 203 in all.
// Texts of 200 bytes or fewer come back unchanged.
std::string truncate(std::string_view text) {
  constexpr size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

// True only when the template was read and a marker was found, so a failed lookup counts as no
// tool tokens. The result only chooses the hint printed after a text-only answer.
bool checkTemplateForTools(std::string_view ollama_url, std::string_view model,
                           std::chrono::milliseconds timeout) {
  const auto found = ollama::Client(std::string(ollama_url), timeout)
                         .CheckToolTemplate(platform::Context::Background(), model,
                                            ollama::ToolCheck::kDebugCommand);
  return found.read && !found.marker.empty();
}

platform::Status runDebugTools(Command& cmd, const std::vector<std::string>&, std::chrono::milliseconds timeout) {
  const config::Config cfg = settingsOrDefaults();
  const std::string url = flagOrSetting(cmd, "ollama-url", cfg.OllamaURL);
  std::string model = flagOrSetting(cmd, "model", cfg.Model);
  // An empty result from both flag and settings falls back to kDefaultToolModel.
  if (model.empty()) model = kDefaultToolModel;

  std::ostream& out = cmd.Out();
  out << "Testing tool calling with " << model << "...\n";
  // Flushed before the network calls so the line shows while they wait.
  out.flush();
  const bool template_has_tools = checkTemplateForTools(url, model, timeout);

  auto resp = ollama::Client(url, timeout).Post(platform::Context::Background(), "/api/chat", toolCheckRequest(model));
  if (!resp) {
    return Fail(Error::WithCause(
        "failed to connect to Ollama at " + url + ": " + resp.error().message() + "\nIs Ollama running?",
        resp.error()));
  }
  // Any status other than 200 fails; the server's error text is taken before the response is
  // closed.
  if ((*resp)->status() != 200) {
    int status = (*resp)->status();
    std::string text = ollama::Client::ErrorBody(**resp);
    (*resp)->Close();
    return Fail("Ollama returned status " + std::to_string(status) + ": " + text);
  }
  // The read is capped at kMaxJSONAnswer, and the response is closed whether or not the read
  // succeeded.
  auto body = platform::ReadAll(**resp, platform::kMaxJSONAnswer);
  (*resp)->Close();
  if (!body) return platform::Wrapped(body.error(), "failed to read response");
  auto answer = decodeChatAnswer(*body);
  if (!answer) return platform::Wrapped(answer.error(), "failed to parse response");

  const bool verbose = cmd.GetBool("verbose");
  if (hasToolCalls(answer->tool_calls)) {
    out << "  Model returned structured tool_calls — function calling is supported\n";
    if (verbose) out << "\n  Tool calls: " << answer->tool_calls << "\n";
  } else {
    out << "  Model returned text only — function calling not supported with this model\n";
    if (!template_has_tools) {
      out << "\n  The model template does not contain tool-calling tokens.\n"
          << "  Try a model with tool support, e.g.:\n"
          << "    quorvex debug tools --model llama3.1:8b\n"
          << "    quorvex debug tools --model qwen2.5-coder\n";
    } else {
      out << "\n  Note: The model template contains tool tokens, but the model did not produce\n"
          << "  structured tool_calls. This may be a model-level issue.\n";
    }
    if (verbose && !answer->content.empty()) out << "\n  Model response (text): " << truncate(answer->content) << "\n";
  }
  out.flush();
  // A model without tool support is a finding, not a failure, so the command still succeeds.
  return {};
}

void addDebugCommand(Command& root) {
  auto tools = std::make_unique<Command>(
      "tools", "Test whether a model supports function calling (tool use)",
      "Sends a minimal tool-calling request to local Ollama and checks whether the model returns structured "
      "tool_calls in its response.");
  tools->StringFlag("ollama-url", 0, std::string(config::kDefaultOllamaURL), kOllamaURLUsage)
      .StringFlag("model", 0, "", "Model to test (default: from config or qwen3:8b)")
      .BoolFlag("verbose", 'V', false, "Show detailed response content");
  // The lambda passes two arguments, so the timeout comes from a default argument in
  // runDebugTools' declaration.
  tools->action = [](Command& cmd, const std::vector<std::string>& args) { return runDebugTools(cmd, args); };

  // No action: run alone it shows its help.
  auto debug = std::make_unique<Command>("debug", "Diagnostic tools for troubleshooting");
  // tools goes under debug, so it is reached as debug tools.
  debug->AddCommand(std::move(tools));
  root.AddCommand(std::move(debug));
}

}  // namespace quorvex::cmd
