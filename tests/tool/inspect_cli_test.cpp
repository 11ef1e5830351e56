// `qhda inspect` run as a user runs it: the built tool on files in a
// temporary directory, its exit code, its output on stdout and stderr.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_qhda.h"
#include "temp_dir.h"

namespace {

// stdout, then stderr after "\n--stderr--\n"
struct Outcome {
  // Qhda fills both members from a finished run, so -1 is seen only in an Outcome that no run has
  // filled.
  int code = -1;
  // Tests that parse JSON or compare CSV exactly cut this at the stderr marker first; the others
  // search both streams at once.
  std::string out;
};

// The --store option goes in ahead of args, so args may itself begin with a global option such as
// --json before the command. The tests here never create dir/store: inspect is given the file's
// own path.
Outcome Qhda(const std::string& args, const std::string& dir) {
  const qhdatest::Outcome run = qhdatest::RunQhda("", "--store " + dir + "/store " + args, dir);
  return {run.code, run.both()};
}

// Stores the low `bytes` bytes of v, lowest first: Put(b, 4, 10, 4) writes 0A 00 00 00 at bytes 4
// to 7. It overwrites and does not grow the vector, so b must already reach at + bytes.
void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A VT_I4 trend file of 10 slots holding valid records of these times
// (seconds) in write order, their values 1, 2, 3...
std::vector<uint8_t> TrendFile(const std::vector<int32_t>& times) {
  // The 32-byte head and ten 16-byte slots make 192 bytes. Slots beyond `times` stay zero, which
  // the tool shows as empty.
  std::vector<uint8_t> b(32 + 10 * 16, 0);
  // nextRecord is the slot after the last one written. It has to stay below the 10 slots, so
  // `times` may hold nine entries at most.
  Put(b, 0, times.size(), 4);
  Put(b, 4, 10, 4);
  // appendCount equals the number of records, which tells the decoder that the ring has not
  // wrapped.
  Put(b, 8, times.size(), 4);
  Put(b, 12, 3, 2);  // VT_I4
  Put(b, 14, 4, 2);
  for (size_t s = 0; s < times.size(); ++s) {
    b[32 + s * 16] = 0x80;
    Put(b, 32 + s * 16 + 4, 0xC0, 4);
    Put(b, 32 + s * 16 + 8, static_cast<uint32_t>(times[s]), 4);
    // The value is the slot number plus one, so a value in the output tells which record it came
    // from: slot 2 holds 3.
    Put(b, 32 + s * 16 + 12, s + 1, 4);
  }
  return b;
}

// The file name is fixed, so a second call for the same directory replaces the first file. The
// temporary stream is closed at the end of its statement, before the tool is started.
std::string Write(const std::string& dir, const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/TI101";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

constexpr int32_t kT = 1797934800;  // 2026-12-22T10:20:00Z

TEST(InspectCli, AGoodFileShowsWhichRecordsTheClockGoingBackSuperseded) {
  qrktest::TempDir dir;
  // Slot 3 (kT + 25) is written after slot 2 (kT + 30) but is earlier, so it supersedes slot 2.
  // Slots 0 and 1 are earlier than kT + 25 and stay readable, which leaves 4 of the 5 records to a
  // raw read.
  const std::string file = Write(dir.path(), TrendFile({kT + 10, kT + 20, kT + 30, kT + 25, kT + 35}));
  const Outcome table = Qhda("inspect " + file, dir.path());
  ASSERT_EQ(table.code, 0) << table.out;
  EXPECT_NE(table.out.find("a raw read returns 4 valid records, 1 superseded; 1 step-back (slot 3"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("superseded by slot 3"), std::string::npos) << table.out;

  const Outcome json = Qhda("--json inspect " + file, dir.path());
  ASSERT_EQ(json.code, 0) << json.out;
  // The parser accepts nothing after the document, so the stderr part has to be cut off before
  // parsing.
  const auto doc = nlohmann::json::parse(json.out.substr(0, json.out.find("\n--stderr--\n")));
  EXPECT_EQ(doc["head"]["dataType"], "VT_I4");
  EXPECT_EQ(doc["head"]["changeCount"], 0);
  // The file has ten slots, but the five never written are left out when no --slots range is
  // given.
  ASSERT_EQ(doc["records"].size(), 5u);
  const std::vector<std::string> reads = {"raw read", "raw read", "superseded", "raw read", "raw read"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(doc["records"][i]["read"], reads[i]) << i;
    EXPECT_EQ(doc["records"][i]["value"], static_cast<int>(i + 1)) << i;
  }
  EXPECT_EQ(doc["records"][2]["supersededBy"], 3);
  EXPECT_EQ(doc["records"][0]["time"], "2026-12-22T10:20:10Z");

  // Both ends of the range are included. The byte column is 32 + slot × 16, so slots 2 and 3 are
  // at 64 and 80.
  const Outcome csv = Qhda("--csv inspect --slots 2-3 " + file, dir.path());
  ASSERT_EQ(csv.code, 0) << csv.out;
  EXPECT_EQ(csv.out.substr(0, csv.out.find("\n--stderr--\n")),
            "slot,byte,status,order,time,quality,value,read\n"
            "2,64,valid,2,2026-12-22T10:20:30Z,good,3,superseded by slot 3\n"
            "3,80,valid,3,2026-12-22T10:20:25Z,good,4,raw read\n");
}

TEST(InspectCli, ATruncatedFileIsDescribedAndExitsOne) {
  qrktest::TempDir dir;
  std::vector<uint8_t> bytes = TrendFile({kT, kT + 1, kT + 2});
  // 100 = 32 + 4 × 16 + 4: slots 0 to 3 are whole and slot 4 has 4 of its 16 bytes. The 92 missing
  // bytes therefore touch slots 4 to 9.
  bytes.resize(100);
  const std::string file = Write(dir.path(), bytes);
  const Outcome run = Qhda("inspect " + file, dir.path());
  // A file that is described but corrupt gives 1; a request that cannot be carried out gives 2, as
  // the last test checks.
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_NE(run.out.find("file is 100 bytes, head says 32 + 10 × 16 = 192: 92 bytes missing from byte 100 (slots 4 to 9)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("is corrupt: 1 problem, the first at byte 100"), std::string::npos) << run.out;
  // The whole slots still shown, the one cut inside not.
  EXPECT_NE(run.out.find("2026-12-22T10:20:02Z"), std::string::npos) << run.out;
}

// A trend file whose head claims 2^32 - 1 slots of 16 bytes: 64 GiB,
// sparse, three records at the end of the ring and three at its start
// (wrapped, nextRecord 3; the clock went back at slot 1), one deleted in
// the middle. inspect walks it without reading the hole, and shows the
// newest records or a range with their place in the ring.
TEST(InspectCli, AHugeSparseFileIsShownByItsNewestRecordsOrARange) {
  qrktest::TempDir dir;
  const std::string file = dir.path() + "/TI101";
  // Held in 64 bits so that the sizes below do not wrap: 32 + 4294967295 × 16 = 68719476752.
  constexpr uint64_t kCount = 0xFFFFFFFFu;
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> head(32, 0);
  Put(head, 0, 3, 4);
  Put(head, 4, kCount, 4);
  Put(head, 8, 9, 4);
  Put(head, 12, 3, 2);  // VT_I4
  Put(head, 14, 4, 2);
  ASSERT_EQ(pwrite(fd, head.data(), 32, 0), 32);
  // Extending with ftruncate writes no data, so on a file system with sparse files the 64 GiB take
  // up almost no disk space.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(32 + kCount * 16)), 0);
  // A failed ASSERT inside the lambda returns from the lambda alone; the test body goes on after
  // it.
  const auto put = [&](uint64_t slot, uint8_t status, int32_t time, uint32_t value) {
    std::vector<uint8_t> r(16, 0);
    r[0] = status;
    Put(r, 4, 0xC0, 4);
    Put(r, 8, static_cast<uint32_t>(time), 4);
    Put(r, 12, value, 4);
    ASSERT_EQ(pwrite(fd, r.data(), 16, static_cast<off_t>(32 + slot * 16)), 16);
  };
  put(kCount - 3, 0x80, kT + 100, 1);
  put(kCount - 2, 0x80, kT + 200, 2);
  put(kCount - 1, 0x80, kT + 300, 3);
  put(0, 0x80, kT + 400, 4);
  // kT + 250 is not later than the 300 and 400 written just before it, so slots kCount - 1 and 0
  // are superseded, while kCount - 2 (kT + 200) stays readable.
  put(1, 0x80, kT + 250, 5);
  put(2, 0x80, kT + 500, 6);
  // Write order begins at slot 3 and skips empty slots, so this deleted record is the oldest
  // written one and gets order 0.
  put(2000000000, 0x01, kT + 50, 9);
  close(fd);

  const Outcome table = Qhda("inspect " + file + " --limit 5", dir.path());
  ASSERT_EQ(table.code, 0) << table.out;
  for (const std::string& line : {
           "file      " + file + " (trend file, 68719476752 bytes)",
           std::string("head      nextRecord 3, recordCount 4294967295, appendCount 9, dataType VT_I4, valueSize 4 "
                       "(slots of 16 bytes), changeCount 0"),
           std::string("ring      oldest slot 2000000000, newest slot 2; the next append writes slot 3"),
           std::string("summary   6 valid, 1 deleted, 4294967288 empty"),
           std::string("times     2026-12-22T10:21:40Z to 2026-12-22T10:28:20Z (valid records)"),
           std::string("reads     a raw read returns 4 valid records, 2 superseded; 1 step-back (slot 1, marked <)"),
           std::string("      slot         byte  status  order  time                    quality  value  read"),
           std::string("4294967293  68719476720  valid       2  2026-12-22T10:23:20Z    good         2  raw read"),
           std::string("4294967294  68719476736  valid       3  2026-12-22T10:25:00Z    good         3  superseded by "
                       "slot 1"),
           std::string("         0           32  valid       4  2026-12-22T10:26:40Z    good         4  superseded by "
                       "slot 1"),
           std::string("         1           48  valid       5  2026-12-22T10:24:10Z <  good         5  raw read"),
           std::string("         2           64  valid       6  2026-12-22T10:28:20Z    good         6  raw read"),
           std::string("(the newest 5 of 7 written slots; --limit N or --slots A-B for others, --limit 0 for all)"),
       }) {
    // The newlines put round both strings make each expected text match a whole line, the first
    // line of the output included.
    EXPECT_NE(("\n" + table.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << table.out;
  }

  const Outcome range = Qhda("--csv inspect --slots 1999999999-2000000001 " + file, dir.path());
  ASSERT_EQ(range.code, 0) << range.out;
  EXPECT_EQ(range.out.substr(0, range.out.find("\n--stderr--\n")),
            "slot,byte,status,order,time,quality,value,read\n"
            "1999999999,32000000016,empty,,,,,\n"
            "2000000000,32000000032,deleted,0,2026-12-22T10:20:50Z,good,9,modified read\n"
            "2000000001,32000000048,empty,,,,,\n");

  // The range names four slots and --limit keeps the first three: the empty kCount - 4, then
  // kCount - 3 and kCount - 2 with orders 1 and 2. The summary still counts the whole file.
  const Outcome json = Qhda("--json inspect --slots 4294967291-4294967294 --limit 3 " + file, dir.path());
  ASSERT_EQ(json.code, 0) << json.out;
  const auto doc = nlohmann::json::parse(json.out.substr(0, json.out.find("\n--stderr--\n")));
  EXPECT_EQ(doc["summary"]["slotsInFile"], kCount);
  EXPECT_EQ(doc["summary"]["empty"], kCount - 7);
  EXPECT_EQ(doc["summary"]["superseded"], 2);
  ASSERT_EQ(doc["records"].size(), 3u);
  EXPECT_EQ(doc["records"][0]["slot"], 4294967291u);
  EXPECT_EQ(doc["records"][0]["status"], "empty");
  EXPECT_EQ(doc["records"][0]["order"], nullptr);
  EXPECT_EQ(doc["records"][1]["order"], 1);
  EXPECT_EQ(doc["records"][2]["value"], 2);
  EXPECT_EQ(doc["records"][2]["read"], "raw read");
}

TEST(InspectCli, BadUsageSaysWhatToFixAndExitsTwo) {
  qrktest::TempDir dir;
  // A good file of ten slots, so that in the --slots cases the range is what gets refused.
  const std::string file = Write(dir.path(), TrendFile({kT}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"inspect --slots 5-2 " + file, "ends before it begins"},
      {"inspect --slots x " + file, "is not a slot range"},
      {"inspect --slots 10-12 " + file, "the file has slots 0 to 9"},
      {"inspect " + dir.path() + "/missing", "No such file"},
      {"inspect " + dir.path(), "not a regular file"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome run = Qhda(args, dir.path());
    EXPECT_EQ(run.code, 2) << args << ": " << run.out;
    EXPECT_NE(run.out.find(message), std::string::npos) << args << ": " << run.out;
  }
}

}  // namespace
