// Directory search with Windows pattern rules.
//
// A search pattern is "directory/name-pattern"; '/' and '\' both separate
// components, and a pattern without a separator searches the current
// directory. The name pattern matches whole entry names: '*' stands for any
// run of characters, '?' for exactly one character, letters match without
// regard to ASCII case, and a pattern ending in ".*" also takes names that
// have no dot ("*.*" takes every name). "." and ".." are entries like any
// other. Entries are reported in the order the directory yields them. As on
// Windows, a symbolic link is marked as a reparse point, so a caller can tell
// it from what it points to; its other attributes, times and size are its
// target's (a dangling link's are its own). FIFOs, sockets and devices, which
// Windows directories do not hold, are marked as devices.
#include <qrkplatform/win32.h>

#if !defined(_WIN32)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include <new>
#include <string>
#include <utility>

#include "internal.h"

namespace {

struct FindState {
  DIR* dir = nullptr;
  std::string pattern;  // the name pattern
};

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The position after the character starting at i: '?' and the stars step
// over whole UTF-8 characters, not single bytes.
size_t NextCharacter(const char* text, size_t length, size_t i) {
  ++i;
  while (i < length && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Greedy matching with one remembered star: on a mismatch the last star takes
// one more character and matching resumes after it. Earlier stars never need
// revisiting, so the work is at most pattern length times name length.
bool MatchWildcards(const char* pattern, size_t patternLength, const char* name,
                    size_t nameLength) {
  size_t p = 0;
  size_t n = 0;
  size_t starPattern = SIZE_MAX;  // position after the last star seen
  size_t starName = 0;            // where the name stood when it was seen
  while (n < nameLength) {
    if (p < patternLength && pattern[p] == '*') {
      starPattern = ++p;
      starName = n;
    } else if (p < patternLength && pattern[p] == '?') {
      ++p;
      n = NextCharacter(name, nameLength, n);
    } else if (p < patternLength && FoldCase(pattern[p]) == FoldCase(name[n])) {
      ++p;
      ++n;
    } else if (starPattern != SIZE_MAX) {
      p = starPattern;
      starName = NextCharacter(name, nameLength, starName);
      n = starName;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == '*') ++p;
  return p == patternLength;
}

bool NameMatches(const std::string& pattern, const char* name, size_t nameLength) {
  if (MatchWildcards(pattern.data(), pattern.size(), name, nameLength)) return true;
  // A name without a dot counts as ending in an empty extension.
  const size_t length = pattern.size();
  if (length >= 2 && pattern[length - 2] == '.' && pattern[length - 1] == '*' &&
      memchr(name, '.', nameLength) == nullptr) {
    return MatchWildcards(pattern.data(), length - 2, name, nameLength);
  }
  return false;
}

void Fill(WIN32_FIND_DATAA* data, const char* name, size_t nameLength,
          const struct stat& info, bool link) {
  memset(data, 0, sizeof *data);
  const bool directory = S_ISDIR(info.st_mode);
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
  if (directory) {
    attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    attributes = FILE_ATTRIBUTE_DEVICE;
  }
  if ((info.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (link) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
  }
  data->dwFileAttributes = attributes;
  // No portable birth time: the status-change time stands in for creation.
  data->ftCreationTime = qrkplatform::FileTimeFromTimespec(info.st_ctim);
  data->ftLastAccessTime = qrkplatform::FileTimeFromTimespec(info.st_atim);
  data->ftLastWriteTime = qrkplatform::FileTimeFromTimespec(info.st_mtim);
  if (!directory && info.st_size > 0) {
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  }
  memcpy(data->cFileName, name, nameLength);
  data->cFileName[nameLength] = '\0';
}

// Reads on to the next matching entry. False at the end of the directory
// (ERROR_NO_MORE_FILES) or when reading fails (ERROR_READ_FAULT).
bool NextMatch(FindState* state, WIN32_FIND_DATAA* data, DWORD* error) {
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(state->dir);
    if (entry == nullptr) {
      *error = errno != 0 ? ERROR_READ_FAULT : ERROR_NO_MORE_FILES;
      return false;
    }
    const size_t length = strlen(entry->d_name);
    if (length >= MAX_PATH) continue;  // cannot be reported in cFileName
    if (!NameMatches(state->pattern, entry->d_name, length)) continue;
    // One status query per entry; a link costs a second one for its target.
    struct stat info;
    const int fd = dirfd(state->dir);
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // removed since it was listed
    }
    const bool link = S_ISLNK(info.st_mode);
    if (link) {
      struct stat target;
      if (fstatat(fd, entry->d_name, &target, 0) == 0) info = target;
    }
    Fill(data, entry->d_name, length, info, link);
    return true;
  }
}

DWORD OpenError(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:  // ENOENT, ENOTDIR, ENAMETOOLONG, ELOOP, ...
      return ERROR_PATH_NOT_FOUND;
  }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

HANDLE FindFirst(const char* pattern, WIN32_FIND_DATAA* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string full(pattern);
  if (full.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  size_t split = full.size();
  while (split > 0 && !IsSeparator(full[split - 1])) --split;
  std::string directory;
  if (split == 0) {
    directory = ".";
  } else if (split == 1) {
    directory = "/";
  } else {
    directory = full.substr(0, split - 1);
    for (char& c : directory) {
      if (c == '\\') c = '/';
    }
  }

  std::string namePattern = full.substr(split);

  FindState* state = new (std::nothrow) FindState;
  if (state == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  state->pattern = std::move(namePattern);  // no allocation: nothing can throw from here on
  state->dir = opendir(directory.c_str());
  if (state->dir == nullptr) {
    const DWORD error = OpenError(errno);
    delete state;
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  WIN32_FIND_DATAA found;
  DWORD error = ERROR_SUCCESS;
  if (state->pattern.empty() || !NextMatch(state, &found, &error)) {
    closedir(state->dir);
    delete state;
    SetLastError(error == ERROR_READ_FAULT ? error : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = found;
  return state;
}

bool IsSearchHandle(HANDLE find) { return find != nullptr && find != INVALID_HANDLE_VALUE; }

}  // namespace

extern "C" HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  try {
    return FindFirst(pattern, data);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

extern "C" BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  if (!IsSearchHandle(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WIN32_FIND_DATAA found;
  DWORD error = ERROR_SUCCESS;
  if (!NextMatch(static_cast<FindState*>(find), &found, &error)) {
    SetLastError(error);
    return FALSE;
  }
  *data = found;
  return TRUE;
}

extern "C" BOOL FindClose(HANDLE find) {
  if (!IsSearchHandle(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  FindState* state = static_cast<FindState*>(find);
  closedir(state->dir);
  delete state;
  return TRUE;
}

// ---- Directory entries with their types (no status query per entry) ----------
namespace {

int TypeOfEntry(int dirFd, unsigned char type, const char* name) {
  switch (type) {
    case DT_REG:
      return QRK_FILE_TYPE_REGULAR;
    case DT_DIR:
      return QRK_FILE_TYPE_DIRECTORY;
    case DT_LNK:
      return QRK_FILE_TYPE_LINK;
    case DT_UNKNOWN:
      break;
    default:
      return QRK_FILE_TYPE_OTHER;
  }
  // The file system does not tell: ask, without following a link.
  struct stat info;
  if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISREG(info.st_mode)) return QRK_FILE_TYPE_REGULAR;
  if (S_ISDIR(info.st_mode)) return QRK_FILE_TYPE_DIRECTORY;
  if (S_ISLNK(info.st_mode)) return QRK_FILE_TYPE_LINK;
  return QRK_FILE_TYPE_OTHER;
}

// The entry into *entry; 0 when it is to be left out (a name too long for
// an entry, or removed since it was listed).
int TakeEntry(int dirFd, unsigned char type, const char* name, QRKDirectoryEntry* entry) {
  const size_t length = strlen(name);
  if (length >= MAX_PATH) return 0;
  const int found = TypeOfEntry(dirFd, type, name);
  if (found < 0) return 0;
  entry->type = found;
  memcpy(entry->name, name, length + 1);
  return 1;
}

#if defined(__linux__) && defined(SYS_getdents64)
// On Linux a listing is the directory's descriptor and one buffer read with
// getdents64: fdopendir would look at the descriptor three times more
// (fstat, and fcntl twice) before the first entry.
struct DirectoryStream {
  int fd = -1;
  size_t at = 0, end = 0;  // the unread entries in buffer
  alignas(8) char buffer[32768];
};

// The records getdents64 fills the buffer with.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

void* StreamOf(int fd) {
  if (fd < 0) return nullptr;
  auto* stream = new (std::nothrow) DirectoryStream;
  if (stream == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  stream->fd = fd;
  return stream;
}
#endif

}  // namespace

#if defined(__linux__) && defined(SYS_getdents64)

extern "C" void* QRKOpenDirectory(const char* path) {
  if (path == nullptr) return nullptr;
  return StreamOf(open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

extern "C" void* QRKOpenDirectoryBelow(const char* base, const char* relative) {
  return StreamOf(QRKOpenBelow(base, relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0));
}

extern "C" int QRKReadDirectory(void* directory, QRKDirectoryEntry* entry) {
  if (directory == nullptr || entry == nullptr) return -1;
  DirectoryStream* stream = static_cast<DirectoryStream*>(directory);
  for (;;) {
    if (stream->at >= stream->end) {
      const long got = syscall(SYS_getdents64, stream->fd, stream->buffer, sizeof stream->buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (got == 0) return 0;
      stream->at = 0;
      stream->end = static_cast<size_t>(got);
    }
    const auto* next = reinterpret_cast<const LinuxDirent64*>(stream->buffer + stream->at);
    stream->at += next->d_reclen;
    if (TakeEntry(stream->fd, next->d_type, next->d_name, entry) == 1) return 1;
  }
}

extern "C" void QRKCloseDirectory(void* directory) {
  if (directory == nullptr) return;
  DirectoryStream* stream = static_cast<DirectoryStream*>(directory);
  close(stream->fd);
  delete stream;
}

#else

extern "C" void* QRKOpenDirectory(const char* path) {
  if (path == nullptr) return nullptr;
  return opendir(path);
}

extern "C" void* QRKOpenDirectoryBelow(const char* base, const char* relative) {
  const int fd = QRKOpenBelow(base, relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return dir;
}

extern "C" int QRKReadDirectory(void* directory, QRKDirectoryEntry* entry) {
  if (directory == nullptr || entry == nullptr) return -1;
  DIR* dir = static_cast<DIR*>(directory);
  for (;;) {
    errno = 0;
    const struct dirent* next = readdir(dir);
    if (next == nullptr) return errno != 0 ? -1 : 0;
    if (TakeEntry(dirfd(dir), next->d_type, next->d_name, entry) == 1) return 1;
  }
}

extern "C" void QRKCloseDirectory(void* directory) {
  if (directory != nullptr) closedir(static_cast<DIR*>(directory));
}

#endif

#endif  // !_WIN32
