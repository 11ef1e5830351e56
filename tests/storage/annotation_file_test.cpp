// The annotation file class against real files: the documented layout byte
// by byte, time-ordered searches and walks, deletes, access rules, and files
// that are corrupt or cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QRVSvrCmn.h"
#include "temp_dir.h"
#include "windows_skip.h"

namespace {

using WString = std::basic_string<WCHAR>;
using Bytes = std::vector<uint8_t>;

// Each char becomes one unit without any decoding, so this is meant for the plain ASCII texts used
// here.
WString Wide(const std::string& s) { return WString(s.begin(), s.end()); }
// Splits a 64-bit value into low and high words, and Value joins them again. For
// 0x0102030405060708 the low word is 0x05060708.
FILETIME Time(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }
uint64_t Value(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

constexpr DWORD kRead = kQRVSGenericRead;
constexpr DWORD kWrite = kQRVSGenericWrite;
constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;

// Reads raw bytes, with no newline translation and no skipped whitespace. A file that cannot be
// opened gives an empty vector.
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Truncating matters where tests write the same path again and again: bytes of a longer earlier
// file would otherwise stay behind the new ones. The stream is closed on return, so the file is
// complete before the class opens it.
void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The documented layout, built independently of the class.
void Put(Bytes& b, size_t at, uint64_t v, int width) {
  // Lowest byte first: Put(b, 8, 1, 4) stores 01 00 00 00 at offsets 8 to 11. The vector is not
  // grown, so the caller must already have made it large enough.
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// In the records below, status 0x80 marks a live annotation and 0x01 a deleted one.
struct FileRecord {
  uint8_t status;
  uint64_t time;
  uint64_t annotationTime;
  std::string text;
  std::string user;
};
Bytes BuildFile(const std::vector<FileRecord>& records) {
  Bytes data;
  for (const FileRecord& r : records) {
    // A record is a 32-byte head followed by two bytes per character. For "Hi" and "bob" that is
    // 32 + 2 * 5 = 42 bytes. Head bytes that are not set below stay zero.
    Bytes rec(32 + 2 * (r.text.size() + r.user.size()), 0);
    rec[0] = r.status;
    // The lengths are counted in characters, not bytes, and leave out any terminator.
    Put(rec, 4, r.text.size(), 4);
    Put(rec, 8, r.user.size(), 4);
    Put(rec, 16, r.time, 8);
    Put(rec, 24, r.annotationTime, 8);
    size_t at = 32;
    // Text and user follow each other with nothing between them, so a reader needs the two lengths
    // to find where the user begins.
    for (char c : r.text + r.user) {
      Put(rec, at, static_cast<unsigned char>(c), 2);
      at += 2;
    }
    data.insert(data.end(), rec.begin(), rec.end());
  }
  // The file head is also 32 bytes: the magic, the version at 8, the record count at 12 and the
  // size of all records at 16. The rest is zero. Count and size are filled in last because they
  // depend on the records.
  Bytes file(32, 0);
  std::memcpy(file.data(), "QRVSANNO", 8);
  Put(file, 8, 1, 4);
  Put(file, 12, records.size(), 4);
  Put(file, 16, data.size(), 8);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

struct Annotation {
  uint64_t time;
  std::string text;
  uint64_t annotationTime;
  std::string user;
  bool operator==(const Annotation&) const = default;
};
// Lets a failed comparison print readable values instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Annotation& a) {
  return os << "{" << a.time << ", '" << a.text << "', " << a.annotationTime << ", '" << a.user << "'}";
}
std::string Narrow(const WCHAR* w) {
  std::string s;
  for (; *w != 0; ++w) s += static_cast<char>(*w);
  return s;
}

// Each test gets a new fixture and with it a new temporary directory, so no annotation file
// carries over from one test to the next.
class AnnotationFile : public ::testing::Test {
 protected:
  // The two directories in this path do not exist at first. Either an open with kQRVSOpenAlways
  // creates them or the test does so itself.
  std::string Path(const std::string& name = "ITEM") const {
    return dir_.path() + "/Annotation/Period0001/" + name;
  }

  // The defaults 7 and "u" reappear in the expected bytes of the tests that compare whole files,
  // so changing them here breaks those tests. A failed ASSERT ends only this helper.
  void Append(CQRVSAnnotationAccess& file, uint64_t time, const std::string& text,
              uint64_t annotationTime = 7, const std::string& user = "u") {
    const FILETIME t = Time(time), a = Time(annotationTime);
    const WString wt = Wide(text), wu = Wide(user);
    ASSERT_EQ(file.AppendAnnnotation(&t, wt.c_str(), &a, wu.c_str()), 0);
  }

  // A file written with the given annotation times, in that order.
  void Make(const std::vector<uint64_t>& times, const std::string& name = "ITEM") {
    CQRVSAnnotationAccess file;
    ASSERT_EQ(file.Open(Path(name).c_str(), kWrite, kQRVSOpenAlways, 0), 0);
    // The texts n0, n1 and so on follow the write order, so a result shows which record was found
    // even when two times are equal.
    for (size_t i = 0; i < times.size(); ++i) Append(file, times[i], "n" + std::to_string(i));
  }

  // Everything a walk from `record` gives; the result code in *hr.
  std::vector<Annotation> Walk(const CQRVSAnnotationAccess& file, DWORD record, uint64_t to,
                               BOOL forward, DWORD maxCount, HRESULT* hr) {
    // One slot more than the walk may fill keeps texts[count] a valid index when the walk is full.
    // It also gives the call real array addresses when maxCount is 0.
    std::vector<FILETIME> times(maxCount + 1), annotationTimes(maxCount + 1);
    std::vector<WCHAR*> texts(maxCount + 1, nullptr), users(maxCount + 1, nullptr);
    DWORD count = 99;
    const FILETIME end = Time(to);
    *hr = file.GetSequenceRecords(record, &end, 0, forward, maxCount, 0, times.data(), texts.data(),
                                  annotationTimes.data(), users.data(), &count);
    std::vector<Annotation> out;
    for (DWORD i = 0; i < count; ++i) {
      // The strings are copied before the originals are released. The walk hands them over to the
      // caller, who has to free them with the task allocator.
      out.push_back({Value(times[i]), Narrow(texts[i]), Value(annotationTimes[i]), Narrow(users[i])});
      CoTaskMemFree(texts[i]);
      CoTaskMemFree(users[i]);
    }
    EXPECT_EQ(texts[count], nullptr);  // nothing past the count
    return out;
  }

  // The texts of the live annotations from `from` to `to` (search + walk).
  std::vector<std::string> Range(uint64_t from, uint64_t to, BOOL forward, HRESULT* hr = nullptr) {
    // The file is opened anew for each range, so the result reflects what is stored on disk and
    // not the state of the object that wrote it.
    CQRVSAnnotationAccess file;
    EXPECT_EQ(file.Open(Path().c_str(), kRead, kQRVSOpenExisting, 0), 0);
    const FILETIME f = Time(from), t = Time(to);
    DWORD record = 0;
    // The search gives the number of the first matching record in the chosen direction, and the
    // walk starts from that number.
    HRESULT code = file.GetBaseTimeRecord(&f, &t, forward, &record);
    std::vector<std::string> texts;
    if (code == 0) {
      // 1000 is more than the 400 annotations of the largest test here, so the walk is not cut off
      // by its count. Its result replaces that of the search in code.
      for (const Annotation& a : Walk(file, record, to, forward, 1000, &code)) texts.push_back(a.text);
    }
    if (hr != nullptr) *hr = code;
    return texts;
  }

  qrktest::TempDir dir_;
};

using Texts = std::vector<std::string>;

TEST_F(AnnotationFile, OpenAlwaysCreatesTheFileAndItsDirectories) {
  CQRVSAnnotationAccess file;
  ASSERT_EQ(file.Open(Path().c_str(), kWrite, kQRVSOpenAlways, 0), 0);
  EXPECT_EQ(file.RecordCount(), 0u);
  ASSERT_EQ(file.Close(), 0);
  // Only the head: no annotations.
  EXPECT_EQ(ReadBytes(Path()), BuildFile({}));
  ASSERT_EQ(file.Open(Path().c_str(), kRead, kQRVSOpenExisting, 0), 0);
  const FILETIME zero{0, 0}, ones{0xFFFFFFFFu, 0xFFFFFFFFu};
  // The 5 shows that a search without a match leaves the output alone.
  DWORD record = 5;
  EXPECT_EQ(file.GetBaseTimeRecord(&zero, &ones, TRUE, &record), kQRVSNoRecord);
  EXPECT_EQ(record, 5u);
}

// A link in the file's place is not followed: neither one to an existing
// file nor a dangling one, which an open that creates would otherwise turn
// into a new file at its target.
TEST_F(AnnotationFile, LinksAreNotFollowed) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege");
  const std::string outside = dir_.join("outside");
  { std::ofstream(outside) << "victim"; }
  const std::string target = dir_.join("target_not_there");
  // The parent directories are made by hand because the link has to be in place before the class
  // first opens the path.
  std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
  for (const std::string& to : {outside, target}) {
    SCOPED_TRACE(to);
    // Removes the link itself and leaves its target. In the first round there is nothing to
    // remove, which is not an error.
    std::filesystem::remove(Path());
    std::filesystem::create_symlink(to, Path());
    // Both dispositions must refuse: the one that only opens, and the one that could create the
    // missing target.
    for (DWORD disposition : {kQRVSOpenExisting, kQRVSOpenAlways}) {
      CQRVSAnnotationAccess file;
      EXPECT_EQ(file.Open(Path().c_str(), kWrite, disposition, 0), kQRVSPathNotFound);
    }
    CQRVSAnnotationAccess reader;
    EXPECT_EQ(reader.Open(Path().c_str(), kRead, kQRVSOpenExisting, 0), kQRVSPathNotFound);
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim");
}

TEST_F(AnnotationFile, WritesTheDocumentedLayout) {
  {
    CQRVSAnnotationAccess file;
    ASSERT_EQ(file.Open(Path().c_str(), kWrite, kQRVSOpenAlways, kQRVSAnnWriteThrough), 0);
    // Every byte of the two times is different, so a wrong byte order or swapped fields cannot go
    // unnoticed.
    Append(file, 0x0102030405060708ull, "Hi", 0x1112131415161718ull, "bob");
    Append(file, 5, "", 6, "");
    const FILETIME t = Time(9), a = Time(10);
    const WString text = Wide("n");
    // A null user is stored like an empty one, with length 0. A null text, in contrast, is refused
    // in the test of the argument rules.
    ASSERT_EQ(file.AppendAnnnotation(&t, text.c_str(), &a, nullptr), 0);  // no user
    ASSERT_EQ(file.Close(), 0);
  }
  EXPECT_EQ(ReadBytes(Path()), BuildFile({{0x80, 0x0102030405060708ull, 0x1112131415161718ull, "Hi", "bob"},
                                          {0x80, 5, 6, "", ""},
                                          {0x80, 9, 10, "n", ""}}));
}

TEST_F(AnnotationFile, ReadsAFileWrittenInTheDocumentedLayout) {
  std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
  // The records are stored neither in time order nor without gaps: the live times are 30, 10 and
  // 20, with a deleted 20 between them.
  WriteBytes(Path(), BuildFile({{0x80, 30, 31, "third", "c"},
                                {0x01, 20, 21, "deleted", "x"},
                                {0x80, 10, 11, "first", "a"},
                                {0x80, 20, 22, "second", "b"}}));
  CQRVSAnnotationAccess file;
  ASSERT_EQ(file.Open(Path().c_str(), kRead, kQRVSOpenExisting, 0), 0);
  // The count covers deleted records as well.
  EXPECT_EQ(file.RecordCount(), 4u);
  const FILETIME from = Time(0), to = Time(100);
  DWORD record = 99;
  ASSERT_EQ(file.GetBaseTimeRecord(&from, &to, TRUE, &record), 0);
  EXPECT_EQ(record, 2u);  // numbered in write order
  HRESULT hr;
  // The walk starts at record 2, then goes to record 3 and on to record 0. Record 1 has the same
  // time as record 3 but is skipped as deleted.
  EXPECT_EQ(Walk(file, record, 100, TRUE, 10, &hr),
            (std::vector<Annotation>{{10, "first", 11, "a"}, {20, "second", 22, "b"}, {30, "third", 31, "c"}}));
  EXPECT_EQ(hr, 0);
}

// Times that do not rise in write order (the clock went back), equal times,
// and a deleted record: every search and walk goes in time order.
TEST_F(AnnotationFile, SearchesAndWalksGoInTimeOrder) {
  // n2 and n3 share the time 20. They come in write order going forward and in reverse write order
  // going backward, so one walk is the exact mirror of the other.
  Make({30, 10, 20, 20, 40});  // texts n0..n4
  {
    CQRVSAnnotationAccess file;
    ASSERT_EQ(file.Open(Path().c_str(), kReadWrite, kQRVSOpenExisting, 0), 0);
    const FILETIME at = Time(40);
    DWORD record = 0;
    // A range with equal ends still finds a record at just that time, so both ends are inclusive.
    ASSERT_EQ(file.GetBaseTimeRecord(&at, &at, TRUE, &record), 0);
    EXPECT_EQ(record, 4u);
    ASSERT_EQ(file.DeleteRecords(record, &at, TRUE), 0);  // n4 (40) deleted
  }
  // from is where the walk starts, so for a backward case it is the later time. A range that runs
  // against its direction is empty.
  struct Case {
    uint64_t from, to;
    BOOL forward;
    Texts expected;
    HRESULT code;
  };
  const Case cases[] = {
      {0, 100, TRUE, {"n1", "n2", "n3", "n0"}, 0},
      {100, 0, FALSE, {"n0", "n3", "n2", "n1"}, 0},
      {15, 25, TRUE, {"n2", "n3"}, 0},
      {25, 15, FALSE, {"n3", "n2"}, 0},
      {20, 20, TRUE, {"n2", "n3"}, 0},
      {20, 20, FALSE, {"n3", "n2"}, 0},
      {25, 0, FALSE, {"n3", "n2", "n1"}, 0},
      {25, ~0ull, TRUE, {"n0"}, 0},
      {31, 100, TRUE, {}, kQRVSNoRecord},    // only the deleted 40 lies there
      {5, 9, TRUE, {}, kQRVSNoRecord},
      {9, 5, FALSE, {}, kQRVSNoRecord},
      {25, 15, TRUE, {}, kQRVSNoRecord},      // an empty range
      {15, 25, FALSE, {}, kQRVSNoRecord},
  };
  for (const Case& c : cases) {
    // 1 is a start value that no row expects, so the helper has to store the real code.
    HRESULT hr = 1;
    EXPECT_EQ(Range(c.from, c.to, c.forward, &hr), c.expected) << c.from << " " << c.to << " " << c.forward;
    EXPECT_EQ(hr, c.code) << c.from << " " << c.to << " " << c.forward;
  }
}

TEST_F(AnnotationFile, WalkStopsAtItsCountAndTellsWhenMoreRemain) {
  Make({10, 20, 30});
  CQRVSAnnotationAccess file;
  ASSERT_EQ(file.Open(Path().c_str(), kRead, kQRVSOpenExisting, 0), 0);
  const FILETIME from = Time(10), to = Time(30);
  DWORD record = 0;
  ASSERT_EQ(file.GetBaseTimeRecord(&from, &to, TRUE, &record), 0);
  HRESULT hr;
  // Two of the three annotations fit. The different result code tells the caller to go on from
  // there.
  EXPECT_EQ(Walk(file, record, 30, TRUE, 2, &hr).size(), 2u);
  EXPECT_EQ(hr, kQRVSMoreRecords);
  EXPECT_EQ(Walk(file, record, 30, TRUE, 3, &hr).size(), 3u);
  EXPECT_EQ(hr, 0);
  // The two slots are full here as well, but nothing more lies in the range, so the walk counts as
  // complete.
  EXPECT_EQ(Walk(file, record, 20, TRUE, 2, &hr).size(), 2u);  // 30 lies past `to`
  EXPECT_EQ(hr, 0);
  // Without any room the walk returns nothing, yet still reports that records are there.
  EXPECT_EQ(Walk(file, record, 30, TRUE, 0, &hr).size(), 0u);
  EXPECT_EQ(hr, kQRVSMoreRecords);
}

TEST_F(AnnotationFile, DeletesMarkWhatTheRangeHoldsAndLast) {
  Make({10, 20, 30, 40});
  {
    CQRVSAnnotationAccess file;
    ASSERT_EQ(file.Open(Path().c_str(), kReadWrite, kQRVSOpenExisting, 0), 0);
    const FILETIME from = Time(35), to = Time(15);
    DWORD record = 0;
    // Going back from 35, the first time met is 30, which is record 2.
    ASSERT_EQ(file.GetBaseTimeRecord(&from, &to, FALSE, &record), 0);
    EXPECT_EQ(file.DeleteRecords(record, &to, FALSE), 0);  // 30 and 20
    // The same start record is accepted although it is now deleted. The result tells that no live
    // record was left in the range.
    EXPECT_EQ(file.DeleteRecords(record, &to, FALSE), kQRVSNoRecord);  // nothing left to mark
  }
  EXPECT_EQ(Range(0, 100, TRUE), (Texts{"n0", "n3"}));
  const Bytes bytes = ReadBytes(Path());
  EXPECT_EQ(bytes.size(), BuildFile({{0x80, 10, 7, "n0", "u"}, {0x01, 20, 7, "n1", "u"},
                                     {0x01, 30, 7, "n2", "u"}, {0x80, 40, 7, "n3", "u"}}).size());
  // A delete changes the status byte from 0x80 to 0x01 and nothing else. Texts, lengths, the
  // record count and the data size stay, so the record numbers stay valid.
  EXPECT_EQ(bytes, BuildFile({{0x80, 10, 7, "n0", "u"}, {0x01, 20, 7, "n1", "u"},
                              {0x01, 30, 7, "n2", "u"}, {0x80, 40, 7, "n3", "u"}}));
}

TEST_F(AnnotationFile, AppendsAfterOpenAreSearchedAtOnce) {
  CQRVSAnnotationAccess file;
  ASSERT_EQ(file.Open(Path().c_str(), kReadWrite, kQRVSOpenAlways, 0), 0);
  // The later time is written first, so the search has to put the new records into time order
  // within the object that is already open.
  Append(file, 30, "late");
  Append(file, 10, "early");
  const FILETIME from = Time(0), to = Time(50);
  DWORD record = 9;
  ASSERT_EQ(file.GetBaseTimeRecord(&from, &to, TRUE, &record), 0);
  EXPECT_EQ(record, 1u);
  HRESULT hr;
  const auto all = Walk(file, record, 50, TRUE, 5, &hr);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "early");
  EXPECT_EQ(all[1].text, "late");
}

TEST_F(AnnotationFile, AccessAndArgumentRules) {
  Make({10});
  const std::string path = Path();
  CQRVSAnnotationAccess file;
  // Open.
  EXPECT_EQ(file.Open(nullptr, kRead, kQRVSOpenExisting, 0), kQRVSBadArgument);
  EXPECT_EQ(file.Open("", kRead, kQRVSOpenExisting, 0), kQRVSBadArgument);
  EXPECT_EQ(file.Open(path.c_str(), 0, kQRVSOpenExisting, 0), kQRVSBadArgument);
  EXPECT_EQ(file.Open(path.c_str(), 0x10000000u, kQRVSOpenExisting, 0), kQRVSBadArgument);
  EXPECT_EQ(file.Open(path.c_str(), kRead, kQRVSOpenAlways, 0), kQRVSBadArgument);  // creating needs write access
  EXPECT_EQ(file.Open(path.c_str(), kRead, kQRVSCreateAlways, 0), kQRVSBadArgument);
  EXPECT_EQ(file.Open(path.c_str(), kRead, kQRVSOpenExisting, 2), kQRVSBadArgument);
  // The last path component has 300 characters, beyond the 255 that common file systems allow.
  EXPECT_EQ(file.Open((dir_.path() + "/" + std::string(300, 'x')).c_str(), kRead, kQRVSOpenExisting, 0),
            kQRVSNameTooLong);
  // Two different codes: here only the file is missing, while in the next check its directory is
  // missing too.
  EXPECT_EQ(file.Open((dir_.path() + "/missing").c_str(), kRead, kQRVSOpenExisting, 0), kQRVSFileNotFound);
  EXPECT_EQ(file.Open((dir_.path() + "/no/such/file").c_str(), kRead, kQRVSOpenExisting, 0), kQRVSPathNotFound);
  EXPECT_EQ(file.Open(dir_.path().c_str(), kRead, kQRVSOpenExisting, 0), kQRVSAccessDenied);
  // Failed opens leave the object empty and usable, so it can be opened properly further down.
  EXPECT_EQ(file.RecordCount(), 0u);

  const FILETIME t = Time(10);
  const WString text = Wide("x");
  DWORD record = 0;
  // Nothing open.
  EXPECT_EQ(file.AppendAnnnotation(&t, text.c_str(), &t, nullptr), kQRVSInvalidHandle);
  EXPECT_EQ(file.GetBaseTimeRecord(&t, &t, TRUE, &record), kQRVSInvalidHandle);
  // Read only.
  ASSERT_EQ(file.Open(path.c_str(), kRead, kQRVSOpenExisting, 0), 0);
  EXPECT_EQ(file.AppendAnnnotation(&t, text.c_str(), &t, nullptr), kQRVSAccessDenied);
  // The search succeeds with read access and supplies a valid record number, so the refusal of the
  // delete is about access and not about its arguments.
  ASSERT_EQ(file.GetBaseTimeRecord(&t, &t, TRUE, &record), 0);
  EXPECT_EQ(file.DeleteRecords(record, &t, TRUE), kQRVSAccessDenied);
  EXPECT_EQ(file.GetBaseTimeRecord(nullptr, &t, TRUE, &record), kQRVSBadArgument);
  DWORD count = 5;
  FILETIME times[1];
  WCHAR* strings[1] = {};
  // The file holds one record, so 0 is the only valid number.
  EXPECT_EQ(file.GetSequenceRecords(1, &t, 0, TRUE, 1, 0, times, strings, times, strings, &count),
            kQRVSBadArgument);  // no record 1
  // A refused walk still sets the count to 0, so a caller that loops over it touches no string.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file.GetSequenceRecords(0, &t, 1, TRUE, 1, 0, times, strings, times, strings, &count),
            kQRVSBadArgument);
  EXPECT_EQ(file.GetSequenceRecords(0, &t, 0, TRUE, 1, 0, nullptr, strings, times, strings, &count),
            kQRVSBadArgument);
  // Write only.
  ASSERT_EQ(file.Open(path.c_str(), kWrite, kQRVSOpenExisting, 0), 0);
  EXPECT_EQ(file.GetBaseTimeRecord(&t, &t, TRUE, &record), kQRVSAccessDenied);
  EXPECT_EQ(file.AppendAnnnotation(&t, nullptr, &t, nullptr), kQRVSBadArgument);
  // One character over the limit. The limit applies to the text and to the user separately, and a
  // string of exactly that length passes, as the append further down shows.
  const WString tooLong(kQRVSAnnMaxTextLength + 1, 'a');
  EXPECT_EQ(file.AppendAnnnotation(&t, tooLong.c_str(), &t, nullptr), kQRVSBadArgument);
  EXPECT_EQ(file.AppendAnnnotation(&t, text.c_str(), &t, tooLong.c_str()), kQRVSBadArgument);
  EXPECT_EQ(file.AppendAnnnotation(nullptr, text.c_str(), &t, nullptr), kQRVSBadArgument);
  const WString longest(kQRVSAnnMaxTextLength, 'b');
  EXPECT_EQ(file.AppendAnnnotation(&t, longest.c_str(), &t, longest.c_str()), 0);
  // The count is 2: the record from Make and the longest one.
  EXPECT_EQ(file.RecordCount(), 2u);  // the refused ones wrote nothing
  ASSERT_EQ(file.Close(), 0);
  // Opening again checks the stored lengths and sizes, so the longest record must also be valid
  // when it is read back.
  ASSERT_EQ(file.Open(path.c_str(), kRead, kQRVSOpenExisting, 0), 0);
  EXPECT_EQ(file.RecordCount(), 2u);
}

// Damaged heads and records are refused, never read past.
TEST_F(AnnotationFile, RefusesCorruptFiles) {
  // Offsets for the damage below: the head ends at 32, the first record takes 32 + 2 * 3 = 38
  // bytes, and the second takes the same. The file is 108 bytes long, 76 of them data.
  const Bytes good = BuildFile({{0x80, 10, 11, "ab", "c"}, {0x01, 20, 21, "", "xyz"}});
  // Works on a copy, so each case differs from the good file in one field only.
  auto with = [&](size_t at, uint64_t v, int width) {
    Bytes b = good;
    Put(b, at, v, width);
    return b;
  };
  const size_t second = 32 + 32 + 6;  // the second record
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Some values are chosen for the arithmetic. A length of 0x80000000 characters doubles to 0 in
  // 32 bits, so a narrow sum would accept it. A user length of 4 instead of 3 runs just two bytes
  // past the data, and the data size of 77 is a single byte too many.
  const Case cases[] = {
      {"OneByte", Bytes(1, 'Q')},
      {"HeadCutShort", Bytes(good.begin(), good.begin() + 31)},
      {"Magic", with(0, 'X', 1)},
      {"Version", with(8, 2, 4)},
      {"DataSizePastTheEnd", with(16, good.size() - 32 + 1, 8)},
      {"HugeDataSize", with(16, ~0ull, 8)},
      {"MoreRecordsThanData", with(12, 3, 4)},
      {"HugeRecordCount", with(12, 0xFFFFFFFFu, 4)},
      {"FewerRecordsThanData", with(12, 1, 4)},
      {"TextRunsPastTheData", with(32 + 4, 100, 4)},
      {"UserRunsPastTheData", with(second + 8, 4, 4)},
      {"TextTooLong", with(32 + 4, kQRVSAnnMaxTextLength + 1, 4)},
      {"HugeLength", with(32 + 8, 0x80000000u, 4)},
      {"UnknownStatus", with(second, 0x40, 1)},
      {"ZeroStatus", with(32, 0, 1)},
  };
  std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
  for (const Case& c : cases) {
    WriteBytes(Path(), c.bytes);
    for (DWORD access : {kRead, kReadWrite}) {
      CQRVSAnnotationAccess file;
      EXPECT_EQ(file.Open(Path().c_str(), access, kQRVSOpenExisting, 0), kQRVSBadFormat) << c.name;
      EXPECT_EQ(file.RecordCount(), 0u);
    }
    CQRVSAnnotationAccess writer;
    // An open that may create must not treat a damaged file as missing and replace it. The
    // comparison after it proves that not a byte was changed.
    EXPECT_EQ(writer.Open(Path().c_str(), kWrite, kQRVSOpenAlways, 0), kQRVSBadFormat) << c.name;
    EXPECT_EQ(ReadBytes(Path()), c.bytes) << c.name << ": a refused file is left as it is";
  }
}

// Cut at every length, a file is refused (or, at 0 bytes, holds nothing);
// random damage is refused or reads consistently.
TEST_F(AnnotationFile, TruncatedAndDamagedFilesNeverReadOutOfBounds) {
  const Bytes good = BuildFile({{0x80, 10, 11, "alpha", "u1"}, {0x80, 5, 6, "", ""}, {0x01, 7, 8, "z", "long user"}});
  std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
  for (size_t length = 0; length < good.size(); ++length) {
    WriteBytes(Path(), Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(length)));
    CQRVSAnnotationAccess file;
    const HRESULT hr = file.Open(Path().c_str(), kRead, kQRVSOpenExisting, 0);
    // An empty file is accepted as one without annotations. From one byte on, a cut file either
    // lacks part of its head or has less data than the head states.
    EXPECT_EQ(hr, length == 0 ? S_OK : kQRVSBadFormat) << "length " << length;
  }
  // The fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 random(99);
  int opened = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = good;
    // One to three single-bit flips per round. Small damage often passes the format checks, which
    // is what brings the code after them under test.
    for (int flips = 1 + random() % 3; flips > 0; --flips) {
      damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
    }
    WriteBytes(Path(), damaged);
    CQRVSAnnotationAccess file;
    const HRESULT hr = file.Open(Path().c_str(), kRead, kQRVSOpenExisting, 0);
    if (hr != S_OK) {
      // Damage may be refused for one reason only. Any other code would mean that the file failed
      // in an unexpected place.
      EXPECT_EQ(hr, kQRVSBadFormat);
      continue;
    }
    ++opened;
    // Whatever was accepted reads in full.
    const FILETIME from = Time(0), to = Time(~0ull);
    DWORD record = 0;
    if (file.GetBaseTimeRecord(&from, &to, TRUE, &record) == S_OK) {
      HRESULT walked;
      // The walk can return fewer annotations than the record count, because deleted ones are left
      // out. Room for 10 is well above the three records of the good file, so a complete walk is
      // expected.
      EXPECT_LE(Walk(file, record, ~0ull, TRUE, 10, &walked).size(), file.RecordCount());
      EXPECT_EQ(walked, S_OK);
    }
  }
  EXPECT_GT(opened, 0);  // damage to times and texts is no format fault
}

// An append cut short leaves bytes past the data size: they are passed over,
// and the next append takes their place.
TEST_F(AnnotationFile, AnAppendCutShortIsPassedOverAndReplaced) {
  std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
  Bytes bytes = BuildFile({{0x80, 10, 11, "kept", "u"}});
  const size_t complete = bytes.size();
  // These seven bytes start like a live record, but the data size in the head does not include
  // them. That size, not the length of the file, decides where the data ends.
  bytes.insert(bytes.end(), {0x80, 0, 0, 0, 9, 9, 9});  // part of a record
  WriteBytes(Path(), bytes);
  EXPECT_EQ(Range(0, 100, TRUE), (Texts{"kept"}));
  {
    CQRVSAnnotationAccess file;
    // Opening for writing accepts the leftover bytes too, so an interrupted append does not lock
    // out later ones.
    ASSERT_EQ(file.Open(Path().c_str(), kWrite, kQRVSOpenExisting, 0), 0);
    Append(file, 20, "n");
  }
  // The new record takes 32 + 2 * 2 = 36 bytes and starts at the old end of the data, so it covers
  // all seven leftover bytes and the file matches one that was never interrupted.
  EXPECT_EQ(ReadBytes(Path()), BuildFile({{0x80, 10, 11, "kept", "u"}, {0x80, 20, 7, "n", "u"}}));
  EXPECT_GT(ReadBytes(Path()).size(), complete);
}

// Writers of one file, in separate objects on several threads, take turns:
// no append is lost.
TEST_F(AnnotationFile, ConcurrentWritersLoseNothing) {
  // The file is created before the threads start, since each of them opens it only if it exists.
  Make({});
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < kEach; ++i) {
        // Opening a new object for each append means that every round has to pick up the record
        // count and data size left by the other writers. Working from older values would overwrite
        // their records.
        CQRVSAnnotationAccess file;
        if (file.Open(Path().c_str(), kWrite, kQRVSOpenExisting, 0) != 0) {
          ADD_FAILURE() << "open";
          return;
        }
        // The thread number sets the thousands: thread 2 in round 5 writes the time 2005. With 100
        // rounds no two appends share a time.
        const FILETIME t = Time(1000 * w + i);
        const WString text = Wide("w" + std::to_string(w));
        if (file.AppendAnnnotation(&t, text.c_str(), &t, nullptr) != 0) ADD_FAILURE() << "append";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  CQRVSAnnotationAccess file;
  ASSERT_EQ(file.Open(Path().c_str(), kRead, kQRVSOpenExisting, 0), 0);
  EXPECT_EQ(file.RecordCount(), static_cast<DWORD>(kThreads * kEach));
  // The count in the head alone could be right while records were damaged. Walking the full range
  // shows that all 400 can also be read.
  EXPECT_EQ(Range(0, ~0ull, TRUE).size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
