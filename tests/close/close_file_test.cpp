// The close-data library: close kinds and paths, file creation, Open's
// refusals, the entry layout, the aggregates a record holds, the ring and
// its walks, writes and replaces, files changed under an open object, links
// and locks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QRKHDACloseCmn.h"
#include "temp_dir.h"
#include "windows_skip.h"
#include "variant_values.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

using qrktest::TempDir;

// The three shorthands are typed DWORD so that a braced list such as {kRead, kReadWrite} can drive
// a range-for loop. kHour is the file type that a test uses when the kind of close does not matter
// to it.
constexpr DWORD kRead = kQRKCloseGenericRead;
constexpr DWORD kReadWrite = kQRKCloseGenericReadWrite;
constexpr DWORD kHour = kQRKCloseFileTypeHour;

// ---- Raw files -------------------------------------------------------------------

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // An offset past the image throws, so a wrong offset in a test ends that test instead of
  // corrupting memory beside the vector.
  if (at + 4 > b.size()) throw std::out_of_range("Put32 past the end");
  // Low byte first, whatever the host's byte order: 3600 is 0x0E10 and is stored as 10 0E 00 00.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The inverse of Put32, but without its bounds check: the caller has to know that at + 4 lies
// within the vector, which is why tests assert the size of the file before they pick fields out of
// it.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// The double goes through a 64-bit integer by memcpy, which keeps its exact bits, and then out as
// two words, low word first. GetDouble joins the words in the same order, so a value comes back
// bit for bit and can be compared with EXPECT_EQ.
void PutDouble(std::vector<uint8_t>& b, size_t at, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  Put32(b, at, static_cast<uint32_t>(bits));
  Put32(b, at + 4, static_cast<uint32_t>(bits >> 32));
}
// `b` as a writer's open that writes nothing leaves it: every writer steps
// the head's change counter (bytes 24 to 31) under the exclusive lock,
// `opens` times for as many writers.
std::vector<uint8_t> AfterWriterOpens(std::vector<uint8_t> b, uint64_t opens) {
  // The image is taken by value, so the caller's copy stays as the reference. The head is decoded
  // and encoded again by the library itself, so a comparison with this result also requires that
  // encoding gives back the head fields it decoded. The image must hold at least the 40 bytes of
  // the head.
  QRKCloseHead head = QRKCloseDecodeHead(b.data());
  head.changeCount += opens;
  QRKCloseEncodeHead(head, b.data());
  return b;
}
double GetDouble(const std::vector<uint8_t>& b, size_t at) {
  const uint64_t bits = Get32(b, at) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// One entry as another program would write it.
struct RawEntry {
  // The byte that ends up at entry offset 96: 0x80 for a valid record, 1 for a deleted one, 0 for
  // a slot that was not written.
  uint8_t status;
  int32_t time;
  uint32_t quality = 0xC0;
  double average = 0;  // written (and held) when status is not 0
};

// A close file image written byte by byte in the documented layout.
std::vector<uint8_t> CloseBytes(DWORD fileType, uint32_t recordCount, uint32_t nextRecord,
                                const std::vector<RawEntry>& entries = {}) {
  // A head of 40 bytes and 100 bytes for each slot, so four slots make 440 bytes. Starting from
  // zeros means that slots without an entry read as unwritten.
  std::vector<uint8_t> b(40 + static_cast<size_t>(recordCount) * 100, 0);
  std::memcpy(b.data(), "QRKC", 4);
  Put32(b, 4, 1);
  Put32(b, 8, fileType);
  Put32(b, 12, nextRecord);
  // This is the number of entries passed in, not a count derived from nextRecord, so a test can
  // combine any nextRecord with any set of entries.
  Put32(b, 16, static_cast<uint32_t>(entries.size()));
  Put32(b, 20, recordCount);
  // The second condition drops entries beyond the ring rather than writing past the image.
  for (size_t r = 0; r < entries.size() && r < recordCount; ++r) {
    const size_t at = 40 + r * 100;
    Put32(b, at + 0, static_cast<uint32_t>(entries[r].time));
    Put32(b, at + 4, entries[r].quality);
    // An entry with status 0 still gets its time and quality but holds no aggregate, so a reader
    // that ignored the status byte would find a plausible looking time in an unwritten slot.
    if (entries[r].status != 0) {
      // The word at entry offset 8 says which aggregates the record holds, one bit for each
      // aggregate id. The value at offset 24 counts as held only together with its bit.
      Put32(b, at + 8, 1u << kQRKAggAverage);
      PutDouble(b, at + 24, entries[r].average);
    }
    b[at + 96] = entries[r].status;
  }
  return b;
}

// ASSERT_TRUE needs a function that returns void, and a failure leaves this helper only: the
// calling test goes on. Truncation matters because tests write different images to the same path,
// and a longer one must not leave its tail behind.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty vector and no failure here, so the comparison in the
// caller has to catch it.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using qrktest::R8;
VARIANT I4(int32_t i) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = i;
  return v;
}
// The double is the raw VT_DATE value, counted in days: 25569.5 is noon on 1 January 1970.
VARIANT Date(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = d;
  return v;
}

// ---- Kinds and paths ---------------------------------------------------------------

TEST(CloseKinds, EachKindHasItsFileTypeAndOthersAreRefused) {
  struct Case {
    DWORD kind;
    HRESULT result;
    DWORD fileType;
  } cases[] = {
      {kQRKCloseKindHour, S_OK, kQRKCloseFileTypeHour},
      {kQRKCloseKindDay, S_OK, kQRKCloseFileTypeDay},
      {kQRKCloseKindMonth, S_OK, kQRKCloseFileTypeMonth},
      {0, kQRKCloseBadArgument, 777},
      {4, kQRKCloseBadArgument, 777},
      {kQRKCloseFileTypeHour, kQRKCloseBadArgument, 777},  // a file type is no kind
      {0xFFFFFFFFu, kQRKCloseBadArgument, 777},
  };
  // fileType starts at 777, a value that no kind yields, so the second check can tell a refused
  // call that left the output alone from one that stored something.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    DWORD fileType = 777;
    EXPECT_EQ(QRKHDACloseKindToCloseFileType(c.kind, &fileType), c.result);
    EXPECT_EQ(fileType, c.fileType) << "untouched on failure";
  }
  // Just a failure is required for a null output pointer; the exact code is left open.
  EXPECT_NE(QRKHDACloseKindToCloseFileType(kQRKCloseKindHour, nullptr), S_OK);
}

TEST(ClosePaths, BuiltBelowTheBasePathWithTheTrendNameRules) {
  struct Case {
    const char* base;
    DWORD fileType;
    const char* name;
    HRESULT result;
    const char* path;
  } cases[] = {
      {"/s", kQRKCloseFileTypeHour, "T1.PV", S_OK, "/s/Close/Hour/T1.PV"},
      {"/s//", kQRKCloseFileTypeDay, "T1", S_OK, "/s/Close/Day/T1"},
      {"rel", kQRKCloseFileTypeMonth, "T1", S_OK, "rel/Close/Month/T1"},
      {"/s", 0, "T1", kQRKCloseBadArgument, ""},
      {"/s", kQRKCloseKindHour, "T1", kQRKCloseBadArgument, ""},  // a kind is no file type
      {nullptr, kQRKCloseFileTypeHour, "T1", kQRKCloseBadArgument, ""},
      {"", kQRKCloseFileTypeHour, "T1", kQRKCloseBadArgument, ""},
      {"/s", kQRKCloseFileTypeHour, nullptr, kQRKCloseBadName, ""},
      {"/s", kQRKCloseFileTypeHour, "", kQRKCloseBadName, ""},
      {"/s", kQRKCloseFileTypeHour, "..", kQRKCloseBadName, ""},
      {"/s", kQRKCloseFileTypeHour, "../../etc/passwd", kQRKCloseBadName, ""},
      {"/s", kQRKCloseFileTypeHour, "a\\b", kQRKCloseBadName, ""},
      {"/s", kQRKCloseFileTypeHour, "CON", kQRKCloseBadName, ""},
      {"/s", kQRKCloseFileTypeHour, "T1.", kQRKCloseBadName, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base ? c.base : "(null)") + " " + (c.name ? c.name : "(null)"));
    char path[MAX_PATH];
    // The junk shows that a refused call empties the buffer. This differs from the conversion of
    // kinds above, which leaves its output untouched on failure.
    std::strcpy(path, "junk");
    EXPECT_EQ(QRKHDAGetCloseFilePath(c.base, c.fileType, c.name, path), c.result);
    EXPECT_STREQ(path, c.path);
  }
}

TEST(ClosePaths, APathThatDoesNotFitIsRefusedNotCut) {
  char path[MAX_PATH];
  // "/Close/Hour/ab" has 14 characters, so the base has MAX_PATH - 14. Replacing its first
  // character by a slash keeps that length. With the name "a" the path is (MAX_PATH - 14) + 12 + 1
  // = MAX_PATH - 1 characters, which with the terminator fills the buffer exactly; the name "ab"
  // needs one byte more.
  const std::string base(MAX_PATH - std::strlen("/Close/Hour/ab"), 'b');
  EXPECT_EQ(QRKHDAGetCloseFilePath(("/" + base.substr(1)).c_str(), kHour, "a", path), S_OK);
  EXPECT_EQ(std::strlen(path), static_cast<size_t>(MAX_PATH - 1));
  EXPECT_EQ(QRKHDAGetCloseFilePath(("/" + base.substr(1)).c_str(), kHour, "ab", path),
            kQRKCloseNameTooLong);
  EXPECT_STREQ(path, "");
}

// ---- Creation ------------------------------------------------------------------------

TEST(CloseCreate, MakesAnEmptyRingOfTheGivenShape) {
  TempDir dir;
  const std::string path = dir.join("Close/Day/item");  // parents made on the way
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kQRKCloseFileTypeDay, 7), S_OK);
  const std::vector<uint8_t> b = ReadBytes(path);
  ASSERT_EQ(b.size(), 40u + 7u * 100u);
  EXPECT_EQ(std::memcmp(b.data(), "QRKC", 4), 0);
  EXPECT_EQ(Get32(b, 4), 1u);                      // version
  EXPECT_EQ(Get32(b, 8), kQRKCloseFileTypeDay);    // file type
  EXPECT_EQ(Get32(b, 12), 0u);                     // nextRecord
  EXPECT_EQ(Get32(b, 16), 0u);                     // appendCount
  EXPECT_EQ(Get32(b, 20), 7u);                     // recordCount at byte 20
  // From byte 24 on everything must be zero: the change counter, the rest of the head and all
  // seven slots. Creation therefore does not count as a writer's open.
  for (size_t i = 24; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "byte " << i;

  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kRead, kQRKCloseOpenExisting, kQRKCloseFileTypeDay), S_OK);
  DWORD base = 99;
  // An empty ring has no base record, so the call returns false rather than naming slot 0.
  EXPECT_FALSE(file.GetBaseRecordNo(&base, kQRKCloseStatusValid));
  EXPECT_EQ(file.Close(), S_OK);
  // Nothing left behind beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.join("Close/Day")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(CloseCreate, RefusesBadArgumentsAndNeverReplacesAFile) {
  TempDir dir;
  const std::string path = dir.join("item");
  EXPECT_EQ(QRKHDACreateCloseFile(nullptr, kHour, 4), kQRKCloseBadArgument);
  EXPECT_EQ(QRKHDACreateCloseFile("", kHour, 4), kQRKCloseBadArgument);
  EXPECT_EQ(QRKHDACreateCloseFile(path.c_str(), kQRKCloseKindHour, 4), kQRKCloseBadArgument);
  EXPECT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 0), kQRKCloseBadArgument);
  // The largest ring accepted lies at or below 16 * 1024 * 1024 = 16777216 slots; one more is
  // refused as an argument before anything is created.
  EXPECT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 16u * 1024u * 1024u + 1u), kQRKCloseBadArgument);
  // A path that ends in a slash names a directory and leaves no name for the file.
  EXPECT_EQ(QRKHDACreateCloseFile((dir.path() + "/").c_str(), kHour, 4), kQRKCloseBadArgument);
  // MAX_PATH characters leave no room for the terminator, and this has its own code, apart from
  // the other bad arguments.
  EXPECT_EQ(QRKHDACreateCloseFile(std::string(MAX_PATH, 'a').c_str(), kHour, 4), kQRKCloseNameTooLong);
  // Checked once after all the refusals: none of them may have created the file before finding the
  // fault in its arguments.
  EXPECT_FALSE(std::filesystem::exists(path));

  // Three bytes are no close file at all, yet creation still refuses: what counts is that the name
  // is taken, not what the file contains.
  WriteBytes(path, {1, 2, 3});
  EXPECT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 4), kQRKCloseFileExists);
  EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{1, 2, 3}));
}

// Every block is allocated at creation, so no later write can find the disk
// full (a store into a sparse page of the mapping would raise SIGBUS).
TEST(CloseCreate, AllocatesEveryBlock) {
  QRK_SKIP_ON_WINDOWS("no st_blocks");
#if !defined(_WIN32)
  TempDir dir;
  const std::string path = dir.join("big");
  const uint32_t count = kQRKCloseRecordsHour;
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, count), S_OK);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 40u + 100ull * count);
  // st_blocks counts units of 512 bytes whatever the block size of the file system. A sparse file
  // would have the right st_size but fewer allocated blocks, so the comparison has to be made on
  // the allocated bytes.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512u, static_cast<uint64_t>(st.st_size))
      << "a sparse file would fail its first write on a full disk";
#endif
}

// ---- Open's refusals ---------------------------------------------------------------

TEST(CloseOpen, RefusesFilesWhoseShapeDoesNotHold) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    HRESULT result;
  };
  // The vector is taken by value, so each case changes one word of its own copy and the good image
  // stays good for the next case.
  auto with = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
    Put32(b, at, v);
    return b;
  };
  // Four slots, 440 bytes. The refused cases derived from it differ from it in one respect, so a
  // refusal can be put down to that one rule.
  const std::vector<uint8_t> good = CloseBytes(kHour, 4, 0);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> badMagic = good;
  badMagic[3] = 'X';
  // The file size must be exactly 40 + 100 * recordCount: a count of 5 would need 540 bytes where
  // there are 440. The zero count comes with a file of just 40 bytes, so its size agrees and the
  // count itself must be refused. The huge count would wrap if its size were worked out in 32
  // bits. nextRecord must be below recordCount, so 4 is the first bad value. A sound file of
  // another type gets kQRKCloseBadArgument, not kQRKCloseBadFormat.
  const Case cases[] = {
      {"empty", {}, kQRKCloseBadFormat},
      {"shorter_than_the_head", std::vector<uint8_t>(good.begin(), good.begin() + 39), kQRKCloseBadFormat},
      {"head_only", std::vector<uint8_t>(good.begin(), good.begin() + 40), kQRKCloseBadFormat},
      {"one_entry_short", std::vector<uint8_t>(good.begin(), good.end() - 100), kQRKCloseBadFormat},
      {"one_byte_short", std::vector<uint8_t>(good.begin(), good.end() - 1), kQRKCloseBadFormat},
      {"one_byte_long", longer, kQRKCloseBadFormat},
      {"bad_magic", badMagic, kQRKCloseBadFormat},
      {"bad_version", with(good, 4, 2), kQRKCloseBadFormat},
      {"record_count_zero", with(std::vector<uint8_t>(good.begin(), good.begin() + 40), 20, 0),
       kQRKCloseBadFormat},
      {"record_count_larger_than_the_file", with(good, 20, 5), kQRKCloseBadFormat},
      {"record_count_huge", with(good, 20, 0xFFFFFFFFu), kQRKCloseBadFormat},
      {"next_record_at_count", with(good, 12, 4), kQRKCloseBadFormat},
      {"next_record_huge", with(good, 12, 0x80000000u), kQRKCloseBadFormat},
      {"made_for_days", CloseBytes(kQRKCloseFileTypeDay, 4, 0), kQRKCloseBadArgument},
      {"good", good, S_OK},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (DWORD access : {kRead, kReadWrite}) {
      SCOPED_TRACE(std::string(c.name) + (access == kRead ? " read" : " write"));
      const std::string path = dir.join(c.name);
      WriteBytes(path, c.bytes);
      CQRKHDACloseDataFile file;
      EXPECT_EQ(file.Open(path.c_str(), access, kQRKCloseOpenExisting, kHour), c.result);
      // The image pointer is set exactly when the open succeeded, so it serves as the sign of an
      // open object.
      EXPECT_EQ(file.fileImage != nullptr, c.result == S_OK);
      // Close on an object whose Open was refused is no error.
      EXPECT_EQ(file.Close(), S_OK);
      // A reader's open leaves the bytes alone. The change counter moves just for an open that
      // asked for writing and got it.
      const bool opened = c.result == S_OK && access == kReadWrite;
      EXPECT_EQ(ReadBytes(path), opened ? AfterWriterOpens(c.bytes, 1) : c.bytes)
          << "a refused file is left as it was, an opened one but for the writer's step of the counter";
    }
  }
}

TEST(CloseOpen, RefusesBadArgumentsAndWhatIsNoFile) {
  TempDir dir;
  const std::string path = dir.join("item");
  WriteBytes(path, CloseBytes(kHour, 2, 0));
  // One object goes through all the refusals and then opens a good file, so a failed Open must
  // leave the object fit for another try.
  CQRKHDACloseDataFile file;
  EXPECT_EQ(file.Open(nullptr, kRead, 3, kHour), kQRKCloseBadArgument);
  EXPECT_EQ(file.Open("", kRead, 3, kHour), kQRKCloseBadArgument);
  // Access has to be one of the two supported values; neither 0 nor a different bit pattern is
  // rounded to the nearest one.
  EXPECT_EQ(file.Open(path.c_str(), 0, 3, kHour), kQRKCloseBadArgument);
  EXPECT_EQ(file.Open(path.c_str(), 0x40000000u, 3, kHour), kQRKCloseBadArgument);
  // The third argument takes 3, the place where other tests pass kQRKCloseOpenExisting; another
  // disposition is refused although the file exists.
  EXPECT_EQ(file.Open(path.c_str(), kRead, 1, kHour), kQRKCloseBadArgument);
  EXPECT_EQ(file.Open(path.c_str(), kRead, 3, kQRKCloseKindHour), kQRKCloseBadArgument);
  EXPECT_EQ(file.Open(std::string(MAX_PATH, 'a').c_str(), kRead, 3, kHour), kQRKCloseNameTooLong);
  // A missing file in an existing directory and a missing directory get different codes, so a
  // caller can tell a close file not yet made from a path that is wrong.
  EXPECT_EQ(file.Open(dir.join("missing").c_str(), kRead, 3, kHour), kQRKCloseFileNotFound);
  EXPECT_EQ(file.Open(dir.join("nodir/item").c_str(), kRead, 3, kHour), kQRKClosePathNotFound);
  EXPECT_EQ(file.Open(dir.path().c_str(), kRead, 3, kHour), kQRKCloseAccessDenied);
  // After all the refusals the object still looks like one that was not opened: no image and an
  // empty name. The successful Open below is what fills in the name.
  EXPECT_EQ(file.fileImage, nullptr);
  EXPECT_STREQ(file.fileName, "");
  ASSERT_EQ(file.Open(path.c_str(), kRead, 3, kHour), S_OK);
  EXPECT_STREQ(file.fileName, path.c_str());
}

#if !defined(_WIN32)
TEST(CloseOpen, ALinkIsNotFollowedAndOnlyRegularFilesOpen) {
  TempDir dir;
  const std::string target = dir.join("target");
  ASSERT_EQ(QRKHDACreateCloseFile(target.c_str(), kHour, 2), S_OK);
  const std::string link = dir.join("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  CQRKHDACloseDataFile file;
  // The target is a valid close file, so the refusal is due to the link alone. Both access modes
  // are tried because each has its own way to fail.
  EXPECT_EQ(file.Open(link.c_str(), kRead, 3, kHour), kQRKClosePathNotFound);
  EXPECT_EQ(file.Open(link.c_str(), kReadWrite, 3, kHour), kQRKClosePathNotFound);
  // Creation does not write through a link either.
  EXPECT_EQ(QRKHDACreateCloseFile(link.c_str(), kHour, 2), kQRKCloseFileExists);
  const std::string dangling = dir.join("dangling");
  // A link to nothing is the harder case: an existence check that follows links would find the
  // name free, and a creating open that follows them would make the file at the far end. The check
  // on "nowhere" shows that neither happens.
  ASSERT_EQ(symlink(dir.join("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(QRKHDACreateCloseFile(dangling.c_str(), kHour, 2), kQRKCloseFileExists);
  EXPECT_FALSE(std::filesystem::exists(dir.join("nowhere")));

  const std::string fifo = dir.join("fifo");
  // A plain read-only open of a FIFO without a writer blocks, so it is part of the test that Open
  // returns at all; the code then says that this is no close file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(file.Open(fifo.c_str(), kRead, 3, kHour), kQRKCloseBadFormat);
}
#else
TEST(CloseOpen, ALinkIsNotFollowedAndOnlyRegularFilesOpen) {
  // The test keeps its name on Windows, so it is listed there and reports a skip with the reason.
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege and there are no FIFOs");
}
#endif

// ---- Layout and aggregates ------------------------------------------------------------

TEST(CloseLayout, AWrittenRecordLiesWhereTheFormatSays) {
  TempDir dir;
  const std::string path = dir.join("item");
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 3), S_OK);
  {
    CQRKHDACloseDataFile file;
    ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
    // 3630 seconds are 3630 / 86400 of a day past 25569, the OLE date of 1 January 1970; the same
    // sum is checked against the file's bytes below.
    const VARIANT avg = R8(12.5), count = I4(60), minTime = Date(QRKCloseTimeToOleDate(3630));
    // The three writes share the time 3600, so the second and third go into the newest record
    // instead of making one each. Each write also replaces the quality of the record, hence 0x40
    // and not 0xC0 in the file.
    ASSERT_EQ(file.WriteAggregateID(3600, 0xC0, kQRKAggAverage, &avg), S_OK);
    ASSERT_EQ(file.WriteAggregateID(3600, 0xC0, kQRKAggCount, &count), S_OK);
    ASSERT_EQ(file.WriteAggregateID(3600, 0x40, kQRKAggMinimumActualTime, &minTime), S_OK);
    // The image is the file: entry 0 at byte 40.
    const uint8_t* e = file.EntryAt(0);
    EXPECT_EQ(e, file.fileImage + 40);
    EXPECT_EQ(e[kQRKCloseEntryStatus], kQRKCloseStatusValid);
    // The file is closed before its bytes are read, so the comparison sees it as a later program
    // would and no writer holds it at that moment.
    ASSERT_EQ(file.Close(), S_OK);
  }
  const std::vector<uint8_t> b = ReadBytes(path);
  ASSERT_EQ(b.size(), 340u);
  EXPECT_EQ(Get32(b, 12), 1u);  // nextRecord
  EXPECT_EQ(Get32(b, 16), 1u);  // appendCount: one record made by three writes
  EXPECT_EQ(Get32(b, 40 + 0), 3600u);   // time
  EXPECT_EQ(Get32(b, 40 + 4), 0x40u);   // quality of the last write
  // Each write adds its bit to the mask and keeps those already there; a mask with just the last
  // bit would mean that the record had been started afresh.
  EXPECT_EQ(Get32(b, 40 + 8),
            (1u << kQRKAggAverage) | (1u << kQRKAggCount) | (1u << kQRKAggMinimumActualTime));
  // The count is a 32-bit integer at entry offset 12, while the average at 24 and the time of the
  // minimum at 48 are doubles of eight bytes.
  EXPECT_EQ(Get32(b, 40 + 12), 60u);
  EXPECT_EQ(GetDouble(b, 40 + 24), 12.5);
  EXPECT_EQ(GetDouble(b, 40 + 48), 25569.0 + 3630.0 / 86400.0);
  EXPECT_EQ(b[40 + 96], 0x80);
  EXPECT_EQ(b[40 + 97] | b[40 + 98] | b[40 + 99], 0);
  // Slots 1 and 2 begin at byte 140 = 40 + 100 and must not have been touched by writes to slot 0.
  for (size_t i = 140; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
}

TEST(CloseLayout, AFileWrittenByAnotherProgramReadsAndByte96Deletes) {
  TempDir dir;
  const std::string path = dir.join("item");
  // nextRecord is 2, so slot 1 is the newest record, and slots 2 and 3 are unwritten.
  WriteBytes(path, CloseBytes(kHour, 4, 2, {{0x80, 100, 0xC0, 1.5}, {0x80, 200, 0x40, 2.5}}));
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
  tagQRKCloseDataInfo head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  EXPECT_EQ(head.recordCount, 4u);
  EXPECT_EQ(std::memcmp(head.leading, "QRKC", 4), 0);

  CQRKCloseDataRec rec;
  ASSERT_EQ(file.ReadRecord(1, &rec), S_OK);
  EXPECT_EQ(rec.closeTime, 200);
  EXPECT_EQ(rec.quality, 0x40u);
  EXPECT_EQ(rec.status, kQRKCloseStatusValid);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(rec.GetDataByAgrID(kQRKAggAverage, &v), S_OK);
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 2.5);

  // The delete mark of the data-access library: entry byte 96 set to 1.
  file.EntryAt(1)[kQRKCloseEntryDeleteMark] = kQRKCloseDeleteMark;
  // ReadRecord takes the status from the image at the time of the call, so a mark set directly in
  // the entry shows without reopening. rec is a copy, which is why it has to be read again.
  ASSERT_EQ(file.ReadRecord(1, &rec), S_OK);
  EXPECT_EQ(rec.status, kQRKCloseStatusDeleted);
  DWORD base = 99;
  // The search for the base record goes back from the newest slot to the first one with the wanted
  // status. Slot 1 is now deleted, so the valid base moves to slot 0 while the deleted base is
  // slot 1.
  ASSERT_TRUE(file.GetBaseRecordNo(&base, kQRKCloseStatusValid));
  EXPECT_EQ(base, 0u);
  ASSERT_TRUE(file.GetBaseRecordNo(&base, kQRKCloseStatusDeleted));
  EXPECT_EQ(base, 1u);
  // An unwritten slot reads as a zero-filled record; a number past the ring
  // is refused.
  ASSERT_EQ(file.ReadRecord(3, &rec), S_OK);
  EXPECT_EQ(rec.status, 0);
  EXPECT_EQ(file.ReadRecord(4, &rec), kQRKCloseBadRecord);
  EXPECT_EQ(file.ReadRecord(0xFFFFFFFFu, &rec), kQRKCloseBadRecord);
  EXPECT_EQ(file.ReadRecord(0, nullptr), kQRKCloseBadArgument);
  EXPECT_EQ(file.Close(), S_OK);
  // The byte lies at 40 + 100 + 96 = 236. The mark replaces the valid status because both use the
  // same byte, so no second flag needs to be cleared.
  EXPECT_EQ(ReadBytes(path)[40 + 100 + 96], 1) << "the mark is in the file";
}

// Every aggregate of the contract: written, read back in its documented type.
TEST(CloseAggregates, HeldAggregatesReadBackInTheirTypes) {
  struct Case {
    DWORD id;
    VARIANT in;
    VARTYPE outType;
    double out;  // dblVal, date, or lVal
  };
  const Case cases[] = {
      {kQRKAggTotal, R8(1234.5), VT_R8, 1234.5},
      {kQRKAggAverage, R8(-3.25), VT_R8, -3.25},
      {kQRKAggTimeAverage, R8(7.0), VT_R8, 7.0},
      {kQRKAggCount, I4(3600), VT_I4, 3600},
      {kQRKAggCount, R8(12.0), VT_I4, 12},  // a whole real is a count
      {kQRKAggMinimum, R8(-1.0), VT_R8, -1.0},
      {kQRKAggMinimumActualTime, Date(46000.25), VT_DATE, 46000.25},
      {kQRKAggMaximum, I4(9), VT_R8, 9.0},  // an integer is a real
      {kQRKAggMaximumActualTime, R8(46000.5), VT_DATE, 46000.5},
      {kQRKAggStart, R8(1.0), VT_R8, 1.0},
      {kQRKAggEnd, R8(2.0), VT_R8, 2.0},
      {kQRKAggDelta, R8(1.0), VT_R8, 1.0},
  };
  TempDir dir;
  const std::string path = dir.join("item");
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 40), S_OK);
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
  int32_t t = 3600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A new time forces a new record; with the same time the values would gather in one record and
    // the check on the other aggregates would fail. The twelve cases fit in the 40 slots, so
    // NextRecord() - 1 is the slot just written and does not run below zero.
    t += 3600;  // one record per case: each holds this aggregate only
    ASSERT_EQ(file.WriteAggregateID(t, 0xC0, c.id, &c.in), S_OK);
    CQRKCloseDataRec rec;
    ASSERT_EQ(file.ReadRecord(file.NextRecord() - 1, &rec), S_OK);
    ASSERT_EQ(rec.closeTime, t);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(rec.GetDataByAgrID(c.id, &v), S_OK);
    EXPECT_EQ(v.vt, c.outType);
    // The field to read depends on the type that came back, since the VARIANT's fields share
    // storage and reading another one would give a meaningless number.
    const double got = v.vt == VT_I4 ? v.lVal : v.vt == VT_DATE ? v.date : v.dblVal;
    EXPECT_EQ(got, c.out);
    // Every other aggregate is not held by this record.
    for (DWORD other = 0; other <= 25; ++other) {
      if (other == c.id) continue;
      // The output starts out as a real, so finding VT_EMPTY afterwards proves that the refused
      // call cleared it and that a caller cannot mistake an old value for an answer.
      VARIANT o = R8(5);
      EXPECT_EQ(rec.GetDataByAgrID(other, &o), kQRKCloseAggregateNotHeld) << other;
      EXPECT_EQ(o.vt, VT_EMPTY);
    }
  }
}

TEST(CloseAggregates, RangeIsMaximumLessMinimumAndNeedsBoth) {
  CQRKCloseDataRec rec{};
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(rec.GetDataByAgrID(kQRKAggRange, &v), kQRKCloseAggregateNotHeld) << "a zero record";
  TempDir dir;
  const std::string path = dir.join("item");
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 2), S_OK);
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
  const VARIANT lo = R8(-2.0), hi = R8(5.5);
  ASSERT_EQ(file.WriteAggregateID(60, 0xC0, kQRKAggMaximum, &hi), S_OK);
  ASSERT_EQ(file.ReadRecord(0, &rec), S_OK);
  EXPECT_EQ(rec.GetDataByAgrID(kQRKAggRange, &v), kQRKCloseAggregateNotHeld) << "maximum only";
  ASSERT_EQ(file.WriteAggregateID(60, 0xC0, kQRKAggMinimum, &lo), S_OK);
  // rec is a copy made before the minimum was written; without reading the record again the range
  // would still be reported as not held. With both held the result is 5.5 - (-2.0) = 7.5.
  ASSERT_EQ(file.ReadRecord(0, &rec), S_OK);
  ASSERT_EQ(rec.GetDataByAgrID(kQRKAggRange, &v), S_OK);
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 7.5);
  EXPECT_EQ(file.WriteAggregateID(60, 0xC0, kQRKAggRange, &hi), kQRKCloseAggregateNotHeld)
      << "computed, never stored";
}

// Values the record cannot hold are refused and leave the file as it was.
TEST(CloseAggregates, RefusedWritesChangeNothing) {
  // A string type with a null pointer: the refusal must come from the type alone, since there is
  // no text to look at.
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = nullptr;
  VARIANT empty;
  VariantInit(&empty);
  struct Case {
    const char* name;
    DWORD id;
    VARIANT value;
    HRESULT result;
  } cases[] = {
      {"string_average", kQRKAggAverage, text, kQRKCloseBadValueType},
      {"empty_total", kQRKAggTotal, empty, kQRKCloseBadValueType},
      {"fractional_count", kQRKAggCount, R8(2.5), kQRKCloseBadValueType},
      {"count_out_of_range", kQRKAggCount, R8(3e9), kQRKCloseBadValueType},
      {"count_nan", kQRKAggCount, R8(std::nan("")), kQRKCloseBadValueType},
      {"integer_time", kQRKAggMaximumActualTime, I4(5), kQRKCloseBadValueType},
      {"interpolative", kQRKAggInterpolative, R8(1), kQRKCloseAggregateNotHeld},
      {"stdev", kQRKAggStDev, R8(1), kQRKCloseAggregateNotHeld},
      {"annotations", kQRKAggAnnotations, R8(1), kQRKCloseAggregateNotHeld},
      {"zero", 0, R8(1), kQRKCloseAggregateNotHeld},
      {"huge", 0xFFFFFFFFu, R8(1), kQRKCloseAggregateNotHeld},
  };
  TempDir dir;
  const std::string path = dir.join("item");
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 4), S_OK);
  {
    CQRKHDACloseDataFile file;
    ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
    const VARIANT avg = R8(1.0);
    ASSERT_EQ(file.WriteAggregateID(100, 0xC0, kQRKAggAverage, &avg), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
  }
  // The reference image already contains one record, so the refused calls can be tried both
  // against an existing record and as the start of a new one.
  const std::vector<uint8_t> before = ReadBytes(path);
  uint64_t opens = 0;  // each writer's open steps the change counter, and nothing else changes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQRKHDACloseDataFile file;
    ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
    ++opens;
    // The quality passed is 0x00 while the record has 0xC0. A write that set the quality before
    // refusing the value would therefore show in the byte comparison, as would, for time 200, a
    // nextRecord that had already moved on.
    EXPECT_EQ(file.WriteAggregateID(100, 0x00, c.id, &c.value), c.result) << "into the record";
    EXPECT_EQ(file.WriteAggregateID(200, 0x00, c.id, &c.value), c.result) << "as a new record";
    EXPECT_EQ(file.ReplaceAggregateID(0, nullptr, c.id, &c.value), c.result);
    EXPECT_EQ(file.Close(), S_OK);
    EXPECT_EQ(ReadBytes(path), AfterWriterOpens(before, opens));
  }
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
  ++opens;
  EXPECT_EQ(file.WriteAggregateID(100, 0, kQRKAggAverage, nullptr), kQRKCloseBadArgument);
  const VARIANT one = R8(1);
  // Times start at zero: a negative one is a bad argument even when the value itself is fine.
  EXPECT_EQ(file.WriteAggregateID(-1, 0, kQRKAggAverage, &one), kQRKCloseBadArgument);
  EXPECT_EQ(file.Close(), S_OK);
  EXPECT_EQ(ReadBytes(path), AfterWriterOpens(before, opens));
}

TEST(CloseRecord, AZeroRecordIsUsableAndCopyAndClearWork) {
  // The object is cleared by memset, not by its constructor, because a record in zero-filled
  // memory has to behave as one that holds nothing. The same object is the reference for ClearData
  // at the end.
  CQRKCloseDataRec zero;
  std::memset(static_cast<void*>(&zero), 0, sizeof zero);
  VARIANT v;
  VariantInit(&v);
  for (DWORD id = 0; id <= 24; ++id) EXPECT_EQ(zero.GetDataByAgrID(id, &v), kQRKCloseAggregateNotHeld);
  EXPECT_EQ(zero.GetDataByAgrID(kQRKAggAverage, nullptr), kQRKCloseBadArgument);

  TempDir dir;
  const std::string path = dir.join("item");
  WriteBytes(path, CloseBytes(kHour, 2, 1, {{0x80, 100, 0x40, 4.5}}));
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kRead, 3, kHour), S_OK);
  CQRKCloseDataRec rec, copy;
  ASSERT_EQ(file.ReadRecord(0, &rec), S_OK);
  ASSERT_EQ(copy.CopyData(&rec), S_OK);
  // The comparison covers the whole object, padding included, so CopyData has to reproduce all
  // bytes and not just the fields that are in use.
  EXPECT_EQ(std::memcmp(&copy, &rec, sizeof rec), 0);
  ASSERT_EQ(copy.GetDataByAgrID(kQRKAggAverage, &v), S_OK);
  EXPECT_EQ(v.dblVal, 4.5);
  EXPECT_EQ(copy.CopyData(nullptr), kQRKCloseBadArgument);
  copy.ClearData();
  EXPECT_EQ(std::memcmp(&copy, &zero, sizeof zero), 0);
}

// ---- Writes and the ring ----------------------------------------------------------------

TEST(CloseWrite, OneRecordPerTimeAndTheRingWraps) {
  TempDir dir;
  const std::string path = dir.join("item");
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 3), S_OK);
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
  // Returns the HRESULT instead of asserting, so that the caller's ASSERT_EQ ends the test itself.
  auto write = [&](int32_t t, double value) {
    const VARIANT v = R8(value);
    return file.WriteAggregateID(t, 0xC0, kQRKAggAverage, &v);
  };
  // This lambda returns a value, so ASSERT cannot be used inside; a failed read is recorded and
  // the lambda still returns.
  auto average = [&](DWORD r) {
    CQRKCloseDataRec rec;
    EXPECT_EQ(file.ReadRecord(r, &rec), S_OK);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(rec.GetDataByAgrID(kQRKAggAverage, &v), S_OK);
    return v.dblVal;
  };
  // In the ring of three, the two writes at 100 share slot 0, the one at 50 takes slot 1 and the
  // next at 100 takes slot 2, after which nextRecord wraps from 2 to 0. A write looks at the
  // newest record's time and not at older ones, so the 100 still in slot 0 does not attract it.
  ASSERT_EQ(write(100, 1), S_OK);
  ASSERT_EQ(write(100, 2), S_OK);  // the same time: the same record, value replaced
  EXPECT_EQ(file.NextRecord(), 1u);
  EXPECT_EQ(average(0), 2);
  ASSERT_EQ(write(50, 3), S_OK);  // the clock went back: a new record all the same
  ASSERT_EQ(write(100, 4), S_OK);  // not the newest record's time: new record
  EXPECT_EQ(file.NextRecord(), 0u);
  EXPECT_EQ(average(2), 4);
  // A newest record that was deleted takes no more values.
  file.EntryAt(2)[kQRKCloseEntryDeleteMark] = kQRKCloseDeleteMark;
  // Slot 2 has the same time but is deleted, so the value starts a new record in slot 0, the
  // oldest slot of the full ring, instead of bringing the deleted one back.
  ASSERT_EQ(write(100, 5), S_OK);
  EXPECT_EQ(file.NextRecord(), 1u) << "the oldest slot was taken";
  CQRKCloseDataRec rec;
  ASSERT_EQ(file.ReadRecord(0, &rec), S_OK);
  EXPECT_EQ(rec.closeTime, 100);
  EXPECT_EQ(average(0), 5);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(rec.GetDataByAgrID(kQRKAggCount, &v), kQRKCloseAggregateNotHeld)
      << "the old record's aggregates are gone with it";
  tagQRKCloseDataInfo head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  EXPECT_EQ(head.recordCount, 3u);
  EXPECT_EQ(file.Close(), S_OK);
  const std::vector<uint8_t> b = ReadBytes(path);
  EXPECT_EQ(Get32(b, 12), 1u);
  // Five writes made four records, as the second went into an existing one. The count goes on past
  // the ring's three slots and does not wrap with nextRecord.
  EXPECT_EQ(Get32(b, 16), 4u) << "four records made";

  // The writer was closed above; a reader's Open would otherwise wait for it without end in this
  // single thread.
  CQRKHDACloseDataFile reader;
  ASSERT_EQ(reader.Open(path.c_str(), kRead, 3, kHour), S_OK);
  const VARIANT one = R8(1);
  EXPECT_EQ(reader.WriteAggregateID(100, 0, kQRKAggAverage, &one), kQRKCloseAccessDenied);
  EXPECT_EQ(reader.ReplaceAggregateID(0, nullptr, kQRKAggAverage, &one), kQRKCloseAccessDenied);
  // An object without an open file answers with a different code from one that is open for
  // reading.
  CQRKHDACloseDataFile closed;
  EXPECT_EQ(closed.WriteAggregateID(100, 0, kQRKAggAverage, &one), kQRKCloseInvalidHandle);
}

// The aggregates of one close, as the engine writes them.
struct WholeRecord {
  // The ids and values are parallel arrays, as WriteRecord expects them: values[i] belongs to
  // ids[i]. Only the average differs from one object to the next, so it tells records apart.
  DWORD ids[3] = {kQRKAggCount, kQRKAggAverage, kQRKAggMinimumActualTime};
  VARIANT values[3];
  explicit WholeRecord(double average) {
    values[0] = I4(4);
    values[1] = R8(average);
    values[2] = Date(25569.5);
  }
};

TEST(CloseWrite, AWholeRecordHoldsExactlyItsAggregates) {
  TempDir dir;
  const std::string path = dir.join("item");
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 3), S_OK);
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
  const WholeRecord r(2.5);
  // The quality has bits above the low 16, which shows that the whole 32-bit word is kept.
  ASSERT_EQ(file.WriteRecord(3600, 0x000800C0, 3, r.ids, r.values), S_OK);
  EXPECT_EQ(file.NextRecord(), 1u);
  CQRKCloseDataRec rec;
  ASSERT_EQ(file.ReadRecord(0, &rec), S_OK);
  EXPECT_EQ(rec.closeTime, 3600);
  EXPECT_EQ(rec.quality, 0x000800C0u);
  EXPECT_EQ(rec.status, kQRKCloseStatusValid);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(rec.GetDataByAgrID(kQRKAggCount, &v), S_OK);
  EXPECT_EQ(v.lVal, 4);
  ASSERT_EQ(rec.GetDataByAgrID(kQRKAggAverage, &v), S_OK);
  EXPECT_EQ(v.dblVal, 2.5);
  ASSERT_EQ(rec.GetDataByAgrID(kQRKAggMinimumActualTime, &v), S_OK);
  EXPECT_EQ(v.date, 25569.5);
  EXPECT_EQ(rec.GetDataByAgrID(kQRKAggMaximum, &v), kQRKCloseAggregateNotHeld);

  // The newest record at the same time is replaced whole: what the new one
  // does not hold is gone.
  const DWORD onlyTotal[] = {kQRKAggTotal};
  const VARIANT total[] = {R8(9)};
  // The contrast to WriteAggregateID: that one adds to the newest record of the same time, while
  // WriteRecord replaces its contents, so count and average disappear. nextRecord stays at 1
  // because the slot is reused.
  ASSERT_EQ(file.WriteRecord(3600, 0x00080040, 1, onlyTotal, total), S_OK);
  EXPECT_EQ(file.NextRecord(), 1u);
  ASSERT_EQ(file.ReadRecord(0, &rec), S_OK);
  EXPECT_EQ(rec.quality, 0x00080040u);
  EXPECT_EQ(rec.GetDataByAgrID(kQRKAggAverage, &v), kQRKCloseAggregateNotHeld);
  ASSERT_EQ(rec.GetDataByAgrID(kQRKAggTotal, &v), S_OK);
  EXPECT_EQ(v.dblVal, 9);

  // Refused records write nothing.
  const std::vector<uint8_t> before = [&] {
    // Closing first gives the reference image after this writer's step of the counter; the next
    // open then accounts for exactly one more step.
    EXPECT_EQ(file.Close(), S_OK);
    return ReadBytes(path);
  }();
  ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
  const DWORD twice[] = {kQRKAggAverage, kQRKAggAverage};
  const VARIANT two[] = {R8(1), R8(2)};
  const DWORD badType[] = {kQRKAggCount, kQRKAggAverage};
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  // The first value is good and the second is not, so all values have to be checked before the
  // first is stored; otherwise a half-filled record would remain.
  const VARIANT mixed[] = {I4(1), text};
  const DWORD range[] = {kQRKAggRange};
  const struct {
    const char* what;
    int32_t time;
    DWORD count;
    const DWORD* ids;
    const VARIANT* values;
    HRESULT expected;
  } refused[] = {
      {"an aggregate given twice", 7200, 2, twice, two, kQRKCloseBadArgument},
      {"a value of no number type", 7200, 2, badType, mixed, kQRKCloseBadValueType},
      {"an aggregate that is not stored", 7200, 1, range, two, kQRKCloseAggregateNotHeld},
      {"a negative time", -1, 1, onlyTotal, total, kQRKCloseBadArgument},
      {"no arrays", 7200, 1, nullptr, nullptr, kQRKCloseBadArgument},
  };
  // The refused records use the time 7200, which is not the newest record's, so if one got through
  // it would take a new slot and show up in nextRecord as well. The negative time and the missing
  // arrays are refused in the same way.
  for (const auto& c : refused) {
    EXPECT_EQ(file.WriteRecord(c.time, 0xC0, c.count, c.ids, c.values), c.expected) << c.what;
  }
  EXPECT_EQ(file.Close(), S_OK);
  EXPECT_EQ(ReadBytes(path), AfterWriterOpens(before, 1)) << "nothing but the writer's step of the counter";

  CQRKHDACloseDataFile reader;
  ASSERT_EQ(reader.Open(path.c_str(), kRead, 3, kHour), S_OK);
  EXPECT_EQ(reader.WriteRecord(7200, 0xC0, 1, onlyTotal, total), kQRKCloseAccessDenied);
  CQRKHDACloseDataFile none;
  EXPECT_EQ(none.WriteRecord(7200, 0xC0, 1, onlyTotal, total), kQRKCloseInvalidHandle);
}

// A writer killed while it publishes a record leaves one of the states its
// steps go through; each is made here by hand, in the documented layout,
// and the next writer must end with the bytes an uninterrupted writer
// leaves (readers meanwhile see no part of the record).
TEST(CloseWrite, ARecordInterruptedAtAnyStepEndsAsIfWrittenOnce) {
  TempDir dir;
  const std::string path = dir.join("item");
  // Five records into a ring of four: the last takes the oldest slot.
  auto writeAll = [&](int upTo) {
    // One object writes all the records, so the change counter is stepped once whatever upTo is,
    // and once even for upTo 0. Images made by writeAll with different counts therefore have the
    // same counter.
    CQRKHDACloseDataFile f;
    EXPECT_EQ(f.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
    for (int i = 0; i < upTo; ++i) {
      const WholeRecord r(i);
      EXPECT_EQ(f.WriteRecord(3600 * (i + 1), 0xC0, 3, r.ids, r.values), S_OK);
    }
    EXPECT_EQ(f.Close(), S_OK);
  };
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 4), S_OK);
  const std::vector<uint8_t> empty = ReadBytes(path);

  // Records 1 to 4 go to fresh slots. Record 5 goes to slot (5 - 1) % 4 = 0 and overwrites record
  // 1, so the states are also tried where old data lies beneath the new.
  for (int last = 1; last <= 5; ++last) {
    const uint32_t slot = static_cast<uint32_t>((last - 1) % 4);
    // For slot 2 this is 40 + 200 + 96 = 336.
    const size_t status = 40 + slot * 100 + 96;
    // The state before the record was begun.
    WriteBytes(path, empty);
    writeAll(last - 1);
    const std::vector<uint8_t> before = ReadBytes(path);
    WriteBytes(path, empty);
    writeAll(last);
    const std::vector<uint8_t> after = ReadBytes(path);
    // The status goes to zero before anything else changes. When record 5 replaces record 1, this
    // is the moment from which the old record is gone and the slot can be refilled without a
    // reader taking a mixture for valid.
    std::vector<uint8_t> cleared = before;  // step 1: the slot reads as unwritten
    cleared[status] = 0;
    std::vector<uint8_t> counted = cleared;  // step 2: the head counts it
    Put32(counted, 12, Get32(after, 12));
    Put32(counted, 16, Get32(after, 16));
    // Here the entry is complete and the head has moved on, but without its status the record does
    // not exist for a reader. Writing the status byte last is what publishes the record.
    std::vector<uint8_t> filled = after;  // step 3: all but the status byte
    filled[status] = 0;
    std::vector<uint8_t> halfHead = cleared;  // between the two head words
    Put32(halfHead, 12, Get32(after, 12));
    const struct {
      const char* step;
      const std::vector<uint8_t>* state;
      bool appendCountExact;
    } states[] = {
        {"the slot cleared", &cleared, true},
        {"the head moved on", &counted, true},
        {"the entry written but its status", &filled, true},
        {"nextRecord moved, appendCount not yet", &halfHead, false},
    };
    for (const auto& s : states) {
      SCOPED_TRACE(std::string(s.step) + ", record " + std::to_string(last));
      WriteBytes(path, *s.state);
      {
        // No reader sees a part of the record being written.
        CQRKHDACloseDataFile reader;
        ASSERT_EQ(reader.Open(path.c_str(), kRead, 3, kHour), S_OK);
        DWORD newest = 0;
        // With the slot's status at zero, the search passes over it even where nextRecord already
        // counts it. For record 5 it goes from slot 0 back to slot 3 and finds time 3600 * 4 =
        // 14400. For record 1 there is nothing before it, so no base record exists.
        if (reader.GetBaseRecordNo(&newest, kQRKCloseStatusValid)) {
          CQRKCloseDataRec rec;
          ASSERT_EQ(reader.ReadRecord(newest, &rec), S_OK);
          EXPECT_EQ(rec.closeTime, 3600 * (last - 1));
        } else {
          EXPECT_EQ(last, 1);
        }
      }
      // The writer that comes next writes the record again.
      {
        CQRKHDACloseDataFile f;
        ASSERT_EQ(f.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
        const WholeRecord r(last - 1);
        // Where the head has already moved on, the slot before nextRecord is unwritten. The writer
        // has to fill that slot again and not advance: for record 2 nextRecord is already 2 and
        // must still be 2 afterwards, or the image would differ from the uninterrupted one.
        ASSERT_EQ(f.WriteRecord(3600 * last, 0xC0, 3, r.ids, r.values), S_OK);
        ASSERT_EQ(f.Close(), S_OK);
      }
      std::vector<uint8_t> got = ReadBytes(path);
      if (!s.appendCountExact) {
        // A count of new records only: the one lost between the two words
        // is the one difference left.
        EXPECT_EQ(Get32(got, 16) + 1, Get32(after, 16));
        Put32(got, 16, Get32(after, 16));
      }
      // The writer that wrote the record again stepped the change counter
      // once more than the uninterrupted one.
      EXPECT_EQ(got, AfterWriterOpens(after, 1));
    }
  }
}

TEST(CloseWrite, ReplaceChangesOneValueAndTheQuality) {
  TempDir dir;
  const std::string path = dir.join("item");
  // Slot 0 is valid, slot 1 deleted and slot 2 unwritten although nextRecord is 3, so a single
  // image offers all three kinds of slot to the replace.
  WriteBytes(path, CloseBytes(kHour, 4, 3, {{0x80, 100, 0xC0, 1.0}, {0x01, 200, 0xC0, 2.0}}));
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
  const VARIANT nine = R8(9.0), total = R8(90.0);
  // A quality of zero is a real value and is passed by pointer; leaving the quality as it is takes
  // a null pointer. The two replaces on slot 0 show the difference, since the quality is still 0
  // after the second.
  const DWORD bad = 0x00;
  ASSERT_EQ(file.ReplaceAggregateID(0, &bad, kQRKAggAverage, &nine), S_OK);
  ASSERT_EQ(file.ReplaceAggregateID(0, nullptr, kQRKAggTotal, &total), S_OK);  // added, quality kept
  ASSERT_EQ(file.ReplaceAggregateID(1, nullptr, kQRKAggAverage, &nine), S_OK);  // a deleted record too
  EXPECT_EQ(file.ReplaceAggregateID(2, nullptr, kQRKAggAverage, &nine), kQRKCloseBadRecord) << "unwritten";
  EXPECT_EQ(file.ReplaceAggregateID(4, nullptr, kQRKAggAverage, &nine), kQRKCloseBadRecord);
  EXPECT_EQ(file.ReplaceAggregateID(0, nullptr, kQRKAggAverage, nullptr), kQRKCloseBadArgument);
  CQRKCloseDataRec rec;
  ASSERT_EQ(file.ReadRecord(0, &rec), S_OK);
  EXPECT_EQ(rec.quality, 0u);
  EXPECT_EQ(rec.closeTime, 100);
  EXPECT_EQ(rec.status, kQRKCloseStatusValid);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(rec.GetDataByAgrID(kQRKAggAverage, &v), S_OK);
  EXPECT_EQ(v.dblVal, 9.0);
  ASSERT_EQ(rec.GetDataByAgrID(kQRKAggTotal, &v), S_OK);
  EXPECT_EQ(v.dblVal, 90.0);
  ASSERT_EQ(file.ReadRecord(1, &rec), S_OK);
  EXPECT_EQ(rec.status, kQRKCloseStatusDeleted) << "a replace does not undelete";
  EXPECT_EQ(file.NextRecord(), 3u) << "a replace makes no record";
}

// ---- Walks ------------------------------------------------------------------------------

// The slots in walk order, newest first, from the base record.
std::vector<DWORD> WalkBack(const CQRKHDACloseDataFile& file, BYTE status) {
  // The base record goes in first and is then both the starting point and the stop for the walk,
  // so each call moves one record further back until it would reach the base again. Without a base
  // record the result is empty.
  std::vector<DWORD> seen;
  DWORD base = 0;
  if (!file.GetBaseRecordNo(&base, status)) return seen;
  DWORD current = base;
  do {
    seen.push_back(current);
    // The cap turns a walk that goes round in circles into a failed comparison instead of a
    // hanging test.
    if (seen.size() > 100000) break;  // a walk that would not end
  } while (file.GetRecordNoforDir(current, base, FALSE, &current, FALSE, status));
  return seen;
}
// The start is taken on trust and put first without a look at its status, so the caller must pass
// a record that has the wanted status.
std::vector<DWORD> WalkForward(const CQRKHDACloseDataFile& file, DWORD start, BYTE status) {
  std::vector<DWORD> seen{start};
  DWORD current = start;
  while (file.GetRecordNoforDir(current, start, TRUE, &current, FALSE, status) && seen.size() <= 100000) {
    seen.push_back(current);
  }
  return seen;
}

TEST(CloseWalk, RingOrderByNextRecordWithStatusesApart) {
  struct Case {
    const char* name;
    // nextRecord alone fixes the order. With 2 in a full ring of five, the newest slot is 1, and
    // going back gives 1, 0, 4, 3, 2. With slots 1 and 3 deleted, the same path splits into 0, 4,
    // 2 for the valid records and 1, 3 for the deleted ones.
    uint32_t next;
    std::vector<uint8_t> statuses;  // slot by slot; 0 unwritten
    std::vector<DWORD> validBack;   // newest first
    std::vector<DWORD> deletedBack;
  } cases[] = {
      {"empty", 0, {0, 0, 0, 0}, {}, {}},
      {"not_wrapped", 3, {0x80, 0x80, 0x80, 0, 0}, {2, 1, 0}, {}},
      {"wrapped", 2, {0x80, 0x80, 0x80, 0x80, 0x80}, {1, 0, 4, 3, 2}, {}},
      {"wrapped_with_deletes", 2, {0x80, 0x01, 0x80, 0x01, 0x80}, {0, 4, 2}, {1, 3}},
      {"one_slot", 0, {0x80}, {0}, {}},
      {"newest_at_the_end", 0, {0x80, 0x80, 0x80}, {2, 1, 0}, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RawEntry> entries;
    for (size_t r = 0; r < c.statuses.size(); ++r) {
      // The times rise with the slot number and not with the ring order. In the wrapped case slot
      // 4 has the latest time but slot 1 is the newest, so a walk that sorted by time would be
      // caught.
      entries.push_back({c.statuses[r], static_cast<int32_t>(1000 + r), 0xC0, 0});
    }
    const std::string path = dir.join(c.name);
    WriteBytes(path, CloseBytes(kHour, static_cast<uint32_t>(c.statuses.size()), c.next, entries));
    CQRKHDACloseDataFile file;
    ASSERT_EQ(file.Open(path.c_str(), kRead, 3, kHour), S_OK);
    EXPECT_EQ(WalkBack(file, kQRKCloseStatusValid), c.validBack);
    EXPECT_EQ(WalkBack(file, kQRKCloseStatusDeleted), c.deletedBack);
    EXPECT_TRUE(WalkBack(file, 0).empty()) << "unwritten slots belong to no walk";
    if (!c.validBack.empty()) {
      // Forward from the oldest valid record: the same records, oldest first.
      DWORD oldest = 99;
      // With the fifth argument TRUE the call goes to the end of the ring in the given direction
      // instead of one step from the current record; backward, that is the oldest valid record.
      ASSERT_TRUE(file.GetRecordNoforDir(0, 0, FALSE, &oldest, TRUE, kQRKCloseStatusValid));
      EXPECT_EQ(oldest, c.validBack.back());
      const std::vector<DWORD> forward(c.validBack.rbegin(), c.validBack.rend());
      EXPECT_EQ(WalkForward(file, oldest, kQRKCloseStatusValid), forward);
      // Forward from the newest: nothing newer, never back round.
      DWORD next = 99;
      // The newest record is the end of the forward direction, even in a full ring where the next
      // slot holds a valid record, namely the oldest.
      EXPECT_FALSE(file.GetRecordNoforDir(c.validBack.front(), c.validBack.front(), TRUE, &next,
                                          FALSE, kQRKCloseStatusValid));
    }
    DWORD next = 99;
    // The first number past the ring is refused as a starting point, and the output keeps its 99.
    EXPECT_FALSE(file.GetRecordNoforDir(static_cast<DWORD>(c.statuses.size()), 0, FALSE, &next, FALSE,
                                        kQRKCloseStatusValid))
        << "a record number past the ring";
    EXPECT_EQ(next, 99u);
  }
}

// A walk begun in the middle stops before it reaches its start again.
TEST(CloseWalk, AWalkNeverComesBackToItsStart) {
  TempDir dir;
  const std::string path = dir.join("item");
  // All the entries have the same time, so nothing but nextRecord can give the order: with 3, the
  // oldest slot is 3 and the newest is 2.
  std::vector<RawEntry> entries(6, RawEntry{0x80, 0, 0xC0, 0});
  WriteBytes(path, CloseBytes(kHour, 6, 3, entries));
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kRead, 3, kHour), S_OK);
  // Backward from slot 4 with the walk begun at 1: 3 is the oldest slot, so
  // 4 -> 3 and then the walk ends (it does not pass 3 into the newest).
  std::vector<DWORD> seen;
  // The walk is stepped from slot 5, so the first slot it delivers is 4.
  DWORD current = 5;
  while (file.GetRecordNoforDir(current, 1, FALSE, &current, FALSE, kQRKCloseStatusValid)) {
    seen.push_back(current);
  }
  EXPECT_EQ(seen, (std::vector<DWORD>{4, 3}));
  seen.clear();
  // Forward from slot 0 the walk delivers 1 and 2 and ends there, because slot 3 is the oldest and
  // a step into it would lead from the newest record back to the start of the ring.
  current = 0;
  while (file.GetRecordNoforDir(current, 0, TRUE, &current, FALSE, kQRKCloseStatusValid)) {
    seen.push_back(current);
  }
  EXPECT_EQ(seen, (std::vector<DWORD>{1, 2})) << "2 is the newest";
}

// The walks order the ring by the object's nextRecord, never by the image's.
TEST(CloseWalk, AHeadRewrittenUnderTheObjectDoesNotMoveTheWalks) {
  TempDir dir;
  const std::string path = dir.join("item");
  std::vector<RawEntry> entries(4, RawEntry{0x80, 0, 0xC0, 0});
  WriteBytes(path, CloseBytes(kHour, 4, 1, entries));
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
  // Writing one byte is enough, as both words are stored low byte first and their values are below
  // 256: nextRecord goes from 1 to 3 and recordCount from 4 to 200.
  file.fileImage[kQRKCloseHeadNextRecord] = 3;          // another program's head
  file.fileImage[kQRKCloseHeadRecordCount] = 200;
  // The order still follows the nextRecord of 1 that was read at Open. With the 3 now in the image
  // it would start at slot 2, and a count of 200 would lead far beyond the mapping.
  EXPECT_EQ(WalkBack(file, kQRKCloseStatusValid), (std::vector<DWORD>{0, 3, 2, 1}));
  tagQRKCloseDataInfo head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  EXPECT_EQ(head.recordCount, 4u);
  // Reading goes on with the values kept by the object, but the difference is noticed. From here
  // on the writes are refused, and Close returns the same code, so a caller who looks only at that
  // still learns of it.
  EXPECT_EQ(file.CheckUnchanged(), kQRKCloseBadFormat);
  const VARIANT one = R8(1);
  EXPECT_EQ(file.WriteAggregateID(5000, 0, kQRKAggAverage, &one), kQRKCloseBadFormat);
  EXPECT_EQ(file.ReplaceAggregateID(0, nullptr, kQRKAggAverage, &one), kQRKCloseBadFormat);
  EXPECT_EQ(file.Close(), kQRKCloseBadFormat);
}

// ---- Files changed under the object, locks ---------------------------------------------

#if !defined(_WIN32)

// Shortened under an open object: the walk goes on over zeros instead of a
// signal ending the process, and the object answers with a code.
TEST(CloseChanged, ShortenedUnderAnOpenObjectGivesACodeNotASignal) {
  // 40 + 400 * 100 = 40040 bytes. The ring has to span several pages, because on a shortened file
  // it is access to pages wholly beyond the new end that raises SIGBUS.
  constexpr uint32_t kRing = 400;  // 40 KB: ten pages
  struct Case {
    const char* name;
    // The sizes cover different cases: no page left, a part of the first page left, a cut in the
    // middle at 20040 bytes, and a cut of one byte, which leaves all pages accessible and can be
    // noticed only by comparing the size.
    off_t size;
  } cases[] = {
      {"to_nothing", 0},
      {"to_the_head", 40},
      {"to_half", 40 + 100 * kRing / 2},
      {"by_one_byte", 40 + 100 * kRing - 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (DWORD access : {kRead, kReadWrite}) {
      SCOPED_TRACE(std::string(c.name) + (access == kRead ? " read" : " write"));
      const std::string path = dir.join(c.name);
      std::vector<RawEntry> entries;
      for (uint32_t r = 0; r < kRing; ++r) entries.push_back({0x80, static_cast<int32_t>(r), 0xC0, 1.0});
      WriteBytes(path, CloseBytes(kHour, kRing, 0, entries));
      CQRKHDACloseDataFile file;
      ASSERT_EQ(file.Open(path.c_str(), access, 3, kHour), S_OK);
      ASSERT_EQ(file.CheckUnchanged(), S_OK);
      // truncate works through the path and does not ask for the advisory lock, so it succeeds
      // although the object has the file open.
      ASSERT_EQ(::truncate(path.c_str(), c.size), 0);

      // Walk and read every record: the process lives.
      const std::vector<DWORD> seen = WalkBack(file, kQRKCloseStatusValid);
      // How many records are still seen depends on where the file was cut, since lost entries read
      // as zeros and so as unwritten. Only the upper limit can be stated for all the cases.
      EXPECT_LE(seen.size(), kRing);
      for (DWORD r = 0; r < kRing; ++r) {
        CQRKCloseDataRec rec;
        // Reading a lost slot still succeeds, so a single ReadRecord does not reveal the loss;
        // CheckUnchanged or Close does.
        ASSERT_EQ(file.ReadRecord(r, &rec), S_OK);
      }
      EXPECT_EQ(file.CheckUnchanged(), kQRKCloseBadFormat);
      if (access == kReadWrite) {
        const VARIANT one = R8(1);
        EXPECT_EQ(file.WriteAggregateID(99999, 0, kQRKAggAverage, &one), kQRKCloseBadFormat);
        // The ring was full with nextRecord 0, so a write that had gone through would have moved
        // it to 1.
        EXPECT_EQ(file.NextRecord(), 0u) << "nothing written";
      }
      EXPECT_EQ(file.Close(), kQRKCloseBadFormat);
      EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(c.size))
          << "nothing may grow the file back";
    }
  }
}

// Probes the lock through a descriptor of its own. flock locks belong to the open file
// description, so the probe conflicts even with an object in the same process. A shared lock is
// enough to make it return true, since an exclusive one is asked for. If the probe does get the
// lock, closing the descriptor gives it back.
bool LockedForWriting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as not locked, so the path must exist for the answer to
  // mean anything.
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST(CloseLock, ReadersShareWritersExcludeFromOpenToClose) {
  TempDir dir;
  const std::string path = dir.join("item");
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 2), S_OK);
  {
    CQRKHDACloseDataFile a, b;
    ASSERT_EQ(a.Open(path.c_str(), kRead, 3, kHour), S_OK);
    ASSERT_EQ(b.Open(path.c_str(), kRead, 3, kHour), S_OK) << "readers share";
    EXPECT_TRUE(LockedForWriting(path));
    ASSERT_EQ(a.Close(), S_OK);
    // The second reader still has its own shared lock: closing one object must not release the
    // lock of another. That reader is not closed explicitly and is left to its destructor.
    EXPECT_TRUE(LockedForWriting(path));
  }
  EXPECT_FALSE(LockedForWriting(path)) << "the destructor lets go";
}

#else

TEST(CloseChanged, ShortenedUnderAnOpenObjectGivesACodeNotASignal) {
  QRK_SKIP_ON_WINDOWS("a mapped file cannot be shortened");
}
TEST(CloseLock, ReadersShareWritersExcludeFromOpenToClose) {
  // Both platform branches define the same test names, so the list of tests is the same and
  // Windows reports them as skipped.
  QRK_SKIP_ON_WINDOWS("the lock is not probed from another handle there");
}

#endif

// A writer's open waits for the reader that has the file, and a reader's for
// the writer: neither works on the file while the other does.
TEST(CloseLock, WritersAndReadersWaitForEachOther) {
  TempDir dir;
  const std::string path = dir.join("item");
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 2), S_OK);
  for (DWORD firstAccess : {kRead, kReadWrite}) {
    SCOPED_TRACE(firstAccess == kRead ? "reader first" : "writer first");
    const DWORD secondAccess = firstAccess == kRead ? kReadWrite : kRead;
    CQRKHDACloseDataFile first;
    ASSERT_EQ(first.Open(path.c_str(), firstAccess, 3, kHour), S_OK);
    std::atomic<bool> firstClosed{false};
    std::atomic<bool> openedBeforeClose{false};
    std::thread second([&] {
      CQRKHDACloseDataFile file;
      // This call has to block while the first object is open. Each round pairs a reader with a
      // writer, once in each order, because two readers would not wait for each other.
      EXPECT_EQ(file.Open(path.c_str(), secondAccess, 3, kHour), S_OK);
      if (!firstClosed.load()) openedBeforeClose = true;
    });
    // The pause gives a faulty lock the chance to show. If the second thread starts late, the
    // fault may go unseen, but a correct lock is not reported as faulty.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to get it wrong
    // The flag is set before Close, not after it. Otherwise the second thread could open the file
    // rightly between Close and the store, still read false and be counted as an error.
    firstClosed = true;
    ASSERT_EQ(first.Close(), S_OK);
    second.join();
    EXPECT_FALSE(openedBeforeClose.load());
  }
}

// Two writers, each its own object, take turns: all 2 x 200 records land,
// one per time, none lost, none half written.
TEST(CloseLock, TwoWritersTakeTurns) {
  TempDir dir;
  const std::string path = dir.join("item");
  // 1000 slots for 400 records: the ring does not wrap, so the slots from 0 to 399 are in the
  // order in which the records were made.
  ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kHour, 1000), S_OK);
  auto writer = [&](int id) {
    for (int i = 0; i < 200; ++i) {
      // Opening and closing for each record gives up the lock every time, so the two threads can
      // alternate 200 times instead of running one after the other.
      CQRKHDACloseDataFile file;
      ASSERT_EQ(file.Open(path.c_str(), kReadWrite, 3, kHour), S_OK);
      const VARIANT avg = R8(id), count = I4(i);
      // The time names the writer and its step: writer 1 at step 5 uses 100005. No two records
      // share a time, so a mixture of two writers' values can be recognised.
      const int32_t t = id * 100000 + i;
      ASSERT_EQ(file.WriteAggregateID(t, static_cast<DWORD>(id), kQRKAggAverage, &avg), S_OK);
      // The second write finds the first one's record only because the lock is held from Open to
      // Close. If the other writer could get in between, its record would be the newest and this
      // count would start a record of its own.
      ASSERT_EQ(file.WriteAggregateID(t, static_cast<DWORD>(id), kQRKAggCount, &count), S_OK);
      ASSERT_EQ(file.Close(), S_OK);
    }
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  a.join();
  b.join();
  CQRKHDACloseDataFile file;
  ASSERT_EQ(file.Open(path.c_str(), kRead, 3, kHour), S_OK);
  EXPECT_EQ(file.NextRecord(), 400u);
  // Indexed by quality, which is the writer's id, so element 0 is not used. Starting at -1 makes
  // the first expected count 0.
  int last[3] = {-1, -1, -1};
  for (DWORD r = 0; r < 400; ++r) {
    CQRKCloseDataRec rec;
    ASSERT_EQ(file.ReadRecord(r, &rec), S_OK);
    // An ASSERT, because the quality is used as an index into the array of three further down.
    ASSERT_TRUE(rec.quality == 1 || rec.quality == 2) << r;
    VARIANT avg, count;
    VariantInit(&avg);
    VariantInit(&count);
    ASSERT_EQ(rec.GetDataByAgrID(kQRKAggAverage, &avg), S_OK) << r;
    ASSERT_EQ(rec.GetDataByAgrID(kQRKAggCount, &count), S_OK) << r << ": both values in one record";
    EXPECT_EQ(avg.dblVal, static_cast<double>(rec.quality));
    // Average, quality, time and count were all derived from the same id and step, so they must
    // agree within a record: quality 2 with count 7 belongs to time 200007.
    EXPECT_EQ(rec.closeTime, static_cast<int32_t>(rec.quality) * 100000 + count.lVal);
    EXPECT_EQ(count.lVal, last[rec.quality] + 1) << "each writer's records in order";
    last[rec.quality] = count.lVal;
  }
}

}  // namespace
