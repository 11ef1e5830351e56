// Paths below a base directory, resolved without following a link: the
// walk behind every open of a store's files and directories (win32.h).
//
// Each step works on a descriptor of the directory reached so far, never on
// a path string again, so swapping a directory for a link between two steps
// leads nowhere: the next step either finds the directory it holds or
// refuses the link. One system call does the whole walk where the kernel
// has openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); elsewhere, and for
// making directories on the way, the walk goes one openat at a time.
#include <qrkplatform/win32.h>

#if !defined(_WIN32)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define QRK_HAVE_OPENAT2 1
#endif

namespace {

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

// A directory passed on the way: only searched, never read, so a directory
// the caller may search but not list can still be passed (as open() would).
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of a relative path, NUL-terminated inside `buffer`.
struct Components {
  char buffer[MAX_PATH];
  const char* part[MAX_PATH / 2 + 1];
  int count = 0;
  bool directory = false;  // a trailing separator: the last must be a directory
};

// False with errno for a path that cannot be walked below the base.
bool Split(const char* relative, Components* out) {
  if (relative == nullptr) {
    errno = EINVAL;
    return false;
  }
  const size_t length = strlen(relative);
  if (length >= MAX_PATH) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(out->buffer, relative, length + 1);
  out->count = 0;
  out->directory = length > 0 && relative[length - 1] == '/';
  char* p = out->buffer;
  while (*p != '\0') {
    while (*p == '/') *p++ = '\0';
    if (*p == '\0') break;
    char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    if (*p == '/') *p++ = '\0';
    if (strcmp(start, ".") == 0) continue;
    if (strcmp(start, "..") == 0) {
      errno = EXDEV;
      return false;
    }
    out->part[out->count++] = start;
  }
  return true;
}

int OpenBase(const char* base) {
  return open(base != nullptr && base[0] != '\0' ? base : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Closes fd and gives back -1 with errno kept.
int CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// openat of one component, never following it. A link met where a directory
// was asked for with O_PATH gives ENOTDIR; it is told as ELOOP, the answer
// for every link.
int OpenComponent(int dir, const char* name, int flags, int mode) {
  const int fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return fd;
}

// Walks the first `count` components from `dir` (which it takes over) and
// returns the descriptor of the directory reached, or -1. With `make`, a
// missing directory is made on the way; mkdirat never follows a link, and a
// link found in its place is refused by the open that follows.
int WalkDirectories(int dir, const Components& c, int count, bool make) {
  for (int i = 0; i < count; ++i) {
    int next = OpenComponent(dir, c.part[i], kPassFlags, 0);
    if (next < 0 && errno == ENOENT && make) {
      if (mkdirat(dir, c.part[i], 0777) != 0 && errno != EEXIST) return CloseKeepingErrno(dir);
      next = OpenComponent(dir, c.part[i], kPassFlags, 0);
    }
    if (next < 0) return CloseKeepingErrno(dir);
    close(dir);
    dir = next;
  }
  return dir;
}

#ifdef QRK_HAVE_OPENAT2
// Cleared once the kernel (or a filter in front of it) turns openat2 down:
// every later call takes the walk at once.
std::atomic<bool> g_openat2Usable{true};

// The whole walk in one call; -2 when openat2 cannot be used here.
int OpenAt2(int dir, const char* relative, int flags, int mode) {
  if (!g_openat2Usable.load(std::memory_order_relaxed)) return -2;
  struct open_how how;
  memset(&how, 0, sizeof how);
#ifdef O_LARGEFILE
  flags |= O_LARGEFILE;  // what open() adds by itself on 32-bit builds
#endif
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_NOFOLLOW | O_CLOEXEC));
  // A mode is allowed only where a file may be made.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = static_cast<uint64_t>(mode);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, dir, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    // A rename elsewhere raced the lookup, or a link where a directory was
    // asked for (told as ENOTDIR, not ELOOP): the walk gives the answer.
    if (errno == EAGAIN || errno == ENOTDIR) return -2;
    if (errno == ENOSYS || errno == E2BIG) {
      // No openat2 (an old kernel, or a sandbox that filters it out).
      g_openat2Usable.store(false, std::memory_order_relaxed);
      return -2;
    }
    // Some sandboxes refuse calls they do not know with EPERM, which a
    // file may also give (an immutable one opened to write): the walk
    // tells which, for this call only.
    if (errno == EPERM) return -2;
    return -1;
  }
}
#endif

// Opens the components of `c` below `dir` (taken over): the directories on
// the way walked, the last opened with `flags`.
int OpenWalked(int dir, const char* relative, const Components& c, int flags, int mode) {
  if (c.count == 0) {
    // The base itself, as the caller asks for it.
    const int fd = openat(dir, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC, mode);
    if (fd < 0) return CloseKeepingErrno(dir);
    close(dir);
    return fd;
  }
#ifdef QRK_HAVE_OPENAT2
  const int direct = OpenAt2(dir, relative, flags, mode);
  if (direct != -2) {
    if (direct < 0) return CloseKeepingErrno(dir);
    close(dir);
    return direct;
  }
#else
  (void)relative;
#endif
  dir = WalkDirectories(dir, c, c.count - 1, false);
  if (dir < 0) return -1;
  const int fd = OpenComponent(dir, c.part[c.count - 1], flags | (c.directory ? O_DIRECTORY : 0), mode);
  if (fd < 0) return CloseKeepingErrno(dir);
  close(dir);
  return fd;
}

int TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return QRK_FILE_TYPE_REGULAR;
  if (S_ISDIR(mode)) return QRK_FILE_TYPE_DIRECTORY;
  if (S_ISLNK(mode)) return QRK_FILE_TYPE_LINK;
  return QRK_FILE_TYPE_OTHER;
}

}  // namespace

extern "C" int QRKOpenBelow(const char* base, const char* relative, int flags, int mode) {
  Components c;
  if (!Split(relative, &c)) return -1;
  const int dir = OpenBase(base);
  if (dir < 0) return -1;
  return OpenWalked(dir, relative, c, flags, mode);
}

extern "C" int QRKMakeDirectoriesBelow(const char* base, const char* relative) {
  Components c;
  if (!Split(relative, &c)) return -1;
  int dir = OpenBase(base);
  if (dir < 0) return -1;
  dir = WalkDirectories(dir, c, c.count, true);
  if (dir < 0) return -1;
  close(dir);
  return 0;
}

extern "C" int QRKStatusBelow(const char* base, const char* relative, int* type) {
  Components c;
  if (!Split(relative, &c)) return -1;
  int dir = OpenBase(base);
  if (dir < 0) return -1;
  struct stat st;
  int result;
  if (c.count == 0) {
    result = fstat(dir, &st);
  } else {
    dir = WalkDirectories(dir, c, c.count - 1, false);
    if (dir < 0) return -1;
    result = fstatat(dir, c.part[c.count - 1], &st, AT_SYMLINK_NOFOLLOW);
  }
  if (result != 0) return CloseKeepingErrno(dir);
  close(dir);
  if (type != nullptr) *type = TypeOfMode(st.st_mode);
  return 0;
}

#endif  // !_WIN32
