// The loop shared by the compute node and the passthrough: Ollama stream
// lines in, decoded, translated, and handed out as events.
#include "platform/io.h"
#include "platform/json.h"
#include "translate/translate.h"

namespace quorvex::translate {

namespace {

// Hands out one line; false when the pump is to end.
class pump {
 public:
  pump(StreamTranslator& translator, const PumpHooks& hooks, PumpResult& out)
      : translator_(translator), hooks_(hooks), out_(out) {}

  // The line's decoding failure, when the hooks do not skip it, ends the
  // pump as well.
  bool Line(std::string_view raw) {
    if (hooks_.on_line && !hooks_.on_line(raw)) return stop();
    if (raw.empty()) return true;
    chunk_ = OllamaStreamChunk();
    if (auto st = chunk_.Decode(raw); !st) {
      if (!hooks_.on_undecodable) return false;
      return hooks_.on_undecodable(st.error()) || stop();
    }
    if (!chunk_.Message.ToolCalls.empty()) out_.saw_tool_calls = true;
    if (chunk_.Done) out_.saw_final = true;
    if (hooks_.on_chunk && !hooks_.on_chunk(chunk_)) return stop();

    auto events = translator_.Translate(chunk_);
    if (!events) {
      if (hooks_.on_translate_error) hooks_.on_translate_error(events.error());
      return true;
    }
    for (const auto& ev : *events) {
      if (hooks_.on_event && !hooks_.on_event(ev)) return stop();
    }
    if (chunk_.Done) out_.final_usage = Usage{chunk_.PromptEvalCount, chunk_.EvalCount};
    return true;
  }

 private:
  bool stop() {
    out_.stopped = true;
    return false;
  }

  StreamTranslator& translator_;
  const PumpHooks& hooks_;
  PumpResult& out_;
  OllamaStreamChunk chunk_;
};

}  // namespace

PumpResult PumpOllamaStream(platform::Reader& in, OllamaFraming framing, StreamTranslator& translator,
                            const PumpHooks& hooks) {
  PumpResult out;
  pump p(translator, hooks, out);
  if (framing == OllamaFraming::kLines) {
    platform::LineScanner lines(in, kMaxOllamaLine);
    std::string_view line;
    while (lines.Next(&line)) {
      if (!p.Line(line)) return out;
    }
    out.read_error = lines.err();
    return out;
  }
  json::StreamDecoder values(in, kMaxOllamaLine);
  while (values.More()) {
    auto raw = values.Next();
    if (!raw) {
      out.read_error = std::move(raw.error());
      return out;
    }
    if (!p.Line(*raw)) return out;
  }
  return out;
}

size_t OfferedTools(std::string_view raw_tools) {
  if (json::TrimSpace(raw_tools).empty()) return 0;
  auto tools = json::ArrayElements(raw_tools);
  return tools ? tools->size() : 0;
}

}  // namespace quorvex::translate
