// The shared helpers of win32.h that differ per platform, for Windows: the
// file-status query through the C run time's _stat, the no-follow query
// through the file attributes (which describe a reparse point itself, not
// its target), the directory entries with their types from the directory
// search and the thread id from the system. Everything else on Windows is
// the system's own.
#include <qrkplatform/win32.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <new>
#include <string>

extern "C" int QRKFileStatus(const char* path, int* isDirectory) {
  if (path == nullptr) return -1;
  struct _stat info;
  if (_stat(path, &info) != 0) return -1;
  if (isDirectory != nullptr) *isDirectory = (info.st_mode & _S_IFDIR) != 0 ? 1 : 0;
  return 0;
}

extern "C" int QRKFileStatusNoFollow(const char* path, int* type) {
  if (path == nullptr) return -1;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
  if (type != nullptr) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      *type = QRK_FILE_TYPE_LINK;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      *type = QRK_FILE_TYPE_DIRECTORY;
    } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      *type = QRK_FILE_TYPE_OTHER;
    } else {
      *type = QRK_FILE_TYPE_REGULAR;
    }
  }
  return 0;
}

namespace {

struct DirectoryState {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA next;  // the entry the next read returns, when `pending`
  bool pending = false;
};

// The no-follow type of a search entry: a reparse point (a link or a
// junction) is reported as itself.
int TypeOfAttributes(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return QRK_FILE_TYPE_LINK;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return QRK_FILE_TYPE_DIRECTORY;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return QRK_FILE_TYPE_OTHER;
  return QRK_FILE_TYPE_REGULAR;
}

}  // namespace

// The search entries carry the attributes already: no query per entry.
extern "C" void* QRKOpenDirectory(const char* path) {
  if (path == nullptr) return nullptr;
  const size_t length = strlen(path);
  if (length == 0 || length + 3 > MAX_PATH) return nullptr;
  char pattern[MAX_PATH];
  memcpy(pattern, path, length);
  size_t end = length;
  if (pattern[end - 1] != '\\' && pattern[end - 1] != '/') pattern[end++] = '\\';
  pattern[end++] = '*';
  pattern[end] = '\0';
  DirectoryState* state = new (std::nothrow) DirectoryState;
  if (state == nullptr) return nullptr;
  state->find = FindFirstFileA(pattern, &state->next);
  if (state->find == INVALID_HANDLE_VALUE) {
    // An empty directory still has "." and ".."; no first entry means none.
    delete state;
    return nullptr;
  }
  state->pending = true;
  return state;
}

extern "C" int QRKReadDirectory(void* directory, QRKDirectoryEntry* entry) {
  if (directory == nullptr || entry == nullptr) return -1;
  DirectoryState* state = static_cast<DirectoryState*>(directory);
  if (!state->pending) {
    if (!FindNextFileA(state->find, &state->next)) {
      return GetLastError() == ERROR_NO_MORE_FILES ? 0 : -1;
    }
  }
  state->pending = false;
  entry->type = TypeOfAttributes(state->next.dwFileAttributes);
  memcpy(entry->name, state->next.cFileName, sizeof entry->name);
  entry->name[MAX_PATH - 1] = '\0';
  return 1;
}

extern "C" void QRKCloseDirectory(void* directory) {
  if (directory == nullptr) return;
  DirectoryState* state = static_cast<DirectoryState*>(directory);
  FindClose(state->find);
  delete state;
}

// ---- Paths below a base directory ------------------------------------------------
// Windows has no descriptor-relative opens: each component is checked in
// turn by its attributes (which describe a reparse point itself, not its
// target) and the checked path is then opened.
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Checks `relative` below `base`: no component a reparse point, every one
// on the way a directory; with `make`, missing directories are made (the
// last one included). 0 with the full path and the last component's
// attributes (INVALID_FILE_ATTRIBUTES when it is missing), or an errno.
int WalkBelow(const char* base, const char* relative, bool make, std::string* full, DWORD* last) {
  if (relative == nullptr) return EINVAL;
  if (strlen(relative) >= MAX_PATH) return ENAMETOOLONG;
  std::string path = base != nullptr && base[0] != '\0' ? base : ".";
  *last = GetFileAttributesA(path.c_str());
  if (*last == INVALID_FILE_ATTRIBUTES) return ENOENT;
  *last &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);  // the base may be a link
  const char* p = relative;
  while (*p != '\0') {
    while (IsSeparator(*p)) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !IsSeparator(*p)) ++p;
    const std::string part(start, static_cast<size_t>(p - start));
    if (part == ".") continue;
    if (part == "..") return EXDEV;
    while (*p != '\0' && IsSeparator(*p)) ++p;
    const bool end = *p == '\0';
    if ((*last & FILE_ATTRIBUTE_DIRECTORY) == 0) return ENOTDIR;
    if (!IsSeparator(path.back())) path += '\\';
    path += part;
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return error == ERROR_ACCESS_DENIED ? EACCES : EIO;
      }
      if (!make) {
        if (!end) return ENOENT;
        *last = INVALID_FILE_ATTRIBUTES;
        break;
      }
      if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
      }
      attributes = GetFileAttributesA(path.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return ENOENT;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ELOOP;
    *last = attributes;
  }
  if (make && (*last & FILE_ATTRIBUTE_DIRECTORY) == 0) return ENOTDIR;
  *full = std::move(path);
  return 0;
}

// WalkBelow for an entry that must exist.
int WalkToExisting(const char* base, const char* relative, std::string* full, DWORD* last) {
  try {
    const int error = WalkBelow(base, relative, false, full, last);
    if (error != 0) return error;
    return *last == INVALID_FILE_ATTRIBUTES ? ENOENT : 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace

extern "C" int QRKOpenBelow(const char* base, const char* relative, int flags, int mode) {
  try {
    std::string full;
    DWORD last = 0;
    const int error = WalkBelow(base, relative, false, &full, &last);
    if (error == 0 && last == INVALID_FILE_ATTRIBUTES && (flags & O_CREAT) == 0) {
      errno = ENOENT;
      return -1;
    }
    if (error != 0) {
      errno = error;
      return -1;
    }
    return open(full.c_str(), flags, mode);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

extern "C" int QRKMakeDirectoriesBelow(const char* base, const char* relative) {
  try {
    std::string full;
    DWORD last = 0;
    const int error = WalkBelow(base, relative, true, &full, &last);
    if (error == 0) return 0;
    errno = error;
    return -1;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

extern "C" int QRKStatusBelow(const char* base, const char* relative, int* type) {
  std::string full;
  DWORD last = 0;
  const int error = WalkToExisting(base, relative, &full, &last);
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (type != nullptr) *type = TypeOfAttributes(last);
  return 0;
}

extern "C" void* QRKOpenDirectoryBelow(const char* base, const char* relative) {
  std::string full;
  DWORD last = 0;
  int error = WalkToExisting(base, relative, &full, &last);
  if (error == 0 && (last & FILE_ATTRIBUTE_DIRECTORY) == 0) error = ENOTDIR;
  if (error != 0) {
    errno = error;
    return nullptr;
  }
  return QRKOpenDirectory(full.c_str());
}

extern "C" uint32_t QRKCurrentThreadId(void) {
  return static_cast<uint32_t>(GetCurrentThreadId());
}
