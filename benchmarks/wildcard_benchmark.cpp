// The wildcard matcher: a browse-style pattern against an item name, and a
// pattern with many stars, which plain backtracking answers in time
// exponential in the number of stars, against texts of growing length.
#include <benchmark/benchmark.h>

#include <string>

#include "QRKHDAWildcard.h"

namespace {

void BM_MatchItemPattern(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qrkhda::MatchWildcard("TAG012347", "TAG*7", TRUE));
    benchmark::DoNotOptimize(qrkhda::MatchWildcard("FLOW200.PV", "TAG#0#*", TRUE));
  }
}
BENCHMARK(BM_MatchItemPattern);

// No match: every placement of the eight stars fails on the final 'b'.
void BM_MatchManyStars(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(qrkhda::MatchWildcard(text.c_str(), "*a*a*a*a*a*a*a*a*b", TRUE));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MatchManyStars)->RangeMultiplier(10)->Range(10, 100000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
