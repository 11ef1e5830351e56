/*
 * Turns record parts into one bounded text line, and chooses, checks and opens the directory and
 * files that receive those lines. A log takes its settings, directory choice and file name from
 * here once, then opens the directory and, inside it, the file. On POSIX the later open, rename
 * and remove calls work relative to the checked directory descriptor, so they stay in that
 * directory even if its path changes. Failures travel as errno values, and a refusal text is set
 * beside EACCES when an entry was rejected rather than merely failing to open. Line building
 * reports no errors: text that does not fit is cut.
 */
#include "QRVSLogFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <pwd.h>
#endif

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

// The characters that separate path components (the Windows build defines
// both slashes in its POSIX layer).
#ifndef QRK_PATH_SEPARATORS
#define QRK_PATH_SEPARATORS "/"
#endif

namespace qrvslog {

// Until Finish runs, len_ stays at or below cap_ - 1, which keeps the room calculation from
// wrapping. With cap_ 8 and len_ 5 the room is 2, so "abc" adds only "ab".
void LineBuffer::Append(const char* text, size_t length) noexcept {
  if (cap_ == 0) return;
  const size_t room = cap_ - 1 - len_;  // one byte stays for the line feed
  const size_t n = length < room ? length : room;
  if (n != 0) std::memcpy(buf_ + len_, text, n);
  len_ += n;
}

void LineBuffer::Append(const char* text) noexcept { Append(text, std::strlen(text)); }

// The arguments are formatted straight into the buffer. vsnprintf returns the length it wanted,
// not what it wrote, so the count is clamped: with room 4, "12345" returns 5 but stores "123" and
// a NUL, and len_ grows by 3. The NUL is not counted, so the next append or the line feed
// overwrites it.
void LineBuffer::AppendFormat(const char* format, ...) noexcept {
  if (cap_ == 0) return;
  const size_t room = cap_ - len_;  // vsnprintf writes a NUL into the free byte
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf_ + len_, room, format, args);
  va_end(args);
  if (n <= 0) return;
  const size_t written = static_cast<size_t>(n) < room - 1 ? static_cast<size_t>(n) : room - 1;
  len_ += written;
}

// Digits come out lowest first, so they are stored from the end of the array backwards. Twenty
// places hold the largest 64-bit value, and the do loop makes 0 print as "0".
void LineBuffer::AppendUnsigned(uint64_t value) noexcept {
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  Append(digits + sizeof digits - n, n);
}

// For -5 the magnitude is -(-5 + 1) = 4, then 4 + 1 = 5. The last addition is unsigned, which is
// what lets INT64_MIN through.
void LineBuffer::AppendDecimal(int64_t value) noexcept {
  if (value < 0) {
    AppendChar('-');
    // The magnitude without overflow, INT64_MIN included.
    AppendUnsigned(static_cast<uint64_t>(-(value + 1)) + 1);
    return;
  }
  AppendUnsigned(static_cast<uint64_t>(value));
}

void LineBuffer::AppendHex32(uint32_t value) noexcept {
  static const char kHex[] = "0123456789ABCDEF";
  // The array has no terminating NUL, so its length must be passed to Append. Leading zeros are
  // kept: 0x1F gives 0x0000001F.
  char text[10] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) text[2 + i] = kHex[(value >> (28 - 4 * i)) & 0xF];
  Append(text, sizeof text);
}

void LineBuffer::AppendOneLine(const char* text, size_t maxLength) noexcept {
  if (text == nullptr) {
    Append("(null)");
    return;
  }
  // Line breaks are replaced in the copied bytes only, leaving the caller's text and the earlier
  // part of the line alone. This keeps a record on one line.
  const size_t start = len_;
  Append(text, strnlen(text, maxLength));
  for (size_t i = start; i < len_; ++i) {
    if (buf_[i] == '\n' || buf_[i] == '\r') buf_[i] = ' ';
  }
}

// Must be the last call on a line, and made once. It uses the byte the appends kept free, so a
// full buffer ends with len_ equal to cap_ and a further Append would compute a wrapped room.
size_t LineBuffer::Finish() noexcept {
  if (cap_ == 0) return 0;
  buf_[len_++] = '\n';
  return len_;
}

// The calendar conversion is repeated only when the second differs from the cached one, including
// when the clock steps back. The cache is per thread and needs no lock.
size_t FormatUtcNow(char* out, size_t size) noexcept {
  if (size == 0) return 0;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // The date and time of day of the last second this thread stamped.
  thread_local time_t cachedSecond = 0;
  thread_local char cached[32];
  thread_local int cachedLength = -1;
  if (cachedLength < 0 || now.tv_sec != cachedSecond) {
    struct tm parts {};
    const time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &parts);
    cachedLength = std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d",
                                 parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                 parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (cachedLength < 0 || static_cast<size_t>(cachedLength) >= sizeof cached) {
      // Marks the cache as empty, so the next call formats again instead of using a failed result.
      cachedLength = -1;
      out[0] = '\0';
      return 0;
    }
    cachedSecond = now.tv_sec;
  }
  // The cached part is at most 31 characters and the fraction adds 5, so 40 bytes are enough.
  char stamp[40];
  std::memcpy(stamp, cached, static_cast<size_t>(cachedLength));
  size_t n = static_cast<size_t>(cachedLength);
  // Truncated, not rounded, so it cannot reach 1000: 45678901 ns gives 45 and the text ".045Z".
  const int millis = static_cast<int>(now.tv_nsec / 1000000);
  stamp[n++] = '.';
  stamp[n++] = static_cast<char>('0' + millis / 100);
  stamp[n++] = static_cast<char>('0' + millis / 10 % 10);
  stamp[n++] = static_cast<char>('0' + millis % 10);
  stamp[n++] = 'Z';
  // As snprintf would: cut to the room, always terminated.
  const size_t kept = n < size ? n : size - 1;
  std::memcpy(out, stamp, kept);
  out[kept] = '\0';
  return kept;
}

// Separators become underscores, and leading dots and underscores are dropped, so the result
// cannot leave the log directory or be a hidden file: "../etc" gives "etc.log". Different names
// may share a file, as "a/b" and "a b" both give "a_b.log". The limit of 100 characters excludes
// the extension.
std::string LogFileName(const char* name) {
  std::string result;
  if (name != nullptr) {
    for (const char* p = name; *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
      const char shown = kept ? static_cast<char>(c) : '_';
      if (result.empty() && (shown == '_' || shown == '.')) continue;
      result.push_back(shown);
      if (result.size() == 100) break;
    }
  }
  if (result.empty()) result = "default";
  result += ".log";
  return result;
}

namespace {

#if !defined(_WIN32)
// HOME when it is an absolute path, else the home directory of the
// account the process runs as; empty when neither is known.
std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  // getpwuid_r places the strings of the entry in this buffer. It doubles on ERANGE up to 1 MiB,
  // and pw_dir is copied into the returned string before the buffer is destroyed.
  std::vector<char> buffer(4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
    return found->pw_dir;
  }
}
#endif

// `base` + "/" + `name`, the separators at the end of `base` dropped.
std::string JoinPath(std::string base, const char* name) {
  while (base.size() > 1 && std::strchr(QRK_PATH_SEPARATORS, base.back()) != nullptr) base.pop_back();
  // A base that is just the root already ends in a separator: "/" gives "/qrvlog", while "/var//"
  // gives "/var/qrvlog".
  if (base.size() != 1 || std::strchr(QRK_PATH_SEPARATORS, base[0]) == nullptr) base += '/';
  return base + name;
}

}  // namespace

LogDirectoryChoice LogDirectory() {
  const char* dir = std::getenv("QRV_LOG_DIR");
  // Taken as given, even when relative. The true flag marks the directory as explicitly chosen,
  // which lets OpenLogDirectory accept one that its group can write to.
  if (dir != nullptr && *dir != '\0') return {dir, true};
#if defined(_WIN32)
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && *local != '\0') return {JoinPath(local, "qrvlog"), false};
  return {};
#else
  // A relative XDG_STATE_HOME is not a valid setting and is ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return {JoinPath(state, "qrvlog"), false};
  const std::string home = HomeDirectory();
  // The empty path is not an error here; OpenLogDirectory turns it into a refusal.
  if (home.empty()) return {};
  return {JoinPath(home, ".local/state/qrvlog"), false};
#endif
}

// Creates each prefix in turn and returns 0 or an errno value: "/a/b" skips the empty prefix, then
// makes "/a" and "/a/b". Levels that already exist are accepted, which also covers another process
// creating one at the same moment.
int MakeDirectories(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  std::string path;
  path.reserve(dir.size());
  size_t i = 0;
  while (i <= dir.size()) {
    const size_t slash = dir.find_first_of(QRK_PATH_SEPARATORS, i);
    const size_t end = slash == std::string::npos ? dir.size() : slash;
    path.assign(dir, 0, end);
    i = end + 1;
    if (path.empty()) continue;  // the leading '/' of an absolute path
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST is also returned for a plain file, so the final path is checked to be a directory.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Accepts decimal digits only, with no sign or spaces, and leaves *out untouched on failure. max
// must be at least 9, or max - digit could wrap.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t* out) noexcept {
  if (text == nullptr || *text == '\0') return false;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests for overflow before multiplying. With max 255, "256" reaches value 25 and digit 6, and
    // 25 > (255 - 6) / 10 = 24 rejects it; "255" passes because 250 / 10 = 25.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// A missing or malformed variable, or one beyond 64 bits, keeps the default; a parsed one is
// clamped. Level 5000 becomes 1000 and a file count of 0 becomes 1. Clamping comes before the
// casts so the values fit an int.
Settings ReadSettings() {
  Settings s;
  uint64_t v = 0;
  if (ParseUnsigned(std::getenv("QRV_LOG_LEVEL"), UINT64_MAX, &v)) {
    s.level = v > 1000 ? 1000 : static_cast<int>(v);
  }
  if (ParseUnsigned(std::getenv("QRV_LOG_MAX_BYTES"), UINT64_MAX, &v)) {
    s.maxBytes = v < kMinMaxBytes ? kMinMaxBytes : v;
  }
  if (ParseUnsigned(std::getenv("QRV_LOG_FILES"), UINT64_MAX, &v)) {
    s.files = v < 1 ? 1 : (v > static_cast<uint64_t>(kMaxFiles) ? kMaxFiles : static_cast<int>(v));
  }
  return s;
}

// Meant for real errors only: 0 would fall to the default and give E_FAIL. EACCES, for example,
// becomes 0x80070005.
HRESULT HResultFromErrno(int error) noexcept {
  auto fromWin32 = [](uint32_t code) {
    return static_cast<HRESULT>(0x80070000u | code);
  };
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return fromWin32(3);  // path not found
    case EACCES:
    case EPERM:
    case EROFS:
      return fromWin32(5);  // access denied
    case EMFILE:
    case ENFILE:
      return fromWin32(4);  // too many open files
    case ENOSPC:
      return fromWin32(112);  // disk full
    case ENAMETOOLONG:
      return fromWin32(206);  // file name too long
    case ENOMEM:
      return E_OUTOFMEMORY;
    default:
      return E_FAIL;
  }
}

namespace {

// What a failed open found that makes it a refusal rather than an error: a
// directory that is a link; a file that is a link or an entry of another
// kind, looked at in the directory that was checked.
const char* RefusalOfDirectory(const std::string& path) {
  int type = 0;
  if (QRKFileStatusNoFollow(path.c_str(), &type) != 0 || type != QRK_FILE_TYPE_LINK) return nullptr;
  return "the log directory is a link";
}

const char* RefusalOfFile(const OpenedLogDirectory& dir, const std::string& name) {
  int type = 0;
#if defined(_WIN32)
  if (QRKFileStatusNoFollow((dir.path + "/" + name).c_str(), &type) != 0) return nullptr;
#else
  struct stat st {};
  // Looks at the entry itself, not a link's target. If it cannot be examined, null is returned and
  // the caller reports the error of its open instead.
  if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  type = S_ISLNK(st.st_mode) ? QRK_FILE_TYPE_LINK : S_ISREG(st.st_mode) ? QRK_FILE_TYPE_REGULAR : QRK_FILE_TYPE_OTHER;
#endif
  if (type == QRK_FILE_TYPE_LINK) return "the log file is a link";
  if (type != QRK_FILE_TYPE_REGULAR) return "the log file is not a regular file";
  return nullptr;
}

// Stores the pointer without copying, so the text must outlive the call; the callers pass string
// literals.
int Refuse(const char* why, const char** refusal) {
  *refusal = why;
  return EACCES;
}

}  // namespace

// *out is filled only on success. After a failure its path stays empty, which OpenLog reads as not
// open, so a later record tries again.
int OpenLogDirectory(const LogDirectoryChoice& choice, OpenedLogDirectory* out, const char** refusal) {
  *refusal = nullptr;
  if (choice.path.empty()) return Refuse("no home directory is known for the default log directory", refusal);
  // On POSIX this error does not end the call, since the directory may still open. It is reported
  // only if the open fails too, in preference to the open's own error.
  const int made = MakeDirectories(choice.path);
#if defined(_WIN32)
  if (const char* why = RefusalOfDirectory(choice.path)) return Refuse(why, refusal);
  if (made != 0) return made;
#else
  int fd;
  do {
    // O_NOFOLLOW rejects a link only as the last component; links higher up in the path are still
    // followed.
    fd = open(choice.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (const char* why = RefusalOfDirectory(choice.path)) return Refuse(why, refusal);
    return made != 0 ? made : error;
  }
  // Checked on the descriptor: the directory the files will be opened in.
  struct stat st {};
  const char* why = nullptr;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  if (st.st_uid != geteuid()) {
    why = "the log directory belongs to another user";
  } else if ((st.st_mode & S_IWOTH) != 0) {
    why = "the log directory is writable by every user";
  } else if (!choice.chosen && (st.st_mode & S_IWGRP) != 0) {
    why = "the default log directory is writable by its group";
  }
  if (why != nullptr) {
    close(fd);
    return Refuse(why, refusal);
  }
  // The descriptor now belongs to *out and is released by CloseLogDirectory.
  out->fd = fd;
#endif
  out->path = choice.path;
  return 0;
}

// May be called again on a closed directory. Clearing the path matters as much as resetting the
// descriptor, because OpenLog tests the path to decide whether to open it.
void CloseLogDirectory(OpenedLogDirectory* dir) {
  if (dir->fd >= 0) close(dir->fd);
  dir->fd = -1;
  dir->path.clear();
}

int OpenLogFile(const OpenedLogDirectory& dir, const std::string& name, bool truncate, const char** refusal) {
  *refusal = nullptr;
#if defined(_WIN32)
  // No descriptor of the directory to open in: the entry is looked at first.
  if ((*refusal = RefusalOfFile(dir, name)) != nullptr) {
    errno = EACCES;
    return -1;
  }
#endif
  // Not emptied before it is known to be ours; O_NONBLOCK: a FIFO in its
  // place fails instead of waiting for a reader.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd;
  do {
#if defined(_WIN32)
    fd = open((dir.path + "/" + name).c_str(), flags, 0600);
#else
    fd = openat(dir.fd, name.c_str(), flags, 0600);
#endif
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved first, because the inspection that follows makes system calls that can change errno.
    const int error = errno;
    *refusal = RefusalOfFile(dir, name);
    errno = *refusal != nullptr ? EACCES : error;
    return -1;
  }
  int error = 0;
#if !defined(_WIN32)
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    *refusal = "the log file is not a regular file";
  } else if (st.st_uid != geteuid()) {
    *refusal = "the log file belongs to another user";
  } else {
    // Non-blocking mode was wanted for the open only, so it is removed once the file is known to
    // be regular. A failure here is ignored and the file is still used.
    const int status = fcntl(fd, F_GETFL);
    if (status != -1) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  if (*refusal != nullptr) error = EACCES;
#endif
  if (error == 0 && truncate && ftruncate(fd, 0) != 0) error = errno;
  if (error != 0) {
    close(fd);
    // Set after close, which may change errno; OpenLog reads it to tell a vanished directory
    // (ENOENT) from other failures.
    errno = error;
    return -1;
  }
  return fd;
}

// Returns 0, or -1 with errno set. Rotate shifts the highest number first so that no file is
// overwritten before it has moved, and treats ENOENT as a gap in the sequence.
int RenameLogFile(const OpenedLogDirectory& dir, const std::string& from, const std::string& to) {
#if defined(_WIN32)
  return rename((dir.path + "/" + from).c_str(), (dir.path + "/" + to).c_str());
#else
  return renameat(dir.fd, from.c_str(), dir.fd, to.c_str());
#endif
}

// Returns -1 with errno set when the file does not exist; Rotate ignores the result, as the oldest
// file is often not there yet.
int RemoveLogFile(const OpenedLogDirectory& dir, const std::string& name) {
#if defined(_WIN32)
  return unlink((dir.path + "/" + name).c_str());
#else
  return unlinkat(dir.fd, name.c_str(), 0);
#endif
}

}  // namespace qrvslog
