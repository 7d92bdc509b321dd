// Feed cost of the repetition-loop detector on a realistic token stream.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "loopdetect/detector.h"

namespace {

std::vector<std::string> Tokens() {
  std::vector<std::string> t;
  const char* words[] = {" the", " quick", " brown", " fox", " jumps", " over", " a", " lazy", " dog", ".",
                         " It", " was", " not", " amused", ",", " but"};
  // A stream with no loop: a long non-periodic sequence of common tokens.
  for (int i = 0; i < 4096; ++i) t.emplace_back(words[(i * 7 + i / 16) % 16]);
  return t;
}

void BM_Feed(benchmark::State& state) {
  auto tokens = Tokens();
  quorvex::loopdetect::Detector d;
  size_t i = 0;
  for (auto _ : state) {
    auto r = d.Feed(tokens[i++ % tokens.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Feed);

// The phrase test's worst case: every length tried, each failing late.
void BM_PhraseCheckWorstCase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    quorvex::loopdetect::Detector d;
    // 63 chunks of one cycle of 21 (never matches within length 20) fill the
    // window so the 64th feed runs all 18 lengths.
    std::vector<std::string> c;
    for (int i = 0; i < 64; ++i) c.push_back("t" + std::to_string(i % 21));
    for (int i = 0; i < 63; ++i) d.Feed(c[i]);
    state.ResumeTiming();
    auto r = d.Feed(c[63]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PhraseCheckWorstCase);

}  // namespace
