/*
 * Implements the model-store routes of a fake Ollama. GET /api/tags answers a stored status and
 * body, by default an empty model list built by tagsBody. POST /api/pull records the request body
 * and replays the current PullScript as a flushed newline-delimited stream with optional pauses
 * and a hold point. State lives behind a shared_ptr captured by both routes. One mutex guards the
 * scripts, the recorded bodies and the release and hold_expired flags, and its condition variable
 * wakes held pulls on Release or when their request ends.
 */
#include "fakes/fake_ollama_models.h"

#include <condition_variable>
#include <mutex>

#include "platform/context.h"
#include "platform/json.h"

namespace quorvex::fakes {

namespace {

// Each name fills both name and model, with the same fixed extra members. An empty list gives
// {"models":[]}.
std::string tagsBody(const std::vector<std::string>& names) {
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject().Key("models").BeginArray();
  for (const auto& n : names) {
    // The members a real server adds, so that readers prove they skip them.
    w.BeginObject()
        .Member("name", n)
        .Member("model", n)
        .Member("modified_at", "2025-01-01T00:00:00Z")
        .Member("size", int64_t{4661224676})
        .Member("digest", "365c0bd3c000")
        .Key("details")
        .BeginObject()
        .Member("format", "gguf")
        .Member("family", "llama")
        .EndObject()
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

}  // namespace

struct FakeOllamaModels::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  int tags_status = 200;
  std::string tags_body = tagsBody({});
  PullScript pull;
  bool released = false;
  // Set when any hold ran out its 10 s. Nothing here clears it, not even SetPull.
  bool hold_expired = false;
  std::vector<std::string> pull_bodies;

  // Waits for Release(), the end of the request or the bound; false when the
  // request ended first.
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
      // On a timeout the pull goes on (go_on stays true unless the request ended), and
      // hold_expired records it for HoldExpired.
      if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return released || ended; })) hold_expired = true;
      go_on = !ended;
    }
    // Unregistered outside the lock: a running callback needs it.
    cb.Reset();
    return go_on;
  }

  // Both values are copied under the lock. The JSON content type is sent even for bodies given to
  // SetTagsAnswer.
  void serveTags(http::ResponseWriter& w) {
    int status;
    std::string body;
    {
      std::lock_guard lk(mu);
      status = tags_status;
      body = tags_body;
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(body);
  }

  // Unlike the chat fake, an early exit here just returns and records nothing about the client.
  void servePull(http::ResponseWriter& w, http::ServerRequest& r) {
    PullScript s;
    {
      std::lock_guard lk(mu);
      pull_bodies.push_back(r.body);
      s = pull;
    }
    if (s.status != 200) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(s.status);
      (void)w.Write(s.body);
      return;
    }
    w.Header().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    // If the head cannot be flushed, the client is gone and nothing more is sent.
    if (!w.Flush()) return;
    for (size_t i = 0; i < s.lines.size(); ++i) {
      // With hold_after == i, the pull holds after i lines, before line i.
      if (s.hold_after && *s.hold_after == i && !hold(r.ctx)) return;
      if (i > 0 && s.gap.count() > 0 && !r.ctx.SleepFor(s.gap)) return;
      if (!w.WriteFlush(s.lines[i] + "\n")) return;
    }
    // A trailing hold keeps the stream open after every line was sent; its result is ignored
    // because nothing follows.
    if (s.hold_after && *s.hold_after >= s.lines.size()) (void)hold(r.ctx);
  }
};

FakeOllamaModels::FakeOllamaModels(FakeServer& server) : state_(std::make_shared<State>()) {
  server.On("GET", "/api/tags", [st = state_](http::ResponseWriter& w, http::ServerRequest&) { st->serveTags(w); });
  server.On("POST", "/api/pull",
            [st = state_](http::ResponseWriter& w, http::ServerRequest& r) { st->servePull(w, r); });
}

// Always answers 200 with the built list, replacing any earlier status and body.
void FakeOllamaModels::SetModels(std::vector<std::string> names) { SetTagsAnswer(200, tagsBody(names)); }

void FakeOllamaModels::SetTagsAnswer(int status, std::string body) {
  std::lock_guard lk(state_->mu);
  state_->tags_status = status;
  state_->tags_body = std::move(body);
}

// Clears released so the new script's hold waits again. Recorded bodies stay.
void FakeOllamaModels::SetPull(PullScript script) {
  std::lock_guard lk(state_->mu);
  state_->pull = std::move(script);
  state_->released = false;
}

// released stays true, so later pulls also pass their hold until the next SetPull.
void FakeOllamaModels::Release() {
  std::lock_guard lk(state_->mu);
  state_->released = true;
  state_->cv.notify_all();
}

std::vector<std::string> FakeOllamaModels::PullBodies() const {
  std::lock_guard lk(state_->mu);
  return state_->pull_bodies;
}

bool FakeOllamaModels::HoldExpired() const {
  std::lock_guard lk(state_->mu);
  return state_->hold_expired;
}

std::string PullStatusLine(std::string_view status) {
  std::string out;
  platform::json::Writer(out).BeginObject().Member("status", status).EndObject();
  return out;
}

// total and completed are written as given; no check ties completed to total.
std::string PullProgressLine(std::string_view status, std::string_view digest, int64_t total, int64_t completed) {
  std::string out;
  platform::json::Writer(out)
      .BeginObject()
      .Member("status", status)
      .Member("digest", digest)
      .Member("total", total)
      .Member("completed", completed)
      .EndObject();
  return out;
}

std::string PullErrorLine(std::string_view error) {
  std::string out;
  platform::json::Writer(out).BeginObject().Member("error", error).EndObject();
  return out;
}

}  // namespace quorvex::fakes
