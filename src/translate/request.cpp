// Anthropic Messages request -> Ollama chat request.
#include <algorithm>

#include "platform/json.h"
#include "platform/log.h"
#include "translate/translate.h"

namespace quorvex::translate {

namespace {

// These are used when the request gives no max_tokens or no repetition_penalty.
constexpr int64_t kDefaultNumPredict = 4096;
constexpr double kDefaultRepeatPenalty = 1.1;

bool isAbsent(std::string_view raw) {
  raw = json::TrimSpace(raw);
  return raw.empty() || raw == "null";
}

// Content blocks of a raw list; nullopt when it is not a list of blocks.
std::optional<std::vector<AnthropicContentBlock>> decodeBlocks(std::string_view raw) {
  // A null list decodes as an empty list of blocks. Any element that fails to decode rejects the
  // whole list.
  std::vector<std::string_view> elems;
  if (json::KindOf(raw) != json::Kind::kNull) {
    auto r = json::ArrayElements(raw);
    if (!r) return std::nullopt;
    elems = std::move(*r);
  }
  std::vector<AnthropicContentBlock> blocks(elems.size());
  for (size_t i = 0; i < elems.size(); ++i) {
    if (!blocks[i].Decode(elems[i])) return std::nullopt;
  }
  return blocks;
}

// A string is used as it is. For a list of blocks, the non-empty text blocks are joined with line
// feeds, so ["a","","b"] gives "a\nb". Anything else gives "".
std::string flattenSystem(std::string_view raw) {
  raw = json::TrimSpace(raw);
  if (isAbsent(raw)) return "";
  if (json::KindOf(raw) == json::Kind::kString) {
    auto s = json::DecodeString(raw);
    return s ? std::move(*s) : "";
  }
  if (json::KindOf(raw) != json::Kind::kArray) return "";
  auto blocks = decodeBlocks(raw);
  if (!blocks) return "";
  std::string out;
  bool first = true;
  for (const auto& b : *blocks) {
    if (b.Type != "text" || b.Text.empty()) continue;
    if (!first) out.push_back('\n');
    out += b.Text;
    first = false;
  }
  return out;
}

struct Flattened {
  std::string text;
  std::vector<AnthropicContentBlock> toolUses;
  std::vector<AnthropicContentBlock> toolResults;
};

// Unlike the system prompt, text blocks here are joined with no separator. Tool blocks are set
// aside, and blocks of any other type are dropped.
Flattened flattenContent(std::string_view raw) {
  Flattened f;
  raw = json::TrimSpace(raw);
  if (isAbsent(raw)) return f;
  if (json::KindOf(raw) == json::Kind::kString) {
    if (auto s = json::DecodeString(raw)) f.text = std::move(*s);
    return f;
  }
  if (json::KindOf(raw) != json::Kind::kArray) return f;
  auto blocks = decodeBlocks(raw);
  if (!blocks) return f;
  for (auto& b : *blocks) {
    if (b.Type == "text") {
      f.text += b.Text;
    } else if (b.Type == "tool_use") {
      f.toolUses.push_back(std::move(b));
    } else if (b.Type == "tool_result") {
      f.toolResults.push_back(std::move(b));
    }
  }
  return f;
}

std::string toolResultText(std::string_view raw) {
  raw = json::TrimSpace(raw);
  if (isAbsent(raw)) return "";
  if (json::KindOf(raw) == json::Kind::kString) {
    auto s = json::DecodeString(raw);
    // A string that fails to decode is passed on as its raw JSON. A list of blocks gives the
    // concatenated text of its text blocks.
    return s ? std::move(*s) : std::string(raw);
  }
  if (json::KindOf(raw) == json::Kind::kArray) {
    if (auto blocks = decodeBlocks(raw)) {
      std::string out;
      for (const auto& b : *blocks) {
        if (b.Type == "text") out += b.Text;
      }
      return out;
    }
  }
  // Any other result (an object, a number, a list of something else) is
  // passed on as its JSON so the model still sees it.
  return std::string(raw);
}

// The raw JSON list of Ollama tool definitions; "" when there are none to
// send, "null" when the list decodes but holds nothing.
std::string convertToolsToOllama(std::string_view raw) {
  // A tool that fails to decode makes the whole list "", so no tools are sent at all.
  raw = json::TrimSpace(raw);
  if (raw.empty()) return "";
  std::vector<std::string_view> elems;
  if (json::KindOf(raw) != json::Kind::kNull) {
    auto r = json::ArrayElements(raw);
    if (!r) return "";
    elems = std::move(*r);
  }
  std::vector<AnthropicTool> tools(elems.size());
  for (size_t i = 0; i < elems.size(); ++i) {
    if (!tools[i].Decode(elems[i])) return "";
  }
  if (tools.empty()) return "null";
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (auto& t : tools) {
    OllamaToolDef def;
    def.Function.Name = std::move(t.Name);
    def.Function.Description = std::move(t.Description);
    def.Function.Parameters = std::move(t.InputSchema);
    def.WriteJSON(w);
  }
  w.EndArray();
  return w.ok() ? out : "";
}

std::optional<double> clampFloat64Ptr(const std::optional<double>& v, double lo, double hi) {
  if (!v) return std::nullopt;
  // Both clamps keep an absent value absent, so Ollama's own default still applies to it.
  return std::clamp(*v, lo, hi);
}

std::optional<int64_t> clampIntPtr(const std::optional<int64_t>& v, int64_t lo, int64_t hi) {
  if (!v) return std::nullopt;
  return std::clamp(*v, lo, hi);
}

bool thinkingEnabled(std::string_view raw) {
  if (json::TrimSpace(raw).empty()) return false;
  auto r = json::ObjectReader::Parse(raw);
  if (!r) return false;
  std::string type;
  r->Str("type", &type);
  // Thinking is on only for an object whose type is "enabled".
  return r->status() && type == "enabled";
}

// The tool_calls list of an assistant message; "" when it cannot be written.
std::string toolCallsJSON(const std::vector<AnthropicContentBlock>& toolUses) {
  // Each tool_use becomes a call that carries its name and its raw input as the arguments. When
  // the writer fails, "" leaves tool_calls out of the message.
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& b : toolUses) {
    OllamaToolCall call;
    call.Function.Name = b.Name;
    call.Function.Arguments = b.Input;
    call.WriteJSON(w);
  }
  w.EndArray();
  return w.ok() ? out : "";
}

}  // namespace

OllamaRequest AnthropicToOllama(const AnthropicRequest& req) {
  OllamaRequest out;
  out.Model = req.Model;
  out.Stream = true;

  // The system message goes first, and only when it has text.
  if (std::string system = flattenSystem(req.System); !system.empty()) {
    out.Messages.push_back(OllamaMessage{"system", std::move(system), ""});
  }

  for (const auto& msg : req.Messages) {
    Flattened f = flattenContent(msg.Content);
    // A message holding any tool_result becomes one "tool" message per result, in order, and its
    // text and tool_use blocks are dropped. The tool_use_id is not carried over.
    if (!f.toolResults.empty()) {
      for (const auto& result : f.toolResults) {
        if (result.ToolUseID.empty()) {
          platform::LogLine(
              "[WARN] tool_result block missing tool_use_id — Ollama uses message ordering");
        }
        out.Messages.push_back(OllamaMessage{"tool", toolResultText(result.Content), ""});
      }
      continue;
    }
    OllamaMessage m{msg.Role, std::move(f.text), ""};
    if (!f.toolUses.empty()) m.ToolCalls = toolCallsJSON(f.toolUses);
    out.Messages.push_back(std::move(m));
  }

  OllamaOptions& opt = out.Options;
  opt.NumPredict = req.MaxTokens.value_or(kDefaultNumPredict);
  opt.Temperature = req.Temperature;
  opt.TopP = req.TopP;
  opt.TopK = req.TopK;
  opt.Stop = req.StopSequences;
  // Repetition penalty is clamped to [1, 2], so 3.5 becomes 2.0, and it defaults to 1.1 when
  // absent. Frequency and presence penalties are clamped to [0, 2] and repeat_last_n to [0, 256].
  opt.RepeatPenalty =
      clampFloat64Ptr(req.RepetitionPenalty, 1.0, 2.0).value_or(kDefaultRepeatPenalty);
  opt.FrequencyPenalty = clampFloat64Ptr(req.FrequencyPenalty, 0.0, 2.0);
  opt.PresencePenalty = clampFloat64Ptr(req.PresencePenalty, 0.0, 2.0);
  opt.RepeatLastN = clampIntPtr(req.RepeatLastN, 0, 256);

  out.Tools = convertToolsToOllama(req.Tools);

  bool think = thinkingEnabled(req.Thinking);
  // The "null" that an empty tool list gives is not empty, so it also turns thinking off.
  if (think && !out.Tools.empty()) {
    platform::LogLine(
        "[WARN] Disabling thinking mode: incompatible with tool calling (Ollama issue #10976)");
    think = false;
  }
  out.Think = think;
  return out;
}

}  // namespace quorvex::translate
