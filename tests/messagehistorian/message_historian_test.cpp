// The message historian engine against a real message file in a temporary
// directory: start and stop, the cache and its write-out, the configuration
// and the categories and attributes it answers in new[] arrays.
//
// Error reports are caught by a recording _QRVSetError linked into this
// program in place of the common library's; on Windows they are read back
// from that library's error log. The new[] arrays are told from other
// memory by a counting operator new[] of this program's, which the engine's
// calls reach on Linux only (a Windows DLL keeps its own).
#include <gtest/gtest.h>

#include <sys/stat.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QRKHDAMessageHistorian.h"
#include "QRVCommon.h"
#include "msg_test_files.h"
#include "windows_skip.h"
#if !defined(_WIN32)
#include "small_fs.h"
#endif

namespace {

struct ErrorReport {
  DWORD id;
  std::string source;
  int line;
  HRESULT code;
  std::string text;
};

#if defined(_WIN32)

std::vector<ErrorReport> TakeReports() {
  static const qrktest::TempDir logDir("qrverr");
  static std::streamoff taken = 0;
  static const bool logDirSet = setenv("QRV_LOG_DIR", logDir.path().c_str(), 1) == 0;
  EXPECT_TRUE(logDirSet);
  static const std::regex kLine(R"(^\S+ tid=\d+ error=(\d+) code=0x([0-9A-F]{8}) (.*?):(-?\d+) (.*)$)");
  std::vector<ErrorReport> out;
  std::ifstream in(logDir.path() + "/qrverror.log", std::ios::binary);
  if (!in) return out;
  in.seekg(taken);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "not an error log line: " << line;
      continue;
    }
    out.push_back({static_cast<DWORD>(std::stoul(m[1].str())), m[3].str(), std::stoi(m[4].str()),
                   static_cast<HRESULT>(std::stoul(m[2].str(), nullptr, 16)), m[5].str()});
  }
  in.clear();
  in.seekg(0, std::ios::end);
  taken = in.tellg();
  return out;
}

bool TracksNewArrays() { return false; }
bool AllocatedByNewArray(const void*) { return true; }

}  // namespace

#else

std::mutex g_reportMutex;
std::vector<ErrorReport> g_reports;

std::vector<ErrorReport> TakeReports() {
  std::lock_guard<std::mutex> lock(g_reportMutex);
  std::vector<ErrorReport> out;
  out.swap(g_reports);
  return out;
}

// Blocks handed out by operator new[] and not yet released by delete[].
std::mutex g_arrayMutex;
std::set<const void*>& LiveArrays() {
  static auto* arrays = new std::set<const void*>;
  return *arrays;
}
thread_local bool t_inTracker = false;

bool TracksNewArrays() { return true; }
bool AllocatedByNewArray(const void* p) {
  std::lock_guard<std::mutex> lock(g_arrayMutex);
  return LiveArrays().count(p) != 0;
}

}  // namespace

extern "C" void _QRVSetError(DWORD errorId, const char* source, int line, HRESULT code, const char* text) {
  std::lock_guard<std::mutex> lock(g_reportMutex);
  g_reports.push_back({errorId, source ? source : "", line, code, text ? text : ""});
}

void* operator new[](size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (!t_inTracker) {
    t_inTracker = true;
    {
      std::lock_guard<std::mutex> lock(g_arrayMutex);
      LiveArrays().insert(p);
    }
    t_inTracker = false;
  }
  return p;
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete[](void* p) noexcept {
  if (p == nullptr) return;
  if (!t_inTracker) {
    t_inTracker = true;
    {
      std::lock_guard<std::mutex> lock(g_arrayMutex);
      LiveArrays().erase(p);
    }
    t_inTracker = false;
  }
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept { operator delete[](p); }

#endif

namespace {

using msgtest::AllOnes;
using msgtest::FileTimeOfSeconds;
using msgtest::Msg;
using msgtest::Text;
using qrktest::W;

constexpr HRESULT kNotStarted = QRKHDA_MSG_E_NOT_STARTED;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every message of the file, oldest first; what a read without a cache
// flush sees.
std::vector<Msg> FileMessages(const std::string& base) {
  CQRVSMsgFileAccess f;
  EXPECT_EQ(f.CreateOpen(base.c_str(), kQRVSGenericRead, kQRVSOpenExisting), S_OK);
  HRESULT code;
  return msgtest::ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 100000, kQRVSMsgKindCurrent, 0, code);
}

class MessageHistorian : public ::testing::Test {
 protected:
  void SetUp() override { TakeReports(); }
  void TearDown() override {
    QRKHDAMessageHistorianStop();
    TakeReports();
  }
  HRESULT Start(const std::string& config) {
    WriteText(dir.join("Message.conf"), config);
    return QRKHDAMessageHistorianStart(dir.path().c_str());
  }
  std::string MessageFile() const { return dir.join("Message/Messages.dat"); }

  qrktest::TempDir dir;
};

constexpr const char* kSmallConfig =
    "records 64\n"
    "textbytes 262144\n"
    "cache 4\n"
    "category 5 \"Process alarm\"\n"
    "attribute 5 7 I4 \"Tank number\"\n"
    "attribute 5 9 R8 Level\n"
    "category 6 Operator\n";

TEST_F(MessageHistorian, StartMakesTheMessageFileWithTheConfiguredShape) {
  EXPECT_EQ(QRKHDAMessageHistorianStart(nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDAMessageHistorianStart(""), E_INVALIDARG);
  ASSERT_EQ(Start(kSmallConfig), S_OK);
  EXPECT_EQ(std::filesystem::file_size(MessageFile()), 64u + 64 * 32 + 262144);
  EXPECT_TRUE(FileMessages(dir.path()).empty());
  EXPECT_TRUE(TakeReports().empty());
  // A restart with another shape keeps the file as it is.
  ASSERT_EQ(Start("records 128\n"), S_OK);
  EXPECT_EQ(std::filesystem::file_size(MessageFile()), 64u + 64 * 32 + 262144);
}

TEST_F(MessageHistorian, NoConfigurationMeansNoCategoriesAndTheDefaultShape) {
  ASSERT_EQ(QRKHDAMessageHistorianStart((dir.path() + "/").c_str()), S_OK);
  EXPECT_EQ(std::filesystem::file_size(MessageFile()),
            64u + 32ull * kQRVSMsgDefaultEntries + kQRVSMsgDefaultTextAreaSize);
  DWORD count = 99;
  DWORD* ids = nullptr;
  WCHAR** texts = nullptr;
  ASSERT_EQ(QRKHDAGetMessageCategories(&count, &ids, &texts), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(ids, nullptr) << "an array of no entries, still from new[]";
  EXPECT_NE(texts, nullptr);
  EXPECT_TRUE(AllocatedByNewArray(ids));
  EXPECT_TRUE(AllocatedByNewArray(texts));
  delete[] ids;
  delete[] texts;
  EXPECT_EQ(QRKHDAPutMessage(10, 5, 192, W(u"x").c_str()), E_INVALIDARG) << "category 5 is not configured";
}

TEST_F(MessageHistorian, StartFailsAndStaysStoppedOnFilesItCannotUse) {
  // A configuration that cannot be read: a directory in its place.
  ASSERT_TRUE(std::filesystem::create_directory(dir.join("Message.conf")));
  EXPECT_TRUE(FAILED(QRKHDAMessageHistorianStart(dir.path().c_str())));
  EXPECT_EQ(QRKHDAPutMessage(10, 5, 192, W(u"x").c_str()), kNotStarted);
  std::filesystem::remove(dir.join("Message.conf"));

  // A message file that does not hold together.
  std::filesystem::create_directories(dir.join("Message"));
  WriteText(MessageFile(), "not a message file");
  EXPECT_EQ(Start(kSmallConfig), kQRVSBadFormat);
  EXPECT_EQ(QRKHDAPutMessage(10, 5, 192, W(u"x").c_str()), kNotStarted);
  DWORD count = 0;
  DWORD* ids = nullptr;
  WCHAR** texts = nullptr;
  EXPECT_EQ(QRKHDAGetMessageCategories(&count, &ids, &texts), kNotStarted);
  EXPECT_EQ(ids, nullptr);
}

TEST_F(MessageHistorian, BadConfigurationLinesAreReportedAndSkipped) {
  ASSERT_EQ(Start("category 5 Alarm\n"
                  "category 0 Zero\n"
                  "attribute 7 1 I4 NoSuchCategory\n"
                  "cache 2\n"),
            S_FALSE);
  const std::vector<ErrorReport> reports = TakeReports();
  ASSERT_EQ(reports.size(), 2u);
  for (const ErrorReport& r : reports) {
    EXPECT_EQ(r.id, 0x004A0001u);
    EXPECT_EQ(r.code, E_INVALIDARG);
    EXPECT_NE(r.source.find("Message.conf"), std::string::npos) << r.source;
  }
  EXPECT_EQ(reports[0].line, 2);
  EXPECT_EQ(reports[1].line, 3);
  DWORD count = 0;
  DWORD* ids = nullptr;
  WCHAR** texts = nullptr;
  ASSERT_EQ(QRKHDAGetMessageCategories(&count, &ids, &texts), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 5u);
  delete[] texts[0];
  delete[] texts;
  delete[] ids;
}

TEST_F(MessageHistorian, CacheIsWrittenOnFlushNotBefore) {
  ASSERT_EQ(Start("cache 100\ncategory 5 Alarm\ncategory 6 Operator\n"), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheFlush(), S_OK) << "nothing cached";
  ASSERT_EQ(QRKHDAPutMessage(100, 5, 192, W(u"first").c_str()), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(90, 6, 0, W(u"second").c_str()), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(110, 5, 64, W(u"").c_str()), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 3u);
  EXPECT_TRUE(FileMessages(dir.path()).empty()) << "cached, not yet in the file";
  ASSERT_EQ(QRKHDAMsgCacheFlush(), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 0u);
  EXPECT_EQ(FileMessages(dir.path()),
            (std::vector<Msg>{{90, 0, W(u"second")}, {100, 192, W(u"first")}, {110, 64, Text()}}));
  // Category and text as stored.
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(dir.path().c_str(), kQRVSGenericRead, kQRVSOpenExisting), S_OK);
  ASSERT_EQ(f.SetTimeRange(FileTimeOfSeconds(90), FileTimeOfSeconds(90), TRUE), S_OK);
  tagQRVSMsgFileDataRec rec{};
  BSTR text = nullptr;
  ASSERT_EQ(f.ReadMessage(kQRVSMsgKindCurrent, &rec, &text), S_OK);
  EXPECT_EQ(rec.msgCategory, 6u);
  SysFreeString(text);
}

TEST_F(MessageHistorian, FullCacheIsWrittenOutBeforeTheNextMessage) {
  ASSERT_EQ(Start(kSmallConfig), S_OK);  // cache 4
  for (int i = 0; i < 4; ++i) ASSERT_EQ(QRKHDAPutMessage(10 + i, 5, 0, W(u"m").c_str()), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 4u);
  EXPECT_TRUE(FileMessages(dir.path()).empty());
  ASSERT_EQ(QRKHDAPutMessage(20, 5, 0, W(u"fifth").c_str()), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 1u);
  EXPECT_EQ(FileMessages(dir.path()).size(), 4u);
}

// A file that cannot be written keeps the messages cached; they are written
// once it can be.
TEST_F(MessageHistorian, FailedWriteOutKeepsTheMessagesInOrder) {
  ASSERT_EQ(Start(kSmallConfig), S_OK);
  const auto good = msgtest::ReadBytes(MessageFile());
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"a").c_str()), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"b").c_str()), S_OK);
  WriteText(MessageFile(), "spoiled");
  EXPECT_EQ(QRKHDAMsgCacheFlush(), kQRVSBadFormat);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 2u);
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"c").c_str()), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"d").c_str()), S_OK);
  EXPECT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"e").c_str()), S_FALSE) << "taken, but the write-out failed";
  EXPECT_EQ(QRKHDAMsgCacheCount(), 5u);
  msgtest::WriteBytes(MessageFile(), good);
  ASSERT_EQ(QRKHDAMsgCacheFlush(), S_OK);
  Text all;
  for (const Msg& m : FileMessages(dir.path())) all += m.text;
  EXPECT_EQ(all, W(u"abcde"));
}

#if !defined(_WIN32)
// Messages that come in while a write-out waits for the file stay behind
// those it could not write.
TEST_F(MessageHistorian, MessagesPutDuringAFailedWriteOutStayBehindIt) {
  ASSERT_EQ(Start(kSmallConfig), S_OK);
  const auto good = msgtest::ReadBytes(MessageFile());
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"a").c_str()), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"b").c_str()), S_OK);
  // Another writer holds the file: the write-out waits for it.
  const int fd = ::open(MessageFile().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  HRESULT flushed = S_OK;
  std::thread writer([&] { flushed = QRKHDAMsgCacheFlush(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"c").c_str()), S_OK) << "intake goes on meanwhile";
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"d").c_str()), S_OK);
  // The other writer spoils the file before it lets go.
  ASSERT_EQ(ftruncate(fd, 10), 0);
  ASSERT_EQ(flock(fd, LOCK_UN), 0);
  ::close(fd);
  writer.join();
  EXPECT_EQ(flushed, kQRVSBadFormat);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 4u);
  msgtest::WriteBytes(MessageFile(), good);
  ASSERT_EQ(QRKHDAMsgCacheFlush(), S_OK);
  Text all;  // one time: the file gives them in write order
  for (const Msg& m : FileMessages(dir.path())) all += m.text;
  EXPECT_EQ(all, W(u"abcd"));
}
#endif

#if !defined(_WIN32)
// A write-out that meets a full disk (a sparse copy of the file on a full
// tmpfs, the next text running into a hole) publishes none of the messages
// it could not write and keeps them cached; once there is room the next
// write-out writes each of them once (before, the one that met the disk
// was in the file with NULs for the rest of its text, and was written again).
TEST_F(MessageHistorian, AWriteOutThatMeetsAFullDiskWritesEachMessageOnceThereIsRoom) {
  qrktest::SmallFileSystem fs(qrktest::SmallFileSystem::kTmpfs, 1 << 20);
  if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
  WriteText(fs.join("Message.conf"), kSmallConfig);
  ASSERT_EQ(QRKHDAMessageHistorianStart(fs.path().c_str()), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(9, 6, 0, W(u"first").c_str()), S_OK);
  ASSERT_EQ(QRKHDAMsgCacheFlush(), S_OK);
  const std::vector<Msg> before = FileMessages(fs.path());
  ASSERT_EQ(before.size(), 1u);
  const std::string file = fs.join("Message/Messages.dat");
  std::string error;
  ASSERT_TRUE(qrktest::MakeSparseCopy(file, &error)) << error;
  const Text longText(3000, u'a');
  const uint64_t textArea = 64 + 64 * 32;
  ASSERT_FALSE(qrktest::IsHole(file, textArea + 10)) << "the premise: the text starts in a written page";
  ASSERT_TRUE(qrktest::IsHole(file, textArea + 10 + 2 * longText.size())) << "and runs into a hole";
  ASSERT_TRUE(fs.Fill());

  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, longText.c_str()), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(11, 5, 0, W(u"b").c_str()), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheFlush(), kQRVSWriteFault);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 2u);

  fs.Free();
  EXPECT_EQ(FileMessages(fs.path()), before) << "nothing of the failed write-out is in the file";
  ASSERT_EQ(QRKHDAMsgCacheFlush(), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 0u);
  std::vector<Msg> expected = before;
  expected.push_back({10, 0, longText});
  expected.push_back({11, 0, W(u"b")});
  EXPECT_EQ(FileMessages(fs.path()), expected);
  EXPECT_EQ(QRKHDAMessageHistorianStop(), S_OK);  // before the file system goes
}
#endif

TEST_F(MessageHistorian, StopWritesOutAndRefusesLaterMessages) {
  ASSERT_EQ(Start(kSmallConfig), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"kept").c_str()), S_OK);
  EXPECT_EQ(QRKHDAMessageHistorianStop(), S_OK);
  EXPECT_EQ(FileMessages(dir.path()).size(), 1u);
  EXPECT_EQ(QRKHDAPutMessage(11, 5, 0, W(u"late").c_str()), kNotStarted);
  EXPECT_EQ(QRKHDAMsgCacheFlush(), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 0u);
  EXPECT_EQ(QRKHDAMessageHistorianStop(), S_OK) << "a stop while stopped";

  // Messages that cannot be written at the stop are reported and dropped.
  ASSERT_EQ(Start(kSmallConfig), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(12, 5, 0, W(u"lost").c_str()), S_OK);
  TakeReports();
  WriteText(MessageFile(), "spoiled");
  EXPECT_EQ(QRKHDAMessageHistorianStop(), kQRVSBadFormat);
  const auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, 0x004A0002u);
  EXPECT_EQ(reports[0].code, kQRVSBadFormat);
}

TEST_F(MessageHistorian, RestartWritesOutToTheOldStoreFirst) {
  qrktest::TempDir other;
  ASSERT_EQ(Start(kSmallConfig), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(10, 5, 0, W(u"old store").c_str()), S_OK);
  WriteText(other.join("Message.conf"), "category 8 Other\n");
  ASSERT_EQ(QRKHDAMessageHistorianStart(other.path().c_str()), S_OK);
  EXPECT_EQ(FileMessages(dir.path()).size(), 1u);
  EXPECT_EQ(QRKHDAPutMessage(11, 5, 0, W(u"x").c_str()), E_INVALIDARG) << "the new configuration counts";
  ASSERT_EQ(QRKHDAPutMessage(11, 8, 0, W(u"new store").c_str()), S_OK);
  ASSERT_EQ(QRKHDAMsgCacheFlush(), S_OK);
  EXPECT_EQ(FileMessages(other.path()), (std::vector<Msg>{{11, 0, W(u"new store")}}));
  EXPECT_EQ(QRKHDAMessageHistorianStop(), S_OK);
}

TEST_F(MessageHistorian, PutRefusals) {
  ASSERT_EQ(Start(kSmallConfig), S_OK);
  EXPECT_EQ(QRKHDAPutMessage(10, 5, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDAPutMessage(10, 0, 0, W(u"x").c_str()), E_INVALIDARG);
  EXPECT_EQ(QRKHDAPutMessage(10, 7, 0, W(u"x").c_str()), E_INVALIDARG);
  const Text longest(kQRVSMsgMaxTextLength, u'x');
  const Text tooLong(kQRVSMsgMaxTextLength + 1, u'x');
  EXPECT_EQ(QRKHDAPutMessage(10, 5, 0, tooLong.c_str()), E_INVALIDARG);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 0u);
  EXPECT_EQ(QRKHDAPutMessage(10, 5, 0, longest.c_str()), S_OK);
  ASSERT_EQ(QRKHDAMsgCacheFlush(), S_OK);
  const auto stored = FileMessages(dir.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, longest);
}

TEST_F(MessageHistorian, CategoriesAndAttributesInNewArrays) {
  ASSERT_EQ(Start(kSmallConfig), S_OK);
  if (!TracksNewArrays()) std::printf("Windows: the engine's new[] cannot be told from this program's\n");
  DWORD count = 0;
  DWORD* ids = nullptr;
  WCHAR** texts = nullptr;
  ASSERT_EQ(QRKHDAGetMessageCategories(&count, &ids, &texts), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 5u);
  EXPECT_EQ(ids[1], 6u);
  EXPECT_EQ(Text(texts[0]), W(u"Process alarm"));
  EXPECT_EQ(Text(texts[1]), W(u"Operator"));
  EXPECT_TRUE(AllocatedByNewArray(ids));
  EXPECT_TRUE(AllocatedByNewArray(texts));
  EXPECT_TRUE(AllocatedByNewArray(texts[0]));
  EXPECT_TRUE(AllocatedByNewArray(texts[1]));
  for (DWORD i = 0; i < count; ++i) delete[] texts[i];
  delete[] texts;
  delete[] ids;

  VARTYPE* types = nullptr;
  ASSERT_EQ(QRKHDAGetMessageAttributes(5, &count, &ids, &texts, &types), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(ids[1], 9u);
  EXPECT_EQ(types[0], VT_I4);
  EXPECT_EQ(types[1], VT_R8);
  EXPECT_EQ(Text(texts[0]), W(u"Tank number"));
  EXPECT_EQ(Text(texts[1]), W(u"Level"));
  EXPECT_TRUE(AllocatedByNewArray(types));
  EXPECT_TRUE(AllocatedByNewArray(texts[1]));
  for (DWORD i = 0; i < count; ++i) delete[] texts[i];
  delete[] texts;
  delete[] ids;
  delete[] types;

  // A category without attributes: arrays of no entries.
  ASSERT_EQ(QRKHDAGetMessageAttributes(6, &count, &ids, &texts, &types), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(AllocatedByNewArray(ids));
  EXPECT_TRUE(AllocatedByNewArray(types));
  delete[] ids;
  delete[] texts;
  delete[] types;

  // Refusals leave the outputs as they were.
  DWORD keepCount = 77;
  DWORD* keepIds = reinterpret_cast<DWORD*>(0x10);
  WCHAR** keepTexts = reinterpret_cast<WCHAR**>(0x20);
  VARTYPE* keepTypes = reinterpret_cast<VARTYPE*>(0x30);
  EXPECT_EQ(QRKHDAGetMessageAttributes(99, &keepCount, &keepIds, &keepTexts, &keepTypes), E_INVALIDARG);
  EXPECT_EQ(QRKHDAGetMessageAttributes(5, nullptr, &keepIds, &keepTexts, &keepTypes), E_INVALIDARG);
  EXPECT_EQ(QRKHDAGetMessageCategories(&keepCount, nullptr, &keepTexts), E_INVALIDARG);
  EXPECT_EQ(keepCount, 77u);
  EXPECT_EQ(keepIds, reinterpret_cast<DWORD*>(0x10));
  EXPECT_EQ(keepTexts, reinterpret_cast<WCHAR**>(0x20));
  EXPECT_EQ(keepTypes, reinterpret_cast<VARTYPE*>(0x30));
  ASSERT_EQ(QRKHDAMessageHistorianStop(), S_OK);
  EXPECT_EQ(QRKHDAGetMessageAttributes(5, &keepCount, &keepIds, &keepTexts, &keepTypes), kNotStarted);
  EXPECT_EQ(keepCount, 77u);
}

// Intake from several threads while others flush: every message reaches
// the file once, each thread's in the order it put them.
TEST_F(MessageHistorian, ConcurrentIntakeAndFlushesLoseNothing) {
  ASSERT_EQ(Start("records 20000\ntextbytes 1048576\ncache 50\ncategory 5 Alarm\n"), S_OK);
  constexpr int kThreads = 4;
  constexpr int kEach = 1500;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failed] {
      for (int i = 0; i < kEach; ++i) {
        const Text text = W(std::u16string(1, static_cast<char16_t>(u'A' + t)));
        // The quality carries the sequence number of the thread's message.
        if (QRKHDAPutMessage(1000, 5, static_cast<DWORD>(i), text.c_str()) != S_OK) failed = true;
        if (i % 100 == 0 && QRKHDAMsgCacheFlush() != S_OK) failed = true;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  ASSERT_EQ(QRKHDAMsgCacheFlush(), S_OK);
  const auto stored = FileMessages(dir.path());
  ASSERT_EQ(stored.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<DWORD> next(kThreads, 0);
  for (const Msg& m : stored) {
    const int t = static_cast<int>(m.text[0] - u'A');
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(m.quality, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
}

}  // namespace
