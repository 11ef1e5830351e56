// Annotations of trend items through the four exported entry points, on
// real trend and annotation files in a temporary store.
//
// Two functions of the storage library are replaced by this program, which
// exports its own definitions in front of the library's (link-time
// substitution); each calls the library's own unless a test arms it:
// QRVSTimeTToFileTime (the current time cannot be converted) and
// CQRVSAnnotationAccess::GetBaseTimeRecord (the search answers a given
// code). On Windows a program cannot stand in front of a DLL's exports, so
// there the two tests that arm them are skipped.
#if !defined(_WIN32)
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "library_env.h"
#include "trend_fixture.h"
#include "windows_skip.h"

namespace fake {
// Set just around the call under test and cleared before the checks, because the whole program
// shares it.
std::atomic<bool> failTimeConversion{false};
std::atomic<HRESULT> baseTimeRecordCode{0};  // 0: the real search
}  // namespace fake

#if !defined(_WIN32)

// The program's own definition wins over the shared library's at dynamic linking, so calls from
// inside the library land here as well.
BOOL QRVSTimeTToFileTime(const QRVSTime32* t, FILETIME* ft) {
  if (fake::failTimeConversion) return FALSE;
  using Real = BOOL (*)(const QRVSTime32*, FILETIME*);
  // RTLD_NEXT finds the definition behind this one. The string is the mangled name and encodes the
  // parameter types, so a changed signature needs a new string here. The static keeps the lookup
  // to one per run.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_Z19QRVSTimeTToFileTimePKiP9_FILETIME"));
  // A null here means the mangled name no longer matches the library. Stopping at once is clearer
  // than a call through a null pointer.
  if (real == nullptr) std::abort();
  return real(t, ft);
}

// The record number is left unset when a code is armed, just as the caller sees only the code of a
// failed search.
HRESULT CQRVSAnnotationAccess::GetBaseTimeRecord(const FILETIME* from, const FILETIME* to, BOOL forward,
                                                 DWORD* recordNo) const {
  if (fake::baseTimeRecordCode != 0) return fake::baseTimeRecordCode;
  using Real = HRESULT (*)(const CQRVSAnnotationAccess*, const FILETIME*, const FILETIME*, BOOL, DWORD*);
  // The member function is called through a plain function pointer with `this` as first argument,
  // which fits the calling convention used with these mangled names. The K after _ZN marks the
  // const method, so dropping const changes the name too.
  static const Real real = reinterpret_cast<Real>(
      dlsym(RTLD_NEXT, "_ZNK21CQRVSAnnotationAccess17GetBaseTimeRecordEPK9_FILETIMES2_iPj"));
  if (real == nullptr) std::abort();
  return real(this, from, to, forward, recordNo);
}
#endif  // !_WIN32

// The reason for skipping a test that arms a fake (empty: it can run).
#if defined(_WIN32)
#define QRK_SKIP_WITHOUT_FAKES() \
  GTEST_SKIP() << "needs the storage function replaced in front of the DLL's (not possible on Windows)"
#else
// Expands to a harmless expression so that the semicolon after the macro is valid in both builds.
#define QRK_SKIP_WITHOUT_FAKES() (void)0
#endif

namespace trendtest {
namespace {

using WString = std::basic_string<WCHAR>;
WString W(const std::string& s) { return WString(s.begin(), s.end()); }
// Joins the two halves into one count of 100 ns units, so that arithmetic on the time is possible.
uint64_t FileTimeValueOf(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// All tests share this one store. Files stay behind after a test, which is why tests take new item
// names and, where they plant links, periods of their own.
const std::string& Base() { return LibraryEnvironment::instance->base(); }

// Counts up within the run: ANN0, ANN1 and so on. A test therefore does not meet the files of
// another.
std::string NewItem() {
  static std::atomic<int> next{0};
  return "ANN" + std::to_string(next++);
}

// The 2 selects the annotation file, where 1 selects the trend file of the same item and period.
std::string AnnotationPath(DWORD period, const std::string& item) {
  char path[MAX_PATH];
  EXPECT_EQ(QRVSGetTrFilePath(Base().c_str(), period, 2, item.c_str(), path), 0);
  return path;
}

// Creates a trend file without records. Read and append use the trend file to settle whether the
// item exists and in which period, so its values do not matter here.
void MakeTrend(DWORD period, const std::string& item) { WriteTrendFile(Base(), period, item, VT_R8, 8, 4, {}); }

// Writes annotations (time in seconds, text) straight into the item's file.
void WriteAnnotations(DWORD period, const std::string& item,
                      const std::vector<std::pair<int64_t, std::string>>& annotations) {
  CQRVSAnnotationAccess file;
  // Creates the file if it is missing and needs no trend file, which lets a test set up
  // annotations for an item that has none.
  ASSERT_EQ(file.Open(AnnotationPath(period, item).c_str(), kQRVSGenericWrite, kQRVSOpenAlways, 0), 0);
  for (const auto& [seconds, text] : annotations) {
    // The second time and the user are derived from the first time and the text, so
    // ReadAnnotations can check them without being told. For {10, "a10"} the record holds 10 s, 11
    // s and "user-a10".
    const FILETIME t = Seconds(seconds), second = Seconds(seconds + 1);
    const WString wide = W(text), user = W("user-" + text);
    ASSERT_EQ(file.AppendAnnnotation(&t, wide.c_str(), &second, user.c_str()), 0);
  }
}

std::string Narrow(const WCHAR* w) {
  std::string s;
  for (; w != nullptr && *w != 0; ++w) s += static_cast<char>(*w);
  return s;
}

struct Read {
  HRESULT code;
  // False if the call left the caller's pointer alone. Texts and seconds are then empty, whatever
  // the code says.
  bool handedOver;
  std::vector<std::string> texts;   // in result order
  std::vector<int64_t> seconds;     // first times
};

// ReadAnnotations walks the arrays up to this size, not just up to the count. If the default
// setting changes, this has to change with it, or the check reads past the arrays.
constexpr DWORD kCapacity = 2880;  // the default Trend setting

// Reads and checks the record's shape: the entries past the count are zero.
Read ReadAnnotations(int64_t start, int64_t end, const std::string& item, DWORD period) {
  // A marker address that is compared but not dereferenced. If it is still there after the call,
  // no list was handed over and there is nothing to free.
  AnnotationList* const sentinel = reinterpret_cast<AnnotationList*>(0x5A5A);
  AnnotationList* list = sentinel;
  const WString id = W(item);
  Read r;
  r.code = QRKHDAReadAnnotation(Seconds(start), Seconds(end), id.c_str(), period, &list);
  r.handedOver = list != sentinel;
  if (!r.handedOver) return r;
  EXPECT_LE(list->count, kCapacity);
  for (DWORD i = 0; i < list->count; ++i) {
    r.texts.push_back(Narrow(list->annotations[i]));
    r.seconds.push_back(ToSeconds(list->timeStamps[i]));
    // Holds only for records made by WriteAnnotations. Lists written through the append call have
    // other users and times and are read directly in their tests.
    EXPECT_EQ(Narrow(list->users[i]), "user-" + r.texts.back());
    EXPECT_EQ(ToSeconds(list->annotationTimes[i]), r.seconds.back() + 1);
  }
  for (DWORD i = list->count; i < kCapacity; ++i) {
    const bool zero = list->annotations[i] == nullptr && list->users[i] == nullptr &&
                      list->timeStamps[i].dwLowDateTime == 0 && list->timeStamps[i].dwHighDateTime == 0 &&
                      list->annotationTimes[i].dwLowDateTime == 0 && list->annotationTimes[i].dwHighDateTime == 0;
    if (!zero) {
      ADD_FAILURE() << "entry " << i << " past the count is not zero";
      // One report is enough; without the break a bad tail could give up to 2880 of them.
      break;
    }
  }
  // The texts have been copied into the result by now, so the list can go.
  QRKHDAFreeAnnotationList(list);
  return r;
}

using Texts = std::vector<std::string>;
const std::vector<std::pair<int64_t, std::string>> kFour = {{10, "a10"}, {20, "a20"}, {30, "a30"}, {40, "a40"}};

// Start after end turns the result order round. A time of 0 counts as an absent bound: {0, 25}
// starts at 25 and goes back over 20 and 10, while {25, 0} goes on over 30 and 40.
TEST(ReadAnnotation, RangesInBothDirections) {
  const std::string item = NewItem();
  MakeTrend(1, item);
  WriteAnnotations(1, item, kFour);
  struct Case {
    int64_t start, end;
    Texts expected;
    HRESULT code;
  };
  const Case cases[] = {
      {15, 35, {"a20", "a30"}, 0},
      {35, 15, {"a30", "a20"}, 0},
      {10, 40, {"a10", "a20", "a30", "a40"}, 0},
      {0, 25, {"a20", "a10"}, 0},    // from the end time backwards
      {25, 0, {"a30", "a40"}, 0},    // from the start time on
      {20, 20, {"a20"}, 0},
      {0, 0, {}, QRKHDA_S_NO_DATA},  // accepted; nothing lies at the zero time
      {50, 60, {}, QRKHDA_S_NO_DATA},
      {5, 1, {}, QRKHDA_S_NO_DATA},
  };
  for (const Case& c : cases) {
    // The file lies in period 1 but is asked for with period 0, so each case also runs through the
    // search for the period.
    const Read r = ReadAnnotations(c.start, c.end, item, 0);
    EXPECT_EQ(r.code, c.code) << c.start << ".." << c.end;
    EXPECT_EQ(r.handedOver, c.code == 0) << c.start << ".." << c.end;
    EXPECT_EQ(r.texts, c.expected) << c.start << ".." << c.end;
  }
}

// The list is cut at 2880 entries and still handed over, with a code that differs from plain
// success.
TEST(ReadAnnotation, AtMostTheTrendLimitWithTheMoreDataCode) {
  const std::string item = NewItem();
  MakeTrend(1, item);
  std::vector<std::pair<int64_t, std::string>> many;
  // One annotation more than fits: 2881 of them at 1000 to 3880 s. The end time of 100000 lies
  // beyond the last, so only the limit can drop m2880.
  for (int64_t i = 0; i < kCapacity + 1; ++i) many.emplace_back(1000 + i, "m" + std::to_string(i));
  WriteAnnotations(1, item, many);
  const Read r = ReadAnnotations(1000, 100000, item, 1);
  EXPECT_EQ(r.code, QRKHDA_S_MORE_DATA);
  ASSERT_TRUE(r.handedOver);
  ASSERT_EQ(r.texts.size(), kCapacity);
  EXPECT_EQ(r.texts.front(), "m0");
  EXPECT_EQ(r.texts.back(), "m" + std::to_string(kCapacity - 1));
}

// Three kinds of absence have three codes: no annotation file, no trend file, and no such period.
// None of them hands over a list.
TEST(ReadAnnotation, MissingFiles) {
  const std::string item = NewItem();
  MakeTrend(1, item);
  Read r = ReadAnnotations(10, 20, item, 0);  // a trend file, no annotation file
  EXPECT_EQ(r.code, QRKHDA_S_NO_DATA);
  EXPECT_FALSE(r.handedOver);
  r = ReadAnnotations(10, 20, NewItem(), 0);  // no trend file: the resolution's code
  EXPECT_EQ(r.code, QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_FALSE(r.handedOver);
  // No test creates a file in period 77. A new test must not use it, or this code would change for
  // the tests that follow.
  r = ReadAnnotations(10, 20, item, 77);
  EXPECT_EQ(r.code, QRKHDA_S_PERIOD_NOT_FOUND);
  EXPECT_FALSE(r.handedOver);
  const WString id = W(item);
  EXPECT_EQ(QRKHDAReadAnnotation(Seconds(10), Seconds(20), id.c_str(), 0, nullptr), E_INVALIDARG);
}

// Trend files in periods 1 and 60, annotations only in 60: the read and the
// append go by the trend file (period 1), the deletes by the annotation file.
TEST(Annotations, PeriodIsSettledByTheTrendFileForReadAndAppend) {
  const std::string item = NewItem();
  MakeTrend(1, item);
  MakeTrend(60, item);
  WriteAnnotations(60, item, {{10, "in60"}});
  // Period 0 resolves to 1 through the trend file, and there is no annotation file there. The
  // annotation in 60 is not searched for.
  EXPECT_EQ(ReadAnnotations(5, 50, item, 0).code, QRKHDA_S_NO_DATA);
  EXPECT_EQ(ReadAnnotations(5, 50, item, 60).texts, Texts{"in60"});

  const WString id = W(item);
  // The same period 0 reaches 60 here, because the delete looks for an annotation file and only 60
  // has one.
  EXPECT_EQ(QRKHDADeleteAnnotation(Seconds(5), Seconds(50), id.c_str(), 0), 0);
  EXPECT_EQ(ReadAnnotations(5, 50, item, 60).code, QRKHDA_S_NO_DATA);  // deleted in 60

  // The list holds non-const pointers, although the append takes the list as const. The item name
  // serves as both text and user.
  WCHAR* texts[1] = {const_cast<WCHAR*>(id.c_str())};
  FILETIME seconds[1] = {Seconds(11)};
  WCHAR* users[1] = {const_cast<WCHAR*>(id.c_str())};
  AnnotationList list{1, nullptr, texts, seconds, users};
  ASSERT_FALSE(std::filesystem::exists(AnnotationPath(1, item)));
  EXPECT_EQ(QRKHDAAppendAnnotation(id.c_str(), 0, &list), 0);
  EXPECT_TRUE(std::filesystem::exists(AnnotationPath(1, item)));
  CQRVSAnnotationAccess in60;
  ASSERT_EQ(in60.Open(AnnotationPath(60, item).c_str(), kQRVSGenericRead, kQRVSOpenExisting, 0), 0);
  // A deleted annotation keeps its record and still counts here, though reads skip it. A count of
  // 2 would mean that the append had gone to period 60.
  EXPECT_EQ(in60.RecordCount(), 1u);  // the deleted one only
}

TEST(AppendAnnotation, OneCallSharesOneTimeInWholeSeconds) {
  const std::string item = NewItem();
  MakeTrend(1, item);
  WString a = W("first"), b = W("second"), user = W("op");
  WCHAR* texts[2] = {a.data(), b.data()};
  FILETIME times[2] = {Seconds(500), Seconds(600)};
  // A null user is accepted and reads back as an empty text, whereas a null text makes the append
  // fail.
  WCHAR* users[2] = {user.data(), nullptr};
  FILETIME garbage[2] = {{1, 2}, {3, 4}};
  AnnotationList list{2, garbage, texts, times, users};  // timeStamps is not read
  const WString id = W(item);
  // The stamp is the current time cut to whole seconds, so it lies between these two readings,
  // both included. The read below uses them as its range and finds both annotations without
  // knowing the exact second.
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(QRKHDAAppendAnnotation(id.c_str(), 1, &list), 0);
  const int64_t after = std::time(nullptr);

  AnnotationList* out = nullptr;
  ASSERT_EQ(QRKHDAReadAnnotation(Seconds(before), Seconds(after), id.c_str(), 1, &out), 0);
  ASSERT_EQ(out->count, 2u);
  EXPECT_EQ(Narrow(out->annotations[0]), "first");
  EXPECT_EQ(Narrow(out->annotations[1]), "second");
  EXPECT_EQ(Narrow(out->users[0]), "op");
  EXPECT_EQ(Narrow(out->users[1]), "");
  EXPECT_EQ(ToSeconds(out->annotationTimes[0]), 500);
  EXPECT_EQ(ToSeconds(out->annotationTimes[1]), 600);
  // The clock is taken once per call and not once per annotation, so both halves have to agree
  // exactly.
  EXPECT_EQ(out->timeStamps[0].dwLowDateTime, out->timeStamps[1].dwLowDateTime);
  EXPECT_EQ(out->timeStamps[0].dwHighDateTime, out->timeStamps[1].dwHighDateTime);
  // FILETIME counts 100 ns units, 10,000,000 to the second. A remainder of 0 means no fraction of
  // a second was kept.
  EXPECT_EQ(FileTimeValueOf(out->timeStamps[0]) % 10000000ull, 0u);
  EXPECT_GE(ToSeconds(out->timeStamps[0]), before);
  EXPECT_LE(ToSeconds(out->timeStamps[0]), after);
  QRKHDAFreeAnnotationList(out);
}

TEST(AppendAnnotation, NothingToAddStillCreatesTheFile) {
  const std::string item = NewItem();
  MakeTrend(60, item);
  const WString id = W(item);
  // Null arrays are accepted because the count is 0. With a count of 1 the same nulls are refused.
  AnnotationList empty{0, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(QRKHDAAppendAnnotation(id.c_str(), 60, &empty), 0);
  EXPECT_TRUE(std::filesystem::exists(AnnotationPath(60, item)));
  EXPECT_EQ(ReadAnnotations(0, 0, item, 60).code, QRKHDA_S_NO_DATA);
}

// The append is not all or nothing: entries before the failing one stay in the file, and those
// after it are not tried. A caller that repeats the whole list would store the first one twice.
TEST(AppendAnnotation, StopsAtTheFirstFailureKeepingWhatWasAdded) {
  const std::string item = NewItem();
  MakeTrend(1, item);
  WString a = W("one"), c = W("three"), user = W("u");
  WCHAR* texts[3] = {a.data(), nullptr, c.data()};  // the second cannot be stored
  FILETIME times[3] = {Seconds(1), Seconds(2), Seconds(3)};
  WCHAR* users[3] = {user.data(), user.data(), user.data()};
  AnnotationList list{3, nullptr, texts, times, users};
  const WString id = W(item);
  EXPECT_EQ(QRKHDAAppendAnnotation(id.c_str(), 0, &list), kQRVSBadArgument);
  CQRVSAnnotationAccess file;
  ASSERT_EQ(file.Open(AnnotationPath(1, item).c_str(), kQRVSGenericRead, kQRVSOpenExisting, 0), 0);
  // One record means "one" was kept and "three", although valid, was not reached.
  EXPECT_EQ(file.RecordCount(), 1u);
  // From zero to the largest FILETIME, so the search covers every possible time. The append
  // stamped the record with the current time, which the test does not know.
  const FILETIME from{0, 0}, to{0xFFFFFFFFu, 0xFFFFFFFFu};
  DWORD record = 9;
  ASSERT_EQ(file.GetBaseTimeRecord(&from, &to, TRUE, &record), 0);
  FILETIME t[2], t2[2];
  WCHAR* s[2] = {};
  WCHAR* u[2] = {};
  DWORD count = 0;
  // There is room for two entries, so an unwanted second record would show in the count instead of
  // being cut off.
  ASSERT_EQ(file.GetSequenceRecords(record, &to, 0, TRUE, 2, 0, t, s, t2, u, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Narrow(s[0]), "one");
  // The strings are handed to the caller, who frees them. Only entry 0 was filled, as the count
  // above asserts.
  CoTaskMemFree(s[0]);
  CoTaskMemFree(u[0]);
}

TEST(AppendAnnotation, RefusesAListItCannotRead) {
  const std::string item = NewItem();
  MakeTrend(1, item);
  const WString id = W(item);
  WString text = W("t");
  WCHAR* texts[1] = {text.data()};
  FILETIME times[1] = {Seconds(1)};
  WCHAR* users[1] = {text.data()};
  // Each row lacks one of the three arrays the append reads. The timeStamps array is null in the
  // valid list below as well, so it is not what gets these refused.
  const AnnotationList broken[] = {
      {1, nullptr, nullptr, times, users},
      {1, nullptr, texts, nullptr, users},
      {1, nullptr, texts, times, nullptr},
  };
  EXPECT_EQ(QRKHDAAppendAnnotation(id.c_str(), 1, nullptr), E_INVALIDARG);
  for (const AnnotationList& list : broken) EXPECT_EQ(QRKHDAAppendAnnotation(id.c_str(), 1, &list), E_INVALIDARG);
  // The list is checked before the file is opened; otherwise a refused call would leave an empty
  // annotation file behind.
  EXPECT_FALSE(std::filesystem::exists(AnnotationPath(1, item)));
  // An item without a trend file gets no annotation file either.
  const std::string other = NewItem();
  const WString otherId = W(other);
  AnnotationList fine{1, nullptr, texts, times, users};
  EXPECT_EQ(QRKHDAAppendAnnotation(otherId.c_str(), 0, &fine), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(QRKHDAAppendAnnotation(otherId.c_str(), 1, &fine), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(AnnotationPath(1, other)));
}

// A link planted on the way to an annotation file, dangling or not, would
// have the append create or change a file outside the store: the append
// refuses it and leaves the outside alone.
TEST(AppendAnnotation, NeverWritesThroughALink) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege there");
  namespace fs = std::filesystem;
  qrktest::TempDir outside;
  fs::create_directories(outside.join("dir"));
  std::ofstream(outside.join("victim")) << "keep";
  struct Case {
    const char* name;
    bool directoryLink;          // the period directory is the link, else the file
    std::string target;
    // "ITEM" is a marker for the item's name below the target, because the name is not known when
    // the table is built.
    std::string mustNotExist;    // empty: target must keep its content
  };
  const Case cases[] = {
      {"dangling file link", false, outside.join("created"), outside.join("created")},
      {"file link", false, outside.join("victim"), ""},
      {"directory link", true, outside.join("dir"), "ITEM"},
      {"dangling directory link", true, outside.join("nodir"), outside.join("nodir")},
  };
  // Each case spoils its period directory for good, so each needs a fresh period: 21 to 24 for the
  // table and 25 for the root case.
  DWORD period = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = NewItem();
    // Without a trend file the append would stop at the item code and not get as far as the link.
    MakeTrend(period, item);
    const fs::path file = AnnotationPath(period, item);
    // Creates the annotation root but not the period directory, since that name has to be free for
    // the link in the directory cases.
    fs::create_directories(file.parent_path().parent_path());
    if (c.directoryLink) {
      fs::create_directory_symlink(c.target, file.parent_path());
    } else {
      fs::create_directories(file.parent_path());
      fs::create_symlink(c.target, file);
    }
    const WString id = W(item);
    WString text = W("t");
    WCHAR* texts[1] = {text.data()};
    FILETIME times[1] = {Seconds(1)};
    WCHAR* users[1] = {text.data()};
    const AnnotationList list{1, nullptr, texts, times, users};
    // The item has a trend file in this period only, so period 0 resolves to the same path and
    // must be refused in the same way.
    for (DWORD asked : {period, DWORD{0}}) {
      EXPECT_EQ(QRKHDAAppendAnnotation(id.c_str(), asked, &list), kQRVSPathNotFound) << "period " << asked;
    }
    // The linked directory itself exists from the start, so the check is for a file with the
    // item's name inside it.
    if (c.mustNotExist == "ITEM") {
      EXPECT_FALSE(fs::exists(fs::path(c.target) / item));
    } else if (!c.mustNotExist.empty()) {
      EXPECT_FALSE(fs::exists(c.mustNotExist));
    } else {
      std::ifstream in(c.target);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, "keep");
    }
    ++period;
  }

  // The annotation root itself replaced by a link.
  const std::string item = NewItem();
  MakeTrend(period, item);
  // Two levels up from the file: the item's parent is the period directory, and above that lies
  // the root shared by all periods.
  const fs::path root = fs::path(AnnotationPath(period, item)).parent_path().parent_path();
  fs::create_directories(root);
  // The real root is moved aside and put back at the end, because other tests keep their
  // annotations in it.
  fs::rename(root, outside.join("ours"));
  fs::create_directories(outside.join("Annotation"));
  fs::create_directory_symlink(outside.join("Annotation"), root);
  const WString id = W(item);
  // An empty list would normally still create the file, so an empty outside directory shows that
  // not even that happened.
  const AnnotationList empty{0, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(QRKHDAAppendAnnotation(id.c_str(), period, &empty), kQRVSPathNotFound);
  EXPECT_TRUE(fs::is_empty(outside.join("Annotation")));
  // Removes the link and not the directory it points to, which frees the name for the real root.
  fs::remove(root);
  fs::rename(outside.join("ours"), root);
}

// Reads and deletes do not reach an annotation file through a period
// directory that is a link.
TEST(Annotations, LinkedPeriodDirectoryHoldsNoAnnotations) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege there");
  namespace fs = std::filesystem;
  qrktest::TempDir outside;
  const std::string item = NewItem();
  MakeTrend(31, item);
  // Written while the directory is still real. After the move the link leads to a valid file, so
  // following it would find a10.
  WriteAnnotations(31, item, {{10, "a10"}});
  const fs::path dir = fs::path(AnnotationPath(31, item)).parent_path();
  fs::rename(dir, outside.join("moved"));
  fs::create_directory_symlink(outside.join("moved"), dir);

  // The trend file still settles the item, so the read answers "no data". The deletes below look
  // for the annotation file itself and therefore answer "item not found".
  EXPECT_EQ(ReadAnnotations(0, 100, item, 31).code, QRKHDA_S_NO_DATA);
  EXPECT_EQ(ReadAnnotations(0, 100, item, 0).code, QRKHDA_S_NO_DATA);
  const WString id = W(item);
  for (DWORD period : {31u, 0u}) {
    EXPECT_EQ(QRKHDADeleteAnnotation(Seconds(0), Seconds(100), id.c_str(), period), QRKHDA_S_ITEM_NOT_FOUND);
    EXPECT_EQ(QRKHDADeleteAnnotationAtTime(Seconds(10), id.c_str(), period), QRKHDA_S_ITEM_NOT_FOUND);
  }
  CQRVSAnnotationAccess moved;
  ASSERT_EQ(moved.Open((fs::path(outside.join("moved")) / item).string().c_str(), kQRVSGenericRead,
                       kQRVSOpenExisting, 0),
            0);
  EXPECT_EQ(moved.RecordCount(), 1u);
}

// Only plain files are items: a subdirectory, a FIFO or a link in a trend
// period directory gets no annotation file, and reads and deletes find none.
TEST(Annotations, EntriesThatAreNoPlainFilesGetNoAnnotations) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege and FIFOs do not exist there");
  namespace fs = std::filesystem;
  const std::string item = NewItem();
  // Makes period 41 exist and gives the link below a valid trend file as its target, so only its
  // being a link can rule it out.
  MakeTrend(41, item);
  char trendPath[MAX_PATH];
  ASSERT_EQ(QRVSGetTrFilePath(Base().c_str(), 41, 1, item.c_str(), trendPath), 0);
  const fs::path dir = fs::path(trendPath).parent_path();
  const std::string sub = NewItem(), fifo = NewItem(), link = NewItem(), dangling = NewItem();
  fs::create_directories(dir / sub);
  fs::create_symlink(trendPath, dir / link);
  fs::create_symlink(dir / "gone", dir / dangling);
#if !defined(_WIN32)
  // Opening a FIFO for reading normally waits for a writer. Code that opened this entry before
  // checking its kind could hang the test.
  ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0644), 0);
#endif
  for (const std::string& name : {sub, fifo, link, dangling}) {
    SCOPED_TRACE(name);
    const WString id = W(name);
    const AnnotationList empty{0, nullptr, nullptr, nullptr, nullptr};
    for (DWORD period : {41u, 0u}) {
      EXPECT_EQ(QRKHDAAppendAnnotation(id.c_str(), period, &empty), QRKHDA_S_ITEM_NOT_FOUND);
      EXPECT_EQ(ReadAnnotations(0, 100, name, period).code, QRKHDA_S_ITEM_NOT_FOUND);
    }
    // symlink_status does not follow links, so even a dangling link left at that path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(AnnotationPath(41, name))));
  }
}

TEST(DeleteAnnotation, RangesInBothDirections) {
  struct Case {
    int64_t start, end;
    HRESULT code;
    Texts left;
  };
  // Bounds work as in the read: {0, 25} goes back from 25 and removes 20 and 10. Two zero times
  // are different: the read accepts them, but the delete refuses them and leaves all four.
  const Case cases[] = {
      {15, 35, 0, {"a10", "a40"}},
      {35, 15, 0, {"a10", "a40"}},
      {0, 25, 0, {"a30", "a40"}},   // one time absent: from the end time backwards
      {25, 0, 0, {"a10", "a20"}},   // from the start time on
      {20, 20, 0, {"a10", "a30", "a40"}},
      {50, 60, QRKHDA_S_NO_DATA, {"a10", "a20", "a30", "a40"}},
      {0, 0, E_INVALIDARG, {"a10", "a20", "a30", "a40"}},
  };
  for (const Case& c : cases) {
    // Deleting changes the file, so each case starts with a new item and all four annotations.
    const std::string item = NewItem();
    WriteAnnotations(1, item, kFour);
    MakeTrend(1, item);
    const WString id = W(item);
    EXPECT_EQ(QRKHDADeleteAnnotation(Seconds(c.start), Seconds(c.end), id.c_str(), 0), c.code)
        << c.start << ".." << c.end;
    // The range starts at 1 because 0 would count as an absent start and return the texts from the
    // end backwards, which would not match the expected order.
    EXPECT_EQ(ReadAnnotations(1, 100, item, 1).texts, c.left) << c.start << ".." << c.end;
  }
}

TEST(DeleteAnnotation, FindsTheAnnotationFileItself) {
  // This name gets no files at all. Zero times give the argument code even for it, so that check
  // comes first; with valid times the item or the period decides.
  const WString missing = W(NewItem());
  // Both times zero is refused before the item is looked at.
  EXPECT_EQ(QRKHDADeleteAnnotation(Seconds(0), Seconds(0), missing.c_str(), 0), E_INVALIDARG);
  EXPECT_EQ(QRKHDADeleteAnnotation(Seconds(1), Seconds(2), missing.c_str(), 0), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(QRKHDADeleteAnnotation(Seconds(1), Seconds(2), missing.c_str(), 77), QRKHDA_S_PERIOD_NOT_FOUND);
  EXPECT_EQ(QRKHDADeleteAnnotationAtTime(Seconds(1), missing.c_str(), 0), QRKHDA_S_ITEM_NOT_FOUND);
  // No trend file is needed.
  const std::string item = NewItem();
  MakeTrend(1, "OTHER" + item);  // so period 1 exists
  WriteAnnotations(1, item, {{10, "x"}});
  const WString id = W(item);
  // The delete works with the annotation file alone, and period 0 finds it in period 1.
  EXPECT_EQ(QRKHDADeleteAnnotationAtTime(Seconds(10), id.c_str(), 0), 0);
}

TEST(DeleteAnnotationAtTime, OnlyAnnotationsAtExactlyThatTime) {
  const std::string item = NewItem();
  MakeTrend(1, item);
  // Two annotations share the time 20, and one call has to remove both.
  WriteAnnotations(1, item, {{10, "a10"}, {20, "a20"}, {20, "b20"}, {30, "a30"}});
  const WString id = W(item);
  // 25 lies between two annotations and 5 before the first. The nearest neighbour must not be
  // taken in its place, as the unchanged list below shows.
  EXPECT_EQ(QRKHDADeleteAnnotationAtTime(Seconds(25), id.c_str(), 1), QRKHDA_S_NO_DATA);
  EXPECT_EQ(QRKHDADeleteAnnotationAtTime(Seconds(5), id.c_str(), 1), QRKHDA_S_NO_DATA);
  EXPECT_EQ(ReadAnnotations(1, 100, item, 1).texts, (Texts{"a10", "a20", "b20", "a30"}));
  EXPECT_EQ(QRKHDADeleteAnnotationAtTime(Seconds(20), id.c_str(), 1), 0);
  EXPECT_EQ(ReadAnnotations(1, 100, item, 1).texts, (Texts{"a10", "a30"}));
  // The records at 20 are already marked as deleted, so they no longer count as a match.
  EXPECT_EQ(QRKHDADeleteAnnotationAtTime(Seconds(20), id.c_str(), 1), QRKHDA_S_NO_DATA);
}

// A failing search: the delete at time answers "no data" whatever the code,
// the other calls pass the code on.
TEST(Annotations, FailingSearchCodes) {
  QRK_SKIP_WITHOUT_FAKES();
  const std::string item = NewItem();
  MakeTrend(1, item);
  WriteAnnotations(1, item, kFour);
  const WString id = W(item);
  // The three calls run while the code is armed and the checks follow after it is cleared. The
  // last read needs the real search to show that all four annotations survived.
  fake::baseTimeRecordCode = kQRVSBadFormat;
  const HRESULT atTime = QRKHDADeleteAnnotationAtTime(Seconds(20), id.c_str(), 1);
  const HRESULT range = QRKHDADeleteAnnotation(Seconds(10), Seconds(40), id.c_str(), 1);
  const Read read = ReadAnnotations(10, 40, item, 1);
  fake::baseTimeRecordCode = 0;
  EXPECT_EQ(atTime, QRKHDA_S_NO_DATA);
  EXPECT_EQ(range, kQRVSBadFormat);
  EXPECT_EQ(read.code, kQRVSBadFormat);
  EXPECT_FALSE(read.handedOver);
  EXPECT_EQ(ReadAnnotations(1, 100, item, 1).texts.size(), 4u);
}

TEST(Annotations, CorruptFileIsRefusedAndLeftAsItIs) {
  const std::string item = NewItem();
  MakeTrend(1, item);
  WriteAnnotations(1, item, kFour);
  const std::string path = AnnotationPath(1, item);
  // Three bytes less leave the last record incomplete. The file is then refused as a whole, even
  // for annotations that lie before the damage.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);  // cut short
  std::ifstream in(path, std::ios::binary);
  // The bytes are kept to compare after the append and both deletes, so even a repair or a changed
  // head would be noticed.
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const WString id = W(item);
  const Read read = ReadAnnotations(1, 100, item, 1);
  EXPECT_EQ(read.code, kQRVSBadFormat);
  EXPECT_FALSE(read.handedOver);
  WString text = W("t");
  WCHAR* texts[1] = {text.data()};
  FILETIME times[1] = {Seconds(1)};
  // The same array serves as texts and users. The list itself is valid, so the code can only come
  // from the file.
  AnnotationList list{1, nullptr, texts, times, texts};
  EXPECT_EQ(QRKHDAAppendAnnotation(id.c_str(), 1, &list), kQRVSBadFormat);
  EXPECT_EQ(QRKHDADeleteAnnotation(Seconds(0), Seconds(100), id.c_str(), 1), kQRVSBadFormat);
  EXPECT_EQ(QRKHDADeleteAnnotationAtTime(Seconds(20), id.c_str(), 1), kQRVSBadFormat);
  std::ifstream again(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
}

// ---- Trace records ------------------------------------------------------------

std::vector<std::string> NewTraceLines(size_t before) {
  std::vector<std::string> lines = LibraryEnvironment::instance->TraceLines();
  // The trace is shared and grows over the run, so the lines that were there before are dropped.
  // The min keeps the erase inside the vector if there are now fewer lines than before.
  lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(std::min(before, lines.size())));
  return lines;
}

TEST(Trace, TimeConvertErrorWithoutExitRecord) {
  QRK_SKIP_WITHOUT_FAKES();
  const std::string item = NewItem();
  MakeTrend(1, item);
  const WString id = W(item);
  AnnotationList empty{0, nullptr, nullptr, nullptr, nullptr};
  const size_t before = LibraryEnvironment::instance->TraceLines().size();
  // Armed for this one call only. The list is empty, so the failure comes from converting the
  // current time, which happens even with nothing to add.
  fake::failTimeConversion = true;
  const HRESULT hr = QRKHDAAppendAnnotation(id.c_str(), 1, &empty);
  fake::failTimeConversion = false;
  EXPECT_EQ(hr, E_FAIL);
  const std::vector<std::string> lines = NewTraceLines(before);
  // Just the entry record and the error: this path returns without the exit record that the other
  // calls write.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("HDA OPC I/F -> Access Lib: QRKHDAAppendAnnotation"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Time Convert Error"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("lvl=3"), std::string::npos) << lines[1];
}

TEST(Trace, EntryAndExitRecordsCarryTheCode) {
  const WString missing = W(NewItem());
  AnnotationList empty{0, nullptr, nullptr, nullptr, nullptr};
  AnnotationList* list = nullptr;
  ItemIDList* items = nullptr;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    const char* code;
  };
  // 0x80070057 is E_INVALIDARG. The two 0x2721600x codes have the top bit clear, so SUCCEEDED() is
  // true for them, and callers have to compare the code itself to notice a missing item or period.
  const Case cases[] = {
      {"QRKHDAReadAnnotation",
       [&] { return QRKHDAReadAnnotation(Seconds(1), Seconds(2), missing.c_str(), 0, &list); }, "0x27216001"},
      {"QRKHDAAppendAnnotation", [&] { return QRKHDAAppendAnnotation(missing.c_str(), 0, &empty); },
       "0x27216001"},
      {"QRKHDADeleteAnnotation",
       [&] { return QRKHDADeleteAnnotation(Seconds(0), Seconds(0), missing.c_str(), 0); }, "0x80070057"},
      {"QRKHDADeleteAnnotationAtTime",
       [&] { return QRKHDADeleteAnnotationAtTime(Seconds(1), missing.c_str(), 77); }, "0x27216002"},
      {"QRKHDAReadItemIDs", [&] { return QRKHDAReadItemIDs(0, nullptr, nullptr); }, "0x80070057"},
  };
  for (const Case& c : cases) {
    const size_t before = LibraryEnvironment::instance->TraceLines().size();
    c.call();
    const std::vector<std::string> lines = NewTraceLines(before);
    // Exactly one record on entry and one on exit. A further trace line inside any of these calls
    // would break this test.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_NE(lines[0].find(std::string("HDA OPC I/F -> Access Lib: ") + c.name), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(std::string("Access Lib -> HDA OPC I/F: ") + c.name + " " + c.code),
              std::string::npos)
        << lines[1];
  }
  // A successful listing, traced with 0.
  const size_t before = LibraryEnvironment::instance->TraceLines().size();
  ASSERT_EQ(QRKHDAReadItemIDs(0, nullptr, &items), 0);
  const std::vector<std::string> lines = NewTraceLines(before);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("Access Lib -> HDA OPC I/F: QRKHDAReadItemIDs 0x00000000"), std::string::npos)
      << lines[1];
  // The listing has three levels of ownership: each string, the array of strings and the record.
  // They are freed from the inside out, because the outer blocks hold the pointers to the inner
  // ones.
  for (DWORD i = 0; i < items->count; ++i) CoTaskMemFree(items->itemIds[i]);
  CoTaskMemFree(items->itemIds);
  CoTaskMemFree(items);
}

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to come before RUN_ALL_TESTS, which sets up the registered environments before the first
  // test. The helpers above rely on its instance.
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
