// Every write path of every file kind against a write that fails at each of
// its steps: the trend, annotation, close and message entry points, the
// trend engine's flush, the close engine's pass, the message engine's flush
// and the creation of each kind of file, on the real engines and libraries
// in a temporary store. The faults come through the storage's table of
// system calls (system_call_faults.h): the k-th pwrite, msync, fsync or
// posix_fallocate of the call fails, or the k-th pwrite writes short and
// the disk is full for the rest of it, for every k the call makes (counted
// on a round of the same call that ran clean), also on a file system that
// cannot allocate ahead.
//
// Each such call must answer a failure code and leave every file readable
// (it opens, its head holds together) with every change that an earlier
// call acknowledged still there; the same call run clean afterwards goes in
// whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "QRKHDAClose.h"
#include "QRKHDACloseCmn.h"
#include "QRKHDADataAccess.h"
#include "QRKHDAHistorian.h"
#include "QRKHDAMessageHistorian.h"
#include "QRVSMsgFileAccess.h"
#include "QRVSvrCmn.h"
#include "system_call_faults.h"
#include "temp_dir.h"
#include "wide.h"
#include "variant_values.h"

namespace {

using qrktest::SystemCallFaults;
using qrktest::WriteCall;
using qrktest::WriteFault;
using qrktest::WString;

constexpr DWORD kPeriod = 1;        // the raw paths' items
constexpr DWORD kEnginePeriod = 10;  // the engines' items (Historian.conf)
// Round r of a replace or delete path works on prepared record r, so the rounds must not outnumber
// the records. A path takes one first round, one clean round for each of the eight fault cases and
// two rounds for each step that fails: 1 + 8 + 2 * steps, which leaves room for 145 steps in 300
// records.
constexpr int kPrepared = 300;       // records a replace or delete path starts with
// A multiple of 3600 (474888 * 3600), so that each time HourOf derives from it is the start of a
// full hour, as the records of the hourly close files need.
constexpr int32_t kH0 = 1709596800;  // 2024-03-05 00:00:00 UTC

// FILETIME counts units of 100 ns from 1601, so the seconds are moved by the distance to 1970 and
// then scaled. At(0) is therefore 116444736000000000 and not the zero FILETIME that some calls
// below pass as "no time given".
FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
// The inverse of At. The division drops any part of a second, so a stamp of 5.9 s reads back as 5;
// a zero FILETIME comes out as -11644473600.
int64_t SecondsOf(const FILETIME& t) {
  const uint64_t v = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(v / 10000000ull) - 11644473600ll;
}
WString Wide(const std::string& s) { return WString(s.begin(), s.end()); }
// Takes the length from the caller and does not look for a terminator, which suits both the
// annotation strings and the BSTRs read back. Only the low byte of each character is kept, so the
// texts of these tests have to stay ASCII.
std::string Narrow(const WCHAR* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(text[i]));
  return out;
}
using qrktest::R8;
bool Contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// ---- The store -------------------------------------------------------------------

class Store {
 public:
  // The configuration files have to be there before Start, since the engines are given nothing but
  // the base path. "Pass" stands in both Historian.conf and Close.conf because the close pass is
  // tested on raw values that go in through the trend engine; "Flow" has no close entry.
  Store() {
    base_ = dir_.path() + "/store";
    setenv("QRV_LOG_DIR", (dir_.path() + "/log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", (dir_.path() + "/registry.ini").c_str(), 1);
    std::filesystem::create_directories(base_);
    std::ofstream(base_ + "/Historian.conf") << "item 10 Flow R8 4096\nitem 10 Pass R8 4096\n";
    std::ofstream(base_ + "/Close.conf") << "timer 86400\nclose 10 Pass hour\n";
    std::ofstream(base_ + "/Message.conf") << "records 4096\ntextbytes 262144\ncache 100\n"
                                              "category 6 \"Operator action\"\n";
  }
  // Started and stopped around each path, so that every path finds the
  // engines as a start leaves them.
  void Start() {
    // An ASSERT leaves only this function, so a failed start does not end the test by itself; the
    // test body looks for a fatal failure after the preparation. Stop takes the engines down in
    // the reverse order.
    ASSERT_EQ(QRKHDAStartHistorian(base_.c_str()), S_OK);
    ASSERT_EQ(QRKHDAStartCloseHistorian(base_.c_str()), S_OK);
    ASSERT_EQ(QRKHDAStartMessageHistorian(base_.c_str()), S_OK);
  }
  void Stop() {
    QRKHDAStopMessageHistorian();
    QRKHDAStopClose();
    QRKHDAStopHistorian();
  }
  const std::string& base() const { return base_; }
  const std::string& root() const { return dir_.path(); }

  // The kind picks the file of an item: 1 is its trend file, 2 its annotation file. The period
  // comes before the kind, so a call with a single extra number sets the period.
  std::string TrendPath(const std::string& item, DWORD period = kPeriod, DWORD kind = 1) const {
    char path[MAX_PATH];
    EXPECT_EQ(QRVSGetTrFilePath(base_.c_str(), period, kind, item.c_str(), path), S_OK);
    return path;
  }
  std::string ClosePath(const std::string& item) const {
    char path[MAX_PATH];
    EXPECT_EQ(QRKHDAGetCloseFilePath(base_.c_str(), kQRKCloseFileTypeHour, item.c_str(), path), S_OK);
    return path;
  }

 private:
  qrktest::TempDir dir_{"write-faults"};
  std::string base_;
};

// ---- Reading the files back, unarmed -----------------------------------------------

struct TrendSlot {
  uint8_t status;
  int32_t time;
  double value;
};

// The written slots of a trend file (the rings here never wrap), once the
// file opens and its head holds together: every slot below nextRecord
// written, none from it on, and appendCount counting them.
std::vector<TrendSlot> TrendSlots(const std::string& path) {
  std::vector<TrendSlot> slots;
  CQRVSTrendFileAccess f;
  const HRESULT opened = f.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0);
  EXPECT_EQ(opened, S_OK) << std::hex << opened << " " << path;
  if (opened != S_OK) return slots;
  tagQRVSTrFileHead head{};
  EXPECT_EQ(f.ReadFileHead(&head), S_OK);
  // Holds only while the ring has not wrapped: each append then moves both counters by one. A path
  // that wrote more than the 4096 slots of its file would break this equality without any damage
  // to the file.
  EXPECT_EQ(head.appendCount, head.nextRecord) << path;
  for (DWORD r = 0; r < f.RecordCount(); ++r) {
    tagQRVSTrFileDataRecVal rec;
    EXPECT_EQ(f.ReadRecord(r, &rec), S_OK);
    // With nextRecord at 3, slots 0 to 2 must have a status other than 0 and slots 3 and up must
    // have 0. A record written without its head, or a head moved on without its record, shows up
    // as one of the two failures.
    if (r < head.nextRecord) {
      EXPECT_NE(rec.status, 0) << "slot " << r << " below nextRecord is unwritten";
      double value = 0;
      // The eight value bytes are taken as a double whatever the data type of the record, so this
      // reader is good only for the VT_R8 files that the tests here create.
      std::memcpy(&value, rec.value, sizeof value);
      slots.push_back({rec.status, rec.recordTime, value});
    } else {
      EXPECT_EQ(rec.status, 0) << "slot " << r << " past nextRecord is written";
    }
  }
  EXPECT_EQ(f.Close(), S_OK);
  return slots;
}

// Looks at the status of each slot by itself and not at the newest slot of a time. That is enough
// for the append paths, where each round writes a value of its own and the time is of no interest.
std::vector<double> ValidTrendValues(const std::string& path) {
  std::vector<double> out;
  for (const TrendSlot& s : TrendSlots(path)) {
    if (s.status == kQRVSStatusValid) out.push_back(s.value);
  }
  return out;
}

// The newest slot of a time, or null.
const TrendSlot* NewestAt(const std::vector<TrendSlot>& slots, int32_t time) {
  // The slots are in write order, so the search from the back lets a later record of a time hide
  // the earlier ones. The pointer leads into the caller's vector and is good only as long as that
  // vector lives and is not changed.
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    if (it->time == time) return &*it;
  }
  return nullptr;
}

// Writes through the file class and not through the library's entry points. Called with 1000 and
// 10 it puts record i at PreparedTime(i), from 1000 to 3990 for 300 records; the two must be
// changed together or the rounds miss their records.
void WriteTrendRecords(const std::string& path, int count, int64_t firstTime, int64_t step) {
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 4096), S_OK);
  CQRVSTrendFileAccess f;
  ASSERT_EQ(f.Open(path.c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting, 0), S_OK);
  for (int i = 0; i < count; ++i) {
    tagQRVSTrFileDataRecVal rec{};
    rec.status = kQRVSStatusValid;
    rec.quality = 0xC0;
    rec.recordTime = static_cast<QRVSTime32>(firstTime + step * i);
    // No round has the number -1, so a prepared record that was not replaced cannot pass for the
    // value of a round.
    const double v = -1;
    std::memcpy(rec.value, &v, sizeof v);
    ASSERT_EQ(f.AppendRecord(&rec), S_OK);
  }
  ASSERT_EQ(f.Close(), S_OK);
}

// The live annotations of a file (time, text), once it opens.
std::vector<std::pair<int64_t, std::string>> LiveAnnotations(const std::string& path) {
  std::vector<std::pair<int64_t, std::string>> out;
  CQRVSAnnotationAccess f;
  const HRESULT opened = f.Open(path.c_str(), kQRVSGenericRead, kQRVSOpenExisting, 0);
  EXPECT_EQ(opened, S_OK) << std::hex << opened << " " << path;
  if (opened != S_OK) return out;
  const FILETIME from{0, 0};
  // The largest FILETIME that is still positive as a signed 64-bit number, so together with the
  // zero start the range takes in every time the tests write.
  const FILETIME to{0xFFFFFFFFu, 0x7FFFFFFFu};
  DWORD first = 0;
  // When no live annotation is found the list is just empty, with no failure recorded here. The
  // caller's check then reports the rounds it misses, and a file whose annotations are all deleted
  // stays a valid outcome.
  if (f.GetBaseTimeRecord(&from, &to, TRUE, &first) != S_OK) return out;
  // The number of records in the file bounds what the read can return, so the four arrays are
  // large enough in one call; only the first `count` entries are filled and may be used.
  const DWORD n = f.RecordCount();
  std::vector<FILETIME> times(n), annotationTimes(n);
  std::vector<WCHAR*> texts(n), users(n);
  DWORD count = 0;
  EXPECT_EQ(f.GetSequenceRecords(first, &to, 0, TRUE, n, 0, times.data(), texts.data(),
                                 annotationTimes.data(), users.data(), &count),
            S_OK);
  for (DWORD i = 0; i < count; ++i) {
    out.push_back({SecondsOf(times[i]), Narrow(texts[i], QRKWideLen(texts[i]))});
    // The read hands over both strings of an entry to the caller, so they are released here once
    // the text has been copied.
    CoTaskMemFree(texts[i]);
    CoTaskMemFree(users[i]);
  }
  return out;
}

bool HasText(const std::vector<std::pair<int64_t, std::string>>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.second == text; });
}
// Prepared annotations all carry the same text, so the delete paths have only the time to tell
// them apart.
bool HasTime(const std::vector<std::pair<int64_t, std::string>>& list, int64_t time) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == time; });
}

struct CloseSlot {
  uint8_t status;
  int32_t time;
  double average;  // NaN-free marker -1e300 when the record holds none
};

// The written records of a close file (no wrap), once it opens and its head
// holds together.
std::vector<CloseSlot> CloseSlots(const std::string& path) {
  std::vector<CloseSlot> out;
  CQRKHDACloseDataFile f;
  const HRESULT opened = f.Open(path.c_str(), kQRKCloseGenericRead, kQRKCloseOpenExisting, kQRKCloseFileTypeHour);
  EXPECT_EQ(opened, S_OK) << std::hex << opened << " " << path;
  if (opened != S_OK) return out;
  uint32_t appendCount = 0;
  // The counter is read straight from the file image at its offset; memcpy does this without
  // asking for an aligned address. It equals NextRecord only because these files do not wrap.
  std::memcpy(&appendCount, f.fileImage + kQRKCloseHeadAppendCount, sizeof appendCount);
  EXPECT_EQ(appendCount, f.NextRecord()) << path;
  for (DWORD r = 0; r < f.RecordCount(); ++r) {
    CQRKCloseDataRec rec;
    EXPECT_EQ(f.ReadRecord(r, &rec), S_OK);
    if (r >= f.NextRecord()) {
      EXPECT_EQ(rec.status, 0) << "slot " << r << " past nextRecord is written";
      continue;
    }
    if (rec.status == 0) continue;  // a writer's slot taken again by the next one
    VARIANT v;
    VariantInit(&v);
    // A record without an average gets -1e300, a number that compares normally with others and
    // equals neither a round nor the prepared -1, so it fails a check for a value instead of
    // matching by chance.
    const double average = rec.GetDataByAgrID(kQRKAggAverage, &v) == S_OK ? v.dblVal : -1e300;
    out.push_back({rec.status, rec.closeTime, average});
  }
  EXPECT_EQ(f.Close(), S_OK);
  return out;
}

// Works as NewestAt does: the last written record of the time counts. The status is left to the
// caller, because a deleted hour may still have a record with another status.
const CloseSlot* NewestCloseAt(const std::vector<CloseSlot>& slots, int32_t time) {
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    if (it->time == time) return &*it;
  }
  return nullptr;
}

// The messages of one kind in the message file of `base`, once it opens and
// its entries hold together.
std::vector<std::pair<int64_t, std::string>> Messages(const std::string& base, BYTE kind) {
  std::vector<std::pair<int64_t, std::string>> out;
  CQRVSMsgFileAccess f;
  const HRESULT opened = f.CreateOpen(base.c_str(), kQRVSGenericRead, kQRVSOpenExisting);
  EXPECT_EQ(opened, S_OK) << std::hex << opened << " " << base;
  if (opened != S_OK) return out;
  EXPECT_EQ(f.SetTimeRange(FILETIME{0, 0}, FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}, TRUE), S_OK);
  // Counts the entries of all kinds, while the read below returns one kind only, so the arrays may
  // be larger than needed but not too small.
  const DWORD n = f.EntryCount();
  std::vector<FILETIME> times(n);
  std::vector<DWORD> qualities(n);
  std::vector<VARIANT> values(n);
  DWORD count = 0;
  // kQRVSNoRecord is a proper answer here: the file is whole but holds no message of this kind, as
  // in a file that was just created. Any other code than this or S_OK is a failure.
  const HRESULT read = f.ReadAtTimeRange(n, kind, 0, &count, times.data(), qualities.data(), values.data());
  EXPECT_TRUE(read == S_OK || read == kQRVSNoRecord) << std::hex << read;
  for (DWORD i = 0; i < count; ++i) {
    out.push_back({SecondsOf(times[i]), Narrow(values[i].bstrVal, SysStringLen(values[i].bstrVal))});
    VariantClear(&values[i]);
  }
  EXPECT_EQ(f.Close(), S_OK);
  return out;
}

// Used where the time of the message is not known. The whole text must be equal, since a search
// for "append 1" would also find "append 12" and credit the wrong round.
bool HasMessageText(const std::vector<std::pair<int64_t, std::string>>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.second == text; });
}
// The text may stand anywhere in the message, so anything stored in front of it does no harm. That
// "new 1" is also part of "new 12" does not matter, because each round has its own time and the
// time must match too.
bool HasMessage(const std::vector<std::pair<int64_t, std::string>>& list, int64_t time, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) {
    return e.first == time && e.second.find(text) != std::string::npos;
  });
}

// A file a creation made: missing, or whole (it opens with the shape it was
// made with). Never a half-made file under the name, nor a hidden one left
// in its directory.
void ExpectMissingOrWhole(const std::string& path, const std::function<HRESULT()>& open) {
  const std::filesystem::path p(path);
  for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
    // rfind with start position 0 can only match at the beginning, so this asks whether the name
    // starts with the prefix and gives 0 if it does. The directory itself must exist even after a
    // failed creation, as the iterator throws otherwise.
    EXPECT_NE(entry.path().filename().string().rfind(".qrvs-new-", 0), 0u) << "left behind: " << entry.path();
  }
  if (!std::filesystem::exists(p)) return;
  EXPECT_EQ(open(), S_OK) << path;
}

// ---- The paths ---------------------------------------------------------------------

struct WritePath {
  std::string name;
  // Once, before the first round (the engines are started).
  std::function<void(Store&)> prepare;
  // Before a round, with no fault armed (may be empty).
  std::function<void(Store&, int round)> before;
  // The round-th call of the path.
  std::function<HRESULT(Store&, int round)> write;
  // The files hold together and every round in `acked` left its change;
  // the rounds in `failed` failed (each change may or may not be there).
  std::function<void(Store&, const std::vector<int>& acked, const std::vector<int>& failed)> check;
};

// Prepared trend records lie at 1000 + 10 i; annotation, close and message
// ones likewise on their own time scales.
int32_t PreparedTime(int round) { return 1000 + 10 * round; }
// Rounds are an hour apart, so each falls into a close period of its own: round 2 lies at
// 1709604000, which is 02:00:00 of the first day.
int32_t HourOf(int round) { return kH0 + 3600 * round; }

// The time is left zero and the check finds the record by its value, so each round has to pass a
// value that no other round uses. The list points to locals, which live until the call returns.
HRESULT AppendRawValue(const std::string& item, double value) {
  const WString id = Wide(item);
  FILETIME t{};
  DWORD q = 0xC0;
  VARIANT v = R8(value);
  const ValueList list{1, &t, &q, &v};
  return QRKHDAAppendRaw(id.c_str(), kPeriod, &list);
}

// Both times are the same in every call, so only the text can tell the rounds apart. The
// const_cast is there because the list wants pointers to writable characters.
HRESULT AppendAnnotationText(const std::string& item, const std::string& text) {
  const WString id = Wide(item);
  const WString wide = Wide(text);
  const WString user = Wide("operator");
  FILETIME t = At(1);
  FILETIME second = At(2);
  WCHAR* texts[] = {const_cast<WCHAR*>(wide.c_str())};
  WCHAR* users[] = {const_cast<WCHAR*>(user.c_str())};
  const AnnotationList list{1, &t, texts, &second, users};
  return QRKHDAAppendAnnotation(id.c_str(), kPeriod, &list);
}

// The library's append stamps the message with the current time.
HRESULT AppendMessage(const std::string& text) {
  // The text has to start with its category and a comma, such as "6,append 3", where 6 is the
  // category set up in Message.conf; the message read back is "append 3". The zero time is only a
  // filler.
  FILETIME t{};
  DWORD q = 0xC0;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(Wide(text).c_str());
  const ValueList list{1, &t, &q, &v};
  const HRESULT hr = QRKHDAAppendMessage(&list);
  // The BSTR belongs to this function, so it is freed after the call whatever the call answered;
  // the result is kept in `hr` until then.
  VariantClear(&v);
  return hr;
}

// Messages at given times, through the engine.
void PutMessages(int64_t scale, const std::string& text) {
  // Message i gets the time scale + PreparedTime(i) and a text that ends in i: with scale 200000
  // and the text "kept", message 5 is "kept 5" at 201050. The checks build the same time and text
  // again.
  for (int i = 0; i < kPrepared; ++i) {
    const WString wide = Wide(text + " " + std::to_string(i));
    ASSERT_EQ(QRKHDAPutMessage(static_cast<int32_t>(scale + PreparedTime(i)), 6, 0xC0, wide.c_str()), S_OK);
  }
  // Brings the prepared messages into the file before the first round, so that the rounds find
  // them there and the writes counted for a round are not mixed with those of the preparation.
  ASSERT_EQ(QRKHDAMsgCacheFlush(), S_OK);
}

// Append and replace share one list, which holds a single average of the hourly kind. For an
// append the passed time does not choose the record, so its caller passes 0; a replace needs the
// exact start of the hour.
HRESULT CloseValue(bool replace, const std::string& item, int64_t time, double value) {
  const WString id = Wide(item);
  FILETIME t = At(time);
  DWORD q = 0xC0;
  VARIANT v = R8(value);
  const ValueList list{1, &t, &q, &v};
  return replace ? QRKHDAReplaceClose(id.c_str(), 0, kQRKCloseKindHour, kQRKAggAverage, &list)
                 : QRKHDAAppendClose(id.c_str(), 0, kQRKCloseKindHour, kQRKAggAverage, &list);
}

void WriteCloseRecords(const std::string& path, int count) {
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kQRKCloseFileTypeHour, 4096), S_OK);
  CQRKHDACloseDataFile f;
  ASSERT_EQ(f.Open(path.c_str(), kQRKCloseGenericReadWrite, kQRKCloseOpenExisting, kQRKCloseFileTypeHour), S_OK);
  for (int i = 0; i < count; ++i) {
    const DWORD id = kQRKAggAverage;
    // As in the trend records, -1 marks an average that no round has replaced.
    const VARIANT v = R8(-1);
    ASSERT_EQ(f.WriteRecord(kH0 + 3600 * i, 0xC0, 1, &id, &v), S_OK);
  }
  ASSERT_EQ(f.Close(), S_OK);
}

// A delete path on prepared records: acknowledged rounds are gone, the
// rounds not yet written are still there (those that failed may be either).
template <typename Present>
void CheckDeletes(int rounds, const std::vector<int>& acked, const std::vector<int>& failed, Present present) {
  // Goes over all prepared records and not just those of the rounds so far, so a delete that takes
  // too much is found as well. With acked {0, 2} and failed {1}, records 0 and 2 must be gone, 1
  // is passed over and 3 to 299 must still be there.
  for (int r = 0; r < rounds; ++r) {
    if (Contains(failed, r)) continue;
    EXPECT_EQ(present(r), !Contains(acked, r)) << "round " << r;
  }
}

// Builds a new list on each call. The suite takes its size and test names from one, and each test
// picks its path from another by index, so the order must be the same every time. The functions of
// a path capture by value, since they outlive the loop turn that made them.
std::vector<WritePath> Paths() {
  std::vector<WritePath> paths;

  // ---- Trend files
  paths.push_back({"TrendAppend",
                   [](Store& s) { ASSERT_EQ(QRVSCreateTrendFile(s.TrendPath("TA").c_str(), VT_R8, 8, 4096), S_OK); },
                   nullptr, [](Store&, int r) { return AppendRawValue("TA", r); },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>&) {
                     // Each round writes its own number as the value, and such small whole numbers
                     // are exact as doubles, so a plain comparison finds them.
                     const std::vector<double> values = ValidTrendValues(s.TrendPath("TA"));
                     for (int r : acked) {
                       EXPECT_NE(std::find(values.begin(), values.end(), r), values.end()) << "round " << r;
                     }
                   }});
  paths.push_back({"TrendReplace",
                   [](Store& s) { WriteTrendRecords(s.TrendPath("TR"), kPrepared, 1000, 10); }, nullptr,
                   [](Store&, int r) {
                     const WString id = Wide("TR");
                     FILETIME t = At(PreparedTime(r));
                     DWORD q = 0xC0;
                     VARIANT v = R8(r);
                     const ValueList list{1, &t, &q, &v};
                     return QRKHDAReplaceRaw(id.c_str(), kPeriod, &list);
                   },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>&) {
                     const std::vector<TrendSlot> slots = TrendSlots(s.TrendPath("TR"));
                     for (int r : acked) {
                       // The newest record of the time decides: it has to be valid and hold the
                       // round's number. An older record of the same time may still be in the file
                       // and is not looked at.
                       const TrendSlot* at = NewestAt(slots, PreparedTime(r));
                       ASSERT_NE(at, nullptr) << "round " << r;
                       EXPECT_EQ(at->status, kQRVSStatusValid);
                       EXPECT_EQ(at->value, r);
                     }
                   }});
  for (const bool atTime : {false, true}) {
    const std::string item = atTime ? "TDT" : "TDR";
    paths.push_back({atTime ? "TrendDeleteAtTime" : "TrendDeleteRange",
                     [item](Store& s) { WriteTrendRecords(s.TrendPath(item), kPrepared, 1000, 10); }, nullptr,
                     [item, atTime](Store&, int r) {
                       const WString id = Wide(item);
                       // Prepared records are 10 s apart, so a second on each side takes in just
                       // one. Round 2 deletes 1019 to 1021, which holds the record at 1020 and
                       // leaves those at 1010 and 1030 alone.
                       return atTime ? QRKHDADeleteRawAtTime(At(PreparedTime(r)), id.c_str(), kPeriod)
                                     : QRKHDADeleteRaw(At(PreparedTime(r) - 1), At(PreparedTime(r) + 1), id.c_str(),
                                                       kPeriod);
                     },
                     [item](Store& s, const std::vector<int>& acked, const std::vector<int>& failed) {
                       const std::vector<TrendSlot> slots = TrendSlots(s.TrendPath(item));
                       CheckDeletes(kPrepared, acked, failed, [&](int r) {
                         const TrendSlot* at = NewestAt(slots, PreparedTime(r));
                         return at != nullptr && at->status == kQRVSStatusValid;
                       });
                     }});
  }
  paths.push_back({"TrendEngineFlush", nullptr, nullptr,
                   [](Store&, int r) {
                     VARIANT v = R8(r);
                     // The put hands the value to the engine and the flush writes it to the file,
                     // so both belong to the round. If the put is refused, its code is the answer
                     // and no flush is tried.
                     const HRESULT put = QRKHDAPutValue(kEnginePeriod, QRK_W("Flow"), 100000 + r, 0xC0, &v);
                     if (put != S_OK) return put;
                     return QRKHDACacheFlush(kEnginePeriod, QRK_W("Flow"));
                   },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>&) {
                     const std::vector<double> values = ValidTrendValues(s.TrendPath("Flow", kEnginePeriod));
                     for (int r : acked) {
                       EXPECT_NE(std::find(values.begin(), values.end(), r), values.end()) << "round " << r;
                     }
                   }});
  paths.push_back({"TrendCreate", nullptr, nullptr,
                   [](Store& s, int r) {
                     // The 2 is the period, not the kind, which stays at 1 for a trend file. A new
                     // name for each round makes every call a real creation and not one that meets
                     // the file of an earlier round.
                     return QRVSCreateTrendFile(s.TrendPath("New" + std::to_string(r), 2).c_str(), VT_R8, 8, 64);
                   },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>& failed) {
                     auto opens = [&](int r) {
                       const std::vector<TrendSlot> slots = TrendSlots(s.TrendPath("New" + std::to_string(r), 2));
                       // A file just created must not have a written slot. An empty list is also
                       // what TrendSlots returns for a file that does not open, but it has then
                       // recorded a failure itself.
                       return slots.empty() ? S_OK : E_FAIL;
                     };
                     for (int r : acked) EXPECT_EQ(opens(r), S_OK) << "round " << r;
                     for (int r : failed) {
                       ExpectMissingOrWhole(s.TrendPath("New" + std::to_string(r), 2), [&] { return opens(r); });
                     }
                   }});

  // ---- Annotation files (the library writes them through)
  paths.push_back({"AnnotationAppend",
                   [](Store& s) { ASSERT_EQ(QRVSCreateTrendFile(s.TrendPath("AA").c_str(), VT_R8, 8, 64), S_OK); },
                   nullptr, [](Store&, int r) { return AppendAnnotationText("AA", "note " + std::to_string(r)); },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>&) {
                     const auto live = LiveAnnotations(s.TrendPath("AA", kPeriod, 2));
                     for (int r : acked) EXPECT_TRUE(HasText(live, "note " + std::to_string(r))) << "round " << r;
                   }});
  paths.push_back({"AnnotationCreate", nullptr,
                   [](Store& s, int r) {
                     // The trend file of the new item is made here, before the faults are armed,
                     // so only the annotation file is created within the call under test.
                     ASSERT_EQ(QRVSCreateTrendFile(s.TrendPath("AC" + std::to_string(r)).c_str(), VT_R8, 8, 64), S_OK);
                   },
                   [](Store&, int r) { return AppendAnnotationText("AC" + std::to_string(r), "first"); },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>& failed) {
                     for (int r : acked) {
                       // The text can be the same in all rounds, because each round has an item,
                       // and so an annotation file, of its own.
                       EXPECT_TRUE(HasText(LiveAnnotations(s.TrendPath("AC" + std::to_string(r), kPeriod, 2)), "first"))
                           << "round " << r;
                     }
                     for (int r : failed) {
                       const std::string path = s.TrendPath("AC" + std::to_string(r), kPeriod, 2);
                       ExpectMissingOrWhole(path, [&] {
                         CQRVSAnnotationAccess f;
                         return f.Open(path.c_str(), kQRVSGenericRead, kQRVSOpenExisting, 0);
                       });
                     }
                   }});
  for (const bool atTime : {false, true}) {
    const std::string item = atTime ? "ADT" : "ADR";
    paths.push_back({atTime ? "AnnotationDeleteAtTime" : "AnnotationDeleteRange",
                     [item](Store& s) {
                       ASSERT_EQ(QRVSCreateTrendFile(s.TrendPath(item).c_str(), VT_R8, 8, 64), S_OK);
                       CQRVSAnnotationAccess f;
                       const std::string path = s.TrendPath(item, kPeriod, 2);
                       // Opens with kQRVSOpenAlways because the annotation file does not exist
                       // yet; the trend file made above is a different one. The records are
                       // written directly, at the times that the delete rounds ask for.
                       ASSERT_EQ(f.Open(path.c_str(), kQRVSGenericWrite, kQRVSOpenAlways, 0), S_OK);
                       for (int i = 0; i < kPrepared; ++i) {
                         const FILETIME t = At(PreparedTime(i));
                         ASSERT_EQ(f.AppendAnnnotation(&t, QRK_W("prepared"), &t, QRK_W("u")), S_OK);
                       }
                       ASSERT_EQ(f.Close(), S_OK);
                     },
                     nullptr,
                     [item, atTime](Store&, int r) {
                       const WString id = Wide(item);
                       return atTime ? QRKHDADeleteAnnotationAtTime(At(PreparedTime(r)), id.c_str(), kPeriod)
                                     : QRKHDADeleteAnnotation(At(PreparedTime(r) - 1), At(PreparedTime(r) + 1),
                                                              id.c_str(), kPeriod);
                     },
                     [item](Store& s, const std::vector<int>& acked, const std::vector<int>& failed) {
                       const auto live = LiveAnnotations(s.TrendPath(item, kPeriod, 2));
                       CheckDeletes(kPrepared, acked, failed, [&](int r) { return HasTime(live, PreparedTime(r)); });
                     }});
  }

  // ---- Close files
  paths.push_back({"CloseAppend",
                   [](Store& s) {
                     ASSERT_EQ(QRKHDACreateCloseFile(s.ClosePath("CA").c_str(), kQRKCloseFileTypeHour, 4096), S_OK);
                   },
                   nullptr, [](Store&, int r) { return CloseValue(false, "CA", 0, r); },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>& failed) {
                     // Appends of one second go into one record: the newest
                     // holds the last acknowledged value, or the failed one's.
                     const std::vector<CloseSlot> slots = CloseSlots(s.ClosePath("CA"));
                     ASSERT_FALSE(slots.empty());
                     const double newest = slots.back().average;
                     // A failed value is accepted only while it is the latest attempt. With acked
                     // {0, 1} and failed {2} the newest average may be 1 or 2; once round 3 has
                     // gone in, it must be 3. The first round is always a clean one, so acked is
                     // not empty here.
                     const bool lastFailed = !failed.empty() && failed.back() > acked.back();
                     EXPECT_TRUE(newest == acked.back() || (lastFailed && newest == failed.back())) << newest;
                   }});
  paths.push_back({"CloseReplace", [](Store& s) { WriteCloseRecords(s.ClosePath("CR"), kPrepared); }, nullptr,
                   [](Store&, int r) { return CloseValue(true, "CR", HourOf(r), r); },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>&) {
                     const std::vector<CloseSlot> slots = CloseSlots(s.ClosePath("CR"));
                     for (int r : acked) {
                       const CloseSlot* at = NewestCloseAt(slots, HourOf(r));
                       ASSERT_NE(at, nullptr) << "round " << r;
                       EXPECT_EQ(at->average, r);
                     }
                   }});
  for (const bool atTime : {false, true}) {
    const std::string item = atTime ? "CDT" : "CDR";
    paths.push_back({atTime ? "CloseDeleteAtTime" : "CloseDeleteRange",
                     [item](Store& s) { WriteCloseRecords(s.ClosePath(item), kPrepared); }, nullptr,
                     [item, atTime](Store&, int r) {
                       const WString id = Wide(item);
                       // The hours are 3600 s apart, so one second around the start of the hour
                       // covers that record and no other.
                       return atTime ? QRKHDADeleteCloseAtTime(At(HourOf(r)), id.c_str(), 0, kQRKCloseKindHour)
                                     : QRKHDADeleteClose(At(HourOf(r) - 1), At(HourOf(r) + 1), id.c_str(), 0,
                                                         kQRKCloseKindHour);
                     },
                     [item](Store& s, const std::vector<int>& acked, const std::vector<int>& failed) {
                       const std::vector<CloseSlot> slots = CloseSlots(s.ClosePath(item));
                       CheckDeletes(kPrepared, acked, failed, [&](int r) {
                         const CloseSlot* at = NewestCloseAt(slots, HourOf(r));
                         return at != nullptr && at->status == kQRKCloseStatusValid;
                       });
                     }});
  }
  paths.push_back({"CloseEnginePass", nullptr,
                   [](Store&, int r) {
                     // The hour's raw values, in the trend file before the pass.
                     for (int j = 0; j < 3; ++j) {
                       // The values r, r + 1 and r + 2, a minute apart, have the mean r + 1, which
                       // the check expects: round 4 puts in 4, 5 and 6 and its hour must close
                       // with 5.
                       VARIANT v = R8(r + j);
                       ASSERT_EQ(QRKHDAPutValue(kEnginePeriod, QRK_W("Pass"), HourOf(r) + 60 * j, 0xC0, &v), S_OK);
                     }
                     // The raw values are flushed before the calls are counted or a fault is
                     // armed, so a fault hits the writes of the close pass and not those of the
                     // trend file.
                     ASSERT_EQ(QRKHDACacheFlush(kEnginePeriod, QRK_W("Pass")), S_OK);
                   },
                   [](Store&, int r) {
                     DWORD closed = 0;
                     // Runs the pass for a moment ten seconds after the round's hour has ended:
                     // round 0 covers 00:00 to 01:00 and the pass is told it is 01:00:10. The time
                     // is passed in, so the test does not wait for a clock.
                     return QRKHDACloseRunPass(HourOf(r + 1) + 10, &closed);
                   },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>&) {
                     const std::vector<CloseSlot> slots = CloseSlots(s.ClosePath("Pass"));
                     for (int r : acked) {
                       const CloseSlot* at = NewestCloseAt(slots, HourOf(r));
                       ASSERT_NE(at, nullptr) << "round " << r;
                       EXPECT_EQ(at->status, kQRKCloseStatusValid);
                       EXPECT_EQ(at->average, r + 1.0) << "round " << r;
                     }
                   }});
  paths.push_back({"CloseCreate", nullptr, nullptr,
                   [](Store& s, int r) {
                     return QRKHDACreateCloseFile(s.ClosePath("New" + std::to_string(r)).c_str(), kQRKCloseFileTypeHour,
                                                  64);
                   },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>& failed) {
                     // The result is not used: the call is made for the expectations inside
                     // CloseSlots, which open the file and compare its head with its records.
                     for (int r : acked) CloseSlots(s.ClosePath("New" + std::to_string(r)));
                     for (int r : failed) {
                       const std::string path = s.ClosePath("New" + std::to_string(r));
                       ExpectMissingOrWhole(path, [&] {
                         CQRKHDACloseDataFile f;
                         return f.Open(path.c_str(), kQRKCloseGenericRead, kQRKCloseOpenExisting,
                                       kQRKCloseFileTypeHour);
                       });
                     }
                   }});

  // ---- The message file
  paths.push_back({"MessageAppend", nullptr, nullptr,
                   [](Store&, int r) { return AppendMessage("6,append " + std::to_string(r)); },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>&) {
                     const auto current = Messages(s.base(), kQRVSMsgKindCurrent);
                     for (int r : acked) {
                       EXPECT_TRUE(HasMessageText(current, "append " + std::to_string(r))) << "round " << r;
                     }
                   }});
  paths.push_back({"MessageReplace",
                   [](Store&) { PutMessages(100000, "old"); },
                   nullptr,
                   [](Store&, int r) {
                     FILETIME t = At(100000 + PreparedTime(r));
                     DWORD q = 0xC0;
                     VARIANT v;
                     VariantInit(&v);
                     v.vt = VT_BSTR;
                     v.bstrVal = SysAllocString(Wide("6,new " + std::to_string(r)).c_str());
                     const ValueList list{1, &t, &q, &v};
                     const HRESULT hr = QRKHDAReplaceMessage(&list);
                     VariantClear(&v);
                     return hr;
                   },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>&) {
                     const auto current = Messages(s.base(), kQRVSMsgKindCurrent);
                     for (int r : acked) {
                       // The time and the new text must come together in one current message; the
                       // old text at that time would not satisfy this.
                       EXPECT_TRUE(HasMessage(current, 100000 + PreparedTime(r), "new " + std::to_string(r)))
                           << "round " << r;
                     }
                   }});
  for (const bool atTime : {false, true}) {
    // Each kind of message delete has its own stretch of time, away from the one the replace path
    // uses, and the same scale goes to the preparation, the delete and the check.
    const int64_t scale = atTime ? 200000 : 300000;
    paths.push_back({atTime ? "MessageDeleteAtTime" : "MessageDeleteRange",
                     [scale](Store&) { PutMessages(scale, "kept"); },
                     nullptr,
                     [scale, atTime](Store&, int r) {
                       const int64_t t = scale + PreparedTime(r);
                       return atTime ? QRKHDADeleteMessageAtTime(At(t)) : QRKHDADeleteMessage(At(t - 1), At(t + 1));
                     },
                     [scale](Store& s, const std::vector<int>& acked, const std::vector<int>& failed) {
                       const auto current = Messages(s.base(), kQRVSMsgKindCurrent);
                       CheckDeletes(kPrepared, acked, failed, [&](int r) {
                         return HasMessage(current, scale + PreparedTime(r), "kept " + std::to_string(r));
                       });
                     }});
  }
  paths.push_back({"MessageEngineFlush", nullptr, nullptr,
                   [](Store&, int r) {
                     const WString text = Wide("flush " + std::to_string(r));
                     // The put only queues the message and the flush writes it, so the faults
                     // strike in the second call. The times rise by a second a round, and the
                     // check looks for the time and text of each acknowledged one.
                     const HRESULT put = QRKHDAPutMessage(400000 + r, 6, 0xC0, text.c_str());
                     if (put != S_OK) return put;
                     return QRKHDAMsgCacheFlush();
                   },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>&) {
                     const auto current = Messages(s.base(), kQRVSMsgKindCurrent);
                     for (int r : acked) {
                       EXPECT_TRUE(HasMessage(current, 400000 + r, "flush " + std::to_string(r))) << "round " << r;
                     }
                   }});
  paths.push_back({"MessageCreate", nullptr, nullptr,
                   [](Store& s, int r) {
                     char path[MAX_PATH];
                     // A base directory for each round, beside the store and not in it, because a
                     // base has one message file and the store's own is in use by the running
                     // message engine.
                     const std::string base = s.root() + "/msg" + std::to_string(r);
                     EXPECT_EQ(QRVSGetMsgFilePath(base.c_str(), path), S_OK);
                     return QRVSCreateMsgFile(path, 16, kQRVSMsgMinTextAreaSize);
                   },
                   [](Store& s, const std::vector<int>& acked, const std::vector<int>& failed) {
                     // Here too the return value is dropped; Messages itself expects the file to
                     // open and accepts that it holds nothing.
                     for (int r : acked) Messages(s.root() + "/msg" + std::to_string(r), kQRVSMsgKindCurrent);
                     for (int r : failed) {
                       const std::string base = s.root() + "/msg" + std::to_string(r);
                       char path[MAX_PATH];
                       ASSERT_EQ(QRVSGetMsgFilePath(base.c_str(), path), S_OK);
                       ExpectMissingOrWhole(path, [&] {
                         CQRVSMsgFileAccess f;
                         return f.CreateOpen(base.c_str(), kQRVSGenericRead, kQRVSOpenExisting);
                       });
                     }
                   }});
  return paths;
}

// ---- The faults ----------------------------------------------------------------------

struct FaultCase {
  const char* name;
  WriteCall call;
  WriteFault fault;
  bool fallocateUnsupported;  // the file system cannot allocate ahead
};
// A case is worth nothing to a path that does not make its call: the count is then 0 and only the
// clean round runs. The last three repeat earlier cases with allocation ahead switched off, where
// a creation has to take another way to its full size.
const FaultCase kFaults[] = {
    {"failed write", WriteCall::kPwrite, WriteFault::kError, false},
    {"short write", WriteCall::kPwrite, WriteFault::kShort, false},
    {"failed write-back", WriteCall::kMsync, WriteFault::kError, false},
    {"failed fsync", WriteCall::kFsync, WriteFault::kError, false},
    {"failed allocation", WriteCall::kFallocate, WriteFault::kError, false},
    {"failed write, no allocation ahead", WriteCall::kPwrite, WriteFault::kError, true},
    {"short write, no allocation ahead", WriteCall::kPwrite, WriteFault::kShort, true},
    {"failed fsync, no allocation ahead", WriteCall::kFsync, WriteFault::kError, true},
};

// The parameter is an index into Paths(), so each path is a test with its own store and engines
// and no path sees what another has written.
class WriteFaults : public ::testing::TestWithParam<size_t> {};

// Rounds are numbered through the whole test and each is used once, clean or failed. For a case
// whose call is made twice, the order is clean, first call fails, clean, second call fails, clean:
// five rounds, with all earlier acknowledged rounds checked after each one.
TEST_P(WriteFaults, EveryStepFailsCleanlyAndLosesNothingAcknowledged) {
  const WritePath path = Paths()[GetParam()];
  Store store;
  store.Start();
  // Stops the engines on every way out, also when an ASSERT returns early. It is declared after
  // the store and so destroyed before it, which means the engines are down before the store object
  // goes.
  struct Stopper {
    Store& s;
    ~Stopper() { s.Stop(); }
  } stopper{store};
  if (path.prepare) path.prepare(store);
  // Catches a fatal failure of both the start and the preparation, since an ASSERT in a helper
  // returns from that helper only. The same test follows each clean round for this reason.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  std::vector<int> acked;
  std::vector<int> failed;
  int round = 0;
  SystemCallFaults faults;
  // A round with no fault: it must go in whole. Its calls are counted from
  // the write on.
  auto cleanRound = [&]() {
    if (path.before) path.before(store, round);
    // Comes after `before`, so that the setup of the round is not counted; otherwise k would run
    // past the calls that the write itself makes.
    faults.ResetCounts();
    const HRESULT hr = path.write(store, round);
    ASSERT_EQ(hr, S_OK) << std::hex << hr << " round " << round;
    // The round is entered before the check, which therefore looks for its change too, along with
    // those of all rounds before it.
    acked.push_back(round++);
    path.check(store, acked, failed);
  };
  // The first round may make what the later ones find (a file).
  cleanRound();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  int steps = 0;
  for (const FaultCase& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    faults.SetFallocateUnsupported(fault.fallocateUnsupported);
    // Counts the calls anew for each case, because their number can depend on whether the file
    // system allocates ahead, and that setting has just been changed.
    cleanRound();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Copied out of the counter before the loop starts: the clean round at the end of each turn
    // resets the counts and would otherwise change the loop's limit.
    const int calls = faults.Count(fault.call);
    steps += calls;
    for (int k = 1; k <= calls; ++k) {
      SCOPED_TRACE(std::string(qrktest::WriteCallName(fault.call)) + " number " + std::to_string(k));
      if (path.before) path.before(store, round);
      faults.Arm(fault.call, fault.fault, k);
      const HRESULT hr = path.write(store, round);
      // Asked before the disarming, and the disarming comes before the check, so that reading the
      // files back and the next round's setup run without a fault.
      const bool fired = faults.Fired();
      faults.Disarm();
      // The k-th call must really have happened. If this round made fewer calls than the clean one
      // that was counted, the step was not tested and the test says so.
      EXPECT_TRUE(fired);
      // Failure codes are negative as an HRESULT, so a success code such as S_FALSE, which is 1,
      // does not count as a report of the failure.
      EXPECT_LT(hr, 0) << "a failed step was answered with " << std::hex << hr;
      failed.push_back(round++);
      path.check(store, acked, failed);
      // Shows that the failure leaves nothing behind that blocks the next write, and that this
      // write does not undo an earlier acknowledged one.
      cleanRound();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
  }
  // Every path writes through at least one of the calls that can fail.
  EXPECT_GT(steps, 0);
}

// The range follows the list, so a path added to Paths() gets its test without a change here. Its
// name becomes the name of the test and must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Paths, WriteFaults, ::testing::Range<size_t>(0, Paths().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Paths()[info.param].name; });

}  // namespace
