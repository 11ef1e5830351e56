// The trend historian engine against real trend files in a temporary
// directory. Error reports are caught by a recording _QRVSetError linked
// into this program in place of the common library's. On Windows the engine's
// import of _QRVSetError is bound to the common library's DLL, so there the
// reports are read back from that library's error log (qrverror.log, one
// line each) in a log directory of this program's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QRKHDAHistorian.h"
#include "QRVCommon.h"
#include "QRVSvrCmn.h"
#include "trend_test_files.h"
#include "wide.h"
#include "windows_skip.h"

namespace {

struct ErrorReport {
  DWORD id;
  std::string source;
  int line;
  HRESULT code;
  std::string text;
};

#if defined(_WIN32)

// The reports written to the error log since the last call.
std::vector<ErrorReport> TakeReports() {
  static const qrktest::TempDir logDir("qrverr");
  static std::streamoff taken = 0;
  static const bool logDirSet = setenv("QRV_LOG_DIR", logDir.path().c_str(), 1) == 0;
  EXPECT_TRUE(logDirSet);
  static const std::regex kLine(
      R"(^\S+ tid=\d+ error=(\d+) code=0x([0-9A-F]{8}) (.*?):(-?\d+) (.*)$)");
  std::vector<ErrorReport> out;
  std::ifstream in(logDir.path() + "/qrverror.log", std::ios::binary);
  if (!in) return out;
  in.seekg(taken);
  for (std::string line; std::getline(in, line);) {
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

}  // namespace

extern "C" void _QRVSetError(DWORD errorId, const char* source, int line, HRESULT code,
                             const char* text) {
  std::lock_guard<std::mutex> lock(g_reportMutex);
  g_reports.push_back({errorId, source ? source : "", line, code, text ? text : ""});
}

#endif

namespace {

using trendtest::TempDir;

constexpr HRESULT kItemNotFound = static_cast<HRESULT>(0x27216001);

std::string TrendPath(const std::string& base, DWORD period, const std::string& id) {
  char path[MAX_PATH];
  EXPECT_EQ(QRVSGetTrFilePath(base.c_str(), period, 1, id.c_str(), path), S_OK);
  return path;
}

tagQRVSTrFileHead HeadOf(const std::string& path) {
  CQRVSTrendFileAccess file;
  tagQRVSTrFileHead head{};
  EXPECT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK) << path;
  EXPECT_EQ(file.ReadFileHead(&head), S_OK);
  return head;
}

// The valid records of a trend file, oldest first.
std::vector<tagQRVSTrFileDataRecVal> RecordsOf(const std::string& path) {
  std::vector<tagQRVSTrFileDataRecVal> out;
  CQRVSTrendFileAccess file;
  EXPECT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK) << path;
  DWORD r = 0;
  if (!file.GetRecordNoforDir(0, 0, TRUE, &r, TRUE, kQRVSStatusValid)) return out;
  const DWORD first = r;
  do {
    tagQRVSTrFileDataRecVal rec{};
    EXPECT_EQ(file.ReadRecord(r, &rec), S_OK);
    out.push_back(rec);
  } while (file.GetRecordNoforDir(r, first, TRUE, &r, FALSE, kQRVSStatusValid));
  return out;
}

std::vector<qrktest::WString> ItemsOf(DWORD period) {
  DWORD count = 99;
  WCHAR** ids = nullptr;
  EXPECT_EQ(QRKOQueryTrendItems(period, &count, &ids), S_OK);
  std::vector<qrktest::WString> out;
  for (DWORD i = 0; i < count; ++i) {
    out.emplace_back(ids[i]);
    CoTaskMemFree(ids[i]);
  }
  if (count == 0) {
    EXPECT_EQ(ids, nullptr);
  }
  CoTaskMemFree(ids);
  return out;
}

std::vector<DWORD> Rates() {
  DWORD count = 99;
  DWORD* rates = nullptr;
  EXPECT_EQ(QRKOQueryTrendUpdateRates(&count, &rates), S_OK);
  std::vector<DWORD> out(rates, rates + count);
  if (count == 0) {
    EXPECT_EQ(rates, nullptr);
  }
  CoTaskMemFree(rates);
  return out;
}

// A variant of `type` with an all-zero data area.
VARIANT Blank(VARTYPE type) {
  VARIANT var;
  std::memset(&var, 0, sizeof var);
  var.vt = type;
  return var;
}

VARIANT R8(double v) {
  VARIANT var = Blank(VT_R8);
  var.dblVal = v;
  return var;
}

VARIANT I4(int32_t v) {
  VARIANT var = Blank(VT_I4);
  var.lVal = v;
  return var;
}

class Historian : public ::testing::Test {
 protected:
  void SetUp() override { TakeReports(); }
  void TearDown() override {
    QRKHDAHistorianStop();
    TakeReports();
  }
  void WriteConfig(const std::string& text, const std::string& base = "") const {
    const std::string b = base.empty() ? dir_.path() : base;
    std::filesystem::create_directories(b);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    trendtest::WriteBytes(b + "/Historian.conf", bytes);
  }
  HRESULT Start() const { return QRKHDAHistorianStart(dir_.path().c_str()); }
  std::string Path(DWORD period, const std::string& id) const {
    return TrendPath(dir_.path(), period, id);
  }
  TempDir dir_;
};

// ---- Configuration -------------------------------------------------------------

struct LineCase {
  const char* line;
  DWORD period;
  const WCHAR* id;
  const char* fileName;
  VARTYPE type;
  uint16_t valueSize;
  uint32_t recordCount;
};

const LineCase kAcceptedLines[] = {
    {"item 60 Tank.Level R8 100", 60, QRK_W("Tank.Level"), "Tank.Level", VT_R8, 8, 100},
    {"item 60 Tank.Level r8 100", 60, QRK_W("Tank.Level"), "Tank.Level", VT_R8, 8, 100},
    {"item 1 A 5 3", 1, QRK_W("A"), "A", VT_R8, 8, 3},
    {"item 3600 A I2 7", 3600, QRK_W("A"), "A", VT_I2, 2, 7},
    {"item 10 A I4 7 8", 10, QRK_W("A"), "A", VT_I4, 8, 7},
    {"item 10 A BOOL 7", 10, QRK_W("A"), "A", VT_BOOL, 2, 7},
    {"item 10 A UI1 7", 10, QRK_W("A"), "A", VT_UI1, 1, 7},
    {"item 10 A CY 7", 10, QRK_W("A"), "A", VT_CY, 8, 7},
    {"item 10 A DATE 7", 10, QRK_W("A"), "A", VT_DATE, 8, 7},
    {"item 10 A I1 7", 10, QRK_W("A"), "A", VT_I1, 1, 7},
    {"item 10 A UI2 7", 10, QRK_W("A"), "A", VT_UI2, 2, 7},
    {"item 10 A UI4 7", 10, QRK_W("A"), "A", VT_UI4, 4, 7},
    {"item 10 A I8 7", 10, QRK_W("A"), "A", VT_I8, 8, 7},
    {"item 10 A UI8 7", 10, QRK_W("A"), "A", VT_UI8, 8, 7},
    {"item 10 A R4 7", 10, QRK_W("A"), "A", VT_R4, 4, 7},
    {"item 10 S BSTR 7", 10, QRK_W("S"), "S", VT_BSTR, 16, 7},
    {"item 10 S BSTR 7 256", 10, QRK_W("S"), "S", VT_BSTR, 256, 7},
    {"item 10 S 8 7 1", 10, QRK_W("S"), "S", VT_BSTR, 1, 7},
    {"\titem  10\t\"Pump 3\"  R8 7  # comment", 10, QRK_W("Pump 3"), "Pump 3", VT_R8, 8, 7},
    {"item 10 \"say \\\"hi\\\"\" R8 7", 10, QRK_W("say \"hi\""), "say \"hi\"", VT_R8, 8, 7},
    {"item 10 A#1 R8 7", 10, QRK_W("A#1"), "A#1", VT_R8, 8, 7},
    {"item 10 A R8 7 description=\"Level # 1\" units=\"m\"", 10, QRK_W("A"), "A", VT_R8, 8, 7},
    {"item 10 A R8 7 8 units=\"\"", 10, QRK_W("A"), "A", VT_R8, 8, 7},
    {"item 10 A R8 7\r", 10, QRK_W("A"), "A", VT_R8, 8, 7},
    {"item 10 \xE6\xB8\xA9\xE5\xBA\xA6 R8 7", 10, QRK_W("\u6E29\u5EA6"), "\xE6\xB8\xA9\xE5\xBA\xA6",
     VT_R8, 8, 7},
    {"item 10 A R8 4294967295", 10, QRK_W("A"), "A", VT_R8, 8, 4294967295u},
};

const char* const kRefusedLines[] = {
    "items 10 A R8 7",
    "item 10 A R8",
    "item 0 A R8 7",
    "item 3601 A R8 7",
    "item -5 A R8 7",
    "item 1x A R8 7",
    "item 10 A FLOAT 7",
    "item 10 A 9 7",   // VT_DISPATCH
    "item 10 A 0 7",   // VT_EMPTY
    "item 10 A R8 0",
    "item 10 A R8 4294967296",
    "item 10 A R8 7 9",
    "item 10 A R8 7 4",   // smaller than the type
    "item 10 A I4 7 0",
    "item 10 S BSTR 7 0",
    "item 10 S BSTR 7 257",
    "item 10 A R8 7 8 9",
    "item 10 A R8 7 colour=\"red\"",
    "item 10 A R8 7 units=\"m\" units=\"s\"",
    "item 10 A R8 7 units=\"m",
    "item 10 \"A R8 7",
    "item 10 A\"x\" R8 7",
    "item 10 .. R8 7",
    "item 10 . R8 7",
    "item 10 \"\" R8 7",
    "item 10 ../../etc R8 7",
    "item 10 a/b R8 7",
    "item 10 a\\b R8 7",
    "item 10 C:x R8 7",
    "item 10 \"tab\there\" R8 7",
    "item 10 \xFF\xFE R8 7",     // not UTF-8
    "item 10 \xC0\xAF R8 7",     // overlong '/'
};

TEST_F(Historian, ConfigAcceptedLineTable) {
  int n = 0;
  for (const LineCase& c : kAcceptedLines) {
    SCOPED_TRACE(c.line);
#if defined(_WIN32)
    // Windows file names cannot hold '"'; other than ASCII, names are in the
    // ANSI code page, and the expectations are written for UTF-8.
    const std::string name(c.fileName);
    if (name.find('"') != std::string::npos) continue;
    if (GetACP() != 65001 && std::any_of(name.begin(), name.end(), [](char ch) { return (ch & 0x80) != 0; })) {
      continue;
    }
#endif
    // Trend files get every block when they are made: a ring of 4294967295
    // records takes its 86 GB on the disk at once, more than a test machine
    // can be asked for, so that line is left out of this run.
    if (c.recordCount > 100000000u) continue;
    const std::string base = dir_.join("case" + std::to_string(n++));
    WriteConfig(std::string("# one line\n") + c.line + "\n", base);
    ASSERT_EQ(QRKHDAHistorianStart(base.c_str()), S_OK);
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(Rates(), std::vector<DWORD>{c.period});
    EXPECT_EQ(ItemsOf(c.period), std::vector<qrktest::WString>{c.id});
    const std::string path = TrendPath(base, c.period, c.fileName);
    if (c.recordCount < 1000000) {
      const tagQRVSTrFileHead head = HeadOf(path);
      EXPECT_EQ(head.dataType, c.type);
      EXPECT_EQ(head.valueSize, c.valueSize);
      EXPECT_EQ(head.recordCount, c.recordCount);
      EXPECT_EQ(head.nextRecord, 0u);
      EXPECT_EQ(head.appendCount, 0u);
    } else {  // a large sparse file: its size tells the head's shape
      EXPECT_EQ(std::filesystem::file_size(path),
                32 + static_cast<uint64_t>(c.recordCount) * (12 + c.valueSize));
    }
    ASSERT_EQ(QRKHDAHistorianStop(), S_OK);
  }
}

TEST_F(Historian, ConfigRefusedLineTable) {
  int n = 0;
  for (const char* line : kRefusedLines) {
    SCOPED_TRACE(line);
    const std::string base = dir_.join("case" + std::to_string(n++));
    WriteConfig(std::string("# one line\n") + line + "\n", base);
    ASSERT_EQ(QRKHDAHistorianStart(base.c_str()), S_FALSE);
    const std::vector<ErrorReport> reports = TakeReports();
    EXPECT_TRUE(Rates().empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, 0x00480001u);
    EXPECT_EQ(reports[0].line, 2);
    EXPECT_EQ(reports[0].source, base + "/Historian.conf");
    EXPECT_NE(reports[0].code, S_OK);
    EXPECT_FALSE(reports[0].text.empty());
    // Nothing was created for a refused line, inside the base or outside it.
    EXPECT_FALSE(std::filesystem::exists(base + "/Trend"));
    ASSERT_EQ(QRKHDAHistorianStop(), S_OK);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.join("etc")));
}

TEST_F(Historian, ConfigWithManyLinesSkipsOnlyTheBadOnes) {
  WriteConfig(
      "\xEF\xBB\xBF# plant\r\n"
      "item 60 B R8 10\r\n"
      "item 60 A I4 10\r\n"
      "item 60 ../x R8 10\n"
      "\n"
      "   # indented comment\n"
      "item 1 A R8 10\n"
      "item 60 A R8 10\n"  // the same item and period again
      "item 10 C BSTR 10 32\n"
      "bogus\n"
      "item 10 D UI8 10");  // no final line break
  EXPECT_EQ(Start(), S_FALSE);
  const std::vector<ErrorReport> reports = TakeReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].line, 4);
  EXPECT_EQ(reports[1].line, 8);
  EXPECT_NE(reports[1].text.find("line 3"), std::string::npos) << reports[1].text;
  EXPECT_EQ(reports[2].line, 10);
  for (const ErrorReport& r : reports) EXPECT_EQ(r.id, 0x00480001u);
  EXPECT_EQ(Rates(), (std::vector<DWORD>{1, 10, 60}));
  EXPECT_EQ(ItemsOf(60), (std::vector<qrktest::WString>{QRK_W("A"), QRK_W("B")}));
  EXPECT_EQ(ItemsOf(10), (std::vector<qrktest::WString>{QRK_W("C"), QRK_W("D")}));
  EXPECT_EQ(ItemsOf(1), (std::vector<qrktest::WString>{QRK_W("A")}));
  EXPECT_EQ(HeadOf(Path(60, "A")).dataType, VT_I4);  // the first line of A/60 holds
  EXPECT_EQ(HeadOf(Path(10, "C")).valueSize, 32);
  EXPECT_FALSE(std::filesystem::exists(dir_.join("x")));
}

TEST_F(Historian, StartWithoutConfigOrBasePath) {
  EXPECT_EQ(QRKHDAHistorianStart(nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDAHistorianStart(""), E_INVALIDARG);
  EXPECT_EQ(Start(), S_OK);  // no Historian.conf: no items
  EXPECT_TRUE(Rates().empty());
  EXPECT_TRUE(TakeReports().empty());
  const VARIANT v = R8(1);
  EXPECT_EQ(QRKHDAPutValue(60, QRK_W("A"), 1, 0xC0, &v), kItemNotFound);
}

TEST_F(Historian, UnreadableConfigFailsTheStart) {
  std::filesystem::create_directories(dir_.join("Historian.conf"));
  EXPECT_TRUE(FAILED(Start()));
  EXPECT_TRUE(Rates().empty());
}

TEST_F(Historian, StartCreatesMissingFilesAndKeepsExistingOnes) {
  // An existing file of A with 5 slots and two records, though the line says 100.
  const std::string a = Path(60, "A");
  std::filesystem::create_directories(std::filesystem::path(a).parent_path());
  const std::vector<uint8_t> existing =
      trendtest::TrendBytes(2, 5, 2, VT_R8, 8, {{0x80, 0xC0, 10, {1}}, {0x80, 0xC0, 20, {2}}});
  trendtest::WriteBytes(a, existing);
  // An existing file of C whose type differs from its line.
  const std::string c = Path(60, "C");
  const std::vector<uint8_t> other = trendtest::TrendBytes(0, 4, 0, VT_I2, 2);
  trendtest::WriteBytes(c, other);

  WriteConfig("item 60 A R8 100\nitem 60 B I4 50\nitem 60 C R8 10\n");
  EXPECT_EQ(Start(), S_FALSE);  // C is skipped
  const std::vector<ErrorReport> reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].line, 3);
  EXPECT_EQ(trendtest::ReadBytes(a), existing);
  EXPECT_EQ(trendtest::ReadBytes(c), other);
  EXPECT_EQ(ItemsOf(60), (std::vector<qrktest::WString>{QRK_W("A"), QRK_W("B")}));
  const tagQRVSTrFileHead b = HeadOf(Path(60, "B"));
  EXPECT_EQ(b.recordCount, 50u);
  EXPECT_EQ(b.dataType, VT_I4);

  // Values of A go into the existing ring after its records.
  const VARIANT v = R8(3.5);
  ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), 30, 0xC0, &v), S_OK);
  ASSERT_EQ(QRKHDACacheFlush(60, QRK_W("A")), S_OK);
  const auto records = RecordsOf(a);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].recordTime, 30);
  EXPECT_EQ(HeadOf(a).appendCount, 3u);
  const VARIANT vc = R8(1);
  EXPECT_EQ(QRKHDAPutValue(60, QRK_W("C"), 1, 0xC0, &vc), kItemNotFound);
}

// ---- Values ----------------------------------------------------------------------

TEST_F(Historian, PutAndFlushWritesEveryTypeAsRecordBytes) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  WriteConfig(
      "item 5 R R8 10\n"
      "item 5 I I4 10\n"
      "item 5 W I4 10 8\n"
      "item 5 B BOOL 10\n"
      "item 5 U UI1 10\n"
      "item 5 L I8 10\n"
      "item 5 S BSTR 10 8\n");
  ASSERT_EQ(Start(), S_OK);
  struct Case {
    const WCHAR* id;
    const char* file;
    VARIANT value;
    std::vector<uint8_t> bytes;  // the value field
  };
  VARIANT b = Blank(VT_BOOL);
  b.boolVal = VARIANT_TRUE;
  VARIANT u = Blank(VT_UI1);
  u.bVal = 0xAB;
  VARIANT l = Blank(VT_I8);
  l.llVal = -2;
  VARIANT w = I4(0x01020304);
  QRKVariantData(&w)[4] = 0x55;  // the whole data area is taken for an 8-byte field
  const Case cases[] = {
      {QRK_W("R"), "R", R8(1.0), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {QRK_W("I"), "I", I4(-2), {0xFE, 0xFF, 0xFF, 0xFF}},
      {QRK_W("W"), "W", w, {4, 3, 2, 1, 0x55, 0, 0, 0}},
      {QRK_W("B"), "B", b, {0xFF, 0xFF}},
      {QRK_W("U"), "U", u, {0xAB}},
      {QRK_W("L"), "L", l, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(QRKHDAPutValue(5, c.id, 1000, 0xC0, &c.value), S_OK);
    ASSERT_EQ(QRKHDAPutValue(5, c.id, 1001, 0x40, &c.value), S_OK);
    ASSERT_EQ(QRKHDACacheFlush(5, c.id), S_OK);
    const auto records = RecordsOf(Path(5, c.file));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].status, 0x80);
    EXPECT_EQ(records[0].recordTime, 1000);
    EXPECT_EQ(records[0].quality, 0xC0u);
    EXPECT_EQ(records[1].recordTime, 1001);
    EXPECT_EQ(records[1].quality, 0x40u);
    EXPECT_EQ(std::vector<uint8_t>(records[0].value, records[0].value + records[0].valueSize),
              c.bytes);
  }

  // Strings: ANSI text, NUL-padded, cut at 8 bytes without splitting a character.
  struct StringCase {
    const WCHAR* text;  // null: a null BSTR
    std::vector<uint8_t> bytes;
  } strings[] = {
      {QRK_W("abc"), {'a', 'b', 'c', 0, 0, 0, 0, 0}},
      {QRK_W("abcdefghij"), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
      {QRK_W("abcdefg\u20AC"), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}},
      {QRK_W("ab\u00E9"), {'a', 'b', 0xC3, 0xA9, 0, 0, 0, 0}},
      {QRK_W("abcde\U0001F600"), {'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
      {QRK_W("\U0001F600\u00E9\u00E9"), {0xF0, 0x9F, 0x98, 0x80, 0xC3, 0xA9, 0xC3, 0xA9}},
      {QRK_W("\u00E9\u00E9\u00E9\u00E9\u00E9"), {0xC3, 0xA9, 0xC3, 0xA9, 0xC3, 0xA9, 0xC3, 0xA9}},
      {QRK_W(""), {0, 0, 0, 0, 0, 0, 0, 0}},
      {nullptr, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  int32_t t = 0;
  for (const StringCase& s : strings) {
    VARIANT v = Blank(VT_BSTR);
    v.bstrVal = s.text ? SysAllocString(s.text) : nullptr;
    EXPECT_EQ(QRKHDAPutValue(5, QRK_W("S"), ++t, 0xC0, &v), S_OK);
    VariantClear(&v);  // the engine keeps no reference to the caller's string
  }
  ASSERT_EQ(QRKHDACacheFlush(0, QRK_W("S")), S_OK);
  const auto records = RecordsOf(Path(5, "S"));
  ASSERT_EQ(records.size(), std::size(strings));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<uint8_t>(records[i].value, records[i].value + 8), strings[i].bytes);
  }
}

TEST_F(Historian, RefusedValuesAreNotCached) {
  const VARIANT v = R8(1);
  EXPECT_EQ(QRKHDAPutValue(60, QRK_W("A"), 1, 0xC0, &v), kItemNotFound);  // not started
  WriteConfig("item 60 A R8 10\n");
  ASSERT_EQ(Start(), S_OK);
  const VARIANT wrong = I4(1);
  EXPECT_EQ(QRKHDAPutValue(60, QRK_W("A"), 1, 0xC0, &wrong), E_INVALIDARG);
  EXPECT_EQ(QRKHDAPutValue(1, QRK_W("A"), 1, 0xC0, &v), kItemNotFound);
  EXPECT_EQ(QRKHDAPutValue(0, QRK_W("A"), 1, 0xC0, &v), kItemNotFound);
  EXPECT_EQ(QRKHDAPutValue(60, QRK_W("a"), 1, 0xC0, &v), kItemNotFound);
  EXPECT_EQ(QRKHDAPutValue(60, QRK_W("B"), 1, 0xC0, &v), kItemNotFound);
  EXPECT_EQ(QRKHDAPutValue(60, nullptr, 1, 0xC0, &v), E_INVALIDARG);
  EXPECT_EQ(QRKHDAPutValue(60, QRK_W("A"), 1, 0xC0, nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDACacheFlush(60, nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDACacheFlush(60, QRK_W("unknown")), S_OK);
  ASSERT_EQ(QRKHDACacheFlush(0, QRK_W("A")), S_OK);
  EXPECT_TRUE(RecordsOf(Path(60, "A")).empty());
}

TEST_F(Historian, FlushOfOneItemLeavesTheOthersCached) {
  WriteConfig("item 60 A R8 10\nitem 60 B R8 10\nitem 1 A R8 10\n");
  ASSERT_EQ(Start(), S_OK);
  const VARIANT v = R8(2);
  for (int t = 1; t <= 3; ++t) {
    ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), t, 0xC0, &v), S_OK);
    ASSERT_EQ(QRKHDAPutValue(60, QRK_W("B"), t, 0xC0, &v), S_OK);
    ASSERT_EQ(QRKHDAPutValue(1, QRK_W("A"), t, 0xC0, &v), S_OK);
  }
  ASSERT_EQ(QRKHDACacheFlush(60, QRK_W("A")), S_OK);
  EXPECT_EQ(RecordsOf(Path(60, "A")).size(), 3u);
  EXPECT_EQ(RecordsOf(Path(60, "B")).size(), 0u);
  EXPECT_EQ(RecordsOf(Path(1, "A")).size(), 0u);
  // Period 0: the item in every period.
  ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), 4, 0xC0, &v), S_OK);
  ASSERT_EQ(QRKHDACacheFlush(0, QRK_W("A")), S_OK);
  EXPECT_EQ(RecordsOf(Path(60, "A")).size(), 4u);
  EXPECT_EQ(RecordsOf(Path(1, "A")).size(), 3u);
  EXPECT_EQ(RecordsOf(Path(60, "B")).size(), 0u);
  // Each write-out steps the file's change counter once, whatever it
  // wrote; a file with nothing to write is not opened for writing.
  EXPECT_EQ(HeadOf(Path(60, "A")).changeCount, 2u);
  EXPECT_EQ(HeadOf(Path(1, "A")).changeCount, 1u);
  EXPECT_EQ(HeadOf(Path(60, "B")).changeCount, 0u);
  // A second flush writes nothing again.
  ASSERT_EQ(QRKHDACacheFlush(0, QRK_W("A")), S_OK);
  EXPECT_EQ(HeadOf(Path(60, "A")).appendCount, 4u);
  EXPECT_EQ(HeadOf(Path(60, "A")).changeCount, 2u);
  // The stop writes out the rest.
  ASSERT_EQ(QRKHDAHistorianStop(), S_OK);
  EXPECT_EQ(RecordsOf(Path(60, "B")).size(), 3u);
}

TEST_F(Historian, FullCacheIsWrittenOutAt1024Values) {
  WriteConfig("item 60 A I4 5000\n");
  ASSERT_EQ(Start(), S_OK);
  for (int t = 0; t < 1023; ++t) {
    const VARIANT v = I4(t);
    ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), t, 0xC0, &v), S_OK);
  }
  EXPECT_EQ(HeadOf(Path(60, "A")).appendCount, 0u);
  const VARIANT last = I4(1023);
  ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), 1023, 0xC0, &last), S_OK);
  EXPECT_EQ(HeadOf(Path(60, "A")).appendCount, 1024u);
  EXPECT_EQ(HeadOf(Path(60, "A")).changeCount, 1u) << "one write-out, one step";
  ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), 1024, 0xC0, &last), S_OK);
  EXPECT_EQ(HeadOf(Path(60, "A")).appendCount, 1024u);
  ASSERT_EQ(QRKHDACacheFlush(60, QRK_W("A")), S_OK);
  const auto records = RecordsOf(Path(60, "A"));
  ASSERT_EQ(records.size(), 1025u);
  for (int t = 0; t < 1025; ++t) ASSERT_EQ(records[t].recordTime, t);
}

TEST_F(Historian, StopWritesOutAndForgetsTheItems) {
  WriteConfig("item 60 A R8 10\nitem 10 B R8 10\n");
  ASSERT_EQ(Start(), S_OK);
  const VARIANT v = R8(7);
  ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), 1, 0xC0, &v), S_OK);
  ASSERT_EQ(QRKHDAPutValue(10, QRK_W("B"), 2, 0xC0, &v), S_OK);
  ASSERT_EQ(QRKHDAHistorianStop(), S_OK);
  EXPECT_EQ(RecordsOf(Path(60, "A")).size(), 1u);
  EXPECT_EQ(RecordsOf(Path(10, "B")).size(), 1u);
  EXPECT_EQ(QRKHDAPutValue(60, QRK_W("A"), 3, 0xC0, &v), kItemNotFound);
  EXPECT_TRUE(Rates().empty());
  EXPECT_TRUE(ItemsOf(60).empty());
  EXPECT_EQ(QRKHDACacheFlush(60, QRK_W("A")), S_OK);
  EXPECT_EQ(QRKHDAHistorianStop(), S_OK);  // stopped already
}

TEST_F(Historian, RestartWritesOutUnderTheOldBaseFirst) {
  const std::string first = dir_.join("one");
  const std::string second = dir_.join("two");
  WriteConfig("item 60 A R8 10\n", first);
  WriteConfig("item 30 Z R8 10\n", second);
  ASSERT_EQ(QRKHDAHistorianStart(first.c_str()), S_OK);
  const VARIANT v = R8(1);
  ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), 5, 0xC0, &v), S_OK);
  ASSERT_EQ(QRKHDAHistorianStart(second.c_str()), S_OK);
  EXPECT_EQ(RecordsOf(TrendPath(first, 60, "A")).size(), 1u);
  EXPECT_EQ(Rates(), std::vector<DWORD>{30});
  EXPECT_EQ(QRKHDAPutValue(60, QRK_W("A"), 6, 0xC0, &v), kItemNotFound);
  ASSERT_EQ(QRKHDAPutValue(30, QRK_W("Z"), 6, 0xC0, &v), S_OK);
  ASSERT_EQ(QRKHDACacheFlush(30, QRK_W("Z")), S_OK);
  EXPECT_EQ(RecordsOf(TrendPath(second, 30, "Z")).size(), 1u);
}

TEST_F(Historian, ValuesStayCachedWhileTheFileCannotBeWritten) {
  WriteConfig("item 60 A I4 4000\n");
  ASSERT_EQ(Start(), S_OK);
  const std::string path = Path(60, "A");
  for (int t = 0; t < 3; ++t) {
    const VARIANT v = I4(t);
    ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), t, 0xC0, &v), S_OK);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(QRKHDACacheFlush(60, QRK_W("A")), kQRVSFileNotFound);
  // A replacement of another shape is not written into either.
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_I2, 2, 4000), S_OK);
  EXPECT_EQ(QRKHDACacheFlush(0, QRK_W("A")), kQRVSBadFormat);
  EXPECT_EQ(HeadOf(path).appendCount, 0u);
  std::filesystem::remove(path);

  // The full cache cannot be written out: the values are still taken.
  TakeReports();
  for (int t = 3; t < 1030; ++t) {
    const VARIANT v = I4(t);
    ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), t, 0xC0, &v), t < 1023 ? S_OK : S_FALSE) << t;
  }
  const std::vector<ErrorReport> reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, 0x00480002u);
  EXPECT_EQ(reports[0].code, kQRVSFileNotFound);

  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_I4, 4, 4000), S_OK);
  ASSERT_EQ(QRKHDACacheFlush(60, QRK_W("A")), S_OK);
  const auto records = RecordsOf(path);
  ASSERT_EQ(records.size(), 1030u);
  for (int t = 0; t < 1030; ++t) ASSERT_EQ(records[t].recordTime, t);
}

TEST_F(Historian, QueriesRefuseNullOutputs) {
  DWORD count = 5;
  DWORD* rates = nullptr;
  WCHAR** ids = nullptr;
  EXPECT_EQ(QRKOQueryTrendUpdateRates(nullptr, &rates), E_INVALIDARG);
  EXPECT_EQ(QRKOQueryTrendUpdateRates(&count, nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKOQueryTrendItems(60, nullptr, &ids), E_INVALIDARG);
  EXPECT_EQ(QRKOQueryTrendItems(60, &count, nullptr), E_INVALIDARG);
  EXPECT_EQ(count, 5u);
  // Not started: nothing.
  EXPECT_TRUE(Rates().empty());
  EXPECT_TRUE(ItemsOf(60).empty());
  WriteConfig("item 60 A R8 10\n");
  ASSERT_EQ(Start(), S_OK);
  EXPECT_TRUE(ItemsOf(0).empty());
  EXPECT_TRUE(ItemsOf(61).empty());
}

// Threads handing in values of one item while another flushes: every value
// lands exactly once, each thread's values in the order handed in.
TEST_F(Historian, ConcurrentPutsAndFlushesLoseNothing) {
  WriteConfig("item 60 A I4 20000\n");
  ASSERT_EQ(Start(), S_OK);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([id] {
      for (int i = 0; i < kPerThread; ++i) {
        const VARIANT v = I4(i);
        ASSERT_EQ(QRKHDAPutValue(60, QRK_W("A"), i, static_cast<DWORD>(id), &v), S_OK);
      }
    });
  }
  std::thread flusher([] {
    for (int i = 0; i < 50; ++i) ASSERT_EQ(QRKHDACacheFlush(60, QRK_W("A")), S_OK);
  });
  for (auto& t : threads) t.join();
  flusher.join();
  ASSERT_EQ(QRKHDACacheFlush(60, QRK_W("A")), S_OK);
  const auto records = RecordsOf(Path(60, "A"));
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& rec : records) {
    ASSERT_LT(rec.quality, static_cast<DWORD>(kThreads));
    ASSERT_EQ(rec.recordTime, next[rec.quality]++);
    int32_t value = 0;
    std::memcpy(&value, rec.value, 4);
    ASSERT_EQ(value, rec.recordTime);
  }
}

}  // namespace
