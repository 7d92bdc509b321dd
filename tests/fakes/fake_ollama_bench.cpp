/*
 * Serves a benchmark fake of Ollama's generate endpoint. Each POST /api/generate is parsed for its
 * model and options.num_ctx, then assigned by its arrival count at that context length to a group
 * sized by the configured levels. It is held on a shared condition variable until the whole group
 * has arrived, then answered from the table filled by Set or Rates. State sits behind a shared_ptr
 * captured by the route lambdas and keeps the levels, answer table, /api/ps body and call log
 * under one mutex. When an answer has an empty body, generateBody builds one, turning token rates
 * into count and duration pairs over a fixed window.
 */
#include "fakes/fake_ollama_bench.h"

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/json.h"

namespace quorvex::fakes {
namespace {

namespace json = platform::json;

// Counts over a ten-second window, so whole rates divide exactly.
constexpr int64_t kWindowNs = 10'000'000'000;

// The count is tps*10 rounded, over the ten-second window, so count/duration gives back the rate.
// For example, tps 42.5 writes 425 tokens over 10e9 ns. A zero rate instead writes 100 tokens with
// a zero duration.
void counters(json::Writer& w, std::string_view count_key, std::string_view duration_key, double tps) {
  if (tps == 0) {
    w.Member(count_key, int64_t{100}).Member(duration_key, int64_t{0});
  } else {
    w.Member(count_key, static_cast<int64_t>(std::llround(tps * 10))).Member(duration_key, kWindowNs);
  }
}

// Builds a finished answer with response "ok", fixed total and load durations, and the prompt and
// eval counters derived from a's two rates.
std::string generateBody(const std::string& model, const BenchAnswer& a) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Member("model", model)
      .Member("created_at", "2025-03-01T12:00:00Z")
      .Member("response", "ok")
      .Member("done", true)
      .Member("total_duration", int64_t{25'000'000'000})
      .Member("load_duration", int64_t{1'000'000});
  counters(w, "prompt_eval_count", "prompt_eval_duration", a.prompt_tps);
  counters(w, "eval_count", "eval_duration", a.generation_tps);
  w.EndObject();
  return out;
}

}  // namespace

// Shared by the route lambdas and the FakeOllamaBench object through shared_ptr, so routes still
// running after that object is gone keep it alive.
struct FakeOllamaBench::State {
  std::vector<int> levels;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<int, int>, std::vector<BenchAnswer>> answers;
  std::string ps = R"({"models":[]})";
  std::map<int, int> seen;  // requests per context length
  std::map<std::pair<int, int>, int> arrived;  // per (num_ctx, group start)
  // One (num_ctx, level) entry per request, recorded before any check, so rejected requests appear
  // here with level 0.
  std::vector<std::pair<int, int>> calls;

  void generate(http::ResponseWriter& w, http::ServerRequest& r) {
    std::string model;
    int num_ctx = 0;
    // A missing or unparsable body or options object leaves model empty and num_ctx 0, so such
    // requests are counted and grouped under length 0.
    if (auto body = json::ObjectReader::Parse(r.body)) {
      body->Str("model", &model);
      if (auto opts = body->Get("options")) {
        if (auto o = json::ObjectReader::Parse(*opts)) o->Int("num_ctx", &num_ctx);
      }
    }

    std::unique_lock lk(mu);
    // n is this request's arrival index at its context length, counted across all groups at that
    // length.
    const int n = seen[num_ctx]++;
    int level = 0, group_start = 0;
    // Finds the group holding n. With levels {1,2,4}: n=0 is the group of 1 at start 0, n=1..2 the
    // group of 2 at start 1, and n=3..6 the group of 4 at start 3. n=7 passes every group and
    // leaves level 0.
    for (int l : levels) {
      if (n < group_start + l) {
        level = l;
        break;
      }
      group_start += l;
    }
    calls.emplace_back(num_ctx, level);
    // Level 0 means more requests came at this length than the levels add up to.
    if (level == 0) {
      lk.unlock();
      http::PlainError(w, 500, "fake: more requests than the levels allow");
      return;
    }
    // The position within the group. Keying on group_start keeps two groups with equal levels
    // apart.
    const int index = arrived[{num_ctx, group_start}]++;
    // Wakes the group's earlier requests so they can see the new arrival count.
    cv.notify_all();
    // Short slices: a client that gave up does not wake the others.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool together = false;
    while (!r.ctx.Done() && std::chrono::steady_clock::now() < give_up) {
      together = cv.wait_for(lk, std::chrono::milliseconds(50),
                             [&] { return arrived[{num_ctx, group_start}] >= level; });
      if (together) break;
    }
    // Covers both a group that never filled within 20 s and a client whose request ended while
    // waiting.
    if (!together) {
      lk.unlock();
      http::PlainError(w, 500, "fake: the requests of a concurrency point did not arrive together");
      return;
    }
    // Looked up by the group's level rather than by num_ctx alone, so Set(ctx, 2, ...) serves both
    // requests of the level-2 group.
    auto it = answers.find({num_ctx, level});
    if (it == answers.end() || it->second.empty()) {
      lk.unlock();
      http::PlainError(w, 500, "fake: no answer for this context length and concurrency");
      return;
    }
    // Answers cycle by index: with 2 answers in a group of 4, indexes 0,1,2,3 take answers
    // 0,1,0,1. The answer is copied while still locked.
    const BenchAnswer a = it->second[static_cast<size_t>(index) % it->second.size()];
    // The lock is dropped before writing, so a slow client does not hold up the rest of its group.
    lk.unlock();

    // Returns only once the request's context has ended, having written nothing.
    if (a.hang) {
      r.ctx.Wait();
      return;
    }
    if (a.status != 200) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
      return;
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(a.body.empty() ? generateBody(model, a) : a.body);
  }
};

// Each route captures its own copy of the shared_ptr to State.
FakeOllamaBench::FakeOllamaBench(FakeServer& server, std::vector<int> levels) : state_(std::make_shared<State>()) {
  state_->levels = std::move(levels);
  auto s = state_;
  server.On("POST", "/api/generate", [s](http::ResponseWriter& w, http::ServerRequest& r) { s->generate(w, r); });
  // The /api/ps body is copied under the lock so SetPs can run concurrently.
  server.On("GET", "/api/ps", [s](http::ResponseWriter& w, http::ServerRequest&) {
    std::string body;
    {
      std::lock_guard lk(s->mu);
      body = s->ps;
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(body);
  });
}

// Replaces the answers for the pair. Requests that look them up afterwards, including those still
// waiting for their group, see the new ones.
void FakeOllamaBench::Set(int num_ctx, int concurrency, std::vector<BenchAnswer> answers) {
  std::lock_guard lk(state_->mu);
  state_->answers[{num_ctx, concurrency}] = std::move(answers);
}

// A single answer, so every request of the group gets the same rates.
void FakeOllamaBench::Rates(int num_ctx, int concurrency, double prompt_tps, double generation_tps) {
  Set(num_ctx, concurrency, {BenchAnswer{.prompt_tps = prompt_tps, .generation_tps = generation_tps}});
}

void FakeOllamaBench::SetPs(std::string body) {
  std::lock_guard lk(state_->mu);
  state_->ps = std::move(body);
}

// Returns a snapshot copy taken under the lock.
std::vector<std::pair<int, int>> FakeOllamaBench::Calls() const {
  std::lock_guard lk(state_->mu);
  return state_->calls;
}

}  // namespace quorvex::fakes
