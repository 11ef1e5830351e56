// The trace log as this library calls it (libQRVSvrLog).
//
// A CQRVSLogEx writes trace records to a file under the log directory. Calls
// may come from many threads at once without a lock of the caller's; records
// written before Create are dropped without harm, and a record written after
// LogClose opens the file again (libQRVSvrLog/README.md).
#ifndef OPCHDA_INTERFACES_QRVSVRLOG_H_
#define OPCHDA_INTERFACES_QRVSVRLOG_H_

#include <atomic>
#include <cstdint>

#include "qrkplatform/win32.h"

#ifdef QRVSVRLOG_BUILDING
#define QRVSVRLOG_API QRK_EXPORT
#else
#define QRVSVRLOG_API QRK_IMPORT
#endif

// One row of a log layer table: the layer number N in the top byte
// (N << 24) and a NUL-padded name; a "\n" in a name splits it into two
// display lines.
struct _QRVSLogLayerInf {
  uint32_t layerId;
  char layerName[28];
};
static_assert(sizeof(_QRVSLogLayerInf) == 32, "log layer rows are 32 bytes");

// Value type codes of PutLog triples are VARTYPEs; VT_INT (22) carries a
// 32-bit result code. The list of triples ends with -1.
inline constexpr int kQRVSLogEnd = -1;

class QRVSVRLOG_API CQRVSLogEx {
 public:
  constexpr CQRVSLogEx() noexcept = default;
  ~CQRVSLogEx();
  CQRVSLogEx(const CQRVSLogEx&) = delete;
  CQRVSLogEx& operator=(const CQRVSLogEx&) = delete;

  // Opens (creates or appends to) the log file of `name` and keeps a copy of
  // the layer table. A second Create on an open log is refused (nonzero); one
  // after LogClose is accepted.
  HRESULT Create(const char* name, int layerCount, const _QRVSLogLayerInf* layers);

  // A record from layer `fromLayer` to layer `toLayer` about `name`,
  // followed by (type, address, size) triples ending in -1.
  void PutLog(int level, DWORD fromLayer, DWORD toLayer, const char* name, ...);

  // A printf-style text record on `layer`.
  void PutLogString(int level, DWORD layer, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 4, 5)))
#endif
      ;

  // Flushes and closes the file; 0 on success, S_FALSE when nothing was open.
  // The log stays usable: a later record reopens the file, a later Create
  // starts it over.
  HRESULT LogClose();

  // True when a record of `level` would be written (a log created or closed,
  // whose threshold admits it). Lock-free.
  bool Enabled(int level) const noexcept;

  struct State;  // the open log; defined by the log library

 private:
  std::atomic<State*> state_{nullptr};
};

// The trace log of the trend historian and the data-access library.
extern QRVSVRLOG_API CQRVSLogEx g_qrvsLogDefault;

#endif  // OPCHDA_INTERFACES_QRVSVRLOG_H_
