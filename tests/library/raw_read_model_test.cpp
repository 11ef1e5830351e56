// Raw reads over many generated trend files, against the plain definition
// of what a read returns: the readable records of the range (no record
// written after them has a time not later than theirs), the bounding entry
// on each side, and the cut at the capacity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QRVRegistryFile.h"
#include "library_env.h"
#include "trend_fixture.h"
#include "wide.h"

namespace trendtest {
namespace {

// Query times are in half seconds (0: absent), so that a range can also
// begin or end between the seconds the records are stamped with.
struct Query {
  int64_t start, end;
  DWORD numValues;
  bool bounds;
};

FILETIME HalfSeconds(int64_t halves) {
  if (halves == 0) return FILETIME{0, 0};
  const uint64_t v =
      (static_cast<uint64_t>(halves / 2) + QRK_SECONDS_1601_TO_1970) * 10000000ull +
      static_cast<uint64_t>(halves % 2) * 5000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

struct Expected {
  HRESULT code;
  bool handedOver;
  std::vector<int> entries;
};

// What a read must return, computed the slow and obvious way.
Expected Model(const std::vector<int32_t>& times, const std::vector<bool>& valid, size_t firstKept,
               const Query& q, DWORD limit) {
  auto at = [&](int i) { return 2 * static_cast<int64_t>(times[i]); };  // in half seconds
  std::vector<int> readable;  // write indices, ascending times
  for (size_t i = firstKept; i < times.size(); ++i) {
    if (!valid[i]) continue;
    bool superseded = false;
    for (size_t j = i + 1; j < times.size(); ++j) superseded |= valid[j] && times[j] <= times[i];
    if (!superseded) readable.push_back(static_cast<int>(i));
  }
  const bool startGiven = q.start != 0, endGiven = q.end != 0;
  if ((!startGiven && !endGiven) || (!(startGiven && endGiven) && q.numValues == 0)) return {E_INVALIDARG, false, {}};
  if (q.numValues > limit) return {QRKHDA_S_TOO_MANY_VALUES, false, {}};
  const int readMode = startGiven && endGiven ? (q.numValues != 0 ? 2 : 0) : 1;
  const DWORD n = q.numValues != 0 ? q.numValues : limit;
  bool forward;
  int64_t from, to;
  if (startGiven && endGiven) {
    forward = q.start <= q.end;
    from = q.start;
    to = q.end;
  } else if (startGiven) {
    forward = true;
    from = q.start;
    to = INT64_MAX;
  } else {
    forward = false;
    from = q.end;
    to = INT64_MIN;
  }
  const int64_t lo = forward ? from : to, hi = forward ? to : from;
  std::vector<int> values;
  for (int i : readable) {
    if (at(i) >= lo && at(i) <= hi) values.push_back(i);
  }
  if (!forward) std::reverse(values.begin(), values.end());
  auto find = [&](auto pred, bool last) -> std::optional<int> {
    std::optional<int> hit;
    for (int i : readable) {
      if (pred(at(i))) {
        hit = i;
        if (!last) break;
      }
    }
    return hit;
  };
  const bool exactFrom = find([&](int64_t t) { return t == from; }, false).has_value();
  const bool exactTo = find([&](int64_t t) { return t == to; }, false).has_value();
  std::vector<int> startSide, endSide;
  if (q.bounds && !exactFrom) {
    auto b = forward ? find([&](int64_t t) { return t < from; }, true) : find([&](int64_t t) { return t > from; }, false);
    startSide.push_back(b ? *b : kNoBound);
  }
  if (q.bounds && !exactTo) {
    auto b = forward ? find([&](int64_t t) { return t > to; }, false) : find([&](int64_t t) { return t < to; }, true);
    if (b) {
      endSide.push_back(*b);
    } else if (readMode != 1) {
      endSide.push_back(kNoBound);
    }
  }
  if (values.empty() && !q.bounds) {
    const bool located = find([&](int64_t t) { return t <= from; }, false).has_value();
    return {QRKHDA_S_NO_DATA, !forward && located, {}};
  }
  std::vector<int> all = startSide;
  all.insert(all.end(), values.begin(), values.end());
  all.insert(all.end(), endSide.begin(), endSide.end());
  if (all.empty()) return {QRKHDA_S_NO_DATA, true, {}};
  if (all.size() <= n) return {S_OK, true, all};
  if (n == 0) return {QRKHDA_S_MORE_DATA, true, {}};
  // The first n entries; with a count and bounds the last slot holds the
  // closing entry, whether the range holds values or only its two bounds.
  std::vector<int> cut(all.begin(), all.begin() + n);
  if (readMode == 2 && q.bounds) cut.back() = all.back();
  if (readMode == 1) return {S_OK, true, cut};
  // More data exactly when an entry left out is a record; a no-bound entry
  // stands for none.
  bool lostRecord = false;
  for (int e : all) lostRecord |= e != kNoBound && std::find(cut.begin(), cut.end(), e) == cut.end();
  return {lostRecord ? QRKHDA_S_MORE_DATA : S_OK, true, cut};
}

#ifndef _WIN32
// A file whose modification time lies an hour ahead is never proven
// unchanged by its times, so every read of it walks the file.
void SetTimesAhead(const std::string& item) {
  char path[MAX_PATH];
  ASSERT_EQ(QRVSGetTrFilePath(LibraryEnvironment::instance->base().c_str(), 1, 1, item.c_str(), path), 0);
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
}
#endif

struct GeneratedFile {
  std::vector<int32_t> times;
  std::vector<bool> valid;
  uint32_t slots;
  size_t firstKept;  // the oldest record the ring still holds
};

// Mostly rising times, sometimes the same second, sometimes the clock goes
// back; a few deleted records; sometimes a ring that has wrapped.
GeneratedFile GenerateFile(const std::function<int(int, int)>& pick) {
  GeneratedFile f;
  const int count = pick(0, 14);
  int32_t t = pick(1, 4);
  for (int i = 0; i < count; ++i) {
    f.times.push_back(t);
    f.valid.push_back(pick(0, 9) != 0);
    const int step = pick(0, 9);
    t = step < 6 ? t + pick(1, 3) : step < 8 ? t : std::max<int32_t>(1, t - pick(1, 6));
  }
  const bool wrap = count > 3 && pick(0, 3) == 0;
  f.slots = wrap ? static_cast<uint32_t>(count - pick(1, 3)) : static_cast<uint32_t>(count + 2);
  f.firstKept = wrap ? count - f.slots : 0;
  return f;
}

// Generated files with generated queries, checked against the model under
// the read limit `limit`. Each file is read twice: as written, once its
// times have settled, so that the library reads it through the view of its
// readable records; and as a copy that it always walks.
void CheckGeneratedReads(const std::string& prefix, uint32_t seed, int fileCount, int queries, DWORD limit) {
  std::mt19937 random(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  std::vector<GeneratedFile> files;
  for (int file = 0; file < fileCount; ++file) {
    files.push_back(GenerateFile(pick));
    const GeneratedFile& f = files.back();
    std::vector<Record> records;
    for (size_t i = 0; i < f.times.size(); ++i) {
      Record r(f.times[i]);
      r.value = static_cast<double>(i);
      r.quality = 0xC0u | (static_cast<uint32_t>(i) << 8);  // tells the records apart
      r.status = f.valid[i] ? kQRVSStatusValid : kQRVSStatusDeleted;
      records.push_back(r);
    }
    const std::string item = prefix + std::to_string(file);
    WriteTrendFile(LibraryEnvironment::instance->base(), 1, item, VT_R8, 8, f.slots, records);
    WriteTrendFile(LibraryEnvironment::instance->base(), 1, item + "W", VT_R8, 8, f.slots, records);
#ifndef _WIN32
    SetTimesAhead(item + "W");
#endif
  }
  // Longer than the coarsest step in which the system stamps a write.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));

  for (int file = 0; file < fileCount; ++file) {
    const GeneratedFile& f = files[static_cast<size_t>(file)];
    const int count = static_cast<int>(f.times.size());
    // A query time: absent, at a record or half a second beside it, or anywhere.
    auto pickTime = [&]() -> int64_t {
      const int kind = pick(0, 7);
      if (kind == 0) return 0;
      if (kind <= 4 && count > 0) return 2 * static_cast<int64_t>(f.times[pick(0, count - 1)]) + pick(-1, 1);
      return pick(1, 90);
    };
    // Counts: none, mostly one slot (where the closing entry takes the only
    // slot), or a few.
    auto pickCount = [&]() -> DWORD {
      const int kind = pick(0, 7);
      return static_cast<DWORD>(kind <= 1 ? 0 : kind <= 4 ? 1 : pick(2, 6));
    };
    const std::string item = prefix + std::to_string(file);
    for (int k = 0; k < queries; ++k) {
      const Query q{pickTime(), pickTime(), pickCount(), pick(0, 2) != 0};
      const Expected want = Model(f.times, f.valid, f.firstKept, q, limit);
      std::string where = "file " + std::to_string(file) + " times";
      for (int i = 0; i < count; ++i) where += " " + std::to_string(f.times[i]) + (f.valid[i] ? "" : "d");
      where += " slots " + std::to_string(f.slots) + " query (half seconds) " + std::to_string(q.start) + ".." +
               std::to_string(q.end) + " n=" + std::to_string(q.numValues) + " bounds=" + std::to_string(q.bounds);
      for (const std::string& name : {item, item + "W"}) {
        SCOPED_TRACE(name == item ? "as written" : "walked");
        const qrktest::WString id = Wide(name);
        ValueList* list = nullptr;
        const HRESULT hr =
            QRKHDAReadRaw(HalfSeconds(q.start), HalfSeconds(q.end), q.numValues, q.bounds, id.c_str(), 0, &list);
        ASSERT_EQ(hr, want.code) << where;
        ASSERT_EQ(list != nullptr, want.handedOver) << where;
        if (list == nullptr) continue;
        ASSERT_EQ(EntriesOf(list), want.entries) << where;
        // Every field of an entry comes from the one record it names.
        for (DWORD i = 0; i < list->count; ++i) {
          if (list->qualities[i] == QRKHDA_QUALITY_NOBOUND) continue;
          const int index = static_cast<int>(list->values[i].dblVal);
          ASSERT_EQ(ToSeconds(list->timeStamps[i]), f.times[index]) << where << " entry " << i;
          ASSERT_EQ(list->qualities[i], 0xC0u | (static_cast<uint32_t>(index) << 8)) << where << " entry " << i;
        }
        QRKHDAFreeValueList(list);
      }
    }
  }
}

TEST(RawReadModel, GeneratedFilesAndRanges) { CheckGeneratedReads("MODEL", 20261222, 250, 40, 2880); }

// Under a read limit of 4 a range read without a count is cut at the limit
// too, where a left-out end side may be a no-bound entry.
TEST(RawReadModel, GeneratedFilesAndRangesUnderASmallLimit) {
  const std::string& base = LibraryEnvironment::instance->base();
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", base.c_str(), "NumRec", "Trend", 4), S_OK);
  QRKHDAStopHistorian();
  ASSERT_EQ(QRKHDAStartHistorian(base.c_str()), 0);
  CheckGeneratedReads("LIMIT", 4, 150, 40, 4);
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", base.c_str(), "NumRec", "Trend", 2880), S_OK);
  QRKHDAStopHistorian();
  ASSERT_EQ(QRKHDAStartHistorian(base.c_str()), 0);
}

// The two shapes first found to answer "more data" for a left-out no-bound
// entry: one slot, bounds, values up to the end of the range and no record
// before its start (T = 200 s).
TEST(RawReadModel, OneSlotLeavingOutOnlyAMissingStartBound) {
  struct Case {
    const char* name;
    std::vector<int32_t> times;
    int64_t start, end;  // half seconds
    std::vector<int> entries;
  };
  const Case cases[] = {
      {"backward from T + 0.5 s to T, one record at T", {200}, 401, 400, {0}},
      {"forward from T - 100 s to T, records T, T, T + 4 s", {200, 200, 204}, 200, 400, {1}},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = "ONESLOT" + std::to_string(file++);
    WriteTrendFile(LibraryEnvironment::instance->base(), 1, item, VT_R8, 8, 8, RecordsAt(c.times));
    std::vector<bool> valid(c.times.size(), true);
    const Expected want = Model(c.times, valid, 0, Query{c.start, c.end, 1, true}, 2880);
    EXPECT_EQ(want.code, S_OK);
    EXPECT_EQ(want.entries, c.entries);
    const qrktest::WString id = Wide(item);
    ValueList* list = nullptr;
    EXPECT_EQ(QRKHDAReadRaw(HalfSeconds(c.start), HalfSeconds(c.end), 1, TRUE, id.c_str(), 0, &list), S_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(EntriesOf(list), c.entries);
    QRKHDAFreeValueList(list);
  }
}

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
