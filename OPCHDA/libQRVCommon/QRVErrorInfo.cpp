// Error reports: one line each in "<log dir>/qrverror.log", and the calling
// thread's last report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "QRVCommon.h"
#include "QRVErrorInfo.h"
#include "QRVSLogFormat.h"

namespace {

// Records an error report twice: in thread-local storage, where the getters read it back without a
// lock, and as a line appended to a log file shared by the threads. _QRVSetError fills the
// thread's record first, so the record stands even when the log cannot be written. It then formats
// the line in a stack buffer and hands it to AppendToErrorLog, which returns nothing about a
// failure.
constexpr size_t kMaxSource = 512;

struct LastError {
  bool set = false;
  HRESULT code = S_OK;
  size_t length = 0;
  char text[qrvslog::kMaxText + 1] = {};
};

thread_local LastError t_lastError;

// Held from the size check through the rename to the write, so two threads cannot both move the
// file aside.
std::mutex g_fileMutex;

// Copies at most kMaxText bytes of text, line breaks shown as spaces.
size_t CopyOneLine(const char* text, char* out) {
  if (text == nullptr) {
    out[0] = '\0';
    return 0;
  }
  // strnlen bounds the read at kMaxText, so out needs room for kMaxText + 1 bytes.
  const size_t n = strnlen(text, qrvslog::kMaxText);
  for (size_t i = 0; i < n; ++i) out[i] = (text[i] == '\n' || text[i] == '\r') ? ' ' : text[i];
  out[n] = '\0';
  return n;
}

// Appends one line, first moving a file that would pass the size cap aside
// to qrverror.log.1 (replacing an older one). The log directory is the
// trace log's, checked as for it: a line that cannot go there safely is
// dropped (the thread's last error still holds the report).
void AppendToErrorLog(const char* line, size_t length) {
  const qrvslog::Settings settings = qrvslog::ReadSettings();
  qrvslog::LogDirectoryChoice place;
  try {
    place = qrvslog::LogDirectory();
  } catch (...) {
    return;
  }
  constexpr char kName[] = "qrverror.log";
  std::lock_guard<std::mutex> lock(g_fileMutex);
  qrvslog::OpenedLogDirectory dir;
  const char* refusal = nullptr;
  if (qrvslog::OpenLogDirectory(place, &dir, &refusal) != 0) return;
  int fd = qrvslog::OpenLogFile(dir, kName, false, &refusal);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + length > settings.maxBytes) {
    close(fd);
    const bool moved = qrvslog::RenameLogFile(dir, kName, std::string(kName) + ".1") == 0;
    fd = qrvslog::OpenLogFile(dir, kName, !moved, &refusal);
  }
  if (fd >= 0) {
    ssize_t n;
    do {
      n = write(fd, line, length);
    } while (n < 0 && errno == EINTR);
    close(fd);
  }
  qrvslog::CloseLogDirectory(&dir);
}

}  // namespace

extern "C" QRVCOMMON_API void _QRVSetError(DWORD errorId, const char* source, int line,
                                           HRESULT code, const char* text) {
  LastError& last = t_lastError;
  last.set = true;
  last.code = code;
  last.length = CopyOneLine(text, last.text);

  char buffer[qrvslog::kMaxLine];
  qrvslog::LineBuffer out(buffer, sizeof(buffer));
  char stamp[40];
  out.Append(stamp, qrvslog::FormatUtcNow(stamp, sizeof(stamp)));
  out.AppendFormat(" tid=%u error=%u code=0x%08X ", static_cast<unsigned>(QRKCurrentThreadId()),
                   static_cast<unsigned>(errorId), static_cast<unsigned>(code));
  out.AppendOneLine(source, kMaxSource);
  out.AppendFormat(":%d ", line);
  out.AppendOneLine(text, qrvslog::kMaxText);
  const size_t length = out.Finish();
  AppendToErrorLog(buffer, length);
}

extern "C" QRVCOMMON_API size_t QRVGetLastErrorText(char* buffer, size_t size) {
  const LastError& last = t_lastError;
  const size_t length = last.set ? last.length : 0;
  if (buffer != nullptr && size > 0) {
    // With length 10 and size 4, three bytes and a NUL are copied, and the returned 10 tells the
    // caller the text was cut.
    const size_t n = length < size - 1 ? length : size - 1;
    if (n != 0) std::memcpy(buffer, last.text, n);
    buffer[n] = '\0';
  }
  return length;
}

extern "C" QRVCOMMON_API HRESULT QRVGetLastErrorCode(void) {
  return t_lastError.set ? t_lastError.code : S_OK;
}
