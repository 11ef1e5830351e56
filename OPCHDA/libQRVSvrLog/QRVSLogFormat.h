// Pieces of the trace log that do not touch the open file: the bounded line
// buffer a record is built in, the UTC time stamp, the log file's name and
// place, and the settings taken from the environment. Internal to the log
// library.
#ifndef OPCHDA_LIBQRVSVRLOG_QRVSLOGFORMAT_H_
#define OPCHDA_LIBQRVSVRLOG_QRVSLOGFORMAT_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qrkplatform/win32.h"

namespace qrvslog {

// Longest record line, its line feed included. Every record fits in it, so a
// record always fits in a fresh file of the smallest size cap.
inline constexpr size_t kMaxLine = 4096;
// A text record's formatted text is cut at this many bytes.
inline constexpr size_t kMaxText = 2000;
// A PutLog name is cut at this many bytes.
inline constexpr size_t kMaxName = 1024;
// At most this many (type, address, size) triples are read from one record.
inline constexpr int kMaxTriples = 16;
// At most this many bytes of a value are shown in hex.
inline constexpr int kMaxHexBytes = 64;
inline constexpr int kMaxLayers = 64;

inline constexpr int kDefaultLevel = 3;
inline constexpr uint64_t kDefaultMaxBytes = 4u * 1024u * 1024u;
inline constexpr uint64_t kMinMaxBytes = 4u * 1024u;
inline constexpr int kDefaultFiles = 3;
inline constexpr int kMaxFiles = 100;

// Builds one line in a caller's buffer. Appends beyond the room are cut;
// one byte always stays free for the closing line feed.
class LineBuffer {
 public:
  LineBuffer(char* buffer, size_t capacity) noexcept : buf_(buffer), cap_(capacity) {}
  void Append(const char* text, size_t length) noexcept;
  void Append(const char* text) noexcept;
  void AppendChar(char c) noexcept { Append(&c, 1); }
  void AppendFormat(const char* format, ...) noexcept
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // What "%d", "%u" and "0x%08X" print, without a formatting call.
  void AppendDecimal(int64_t value) noexcept;
  void AppendUnsigned(uint64_t value) noexcept;
  void AppendHex32(uint32_t value) noexcept;
  // Appends at most maxLength bytes of text (stopping at a NUL), each line
  // feed or carriage return shown as a space. A null text shows "(null)".
  void AppendOneLine(const char* text, size_t maxLength) noexcept;
  // Closes the line with a line feed; returns its full length.
  size_t Finish() noexcept;
  size_t size() const noexcept { return len_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

// "2026-12-22T01:02:03.456Z" for the current time; returns its length. The
// part up to the seconds is formatted once a second per thread.
size_t FormatUtcNow(char* out, size_t size) noexcept;

// The file name of the log called `name`: every byte outside [A-Za-z0-9._-]
// becomes '_', leading '_' and '.' are dropped, at most 100 bytes are kept,
// an empty result becomes "default"; ".log" is added.
std::string LogFileName(const char* name);

// Where the logs go: QRV_LOG_DIR when it is set (the user chose it), else
// the user's own state directory, $XDG_STATE_HOME/qrvlog (an absolute
// XDG_STATE_HOME), else ~/.local/state/qrvlog (HOME when absolute, else the
// account's home directory); on Windows %LOCALAPPDATA%\qrvlog. `path` is
// empty when no default can be found.
struct LogDirectoryChoice {
  std::string path;
  bool chosen = false;  // named by QRV_LOG_DIR
};
LogDirectoryChoice LogDirectory();

// Creates dir and its missing parents (mode 0700). 0 or an errno value.
int MakeDirectories(const std::string& dir);

// A log directory that was made and checked, held open: its files are
// opened, renamed and removed in the directory that was checked, whatever
// happens to its path later. Windows reaches files by path only: there the
// path is kept. Open while `path` is not empty.
struct OpenedLogDirectory {
  int fd = -1;
  std::string path;
};

// Makes the directory of `choice` and its missing parents (mode 0700) and
// opens it. A directory that others could use to read or redirect the logs
// is refused: EACCES, with *refusal saying why, when it is a link, belongs
// to another user, is writable by every user, or is the default directory
// and writable by its group (a directory chosen by QRV_LOG_DIR may be shared
// with a group on purpose). On Windows a reparse point is refused; the
// folder's access list decides the rest. 0, or an errno value (*refusal
// null when nothing was refused).
int OpenLogDirectory(const LogDirectoryChoice& choice, OpenedLogDirectory* out, const char** refusal);
void CloseLogDirectory(OpenedLogDirectory* dir);

// Opens the file `name` of an open log directory for appending (created
// with mode 0600, emptied when `truncate`), without following a link and
// without waiting on a FIFO. Refused (-1, errno EACCES, *refusal saying
// why) when the entry is a link, not a regular file, or another user's.
// The descriptor, or -1 with errno set.
int OpenLogFile(const OpenedLogDirectory& dir, const std::string& name, bool truncate, const char** refusal);
// rename and unlink of files of an open log directory: 0, or -1 with errno.
int RenameLogFile(const OpenedLogDirectory& dir, const std::string& from, const std::string& to);
int RemoveLogFile(const OpenedLogDirectory& dir, const std::string& name);

// Decimal digits only, at most `max`; false otherwise.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t* out) noexcept;

struct Settings {
  int level = kDefaultLevel;
  uint64_t maxBytes = kDefaultMaxBytes;
  int files = kDefaultFiles;
};
// QRV_LOG_LEVEL, QRV_LOG_MAX_BYTES and QRV_LOG_FILES; a value that is not a
// decimal number leaves the default, values out of range are clamped.
Settings ReadSettings();

// A Windows-style HRESULT for an errno value.
HRESULT HResultFromErrno(int error) noexcept;

}  // namespace qrvslog

#endif  // OPCHDA_LIBQRVSVRLOG_QRVSLOGFORMAT_H_
