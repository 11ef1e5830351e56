// Message reads through the entry points, on a real message file: the
// range reads' argument rules, read modes and limit, the modified read, and
// the read at times with its timestamp rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg_fixture.h"

namespace msgtest {
namespace {

using Texts = std::vector<std::string>;

// A store whose message limit is 4, holding m0..m4 at 10, 20, 30, 40, 50
// seconds.
class MessageRead : public MessageStore {
 protected:
  void SetUp() override {
    // The limit has to be set before the base SetUp, which writes it to the registry file and then
    // starts the historian, and the start is what reads it. Set afterwards, it would leave the
    // reads bound by the default limit of 10000.
    limit_ = 4;
    MessageStore::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check messages
    // would be put into a store that may not exist.
    if (HasFatalFailure()) return;
    PutAt({10, 20, 30, 40, 50});
  }

  // Starts from a null list so that Take can tell whether the call handed a record over. Take also
  // frees the record, so callers get plain copies and own nothing.
  ReadResult Read(int64_t start, int64_t end, DWORD count) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadMessage(Seconds(start), Seconds(end), count, &list);
    return Take(hr, list);
  }
};

struct RangeCase {
  const char* name;
  int64_t start, end;  // seconds, 0 for an absent bound
  DWORD count;
  HRESULT hr;
  Texts texts;  // what comes back (nothing handed over when the code is a failure or the limit's)
};

// The store holds five messages against a limit of 4, so 10 to 50 without a count gives m0 to m3
// and the more-data code. A count is judged by itself, not by what the range holds: 5 for 10 to 40
// is refused although only four messages lie there.
TEST_F(MessageRead, ArgumentsChooseTheModeAndTheLimit) {
  const HRESULT kMore = QRKHDA_S_MORE_DATA;
  const std::vector<RangeCase> cases = {
      {"both bounds absent", 0, 0, 0, E_INVALIDARG, {}},
      {"both bounds absent with a count", 0, 0, 3, E_INVALIDARG, {}},
      {"only the start, count 0", 20, 0, 0, E_INVALIDARG, {}},
      {"only the end, count 0", 0, 40, 0, E_INVALIDARG, {}},
      // One bound: mode 1 stops quietly at the count.
      {"only the start walks forward to the latest", 20, 0, 2, S_OK, {"m1", "m2"}},
      {"only the end walks backward from it", 0, 40, 2, S_OK, {"m3", "m2"}},
      // Both bounds without a count: mode 0, up to the limit, more data told.
      {"both bounds, count 0, more than the limit", 10, 50, 0, kMore, {"m0", "m1", "m2", "m3"}},
      {"both bounds, count 0, within the limit", 20, 40, 0, S_OK, {"m1", "m2", "m3"}},
      // Both bounds and a count: mode 2 tells more data.
      {"both bounds and a count, more remain", 10, 50, 2, kMore, {"m0", "m1"}},
      {"both bounds and a count, all fit", 20, 30, 2, S_OK, {"m1", "m2"}},
      {"count equal to the limit", 10, 40, 4, S_OK, {"m0", "m1", "m2", "m3"}},
      {"count one above the limit", 10, 40, 5, QRKHDA_S_TOO_MANY_VALUES, {}},
      {"start later than the end walks backward", 40, 20, 0, S_OK, {"m3", "m2", "m1"}},
      {"an empty range", 60, 70, 0, QRKHDA_S_NO_DATA, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The flush counter runs on through all the cases, so each case compares the difference its
    // own call makes.
    const int flushesBefore = engine_.flushes;
    const ReadResult r = Read(c.start, c.end, c.count);
    EXPECT_EQ(r.hr, c.hr) << std::hex << r.hr;
    EXPECT_EQ(r.texts, c.texts);
    // Refused calls hand nothing over and never reach the file.
    const bool refused = FAILED(c.hr) || c.hr == QRKHDA_S_TOO_MANY_VALUES;
    // An empty range is not a refusal: it hands over a record with no entries, which the caller
    // still has to free.
    EXPECT_EQ(r.handedOver, !refused);
    EXPECT_EQ(engine_.flushes - flushesBefore, refused ? 0 : 1);
  }
}

// Both bounds are inclusive: m4 at 50 and the new message at 60 both come back, each with the
// quality it was stored with.
TEST_F(MessageRead, EntriesCarryTimeQualityAndText) {
  Put(60, 7, "tank high", 0x40);
  const ReadResult r = Read(50, 60, 0);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.texts, (Texts{"m4", "tank high"}));
  EXPECT_EQ(r.times, (std::vector<int64_t>{50, 60}));
  EXPECT_EQ(r.qualities, (std::vector<DWORD>{kQuality, 0x40}));
}

TEST_F(MessageRead, ResultArraysHaveRoomForTheCapacity) {
  ValueList* list = nullptr;
  // Only m4 at 50 lies after 45, so one of the three entries asked for is filled. The loop below
  // may index up to 2 only because the arrays are sized by the count asked for, not by the count
  // returned.
  ASSERT_EQ(QRKHDAReadMessage(Seconds(45), Seconds(0), 3, &list), S_OK);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 1u);
  // Entries past the count are zero and empty (room for the count of 3).
  for (DWORD i = 1; i < 3; ++i) {
    EXPECT_EQ(ToSeconds(list->timeStamps[i]), 0);
    EXPECT_EQ(list->qualities[i], 0u);
    EXPECT_EQ(list->values[i].vt, VT_EMPTY);
  }
  QRKHDAFreeValueList(list);
}

// Replacing keeps the old text as a modified message and puts the new one at the same time, so "m1
// new" reads back between m0 and m2. Deleting moves m3 from the current messages to the modified
// ones. The inner block ends the file object's life before the library reads.
TEST_F(MessageRead, ModifiedReadReturnsReplacedAndDeletedMessagesOnly) {
  {
    CQRVSMsgFileAccess file;
    ASSERT_EQ(file.CreateOpen(base_.c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting), S_OK);
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(Wide("m1 new").c_str());
    ASSERT_EQ(file.ReplaceMessage(Seconds(20), 0x40, &v), S_OK);
    VariantClear(&v);
    ASSERT_EQ(file.DeleteAtTime(Seconds(40)), S_OK);
  }
  ValueList* list = nullptr;
  const HRESULT hr = QRKHDAReadModifiedMessage(Seconds(10), Seconds(50), 0, &list);
  const ReadResult modified = Take(hr, list);
  EXPECT_EQ(modified.hr, S_OK);
  EXPECT_EQ(modified.texts, (Texts{"m1", "m3"}));
  const ReadResult current = Read(10, 50, 0);
  EXPECT_EQ(current.hr, S_OK);
  EXPECT_EQ(current.texts, (Texts{"m0", "m1 new", "m2", "m4"}));
}

TEST_F(MessageRead, ModifiedReadHasTheSameArgumentRules) {
  ValueList* list = nullptr;
  EXPECT_EQ(QRKHDAReadModifiedMessage(Seconds(0), Seconds(0), 1, &list), E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadModifiedMessage(Seconds(10), Seconds(0), 0, &list), E_INVALIDARG);
  // The limit of 4 applies here too, and the count is refused although nothing has been modified
  // yet.
  EXPECT_EQ(QRKHDAReadModifiedMessage(Seconds(10), Seconds(20), 5, &list), QRKHDA_S_TOO_MANY_VALUES);
  EXPECT_EQ(list, nullptr);
  // Nothing modified yet: no data, with an empty record.
  const HRESULT hr = QRKHDAReadModifiedMessage(Seconds(10), Seconds(50), 4, &list);
  const ReadResult none = Take(hr, list);
  EXPECT_EQ(none.hr, QRKHDA_S_NO_DATA);
  EXPECT_TRUE(none.handedOver);
  EXPECT_TRUE(none.texts.empty());
}

TEST_F(MessageRead, FailuresOfTheFileAreReturnedWithNothingHandedOver) {
  ValueList* list = nullptr;
  EXPECT_EQ(QRKHDAReadMessage(Seconds(10), Seconds(20), 0, nullptr), E_INVALIDARG);
  // Only the file goes and its directory stays, hence the file-not-found code; a missing directory
  // gives kQRVSPathNotFound instead. The null result is tested first, while the file still exists.
  ASSERT_TRUE(std::filesystem::remove(path_));
  EXPECT_EQ(QRKHDAReadMessage(Seconds(10), Seconds(20), 0, &list), kQRVSFileNotFound);
  EXPECT_EQ(QRKHDAReadModifiedMessage(Seconds(10), Seconds(20), 0, &list), kQRVSFileNotFound);
  const FILETIME t = Seconds(20);
  EXPECT_EQ(QRKHDAReadMessageAtTime(1, &t, &list), kQRVSFileNotFound);
  EXPECT_EQ(list, nullptr);
}

TEST_F(MessageRead, TraceNamesAndCodes) {
  struct TraceCase {
    const char* name;
    std::function<HRESULT()> call;
    const char* code;
  };
  ValueList* list = nullptr;
  // One time stands behind the pointer while the call below passes a count of 9, so that case
  // relies on the limit of 4 refusing the count before the times are read.
  const FILETIME t = Seconds(20);
  const TraceCase cases[] = {
      // The range read's trace name is spelt so.
      {"QRKHDAReadMassage", [&] { return QRKHDAReadMessage(Seconds(0), Seconds(0), 1, &list); }, "0x80070057"},
      {"QRKHDAReadModifiedMessage", [&] { return QRKHDAReadModifiedMessage(Seconds(1), Seconds(2), 9, &list); },
       "0x27216003"},
      {"QRKHDAReadMessageAtTime", [&] { return QRKHDAReadMessageAtTime(9, &t, &list); }, "0x27216003"},
  };
  for (const TraceCase& c : cases) {
    // The log already holds the records of the historian's start, so each case looks only at lines
    // added after this point.
    const size_t before = TraceLines().size();
    c.call();
    const std::vector<std::string> lines = TraceLines();
    // One record on entry and one on exit. This must be an ASSERT, since the checks below index
    // both lines.
    ASSERT_EQ(lines.size(), before + 2) << c.name;
    EXPECT_NE(lines[before].find(std::string("lvl=3 HDA OPC I/F -> Access Lib: ") + c.name), std::string::npos)
        << lines[before];
    EXPECT_NE(lines[before + 1].find(std::string("lvl=3 Access Lib -> HDA OPC I/F: ") + c.name + " " + c.code),
              std::string::npos)
        << lines[before + 1];
  }
  EXPECT_EQ(list, nullptr);
}

// ---- Read at times --------------------------------------------------------------

class MessageReadAtTime : public MessageStore {
 protected:
  void SetUp() override {
    // Five is more than the three messages stored, so a request can reach the limit with several
    // times falling on the same message.
    limit_ = 5;
    MessageStore::SetUp();
    if (HasFatalFailure()) return;
    // Each message has its own quality, so the result shows which one was picked even though its
    // timestamp is replaced.
    Put(10, 1, "m0", 0x10);
    Put(20, 1, "m1", 0x20);
    Put(30, 1, "m2", 0x30);
  }
  ReadResult ReadAt(const std::vector<int64_t>& seconds) {
    std::vector<FILETIME> times;
    for (int64_t s : seconds) times.push_back(Seconds(s));
    ValueList* list = nullptr;
    // An empty request passes a null pointer explicitly, because data() of an empty vector may or
    // may not be null.
    const HRESULT hr =
        QRKHDAReadMessageAtTime(static_cast<DWORD>(times.size()), times.empty() ? nullptr : times.data(), &list);
    return Take(hr, list);
  }
};

TEST_F(MessageReadAtTime, EachTimeGetsTheMessageAtOrBeforeItStampedWithThatTime) {
  // The times are deliberately unsorted, and the answers keep their order. 25 falls back to m1 at
  // 20, 5 comes before the first message at 10, 30 matches m2 exactly, and 100 falls back to m2 as
  // the latest.
  const ReadResult r = ReadAt({25, 5, 0, 30, 100});
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_TRUE(r.handedOver);
  EXPECT_EQ(r.texts, (Texts{"m1", "", "", "m2", "m2"}));
  // The time asked for, not the message's; no data has a zero time.
  EXPECT_EQ(r.times, (std::vector<int64_t>{25, 0, 0, 30, 100}));
  EXPECT_EQ(r.qualities, (std::vector<DWORD>{0x20, QRKHDA_QUALITY_NODATA, QRKHDA_QUALITY_NODATA, 0x30, 0x30}));
}

// A null array is accepted when the count is 0; with a count of 2 it is refused, as
// MissingTimesOrResultAreRefused checks.
TEST_F(MessageReadAtTime, NoTimesGiveAnEmptyRecord) {
  const ReadResult r = ReadAt({});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_TRUE(r.handedOver);
  EXPECT_TRUE(r.texts.empty());
}

TEST_F(MessageReadAtTime, CountIsBoundByTheMessageLimit) {
  const int flushesBefore = engine_.flushes;
  const ReadResult above = ReadAt({10, 20, 30, 40, 50, 60});
  EXPECT_EQ(above.hr, QRKHDA_S_TOO_MANY_VALUES);
  EXPECT_FALSE(above.handedOver);
  EXPECT_EQ(engine_.flushes, flushesBefore);  // refused before the file is opened
  const ReadResult equal = ReadAt({10, 20, 30, 40, 50});
  EXPECT_EQ(equal.hr, S_OK);
  // 40 and 50 lie past the last message at 30, so m2 is repeated: each time gets its own entry and
  // duplicates are not merged.
  EXPECT_EQ(equal.texts, (Texts{"m0", "m1", "m2", "m2", "m2"}));
}

TEST_F(MessageReadAtTime, MissingTimesOrResultAreRefused) {
  ValueList* list = nullptr;
  // The count of 2 is within the limit of 5, so the refusal comes from the missing array and not
  // from the limit.
  EXPECT_EQ(QRKHDAReadMessageAtTime(2, nullptr, &list), E_INVALIDARG);
  const FILETIME t = Seconds(10);
  EXPECT_EQ(QRKHDAReadMessageAtTime(1, &t, nullptr), E_INVALIDARG);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
}  // namespace msgtest
