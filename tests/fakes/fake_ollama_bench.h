// A fake Ollama for the benchmark, installed on a FakeServer: /api/generate
// answers from a table keyed by context length and concurrency, /api/ps with
// a settable body. Thread-safe; the routes keep its state alive.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_server.h"

namespace quorvex::fakes {

// One answer to a generation request. A rate of 0 is sent as a count with a
// zero duration, the way Ollama reports nothing measured.
struct BenchAnswer {
  double prompt_tps = 0;
  double generation_tps = 0;
  int status = 200;   // other than 200: answered with body as it stands
  std::string body;   // for 200: replaces the built answer when not empty
  bool hang = false;  // no answer until the client gives up
};

class FakeOllamaBench {
 public:
  // Requests at one context length form groups in arrival order, one per
  // entry of levels: the engine's first request at a length runs alone, then
  // come its concurrency points. A request is held until its whole group
  // has arrived, so a group that is not sent in parallel never completes
  // (it is answered 500 after a generous wait).
  explicit FakeOllamaBench(FakeServer& server, std::vector<int> levels = {1, 2, 4});

  // Answers for the requests of (num_ctx, concurrency), by arrival index in
  // the group (cycled). Unknown pairs are answered 500.
  void Set(int num_ctx, int concurrency, std::vector<BenchAnswer> answers);
  void Rates(int num_ctx, int concurrency, double prompt_tps, double generation_tps);
  void SetPs(std::string body);

  // (num_ctx, concurrency level) of each generation request, in arrival order.
  std::vector<std::pair<int, int>> Calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvex::fakes
