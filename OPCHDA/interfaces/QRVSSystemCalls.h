// The system calls of the storage library, in one table: every call the
// storage makes on a store's files and directories (the trend, annotation,
// close and message files, their creation, the storage roots) goes through
// the entries below, in the way an I/O layer of a database is built on a
// replaceable table of its system calls. Production uses the table as it is
// (QRVSDefaultSystemCalls); a test may put another in front of it to make a
// chosen call fail, write short or run a step of its own between two calls.
//
// The opens below the base path are the platform's walk (QRKOpenBelow:
// openat2, or openat one component at a time; mkdirat for the directories
// it makes): each walk is one entry here, so a test fails or watches the
// open as a whole. The SIGBUS guard's handler (QRVSMapGuard.h) calls fstat
// and mmap directly: a signal handler calls nothing it cannot trust.
//
// Entries keep the system's own contract (results, errno; posix_fallocate
// returns its error number). Offsets are 64 bits on every build.
#ifndef OPCHDA_INTERFACES_QRVSSYSTEMCALLS_H_
#define OPCHDA_INTERFACES_QRVSSYSTEMCALLS_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "QRVSvrCmn.h"

struct QRVSSystemCalls {
  // The platform's walks below a base path (qrkplatform/win32.h).
  int (*openBelow)(const char* base, const char* relative, int flags, int mode);
  int (*makeDirectoriesBelow)(const char* base, const char* relative);
  int (*statusBelow)(const char* base, const char* relative, int* type);
  void* (*openDirectoryBelow)(const char* base, const char* relative);
  // A base path and the directories above it (followed: a base path may be
  // a link).
  int (*mkdir)(const char* path, unsigned mode);
  int (*stat)(const char* path, struct stat* st);
  // Open files.
  int (*fstat)(int fd, struct stat* st);
  int (*flock)(int fd, int operation);
  ssize_t (*pread)(int fd, void* buffer, size_t size, int64_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t size, int64_t offset);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, int64_t offset);
  int (*munmap)(void* address, size_t length);
  int (*msync)(void* address, size_t length, int flags);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*posix_fallocate)(int fd, int64_t offset, int64_t length);
  int (*ftruncate)(int fd, int64_t length);
  int (*close)(int fd);
  // Names in a directory.
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  int (*unlink)(const char* path);
#if !defined(_WIN32)
  int (*openat)(int dir, const char* name, int flags, int mode);
  int (*fstatat)(int dir, const char* name, struct stat* st, int flags);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  int (*unlinkat)(int dir, const char* name, int flags);
  int (*statx)(int dir, const char* path, int flags, unsigned mask, struct statx* st);
#endif
};

// The table production uses: the system's calls (on Windows, the POSIX
// calls of the platform layer).
QRVSVRCMN_API const QRVSSystemCalls* QRVSDefaultSystemCalls();
// The table the storage calls through now.
QRVSVRCMN_API const QRVSSystemCalls* QRVSCurrentSystemCalls();
// For tests, not for production use: makes `calls` (null: the default
// table) the table every later storage call goes through, and returns the
// one it replaces, to be put back the same way. Every entry must be set
// (copy the default table and change the entries to replace). The table
// must stay valid until it is replaced and no call runs on it any more:
// each system call takes the table that is current when it is made.
QRVSVRCMN_API const QRVSSystemCalls* QRVSSetSystemCalls(const QRVSSystemCalls* calls);

#endif  // OPCHDA_INTERFACES_QRVSSYSTEMCALLS_H_
