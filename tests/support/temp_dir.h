// A temporary directory for one test: created empty under $TMPDIR (or /tmp;
// on Windows $TMPDIR, $TEMP or $TMP), or under a directory the test names,
// removed with everything in it when the object goes away.
//
//   qrktest::TempDir dir;
//   std::string file = dir.path() + "/data.bin";   // or dir.join("data.bin")
//   qrktest::TempDir onTmpfs("views", "/dev/shm");
//
// Removal does not follow symbolic links and also clears entries below
// directories whose write permission a test has taken away. Only the process
// that created the directory removes it: a forked child that runs its
// destructors leaves its parent's directory alone.
#ifndef QRK_TESTS_SUPPORT_TEMP_DIR_H_
#define QRK_TESTS_SUPPORT_TEMP_DIR_H_

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace qrktest {

class TempDir {
 public:
  // prefix starts the directory's name; it must not contain '/'.
  explicit TempDir(const std::string& prefix = "qrktest") : TempDir(prefix, DefaultRoot()) {}

  // A directory below `root` (an existing directory) instead.
  TempDir(const std::string& prefix, std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string name = root + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    }
    path_ = buffer.data();
    owner_ = getpid();
  }

  ~TempDir() { Remove(); }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), owner_(other.owner_) {
    other.path_.clear();
  }
  TempDir& operator=(TempDir&& other) noexcept {
    if (this != &other) {
      Remove();
      path_ = std::move(other.path_);
      owner_ = other.owner_;
      other.path_.clear();
    }
    return *this;
  }

  // The directory's absolute path, without a trailing '/'.
  const std::string& path() const { return path_; }

  // path() + "/" + name.
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  // $TMPDIR, else the system's temporary directory.
  static std::string DefaultRoot() {
    const char* base = getenv("TMPDIR");
#if defined(_WIN32)
    // Windows: $TMPDIR, else the system's temporary folder ($TEMP, $TMP);
    // mkdtemp is the Windows form in qrk_posix_win32.h.
    if (base == nullptr || base[0] == '\0') base = getenv("TEMP");
    if (base == nullptr || base[0] == '\0') base = getenv("TMP");
    std::string root = (base != nullptr && base[0] != '\0') ? base : ".";
    root = std::filesystem::absolute(root).string();
    while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
#else
    std::string root = (base != nullptr && base[0] != '\0') ? base : "/tmp";
    if (root.front() != '/') root = std::filesystem::absolute(root).string();
#endif
    return root;
  }

  void Remove() noexcept {
    if (path_.empty() || getpid() != owner_) return;
    namespace fs = std::filesystem;
    std::error_code error;
    fs::remove_all(path_, error);
    if (error) {
      // Give every directory below back its owner permissions, then retry.
      fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
      for (fs::recursive_directory_iterator it(
               path_, fs::directory_options::skip_permission_denied, error), end;
           !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
        error.clear();
      }
      fs::remove_all(path_, error);
    }
    path_.clear();
  }

  std::string path_;
  pid_t owner_ = 0;
};

}  // namespace qrktest

#endif  // QRK_TESTS_SUPPORT_TEMP_DIR_H_
