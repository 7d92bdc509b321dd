/*
 * Implements the POST /api/chat route of a fake Ollama. Each request records its body and copies
 * the current ChatScript. It then either writes a plain status answer or streams the script's
 * lines as newline-delimited JSON, one flush per line, with optional pauses, a hold point and
 * send-time stamps. State is shared through shared_ptr between the route and the FakeOllamaChat
 * object. One mutex and condition variable carry the release flag, the count of held answers and
 * the client-closed flag that Release, WaitHolding and WaitClientClosed work on. The Chat*Line
 * helpers build lines in the chat stream shape.
 */
#include "fakes/fake_ollama_chat.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/context.h"
#include "platform/json.h"

namespace quorvex::fakes {

namespace {

// Replaces every marker with the steady_clock time in decimal nanoseconds, so "t1@{sent_at} "
// becomes "t1@<ns> ". The digits cannot contain the marker, so resuming the search at `at` cannot
// match them again.
void stampSendTime(std::string& line) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const std::string now = std::to_string(ns.count());
  for (size_t at = line.find(kSentAtMarker); at != std::string::npos; at = line.find(kSentAtMarker, at)) {
    line.replace(at, kSentAtMarker.size(), now);
  }
}

}  // namespace

struct FakeOllamaChat::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  ChatScript script;
  bool released = false;
  // Number of answers currently waiting at their hold point. WaitHolding waits for it to be above
  // zero.
  int holding = 0;
  // Set only by markClosed and never cleared by the methods here, so it stays true for the rest of
  // the object's life.
  bool client_closed = false;
  std::vector<std::string> bodies;

  // Called on every early exit where a flush, sleep, hold or write found the client gone.
  void markClosed() {
    std::lock_guard lk(mu);
    client_closed = true;
    cv.notify_all();
  }

  // Waits for Release() or the end of the request; false when the request
  // ended first.
  bool hold(const platform::Context& ctx) {
    bool ended = false;
    // The callback writes to the local `ended`, so cb must be reset before hold returns.
    auto cb = ctx.OnDone([this, &ended] {
      std::lock_guard lk(mu);
      ended = true;
      cv.notify_all();
    });
    bool go_on;
    {
      std::unique_lock lk(mu);
      // Notifies so that WaitHolding callers see the count rise.
      ++holding;
      cv.notify_all();
      // released stays true until the next Script call, so later answers pass their hold point
      // without waiting.
      cv.wait(lk, [&] { return released || ended; });
      --holding;
      // If the request ended, this returns false even when Release also came.
      go_on = !ended;
    }
    // Unregistered outside the lock: a running callback needs it.
    cb.Reset();
    return go_on;
  }

  void serve(http::ResponseWriter& w, http::ServerRequest& r) {
    ChatScript s;
    {
      std::lock_guard lk(mu);
      bodies.push_back(r.body);
      // A copy, so a Script call made mid-stream does not change an answer already under way.
      s = script;
    }
    if (s.status != 200) {
      w.Header().Set("Content-Type", s.content_type);
      w.WriteHeader(s.status);
      (void)w.Write(s.body);
      return;
    }
    w.Header().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    if (!w.Flush()) return markClosed();
    for (size_t i = 0; i < s.lines.size(); ++i) {
      // With hold_after == i, the answer holds after i lines have gone out, before line i;
      // hold_after 0 holds before the first line.
      if (s.hold_after && *s.hold_after == i && !hold(r.ctx)) return markClosed();
      if (i > 0 && s.gap.count() > 0 && !r.ctx.SleepFor(s.gap)) return markClosed();
      std::string line = s.lines[i] + "\n";
      // Stamped just before the write, so the time is as close to the send as this code gets.
      if (s.stamp_lines) stampSendTime(line);
      if (r.ctx.Done() || !w.WriteFlush(line)) return markClosed();
    }
    // Runs on the serving thread after the last line, before any trailing hold.
    if (s.after_last_line) s.after_last_line();
    // A hold at or past the line count keeps the stream open after every line was sent.
    if (s.hold_after && *s.hold_after >= s.lines.size() && !hold(r.ctx)) return markClosed();
    // kReset ends through w.Abort(true); kClose just returns.
    if (s.end == ChatScript::End::kReset) w.Abort(true);
  }
};

FakeOllamaChat::FakeOllamaChat(FakeServer& server) : state_(std::make_shared<State>()) {
  server.On("POST", "/api/chat",
            [st = state_](http::ResponseWriter& w, http::ServerRequest& r) { st->serve(w, r); });
}

// Clears released so the new script's hold point waits again. Recorded bodies and the
// client-closed flag are kept.
void FakeOllamaChat::Script(ChatScript script) {
  std::lock_guard lk(state_->mu);
  state_->script = std::move(script);
  state_->released = false;
}

void FakeOllamaChat::Release() {
  std::lock_guard lk(state_->mu);
  state_->released = true;
  state_->cv.notify_all();
}

std::vector<std::string> FakeOllamaChat::Bodies() const {
  std::lock_guard lk(state_->mu);
  return state_->bodies;
}

// True as soon as any answer is held, including one that was already waiting before this call.
bool FakeOllamaChat::WaitHolding(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->holding > 0; });
}

bool FakeOllamaChat::WaitClientClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->client_closed; });
}

bool FakeOllamaChat::ClientClosed() const {
  std::lock_guard lk(state_->mu);
  return state_->client_closed;
}

// Writes a chunk with done false. The thinking member appears only when it is not empty.
std::string ChatLine(std::string_view content, std::string_view thinking) {
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject().Member("model", "fake").Key("message").BeginObject().Member("role", "assistant").Member(
      "content", content);
  if (!thinking.empty()) w.Member("thinking", thinking);
  w.EndObject().Member("done", false).EndObject();
  return out;
}

// The arguments are inserted raw, so arguments_json must itself be valid JSON. The message content
// is empty.
std::string ChatToolLine(std::string_view name, std::string_view arguments_json) {
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject().Member("model", "fake").Key("message").BeginObject().Member("role", "assistant").Member(
      "content", "");
  w.Key("tool_calls").BeginArray().BeginObject().Key("function").BeginObject().Member("name", name).RawMember(
      "arguments", arguments_json);
  w.EndObject().EndObject().EndArray().EndObject().Member("done", false).EndObject();
  return out;
}

// prompt_eval_count is fixed at 3. eval_count and done_reason come from the caller.
std::string ChatDoneLine(int64_t eval_count, std::string_view done_reason) {
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject()
      .Member("model", "fake")
      .Key("message")
      .BeginObject()
      .Member("role", "assistant")
      .Member("content", "")
      .EndObject()
      .Member("done", true)
      .Member("done_reason", done_reason)
      .Member("prompt_eval_count", int64_t{3})
      .Member("eval_count", eval_count)
      .EndObject();
  return out;
}

}  // namespace quorvex::fakes
