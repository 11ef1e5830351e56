// The CSV reader of `qhda import`: both passes (the check of every line and
// the hand-over in time order) over a million lines in time order and the
// same lines shuffled, in lines a second; and one 16 MiB field, refused,
// which must take time in proportion to its length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "csv_import.h"

namespace {

// Builds CSV text in memory and times the reader on it, checking the outcome of each iteration so
// that a wrong result is reported as an error instead of a speed. The two line benchmarks share
// one timed loop and differ only in line order; the third times a refusal at growing field
// lengths.
std::vector<std::string> Lines(size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Times rise by one second a line, so no two are equal; i = 1234 gives
    // "1700001234,1.234000,good".
    lines.push_back(std::to_string(1700000000 + i) + "," + std::to_string(static_cast<double>(i) * 0.001) +
                    (i % 10 == 0 ? ",bad:comm-failure\n" : ",good\n"));
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

void ReadAll(benchmark::State& state, const std::string& text, size_t lines) {
  qhda::CsvLayout layout;
  layout.values = {qhda::ValueColumn{"", VT_R8, 0}};
  for (auto _ : state) {
    // A new source for each iteration, shared by both passes; the second also needs the scan
    // result of the first.
    qhda::TextSource source(text);
    const qhda::CsvScan scan = qhda::ScanCsv(source, layout);
    if (scan.error) state.SkipWithError(scan.error->message.c_str());
    size_t rows = 0;
    qhda::ReadCsvRows(source, layout, scan, [&](qhda::CsvRow& row) {
      benchmark::DoNotOptimize(row.values[0].v.dblVal);
      ++rows;
      return true;
    });
    if (rows != lines) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LinesInTimeOrder(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  ReadAll(state, Join(Lines(count)), count);
}
BENCHMARK(BM_LinesInTimeOrder)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_LinesShuffled(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<std::string> lines = Lines(count);
  // The fixed seed repeats the same order from run to run; shuffling before the join keeps it out
  // of the timed loop.
  std::shuffle(lines.begin(), lines.end(), std::mt19937(12345));
  ReadAll(state, Join(lines), count);
}
BENCHMARK(BM_LinesShuffled)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_LongFieldRefused(benchmark::State& state) {
  const std::string text = "2026-12-22T10:00:00Z," + std::string(static_cast<size_t>(state.range(0)), '7') + "\n";
  for (auto _ : state) {
    // Here an error is the expected result.
    const qhda::CsvParseResult r = qhda::ParseValueCsv(text, VT_R8);
    if (!r.error) state.SkipWithError("accepted");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
// Steps of 16 give 4096, 65536, 1048576 and 16777216 digits; Complexity() fits the growth of time
// over these lengths.
BENCHMARK(BM_LongFieldRefused)->RangeMultiplier(16)->Range(1 << 12, 16 << 20)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
