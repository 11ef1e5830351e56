// The shared test helper qrktest::TempDir.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <string>
#include <utility>

#include "temp_dir.h"
#include "windows_skip.h"

namespace {

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone. A name that lstat cannot reach for another reason also reads as false.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Creates an empty file, or opens one that is there without truncating it. A fatal assertion
// returns only from this helper, so the calling test is marked failed but runs on.
void Touch(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

TEST(TempDir, CreatesDistinctEmptyDirectoriesAndRemovesThemWithContents) {
  QRK_SKIP_ON_WINDOWS("POSIX modes and '/'-rooted paths");
  std::string first;
  std::string second;
  {
    qrktest::TempDir a;
    qrktest::TempDir b;
    // Copied out because the paths are checked after both objects are destroyed.
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    struct stat info;
    ASSERT_EQ(stat(first.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits that st_mode carries beside the permissions; 0700 leaves
    // group and others no access.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(first.front(), '/');
    EXPECT_NE(first.back(), '/');
    EXPECT_EQ(a.join("f"), first + "/f");

    ASSERT_EQ(mkdir(a.join("d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(a.join("d1/d2").c_str(), 0755), 0);
    // A file two levels down needs removal that goes depth first, and the dot file beside it needs
    // a listing that does not skip hidden names.
    Touch(a.join("d1/d2/file"));
    Touch(a.join(".dot"));
  }
  EXPECT_FALSE(Exists(first));
  EXPECT_FALSE(Exists(second));
}

TEST(TempDir, RemovesBelowDirectoriesWithoutPermissions) {
  std::string path;
  {
    qrktest::TempDir dir;
    path = dir.path();
    ASSERT_EQ(mkdir(dir.join("locked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.join("locked/inner").c_str(), 0755), 0);
    Touch(dir.join("locked/inner/file"));
    // Mode 0 forbids listing or entering "inner", and 0500 forbids deleting entries of "locked",
    // so removal has to win back permissions at both levels. Root is not bound by these modes.
    ASSERT_EQ(chmod(dir.join("locked/inner").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.join("locked").c_str(), 0500), 0);
  }
  EXPECT_FALSE(Exists(path));
}

TEST(TempDir, DoesNotFollowLinksOutOfTheDirectory) {
#if defined(_WIN32)
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
  qrktest::TempDir outside;
  Touch(outside.join("precious"));
  {
    qrktest::TempDir dir;
    // Removal must delete the link itself. If it descended through the link, "precious" would go
    // while its own TempDir still lives.
    ASSERT_EQ(symlink(outside.path().c_str(), dir.join("link").c_str()), 0);
  }
  EXPECT_TRUE(Exists(outside.join("precious")));
#endif
}

TEST(TempDir, HonoursTmpdirAndMovesOwnership) {
  qrktest::TempDir base;
  const char* old = getenv("TMPDIR");
  // Copied before setenv, which may change or free the string that getenv returned. Later, "old"
  // serves only to tell an unset variable from an empty one.
  const std::string saved = old != nullptr ? old : "";
  // The trailing slash must not be doubled: the path is expected to start with the base, one slash
  // and "move-".
  ASSERT_EQ(setenv("TMPDIR", (base.path() + "/").c_str(), 1), 0);
  std::string path;
  {
    qrktest::TempDir inner("move");
    path = inner.path();
    EXPECT_EQ(path.rfind(base.path() + "/move-", 0), 0u) << path;
    qrktest::TempDir taken(std::move(inner));
    EXPECT_EQ(taken.path(), path);
    // An empty path marks the moved-from object as owning nothing, so its destructor at the end of
    // the block has nothing to remove.
    EXPECT_TRUE(inner.path().empty());
    qrktest::TempDir assigned;
    const std::string replaced = assigned.path();
    // Assignment has to remove the directory held so far at once, since no object names it
    // afterwards.
    assigned = std::move(taken);
    EXPECT_FALSE(Exists(replaced));  // the directory it held is gone
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_FALSE(Exists(path));
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// A directory the test names as the root, whatever $TMPDIR says; a root that
// does not exist is refused.
TEST(TempDir, UnderARootTheTestNames) {
  qrktest::TempDir root;
  std::string path;
  {
    qrktest::TempDir inner("placed", root.path() + "/");
    path = inner.path();
    EXPECT_EQ(path.rfind(root.path() + "/placed-", 0), 0u) << path;
    // The search starts just past the separator: for a root "/t/r" of length 4 the slash is at 4
    // and the search begins at 5, so only a deeper level would be found.
    EXPECT_EQ(path.find('/', root.path().size() + 1), std::string::npos) << "directly below the root";
    Touch(inner.join("file"));
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(root.path()));
  EXPECT_THROW(qrktest::TempDir("placed", root.join("missing")), std::system_error);
}

TEST(TempDir, ForkedChildLeavesTheParentsDirectory) {
#if defined(_WIN32)
  GTEST_SKIP() << "no fork() on Windows: no child can inherit the parent's TempDir";
#else
  qrktest::TempDir dir;
  Touch(dir.join("file"));
  // After the fork both processes hold an object with the same path, but only the parent may
  // remove the directory.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    { qrktest::TempDir taken(std::move(dir)); }  // destroyed in the child
    // _exit skips static destructors and exit handlers, so the child does not run the test
    // program's own shutdown.
    _exit(0);
  }
  int status = 0;
  // Waiting first makes sure the child's destructor has run before the directory is looked for.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(Exists(dir.join("file")));
#endif
}

TEST(TempDir, RelativeTmpdirGivesAnAbsolutePath) {
  QRK_SKIP_ON_WINDOWS("absolute paths start with a drive, not '/'");
  qrktest::TempDir base;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Makes "." mean the base directory while inner is built. The old working directory was saved
  // above to return to.
  ASSERT_EQ(chdir(base.path().c_str()), 0);
  const char* old = getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(setenv("TMPDIR", ".", 1), 0);
  std::string path;
  {
    qrktest::TempDir inner;
    path = inner.path();
    // Going back while inner lives is the point of the test: a stored relative path would now name
    // another place, and both the check and the removal would use it.
    ASSERT_EQ(chdir(cwd), 0);  // the path stays valid elsewhere
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_FALSE(Exists(path));
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
