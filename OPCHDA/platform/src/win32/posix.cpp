// The POSIX file calls of qrk_posix_win32.h, on the Windows API.
#include <qrkplatform/win32.h>

#include "../../compat-win32/qrk_posix_win32.h"

#include <string.h>

#include <string>

namespace {

// Maps by cause, so several system errors share one errno: a missing file, a missing directory and
// an absent drive all give ENOENT. A code not listed becomes EIO, so a caller that must tell one
// more failure apart needs a case here.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return ENOENT;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
      return EWOULDBLOCK;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return EIO;
  }
}

// Takes the error code as an argument because a later system call may overwrite GetLastError;
// callers fetch it straight after the call that failed. The -1 suits the integer functions;
// qrk_mmap and qrk_mkdtemp use only the errno and return their own failure value.
int Fail(DWORD error) {
  errno = ErrnoOf(error);
  return -1;
}

// The C run time keeps ownership of the handle behind fd, so callers here use it but must not
// close it.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

// Builds a mapping object over the file, then one view of it. The address hint is ignored, so the
// system picks the place.
extern "C" void* qrk_mmap(void* address, size_t length, int protection, int flags, int fd,
                          int64_t offset) {
  (void)address;
  // Flags must equal MAP_SHARED exactly; private, fixed or anonymous mappings are refused with
  // EINVAL.
  if (flags != MAP_SHARED || length == 0 || offset < 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return MAP_FAILED;
  }
  const bool writable = (protection & PROT_WRITE) != 0;
  // The mapping object is sized from the start of the file, so it must reach offset + length:
  // offset 65536 and length 4096 give 69632. A writable mapping that ends past the end of the file
  // makes the file grow; a read-only one fails instead.
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  const HANDLE mapping =
      CreateFileMappingA(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                         static_cast<DWORD>(end >> 32), static_cast<DWORD>(end), nullptr);
  if (mapping == nullptr) {
    Fail(GetLastError());
    return MAP_FAILED;
  }
  // The system accepts only offsets that are multiples of its allocation granularity, which is
  // coarser than a page.
  void* view = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                             static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32),
                             static_cast<DWORD>(offset), length);
  // Saved before CloseHandle, which could replace the error of a failed view.
  const DWORD error = GetLastError();
  CloseHandle(mapping);  // the view keeps the mapping alive
  if (view == nullptr) {
    Fail(error);
    return MAP_FAILED;
  }
  return view;
}

extern "C" int qrk_munmap(void* address, size_t length) {
  (void)length;
  // The whole view goes at once, whatever length says, so address must be the one qrk_mmap
  // returned.
  if (!UnmapViewOfFile(address)) return Fail(GetLastError());
  return 0;
}

// Writes the view's dirty pages back to the file. Only the view is known
// here, not the file handle, so the file's own buffers are not flushed: the
// data is the system's from here on, and visible to every other process.
extern "C" int qrk_msync(void* address, size_t length, int flags) {
  (void)flags;
  if (!FlushViewOfFile(address, length)) return Fail(GetLastError());
  return 0;
}

extern "C" int qrk_flock(int fd, int operation) {
  const HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // The zeroed offset starts the lock at byte 0. Locking and unlocking must name the same range,
  // here the largest possible one, because the system does not release part of a locked region.
  OVERLAPPED at{};
  if ((operation & LOCK_UN) != 0) {
    if (!UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &at)) return Fail(GetLastError());
    return 0;
  }
  DWORD mode = (operation & LOCK_EX) != 0 ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  // Without LOCK_NB the call waits until the lock is free.
  if ((operation & LOCK_NB) != 0) mode |= LOCKFILE_FAIL_IMMEDIATELY;
  if (!LockFileEx(file, mode, 0, MAXDWORD, MAXDWORD, &at)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      errno = EWOULDBLOCK;
      return -1;
    }
    return Fail(error);
  }
  return 0;
}

extern "C" int64_t qrk_pread(int fd, void* buffer, size_t size, int64_t offset) {
  const HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD done = 0;
  // ReadFile counts in 32 bits, so one call moves at most 1 GiB: a 3 GiB request returns 1 GiB or
  // less, and the caller must loop for the rest.
  const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!ReadFile(file, buffer, want, &done, &at)) {
    const DWORD error = GetLastError();
    // With an explicit offset, a read at or past the end is reported as an error; POSIX callers
    // expect 0 bytes.
    if (error == ERROR_HANDLE_EOF) return 0;
    return Fail(error);
  }
  return done;
}

// Splits the offset into two 32-bit halves, as qrk_pread does: 0x100000010 becomes low 0x10 and
// high 1. The same 1 GiB limit applies, so the result can be less than size.
extern "C" int64_t qrk_pwrite(int fd, const void* buffer, size_t size, int64_t offset) {
  const HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD done = 0;
  const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!WriteFile(file, buffer, want, &done, &at)) return Fail(GetLastError());
  return done;
}

// Extends the file to offset + length bytes when it is shorter. A file that
// is not sparse (Windows makes none unless asked) gets its clusters when its
// end moves, so a full disk fails here: ENOSPC. Returns the error number, as
// posix_fallocate does.
extern "C" int qrk_posix_fallocate(int fd, int64_t offset, int64_t length) {
  const HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) return EBADF;
  if (offset < 0 || length <= 0) return EINVAL;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return ErrnoOf(GetLastError());
  const int64_t end = offset + length;
  // SetEndOfFile also shortens files. With 8192 bytes present and an end of 4096, going on would
  // cut off the second half.
  if (end <= size.QuadPart) return 0;
  LARGE_INTEGER target;
  target.QuadPart = end;
  // SetEndOfFile acts at the current file position, so the position has to be moved first.
  if (!SetFilePointerEx(file, target, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    return ErrnoOf(GetLastError());
  }
  return 0;
}

extern "C" int qrk_renameat2(int fromDir, const char* from, int toDir, const char* to,
                             unsigned flags) {
  if (fromDir != AT_FDCWD || toDir != AT_FDCWD) {
    errno = EINVAL;
    return -1;
  }
  // Copying is not allowed in the mode, so a file cannot move to another volume; that fails with
  // EXDEV. Write-through holds the return until the move has reached the disk.
  DWORD mode = MOVEFILE_WRITE_THROUGH;
  if ((flags & RENAME_NOREPLACE) == 0) mode |= MOVEFILE_REPLACE_EXISTING;
  if (!MoveFileExA(from, to, mode)) return Fail(GetLastError());
  return 0;
}

extern "C" int qrk_link(const char* from, const char* to) {
  // The system call takes the new name first, hence the swapped arguments.
  if (!CreateHardLinkA(to, from, nullptr)) return Fail(GetLastError());
  return 0;
}

extern "C" char* qrk_realpath(const char* path, char* resolved) {
  // With a null resolved, the run time allocates the result and the caller must free it; otherwise
  // resolved needs room for MAX_PATH characters.
  char* full = _fullpath(resolved, path, MAX_PATH);
  if (full == nullptr) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  struct _stat info;
  // _fullpath only works on the text of the path, so existence is checked separately, as realpath
  // must fail for a missing file.
  if (_stat(full, &info) != 0) {
    // Kept across free, which may change errno.
    const int error = errno;
    if (resolved == nullptr) free(full);
    errno = error;
    return nullptr;
  }
  return full;
}

extern "C" int qrk_setenv(const char* name, const char* value, int overwrite) {
  if (name == nullptr || name[0] == '\0' || strchr(name, '=') != nullptr || value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!overwrite && getenv(name) != nullptr) return 0;
  // The C run time cannot hold a variable with an empty value: setting one
  // removes it, as on Windows itself.
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

extern "C" int qrk_unsetenv(const char* name) {
  if (name == nullptr || name[0] == '\0' || strchr(name, '=') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  // An empty value is how the run time is told to remove a variable.
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

extern "C" char* qrk_mkdtemp(char* pattern) {
  if (pattern == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t length = strlen(pattern);
  // The suffix is overwritten in place, so pattern must be writable: "logXXXXXX" has length 9 and
  // positions 3 to 8 change.
  if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  LARGE_INTEGER seed;
  QueryPerformanceCounter(&seed);
  // Time, process id and thread id are mixed so that concurrent callers are likely to start from
  // different names.
  uint64_t state = static_cast<uint64_t>(seed.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 32) ^
                   GetCurrentThreadId();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    for (size_t i = length - 6; i < length; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The low bits of such a generator repeat quickly, so higher ones are used. The divisor is
      // 36, leaving out the NUL: 38 % 36 is 2, giving 'c'.
      pattern[i] = kDigits[(state >> 33) % (sizeof kDigits - 1)];
    }
    // Creating the directory is also the test for a free name, so two callers cannot both get the
    // same one.
    if (CreateDirectoryA(pattern, nullptr)) return pattern;
    const DWORD error = GetLastError();
    // Only a taken name is worth another try; a missing parent or denied access would fail each
    // time.
    if (error != ERROR_ALREADY_EXISTS) {
      Fail(error);
      return nullptr;
    }
  }
  errno = EEXIST;
  return nullptr;
}
