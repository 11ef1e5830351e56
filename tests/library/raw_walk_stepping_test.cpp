// How the record walks step through a trend file's ring and compare its
// record times, over generated rings (wrapped and partly filled; valid,
// deleted and empty slots; clocks that went back; times that do not
// convert): the cursor visits exactly the records, in exactly the order,
// that stepping with the storage library's GetRecordNoforDir visits; stored
// times compare with FILETIME bounds as their converted values do; and the
// walk of a read at times answers what the newest-first definition says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QRKHDARawData.h"
#include "temp_dir.h"

namespace qrkhda {
namespace {

struct Ring {
  uint32_t next = 0;              // nextRecord: the oldest slot once wrapped
  std::vector<uint8_t> statuses;  // per slot
  std::vector<int32_t> times;     // per slot
};

constexpr uint8_t kStatuses[] = {kQRVSStatusValid, kQRVSStatusDeleted};

// A ring of 1 to 16 slots. Partly filled: slots from nextRecord on are still
// empty; else any slot may be empty, valid or deleted. Times in write order
// mostly rise, sometimes repeat or go back, and now and then do not convert.
Ring RandomRing(std::mt19937& random) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  Ring ring;
  const uint32_t count = static_cast<uint32_t>(pick(1, 16));
  ring.next = static_cast<uint32_t>(pick(0, static_cast<int>(count) - 1));
  ring.statuses.assign(count, 0);
  ring.times.assign(count, 0);
  const bool partlyFilled = pick(0, 3) == 0;
  int32_t t = pick(1, 5);
  for (uint32_t age = 0; age < count; ++age) {
    const uint32_t slot = (ring.next + age) % count;
    if (partlyFilled && slot >= ring.next) continue;
    const int kind = pick(0, 9);
    ring.statuses[slot] = kind < 6 ? kQRVSStatusValid : kind < 9 ? kQRVSStatusDeleted : 0;
    ring.times[slot] = pick(0, 19) == 0 ? -1 : t;
    const int step = pick(0, 9);
    t = step < 6 ? t + pick(1, 3) : step < 8 ? t : std::max<int32_t>(1, t - pick(1, 6));
  }
  return ring;
}

// Writes `ring` as a new trend file at `path`. Its modification time is set
// an hour ahead, so no view of its readable records is ever proven current
// and every read of it walks (on Windows every read walks anyway).
void WriteRing(const std::string& path, const Ring& ring) {
  const uint32_t count = static_cast<uint32_t>(ring.statuses.size());
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, count), S_OK);
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting, 0), S_OK);
  for (uint32_t slot = 0; slot < count; ++slot) {
    uint8_t* record = file.RecordAt(slot);
    record[kQRVSTrRecStatus] = ring.statuses[slot];
    std::memcpy(record + kQRVSTrRecTime, &ring.times[slot], sizeof(int32_t));
  }
  tagQRVSTrFileHead head;
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  head.nextRecord = ring.next;
  ASSERT_EQ(file.WriteFileHead(&head), S_OK);
  ASSERT_EQ(file.Close(), S_OK);
#ifndef _WIN32
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
}

std::string Describe(const Ring& ring) {
  std::string s = "next " + std::to_string(ring.next) + ", slots (status:time)";
  for (size_t i = 0; i < ring.statuses.size(); ++i) {
    s += " " + std::to_string(ring.statuses[i]) + ":" + std::to_string(ring.times[i]);
  }
  return s;
}

class RingFiles : public ::testing::Test {
 protected:
  // A new file for each ring: a file's kept state never carries over.
  std::string Next() { return dir_.join("ring" + std::to_string(files_++)); }
  qrktest::TempDir dir_;
  int files_ = 0;
};

TEST_F(RingFiles, CursorVisitsWhatGetRecordNoforDirSteps) {
  std::mt19937 random(20261222);
  for (int n = 0; n < 400; ++n) {
    const Ring ring = RandomRing(random);
    SCOPED_TRACE(Describe(ring));
    const std::string path = Next();
    ASSERT_NO_FATAL_FAILURE(WriteRing(path, ring));
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
    const uint32_t count = file.RecordCount();
    for (uint8_t status : kStatuses) {
      for (DWORD start = 0; start < count; ++start) {
        for (bool newer : {false, true}) {
          SCOPED_TRACE("status " + std::to_string(status) + ", start " + std::to_string(start) +
                       (newer ? ", newer" : ", older"));
          std::vector<DWORD> expected{start};
          for (DWORD at = start, next; file.GetRecordNoforDir(at, start, newer, &next, FALSE, status); at = next) {
            expected.push_back(next);
          }
          std::vector<DWORD> visited;
          qrvs::RingCursor cursor(file.Ring(), start, status, qrkhda::DirectionOf(newer));
          do {
            visited.push_back(cursor.Slot());
            EXPECT_EQ(cursor.Record(), file.RecordAt(cursor.Slot()));
          } while (visited.size() <= count && cursor.Step());
          EXPECT_EQ(visited, expected);
          EXPECT_FALSE(cursor.Step()) << "a cursor at the end of the ring stays there";
        }
      }
    }
  }
}

// t <= LatestRecordTimeNotAfter(ft) is how the walks test "does not convert,
// or converts to a value not later than ft" in one comparison of the stored
// time.
TEST(RecordTimeBounds, StoredTimeComparesAsItsConvertedValue) {
  constexpr uint64_t kSecond = 10000000ull;
  constexpr uint64_t kEpoch = QRK_FILETIME_OF_1970;
  auto at = [&](int64_t seconds) { return kEpoch + static_cast<uint64_t>(seconds) * kSecond; };
  const std::vector<int32_t> recordTimes = {INT32_MIN, -2, -1, 0, 1, 2, 1700000000, INT32_MAX - 1, INT32_MAX};
  const std::vector<uint64_t> bounds = {0,
                                        1,
                                        kEpoch - kSecond,
                                        kEpoch - 1,
                                        kEpoch,
                                        kEpoch + 1,
                                        at(1) - 1,
                                        at(1),
                                        at(1) + kSecond / 2,
                                        at(2) - 1,
                                        at(1700000000) - 1,
                                        at(1700000000),
                                        at(1700000000) + 1,
                                        at(INT32_MAX) - 1,
                                        at(INT32_MAX),
                                        at(INT32_MAX) + kSecond - 1,
                                        at(INT32_MAX) + kSecond,
                                        at(INT64_C(1) << 40),
                                        UINT64_MAX};
  for (uint64_t bound : bounds) {
    const int64_t latest = LatestRecordTimeNotAfter(bound);
    for (int32_t t : recordTimes) {
      uint64_t converted = 0;
      const bool converts = RecordTimeToFileTime(t, &converted);
      EXPECT_EQ(t <= latest, !converts || converted <= bound) << "record time " << t << ", bound " << bound;
    }
  }
}

// The answer to each time: the newest-written record of the status whose
// time is not later than it, or none when a record time that does not
// convert comes first (newest first).
std::vector<DWORD> NewestNotLater(const Ring& ring, const std::vector<uint64_t>& times, uint8_t status) {
  const uint32_t count = static_cast<uint32_t>(ring.statuses.size());
  std::vector<DWORD> found;
  for (uint64_t time : times) {
    DWORD answer = kNoRecord;
    for (uint32_t age = count; age-- > 0;) {
      const uint32_t slot = (ring.next + age) % count;
      if (ring.statuses[slot] != status) continue;
      uint64_t t;
      if (!RecordTimeToFileTime(ring.times[slot], &t)) break;
      if (t <= time) {
        answer = slot;
        break;
      }
    }
    found.push_back(answer);
  }
  return found;
}

TEST_F(RingFiles, ReadAtTimesWalkAnswersTheNewestRecordNotLater) {
  std::mt19937 random(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  constexpr uint64_t kSecond = 10000000ull;
  constexpr uint64_t kEpoch = QRK_FILETIME_OF_1970;
  for (int n = 0; n < 400; ++n) {
    const Ring ring = RandomRing(random);
    SCOPED_TRACE(Describe(ring));
    const std::string path = Next();
    ASSERT_NO_FATAL_FAILURE(WriteRing(path, ring));
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
    // Whole and half seconds around the ring's times, before 1970 and far
    // beyond the last time a record can hold, in any order with repeats.
    std::vector<uint64_t> times;
    const int wanted = pick(1, 8);
    for (int i = 0; i < wanted; ++i) {
      const int kind = pick(0, 9);
      if (kind == 0) {
        times.push_back(static_cast<uint64_t>(pick(0, 3)) * kSecond);
      } else if (kind == 1) {
        times.push_back(UINT64_MAX - static_cast<uint64_t>(pick(0, 1)));
      } else {
        times.push_back(kEpoch + static_cast<uint64_t>(pick(0, 60)) * kSecond / 2 - static_cast<uint64_t>(pick(0, 1)));
      }
    }
    for (uint8_t status : kStatuses) {
      SCOPED_TRACE("status " + std::to_string(status));
      std::vector<DWORD> found(times.size(), 0);
      ASSERT_EQ(LocateAtOrBefore(file, times.data(), static_cast<DWORD>(times.size()), status, found.data()), S_OK);
      EXPECT_EQ(found, NewestNotLater(ring, times, status));
    }
  }
}

}  // namespace
}  // namespace qrkhda
