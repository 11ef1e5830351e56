// Every entry below a directory with what it holds, to show that a test
// left a tree as it found it:
//
//   const qrktest::TreeSnapshot before = qrktest::SnapshotOf(dir);
//   ...
//   EXPECT_EQ(qrktest::ChangedEntries(before, qrktest::SnapshotOf(dir)), "");
//
// Files are kept with their bytes, directories and links by kind (a link
// is not followed), so a write, a new entry or a removed one all show.
#ifndef QRK_TESTS_SUPPORT_TREE_SNAPSHOT_H_
#define QRK_TESTS_SUPPORT_TREE_SNAPSHOT_H_

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qrktest {

using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot SnapshotOf(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  TreeSnapshot out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), dir).generic_string();
    if (it->is_symlink()) {
      out[name] = "link to " + fs::read_symlink(it->path()).generic_string();
    } else if (it->is_directory()) {
      out[name] = "directory";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out[name] = bytes.str();
    }
  }
  return out;
}

// The names that differ between two snapshots, one per line ("" when none).
inline std::string ChangedEntries(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::string out;
  for (const auto& [name, content] : before) {
    const auto now = after.find(name);
    if (now == after.end()) {
      out += name + ": removed\n";
    } else if (now->second != content) {
      out += name + ": changed\n";
    }
  }
  for (const auto& entry : after) {
    if (before.count(entry.first) == 0) out += entry.first + ": added\n";
  }
  return out;
}

}  // namespace qrktest

#endif  // QRK_TESTS_SUPPORT_TREE_SNAPSHOT_H_
