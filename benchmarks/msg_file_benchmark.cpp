// The message file class over a ring of 100,000 messages (texts of about
// 100 code units, a body and two attributes): the open with its first range
// selection (which builds the time index), the walk a search makes
// (ReadMessage and NextReadRecNo over every message), a range read of
// 10,000 messages, dividing one text, and appends. Beside them the floor of
// the walk: copying every text into a new BSTR, nothing else.
//
// 2026-12-22, 15-core AMD EPYC VM, Release, other builds running (load 13 to
// 15): the open with the first selection 0.57 ms (the pass over 100,000
// entries that builds the index, about 5.7 ns an entry, and mapping their
// pages); the walk of all 100,000 messages 6.3 ms (15.8 M messages/s),
// about 3.2 times its floor of 2.0 ms; a range read of 10,000 messages
// 1.27 ms (7.9 M messages/s, the open and selection included); dividing a
// text of 105 code units with two attributes 0.14 to 0.20 µs; 1,000 appends
// with one write-back 2.3 ms, one append with its own write-back 0.3 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "QRVSMsgFileAccess.h"
#include "temp_dir.h"

namespace {

constexpr int kMessages = 100000;
constexpr int32_t kFirst = 1700000000;

// A class that reaches the protected step, as the library's search does.
class Walker : public CQRVSMsgFileAccess {
 public:
  using CQRVSMsgFileAccess::NextReadRecNo;
};

std::basic_string<WCHAR> Compose(int i) {
  std::basic_string<WCHAR> body, id1, id2, value1, value2;
  for (char c : "Tank level high alarm raised by the level switch of the plant, message number ") {
    if (c != 0) body.push_back(static_cast<WCHAR>(c));
  }
  for (char c : std::to_string(i)) body.push_back(static_cast<WCHAR>(c));
  for (char c : std::string("7@Tank")) id1.push_back(static_cast<WCHAR>(c));
  for (char c : std::string("9")) id2.push_back(static_cast<WCHAR>(c));
  for (char c : std::to_string(i % 10)) value1.push_back(static_cast<WCHAR>(c));
  for (char c : std::string("95.500000")) value2.push_back(static_cast<WCHAR>(c));
  const WCHAR* ids[] = {id1.c_str(), id2.c_str()};
  const WCHAR* values[] = {value1.c_str(), value2.c_str()};
  DWORD length = 0;
  QRVSComposeMsg(body.c_str(), 2, ids, values, nullptr, 0, &length);
  std::basic_string<WCHAR> text(length + 1, 0);
  QRVSComposeMsg(body.c_str(), 2, ids, values, text.data(), length + 1, &length);
  text.resize(length);
  return text;
}

// One store for the whole run: 100,000 messages, one a second.
struct Store {
  qrktest::TempDir dir;
  std::vector<std::basic_string<WCHAR>> texts;
  Store() {
    char path[MAX_PATH];
    if (QRVSGetMsgFilePath(dir.path().c_str(), path) != S_OK) std::abort();
    if (QRVSCreateMsgFile(path, kMessages, 32 * 1024 * 1024) != S_OK) std::abort();
    CQRVSMsgFileAccess f;
    if (f.CreateOpen(dir.path().c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting) != S_OK) {
      std::abort();
    }
    for (int i = 0; i < kMessages; ++i) {
      texts.push_back(Compose(i));
      tagQRVSMsgFileDataRec rec{};
      rec.msgTime = kFirst + i;
      rec.msgCategory = 5;
      rec.msgQuality = 192;
      if (f.AppendMessageText(rec, texts.back().data(), static_cast<DWORD>(texts.back().size())) != S_OK) {
        std::abort();
      }
    }
    if (f.Close() != S_OK) std::abort();
  }
};

Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

void BM_OpenAndSelect(benchmark::State& state) {
  Store& s = TheStore();
  for (auto _ : state) {
    CQRVSMsgFileAccess f;
    if (f.CreateOpen(s.dir.path().c_str(), kQRVSGenericRead, kQRVSOpenExisting) != S_OK) std::abort();
    if (f.SetTimeRange(At(kFirst + kMessages), At(0), FALSE) != S_OK) std::abort();
    benchmark::DoNotOptimize(f.RangeSize());
  }
}
BENCHMARK(BM_OpenAndSelect)->Unit(benchmark::kMillisecond);

void BM_WalkAll(benchmark::State& state) {
  Store& s = TheStore();
  for (auto _ : state) {
    Walker f;
    if (f.CreateOpen(s.dir.path().c_str(), kQRVSGenericRead, kQRVSOpenExisting) != S_OK) std::abort();
    if (f.SetTimeRange(At(kFirst), At(kFirst + kMessages), TRUE) != S_OK) std::abort();
    int n = 0;
    tagQRVSMsgFileDataRec rec{};
    do {
      BSTR text = nullptr;
      if (f.ReadMessage(kQRVSMsgKindCurrent, &rec, &text) != S_OK) break;
      SysFreeString(text);
      ++n;
    } while (f.NextReadRecNo());
    if (n != kMessages) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_WalkAll)->Unit(benchmark::kMillisecond);

// The floor of the walk: a new BSTR for every text, from memory.
void BM_WalkFloor(benchmark::State& state) {
  Store& s = TheStore();
  for (auto _ : state) {
    for (const auto& t : s.texts) {
      BSTR text = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
      benchmark::DoNotOptimize(text);
      SysFreeString(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_WalkFloor)->Unit(benchmark::kMillisecond);

void BM_RangeRead10k(benchmark::State& state) {
  Store& s = TheStore();
  constexpr DWORD kCount = 10000;
  std::vector<FILETIME> times(kCount);
  std::vector<DWORD> qualities(kCount);
  std::vector<VARIANT> values(kCount);
  for (auto _ : state) {
    CQRVSMsgFileAccess f;
    if (f.CreateOpen(s.dir.path().c_str(), kQRVSGenericRead, kQRVSOpenExisting) != S_OK) std::abort();
    if (f.SetTimeRange(At(kFirst + 45000), At(kFirst + 45000 + kCount - 1), TRUE) != S_OK) std::abort();
    DWORD n = 0;
    if (f.ReadAtTimeRange(kCount, kQRVSMsgKindCurrent, 2, &n, times.data(), qualities.data(), values.data()) !=
            S_OK ||
        n != kCount) {
      std::abort();
    }
    for (DWORD i = 0; i < n; ++i) VariantClear(&values[i]);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_RangeRead10k)->Unit(benchmark::kMillisecond);

void BM_Divide(benchmark::State& state) {
  const auto text = Compose(12345);
  for (auto _ : state) {
    CQRVSMsgDataRecCtl ctl;
    if (ctl.DivideMsg(text.c_str()) != S_OK || ctl.attrCount != 2) std::abort();
    benchmark::DoNotOptimize(ctl.attrValueTexts[1]);
  }
}
BENCHMARK(BM_Divide);

// Appends of a batch (one write-back at the close) and one message with its
// own write-back, as the library's append makes it.
void BM_AppendBatch1000(benchmark::State& state) {
  qrktest::TempDir dir;
  char path[MAX_PATH];
  if (QRVSGetMsgFilePath(dir.path().c_str(), path) != S_OK) std::abort();
  if (QRVSCreateMsgFile(path, 10000, 4 * 1024 * 1024) != S_OK) std::abort();
  const auto text = Compose(1);
  for (auto _ : state) {
    CQRVSMsgFileAccess f;
    if (f.CreateOpen(dir.path().c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting) != S_OK) {
      std::abort();
    }
    tagQRVSMsgFileDataRec rec{};
    rec.msgTime = kFirst;
    for (int i = 0; i < 1000; ++i) {
      if (f.AppendMessageText(rec, text.data(), static_cast<DWORD>(text.size())) != S_OK) std::abort();
    }
    if (f.Close() != S_OK) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AppendBatch1000)->Unit(benchmark::kMillisecond);

void BM_AppendOneDurable(benchmark::State& state) {
  qrktest::TempDir dir;
  char path[MAX_PATH];
  if (QRVSGetMsgFilePath(dir.path().c_str(), path) != S_OK) std::abort();
  if (QRVSCreateMsgFile(path, 10000, 4 * 1024 * 1024) != S_OK) std::abort();
  for (auto _ : state) {
    CQRVSMsgFileAccess f;
    if (f.CreateOpen(dir.path().c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting) != S_OK) {
      std::abort();
    }
    tagQRVSMsgFileDataRec rec{};
    rec.msgTime = kFirst;
    if (f.AppendMessage(rec, "Tank level high") != S_OK) std::abort();
  }
}
BENCHMARK(BM_AppendOneDurable)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
