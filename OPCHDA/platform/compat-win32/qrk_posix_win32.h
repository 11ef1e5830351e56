/*
 * The POSIX file calls the outside components and the tests use, for the
 * Windows build, in one place: included ahead of every source of the Windows
 * build (see the top CMakeLists.txt), never on Linux.
 *
 * - Files are opened in binary mode and not inherited: O_CLOEXEC is
 *   O_NOINHERIT | O_BINARY, so no text-mode translation ever applies.
 * - mmap/munmap/msync map a whole file through CreateFileMapping,
 *   MapViewOfFile, FlushViewOfFile (the view's pages to the file; the
 *   file's buffers reach the disk with fsync or fdatasync); flock locks the
 *   whole file with LockFileEx (writer locks exclusive, readers shared).
 * - open() with a mode always adds O_BINARY.
 * - Windows has no unnamed files: an open for O_TMPFILE fails with EINVAL,
 *   so callers take their named-file way; renameat2(..., RENAME_NOREPLACE)
 *   is MoveFileEx without replacing, which refuses an existing target.
 * - pread/pwrite read and write at an offset through ReadFile/WriteFile;
 *   posix_fallocate moves the end of the file (SetEndOfFile), which gives a
 *   file that is not sparse its clusters.
 * - mkdir ignores its mode; fsync and fdatasync are _commit
 *   (FlushFileBuffers: the file's data and metadata); fchmod does nothing.
 * Results and errno follow POSIX; Windows error codes are mapped to errno.
 */
#ifndef QRK_POSIX_WIN32_H_
#define QRK_POSIX_WIN32_H_

#if defined(_WIN32)

#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L /* gmtime_r, localtime_r */
#endif

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#ifdef QRKPLATFORM_BUILDING
#define QRK_POSIX_API __declspec(dllexport)
#else
#define QRK_POSIX_API __declspec(dllimport)
#endif

#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
/* No unnamed files: open() below refuses this flag with EINVAL. */
#ifndef O_TMPFILE
#define O_TMPFILE 0x01000000
#endif
#ifndef EDQUOT
#define EDQUOT 122
#endif

/* The characters that separate path components: both slashes on Windows. */
#define QRK_PATH_SEPARATORS "/\\"

#define AT_FDCWD (-100)
#define AT_SYMLINK_FOLLOW 0x400
#define RENAME_NOREPLACE 1u

#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1
#define MAP_FAILED ((void*)-1)
#define MS_ASYNC 1
#define MS_SYNC 4

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

#ifndef S_ISDIR
#define S_ISDIR(m) (((m) & _S_IFMT) == _S_IFDIR)
#endif
#ifndef S_ISREG
#define S_ISREG(m) (((m) & _S_IFMT) == _S_IFREG)
#endif


#ifdef __cplusplus
extern "C" {
#endif

QRK_POSIX_API void* qrk_mmap(void* address, size_t length, int protection, int flags, int fd,
                             int64_t offset);
QRK_POSIX_API int qrk_munmap(void* address, size_t length);
QRK_POSIX_API int qrk_msync(void* address, size_t length, int flags);
QRK_POSIX_API int qrk_flock(int fd, int operation);
QRK_POSIX_API int64_t qrk_pread(int fd, void* buffer, size_t size, int64_t offset);
QRK_POSIX_API int64_t qrk_pwrite(int fd, const void* buffer, size_t size, int64_t offset);
QRK_POSIX_API int qrk_posix_fallocate(int fd, int64_t offset, int64_t length);
QRK_POSIX_API int qrk_renameat2(int fromDir, const char* from, int toDir, const char* to,
                                unsigned flags);
QRK_POSIX_API int qrk_link(const char* from, const char* to);
QRK_POSIX_API char* qrk_realpath(const char* path, char* resolved);
QRK_POSIX_API int qrk_setenv(const char* name, const char* value, int overwrite);
QRK_POSIX_API int qrk_unsetenv(const char* name);
QRK_POSIX_API char* qrk_mkdtemp(char* pattern);

#ifdef __cplusplus
}

/* Chosen over the C run time's variadic open() for every open that passes a
   mode: binary mode always, and unnamed files are refused. (Opens without a
   mode get binary mode through O_CLOEXEC.) */
inline int open(const char* path, int flags, int mode) {
  if ((flags & O_TMPFILE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return _open(path, flags | _O_BINARY, mode);
}
inline void* mmap(void* a, size_t n, int p, int f, int fd, int64_t off) {
  return qrk_mmap(a, n, p, f, fd, off);
}
inline int munmap(void* a, size_t n) { return qrk_munmap(a, n); }
inline int msync(void* a, size_t n, int f) { return qrk_msync(a, n, f); }
inline int flock(int fd, int op) { return qrk_flock(fd, op); }
inline ssize_t pread(int fd, void* b, size_t n, int64_t off) {
  return static_cast<ssize_t>(qrk_pread(fd, b, n, off));
}
inline ssize_t pwrite(int fd, const void* b, size_t n, int64_t off) {
  return static_cast<ssize_t>(qrk_pwrite(fd, b, n, off));
}
inline int posix_fallocate(int fd, int64_t offset, int64_t length) {
  return qrk_posix_fallocate(fd, offset, length);
}
inline int renameat2(int fd1, const char* a, int fd2, const char* b, unsigned f) {
  return qrk_renameat2(fd1, a, fd2, b, f);
}
inline int link(const char* a, const char* b) { return qrk_link(a, b); }
inline int linkat(int, const char*, int, const char*, int) {
  errno = ENOENT; /* no /proc to name an unnamed file through */
  return -1;
}
inline char* realpath(const char* p, char* r) { return qrk_realpath(p, r); }
inline int mkdir(const char* p, unsigned) { return _mkdir(p); }
inline int fsync(int fd) { return _commit(fd); }
inline int fdatasync(int fd) { return _commit(fd); }
inline int fchmod(int, unsigned) { return 0; }
inline int lstat(const char* p, struct stat* s) { return stat(p, s); }
inline int setenv(const char* n, const char* v, int o) { return qrk_setenv(n, v, o); }
inline int unsetenv(const char* n) { return qrk_unsetenv(n); }
inline char* mkdtemp(char* p) { return qrk_mkdtemp(p); }
inline unsigned geteuid() { return 0; }
#endif /* __cplusplus */

#endif /* _WIN32 */
#endif /* QRK_POSIX_WIN32_H_ */
