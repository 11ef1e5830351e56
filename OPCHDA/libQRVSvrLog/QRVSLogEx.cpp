// The trace log object: one file per log name under the log directory, one
// line per record, written with one write() on an O_APPEND descriptor.
//
// LogClose closes the file but keeps the log's name, layers and settings: a
// record that comes after it opens the file again and is appended, so a log
// closed by one user (a historian stop) still traces the calls that follow.
// A LogClose on a log never created gives it the default name for them.
//
// Threads: PutLog/PutLogString may run on any number of threads at once, and
// concurrently with Create and LogClose. The log lives in a State that is
// published through an atomic pointer. A writer builds its line without a
// lock and takes the State's mutex only for the write itself (and the
// reopen). A Create after LogClose publishes a new State and retires the
// old one, closing its file under that mutex; retired States are never freed
// while the process runs (they are kept in a list), so a writer that loaded
// the old pointer still touches valid memory and drops its record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "QRVCommon.h"
#include "QRVSLogFormat.h"
#include "QRVSvrLog.h"

using qrvslog::LineBuffer;

struct CQRVSLogEx::State {
  struct Layer {
    DWORD id;
    char name[sizeof(_QRVSLogLayerInf::layerName) + 1];  // display form, NUL-terminated
  };

  // Fixed once the state is published; read without the lock.
  int threshold = qrvslog::kDefaultLevel;
  uint64_t maxBytes = qrvslog::kDefaultMaxBytes;
  int files = qrvslog::kDefaultFiles;
  qrvslog::LogDirectoryChoice place;  // the log directory, made again when a reopen finds it gone
  std::string fileName;               // "name.log"
  std::vector<Layer> layers;

  // Set by LogClose; a later Create may then replace this state.
  std::atomic<bool> closedByCaller{false};

  std::mutex mutex;
  int fd = -1;          // guarded by mutex; -1 when closed or after a failed reopen
  qrvslog::OpenedLogDirectory dir;  // guarded by mutex: held while the file is open
  bool retired = false;  // guarded by mutex: replaced or destroyed; records are dropped
  bool refusalReported = false;  // guarded by mutex: a refused reopen was reported
  uint64_t size = 0;    // guarded by mutex: bytes in the current file

  ~State() {
    if (fd >= 0) close(fd);
    qrvslog::CloseLogDirectory(&dir);
  }

  const char* LayerName(DWORD id) const noexcept {
    for (const Layer& layer : layers) {
      if (layer.id == id) return layer.name;
    }
    return nullptr;
  }
};

namespace {

// States that were closed. They stay allocated until the process ends, so a
// writer that still holds one never touches freed memory. The list itself is
// never destroyed: records may be written from static destructors.
std::mutex g_retiredMutex;
std::vector<CQRVSLogEx::State*>* g_retired = nullptr;

void Retire(CQRVSLogEx::State* state) {
  std::lock_guard<std::mutex> lock(g_retiredMutex);
  try {
    if (g_retired == nullptr) g_retired = new std::vector<CQRVSLogEx::State*>();
    g_retired->push_back(state);
  } catch (...) {
    // Out of memory: the state stays allocated and unreachable, which is
    // still safe for late writers.
  }
}

constexpr HRESULT kAlreadyOpen = static_cast<HRESULT>(0x800704DFu);  // already initialised

uint64_t FileSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

constexpr DWORD kReportRefused = 0x004B0001;  // the log's directory or file was refused

// One report of a refused directory or file (`where`, empty when no
// default directory is known): the log's records are dropped until it is
// opened again.
void ReportRefusal(const std::string& where, const char* refusal) {
  const std::string text = std::string("trace log refused: ") + refusal + "; its records are dropped";
  _QRVSetError(kReportRefused, where.empty() ? "(no log directory)" : where.c_str(), 0,
               qrvslog::HResultFromErrno(EACCES), text.c_str());
}

// Opens the log's directory, when it is not open, and its file; 0 or an
// errno value (*refusal set when the directory or the file was refused).
// Called with the state's mutex held, or before the state is published.
int OpenLog(CQRVSLogEx::State& s, bool truncate, const char** refusal, std::string* refused) {
  // A directory removed since it was opened is made again, once.
  for (int attempt = 0;; ++attempt) {
    if (s.dir.path.empty()) {
      const int error = qrvslog::OpenLogDirectory(s.place, &s.dir, refusal);
      if (error != 0) {
        *refused = s.place.path;
        return error;
      }
    }
    s.fd = qrvslog::OpenLogFile(s.dir, s.fileName, truncate, refusal);
    if (s.fd >= 0) {
      s.size = FileSize(s.fd);
      return 0;
    }
    const int error = errno;
    *refused = s.dir.path + "/" + s.fileName;
    if (*refusal != nullptr || error != ENOENT || attempt > 0) return error;
    qrvslog::CloseLogDirectory(&s.dir);
  }
}

// Closes the file and the directory. Called with the state's mutex held.
void CloseLog(CQRVSLogEx::State& s) {
  if (s.fd >= 0) {
    fsync(s.fd);
    close(s.fd);
    s.fd = -1;
  }
  qrvslog::CloseLogDirectory(&s.dir);
}

// A reopen that was refused is reported once per state.
void OpenAgain(CQRVSLogEx::State& s, bool truncate) {
  const char* refusal = nullptr;
  std::string refused;
  OpenLog(s, truncate, &refusal, &refused);
  if (refusal != nullptr && !s.refusalReported) {
    s.refusalReported = true;
    ReportRefusal(refused, refusal);
  }
}

// name.log -> name.log.1 -> ... -> name.log.<files-1>; the oldest is dropped
// and a new, empty name.log is started. Called with the state's mutex held.
void Rotate(CQRVSLogEx::State& s) {
  if (s.fd >= 0) {
    close(s.fd);
    s.fd = -1;
  }
  bool truncate = s.files <= 1;
  if (!truncate) {
    auto numbered = [&s](int n) { return n == 0 ? s.fileName : s.fileName + "." + std::to_string(n); };
    qrvslog::RemoveLogFile(s.dir, numbered(s.files - 1));
    for (int n = s.files - 1; n >= 1; --n) {
      if (qrvslog::RenameLogFile(s.dir, numbered(n - 1), numbered(n)) != 0 && errno != ENOENT && n == 1) {
        // The current file could not be moved aside: empty it instead, so
        // the disk use stays bounded.
        truncate = true;
      }
    }
  }
  OpenAgain(s, truncate);
  if (s.fd < 0) s.size = 0;
}

void WriteLine(CQRVSLogEx::State& s, const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.retired) return;
  if (s.fd < 0) {
    // The first record after LogClose, or a reopen after a rotation failed
    // earlier: open the file again (and its directory, if it went away).
    OpenAgain(s, false);
    if (s.fd < 0) return;
  }
  if (s.size > 0 && s.size + length > s.maxBytes) {
    Rotate(s);
    if (s.fd < 0) return;
  }
  ssize_t n;
  do {
    n = write(s.fd, line, length);
  } while (n < 0 && errno == EINTR);
  if (n > 0) s.size += static_cast<uint64_t>(n);
}

#if !defined(_WIN32)
// Bumped in the child of every fork: a thread id kept from before names the
// parent's thread.
std::atomic<unsigned> g_forkGeneration{0};
const int g_forkHandler = pthread_atfork(nullptr, nullptr, [] {
  g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
});
#endif

// The calling thread's id, asked of the system once per thread (on Linux
// it is a system call, as dear as the rest of a record).
uint32_t ThreadId() {
#if defined(_WIN32)
  return QRKCurrentThreadId();
#else
  thread_local uint32_t id = 0;
  thread_local unsigned generation = ~0u;
  const unsigned now = g_forkGeneration.load(std::memory_order_relaxed);
  if (generation != now) {
    id = QRKCurrentThreadId();
    generation = now;
  }
  return id;
#endif
}

// "<time> tid=<id> lvl=<level> "
void AppendPrefix(LineBuffer& line, int level) {
  char stamp[40];
  const size_t n = qrvslog::FormatUtcNow(stamp, sizeof(stamp));
  line.Append(stamp, n);
  line.Append(" tid=", 5);
  line.AppendUnsigned(ThreadId());
  line.Append(" lvl=", 5);
  line.AppendDecimal(level);
  line.AppendChar(' ');
}

void AppendLayer(LineBuffer& line, const CQRVSLogEx::State& s, DWORD layer) {
  const char* name = s.LayerName(layer);
  if (name != nullptr) {
    line.Append(name);
  } else {
    line.AppendFormat("layer 0x%08X", static_cast<unsigned>(layer));
  }
}

void AppendValue(LineBuffer& line, int type, const void* address, int size) {
  line.AppendChar(' ');
  if (address == nullptr) {
    line.AppendFormat("vt%d:null", type);
    return;
  }
  if ((type == VT_INT || type == VT_I4) && size == 4) {
    uint32_t v;
    std::memcpy(&v, address, sizeof(v));
    line.AppendHex32(v);
  } else if (type == VT_UI4 && size == 4) {
    uint32_t v;
    std::memcpy(&v, address, sizeof(v));
    line.AppendFormat("%u", static_cast<unsigned>(v));
  } else if (type == VT_I2 && size == 2) {
    int16_t v;
    std::memcpy(&v, address, sizeof(v));
    line.AppendFormat("%d", static_cast<int>(v));
  } else if (type == VT_UI2 && size == 2) {
    uint16_t v;
    std::memcpy(&v, address, sizeof(v));
    line.AppendFormat("%u", static_cast<unsigned>(v));
  } else if (type == VT_R8 && size == 8) {
    double v;
    std::memcpy(&v, address, sizeof(v));
    line.AppendFormat("%g", v);
  } else {
    line.AppendFormat("vt%d:", type);
    const int count = size < 0 ? 0 : (size > qrvslog::kMaxHexBytes ? qrvslog::kMaxHexBytes : size);
    const auto* bytes = static_cast<const unsigned char*>(address);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
      const char pair[2] = {kHex[bytes[i] >> 4], kHex[bytes[i] & 0x0F]};
      line.Append(pair, 2);
    }
  }
}

// A state for the log `name` with the settings of now; nothing on disk yet.
// Throws std::bad_alloc.
std::unique_ptr<CQRVSLogEx::State> NewState(const char* name, int layerCount,
                                            const _QRVSLogLayerInf* layers) {
  using State = CQRVSLogEx::State;
  auto s = std::make_unique<State>();
  const qrvslog::Settings settings = qrvslog::ReadSettings();
  s->threshold = settings.level;
  s->maxBytes = settings.maxBytes;
  s->files = settings.files;
  s->layers.reserve(static_cast<size_t>(layerCount));
  for (int i = 0; i < layerCount; ++i) {
    State::Layer layer{};
    layer.id = layers[i].layerId;
    const size_t n = strnlen(layers[i].layerName, sizeof(layers[i].layerName));
    std::memcpy(layer.name, layers[i].layerName, n);
    for (size_t k = 0; k < n; ++k) {
      // The line break of a layer name is for two-line display only.
      if (layer.name[k] == '\n' || layer.name[k] == '\r') layer.name[k] = ' ';
    }
    layer.name[n] = '\0';
    s->layers.push_back(layer);
  }
  s->place = qrvslog::LogDirectory();
  s->fileName = qrvslog::LogFileName(name);
  return s;
}

// Retiring closes the state's file and makes its writers drop their
// records; undoing it lets them reopen the file again.
void SetRetired(CQRVSLogEx::State* s, bool retired) {
  std::lock_guard<std::mutex> lock(s->mutex);
  s->retired = retired;
  if (retired) CloseLog(*s);
}

}  // namespace

constinit CQRVSLogEx g_qrvsLogDefault;

// For good: records that come later (from other static destructors) are
// dropped.
CQRVSLogEx::~CQRVSLogEx() {
  State* s = state_.exchange(nullptr, std::memory_order_acq_rel);
  if (s != nullptr) {
    SetRetired(s, true);
    Retire(s);
  }
}

HRESULT CQRVSLogEx::Create(const char* name, int layerCount, const _QRVSLogLayerInf* layers) {
  if (layerCount < 0 || layerCount > qrvslog::kMaxLayers) return E_INVALIDARG;
  if (layerCount > 0 && layers == nullptr) return E_INVALIDARG;
  // A closed log may be created again, under any name; an open one may not.
  State* old = state_.load(std::memory_order_acquire);
  if (old != nullptr && !old->closedByCaller.load(std::memory_order_acquire)) return kAlreadyOpen;

  std::unique_ptr<State> s;
  const char* refusal = nullptr;
  std::string refused;
  try {
    s = NewState(name, layerCount, layers);
    const int dirError = qrvslog::OpenLogDirectory(s->place, &s->dir, &refusal);
    if (dirError != 0) {
      if (refusal != nullptr) ReportRefusal(s->place.path, refusal);
      return qrvslog::HResultFromErrno(dirError);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }

  // The closed state's writers stop before the new file opens: one
  // descriptor at a time per log, as appends are atomic only within one
  // descriptor where O_APPEND is emulated (Windows). Undone if this Create
  // fails, so the closed log still reopens.
  if (old != nullptr) SetRetired(old, true);
  const int error = OpenLog(*s, false, &refusal, &refused);
  if (error != 0) {
    if (old != nullptr) SetRetired(old, false);
    if (refusal != nullptr) ReportRefusal(refused, refusal);
    return qrvslog::HResultFromErrno(error);
  }

  // Another Create may have won; this state was never seen by anyone and
  // closes with it.
  if (!state_.compare_exchange_strong(old, s.get(), std::memory_order_acq_rel)) return kAlreadyOpen;
  s.release();
  if (old != nullptr) Retire(old);
  return S_OK;
}

HRESULT CQRVSLogEx::LogClose() {
  State* s = state_.load(std::memory_order_acquire);
  if (s == nullptr) {
    // Never created: the records that come from now on go to the log of the
    // default name. Nothing is made on disk until one comes.
    try {
      std::unique_ptr<State> fresh = NewState(nullptr, 0, nullptr);
      fresh->closedByCaller.store(true, std::memory_order_relaxed);
      State* expected = nullptr;
      if (state_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
        fresh.release();
      }
    } catch (const std::bad_alloc&) {
      // The log stays as it was: records are dropped.
    }
    return S_FALSE;
  }
  // Open: created and not closed since, or reopened by a record since.
  bool wasOpen = !s->closedByCaller.exchange(true, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->fd >= 0) wasOpen = true;
  CloseLog(*s);
  return wasOpen ? S_OK : S_FALSE;
}

namespace {
inline bool Admits(const CQRVSLogEx::State* s, int level) noexcept {
  return s != nullptr && s->threshold > 0 && level <= s->threshold;
}
}  // namespace

bool CQRVSLogEx::Enabled(int level) const noexcept {
  return Admits(state_.load(std::memory_order_acquire), level);
}

void CQRVSLogEx::PutLog(int level, DWORD fromLayer, DWORD toLayer, const char* name, ...) {
  // The level is checked first, so disabled tracing costs one atomic load.
  State* s = state_.load(std::memory_order_acquire);
  if (!Admits(s, level)) return;

  char buffer[qrvslog::kMaxLine];
  LineBuffer line(buffer, sizeof(buffer));
  AppendPrefix(line, level);
  AppendLayer(line, *s, fromLayer);
  line.Append(" -> ");
  AppendLayer(line, *s, toLayer);
  line.Append(": ");
  line.AppendOneLine(name, qrvslog::kMaxName);

  va_list args;
  va_start(args, name);
  for (int i = 0; i < qrvslog::kMaxTriples; ++i) {
    const int type = va_arg(args, int);
    if (type == kQRVSLogEnd) break;
    const void* address = va_arg(args, const void*);
    const int size = va_arg(args, int);
    AppendValue(line, type, address, size);
  }
  va_end(args);

  const size_t length = line.Finish();
  WriteLine(*s, buffer, length);
}

void CQRVSLogEx::PutLogString(int level, DWORD layer, const char* format, ...) {
  // The level is checked first, so disabled tracing costs one atomic load.
  State* s = state_.load(std::memory_order_acquire);
  if (!Admits(s, level)) return;

  char text[qrvslog::kMaxText + 1];
  size_t textLength = 0;
  if (format == nullptr) {
    std::memcpy(text, "(null)", 7);
    textLength = 6;
  } else {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) {
      text[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof(text)) {
      textLength = qrvslog::kMaxText;
      // Do not leave half a UTF-8 sequence at the cut.
      size_t back = textLength;
      while (back > 0 && (static_cast<unsigned char>(text[back - 1]) & 0xC0) == 0x80) --back;
      if (back > 0 && static_cast<unsigned char>(text[back - 1]) >= 0xC0) {
        const unsigned char lead = static_cast<unsigned char>(text[back - 1]);
        const size_t need = lead >= 0xF0 ? 4 : (lead >= 0xE0 ? 3 : 2);
        if (textLength - (back - 1) < need) textLength = back - 1;
      }
    } else {
      textLength = static_cast<size_t>(n);
    }
  }

  char buffer[qrvslog::kMaxLine];
  LineBuffer line(buffer, sizeof(buffer));
  AppendPrefix(line, level);
  AppendLayer(line, *s, layer);
  line.Append(": ");
  text[textLength] = '\0';
  line.AppendOneLine(text, textLength);
  const size_t length = line.Finish();
  WriteLine(*s, buffer, length);
}
