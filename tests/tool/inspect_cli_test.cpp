// `qhda inspect` run as a user runs it: the built tool on files in a
// temporary directory, its exit code, its output on stdout and stderr.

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
  int code = -1;
  std::string out;
};

Outcome Qhda(const std::string& args, const std::string& dir) {
  const qhdatest::Outcome run = qhdatest::RunQhda("", "--store " + dir + "/store " + args, dir);
  return {run.code, run.both()};
}

void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A VT_I4 trend file of 10 slots holding valid records of these times
// (seconds) in write order, their values 1, 2, 3...
std::vector<uint8_t> TrendFile(const std::vector<int32_t>& times) {
  std::vector<uint8_t> b(32 + 10 * 16, 0);
  Put(b, 0, times.size(), 4);
  Put(b, 4, 10, 4);
  Put(b, 8, times.size(), 4);
  Put(b, 12, 3, 2);  // VT_I4
  Put(b, 14, 4, 2);
  for (size_t s = 0; s < times.size(); ++s) {
    b[32 + s * 16] = 0x80;
    Put(b, 32 + s * 16 + 4, 0xC0, 4);
    Put(b, 32 + s * 16 + 8, static_cast<uint32_t>(times[s]), 4);
    Put(b, 32 + s * 16 + 12, s + 1, 4);
  }
  return b;
}

std::string Write(const std::string& dir, const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/TI101";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

constexpr int32_t kT = 1797934800;  // 2026-12-22T10:20:00Z

TEST(InspectCli, AGoodFileShowsWhichRecordsTheClockGoingBackSuperseded) {
  qrktest::TempDir dir;
  const std::string file = Write(dir.path(), TrendFile({kT + 10, kT + 20, kT + 30, kT + 25, kT + 35}));
  const Outcome table = Qhda("inspect " + file, dir.path());
  ASSERT_EQ(table.code, 0) << table.out;
  EXPECT_NE(table.out.find("a raw read returns 4 valid records, 1 superseded; 1 step-back (slot 3"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("superseded by slot 3"), std::string::npos) << table.out;

  const Outcome json = Qhda("--json inspect " + file, dir.path());
  ASSERT_EQ(json.code, 0) << json.out;
  const auto doc = nlohmann::json::parse(json.out.substr(0, json.out.find("\n--stderr--\n")));
  EXPECT_EQ(doc["head"]["dataType"], "VT_I4");
  EXPECT_EQ(doc["head"]["changeCount"], 0);
  ASSERT_EQ(doc["records"].size(), 5u);
  const std::vector<std::string> reads = {"raw read", "raw read", "superseded", "raw read", "raw read"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(doc["records"][i]["read"], reads[i]) << i;
    EXPECT_EQ(doc["records"][i]["value"], static_cast<int>(i + 1)) << i;
  }
  EXPECT_EQ(doc["records"][2]["supersededBy"], 3);
  EXPECT_EQ(doc["records"][0]["time"], "2026-12-22T10:20:10Z");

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
  bytes.resize(100);
  const std::string file = Write(dir.path(), bytes);
  const Outcome run = Qhda("inspect " + file, dir.path());
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_NE(run.out.find("file is 100 bytes, head says 32 + 10 × 16 = 192: 92 bytes missing from byte 100 (slots 4 to 9)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("is corrupt: 1 problem, the first at byte 100"), std::string::npos) << run.out;
  // The whole slots still shown, the one cut inside not.
  EXPECT_NE(run.out.find("2026-12-22T10:20:02Z"), std::string::npos) << run.out;
}

TEST(InspectCli, BadUsageSaysWhatToFixAndExitsTwo) {
  qrktest::TempDir dir;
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
