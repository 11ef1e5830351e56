// Readers of more trend files than the process keeps mapped (so kept
// mappings are dropped while other threads use them), beside a writer that
// appends to them and one that now and then replaces a file by another
// renamed over it, all through the storage library's trend file objects.
// Run under ThreadSanitizer by the test script; the checks here catch what a
// sanitizer cannot see:
// - every record holds its time as its value, and the head's appendCount
//   equals the newest record's time less the ring's first one, so a reader
//   that saw a mapping of another file, a stale one or one unmapped under it
//   (zeros) finds a record or head that does not agree;
// - every call answers 0: no file shrinks or changes shape, so no object
//   may see a change.
//
// Bounded in time: QRK_STRESS_SECONDS (default 2) per run.
#include <gtest/gtest.h>

#include "windows_skip.h"

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QRVSvrCmn.h"
#include "temp_dir.h"

namespace {

// More files than are kept (64), of a few pages each.
constexpr int kFiles = 72;
constexpr uint32_t kSlots = 1024;
constexpr int32_t kFirstTime = 100000;

double StressSeconds() {
  const char* text = std::getenv("QRK_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 2;
}

struct Findings {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::atomic<int> count{0};
  void Add(const std::string& text) {
    if (count.fetch_add(1) >= 8) return;
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(text);
  }
};

// A full ring whose records hold their times as their values: the oldest at
// slot 0 has time `first`, appendCount counts from there.
void WriteRing(const std::string& path, int32_t first) {
  std::vector<uint8_t> b(32 + 20 * static_cast<size_t>(kSlots), 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  put32(0, 0);
  put32(4, kSlots);
  put32(8, kSlots);
  b[12] = VT_R8;
  b[14] = 8;
  for (uint32_t r = 0; r < kSlots; ++r) {
    const size_t at = 32 + 20 * static_cast<size_t>(r);
    const int32_t t = first + static_cast<int32_t>(r);
    const double v = t;
    b[at] = kQRVSStatusValid;
    put32(at + 4, 0xC0);
    put32(at + 8, static_cast<uint32_t>(t));
    std::memcpy(&b[at + 12], &v, 8);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// Checks the file `file` has open; a text saying what disagrees, or "".
std::string Check(const CQRVSTrendFileAccess& file) {
  tagQRVSTrFileHead head{};
  if (file.ReadFileHead(&head) != S_OK || head.recordCount != kSlots) return "head";
  int32_t oldest = 0, previous = 0;
  for (uint32_t age = 0; age < kSlots; ++age) {
    const uint32_t slot = (head.nextRecord + age) % kSlots;
    const uint8_t* p = file.RecordAt(slot);
    int32_t t;
    double v;
    std::memcpy(&t, p + 8, 4);
    std::memcpy(&v, p + 12, 8);
    if (p[0] != kQRVSStatusValid || v != t) return "record " + std::to_string(slot) + " time " + std::to_string(t);
    if (age == 0) oldest = t;
    if (age > 0 && t != previous + 1) return "times out of order at slot " + std::to_string(slot);
    previous = t;
  }
  // Every file began as a ring of times kFirstTime + 1000000 n on; each
  // append since moved the oldest time on by one and counted one.
  const int64_t base = static_cast<int64_t>(oldest) - (static_cast<int64_t>(head.appendCount) - kSlots);
  if ((base - kFirstTime) % 1000000 != 0) {
    return "appendCount " + std::to_string(head.appendCount) + " with oldest time " + std::to_string(oldest);
  }
  return "";
}

}  // namespace

TEST(KeptMappingStress, ReadersAppendsAndReplacementsOnMoreFilesThanAreKept) {
  QRK_SKIP_ON_WINDOWS("mappings are not kept there");
  qrktest::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(dir.join("item" + std::to_string(i)));
    WriteRing(paths.back(), kFirstTime);
  }
  Findings findings;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, appends{0}, replacements{0};

  auto reader = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (!stop.load()) {
      // Mostly a few files, now and then any: kept ones and dropped ones.
      const int i = random() % 4 == 0 ? static_cast<int>(random() % kFiles) : static_cast<int>(random() % 8);
      CQRVSTrendFileAccess file;
      const HRESULT open = file.Open(paths[i].c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0);
      if (open != S_OK) {
        findings.Add("open " + std::to_string(open));
        continue;
      }
      const std::string problem = Check(file);
      if (!problem.empty()) findings.Add(paths[i] + ": " + problem);
      const HRESULT close = file.Close();
      if (close != S_OK) findings.Add("close " + std::to_string(close));
      ++reads;
    }
  };
  auto appender = [&] {
    std::mt19937 random(99);
    while (!stop.load()) {
      const int i = static_cast<int>(random() % kFiles);
      CQRVSTrendFileAccess file;
      if (file.Open(paths[i].c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting,
                    kQRVSOpenAppendOnly) != S_OK) {
        findings.Add("writer open");
        continue;
      }
      const uint32_t newest = file.NextRecord() == 0 ? kSlots - 1 : file.NextRecord() - 1;
      int32_t t;
      std::memcpy(&t, file.RecordAt(newest) + 8, 4);
      tagQRVSTrFileDataRecVal rec{};
      rec.status = kQRVSStatusValid;
      rec.quality = 0xC0;
      for (int n = 0; n < 3; ++n) {
        rec.recordTime = ++t;
        const double v = t;
        std::memcpy(rec.value, &v, 8);
        if (file.AppendRecord(&rec) != S_OK) findings.Add("append");
      }
      if (file.Close() != S_OK) findings.Add("writer close");
      ++appends;
    }
  };
  auto replacer = [&] {
    std::mt19937 random(7);
    int n = 0;
    while (!stop.load()) {
      const int i = static_cast<int>(random() % 8);
      const std::string temp = paths[i] + ".new" + std::to_string(n++);
      WriteRing(temp, kFirstTime + 1000000 * n);
      if (std::rename(temp.c_str(), paths[i].c_str()) != 0) findings.Add("rename");
      ++replacements;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  std::vector<std::thread> threads;
  for (unsigned r = 0; r < 4; ++r) threads.emplace_back(reader, r + 1);
  threads.emplace_back(appender);
  threads.emplace_back(replacer);
  std::this_thread::sleep_for(std::chrono::duration<double>(StressSeconds()));
  stop = true;
  for (std::thread& t : threads) t.join();

  for (const std::string& text : findings.texts) ADD_FAILURE() << text;
  EXPECT_EQ(findings.count.load(), 0);
  EXPECT_GT(reads.load(), 100);
  EXPECT_GT(appends.load(), 10);
  EXPECT_GT(replacements.load(), 2);
}

namespace {

// The descriptors the process has open now.
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A full ring of one file generation: every record's value is `generation`.
void WriteGeneration(const std::string& path, int generation) {
  WriteRing(path, kFirstTime);
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const double v = generation;
  for (uint32_t r = 0; r < kSlots; ++r) {
    ASSERT_EQ(std::fseek(f, static_cast<long>(32 + 20 * r + 12), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(&v, 8, 1, f), 1u);
  }
  ASSERT_EQ(std::fclose(f), 0);
}

}  // namespace

// The descriptor kept with a reader's mapping is lent to one object at a
// time while others open their own, and never answers for a file that was
// replaced: a reader that opens after a replacement was renamed into place
// reads that generation or a later one, whichever object's descriptor it
// gets. Once every object is closed, at most the one kept descriptor of the
// path is left open.
TEST(KeptMappingStress, KeptDescriptorsNeverAnswerForAReplacedFile) {
  QRK_SKIP_ON_WINDOWS("mappings are not kept there");
  qrktest::TempDir dir;
  const std::string path = dir.join("item");
  WriteGeneration(path, 0);
  const int before = OpenDescriptors();
  Findings findings;
  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::atomic<long> reads{0};

  auto reader = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (!stop.load()) {
      const int atLeast = published.load(std::memory_order_acquire);
      CQRVSTrendFileAccess file;
      const HRESULT open = file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0);
      if (open != S_OK) {
        findings.Add("open " + std::to_string(open));
        continue;
      }
      double v;
      std::memcpy(&v, file.RecordAt(random() % kSlots) + 12, 8);
      if (v < atLeast) findings.Add("read generation " + std::to_string(v) + " after " + std::to_string(atLeast));
      // Now and then held a while, so that other readers find the kept
      // descriptor lent out and open their own.
      if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const HRESULT close = file.Close();
      if (close != S_OK) findings.Add("close " + std::to_string(close));
      ++reads;
    }
  };
  auto replacer = [&] {
    for (int n = 1; !stop.load(); ++n) {
      const std::string temp = path + ".new";
      WriteGeneration(temp, n);
      if (std::rename(temp.c_str(), path.c_str()) != 0) findings.Add("rename");
      published.store(n, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };

  std::vector<std::thread> threads;
  for (unsigned r = 0; r < 4; ++r) threads.emplace_back(reader, r + 11);
  threads.emplace_back(replacer);
  std::this_thread::sleep_for(std::chrono::duration<double>(StressSeconds()));
  stop = true;
  for (std::thread& t : threads) t.join();

  for (const std::string& text : findings.texts) ADD_FAILURE() << text;
  EXPECT_EQ(findings.count.load(), 0);
  EXPECT_GT(reads.load(), 100);
  EXPECT_GT(published.load(), 2);
  EXPECT_LE(OpenDescriptors(), before + 1);
}
