// The writer the crash test kills: starts the trend historian on a store and
// appends, replaces and deletes in a loop through the library's entry points,
// telling the test through a pipe before each call and once it returned,
// until it is killed.
//
//   crash_writer <base path> <pipe fd> <seed> <next A value> <next W value> <next replace value>
//
// The calls are drawn from the seed; appended and replacing values count up
// from the given ones, so that each acknowledged change is recognisable.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "QRKHDADataAccess.h"
#include "crash_protocol.h"

namespace crashtest {
namespace {

int g_pipe = -1;

void Send(uint32_t kind, uint32_t op, int32_t first, int32_t last, double value, HRESULT result) {
  const Message m{kind, op, first, last, value, static_cast<int32_t>(result), 0};
  if (write(g_pipe, &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(3);
}

FILETIME Seconds(int64_t s) {
  const uint64_t v = (static_cast<uint64_t>(s) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

WCHAR g_a[] = {'A', 0};
WCHAR g_w[] = {'W', 0};
WCHAR g_d[] = {'D', 0};

// One value at `time` (appends do not read the time).
HRESULT Write(bool replace, const WCHAR* item, int64_t time, double value) {
  FILETIME stamp = time != 0 ? Seconds(time) : FILETIME{0, 0};
  DWORD quality = kQuality;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  ValueList list{1, &stamp, &quality, &v};
  return replace ? QRKHDAReplaceRaw(item, kPeriod, &list) : QRKHDAAppendRaw(item, kPeriod, &list);
}

int Run(int argc, char** argv) {
  if (argc != 7) return 2;
  g_pipe = std::atoi(argv[2]);
  std::mt19937 random(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  double nextA = std::strtod(argv[4], nullptr);
  double nextW = std::strtod(argv[5], nullptr);
  double nextReplace = std::strtod(argv[6], nullptr);

  Send(kReady, 0, 0, 0, 0, QRKHDAStartHistorian(argv[1]));
  const int32_t deleteFirst = kDFirstTime + static_cast<int32_t>(kDReplaceCount);
  const int32_t deleteCount = static_cast<int32_t>(kRecordsD - kDReplaceCount);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int32_t> replaceAt(0, static_cast<int32_t>(kDReplaceCount) - 1);
  std::uniform_int_distribution<int32_t> deleteAt(0, deleteCount - 1);
  std::uniform_int_distribution<int32_t> span(1, kLongestDelete);
  // Far more calls than fit before the kill; the bound only keeps a writer
  // whose test went away from running on.
  for (int call = 0; call < 1000000; ++call) {
    const int p = pick(random);
    if (p < 40) {
      const double value = nextA++;
      Send(kBegin, kAppendA, 0, 0, value, 0);
      Send(kEnd, kAppendA, 0, 0, value, Write(false, g_a, 0, value));
    } else if (p < 60) {
      const double value = nextW++;
      Send(kBegin, kAppendW, 0, 0, value, 0);
      Send(kEnd, kAppendW, 0, 0, value, Write(false, g_w, 0, value));
    } else if (p < 75) {
      const int32_t t = kDFirstTime + replaceAt(random);
      const double value = nextReplace++;
      Send(kBegin, kReplace, t, t, value, 0);
      Send(kEnd, kReplace, t, t, value, Write(true, g_d, t, value));
    } else if (p < 90) {
      // A range of up to kLongestDelete records inside the delete part,
      // given forward or backward.
      const int32_t first = deleteFirst + deleteAt(random);
      const int32_t last = std::min(first + span(random) - 1, deleteFirst + deleteCount - 1);
      const bool backward = (random() & 1) != 0;
      Send(kBegin, kDeleteRange, first, last, 0, 0);
      const HRESULT hr = backward ? QRKHDADeleteRaw(Seconds(last), Seconds(first), g_d, kPeriod)
                                  : QRKHDADeleteRaw(Seconds(first), Seconds(last), g_d, kPeriod);
      Send(kEnd, kDeleteRange, first, last, 0, hr);
    } else {
      const int32_t t = deleteFirst + deleteAt(random);
      Send(kBegin, kDeleteAtTime, t, t, 0, 0);
      Send(kEnd, kDeleteAtTime, t, t, 0, QRKHDADeleteRawAtTime(Seconds(t), g_d, kPeriod));
    }
  }
  return 0;
}

}  // namespace
}  // namespace crashtest

int main(int argc, char** argv) { return crashtest::Run(argc, argv); }
