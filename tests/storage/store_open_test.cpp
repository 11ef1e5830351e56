// Where a store path enters the store (QRVSOpenStoreFile,
// QRVSOpenStoreDirectory, QRVSCreateFileWithHead): the base path is
// followed, whatever it is named, and nothing below it is. Base paths that
// are links named like the store's own areas and directories show that
// every path the store builds is split at its base path and nowhere else:
// a split one component too deep would follow a link the store owns, one
// too shallow would refuse the base path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QRVSMsgFileAccess.h"
#include "QRVSvrCmn.h"
#include "temp_dir.h"
#include "windows_skip.h"

namespace {

namespace fs = std::filesystem;

constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);

// The store's files below a base path, as the libraries build them.
std::vector<std::string> StoreFiles(const std::string& base) {
  char trend[MAX_PATH], annotation[MAX_PATH], message[MAX_PATH];
  EXPECT_EQ(QRVSGetTrFilePath(base.c_str(), 1, 1, "ITEM", trend), 0);
  EXPECT_EQ(QRVSGetTrFilePath(base.c_str(), 1, 2, "ITEM", annotation), 0);
  EXPECT_EQ(QRVSGetMsgFilePath(base.c_str(), message), 0);
  return {trend, annotation, base + "/Close/Hour/ITEM", base + "/Close/Month/ITEM", message};
}

HRESULT OpenFile(const std::string& path) {
  int fd = -1;
  const HRESULT hr = QRVSOpenStoreFile(path.c_str(), O_RDONLY, 0, &fd);
  if (fd >= 0) close(fd);
  return hr;
}

bool DirectoryOpens(const std::string& path) {
  void* dir = QRVSOpenStoreDirectory(path.c_str());
  if (dir == nullptr) return false;
  QRKCloseDirectory(dir);
  return true;
}

TEST(StoreOpen, ABasePathNamedLikeTheStoreIsFollowedAndNothingBelowIt) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege there");
  const uint8_t head[8] = {'h', 'e', 'a', 'd'};
  for (const char* name : {"store", "Trend", "Annotation", "Close", "Message", "Trend/Period0001", "Close/Hour",
                           "Message/Messages.dat"}) {
    SCOPED_TRACE(name);
    qrktest::TempDir dir;
    // The base path is a link of that name to the real store.
    const fs::path real = fs::path(dir.path()) / "real";
    const fs::path base = fs::path(dir.path()) / "links" / name;
    fs::create_directories(real);
    fs::create_directories(base.parent_path());
    fs::create_directory_symlink(real, base);

    // Made through the link, missing directories below it too, and opened.
    for (const std::string& file : StoreFiles(base.string())) {
      SCOPED_TRACE(file);
      EXPECT_EQ(OpenFile(file), kPathNotFound);  // its directory is not there yet
      ASSERT_EQ(QRVSCreateFileWithHead(file.c_str(), head, sizeof head, 64), S_OK);
      EXPECT_EQ(OpenFile(file), S_OK);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real / fs::relative(file, base))));
    }
    for (const char* directory : {"Trend", "Trend/Period0001", "Annotation/Period0001", "Close", "Close/Hour",
                                  "Message"}) {
      EXPECT_TRUE(DirectoryOpens(base.string() + "/" + directory)) << directory;
    }

    // Each area root moved out of the store and a link put in its place:
    // every file below it is refused and none is made behind it.
    for (const char* area : {"Trend", "Annotation", "Close", "Message"}) {
      SCOPED_TRACE(area);
      const fs::path moved = fs::path(dir.path()) / (std::string("moved-") + area);
      fs::rename(real / area, moved);
      fs::create_directory_symlink(moved, real / area);
      for (const std::string& file : StoreFiles(base.string())) {
        if (fs::relative(file, base).begin()->string() != area) continue;
        EXPECT_EQ(OpenFile(file), kPathNotFound) << file;
        int fd = -1;
        EXPECT_EQ(QRVSOpenStoreFile((file + "-new").c_str(), O_RDWR | O_CREAT, 0644, &fd), kPathNotFound);
        EXPECT_EQ(QRVSCreateFileWithHead((file + "-made").c_str(), head, sizeof head, 64), kPathNotFound);
      }
      EXPECT_FALSE(DirectoryOpens(base.string() + "/" + area));
      fs::remove(real / area);
      fs::rename(moved, real / area);
      for (const auto& entry : fs::recursive_directory_iterator(real / area)) {
        const std::string made = entry.path().filename().string();
        EXPECT_TRUE(made.find("-new") == std::string::npos && made.find("-made") == std::string::npos) << made;
      }
    }
  }
}

// A path of no store layout: its directory is followed, its last
// component is not; a missing file and a missing directory are told apart.
TEST(StoreOpen, APathOfNoStoreLayoutRefusesOnlyALastLink) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege there");
  qrktest::TempDir dir;
  const fs::path real = fs::path(dir.path()) / "real";
  fs::create_directories(real);
  const uint8_t head[4] = {1, 2, 3, 4};
  ASSERT_EQ(QRVSCreateFileWithHead((real / "file").string().c_str(), head, sizeof head, 16), S_OK);
  fs::create_directory_symlink(real, fs::path(dir.path()) / "dirlink");
  fs::create_symlink(real / "file", real / "filelink");
  struct Case {
    std::string path;
    HRESULT code;
  } cases[] = {
      {dir.join("dirlink/file"), S_OK},
      {dir.join("real/filelink"), kPathNotFound},
      {dir.join("real/none"), kFileNotFound},
      {dir.join("none/file"), kPathNotFound},
      {"", static_cast<HRESULT>(0x80070057)},
      {std::string(MAX_PATH, 'x'), static_cast<HRESULT>(0x800700CE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OpenFile(c.path), c.code);
  }
  int fd = 7;
  EXPECT_EQ(QRVSOpenStoreFile(nullptr, O_RDONLY, 0, &fd), static_cast<HRESULT>(0x80070057));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(QRVSOpenStoreFile(dir.join("real/file").c_str(), O_RDONLY, 0, nullptr), static_cast<HRESULT>(0x80070057));
}

}  // namespace
