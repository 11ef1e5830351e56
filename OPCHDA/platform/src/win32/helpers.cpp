// The shared helpers of win32.h that differ per platform, for Windows: the
// file-status query through the C run time's _stat, the no-follow query
// through the file attributes (which describe a reparse point itself, not
// its target), the directory entries with their types from the directory
// search and the thread id from the system. Everything else on Windows is
// the system's own.
#include <qrkplatform/win32.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>
#include <new>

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

extern "C" uint32_t QRKCurrentThreadId(void) {
  return static_cast<uint32_t>(GetCurrentThreadId());
}
