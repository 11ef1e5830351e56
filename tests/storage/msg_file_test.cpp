// The message file: creation and opening, range reads in both directions,
// readMode and recordKind, replace and deletes, the two rings, files that
// do not hold together.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "msg_test_files.h"
#include "windows_skip.h"

namespace {

using msgtest::Append;
using msgtest::FileTimeOfSeconds;
using msgtest::kRead;
using msgtest::kReadWrite;
using msgtest::Msg;
using msgtest::ReadRange;
using msgtest::Store;
using msgtest::Text;
using qrktest::W;
using msgtest::ZeroTime;
using msgtest::AllOnes;

// A message that was replaced or deleted keeps its entry and is read back under kModified, while
// kCurrent passes over it. The tests below therefore check both kinds after a change, since the
// old version must move from one to the other and not vanish.
constexpr BYTE kCurrent = kQRVSMsgKindCurrent;
constexpr BYTE kModified = kQRVSMsgKindModified;
// The mode matters when the caller's limit stops a read early: kOne answers S_OK, while kBoth and
// kBothCount answer kQRVSMoreRecords. Tests that don't care about it pass kBoth with a limit above
// the number of messages.
constexpr DWORD kBoth = static_cast<DWORD>(QRVSMsgReadMode::kBothBounds);
constexpr DWORD kOne = static_cast<DWORD>(QRVSMsgReadMode::kOneBound);
constexpr DWORD kBothCount = static_cast<DWORD>(QRVSMsgReadMode::kBothBoundsCount);

// Widens each char to one code unit without converting, so it suits ASCII literals alone. A text
// with multi-byte characters has to go through W(u"...") to come out right.
Text T(const char* s) { return Text(s, s + std::char_traits<char>::length(s)); }

// A store with messages at the given times, texts "m<time>", quality time+1.
struct Filled {
  // Owns the directory and file, so a Filled has to outlive each object opened on store.base.
  Store store;
  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // does not allow. The writer is closed before the constructor ends; its exclusive lock would
  // otherwise stand in the way of the object the test opens next.
  explicit Filled(const std::vector<int32_t>& times, DWORD entries = 64) {
    EXPECT_EQ(store.Create(entries), S_OK);
    CQRVSMsgFileAccess f;
    EXPECT_EQ(f.CreateOpen(store.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
    // The order of the vector is the order of writing, so a repeated time such as {10, 20, 20, 30}
    // makes two messages of equal time whose write order is known.
    for (int32_t t : times) {
      EXPECT_EQ(Append(f, t, T(("m" + std::to_string(t)).c_str()), static_cast<DWORD>(t + 1)), S_OK);
    }
    EXPECT_EQ(f.Close(), S_OK);
  }
};

// The message Filled stores for time t, so the two formulas must change together. M(20) is time
// 20, quality 21, text "m20".
Msg M(int32_t t) { return Msg{t, static_cast<DWORD>(t + 1), T(("m" + std::to_string(t)).c_str())}; }

// Reduces a result to its times, for tests about which messages come back and in what order.
std::vector<int64_t> Times(const std::vector<Msg>& msgs) {
  std::vector<int64_t> out;
  for (const Msg& m : msgs) out.push_back(m.time);
  return out;
}

// ---- Opening -------------------------------------------------------------------------

TEST(MsgFileOpen, ArgumentsAndMissingFiles) {
  // All calls go to one object that no call manages to open. Each refusal must leave it closed, or
  // the checks at the end, on the invalid handle and the empty name, would fail.
  Store s;
  CQRVSMsgFileAccess f(0x02000000);
  // The arguments are judged before the disk is looked at: there is no Message directory yet, and
  // still these calls answer kQRVSBadArgument and not kQRVSPathNotFound.
  EXPECT_EQ(f.CreateOpen(nullptr, kRead, kQRVSOpenExisting), kQRVSBadArgument);
  EXPECT_EQ(f.CreateOpen("", kRead, kQRVSOpenExisting), kQRVSBadArgument);
  EXPECT_EQ(f.CreateOpen(s.base.c_str(), kQRVSGenericWrite, kQRVSOpenExisting), kQRVSBadArgument);
  EXPECT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSCreateNew), kQRVSBadArgument);
  EXPECT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenAlways), kQRVSBadArgument)
      << "only a writer may create";
  EXPECT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), kQRVSPathNotFound)
      << "no Message directory yet";
  EXPECT_EQ(f.CreateOpen((s.base + "/nothing").c_str(), kRead, kQRVSOpenExisting), kQRVSPathNotFound);
  // The range itself is valid here, so the answer comes from the object having no open file. Close
  // on such an object is no error, and FileName gives an empty string, not a null pointer.
  EXPECT_EQ(f.SetTimeRange(ZeroTime(), AllOnes(), TRUE), kQRVSInvalidHandle);
  EXPECT_EQ(f.Close(), S_OK);
  EXPECT_STREQ(f.FileName(), "");
}

TEST(MsgFileOpen, OpenAlwaysMakesTheDefaultShapeOnce) {
  // The block destroys the first object before the second one opens. Both want write access, and a
  // writer's lock excludes other objects.
  Store s;
  {
    CQRVSMsgFileAccess f;
    ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenAlways), S_OK);
    EXPECT_EQ(f.EntryCount(), kQRVSMsgDefaultEntries);
    EXPECT_EQ(f.TextAreaSize(), kQRVSMsgDefaultTextAreaSize);
    EXPECT_EQ(std::string(f.FileName()), s.path);
    ASSERT_EQ(Append(f, 100, T("kept")), S_OK);
    EXPECT_EQ(f.Close(), S_OK);
  }
  CQRVSMsgFileAccess f;
  // The trailing slashes must lead to the same file. If they gave another path, kQRVSOpenAlways
  // would make a new empty file there and the message "kept" would be missing.
  ASSERT_EQ(f.CreateOpen((s.base + "//").c_str(), kReadWrite, kQRVSOpenAlways), S_OK);
  HRESULT code;
  EXPECT_EQ(ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code),
            (std::vector<Msg>{{100, 192, T("kept")}}))
      << "an existing file is opened, not made again";
}

TEST(MsgFileCreate, ShapeLimitsAndNoReplace) {
  Store s;
  // Each case breaks one rule alone. The minimum less 2 and the maximum plus 2 are still even, so
  // it is the limit that refuses them, and the minimum plus 1 is large enough, so it is the odd
  // size.
  struct Case {
    const char* name;
    DWORD entries;
    DWORD area;
    HRESULT expected;
  } cases[] = {
      {"no_entries", 0, kQRVSMsgMinTextAreaSize, kQRVSBadArgument},
      {"too_many_entries", kQRVSMsgMaxEntries + 1, kQRVSMsgMinTextAreaSize, kQRVSBadArgument},
      {"area_too_small", 1, kQRVSMsgMinTextAreaSize - 2, kQRVSBadArgument},
      {"area_odd", 1, kQRVSMsgMinTextAreaSize + 1, kQRVSBadArgument},
      {"area_too_large", 1, kQRVSMsgMaxTextAreaSize + 2, kQRVSBadArgument},
      {"smallest", 1, kQRVSMsgMinTextAreaSize, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file name for each case, so that no case can meet a file left by another and answer
    // kQRVSFileExists.
    const std::string path = s.dir.join(c.name);
    EXPECT_EQ(QRVSCreateMsgFile(path.c_str(), c.entries, c.area), c.expected);
  }
  ASSERT_EQ(s.Create(4), S_OK);
  const auto before = msgtest::ReadBytes(s.path);
  // The second call asks for 8 entries where the file has 4. The unchanged bytes show that the
  // refusal comes before anything is resized or cleared.
  EXPECT_EQ(s.Create(8), kQRVSFileExists);
  EXPECT_EQ(msgtest::ReadBytes(s.path), before);
  // The file is the head of 64 bytes, 32 bytes for each entry and the text area, with nothing
  // between or after: 64 + 4 * 32 = 192 bytes before the texts.
  EXPECT_EQ(before.size(), 64u + 4 * 32 + kQRVSMsgMinTextAreaSize);
  EXPECT_EQ(QRVSCreateMsgFile(nullptr, 1, kQRVSMsgMinTextAreaSize), kQRVSBadArgument);
  // MAX_PATH characters leave no room for the terminating zero in a buffer of MAX_PATH.
  EXPECT_EQ(QRVSCreateMsgFile(std::string(MAX_PATH, 'a').c_str(), 1, kQRVSMsgMinTextAreaSize),
            kQRVSNameTooLong);
}

TEST(MsgFilePath, BelowTheBasePath) {
  char path[MAX_PATH];
  // All trailing slashes are dropped before the fixed part is added, so "//" does not end up
  // inside the path.
  ASSERT_EQ(QRVSGetMsgFilePath("/data/hist//", path), S_OK);
  EXPECT_STREQ(path, "/data/hist/Message/Messages.dat");
  EXPECT_EQ(QRVSGetMsgFilePath("", path), kQRVSBadArgument);
  // A refused call empties the buffer, which still held the path from the call before. A caller
  // who misses the error code then gets no stale path.
  EXPECT_STREQ(path, "");
  EXPECT_EQ(QRVSGetMsgFilePath(nullptr, path), kQRVSBadArgument);
  EXPECT_EQ(QRVSGetMsgFilePath("/x", nullptr), kQRVSBadArgument);
  // The base fits by itself, but "/Message/Messages.dat" adds 21 characters: MAX_PATH - 20 + 21 is
  // one more than MAX_PATH, before the terminating zero is counted.
  const std::string longBase(MAX_PATH - 20, 'b');
  EXPECT_EQ(QRVSGetMsgFilePath(longBase.c_str(), path), kQRVSNameTooLong);
  EXPECT_STREQ(path, "");
}

// ---- Range reads ---------------------------------------------------------------------

struct RangeCase {
  const char* name;
  // Where reading starts, not the lower bound: a backward case has from above to, as in 35 to 15.
  // The negative values stand for file times that no count of seconds in the table gives, and
  // Bound turns them into those.
  int64_t from;  // -1: the zero time, -2: all ones
  int64_t to;
  bool forward;
  // In the order of reading, so newest first for backward cases. An empty list also means that the
  // call must answer kQRVSNoRecord.
  std::vector<int64_t> expected;
};

// Other values are taken as whole seconds, so 0 here is an ordinary time and differs from the zero
// time of -1, which a backward range uses as its open end.
FILETIME Bound(int64_t v) {
  if (v == -1) return ZeroTime();
  if (v == -2) return AllOnes();
  return FileTimeOfSeconds(v);
}

TEST(MsgFileRead, RangesInBothDirections) {
  // With messages at 10, 20, 30 and 40, the bounds 15 and 35 fall between messages and give 20 and
  // 30, while 20 and 40 fall on messages and include both. A forward range from 35 to 15 is empty;
  // its bounds are not swapped.
  Filled f({10, 20, 30, 40});
  const RangeCase cases[] = {
      {"forward_inside", 15, 35, true, {20, 30}},
      {"forward_bounds_inclusive", 20, 40, true, {20, 30, 40}},
      {"forward_to_the_end", 25, -2, true, {30, 40}},
      {"forward_from_before_all", 0, 100, true, {10, 20, 30, 40}},
      {"forward_after_all", 45, 50, true, {}},
      {"forward_from_after_to", 35, 15, true, {}},
      {"backward_inside", 35, 15, false, {30, 20}},
      {"backward_bounds_inclusive", 40, 20, false, {40, 30, 20}},
      {"backward_to_the_start", 35, -1, false, {30, 20, 10}},
      {"backward_before_all", 5, -1, false, {}},
      {"one_time", 20, 20, true, {20}},
      {"zero_range", -1, -1, true, {}},
  };
  // One object serves all cases, so a range or position left over from one case would show up in
  // the next.
  CQRVSMsgFileAccess file;
  ASSERT_EQ(file.CreateOpen(f.store.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    HRESULT code;
    const auto got = ReadRange(file, Bound(c.from), Bound(c.to), c.forward, 10, kCurrent, kBoth, code);
    EXPECT_EQ(Times(got), c.expected);
    EXPECT_EQ(code, c.expected.empty() ? kQRVSNoRecord : S_OK);
    if (!got.empty()) {
      // The first message is compared with its quality and text as well; the others are compared
      // by time.
      EXPECT_EQ(got.front(), M(static_cast<int32_t>(c.expected.front())));
    }
  }
}

TEST(MsgFileRead, CountAndReadMode) {
  // Five messages against limits around that number. With a limit of 5 the read must find out that
  // nothing is left before it may answer S_OK, and with 3 the three messages are handed over along
  // with kQRVSMoreRecords.
  Filled f({10, 20, 30, 40, 50});
  struct Case {
    const char* name;
    DWORD max;
    DWORD mode;
    HRESULT code;
    size_t count;
  } cases[] = {
      {"one_bound_stops_quietly", 3, kOne, S_OK, 3},
      {"both_bounds_more_data", 3, kBoth, kQRVSMoreRecords, 3},
      {"both_bounds_count_more_data", 3, kBothCount, kQRVSMoreRecords, 3},
      {"limit_equal_to_what_is_there", 5, kBothCount, S_OK, 5},
      {"limit_one_more", 6, kBoth, S_OK, 5},
      {"limit_zero", 0, kBoth, kQRVSMoreRecords, 0},
      {"limit_zero_one_bound", 0, kOne, S_OK, 0},
  };
  CQRVSMsgFileAccess file;
  ASSERT_EQ(file.CreateOpen(f.store.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HRESULT code;
    const auto got = ReadRange(file, FileTimeOfSeconds(0), AllOnes(), true, c.max, kCurrent, c.mode, code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(got.size(), c.count);
  }
  HRESULT code;
  // An empty range differs from a limit that stops the read: kOne gave S_OK with no messages at
  // limit 0 above, but here, where nothing matches, it is kQRVSNoRecord.
  EXPECT_TRUE(ReadRange(file, FileTimeOfSeconds(60), AllOnes(), true, 3, kCurrent, kOne, code).empty());
  EXPECT_EQ(code, kQRVSNoRecord) << "nothing in the range";
}

TEST(MsgFileRead, ArgumentsRefused) {
  Filled f({10});
  CQRVSMsgFileAccess file;
  ASSERT_EQ(file.CreateOpen(f.store.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  FILETIME t[2];
  DWORD q[2];
  VARIANT v[2];
  // Starts at a value that is not zero, so the check below sees that a refused read resets the
  // count. A caller who loops up to n then touches none of the arrays, which are not initialised
  // here.
  DWORD n = 7;
  EXPECT_EQ(file.ReadAtTimeRange(2, kCurrent, kBoth, &n, t, q, v), kQRVSBadArgument) << "no range";
  EXPECT_EQ(n, 0u);
  // From here on a range is selected, so each refusal below comes from the argument under test and
  // not from the lack of a range.
  ASSERT_EQ(file.SetTimeRange(ZeroTime(), AllOnes(), TRUE), S_OK);
  EXPECT_EQ(file.ReadAtTimeRange(2, 2, kBoth, &n, t, q, v), kQRVSBadArgument) << "kind 2";
  EXPECT_EQ(file.ReadAtTimeRange(2, kCurrent, 3, &n, t, q, v), kQRVSBadArgument) << "mode 3";
  EXPECT_EQ(file.ReadAtTimeRange(2, kCurrent, kBoth, nullptr, t, q, v), kQRVSBadArgument);
  EXPECT_EQ(file.ReadAtTimeRange(2, kCurrent, kBoth, &n, t, nullptr, v), kQRVSBadArgument);
  tagQRVSMsgFileDataRec rec{};
  BSTR text = nullptr;
  EXPECT_EQ(file.ReadMessage(0, &rec, &text), kQRVSBadArgument);
  EXPECT_EQ(file.ReadMessage(kCurrent, nullptr, &text), kQRVSBadArgument);
  EXPECT_EQ(file.ReadMessage(kCurrent, &rec, nullptr), kQRVSBadArgument);
  // The refused calls allocated nothing, so there is no string to free.
  EXPECT_EQ(text, nullptr);
}

// Equal times: forward in write order, backward newest written first; the
// read at time (a backward range from t) gives the message at or before t.
TEST(MsgFileRead, EqualTimesAndTheMessageAtOrBeforeATime) {
  Store s;
  ASSERT_EQ(s.Create(16), S_OK);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  // Written as a, b, c, d at times 10, 20, 20, 15. Forward order is by time and then by writing,
  // so d moves before b and the result is "adbc"; backward is the exact reverse, "cbda".
  ASSERT_EQ(Append(f, 10, T("a")), S_OK);
  ASSERT_EQ(Append(f, 20, T("b")), S_OK);
  ASSERT_EQ(Append(f, 20, T("c")), S_OK);
  ASSERT_EQ(Append(f, 15, T("d")), S_OK);  // the clock went back
  HRESULT code;
  auto texts = [](const std::vector<Msg>& m) {
    Text all;
    for (const Msg& x : m) all += x.text;
    return all;
  };
  EXPECT_EQ(texts(ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code)), T("adbc"));
  EXPECT_EQ(texts(ReadRange(f, AllOnes(), ZeroTime(), false, 10, kCurrent, kBoth, code)), T("cbda"));

  struct AtCase {
    int64_t t;
    const char* text;  // nullptr: none
    // At 19 the newest written message not later than that is d at 15, although b and c were
    // written before it. At 9 there is nothing at or before the time.
    int64_t time;
  } cases[] = {{25, "c", 20}, {20, "c", 20}, {19, "d", 15}, {10, "a", 10}, {9, nullptr, 0}};
  for (const AtCase& c : cases) {
    SCOPED_TRACE(c.t);
    // A backward range that starts at t and is open towards the past puts the wanted message
    // first, so a single ReadMessage answers the question.
    ASSERT_EQ(f.SetTimeRange(FileTimeOfSeconds(c.t), ZeroTime(), FALSE), S_OK);
    tagQRVSMsgFileDataRec rec{};
    BSTR text = nullptr;
    const HRESULT hr = f.ReadMessage(kCurrent, &rec, &text);
    if (c.text == nullptr) {
      EXPECT_EQ(hr, kQRVSNoRecord);
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(Text(text), T(c.text));
      EXPECT_EQ(rec.msgTime, c.time);
      // Category 5 and quality 192 are what Append stores when the test names none.
      EXPECT_EQ(rec.msgCategory, 5u);
      EXPECT_EQ(rec.msgQuality, 192u);
      EXPECT_EQ(rec.msgStatus, kQRVSMsgStatusCurrent);
      // Counted in code units, not bytes: a text of one character has length 1 though it takes two
      // bytes in the file.
      EXPECT_EQ(rec.msgTextLength, 1u);
    }
    // Also reached with a null text when nothing was found, which SysFreeString accepts.
    SysFreeString(text);
    f.ReleaseTimeRange();
  }
}

// Many messages of equal times written out of time order: the order among
// equal times is the write order whatever the sort has to move.
TEST(MsgFileRead, EqualTimesKeepWriteOrderInALargeSort) {
  Store s;
  // More entries than the 300 messages, so the ring does not fill and nothing is dropped.
  ASSERT_EQ(s.Create(512), S_OK);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  // The quality holds the write index i. Among equal times it must therefore rise strictly, which
  // a sort that is not stable would break: time 30 has the qualities 0, 3, 6 and so on.
  for (int i = 0; i < 300; ++i) {
    // Times 30, 20, 10, 30, 20, 10, ...: every one a step-back or a repeat.
    ASSERT_EQ(Append(f, 30 - 10 * (i % 3), Text(1, static_cast<char16_t>(0x100 + i)), static_cast<DWORD>(i)),
              S_OK);
  }
  HRESULT code;
  const auto forward = ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 400, kCurrent, kBoth, code);
  ASSERT_EQ(forward.size(), 300u);
  for (size_t k = 1; k < forward.size(); ++k) {
    ASSERT_LE(forward[k - 1].time, forward[k].time);
    if (forward[k - 1].time == forward[k].time) {
      ASSERT_LT(forward[k - 1].quality, forward[k].quality) << "write order among equal times, at " << k;
    }
  }
  const auto backward = ReadRange(f, AllOnes(), ZeroTime(), false, 400, kCurrent, kBoth, code);
  ASSERT_EQ(backward.size(), 300u);
  // Backward must be the mirror of forward, equal times included: backward[0] is forward[299].
  // Sorting by time downwards with a stable sort would leave equal times in write order and fail
  // here.
  for (size_t k = 0; k < backward.size(); ++k) ASSERT_EQ(backward[k], forward[299 - k]);
}

// The search's walk: ReadMessage at the position, NextReadRecNo to move on.
class Walker : public CQRVSMsgFileAccess {
 public:
  using CQRVSMsgFileAccess::NextReadRecNo;
};

TEST(MsgFileRead, WalkWithNextReadRecNoPassesOverOtherKinds) {
  Filled f({10, 20, 30, 40});
  {
    CQRVSMsgFileAccess w;
    ASSERT_EQ(w.CreateOpen(f.store.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
    // The delete marks the message and leaves its entry in place. The block then ends the object,
    // because a delete takes the exclusive lock even on an object opened for reading, and walk
    // could not open beside it.
    ASSERT_EQ(w.DeleteAtTime(FileTimeOfSeconds(20)), S_OK);
  }
  Walker walk;
  ASSERT_EQ(walk.CreateOpen(f.store.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  EXPECT_FALSE(walk.NextReadRecNo()) << "no range selected";
  ASSERT_EQ(walk.SetTimeRange(FileTimeOfSeconds(0), AllOnes(), TRUE), S_OK);
  // The range counts entries of both kinds, so the deleted message at 20 is among the 4 although
  // ReadMessage with kCurrent will not give it.
  EXPECT_EQ(walk.RangeSize(), 4u);
  std::vector<int32_t> seen;
  // The same variable goes into each call and is freed once after the loop, so ReadMessage has to
  // replace or reuse the string it is handed.
  BSTR text = SysAllocString(W(u"").c_str());  // as the search starts: an empty text it owns
  tagQRVSMsgFileDataRec rec{};
  // ReadMessage itself moves the position past entries of the other kind. After 10 the position
  // goes to 20, the next read passes on to 30, and NextReadRecNo continues from there to 40. If
  // the read left the position at 20, the message at 30 would be seen twice.
  do {
    if (walk.ReadMessage(kCurrent, &rec, &text) != S_OK) break;
    seen.push_back(rec.msgTime);
  } while (walk.NextReadRecNo());
  SysFreeString(text);
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 30, 40}));
  EXPECT_FALSE(walk.NextReadRecNo());
  EXPECT_EQ(walk.ReadMessage(kCurrent, &rec, &text), kQRVSNoRecord);
}

// ---- Replace and deletes ---------------------------------------------------------

TEST(MsgFileReplace, OldVersionStaysReadableAsModified) {
  Filled f({10, 20, 30});
  CQRVSMsgFileAccess file;
  ASSERT_EQ(file.CreateOpen(f.store.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  // A range is selected over the very message that is replaced, so the replace has to work while
  // the object holds one.
  ASSERT_EQ(file.SetTimeRange(FileTimeOfSeconds(20), FileTimeOfSeconds(20), FALSE), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(W(u"new twenty").c_str());
  EXPECT_EQ(file.ReplaceMessage(FileTimeOfSeconds(20), 0x40, &v), S_OK);
  file.ReleaseTimeRange();
  HRESULT code;
  // The new text takes the old one's place in time order, between 10 and 30, with the quality
  // given to the call. The old version keeps its own quality 21 and is found under kModified
  // below.
  EXPECT_EQ(ReadRange(file, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code),
            (std::vector<Msg>{M(10), {20, 0x40, T("new twenty")}, M(30)}));
  EXPECT_EQ(ReadRange(file, FileTimeOfSeconds(0), AllOnes(), true, 10, kModified, kBoth, code),
            (std::vector<Msg>{M(20)}));
  // A second replace keeps both earlier versions.
  VariantClear(&v);
  // VariantClear has set the type to empty, so it must be set again before the value is used. A
  // null BSTR counts as a string of length zero and not as a missing value.
  v.vt = VT_BSTR;
  v.bstrVal = nullptr;  // the empty text
  EXPECT_EQ(file.ReplaceMessage(FileTimeOfSeconds(20), 0x41, &v), S_OK);
  EXPECT_EQ(ReadRange(file, FileTimeOfSeconds(20), FileTimeOfSeconds(20), true, 10, kCurrent, kBoth, code),
            (std::vector<Msg>{{20, 0x41, Text()}}));
  // Both earlier versions have time 20, so they come in write order: the original first, then the
  // first replacement.
  EXPECT_EQ(ReadRange(file, FileTimeOfSeconds(20), FileTimeOfSeconds(20), true, 10, kModified, kBoth, code),
            (std::vector<Msg>{M(20), {20, 0x40, T("new twenty")}}));
  EXPECT_EQ(file.Close(), S_OK);
}

TEST(MsgFileReplace, RefusalsWriteNothing) {
  Filled f({10, 20});
  const auto before = msgtest::ReadBytes(f.store.path);
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(W(u"x").c_str());
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 3;
  // One code unit above the limit, the smallest length that must be refused.
  const Text tooLong(kQRVSMsgMaxTextLength + 1, u'y');
  VARIANT longText;
  VariantInit(&longText);
  longText.vt = VT_BSTR;
  longText.bstrVal = SysAllocStringLen(tooLong.data(), static_cast<UINT>(tooLong.size()));
  FILETIME subSecond = FileTimeOfSeconds(20);
  // A FILETIME counts steps of 100 nanoseconds, so this is the smallest possible distance from the
  // message at 20. It must not be rounded down to that second.
  subSecond.dwLowDateTime += 1;
  // Everything but the named fault is valid in each case. With read access, for instance, the time
  // and the text would do for a writer, so access alone explains the answer.
  struct Case {
    const char* name;
    DWORD access;
    FILETIME time;
    const VARIANT* value;
    HRESULT expected;
  } cases[] = {
      {"no_message_at_the_time", kReadWrite, FileTimeOfSeconds(15), &text, kQRVSNoRecord},
      {"between_seconds", kReadWrite, subSecond, &text, kQRVSNoRecord},
      {"not_a_string", kReadWrite, FileTimeOfSeconds(20), &number, kQRVSBadArgument},
      {"null_value", kReadWrite, FileTimeOfSeconds(20), nullptr, kQRVSBadArgument},
      {"too_long", kReadWrite, FileTimeOfSeconds(20), &longText, kQRVSBadArgument},
      {"read_access", kRead, FileTimeOfSeconds(20), &text, kQRVSAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQRVSMsgFileAccess file;
    ASSERT_EQ(file.CreateOpen(f.store.base.c_str(), c.access, kQRVSOpenExisting), S_OK);
    EXPECT_EQ(file.ReplaceMessage(c.time, 1, c.value), c.expected);
    EXPECT_EQ(file.Close(), S_OK);
    // Compared after Close, so that anything a close might write out counts too.
    EXPECT_EQ(msgtest::ReadBytes(f.store.path), before);
  }
  VariantClear(&text);
  VariantClear(&longText);
}

// The library deletes through an object opened for reading.
TEST(MsgFileDelete, RangeDeleteOnAReadObject) {
  Filled f({10, 20, 30, 40});
  CQRVSMsgFileAccess file;
  ASSERT_EQ(file.CreateOpen(f.store.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  // A backward range, to show that the direction does not matter for a delete: 35 down to 15
  // covers the messages at 20 and 30.
  ASSERT_EQ(file.SetTimeRange(FileTimeOfSeconds(35), FileTimeOfSeconds(15), FALSE), S_OK);
  EXPECT_EQ(file.DeleteAtTimeRange(), S_OK);
  // The range is still selected and still covers both entries, but neither is current any more.
  // That is kQRVSNoRecord, while the call without a range below is kQRVSBadArgument.
  EXPECT_EQ(file.DeleteAtTimeRange(), kQRVSNoRecord) << "already deleted";
  file.ReleaseTimeRange();
  EXPECT_EQ(file.DeleteAtTimeRange(), kQRVSBadArgument) << "no range";
  // Needed before the reader opens, since the delete left this object holding the exclusive lock.
  EXPECT_EQ(file.Close(), S_OK);

  CQRVSMsgFileAccess reader;
  ASSERT_EQ(reader.CreateOpen(f.store.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  HRESULT code;
  EXPECT_EQ(ReadRange(reader, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code),
            (std::vector<Msg>{M(10), M(40)}));
  EXPECT_EQ(ReadRange(reader, FileTimeOfSeconds(0), AllOnes(), true, 10, kModified, kBoth, code),
            (std::vector<Msg>{M(20), M(30)}));
}

TEST(MsgFileDelete, AtTimeDeletesEveryMessageOfThatSecond) {
  Filled f({10, 20, 20, 30});
  CQRVSMsgFileAccess file;
  ASSERT_EQ(file.CreateOpen(f.store.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  FILETIME between = FileTimeOfSeconds(20);
  // Adds 5,000 steps of 100 nanoseconds, half a millisecond. The time then lies between two
  // seconds and matches no message.
  between.dwLowDateTime += 5000;
  EXPECT_EQ(file.DeleteAtTime(between), kQRVSNoRecord);
  EXPECT_EQ(file.DeleteAtTime(FileTimeOfSeconds(25)), kQRVSNoRecord);
  // No range is selected; the call finds the messages by time itself and marks both of those at
  // 20, not just the first.
  EXPECT_EQ(file.DeleteAtTime(FileTimeOfSeconds(20)), S_OK);
  HRESULT code;
  EXPECT_EQ(Times(ReadRange(file, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code)),
            (std::vector<int64_t>{10, 30}));
  EXPECT_EQ(Times(ReadRange(file, FileTimeOfSeconds(0), AllOnes(), true, 10, kModified, kBoth, code)),
            (std::vector<int64_t>{20, 20}));
  // The delete opened the file for writing: the object may now append.
  EXPECT_EQ(Append(file, 50, T("after")), S_OK);
  EXPECT_EQ(file.Close(), S_OK);
}

// ---- The rings ---------------------------------------------------------------------

TEST(MsgFileRing, FullEntryRingDropsTheOldest) {
  Store s;
  // Four entries for ten messages. Each append after the fourth takes the entry of the oldest, so
  // 10 to 60 are gone and 70 to 100 remain.
  ASSERT_EQ(s.Create(4), S_OK);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  for (int32_t t = 1; t <= 10; ++t) {
    ASSERT_EQ(Append(f, t * 10, T(("m" + std::to_string(t * 10)).c_str()), static_cast<DWORD>(t * 10 + 1)),
              S_OK);
  }
  ASSERT_EQ(f.Close(), S_OK);
  // Opened afresh, so the result comes from what is in the file and not from anything the writer
  // still held.
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  HRESULT code;
  EXPECT_EQ(ReadRange(f, AllOnes(), ZeroTime(), false, 10, kCurrent, kBoth, code),
            (std::vector<Msg>{M(100), M(90), M(80), M(70)}));
}

// Texts that run round the end of the text area come back whole; a long
// text drops the oldest messages whose texts it overwrites, no others.
TEST(MsgFileRing, TextAreaWrapsAndDropsTheOverwritten) {
  Store s;
  // Far more entries than messages, so whatever is dropped here is dropped because of the text
  // area and not because the entry ring is full.
  ASSERT_EQ(s.Create(1000), S_OK);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  // Each text 50,000 code units (100,000 bytes): the area of 262,144 bytes
  // holds two and part of a third, so every third text runs round its end.
  std::vector<Text> texts;
  for (int i = 0; i < 9; ++i) {
    Text t(50000, static_cast<char16_t>(u'A' + i));
    // Different first and last units show a text that is shifted or wrongly joined where it runs
    // round the end, which a text of equal letters would hide.
    t[0] = u'<';
    t.back() = u'>';
    texts.push_back(t);
    ASSERT_EQ(Append(f, 100 + i, t), S_OK);
  }
  HRESULT code;
  auto got = ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 20, kCurrent, kBoth, code);
  // Two texts take 200,000 of the 262,144 bytes and a third would need 300,000, so each append
  // from the third on has to drop the oldest one. The assertion also guards the indexing below.
  ASSERT_EQ(got.size(), 2u) << "two texts of 100,000 bytes fit beside the newest";
  EXPECT_EQ(got[0].text, texts[7]);
  EXPECT_EQ(got[1].text, texts[8]);
  // A short message after them: still two long ones and it.
  ASSERT_EQ(Append(f, 200, T("short")), S_OK);
  // The short text needs 10 bytes and the area has 62,144 to spare beside the two long ones, so
  // nothing may be dropped for it.
  got = ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 20, kCurrent, kBoth, code);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, texts[7]);
  EXPECT_EQ(got[2].text, T("short"));
  EXPECT_EQ(f.Close(), S_OK);
  // As another object finds it.
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  got = ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 20, kCurrent, kBoth, code);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].text, texts[8]);
}

TEST(MsgFileAppend, TextsAndRefusals) {
  Store s;
  ASSERT_EQ(s.Create(8), S_OK);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  // The same record goes into all the appends below, so each accepted message gets time 77,
  // category 0xFFFFFFFF and quality 3.
  tagQRVSMsgFileDataRec rec{};
  rec.msgStatus = 99;  // bytes 0 to 11 are the file's: ignored
  rec.msgEntry = 12345;
  rec.msgTextLength = 999;
  rec.msgTime = 77;
  rec.msgCategory = 0xFFFFFFFF;
  rec.msgQuality = 3;
  EXPECT_EQ(f.AppendMessage(rec, "Tank, high"), S_OK);
  EXPECT_EQ(f.AppendMessage(rec, ""), S_OK);
  EXPECT_EQ(f.AppendMessage(rec, nullptr), kQRVSBadArgument);
  // One byte above the limit is refused and exactly the limit, in the next call, is accepted.
  EXPECT_EQ(f.AppendMessage(rec, std::string(kQRVSMsgMaxTextLength + 1, 'x').c_str()), kQRVSBadArgument);
  EXPECT_EQ(f.AppendMessage(rec, std::string(kQRVSMsgMaxTextLength, 'x').c_str()), S_OK);
  // The length is given explicitly because the text has a zero in the middle. AppendMessageText
  // takes a counted text and must keep all three units, where a zero-terminated read would stop
  // after "a".
  const Text withNul = W(std::u16string_view(u"a\0b", 3));
  EXPECT_EQ(f.AppendMessageText(rec, withNul.data(), 3), S_OK);
  EXPECT_EQ(f.AppendMessageText(rec, nullptr, 1), kQRVSBadArgument);
  HRESULT code;
  const auto got = ReadRange(f, FileTimeOfSeconds(77), FileTimeOfSeconds(77), true, 10, kCurrent, kBoth, code);
  // Seven appends were tried and three refused, so four messages remain. A refused append must not
  // use up an entry or leave a half-written message.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, Text(W(u"Tank, high")));
  EXPECT_EQ(got[1].text, Text());
  EXPECT_EQ(got[2].text.size(), kQRVSMsgMaxTextLength);
  EXPECT_EQ(got[3].text, withNul);
  ASSERT_EQ(f.SetTimeRange(FileTimeOfSeconds(77), FileTimeOfSeconds(77), TRUE), S_OK);
  tagQRVSMsgFileDataRec back{};
  BSTR text = nullptr;
  // Read as a record because Msg does not carry these fields. The first append got entry 0 and
  // length 10 from the file, in place of the 12345 and 999 that the caller put in.
  ASSERT_EQ(f.ReadMessage(kCurrent, &back, &text), S_OK);
  EXPECT_EQ(back.msgCategory, 0xFFFFFFFFu);
  EXPECT_EQ(back.msgQuality, 3u);
  EXPECT_EQ(back.msgEntry, 0u);
  EXPECT_EQ(back.msgTextLength, 10u);
  SysFreeString(text);
  EXPECT_EQ(f.Close(), S_OK);

  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  EXPECT_EQ(f.AppendMessage(rec, "x"), kQRVSAccessDenied);
}

// The append's text is in the ANSI code page: UTF-8 on Linux.
TEST(MsgFileAppend, AnsiTextIsConverted) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  Store s;
  ASSERT_EQ(s.Create(8), S_OK);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  tagQRVSMsgFileDataRec rec{};
  rec.msgTime = 5;
  // Nine bytes become six code units: the a with umlaut takes two bytes and the euro sign three.
  EXPECT_EQ(f.AppendMessage(rec, "T\xC3\xA4nk \xE2\x82\xAC"), S_OK);
  // A lead byte without its second byte. It is refused and not stored with a replacement
  // character, so a single message is read below.
  EXPECT_EQ(f.AppendMessage(rec, "\xC3"), kQRVSBadArgument) << "does not convert";
  HRESULT code;
  const auto got = ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, Text(W(u"T\u00e4nk \u20ac")));
}

// ---- Files that do not hold together -------------------------------------------------

using msgtest::MsgImage;
using msgtest::Put32;
using msgtest::Put64;
using msgtest::RawEntry;

// Three messages in entries 0..2 of eight, next entry 3.
MsgImage Good() {
  // Text positions are byte offsets in one running stream. Two code units take 4 bytes, so the
  // texts start at 0, 4 and 8 and the stream ends at 12, the number the broken cases below are
  // measured against.
  MsgImage img(8, msgtest::kSmallArea, 3);
  img.Add(0, 0, 10, T("aa"));
  img.Add(1, 4, 20, T("bb"));
  img.Add(2, 8, 30, T("cc"));
  return img;
}

TEST(MsgFileCorrupt, OpenRefusesWhatDoesNotHoldTogether) {
  struct Case {
    const char* name;
    // Offsets in the file: 8 is the version, 12 the entry count, 16 the area size, 20 nextEntry.
    // Entries start at 64, so 64 + 2 * 32 = 128 is entry 2, the newest, with its status at +0,
    // text length at +4 and text position at +8. Opening checks this entry because the end of the
    // text stream follows from it.
    void (*spoil)(std::vector<uint8_t>&);
  } cases[] = {
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
      {"shorter_than_head", [](std::vector<uint8_t>& b) { b.resize(63); }},
      {"one_byte_short", [](std::vector<uint8_t>& b) { b.pop_back(); }},
      {"one_byte_long", [](std::vector<uint8_t>& b) { b.push_back(0); }},
      {"magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"version", [](std::vector<uint8_t>& b) { Put32(b, 8, 2); }},
      {"no_entries", [](std::vector<uint8_t>& b) { Put32(b, 12, 0); }},
      {"more_entries_than_the_size", [](std::vector<uint8_t>& b) { Put32(b, 12, 9); }},
      {"entries_above_the_limit", [](std::vector<uint8_t>& b) { Put32(b, 12, kQRVSMsgMaxEntries + 1); }},
      {"area_odd", [](std::vector<uint8_t>& b) { Put32(b, 16, msgtest::kSmallArea - 1); }},
      {"area_too_small", [](std::vector<uint8_t>& b) { Put32(b, 16, 1024); }},
      {"next_entry_outside", [](std::vector<uint8_t>& b) { Put32(b, 20, 8); }},
      {"newest_status_unknown", [](std::vector<uint8_t>& b) { b[64 + 2 * 32] = 0x80; }},
      {"newest_text_too_long", [](std::vector<uint8_t>& b) { Put32(b, 64 + 2 * 32 + 4, 65536); }},
      {"newest_text_position_absurd",
       [](std::vector<uint8_t>& b) { Put64(b, 64 + 2 * 32 + 8, 0xFFFFFFFFFFFFFF00ull); }},
  };
  Store s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image for each case, so faults do not add up.
    MsgImage img = Good();
    c.spoil(img.bytes);
    std::filesystem::create_directories(s.dir.join("Message"));
    msgtest::WriteBytes(s.path, img.bytes);
    for (DWORD access : {kRead, kReadWrite}) {
      CQRVSMsgFileAccess f;
      EXPECT_EQ(f.CreateOpen(s.base.c_str(), access, kQRVSOpenExisting), kQRVSBadFormat);
      // A refused open must not leave the shape of the bad file in the object.
      EXPECT_EQ(f.EntryCount(), 0u);
    }
  }
  // The unspoiled image reads.
  msgtest::WriteBytes(s.path, Good().bytes);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  HRESULT code;
  EXPECT_EQ(ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code),
            (std::vector<Msg>{{10, 192, T("aa")}, {20, 192, T("bb")}, {30, 192, T("cc")}}));
}

// An entry inside the ring that breaks the rules: the call that meets it
// answers kQRVSBadFormat and reads nothing out of bounds.
TEST(MsgFileCorrupt, BrokenEntriesAreRefusedByTheCallThatMeetsThem) {
  struct Case {
    const char* name;
    // In order: status, text length, text position, time, category, quality. At position 10 a text
    // of 2 units ends at 14, past the stream's end of 12. With the largest position, adding the 4
    // bytes would overflow a signed 64-bit number, so the check must not rest on such a sum.
    RawEntry entry;  // written into entry 1
  } cases[] = {
      {"unknown_status", {0x10, 2, 4, 20, 5, 192}},
      {"text_length_above_the_limit", {1, 70000, 4, 20, 5, 192}},
      {"text_past_the_end_of_the_stream", {1, 2, 10, 20, 5, 192}},
      {"text_far_past_the_end", {1, 2, 0x7FFFFFFFFFFFFFFFull, 20, 5, 192}},
  };
  Store s;
  std::filesystem::create_directories(s.dir.join("Message"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgImage img = Good();
    img.SetEntry(1, c.entry);
    msgtest::WriteBytes(s.path, img.bytes);
    CQRVSMsgFileAccess f;
    // Opening succeeds because entry 1 is not the newest; its fault comes to light when a call
    // goes through the entries.
    ASSERT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
    EXPECT_EQ(f.SetTimeRange(FileTimeOfSeconds(0), AllOnes(), TRUE), kQRVSBadFormat);
    // The message at 30 is sound, yet the delete refuses, since it meets the broken entry while
    // looking for it. Nothing is changed in a file that cannot be trusted as a whole.
    EXPECT_EQ(f.DeleteAtTime(FileTimeOfSeconds(30)), kQRVSBadFormat);
  }
}

// A text the stream has left behind (overwritten) cannot belong to a
// message: writers drop such messages before they overwrite.
TEST(MsgFileCorrupt, TextOutsideTheAreaWindowIsRefused) {
  Store s;
  std::filesystem::create_directories(s.dir.join("Message"));
  const uint64_t area = msgtest::kSmallArea;
  MsgImage img(4, msgtest::kSmallArea, 2);
  // The newest text ends at area + 20 + 12 = area + 32, so the area now holds stream bytes from 32
  // on. This text covers bytes 10 to 16, which have been written over, and reading it would return
  // part of another text.
  img.Add(0, 10, 10, T("old"));             // lies before textEnd - area
  img.Add(1, area + 20, 20, T("newest"));  // textEnd = area + 32
  msgtest::WriteBytes(s.path, img.bytes);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  EXPECT_EQ(f.SetTimeRange(FileTimeOfSeconds(0), AllOnes(), TRUE), kQRVSBadFormat);
}

// A process that died after writing the entry of an append but before
// moving nextEntry: the entry is passed over and the next append takes it.
TEST(MsgFileCrash, AppendCutShortIsPassedOverAndWrittenOver) {
  Store s;
  std::filesystem::create_directories(s.dir.join("Message"));
  MsgImage img = Good();
  // The text would cover bytes 12 to 20, but the stream ends at 12 according to the newest
  // complete entry, number 2. That is how the leftover differs from an old message in a full ring,
  // where nextEntry points at the oldest. It must not make the file count as broken either.
  img.Add(3, 12, 40, T("half"));  // entry 3 = nextEntry, its text past textEnd (12)
  msgtest::WriteBytes(s.path, img.bytes);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  HRESULT code;
  EXPECT_EQ(Times(ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code)),
            (std::vector<int64_t>{10, 20, 30}));
  ASSERT_EQ(Append(f, 50, T("whole")), S_OK);
  // The range from 35 would include the message at 40 if it had survived. Finding 50 alone shows
  // that the new append took entry 3 and its place in the text stream.
  EXPECT_EQ(ReadRange(f, FileTimeOfSeconds(35), AllOnes(), true, 10, kCurrent, kBoth, code),
            (std::vector<Msg>{{50, 192, T("whole")}}));
  EXPECT_EQ(f.Close(), S_OK);
}

// An empty file, and one whose ring has wrapped, written by hand.
TEST(MsgFileRing, HandWrittenWrappedRingReadsInWriteOrder) {
  Store s;
  std::filesystem::create_directories(s.dir.join("Message"));
  // With nextEntry at 1 and all three entries filled, the write order is entry 1, 2, 0. Reading
  // from entry 0 upwards would put "three" first in the ring, though its text lies last in the
  // stream.
  MsgImage img(3, msgtest::kSmallArea, 1);  // oldest is entry 1
  img.Add(1, 0, 10, T("one"));
  img.Add(2, 6, 20, T("two"));
  img.Add(0, 12, 30, T("three"));
  msgtest::WriteBytes(s.path, img.bytes);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  HRESULT code;
  EXPECT_EQ(Times(ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code)),
            (std::vector<int64_t>{10, 20, 30}));
  ASSERT_EQ(Append(f, 40, T("four")), S_OK);  // takes entry 1
  // The ring is full, so the append costs the oldest message, the one at 10.
  EXPECT_EQ(Times(ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code)),
            (std::vector<int64_t>{20, 30, 40}));
  ASSERT_EQ(f.Close(), S_OK);
  const auto bytes = msgtest::ReadBytes(s.path);
  // The append went into entry 1, so nextEntry moved from 1 to 2. The count at offset 24 is 1
  // because the three messages placed by hand did not go through an append.
  EXPECT_EQ(msgtest::Get32(bytes, 20), 2u) << "nextEntry";
  EXPECT_EQ(msgtest::Get32(bytes, 24), 1u) << "appendCount";

  // An image without messages is a valid file: it opens, and a read over all times answers
  // kQRVSNoRecord and not kQRVSBadFormat.
  msgtest::WriteBytes(s.path, MsgImage(3).bytes);
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  EXPECT_TRUE(ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, kBoth, code).empty());
  EXPECT_EQ(code, kQRVSNoRecord);
}

}  // namespace
