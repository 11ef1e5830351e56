// Raw reads over many generated trend files, against the plain definition
// of what a read returns: the readable records of the range (no record
// written after them has a time not later than theirs), the bounding entry
// on each side, and the cut at the capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "library_env.h"
#include "trend_fixture.h"
#include "wide.h"

namespace trendtest {
namespace {

struct Query {
  int64_t start, end;
  DWORD numValues;
  bool bounds;
};

struct Expected {
  HRESULT code;
  bool handedOver;
  std::vector<int> entries;
};

// What a read must return, computed the slow and obvious way.
Expected Model(const std::vector<int32_t>& times, const std::vector<bool>& valid, size_t firstKept,
               const Query& q, DWORD limit) {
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
    if (times[i] >= lo && times[i] <= hi) values.push_back(i);
  }
  if (!forward) std::reverse(values.begin(), values.end());
  auto find = [&](auto pred, bool last) -> std::optional<int> {
    std::optional<int> hit;
    for (int i : readable) {
      if (pred(times[i])) {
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
  // More data: values were left out, or (a range without values) the
  // bounding entry left out is a record; a no-bound entry stands for none.
  bool lostRecord = !values.empty();
  for (int e : all) lostRecord |= e != kNoBound && std::find(cut.begin(), cut.end(), e) == cut.end();
  return {lostRecord ? QRKHDA_S_MORE_DATA : S_OK, true, cut};
}

TEST(RawReadModel, GeneratedFilesAndRanges) {
  std::mt19937 random(20261222);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  int checked = 0;
  for (int file = 0; file < 250; ++file) {
    const int count = pick(0, 14);
    std::vector<int32_t> times;
    std::vector<bool> valid;
    int32_t t = pick(1, 4);
    for (int i = 0; i < count; ++i) {
      times.push_back(t);
      valid.push_back(pick(0, 9) != 0);
      // Mostly rising, sometimes the same second, sometimes the clock goes back.
      const int step = pick(0, 9);
      t = step < 6 ? t + pick(1, 3) : step < 8 ? t : std::max<int32_t>(1, t - pick(1, 6));
    }
    const bool wrap = count > 3 && pick(0, 3) == 0;
    const uint32_t slots = wrap ? static_cast<uint32_t>(count - pick(1, 3)) : static_cast<uint32_t>(count + 2);
    const size_t firstKept = wrap ? count - slots : 0;
    std::vector<Record> records;
    for (int i = 0; i < count; ++i) {
      Record r(times[i]);
      r.value = i;
      r.quality = 0xC0u | (static_cast<uint32_t>(i) << 8);  // tells the records apart
      r.status = valid[i] ? kQRVSStatusValid : kQRVSStatusDeleted;
      records.push_back(r);
    }
    const std::string item = "MODEL" + std::to_string(file);
    WriteTrendFile(LibraryEnvironment::instance->base(), 1, item, VT_R8, 8, slots, records);
    const qrktest::WString id = Wide(item);
    for (int k = 0; k < 40; ++k) {
      const Query q{pick(0, 3) == 0 ? 0 : pick(1, 30), pick(0, 3) == 0 ? 0 : pick(1, 30),
                    static_cast<DWORD>(pick(0, 3) == 0 ? 0 : pick(1, 6)), pick(0, 1) == 1};
      const Expected want = Model(times, valid, firstKept, q, 2880);
      ValueList* list = nullptr;
      const HRESULT hr = QRKHDAReadRaw(Seconds(q.start), Seconds(q.end), q.numValues, q.bounds, id.c_str(), 0, &list);
      std::string where = "file " + std::to_string(file) + " times";
      for (size_t i = 0; i < times.size(); ++i) where += " " + std::to_string(times[i]) + (valid[i] ? "" : "d");
      where += " slots " + std::to_string(slots) + " query " + std::to_string(q.start) + ".." + std::to_string(q.end) +
               " n=" + std::to_string(q.numValues) + " bounds=" + std::to_string(q.bounds);
      ASSERT_EQ(hr, want.code) << where;
      ASSERT_EQ(list != nullptr, want.handedOver) << where;
      if (list != nullptr) {
        ASSERT_EQ(EntriesOf(list), want.entries) << where;
        // Every field of an entry comes from the one record it names.
        for (DWORD i = 0; i < list->count; ++i) {
          if (list->qualities[i] == QRKHDA_QUALITY_NOBOUND) continue;
          const int index = static_cast<int>(list->values[i].dblVal);
          ASSERT_EQ(ToSeconds(list->timeStamps[i]), times[index]) << where << " entry " << i;
          ASSERT_EQ(list->qualities[i], 0xC0u | (static_cast<uint32_t>(index) << 8)) << where << " entry " << i;
        }
        FreeValueList(list);
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 250 * 40);
}

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
