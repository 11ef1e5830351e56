// The storage library's table of system calls (QRVSSystemCalls.h): the
// system's own calls, and the one pointer through which every call of the
// library reaches them.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QRVSInternal.h"

namespace qrvs {
namespace {

constexpr QRVSSystemCalls kSystemCalls = {
    .openBelow = [](const char* base, const char* relative, int flags, int mode) {
      return QRKOpenBelow(base, relative, flags, mode);
    },
    .makeDirectoriesBelow = [](const char* base, const char* relative) {
      return QRKMakeDirectoriesBelow(base, relative);
    },
    .statusBelow = [](const char* base, const char* relative, int* type) {
      return QRKStatusBelow(base, relative, type);
    },
    .openDirectoryBelow = [](const char* base, const char* relative) {
      return QRKOpenDirectoryBelow(base, relative);
    },
    .mkdir = [](const char* path, unsigned mode) { return ::mkdir(path, static_cast<mode_t>(mode)); },
    .stat = [](const char* path, struct stat* st) { return ::stat(path, st); },
    .fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); },
    .flock = [](int fd, int operation) { return ::flock(fd, operation); },
    .pread = [](int fd, void* buffer, size_t size, int64_t offset) {
      return ::pread(fd, buffer, size, static_cast<off_t>(offset));
    },
    .pwrite = [](int fd, const void* buffer, size_t size, int64_t offset) {
      return ::pwrite(fd, buffer, size, static_cast<off_t>(offset));
    },
    .mmap = [](void* address, size_t length, int protection, int flags, int fd, int64_t offset) {
      return ::mmap(address, length, protection, flags, fd, static_cast<off_t>(offset));
    },
    .munmap = [](void* address, size_t length) { return ::munmap(address, length); },
    .msync = [](void* address, size_t length, int flags) { return ::msync(address, length, flags); },
    .fsync = [](int fd) { return ::fsync(fd); },
    .fdatasync = [](int fd) { return ::fdatasync(fd); },
    .posix_fallocate = [](int fd, int64_t offset, int64_t length) {
      return ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    },
    .ftruncate = [](int fd, int64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); },
    .close = [](int fd) { return ::close(fd); },
    .renameat2 = [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
      return ::renameat2(fromDir, from, toDir, to, flags);
    },
    .unlink = [](const char* path) { return ::unlink(path); },
#if !defined(_WIN32)
    .openat = [](int dir, const char* name, int flags, int mode) { return ::openat(dir, name, flags, mode); },
    .fstatat = [](int dir, const char* name, struct stat* st, int flags) {
      return ::fstatat(dir, name, st, flags);
    },
    .linkat = [](int fromDir, const char* from, int toDir, const char* to, int flags) {
      return ::linkat(fromDir, from, toDir, to, flags);
    },
    .unlinkat = [](int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); },
    .statx = [](int dir, const char* path, int flags, unsigned mask, struct statx* st) {
      return ::statx(dir, path, flags, mask, st);
    },
#endif
};

}  // namespace

constinit std::atomic<const QRVSSystemCalls*> g_systemCalls{&kSystemCalls};

}  // namespace qrvs

QRVSVRCMN_API const QRVSSystemCalls* QRVSDefaultSystemCalls() { return &qrvs::kSystemCalls; }

QRVSVRCMN_API const QRVSSystemCalls* QRVSCurrentSystemCalls() {
  return qrvs::g_systemCalls.load(std::memory_order_acquire);
}

QRVSVRCMN_API const QRVSSystemCalls* QRVSSetSystemCalls(const QRVSSystemCalls* calls) {
  return qrvs::g_systemCalls.exchange(calls != nullptr ? calls : &qrvs::kSystemCalls,
                                      std::memory_order_acq_rel);
}
