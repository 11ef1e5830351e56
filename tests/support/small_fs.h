// A file system of its own for a test that needs a full one (POSIX only):
//
//   kTmpfs  a tmpfs mounted with size= on a temporary directory. Once it is
//           full, a store into a page that a file lacks (a hole) finds no
//           page, exactly as on a full disk.
//   kBtrfs  a btrfs image on a loop device. It writes a block anew on every
//           change (copy on write), so once it is full a store into a page
//           already written finds no block either, preallocated or not.
//
// Mounting takes root (CI runs as root) and, for btrfs, mkfs.btrfs and a
// loop device. Where they cannot be had the object is left unmounted and
// whyNot() says why, for the test to skip with:
//
//   qrktest::SmallFileSystem fs(qrktest::SmallFileSystem::kTmpfs, 2 << 20);
//   if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
//   ... files under fs.path() ...; ASSERT_TRUE(fs.Fill()); ...; fs.Free();
//
// The destructor unmounts (lazily, should a file still be open) and removes
// the image.
//
// MakeSparseCopy replaces a file by a copy with holes where its pages of
// zeros were, as cp makes one; IsHole tells whether a byte lies in a hole.
#ifndef QRK_TESTS_SUPPORT_SMALL_FS_H_
#define QRK_TESTS_SUPPORT_SMALL_FS_H_

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace qrktest {

class SmallFileSystem {
 public:
  enum Kind { kTmpfs, kBtrfs };

  SmallFileSystem(Kind kind, uint64_t bytes) : dir_("qrksmallfs") {
    mountPoint_ = dir_.join("mnt");
    if (geteuid() != 0) {
      whyNot_ = "mounting a file system of its own takes root";
      return;
    }
    // Mounts in a namespace of the process's own where it can have one (a
    // process of one thread, as a test case run alone is): the mount then
    // goes with the process however it ends, killed or crashed, and is
    // never left on the machine.
    static const bool ownNamespace =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    static_cast<void>(ownNamespace);
    if (mkdir(mountPoint_.c_str(), 0700) != 0) {
      whyNot_ = "cannot make the mount point: " + std::string(strerror(errno));
      return;
    }
    if (kind == kTmpfs) {
      const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
      if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        whyNot_ = "cannot mount a tmpfs: " + std::string(strerror(errno));
        return;
      }
    } else {
      const std::string image = dir_.join("image");
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        whyNot_ = "cannot make the image: " + std::string(strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      // Mixed block groups: the only layout that fits a few megabytes.
      if (!Run({"mkfs.btrfs", "-q", "-f", "--mixed", image})) {
        whyNot_ = "mkfs.btrfs (btrfs-progs) is not installed or failed";
        return;
      }
      if (!Run({"mount", "-t", "btrfs", "-o", "loop", image, mountPoint_})) {
        whyNot_ = "cannot mount a btrfs image on a loop device (no loop device, or no btrfs)";
        return;
      }
    }
    mounted_ = true;
  }

  ~SmallFileSystem() {
    if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
  }

  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }
  const std::string& path() const { return mountPoint_; }
  std::string join(const std::string& name) const { return mountPoint_ + "/" + name; }

  // Takes every free block with one file, until the file system refuses
  // a block even after what it had reserved is settled (a sync between the
  // rounds); true when it refused with ENOSPC.
  bool Fill() {
    const std::string filler = join(".filler");
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    static const std::vector<char> kChunk(65536, 'f');
    bool refused = false;
    for (size_t chunk : {size_t{65536}, size_t{4096}, size_t{512}, size_t{1}}) {
      for (int round = 0; round < 4; ++round) {
        bool wrote = false;
        for (;;) {
          const ssize_t n = ::write(fd, kChunk.data(), chunk);
          if (n > 0) {
            wrote = true;
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          refused = n < 0 && errno == ENOSPC;
          break;
        }
        fsync(fd);
        syncfs(fd);
        if (!wrote) break;
      }
    }
    ::close(fd);
    return refused;
  }

  // Gives the filler's blocks back (settled, so that the next write finds
  // them).
  void Free() {
    unlink(join(".filler").c_str());
    const int fd = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      syncfs(fd);
      ::close(fd);
    }
  }

 private:
  // Runs a program found on PATH (or in the system directories), its output
  // dropped; true when it exited with 0.
  static bool Run(const std::vector<std::string>& argv) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      const std::string inSbin = "/usr/sbin/" + argv[0];
      execv(inSbin.c_str(), args.data());
      _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir dir_;
  std::string mountPoint_;
  std::string whyNot_;
  bool mounted_ = false;
};

// Replaces the file at `path` by a copy of it that leaves every page of
// zeros out, as `cp --sparse=always` does: those pages become holes, which
// take a block from the file system only when something is stored into
// them. False, with *error set, when it could not.
inline bool MakeSparseCopy(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string copy = path + ".sparse";
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!in.is_open() || fd < 0) {
    *error = "cannot copy " + path + ": " + strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  bool ok = ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  for (size_t at = 0; ok && at < bytes.size(); at += page) {
    const size_t n = std::min(page, bytes.size() - at);
    const bool zero = std::all_of(bytes.begin() + at, bytes.begin() + at + n, [](char b) { return b == 0; });
    ok = zero || pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  ok = ::close(fd) == 0 && ok && rename(copy.c_str(), path.c_str()) == 0;
  if (!ok) *error = "cannot copy " + path + " sparse: " + strerror(errno);
  return ok;
}

// Whether the page holding byte `offset` of the file is a hole.
inline bool IsHole(const std::string& path, uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const off_t pageStart = static_cast<off_t>(offset - offset % page);
  const off_t data = lseek(fd, pageStart, SEEK_DATA);
  const bool noData = data < 0 && errno == ENXIO;
  ::close(fd);
  return noData || data > pageStart;
}

}  // namespace qrktest

#endif  // QRK_TESTS_SUPPORT_SMALL_FS_H_
