// What the crash test and its writer program share: the store they work on
// and the messages the writer sends through its pipe.
#ifndef TESTS_CRASH_CRASH_PROTOCOL_H_
#define TESTS_CRASH_CRASH_PROTOCOL_H_

#include <cstdint>

namespace crashtest {

// Items of the store, all VT_R8 in period directory 1.
//   A: appends, a ring large enough never to wrap in one run.
//   W: appends, a ring of a few slots that wraps all the time.
//   D: records at distinct, rising times kDFirstTime + i, value i as written
//      by the test; replaces below kDReplaceCount, deletes from there on.
inline constexpr uint32_t kPeriod = 1;
inline constexpr char kItemA[] = "A";
inline constexpr char kItemW[] = "W";
inline constexpr char kItemD[] = "D";
inline constexpr uint32_t kRingA = 1u << 17;
inline constexpr uint32_t kRingW = 8;
inline constexpr uint32_t kRecordsD = 6000;
inline constexpr uint32_t kDReplaceCount = 2000;
inline constexpr int32_t kDFirstTime = 1000000000;  // 2001-09-09
inline constexpr uint32_t kQuality = 0xC0;
inline constexpr int32_t kLongestDelete = 8;  // records a range delete spans at most

enum Kind : uint32_t { kReady = 1, kBegin = 2, kEnd = 3 };
enum Op : uint32_t { kAppendA = 1, kAppendW, kReplace, kDeleteRange, kDeleteAtTime };

// One message; written with one write() of fewer than PIPE_BUF bytes, so a
// kill never leaves half of one in the pipe.
//   kReady: the historian start returned `result`; the loop begins.
//   kBegin: the writer is about to call `op` (value for appends and replaces,
//           first..last the times of a replace or delete).
//   kEnd:   that call returned `result`.
struct Message {
  uint32_t kind;
  uint32_t op;
  int32_t first;
  int32_t last;
  double value;
  int32_t result;
  uint32_t reserved;
};
static_assert(sizeof(Message) == 32, "one message is 32 bytes");

}  // namespace crashtest

#endif  // TESTS_CRASH_CRASH_PROTOCOL_H_
