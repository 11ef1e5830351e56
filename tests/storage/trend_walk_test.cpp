// The ring walks of CQRVSTrendFileAccess over small files written byte by
// byte: the newest record of a status, the step to the next newer or older
// one, the oldest one, and the walk's ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "QRVSvrCmn.h"
#include "trend_test_files.h"

namespace {

using trendtest::TempDir;

// writeOrder begins at nextRecord and runs upwards round the ring: nextRecord 2 of 5 slots gives
// 2, 3, 4, 0, 1. It is spelled out by hand so that the expected results don't repeat the ring
// arithmetic under test. Empty slots are listed too.
struct RingCase {
  const char* name;
  uint32_t nextRecord;
  std::vector<uint8_t> statuses;     // status byte of each slot
  std::vector<uint32_t> writeOrder;  // every slot, oldest written first
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

// Built on the first call, so the list is ready whenever the test parameters are generated, and
// the reference stays valid afterwards.
const std::vector<RingCase>& RingCases() {
  static const std::vector<RingCase> cases = {
      {"empty", 0, {0, 0, 0, 0}, {0, 1, 2, 3}},
      {"one_slot", 0, {0x80}, {0}},
      {"partly_filled", 3, {0x80, 0x80, 0x80, 0, 0}, {3, 4, 0, 1, 2}},
      {"just_full_next_0", 0, {0x80, 0x80, 0x80}, {0, 1, 2}},
      {"wrapped_next_in_middle", 2, {0x80, 0x80, 0x80, 0x80, 0x80}, {2, 3, 4, 0, 1}},
      {"wrapped_next_last", 4, {0x80, 0x80, 0x80, 0x80, 0x80}, {4, 0, 1, 2, 3}},
      {"mixed_statuses", 4, {0x80, 1, 0, 0x80, 0x80, 1}, {4, 5, 0, 1, 2, 3}},
      {"only_deleted", 1, {1, 0, 0, 0}, {1, 2, 3, 0}},
      {"newest_deleted_oldest_empty", 2, {0x80, 1, 0, 0x80, 0x80}, {2, 3, 4, 0, 1}},
  };
  return cases;
}

// Keeps the write order, so front() is the oldest record of the status and back() the newest. For
// "mixed_statuses", 0x80 gives 4, 0, 3 and 1 gives 5, 1.
std::vector<uint32_t> SlotsOf(const RingCase& c, uint8_t status) {
  std::vector<uint32_t> out;
  for (uint32_t slot : c.writeOrder) {
    if (c.statuses[slot] == status) out.push_back(slot);
  }
  return out;
}

// The first slot of `status` after `slot` in write order (towards newer
// when forward), from the explicit write order of the case.
std::optional<uint32_t> Neighbour(const RingCase& c, uint32_t slot, bool forward, uint8_t status) {
  // The slot itself may have any status, as only its position counts. In "mixed_statuses", slot 5
  // has status 1, yet its 0x80 neighbours are 0 forwards and 4 backwards.
  const auto at = std::find(c.writeOrder.begin(), c.writeOrder.end(), slot) - c.writeOrder.begin();
  if (forward) {
    for (size_t i = static_cast<size_t>(at) + 1; i < c.writeOrder.size(); ++i) {
      if (c.statuses[c.writeOrder[i]] == status) return c.writeOrder[i];
    }
  } else {
    // The index is signed so that it can fall below zero and end the loop; an unsigned one would
    // wrap to a huge value.
    for (ptrdiff_t i = at - 1; i >= 0; --i) {
      if (c.statuses[c.writeOrder[i]] == status) return c.writeOrder[i];
    }
  }
  // Running off either end of the write order means no neighbour: the search does not go round
  // from newest to oldest.
  return std::nullopt;
}

class RingWalk : public ::testing::TestWithParam<RingCase> {
 protected:
  void SetUp() override {
    const RingCase& c = GetParam();
    path_ = dir_.join("ring");
    trendtest::WriteStatusFile(path_, c.nextRecord, c.statuses);
    // A fatal failure in SetUp keeps the test body from running on a file that is not open.
    ASSERT_EQ(file_.Open(path_.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
  }
  // Declared before file_ and so destroyed after it: the object holding the file open goes before
  // the directory the file lies in.
  TempDir dir_;
  std::string path_;
  CQRVSTrendFileAccess file_;
};

TEST_P(RingWalk, NewestAndOldestOfEachStatus) {
  const RingCase& c = GetParam();
  for (uint8_t status : {kQRVSStatusValid, kQRVSStatusDeleted}) {
    SCOPED_TRACE(static_cast<int>(status));
    const std::vector<uint32_t> slots = SlotsOf(c, status);
    // No ring here has a slot of this number, so a call that reports success without setting its
    // output is noticed.
    DWORD base = 0xDEAD;
    DWORD oldest = 0xDEAD;
    const BOOL haveBase = file_.GetBaseRecordNo(&base, status);
    // With the fifth argument TRUE the call looks for the oldest record itself. Both slot numbers
    // are 0 for every ring, even where the oldest record lies elsewhere, as at slot 2 in
    // "wrapped_next_in_middle".
    const BOOL haveOldest = file_.GetRecordNoforDir(0, 0, TRUE, &oldest, TRUE, status);
    if (slots.empty()) {
      EXPECT_FALSE(haveBase);
      EXPECT_FALSE(haveOldest);
    } else {
      ASSERT_TRUE(haveBase);
      EXPECT_EQ(base, slots.back());
      ASSERT_TRUE(haveOldest);
      EXPECT_EQ(oldest, slots.front());
    }
  }
  // Empty slots belong to no status.
  DWORD slot = 0;
  EXPECT_FALSE(file_.GetBaseRecordNo(&slot, 0));
  EXPECT_FALSE(file_.GetRecordNoforDir(0, 0, TRUE, &slot, TRUE, 0));
}

TEST_P(RingWalk, WholeWalksVisitEveryRecordOnceInWriteOrder) {
  const RingCase& c = GetParam();
  for (uint8_t status : {kQRVSStatusValid, kQRVSStatusDeleted}) {
    SCOPED_TRACE(static_cast<int>(status));
    const std::vector<uint32_t> slots = SlotsOf(c, status);
    if (slots.empty()) continue;

    DWORD base = 0;
    ASSERT_TRUE(file_.GetBaseRecordNo(&base, status));
    std::vector<uint32_t> backward{base};
    // The second argument stays at the slot where the walk began while the first moves on with
    // each result; the walk is over when the call returns FALSE.
    for (DWORD cur = base, next = 0; file_.GetRecordNoforDir(cur, base, FALSE, &next, FALSE, status);
         cur = next) {
      backward.push_back(next);
      // A walk has at most one entry per slot. Without this bound, one that kept circling would
      // hang the test instead of failing it.
      ASSERT_LE(backward.size(), c.statuses.size()) << "walk does not end";
    }
    // The slots are listed oldest first, so a walk towards older records must give them in
    // reverse.
    std::vector<uint32_t> expected(slots.rbegin(), slots.rend());
    EXPECT_EQ(backward, expected);

    DWORD oldest = 0;
    ASSERT_TRUE(file_.GetRecordNoforDir(0, 0, TRUE, &oldest, TRUE, status));
    std::vector<uint32_t> forward{oldest};
    for (DWORD cur = oldest, next = 0;
         file_.GetRecordNoforDir(cur, oldest, TRUE, &next, FALSE, status); cur = next) {
      forward.push_back(next);
      ASSERT_LE(forward.size(), c.statuses.size()) << "walk does not end";
    }
    EXPECT_EQ(forward, slots);
  }
}

// Steps also start from empty slots and from slots of the other status, which whole walks never
// stand on. The current slot is passed as the start as well, so the start cannot cut a step short.
TEST_P(RingWalk, OneStepFromEverySlotBothWays) {
  const RingCase& c = GetParam();
  for (uint8_t status : {kQRVSStatusValid, kQRVSStatusDeleted}) {
    for (uint32_t slot = 0; slot < c.statuses.size(); ++slot) {
      for (bool forward : {true, false}) {
        SCOPED_TRACE("status " + std::to_string(status) + " slot " + std::to_string(slot) +
                     (forward ? " forward" : " backward"));
        const std::optional<uint32_t> expected = Neighbour(c, slot, forward, status);
        DWORD next = 0xDEAD;
        const BOOL found = file_.GetRecordNoforDir(slot, slot, forward, &next, FALSE, status);
        ASSERT_EQ(found != FALSE, expected.has_value());
        // The output is compared only after a hit; what it holds after a failed step is not laid
        // down here.
        if (expected) {
          EXPECT_EQ(next, *expected);
        }
      }
    }
  }
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RingWalk, ::testing::ValuesIn(RingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Opening is left to each test, since they need different rings and access rights, and one needs
// an object with nothing open.
class WalkEnds : public ::testing::Test {
 protected:
  TempDir dir_;
  CQRVSTrendFileAccess file_;
};

// Ring of 5 slots, nextRecord 2: write order 2, 3, 4, 0, 1.
TEST_F(WalkEnds, NeverComesBackRoundToWhereTheWalkBegan) {
  const std::string path = dir_.join("t");
  trendtest::WriteStatusFile(path, 2, {0x80, 0x80, 0x80, 0x80, 0x80});
  ASSERT_EQ(file_.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
  DWORD next = 0xDEAD;
  // The newest slot has no newer one and the walk does not wrap to the oldest.
  EXPECT_FALSE(file_.GetRecordNoforDir(1, 1, TRUE, &next, FALSE, 0x80));
  // Having begun at slot 3 makes no difference: slot 1 is still the newest, and slot 2 after it is
  // the oldest.
  EXPECT_FALSE(file_.GetRecordNoforDir(1, 3, TRUE, &next, FALSE, 0x80));
  // The oldest slot has no older one.
  EXPECT_FALSE(file_.GetRecordNoforDir(2, 2, FALSE, &next, FALSE, 0x80));
  // A walk that turned round stops before reaching its start again.
  ASSERT_TRUE(file_.GetRecordNoforDir(0, 3, FALSE, &next, FALSE, 0x80));
  EXPECT_EQ(next, 4u);
  // The next older slot is 3, where the walk began, so it ends there although slot 3 holds a
  // matching record. The line below is the same forwards, from 3 to a start at 4.
  EXPECT_FALSE(file_.GetRecordNoforDir(4, 3, FALSE, &next, FALSE, 0x80));
  EXPECT_FALSE(file_.GetRecordNoforDir(3, 4, TRUE, &next, FALSE, 0x80));
  ASSERT_TRUE(file_.GetRecordNoforDir(3, 1, TRUE, &next, FALSE, 0x80));
  EXPECT_EQ(next, 4u);
}

TEST_F(WalkEnds, RefusesBadArgumentsAndClosedFile) {
  DWORD next = 0;
  EXPECT_FALSE(file_.GetBaseRecordNo(&next, 0x80));  // nothing open
  EXPECT_FALSE(file_.GetRecordNoforDir(0, 0, TRUE, &next, TRUE, 0x80));
  const std::string path = dir_.join("t");
  trendtest::WriteStatusFile(path, 1, {0x80, 0x80, 0x80});
  ASSERT_EQ(file_.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
  // The ring holds matching records, so only the null output can make this fail.
  EXPECT_FALSE(file_.GetBaseRecordNo(nullptr, 0x80));
  EXPECT_FALSE(file_.GetRecordNoforDir(0, 0, TRUE, nullptr, FALSE, 0x80));
  EXPECT_FALSE(file_.GetRecordNoforDir(3, 3, FALSE, &next, FALSE, 0x80));  // no slot 3
  // One more than this number wraps to 0, a real slot, so the range has to be checked before
  // stepping.
  EXPECT_FALSE(file_.GetRecordNoforDir(0xFFFFFFFFu, 0, TRUE, &next, FALSE, 0x80));
}

// Records appended through the class, round the ring twice and more: the
// walks give exactly the last recordCount appends, in order.
TEST_F(WalkEnds, AppendsWrappingSeveralTimes) {
  const std::string path = dir_.join("t");
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_I4, 4, 7), S_OK);
  ASSERT_EQ(file_.Open(path.c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting, 0),
            S_OK);
  tagQRVSTrFileDataRecVal rec{};
  rec.status = kQRVSStatusValid;
  for (int i = 1; i <= 17; ++i) {
    // The time identifies the append: number i goes to slot (i - 1) % 7, so number 8 is the first
    // to overwrite an older record.
    rec.recordTime = i;
    ASSERT_EQ(file_.AppendRecord(&rec), S_OK);
  }
  auto timeOf = [&](DWORD r) {
    tagQRVSTrFileDataRecVal out{};
    EXPECT_EQ(file_.ReadRecord(r, &out), S_OK);
    return out.recordTime;
  };
  DWORD base = 0;
  ASSERT_TRUE(file_.GetBaseRecordNo(&base, 0x80));
  // The 17th append went to slot 16 % 7 = 2. The seven slots then hold times 11 to 17, with 11 in
  // slot 3.
  EXPECT_EQ(base, 16u % 7);
  std::vector<int> newestFirst{timeOf(base)};
  for (DWORD cur = base, next = 0; file_.GetRecordNoforDir(cur, base, FALSE, &next, FALSE, 0x80);
       cur = next) {
    newestFirst.push_back(timeOf(next));
  }
  EXPECT_EQ(newestFirst, (std::vector<int>{17, 16, 15, 14, 13, 12, 11}));
  DWORD oldest = 0;
  ASSERT_TRUE(file_.GetRecordNoforDir(0, 0, TRUE, &oldest, TRUE, 0x80));
  EXPECT_EQ(timeOf(oldest), 11);
}

// A delete walk marks each record as it passes it; the next step still goes
// on from the marked slot.
TEST_F(WalkEnds, StepsOnFromARecordWhoseStatusChanged) {
  const std::string path = dir_.join("t");
  trendtest::WriteStatusFile(path, 3, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
  ASSERT_EQ(file_.Open(path.c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting, 0),
            S_OK);
  // Slot 4 is the second oldest, so the walk towards newer records must leave slot 3 untouched.
  DWORD cur = 4;  // write order 3 4 5 0 1 2
  std::vector<DWORD> marked;
  do {
    // Changes the status in place before stepping, so the search for 0x80 starts from a slot that
    // no longer has it. This also needs the file open for writing.
    file_.RecordAt(cur)[kQRVSTrRecStatus] = kQRVSStatusDeleted;
    marked.push_back(cur);
  } while (file_.GetRecordNoforDir(cur, 4, TRUE, &cur, FALSE, 0x80));
  // The walk ends at slot 2, the newest, and does not go round to slot 3, which is still valid.
  EXPECT_EQ(marked, (std::vector<DWORD>{4, 5, 0, 1, 2}));
  DWORD r = 0;
  ASSERT_TRUE(file_.GetBaseRecordNo(&r, kQRVSStatusDeleted));
  EXPECT_EQ(r, 2u);
  ASSERT_TRUE(file_.GetBaseRecordNo(&r, kQRVSStatusValid));
  // Slot 3 is the only valid record left, so it is now the newest valid one although it is the
  // oldest in the ring.
  EXPECT_EQ(r, 3u);
}

}  // namespace
