// The task pipeline: payload fetch, conversion, the Ollama stream translated
// into the relay upload with keep-alive pings and loop detection, and the
// completion report.
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "coordinator/url.h"
#include "debug/debug.h"
#include "loopdetect/detector.h"
#include "platform/gofmt.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "serve/internal.h"
#include "serve/server.h"
#include "translate/translate.h"

namespace quorvex::serve {

using coordinator::RelayWriter;
using platform::Clock;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Logf;
using platform::Status;
using platform::Wrapped;
namespace http = platform::http;
namespace json = platform::json;

namespace {

int64_t millisSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Every write into the relay waits for room no longer than the task lasts:
// a relay that stops reading cannot hold the task past its deadline or the
// node's stop. A write that fits goes in even then (the last error event).
void writeEvent(RelayWriter& w, const Context& ctx, const translate::SSEEvent& ev) {
  (void)w.Write(ev.Format(), ctx);
}

// An error event; its write failure is ignored.
void writeSSEError(RelayWriter& w, const Context& ctx, std::string_view type, std::string_view message) {
  writeEvent(w, ctx, translate::ErrorSSEEvent(type, message));
}


// Pings the relay while the model is silent. Shared by the task thread and
// the keep-alive thread; the lock makes "stopped" and a ping write exclusive,
// so no ping follows the task's last event.
struct KeepAlive {
  KeepAlive(std::shared_ptr<RelayWriter> w, Context c, std::chrono::milliseconds p)
      : writer(std::move(w)), ctx(std::move(c)), period(std::max(p, std::chrono::milliseconds(1))) {}

  std::shared_ptr<RelayWriter> writer;
  Context ctx;  // ends with the task deadline or Stop()
  std::chrono::milliseconds period;
  std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};
  std::mutex mu;

  void Touch() { last_activity.store(Clock::now().time_since_epoch().count()); }
  void Stop() {
    // First, so that a ping waiting for room in the relay gives up; then the
    // lock waits out a ping still being written.
    ctx.Cancel();
    std::lock_guard lk(mu);
  }

  void Loop() {
    static const std::string ping = translate::SSEEvent{"ping", R"({"type":"ping"})"}.Format();
    internal::Ticker ticker(period);
    while (ticker.Wait(ctx)) {
      auto last = Clock::time_point(Clock::duration(last_activity.load()));
      if (Clock::now() - last <= period) continue;
      std::lock_guard lk(mu);
      if (ctx.Done()) return;
      (void)writer->Write(ping, ctx);
    }
  }
};

// A context that has ended: closing the relay writer with it ends the upload
// body without waiting for the relay's answer.
const Context& endedContext() {
  static const Context* c = [] {
    auto* x = new Context(Context().WithCancel());
    x->Cancel();
    return x;
  }();
  return *c;
}

}  // namespace

Status Server::handleTask(const Context& stop, const coordinator::PendingTask& task) {
  const auto task_start = Clock::now();
  const Context deadline = stop.WithTimeout(timing.task_deadline);
  // Released last, on every path (after the relay upload is closed).
  struct Release {
    Context c;
    ~Release() { c.Cancel(); }
  } release{deadline};

  auto payload = Coordinator->FetchTaskPayload(task.FetchURL, task.ConnectionToken);
  if (!payload) return Wrapped(payload.error(), "fetch payload");
  translate::AnthropicRequest req;
  if (auto st = req.Decode(*payload); !st) return Wrapped(st.error(), "parse request");
  // A migration happens only while idle, so the model stays put for the task.
  const std::string model = Model();
  req.Model = model;

  if (debug::Enabled()) debug::Logf("serve <- coordinator", "{}", debug::SummarizeAnthropicRequest(*payload));
  debug::LogBody("serve <- coordinator", "full payload", *payload);

  // An empty or null list offers nothing, so a plain answer is no sign of a
  // model without tool support.
  size_t tool_count = 0;
  if (!req.Tools.empty()) {
    if (auto tools = json::ArrayElements(req.Tools)) tool_count = tools->size();
  }
  const bool offered_tools = tool_count > 0;

  const translate::OllamaRequest oreq = translate::AnthropicToOllama(req);

  auto opened = Coordinator->StreamToRelay(Coordinator->BaseURL, task.RequestID, task.ConnectionToken);
  if (!opened) return Wrapped(opened.error(), "open relay stream");
  // Closing ends the relay stream; it runs after the report was sent.
  struct CloseWriter {
    std::shared_ptr<RelayWriter> w;
    ~CloseWriter() { (void)w->Close(endedContext()); }
  } closer{*opened};
  RelayWriter& w = *closer.w;

  writeEvent(w, deadline, translate::StatusSSEEvent("processing", "Processing request..."));

  std::string body;
  json::Writer jw(body);
  oreq.WriteJSON(jw);
  if (debug::Enabled()) {
    debug::Logf(
        "serve -> ollama", "{}",
        debug::SummarizeOllamaRequest(oreq.Model, static_cast<int64_t>(oreq.Messages.size()), oreq.Tools, oreq.Think));
  }
  debug::LogBody("serve -> ollama", "full request", body);

  const std::string url = OllamaURL + "/api/chat";
  std::optional<Error> build_error;
  if (!jw.ok()) {
    build_error = *jw.error();
  } else if (auto parsed = coordinator::ParseURL(url); !parsed) {
    build_error = parsed.error();
  }
  if (build_error) {
    writeSSEError(w, deadline, "server_error", "Failed to create Ollama request: " + build_error->message());
    return Wrapped(*build_error, "create ollama request");
  }
  http::Request hreq;
  hreq.method = "POST";
  hreq.url = url;
  hreq.headers.Set("Content-Type", "application/json");
  hreq.body = std::move(body);
  auto sent = internal::OllamaHTTPClient().Do(deadline, std::move(hreq));
  if (!sent) {
    writeSSEError(w, deadline, "server_error", "Ollama request failed: " + sent.error().message());
    return Wrapped(sent.error(), "ollama request");
  }
  // Closed on every path from here on, before the relay upload.
  struct CloseResponse {
    std::unique_ptr<http::Response> r;
    ~CloseResponse() { r->Close(); }
  } answer{std::move(*sent)};
  http::Response& resp = *answer.r;

  if (resp.status() != 200) {
    std::string message = fmt::format("Ollama error: status {}: {}", resp.status(), platform::ReadErrorBody(resp));
    writeSSEError(w, deadline, "server_error", message);
    return Fail(std::move(message));
  }

  writeEvent(w, deadline, translate::StatusSSEEvent("generating", "Generating response..."));

  auto start_events = translate::SynthesizeStart(task.RequestID, model, 0);
  if (!start_events) return Wrapped(start_events.error(), "synthesize start");
  for (const auto& ev : *start_events) {
    if (auto st = w.Write(ev.Format(), deadline); !st) return Wrapped(st.error(), "write start event");
  }

  auto keep_alive = std::make_shared<KeepAlive>(closer.w, deadline.WithCancel(), timing.keep_alive);
  loopdetect::Detector detector = loopdetect::NewDetector();
  translate::StreamTranslator translator = translate::NewStreamTranslator();
  const auto stream_start = Clock::now();
  try {
    std::thread([ka = keep_alive] { ka->Loop(); }).detach();
  } catch (const std::system_error& e) {
    // The answer still goes out, only without pings.
    Logf("Keep-alive not started: {}", e.what());
  }
  // Every way out of the reading stops the pings before anything else.
  struct StopKeepAlive {
    KeepAlive& ka;
    ~StopKeepAlive() { ka.Stop(); }
  } stop_pings{*keep_alive};

  std::optional<Clock::time_point> first_token;
  int64_t chunks_fed = 0;
  bool tool_calls_seen = false;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;

  auto timedOut = [&]() -> Status {
    keep_alive->Stop();
    writeSSEError(w, deadline, "timeout_error", "Inference timed out");
    return Wrapped(deadline.Err().value_or(platform::ErrDeadlineExceeded()), "inference timeout");
  };

  platform::LineScanner lines(resp, translate::kMaxOllamaLine);
  std::string_view line;
  while (lines.Next(&line)) {
    if (deadline.Done()) return timedOut();
    if (line.empty()) continue;
    keep_alive->Touch();

    translate::OllamaStreamChunk chunk;
    if (auto st = chunk.Decode(line); !st) {
      Logf("Failed to parse Ollama chunk: {}", st.error().message());
      continue;
    }
    if (!chunk.Message.ToolCalls.empty()) tool_calls_seen = true;
    if (debug::Enabled()) {
      if (!chunk.Message.ToolCalls.empty()) {
        std::string calls;
        json::Writer cw(calls);
        cw.BeginArray();
        for (const auto& c : chunk.Message.ToolCalls) c.WriteJSON(cw);
        cw.EndArray();
        debug::Logf("serve <- ollama", "TOOL_CALLS: {}", calls);
      }
      if (chunk.Done) debug::Logf("serve <- ollama", "done=true reason={}", chunk.DoneReason);
    }

    const std::string& text = chunk.Message.Content.empty() ? chunk.Message.Thinking : chunk.Message.Content;
    if (!chunk.Done && !text.empty()) {
      if (!first_token) first_token = Clock::now();
      auto loop = detector.Feed(text);
      ++chunks_fed;
      if (loop.Detected) {
        keep_alive->Stop();
        deadline.Cancel();  // aborts the Ollama request
        Logf("Loop detected ({}) after {} chunks: {}", loop.Type, chunks_fed, platform::Quote(loop.Pattern));
        writeSSEError(w, deadline, "loop_detected",
                      fmt::format("Repetition loop detected ({}): output was repeating", loop.Type));
        const auto now = Clock::now();
        coordinator::CompletionReport r;
        r.NodeID = NodeID();
        r.RequestID = task.RequestID;
        r.Model = model;
        r.Error = "loop_detected: " + loop.Type;
        r.ActualDurationMs = millisSince(task_start, now);
        r.InputTokens = input_tokens;
        r.OutputTokens = chunks_fed;
        r.TimeToFirstTokenMs = millisSince(stream_start, *first_token);
        r.TokensPerSecond = r.ActualDurationMs > 0
                                ? static_cast<double>(chunks_fed) / (static_cast<double>(r.ActualDurationMs) / 1000.0)
                                : 0;
        r.LoopDetected = true;
        r.LoopType = loop.Type;
        r.LoopPattern = loop.Pattern;
        r.LoopTokensBeforeDetect = chunks_fed;
        (void)Coordinator->ReportCompletion(Context(), std::move(r));
        return Fail(fmt::format("loop detected ({}): {}", loop.Type, loop.Pattern));
      }
    }

    auto events = translator.Translate(chunk);
    if (!events) {
      Logf("Failed to translate chunk: {}", events.error().message());
      continue;
    }
    for (const auto& ev : *events) {
      std::string frame = ev.Format();
      if (debug::Enabled()) {
        if (frame.find("tool_use") != std::string::npos) debug::Logf("serve -> relay", "emitting tool_use SSE event");
        if (frame.find("stop_reason") != std::string::npos) {
          debug::Logf("serve -> relay", "message_delta with stop_reason");
        }
      }
      if (auto st = w.Write(frame, deadline); !st) {
        // A relay too slow for the deadline is a timed-out task.
        if (deadline.Done()) return timedOut();
        keep_alive->Stop();
        return Wrapped(st.error(), "write event");
      }
    }
    if (chunk.Done) {
      input_tokens = chunk.PromptEvalCount;
      output_tokens = chunk.EvalCount;
    }
  }
  keep_alive->Stop();
  if (const auto& err = lines.err()) {
    if (deadline.Done()) return timedOut();
    writeSSEError(w, deadline, "server_error", "Error reading Ollama stream: " + err->message());
    return Wrapped(*err, "read ollama stream");
  }

  if (offered_tools && !tool_calls_seen) {
    Logf(
        "[WARN] Request included {} tools but model returned no tool_calls \u2014 model {} may not support function "
        "calling",
        tool_count, platform::Quote(model));
    checkModelToolSupport(stop);
  }

  const auto now = Clock::now();
  coordinator::CompletionReport r;
  r.NodeID = NodeID();
  r.RequestID = task.RequestID;
  r.Model = model;
  r.ActualDurationMs = millisSince(task_start, now);
  r.InputTokens = input_tokens;
  r.OutputTokens = output_tokens;
  r.TimeToFirstTokenMs = first_token ? millisSince(stream_start, *first_token) : 0;
  if (r.ActualDurationMs > 0 && output_tokens > 0) {
    r.TokensPerSecond = static_cast<double>(output_tokens) / (static_cast<double>(r.ActualDurationMs) / 1000.0);
  }
  const int64_t duration_ms = r.ActualDurationMs;
  if (auto st = Coordinator->ReportCompletion(Context(), std::move(r)); !st) {
    Logf("Failed to report completion: {}", st.error().message());
  }
  Logf("Task {} completed in {}ms ({} input, {} output tokens)", task.RequestID, duration_ms, input_tokens,
       output_tokens);
  return {};
}

}  // namespace quorvex::serve
