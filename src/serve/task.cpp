// The task pipeline: payload fetch, conversion, the Ollama stream translated
// into the relay upload with keep-alive pings and loop detection, and the
// completion report.
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "debug/debug.h"
#include "loopdetect/detector.h"
#include "ollama/client.h"
#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/time.h"
#include "serve/server.h"
#include "translate/translate.h"

namespace quorvex::serve {

using coordinator::RelayWriter;
using platform::Clock;
using platform::Context;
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
    static const std::string ping = translate::PingEvent().Format();
    platform::Ticker ticker(period);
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

void logToolCalls(const translate::OllamaStreamChunk& chunk) {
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

void logFrame(std::string_view frame) {
  if (frame.find("tool_use") != std::string::npos) debug::Logf("serve -> relay", "emitting tool_use SSE event");
  if (frame.find("stop_reason") != std::string::npos) debug::Logf("serve -> relay", "message_delta with stop_reason");
}

// One task from the payload fetch to the completion report. Belongs to the
// task thread; members are released in reverse order, so on every way out
// the Ollama answer is closed first, then the relay upload, then the
// deadline.
class taskRun {
 public:
  taskRun(Server& s, const Context& stop, const coordinator::PendingTask& task)
      : s_(s), stop_(stop), task_(task), release_{stop.WithTimeout(s.timing.task_deadline)}, deadline_(release_.c) {}

  Status Run() {
    auto request = fetchAndConvert();
    if (!request) return Fail(request.error());
    auto opened = s_.Coordinator->StreamToRelay(s_.Coordinator->BaseURL, task_.RequestID, task_.ConnectionToken);
    if (!opened) return Wrapped(opened.error(), "open relay stream");
    relay_.w = std::move(*opened);
    if (auto st = askOllama(*request); !st) return st;
    return pumpAnswer();
  }

 private:
  struct Release {
    Context c;
    ~Release() { c.Cancel(); }
  };
  // Closing ends the relay stream; it runs after the report was sent.
  struct CloseWriter {
    std::shared_ptr<RelayWriter> w;
    ~CloseWriter() {
      if (w) (void)w->Close(endedContext());
    }
  };
  struct CloseResponse {
    std::unique_ptr<http::Response> r;
    ~CloseResponse() {
      if (r) r->Close();
    }
  };

  // The payload as the consumer sent it, converted for the node's model.
  platform::Result<translate::OllamaRequest> fetchAndConvert() {
    auto payload = s_.Coordinator->FetchTaskPayload(task_.FetchURL, task_.ConnectionToken);
    if (!payload) return Wrapped(payload.error(), "fetch payload");
    translate::AnthropicRequest req;
    if (auto st = req.Decode(*payload); !st) return Wrapped(st.error(), "parse request");
    req.Model = model_;

    if (debug::Enabled()) debug::Logf("serve <- coordinator", "{}", debug::SummarizeAnthropicRequest(*payload));
    debug::LogBody("serve <- coordinator", "full payload", *payload);

    tool_count_ = translate::OfferedTools(req.Tools);
    return translate::AnthropicToOllama(req);
  }

  // Sends the chat request; on success the answer is open with status 200.
  // Every failure has written its error event.
  Status askOllama(const translate::OllamaRequest& oreq) {
    RelayWriter& w = *relay_.w;
    writeEvent(w, deadline_, translate::StatusSSEEvent("processing", "Processing request..."));

    std::string body;
    json::Writer jw(body);
    oreq.WriteJSON(jw);
    if (debug::Enabled()) {
      debug::Logf("serve -> ollama", "{}",
                  debug::SummarizeOllamaRequest(oreq.Model, static_cast<int64_t>(oreq.Messages.size()), oreq.Tools,
                                                oreq.Think));
    }
    debug::LogBody("serve -> ollama", "full request", body);

    const ollama::Client ollama(s_.OllamaURL);
    auto hreq = jw.ok() ? ollama.ChatRequest(std::move(body)) : platform::Result<http::Request>(Fail(*jw.error()));
    if (!hreq) {
      writeSSEError(w, deadline_, "server_error", "Failed to create Ollama request: " + hreq.error().message());
      return Wrapped(hreq.error(), "create ollama request");
    }
    auto sent = ollama.Do(deadline_, std::move(*hreq));
    if (!sent) {
      writeSSEError(w, deadline_, "server_error", "Ollama request failed: " + sent.error().message());
      return Wrapped(sent.error(), "ollama request");
    }
    answer_.r = std::move(*sent);
    if (answer_.r->status() != 200) {
      std::string message =
          fmt::format("Ollama error: status {}: {}", answer_.r->status(), ollama::Client::ErrorBody(*answer_.r));
      writeSSEError(w, deadline_, "server_error", message);
      return Fail(std::move(message));
    }
    return {};
  }

  // The answer into the relay: start events, then every line through the
  // translator with loop detection and pings; ends with the report.
  Status pumpAnswer() {
    RelayWriter& w = *relay_.w;
    writeEvent(w, deadline_, translate::StatusSSEEvent("generating", "Generating response..."));
    auto start_events = translate::SynthesizeStart(task_.RequestID, model_, 0);
    if (!start_events) return Wrapped(start_events.error(), "synthesize start");
    for (const auto& ev : *start_events) {
      if (auto st = w.Write(ev.Format(), deadline_); !st) return Wrapped(st.error(), "write start event");
    }

    keep_alive_ = std::make_shared<KeepAlive>(relay_.w, deadline_.WithCancel(), s_.timing.keep_alive);
    stream_start_ = Clock::now();
    try {
      std::thread([ka = keep_alive_] { ka->Loop(); }).detach();
    } catch (const std::system_error& e) {
      // The answer still goes out, only without pings.
      Logf("Keep-alive not started: {}", e.what());
    }
    // Every way out of the reading stops the pings before anything else.
    struct StopKeepAlive {
      KeepAlive& ka;
      ~StopKeepAlive() { ka.Stop(); }
    } stop_pings{*keep_alive_};

    auto pumped = translate::PumpOllamaStream(*answer_.r, translate::OllamaFraming::kLines, translator_, hooks());
    keep_alive_->Stop();
    if (loop_) return loopStop(*loop_, pumped.final_usage.value_or(translate::Usage{}).InputTokens);
    if (ended_) return *ended_;
    if (pumped.read_error) {
      if (deadline_.Done()) return timedOut();
      writeSSEError(w, deadline_, "server_error", "Error reading Ollama stream: " + pumped.read_error->message());
      return Wrapped(*pumped.read_error, "read ollama stream");
    }
    return complete(pumped);
  }

  // What the task thread does with each line and event. A hook that ends
  // the pump leaves the outcome in ended_ or loop_, pings stopped.
  translate::PumpHooks hooks() {
    translate::PumpHooks h;
    h.on_line = [this](std::string_view line) {
      if (deadline_.Done()) {
        ended_ = timedOut();
        return false;
      }
      if (!line.empty()) keep_alive_->Touch();
      return true;
    };
    h.on_undecodable = [](const platform::Error& why) {
      Logf("Failed to parse Ollama chunk: {}", why.message());
      return true;
    };
    h.on_chunk = [this](const translate::OllamaStreamChunk& chunk) {
      if (debug::Enabled()) logToolCalls(chunk);
      const std::string& text = chunk.Message.Content.empty() ? chunk.Message.Thinking : chunk.Message.Content;
      if (chunk.Done || text.empty()) return true;
      if (!first_token_) first_token_ = Clock::now();
      auto found = detector_.Feed(text);
      ++chunks_fed_;
      if (!found.Detected) return true;
      keep_alive_->Stop();
      loop_ = std::move(found);
      return false;
    };
    h.on_translate_error = [](const platform::Error& why) { Logf("Failed to translate chunk: {}", why.message()); };
    h.on_event = [this](const translate::SSEEvent& ev) {
      std::string frame = ev.Format();
      if (debug::Enabled()) logFrame(frame);
      auto st = relay_.w->Write(frame, deadline_);
      if (st) return true;
      // A relay too slow for the deadline is a timed-out task.
      if (deadline_.Done()) {
        ended_ = timedOut();
      } else {
        keep_alive_->Stop();
        ended_ = Wrapped(st.error(), "write event");
      }
      return false;
    };
    return h;
  }

  // The stream ended normally, whether or not a final line came.
  Status complete(const translate::PumpResult& pumped) {
    if (tool_count_ > 0 && !pumped.saw_tool_calls) {
      Logf(
          "[WARN] Request included {} tools but model returned no tool_calls \u2014 model {} may not support "
          "function calling",
          tool_count_, platform::Quote(model_));
      s_.checkModelToolSupport(stop_);
    }
    const translate::Usage usage = pumped.final_usage.value_or(translate::Usage{});
    auto r = report(usage.InputTokens, usage.OutputTokens);
    const int64_t duration_ms = r.ActualDurationMs;
    if (auto st = s_.Coordinator->ReportCompletion(Context(), std::move(r)); !st) {
      Logf("Failed to report completion: {}", st.error().message());
    }
    Logf("Task {} completed in {}ms ({} input, {} output tokens)", task_.RequestID, duration_ms, usage.InputTokens,
         usage.OutputTokens);
    return {};
  }

  Status timedOut() {
    keep_alive_->Stop();
    writeSSEError(*relay_.w, deadline_, "timeout_error", "Inference timed out");
    return Wrapped(deadline_.Err().value_or(platform::ErrDeadlineExceeded()), "inference timeout");
  }

  // The keep-alive has stopped; the line that tripped the detector is not
  // translated.
  Status loopStop(const loopdetect::Result& loop, int64_t input_tokens) {
    deadline_.Cancel();  // aborts the Ollama request
    Logf("Loop detected ({}) after {} chunks: {}", loop.Type, chunks_fed_, platform::Quote(loop.Pattern));
    writeSSEError(*relay_.w, deadline_, "loop_detected",
                  fmt::format("Repetition loop detected ({}): output was repeating", loop.Type));
    auto r = report(input_tokens, chunks_fed_);
    r.Error = "loop_detected: " + loop.Type;
    r.LoopDetected = true;
    r.LoopType = loop.Type;
    r.LoopPattern = loop.Pattern;
    r.LoopTokensBeforeDetect = chunks_fed_;
    (void)s_.Coordinator->ReportCompletion(Context(), std::move(r));
    return Fail(fmt::format("loop detected ({}): {}", loop.Type, loop.Pattern));
  }

  // The report with its timings taken now; the rate counts output tokens
  // per second of the whole task.
  coordinator::CompletionReport report(int64_t input_tokens, int64_t output_tokens) const {
    coordinator::CompletionReport r;
    r.NodeID = s_.NodeID();
    r.RequestID = task_.RequestID;
    r.Model = model_;
    r.ActualDurationMs = millisSince(task_start_, Clock::now());
    r.InputTokens = input_tokens;
    r.OutputTokens = output_tokens;
    r.TimeToFirstTokenMs = first_token_ ? millisSince(stream_start_, *first_token_) : 0;
    if (r.ActualDurationMs > 0 && output_tokens > 0) {
      r.TokensPerSecond = static_cast<double>(output_tokens) / (static_cast<double>(r.ActualDurationMs) / 1000.0);
    }
    return r;
  }

  Server& s_;
  const Context& stop_;
  const coordinator::PendingTask& task_;
  const Clock::time_point task_start_ = Clock::now();
  // A migration happens only while idle, so the model stays put for the task.
  const std::string model_ = s_.Model();
  Release release_;
  const Context& deadline_;
  CloseWriter relay_;
  CloseResponse answer_;

  size_t tool_count_ = 0;
  std::shared_ptr<KeepAlive> keep_alive_;
  loopdetect::Detector detector_ = loopdetect::NewDetector();
  translate::StreamTranslator translator_ = translate::NewStreamTranslator();
  std::optional<Status> ended_;  // set by the hook that ended the pump
  std::optional<loopdetect::Result> loop_;
  Clock::time_point stream_start_;
  std::optional<Clock::time_point> first_token_;
  int64_t chunks_fed_ = 0;
};

}  // namespace

Status Server::handleTask(const Context& stop, const coordinator::PendingTask& task) {
  return taskRun(*this, stop, task).Run();
}

}  // namespace quorvex::serve
