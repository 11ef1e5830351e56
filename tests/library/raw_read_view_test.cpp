// Raw reads that use the view of a file's readable records kept across calls
// give what a walk over the same file gives, whatever was written between
// them: appends (with step-backs and wraps), deletes and replaces in this
// process, and appends, deletes, replaces and rewrites by another process.
// The walk's answer comes from a copy of the file whose modification time
// lies in the future: the library takes a view only of a file whose times
// have settled, so it always walks the copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QRKHDARawData.h"
#include "library_env.h"
#include "trend_fixture.h"
#include "windows_skip.h"

namespace trendtest {
namespace {

constexpr uint32_t kSlots = 40;

std::string PathOf(const std::string& item) {
  char path[MAX_PATH];
  QRVSGetTrFilePath(LibraryEnvironment::instance->base().c_str(), 1, 1, item.c_str(), path);
  return path;
}

std::vector<char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Longer than the coarsest step in which the system stamps a write, so that
// the file's times prove any later write visible.
void LetTimesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// A copy of `item` that is always walked: its modification time is an hour
// ahead, so its times never settle and no view of it is taken.
std::string WalkedCopy(const std::string& item) {
  const std::string copy = item + ".WALK";
  const std::vector<char> bytes = Bytes(PathOf(item));
  ::unlink(PathOf(copy).c_str());
  {
    std::ofstream out(PathOf(copy), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
#ifndef _WIN32
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 3600;
  times[1] = times[0];
  EXPECT_EQ(utimensat(AT_FDCWD, PathOf(copy).c_str(), times, 0), 0);
#endif
  return copy;
}

struct Answer {
  HRESULT code;
  bool handedOver;
  std::vector<int64_t> times;
  std::vector<DWORD> qualities;
  std::vector<double> values;
  bool operator==(const Answer& o) const {
    return code == o.code && handedOver == o.handedOver && times == o.times && qualities == o.qualities &&
           values == o.values;
  }
};

Answer Read(const std::string& item, int64_t start, int64_t end, DWORD numValues, bool bounds) {
  ValueList* list = nullptr;
  const qrktest::WString id = Wide(item);
  Answer a{QRKHDAReadRaw(Seconds(start), Seconds(end), numValues, bounds, id.c_str(), 1, &list), list != nullptr,
           {}, {}, {}};
  if (list != nullptr) {
    for (DWORD i = 0; i < list->count; ++i) {
      a.times.push_back(ToSeconds(list->timeStamps[i]));
      a.qualities.push_back(list->qualities[i]);
      a.values.push_back(list->values[i].vt == VT_R8 ? list->values[i].dblVal : -1);
    }
    QRKHDAFreeValueList(list);
  }
  return a;
}

std::vector<Answer> ReadAtTimes(const std::string& item, const std::vector<int64_t>& times) {
  std::vector<FILETIME> at;
  for (int64_t t : times) at.push_back(Seconds(t));
  ValueList* list = nullptr;
  const qrktest::WString id = Wide(item);
  std::vector<Answer> out;
  const HRESULT hr = QRKHDAReadRawAtTime(static_cast<DWORD>(at.size()), at.data(), id.c_str(), 1, &list);
  out.push_back(Answer{hr, list != nullptr, {}, {}, {}});
  if (list != nullptr) {
    for (DWORD i = 0; i < list->count; ++i) {
      out.back().qualities.push_back(list->qualities[i]);
      out.back().values.push_back(list->values[i].vt == VT_R8 ? list->values[i].dblVal : -1);
    }
    QRKHDAFreeValueList(list);
  }
  return out;
}

// Whether the library now holds a view of `item` that it has proven current.
bool ViewIsKept(const std::string& item) {
  CQRVSTrendFileAccess file;
  EXPECT_EQ(file.Open(PathOf(item).c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
  const bool kept = qrkhda::CurrentReadableView(file, 0) != nullptr;  // a read from the oldest record
  file.Close();
  return kept;
}

// Appends records with the given times (and values) through an append-only
// object, as the engine's flush does.
void AppendTimes(const std::string& item, const std::vector<int32_t>& times, double firstValue) {
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(PathOf(item).c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting,
                      kQRVSOpenAppendOnly),
            S_OK);
  double value = firstValue;
  for (int32_t t : times) {
    tagQRVSTrFileDataRecVal rec{};
    rec.status = kQRVSStatusValid;
    rec.quality = 0xC0;
    rec.recordTime = t;
    std::memcpy(rec.value, &value, sizeof value);
    value += 1;
    ASSERT_EQ(file.AppendRecord(&rec), S_OK);
  }
  ASSERT_EQ(file.Close(), S_OK);
}

class ReadableViewTest : public ::testing::Test {
 protected:
  std::mt19937 random{20270101};
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); }
  int32_t clock = 100;  // the time of the next record written

  // Mostly rising, sometimes the same second, sometimes the clock goes back.
  std::vector<int32_t> NextTimes(int count) {
    std::vector<int32_t> times;
    for (int i = 0; i < count; ++i) {
      times.push_back(clock);
      const int step = Pick(0, 9);
      clock = step < 6 ? clock + Pick(1, 3) : step < 8 ? clock : std::max<int32_t>(1, clock - Pick(1, 8));
    }
    return times;
  }

  // Reads of `item` and of its walked copy agree, for many ranges, bounds
  // and counts, and at many times.
  void ExpectSameAsWalk(const std::string& item, const std::string& where) {
    const std::string walked = WalkedCopy(item);
    for (int k = 0; k < 25; ++k) {
      const int64_t start = Pick(0, 3) == 0 ? 0 : Pick(90, clock + 5);
      const int64_t end = Pick(0, 3) == 0 ? 0 : Pick(90, clock + 5);
      const DWORD n = static_cast<DWORD>(Pick(0, 3) == 0 ? 0 : Pick(1, 8));
      const bool bounds = Pick(0, 1) == 1;
      ASSERT_EQ(Read(item, start, end, n, bounds), Read(walked, start, end, n, bounds))
          << where << " query " << start << ".." << end << " n=" << n << " bounds=" << bounds;
    }
    std::vector<int64_t> at;
    for (int k = 0; k < 12; ++k) at.push_back(Pick(90, clock + 5));
    ASSERT_EQ(ReadAtTimes(item, at), ReadAtTimes(walked, at)) << where << " at times";
  }
};

TEST_F(ReadableViewTest, WritesOfThisProcessBetweenReads) {
  QRK_SKIP_ON_WINDOWS("no file identity there: every read walks");
  for (int file = 0; file < 6; ++file) {
    const std::string item = "VIEW" + std::to_string(file);
    const std::vector<int32_t> first = NextTimes(Pick(0, 30));
    WriteTrendFile(LibraryEnvironment::instance->base(), 1, item, VT_R8, 8, kSlots, RecordsAt(first));
    LetTimesSettle();
    double value = 1000;
    for (int step = 0; step < 30; ++step) {
      const int op = Pick(0, 9);
      std::string what;
      if (op < 5) {
        // Appends take the new records from the head: the view stays kept.
        const std::vector<int32_t> times = NextTimes(Pick(1, 12));
        AppendTimes(item, times, value);
        value += 100;
        what = "append " + std::to_string(times.size());
        ASSERT_TRUE(ViewIsKept(item)) << what;
      } else if (op < 8) {
        const int64_t a = Pick(90, clock), b = Pick(90, clock);
        QRKHDADeleteRaw(Seconds(a), Seconds(b), Wide(item).c_str(), 1);
        what = "delete " + std::to_string(a) + ".." + std::to_string(b);
      } else {
        FILETIME t = Seconds(Pick(90, clock));
        DWORD quality = 0x1C0;
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_R8;
        v.dblVal = value++;
        ValueList list{1, &t, &quality, &v};
        QRKHDAReplaceRaw(Wide(item).c_str(), 1, &list);
        what = "replace at " + std::to_string(ToSeconds(t));
      }
      // Right after the write (a walk unless the view is kept), and once the
      // view can be taken again.
      ExpectSameAsWalk(item, "file " + std::to_string(file) + " step " + std::to_string(step) + " " + what);
      if (op >= 5) {
        LetTimesSettle();
        ExpectSameAsWalk(item, "file " + std::to_string(file) + " settled after " + what);
        ASSERT_TRUE(ViewIsKept(item)) << what;
      }
    }
  }
}

// A view is built from the newest end only as far back as a read needs:
// reads reaching further back each time (and appends between them, which
// move a view that covers only part of the ring) answer as the walk does.
TEST_F(ReadableViewTest, ViewsBuiltFromTheNewestEndAnswerAsTheWalk) {
  QRK_SKIP_ON_WINDOWS("no file identity there: every read walks");
  constexpr uint32_t kLongRing = 20000;  // several times what a first look covers
  const std::string item = "VIEWLONG";
  // Wrapped, with step-backs throughout.
  WriteTrendFile(LibraryEnvironment::instance->base(), 1, item, VT_R8, 8, kLongRing,
                 RecordsAt(NextTimes(kLongRing + 6000)));
  LetTimesSettle();
  double value = 90000;
  for (int round = 0; round < 4; ++round) {
    qrkhda::ForgetReadableView(PathOf(item).c_str());
    const std::string walked = WalkedCopy(item);
    for (const int64_t span : {int64_t{20}, int64_t{300}, int64_t{3000}, int64_t{12000}, int64_t{40000}}) {
      for (int k = 0; k < 6; ++k) {
        const int64_t start = std::max<int64_t>(0, clock + 5 - Pick(0, static_cast<int>(span)));
        const int64_t end = Pick(0, 5) == 0 ? 0 : std::max<int64_t>(0, clock + 5 - Pick(0, static_cast<int>(span)));
        const DWORD n = static_cast<DWORD>(Pick(0, 3) == 0 ? 0 : Pick(1, 40));
        const bool bounds = Pick(0, 1) == 1;
        ASSERT_EQ(Read(item, start, end, n, bounds), Read(walked, start, end, n, bounds))
            << "round " << round << " span " << span << " query " << start << ".." << end << " n=" << n
            << " bounds=" << bounds;
      }
      std::vector<int64_t> at;
      for (int k = 0; k < 8; ++k) at.push_back(std::max<int64_t>(0, clock + 5 - Pick(0, static_cast<int>(span))));
      ASSERT_EQ(ReadAtTimes(item, at), ReadAtTimes(walked, at)) << "round " << round << " span " << span;
      if (span == 300) {
        // Appended to while the view covers only the newer part.
        AppendTimes(item, NextTimes(Pick(1, 50)), value);
        value += 100;
        const std::string again = WalkedCopy(item);
        for (int k = 0; k < 6; ++k) {
          const int64_t start = clock + 5 - Pick(0, 400), end = clock + 5 - Pick(0, 400);
          ASSERT_EQ(Read(item, start, end, 30, true), Read(again, start, end, 30, true))
              << "round " << round << " after an append, query " << start << ".." << end;
        }
        ASSERT_EQ(std::rename(PathOf(again).c_str(), PathOf(walked).c_str()), 0);
      }
    }
  }
}

#ifndef _WIN32
// Runs `write` in a child process and waits for it.
template <typename F>
void InOtherProcess(F write) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

TEST_F(ReadableViewTest, WritesOfAnotherProcessBetweenReads) {
  QRK_SKIP_ON_WINDOWS("no fork, and no file identity there: every read walks");
#ifndef _WIN32
  const std::string item = "VIEWFORK";
  WriteTrendFile(LibraryEnvironment::instance->base(), 1, item, VT_R8, 8, kSlots, RecordsAt(NextTimes(25)));
  LetTimesSettle();
  double value = 5000;
  for (int step = 0; step < 40; ++step) {
    ASSERT_TRUE(ViewIsKept(item)) << "step " << step;
    const int op = step % 5;
    const std::string path = PathOf(item);
    const std::vector<int32_t> times = NextTimes(Pick(1, 10));
    std::string what;
    switch (op) {
      case 0:  // appends, as another server's engine would
        what = "append";
        InOtherProcess([&] { AppendTimes(item, times, value); });
        break;
      case 1:  // a delete: status bytes, and of the head only the change counter
        what = "delete";
        InOtherProcess([&] {
          CQRVSTrendFileAccess file;
          ASSERT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting, 0), S_OK);
          for (uint32_t r = 0; r < kSlots; ++r) {
            if (r % 3 == static_cast<uint32_t>(step % 3)) file.RecordAt(r)[kQRVSTrRecStatus] = kQRVSStatusDeleted;
          }
          ASSERT_EQ(file.Close(), S_OK);
        });
        break;
      case 2:  // a replace in place
        what = "replace";
        InOtherProcess([&] {
          CQRVSTrendFileAccess file;
          ASSERT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting, 0), S_OK);
          tagQRVSTrFileDataRecVal rec{};
          ASSERT_EQ(file.ReadRecord(static_cast<DWORD>(step) % kSlots, &rec), S_OK);
          rec.status = kQRVSStatusValid;
          rec.recordTime = times[0];
          std::memcpy(rec.value, &value, sizeof value);
          ASSERT_EQ(file.WriteRecord(static_cast<DWORD>(step) % kSlots, &rec), S_OK);
          ASSERT_EQ(file.Close(), S_OK);
        });
        break;
      case 3: {  // rewritten in place under the same name: same size and head, other records
        what = "rewrite in place";
        std::vector<char> bytes = Bytes(path);
        for (uint32_t r = 0; r < kSlots; ++r) {
          char* rec = bytes.data() + 32 + r * 20;
          int32_t t;
          std::memcpy(&t, rec + 8, 4);
          t = t % 2 == 0 ? t + 1 : t - 1;
          std::memcpy(rec + 8, &t, 4);
        }
        InOtherProcess([&] {
          const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
          ::close(fd);
        });
        break;
      }
      default: {  // replaced by another file of that name
        what = "replaced by another file";
        const std::string other = item + ".NEW";
        WriteTrendFile(LibraryEnvironment::instance->base(), 1, other, VT_R8, 8, kSlots, RecordsAt(NextTimes(30)));
        InOtherProcess([&] { ASSERT_EQ(::rename(PathOf(other).c_str(), path.c_str()), 0); });
        break;
      }
    }
    value += 100;
    ExpectSameAsWalk(item, "step " + std::to_string(step) + " right after " + what);
    LetTimesSettle();
    ExpectSameAsWalk(item, "step " + std::to_string(step) + " settled after " + what);
  }
#endif
}

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
