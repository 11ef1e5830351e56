// The library's message entry points over a message file of 100,000
// messages, one a second, texts of about 90 code units (a body and two
// attributes, as QRVSComposeMsg writes them), ten categories in turn:
//  - QRKHDASearchReadMessage over all of them with a two-group filter,
//    (category 5 and a body matching '*valve*' and attribute 7 equal to 3)
//    or (attribute 9 matching '99.5*'), which 2,429 messages pass, so the
//    walk tests every message of the range (messages searched per second);
//  - QRKHDAReadMessage of a range of 10,000 messages.
// The messages are written with the storage library's message file class
// before the message historian starts; the engine keeps the file it finds.
//
// Figures: see the comment at the end of this file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRVSMsgFileAccess.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"

namespace {

constexpr int kMessages = 100000;
constexpr int32_t kFirst = 1700000000;  // 2023-11-14T22:13:20Z, one message a second from here

using Text = std::basic_string<WCHAR>;

Text Wide(const std::string& s) { return Text(s.begin(), s.end()); }

FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Message i: category 1 + i % 10; the body names a valve every other
// message; attribute 7 (qualified by its tank) is i % 7, attribute 9 a
// level that reads 99.5... on every 100th message.
Text Compose(int i) {
  const Text body = Wide((i % 2 == 0 ? "Level switch of the feed valve tripped, tank " : "Pump running hours counted, tank ") +
                         std::to_string(i % 40) + ", message " + std::to_string(i));
  const Text id1 = Wide("7@Tank" + std::to_string(i % 40));
  const Text id2 = Wide("9");
  const Text value1 = Wide(std::to_string(i % 7));
  const Text value2 = Wide(i % 100 == 0 ? "99.500000" : std::to_string(50 + i % 40) + ".250000");
  const WCHAR* ids[] = {id1.c_str(), id2.c_str()};
  const WCHAR* values[] = {value1.c_str(), value2.c_str()};
  DWORD length = 0;
  if (QRVSComposeMsg(body.c_str(), 2, ids, values, nullptr, 0, &length) != S_OK) std::abort();
  Text text(length + 1, 0);
  if (QRVSComposeMsg(body.c_str(), 2, ids, values, text.data(), length + 1, &length) != S_OK) std::abort();
  text.resize(length);
  return text;
}

// The messages that pass the two-group filter, counted from the texts.
int Passing() {
  int n = 0;
  for (int i = 0; i < kMessages; ++i) {
    const bool a = 1 + i % 10 == 5 && i % 2 == 0 && i % 7 == 3;
    const bool b = i % 100 == 0;
    n += a || b;
  }
  return n;
}

// One store for the whole run, the message historian started on it.
struct Store {
  qrktest::TempDir dir{"msg-bench"};
  Store() {
    setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", (dir.path() + "/registry.ini").c_str(), 1);
    char path[MAX_PATH];
    if (QRVSGetMsgFilePath(dir.path().c_str(), path) != S_OK) std::abort();
    if (QRVSCreateMsgFile(path, kMessages, 32u << 20) != S_OK) std::abort();
    CQRVSMsgFileAccess file;
    if (file.CreateOpen(dir.path().c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting) != S_OK) {
      std::abort();
    }
    for (int i = 0; i < kMessages; ++i) {
      tagQRVSMsgFileDataRec rec{};
      rec.msgTime = kFirst + i;
      rec.msgCategory = 1 + i % 10;
      rec.msgQuality = 0xC0;
      const Text text = Compose(i);
      if (file.AppendMessageText(rec, text.data(), static_cast<DWORD>(text.size())) != S_OK) std::abort();
    }
    if (file.Close() != S_OK) std::abort();
    if (QRKHDAStartMessageHistorian(dir.path().c_str()) != S_OK) std::abort();
  }
};

Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

// The filter, owning its values.
struct TwoGroups {
  DWORD ids[4] = {QRKHDA_MSG_ATTR_BODY_TEXT, 7, 9};
  DWORD categories[4] = {5, QRKHDA_MSG_CATEGORY_CONTINUE, QRKHDA_MSG_CATEGORY_ANY};
  VARIANT values[3];
  MessageFilter filter{3, ids, values, categories};
  TwoGroups() {
    const char16_t* patterns[] = {u"*valve*", nullptr, u"99.5*"};
    for (int i = 0; i < 3; ++i) {
      VariantInit(&values[i]);
      if (patterns[i] != nullptr) {
        values[i].vt = VT_BSTR;
        values[i].bstrVal = SysAllocString(patterns[i]);
      }
    }
    values[1].vt = VT_I4;  // compared as its text, "3"
    values[1].lVal = 3;
  }
  ~TwoGroups() {
    for (VARIANT& v : values) VariantClear(&v);
  }
};

void BM_SearchTwoGroups100000(benchmark::State& state) {
  TheStore();
  const TwoGroups f;
  const int expected = Passing();
  for (auto _ : state) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDASearchReadMessage(At(kFirst), At(kFirst + kMessages - 1), 0, &f.filter, &list);
    if (hr != S_OK || list == nullptr || static_cast<int>(list->count) != expected) {
      state.SkipWithError("the search did not return the passing messages");
      QRKHDAFreeValueList(list);
      break;
    }
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["passed"] = expected;
  state.counters["searched_per_s"] =
      benchmark::Counter(static_cast<double>(kMessages), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SearchTwoGroups100000)->Unit(benchmark::kMillisecond);

void BM_ReadMessage10000(benchmark::State& state) {
  TheStore();
  constexpr int kRead = 10000;
  const int64_t from = kFirst + 45000;  // from the middle of the file
  for (auto _ : state) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadMessage(At(from), At(from + kRead - 1), kRead, &list);
    if (hr != S_OK || list == nullptr || list->count != kRead) {
      state.SkipWithError("the read did not return 10,000 messages");
      QRKHDAFreeValueList(list);
      break;
    }
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * kRead);
}
BENCHMARK(BM_ReadMessage10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Figures, 2026-12-22, 15-core AMD EPYC VM, Release, medians of 5 runs,
// load 2.5:
//   BM_SearchTwoGroups100000   59.4 ms   1.68 M messages searched/s (goal 1 M/s)
//   BM_ReadMessage10000        1.26 ms   7.9 M messages/s
// The search divides the text and makes the pattern of every entry it
// tests (about 0.6 us a message here, where most messages fail their first
// entry's category test or the body pattern); the range read copies each
// text into its BSTR and nothing more.
