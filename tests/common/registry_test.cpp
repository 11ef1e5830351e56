// The registry over its text file, in a scratch directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QRVCommon.h"
#include "QRVRegistryFile.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Drives the registry calls against a scratch text file: a test writes the file with WriteText,
// opens a key and reads a number through ReadValue or the calls themselves, then compares the
// result code, the value and sometimes the raw file text. A key is a section named root\base
// path\key, and opening it is a separate step from reading a value, so a missing section and a
// missing value are told apart by which call fails. The writer tests go the other way, through
// QRVSetRegistryU32, and read the outcome back. On Windows the file tests are skipped and one test
// runs against the system registry instead.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kNotANumber = static_cast<HRESULT>(0x8007000Du);
// No test stores 777, so reading it back means the default was handed out.
constexpr DWORD kDefault = 777;
// Put into a handle before an open, to show whether the call stored anything. Null would not do,
// since a call that cleared the handle would then look like one that left it alone.
QRVREGHANDLE const kUntouched = reinterpret_cast<QRVREGHANDLE>(static_cast<uintptr_t>(0x5A5A));

// Binary mode keeps line endings as they are, so the writer's output can be compared byte for
// byte. A missing file reads as an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file. The stream is closed on return, so the text has been flushed before the
// next registry call reads it.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

using qrktest::EnvGuard;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    // A skip in SetUp also keeps the test body from running.
    GTEST_SKIP() << "the registry file's format; Windows reads the system registry (SystemRegistry tests)";
#endif
    // Only the location is set; the file does not exist until a test writes it, which the
    // missing-file test relies on.
    setenv("QRV_REGISTRY_FILE", file_.string().c_str(), 1);
  }

  // When the open fails, get stays E_FAIL and value stays 0, because no read is tried. Check open
  // first.
  struct Read {
    HRESULT open;
    HRESULT get;
    DWORD value;
  };
  // Opens the key, reads one value with kDefault, closes the key.
  static Read ReadValue(const char* name, const char* key, const char* value) {
    Read r{E_FAIL, E_FAIL, 0};
    QRVREGHANDLE handle = kUntouched;
    r.open = QRVOpenRegistry("OPCHDA", name, key, 0, &handle);
    if (r.open != S_OK) {
      EXPECT_EQ(handle, kUntouched) << "a failed open must leave the handle alone";
      return r;
    }
    r.get = QRVGetRegistryU32(handle, value, kDefault, &r.value);
    EXPECT_EQ(QRVCloseRegistry(handle), S_OK);
    return r;
  }

  EnvGuard registryFile_{"QRV_REGISTRY_FILE"};
  EnvGuard xdg_{"XDG_CONFIG_HOME"};
  EnvGuard home_{"HOME"};
  // root_ and file_ are built from the members above them, so this order must stay.
  qrktest::TempDir temp_{"qrvreg"};
  fs::path root_{temp_.path()};
  fs::path file_{root_ / "registry.ini"};
};

TEST_F(RegistryTest, StoredValuesAreParsedStrictly) {
  struct Case {
    const char* stored;  // the text after "Trend="
    HRESULT get;
    DWORD value;
  };
  // The whole text must be one decimal or 0x number that fits 32 bits. Leading zeros are unlimited
  // and do not mean octal: 000...042 is 42. 4294967295 is the largest value; one more is refused
  // instead of wrapping to 0, and a sign is refused, so -1 cannot turn into 4294967295.
  const Case cases[] = {
      {"123", S_OK, 123},
      {"0", S_OK, 0},
      {"0x1F", S_OK, 31},
      {"0X1f", S_OK, 31},
      {"4294967295", S_OK, 4294967295u},
      {"0xFFFFFFFF", S_OK, 0xFFFFFFFFu},
      {"0x00000000000000000012", S_OK, 0x12},
      {"00000000000000000000042", S_OK, 42},
      {"   42\t ", S_OK, 42},  // blanks around the value
      {"4294967296", kNotANumber, kDefault},
      {"99999999999999999999999", kNotANumber, kDefault},
      {"0x100000000", kNotANumber, kDefault},
      {"-1", kNotANumber, kDefault},
      {"+5", kNotANumber, kDefault},
      {"12abc", kNotANumber, kDefault},
      {"abc", kNotANumber, kDefault},
      {"0x", kNotANumber, kDefault},
      {"0xG1", kNotANumber, kDefault},
      {"1 2", kNotANumber, kDefault},
      {"12 ; comment", kNotANumber, kDefault},  // no comments after a value
      {"", kNotANumber, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Trend=") + c.stored);
    WriteText(file_, std::string("[OPCHDA\\/data/hist1\\NumRec]\nTrend=") + c.stored + "\n");
    const Read r = ReadValue("/data/hist1", "NumRec", "Trend");
    // A bad value does not spoil its key: the open succeeds and the read reports the error.
    ASSERT_EQ(r.open, S_OK);
    EXPECT_EQ(r.get, c.get);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST_F(RegistryTest, SectionsAndValueNamesFollowTheFileRules) {
  // For rows whose open fails, get and value are fillers that the loop does not compare.
  struct Case {
    const char* what;
    std::string text;
    const char* name;  // base path
    HRESULT open;
    HRESULT get;
    DWORD value;
  };
  // The expected open depends on the section alone, the expected get on the value line. Names
  // match without regard to case, and sections of the same name act as one, in which the last line
  // for a value counts even if it is bad. A header ends at the last ']' of its line, which lets a
  // base path contain that character. A header without one still closes the section before it, so
  // the Trend=2 below it is lost and 1 is read.
  const Case cases[] = {
      {"plain", "[OPCHDA\\/h\\NumRec]\nTrend=5\n", "/h", S_OK, S_OK, 5},
      {"blanks everywhere", "  [  OPCHDA\\/h\\NumRec  ]  \n\t Trend \t=\t 5 \n", "/h", S_OK, S_OK, 5},
      {"CRLF lines", "[OPCHDA\\/h\\NumRec]\r\nTrend=5\r\n", "/h", S_OK, S_OK, 5},
      {"byte-order mark", "\xEF\xBB\xBF[OPCHDA\\/h\\NumRec]\nTrend=5\n", "/h", S_OK, S_OK, 5},
      {"no final line feed", "[OPCHDA\\/h\\NumRec]\nTrend=5", "/h", S_OK, S_OK, 5},
      {"case of section and value", "[opchda\\/H\\numrec]\nTREND=5\n", "/h", S_OK, S_OK, 5},
      {"comments", "; top\n# top\n[OPCHDA\\/h\\NumRec]\n; Trend=1\n# Trend=2\nTrend=5\n", "/h",
       S_OK, S_OK, 5},
      {"commented value only", "[OPCHDA\\/h\\NumRec]\n;Trend=5\n#Trend=6\n", "/h", S_OK,
       kNotFound, kDefault},
      {"duplicate values: the last wins", "[OPCHDA\\/h\\NumRec]\nTrend=1\nTrend=2\n", "/h", S_OK,
       S_OK, 2},
      {"duplicate sections: the last value wins",
       "[OPCHDA\\/h\\NumRec]\nTrend=1\n[Other]\nTrend=9\n[OPCHDA\\/h\\NumRec]\nTrend=2\n", "/h",
       S_OK, S_OK, 2},
      {"duplicate sections merge", "[OPCHDA\\/h\\NumRec]\nTrend=1\n[OPCHDA\\/h\\NumRec]\nOther=2\n",
       "/h", S_OK, S_OK, 1},
      {"last value wins over a bad one", "[OPCHDA\\/h\\NumRec]\nTrend=x\nTrend=3\n", "/h", S_OK,
       S_OK, 3},
      {"a later bad value replaces a good one", "[OPCHDA\\/h\\NumRec]\nTrend=3\nTrend=x\n", "/h",
       S_OK, kNotANumber, kDefault},
      {"base path with ']' and '\\'", "[OPCHDA\\C:\\a]b\\hist]\\NumRec]\nTrend=7\n", "C:\\a]b\\hist]",
       S_OK, S_OK, 7},
      {"another key's section", "[OPCHDA\\/h\\Opc]\nTrend=5\n", "/h", kNotFound, 0, 0},
      {"another base path", "[OPCHDA\\/h2\\NumRec]\nTrend=5\n", "/h", kNotFound, 0, 0},
      {"a prefix is not the section", "[OPCHDA\\/h\\NumRecX]\nTrend=5\n", "/h", kNotFound, 0, 0},
      {"values before any section", "Trend=5\n[OPCHDA\\/h\\NumRec]\n", "/h", S_OK, kNotFound,
       kDefault},
      {"values of the next section", "[OPCHDA\\/h\\NumRec]\n[Next]\nTrend=5\n", "/h", S_OK,
       kNotFound, kDefault},
      {"an unclosed header ends the section",
       "[OPCHDA\\/h\\NumRec]\nTrend=1\n[OPCHDA\\/h\\NumRec\nTrend=2\n", "/h", S_OK, S_OK, 1},
      {"lines without '=' are skipped", "[OPCHDA\\/h\\NumRec]\nTrend 4\n=9\nTrend=5\n", "/h", S_OK,
       S_OK, 5},
      {"null base path", "[OPCHDA\\\\NumRec]\nTrend=8\n", nullptr, S_OK, S_OK, 8},
      {"empty file", "", "/h", kNotFound, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(file_, c.text);
    // A null base path counts as an empty one, which is why its section has two backslashes in a
    // row.
    const Read r = ReadValue(c.name, "NumRec", "Trend");
    EXPECT_EQ(r.open, c.open);
    if (r.open == S_OK) {
      EXPECT_EQ(r.get, c.get);
      EXPECT_EQ(r.value, c.value);
    }
  }
}

TEST_F(RegistryTest, AMissingFileMeansNoKeysAndIsNotCreated) {
  const Read r = ReadValue("/h", "NumRec", "Trend");
  EXPECT_EQ(r.open, kNotFound);
  EXPECT_FALSE(fs::exists(file_));

  // Looking up a key must not create the missing directories either.
  setenv("QRV_REGISTRY_FILE", (root_ / "no" / "such" / "dir" / "registry.ini").string().c_str(), 1);
  EXPECT_EQ(ReadValue("/h", "NumRec", "Trend").open, kNotFound);
  EXPECT_FALSE(fs::exists(root_ / "no"));
}

TEST_F(RegistryTest, AMissingValueStoresTheDefault) {
  // The key exists but holds another value, so the not-found results below come from the read and
  // not from the open.
  WriteText(file_, "[OPCHDA\\/h\\Opc]\nMaxItems=12\n");
  QRVREGHANDLE handle = kUntouched;
  ASSERT_EQ(QRVOpenRegistry("OPCHDA", "/h", "Opc", 0, &handle), S_OK);
  ASSERT_NE(handle, kUntouched);
  DWORD out = 1;
  EXPECT_EQ(QRVGetRegistryU32(handle, "Trend", 100000, &out), kNotFound);
  EXPECT_EQ(out, 100000u);
  // A null value name counts as a missing value: the default is still stored. Compare the null
  // handle in the next test, which is an invalid argument and stores nothing.
  EXPECT_EQ(QRVGetRegistryU32(handle, nullptr, 5, &out), kNotFound);
  EXPECT_EQ(out, 5u);
  EXPECT_EQ(QRVGetRegistryU32(handle, "maxitems", 100000, &out), S_OK);
  EXPECT_EQ(out, 12u);
  EXPECT_EQ(QRVCloseRegistry(handle), S_OK);
}

TEST_F(RegistryTest, NullArgumentsAreRefused) {
  WriteText(file_, "[OPCHDA\\/h\\Opc]\nMaxItems=12\n");
  QRVREGHANDLE handle = kUntouched;
  EXPECT_EQ(QRVOpenRegistry(nullptr, "/h", "Opc", 0, &handle), E_INVALIDARG);
  EXPECT_EQ(QRVOpenRegistry("OPCHDA", "/h", nullptr, 0, &handle), E_INVALIDARG);
  EXPECT_EQ(QRVOpenRegistry("OPCHDA", "/h", "Opc", 0, nullptr), E_INVALIDARG);
  // None of the refused opens may have stored a handle.
  EXPECT_EQ(handle, kUntouched);

  DWORD out = 3;
  EXPECT_EQ(QRVGetRegistryU32(nullptr, "MaxItems", 1, &out), E_INVALIDARG);
  // With a null handle not even the default is written, so the caller's 3 survives.
  EXPECT_EQ(out, 3u);
  // A real handle is needed here, so that the null output pointer is the one thing wrong with the
  // next call.
  ASSERT_EQ(QRVOpenRegistry("OPCHDA", "/h", "Opc", 0, &handle), S_OK);
  EXPECT_EQ(QRVGetRegistryU32(handle, "MaxItems", 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(QRVCloseRegistry(handle), S_OK);
  EXPECT_EQ(QRVCloseRegistry(nullptr), E_INVALIDARG);
}

TEST_F(RegistryTest, AnOpenKeyIsASnapshot) {
  WriteText(file_, "[OPCHDA\\/h\\NumRec]\nTrend=1\n");
  QRVREGHANDLE handle = nullptr;
  ASSERT_EQ(QRVOpenRegistry("OPCHDA", "/h", "NumRec", 0, &handle), S_OK);
  // Rewritten while the key is open: the handle must go on giving the 1 it found at the open, even
  // after the file is removed.
  WriteText(file_, "[OPCHDA\\/h\\NumRec]\nTrend=2\n");
  DWORD out = 0;
  EXPECT_EQ(QRVGetRegistryU32(handle, "Trend", 0, &out), S_OK);
  EXPECT_EQ(out, 1u);
  fs::remove(file_);
  EXPECT_EQ(QRVGetRegistryU32(handle, "Trend", 0, &out), S_OK);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(QRVCloseRegistry(handle), S_OK);
}

TEST_F(RegistryTest, FilesOverTheSizeLimitAreRefusedAndLongLinesAreSafe) {
  // A single line of almost a megabyte is read whole.
  WriteText(file_, "[OPCHDA\\/h\\NumRec]\nTrend=" + std::string(900000, '1') + "\nMessage=4\n");
  // 900000 digits overflow 32 bits, so the value is refused, but the line after it must still be
  // found. A reader that cut long lines into pieces could take the rest for lines of their own.
  EXPECT_EQ(ReadValue("/h", "NumRec", "Trend").get, kNotANumber);
  EXPECT_EQ(ReadValue("/h", "NumRec", "Message").value, 4u);

  // One byte over 1 MiB: refused as a whole.
  const std::string head = "[OPCHDA\\/h\\NumRec]\nTrend=5\n";
  // The head has 27 bytes, the ';' is 1, the filler 1048548 and the line feed 1: together 1048577,
  // one more than 1 MiB.
  WriteText(file_, head + ";" + std::string(1024 * 1024 - head.size() - 1, 'x') + "\n");
  EXPECT_EQ(fs::file_size(file_), 1024u * 1024u + 1u);
  const Read r = ReadValue("/h", "NumRec", "Trend");
  // Trend=5 stands at the very top, so a reader that merely stopped at the limit would find it.
  // The exact error code is left open.
  EXPECT_NE(r.open, S_OK);

  // A directory where the file should be.
  fs::remove(file_);
  fs::create_directories(file_);
  EXPECT_NE(ReadValue("/h", "NumRec", "Trend").open, S_OK);
}

TEST_F(RegistryTest, TheFileLocationFollowsTheEnvironment) {
  char path[512];
  // The lookup goes from QRV_REGISTRY_FILE to XDG_CONFIG_HOME and then to .config below HOME. The
  // steps below remove one variable at a time, so each place is reached only after those before it
  // are gone.
  unsetenv("QRV_REGISTRY_FILE");
  setenv("XDG_CONFIG_HOME", (root_ / "cfg").string().c_str(), 1);
  ASSERT_GT(QRVGetRegistryFilePath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), (root_ / "cfg" / "opchda" / "registry.ini").string());
  WriteText(root_ / "cfg" / "opchda" / "registry.ini", "[OPCHDA\\/h\\NumRec]\nTrend=11\n");
  EXPECT_EQ(ReadValue("/h", "NumRec", "Trend").value, 11u);

  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", (root_ / "home").string().c_str(), 1);
  ASSERT_GT(QRVGetRegistryFilePath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), (root_ / "home" / ".config" / "opchda" / "registry.ini").string());
  WriteText(root_ / "home" / ".config" / "opchda" / "registry.ini", "[OPCHDA\\/h\\NumRec]\nTrend=12\n");
  EXPECT_EQ(ReadValue("/h", "NumRec", "Trend").value, 12u);

  // The length is reported even when the buffer is too small.
  char small[4];
  const size_t full = QRVGetRegistryFilePath(small, sizeof(small));
  // path still holds the HOME location from the call above, which is the full length expected
  // here. The four-byte buffer gets three characters and the terminator.
  EXPECT_EQ(full, std::string(path).size());
  EXPECT_EQ(std::string(small), std::string(path).substr(0, 3));

  unsetenv("HOME");
  // With none of the variables set there is no location: the length is 0, and an open reports a
  // missing key as it does for a missing file.
  EXPECT_EQ(QRVGetRegistryFilePath(path, sizeof(path)), 0u);
  EXPECT_EQ(ReadValue("/h", "NumRec", "Trend").open, kNotFound);
}

TEST_F(RegistryTest, TheWriterKeepsEveryOtherLine) {
  // NumRec appears twice, with Trend spelled in two ways, and Other has a Trend of its own that
  // must not change.
  const std::string before =
      "; settings of the test rig\n"
      "[OPCHDA\\/h\\Opc]\n"
      "MaxItems = 0x10   \n"
      "\n"
      "# trend limits\n"
      "[OPCHDA\\/h\\NumRec]\n"
      "Trend=1\n"
      "Message=9\n"
      "; end of NumRec\n"
      "\n"
      "[OPCHDA\\/h\\NumRec]\n"
      "trend=2\n"
      "[Other]\n"
      "Trend=3\n";
  WriteText(file_, before);

  // Replace: duplicates collapse to one line where the last one was.
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", "/h", "NumRec", "Trend", 500), S_OK);
  // Add to an existing section: after its last value line.
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", "/h", "Opc", "Extra", 7), S_OK);
  // A new section at the end.
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", "/h2", "NumRec", "Trend", 4294967295u), S_OK);

  // Trend=1 is gone and trend=2 has become Trend=500, in the caller's spelling. Extra lands
  // directly below MaxItems and above the blank line, and the new section is set off by a blank
  // line. Everything else keeps its bytes, including the trailing blanks after 0x10.
  EXPECT_EQ(Slurp(file_),
            "; settings of the test rig\n"
            "[OPCHDA\\/h\\Opc]\n"
            "MaxItems = 0x10   \n"
            "Extra=7\n"
            "\n"
            "# trend limits\n"
            "[OPCHDA\\/h\\NumRec]\n"
            "Message=9\n"
            "; end of NumRec\n"
            "\n"
            "[OPCHDA\\/h\\NumRec]\n"
            "Trend=500\n"
            "[Other]\n"
            "Trend=3\n"
            "\n"
            "[OPCHDA\\/h2\\NumRec]\n"
            "Trend=4294967295\n");

  EXPECT_EQ(ReadValue("/h", "NumRec", "Trend").value, 500u);
  // Message stands in the first NumRec section and Trend in the second; one key gives both.
  EXPECT_EQ(ReadValue("/h", "NumRec", "Message").value, 9u);
  EXPECT_EQ(ReadValue("/h", "Opc", "MaxItems").value, 16u);
  EXPECT_EQ(ReadValue("/h", "Opc", "Extra").value, 7u);
  EXPECT_EQ(ReadValue("/h2", "NumRec", "Trend").value, 4294967295u);
  // No temporary file is left beside it.
  size_t files = 0;
  // registry.ini is the single entry expected, so a leftover from the rewrite would raise the
  // count to 2.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(RegistryTest, TheWriterCreatesTheFileAndItsDirectory) {
  // Neither a nor b exists yet; the writer has to make both.
  const fs::path nested = root_ / "a" / "b" / "registry.ini";
  setenv("QRV_REGISTRY_FILE", nested.string().c_str(), 1);
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", "C:\\x]y\\z]", "NumRec", "Trend", 42), S_OK);
  // The brackets in the base path are written as they are, without escapes, and the first section
  // of a new file gets no blank line before it.
  EXPECT_EQ(Slurp(nested), "[OPCHDA\\C:\\x]y\\z]\\NumRec]\nTrend=42\n");
  EXPECT_EQ(ReadValue("C:\\x]y\\z]", "NumRec", "Trend").value, 42u);
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", nullptr, "Opc", "MaxItems", 0), S_OK);
  const Read r = ReadValue(nullptr, "Opc", "MaxItems");
  // A stored 0 must come back as a success, distinct from a missing value, which would give the
  // default.
  EXPECT_EQ(r.get, S_OK);
  EXPECT_EQ(r.value, 0u);
}

TEST_F(RegistryTest, TheWriterRefusesWhatTheFileCannotHold) {
  const std::string before = "[OPCHDA\\/h\\NumRec]\nTrend=1\n";
  WriteText(file_, before);
  struct Case {
    const char* root;
    const char* name;
    const char* key;
    const char* value;
  };
  // Apart from the null arguments, these names would not survive being read back: a line break
  // splits the line, '=' ends the name early, a leading ';' or '[' makes the line a comment or a
  // header, and outer blanks are trimmed away. An empty name gives a line the reader skips.
  const Case cases[] = {
      {nullptr, "/h", "NumRec", "Trend"}, {"OPCHDA", "/h", nullptr, "Trend"},
      {"OPCHDA", "/h", "NumRec", nullptr}, {"OPCHDA", "/h\nx", "NumRec", "Trend"},
      {"OPCHDA", "/h", "NumRec", ""},      {"OPCHDA", "/h", "NumRec", "a=b"},
      {"OPCHDA", "/h", "NumRec", " Trend"}, {"OPCHDA", "/h", "NumRec", ";Trend"},
      {"OPCHDA", "/h", "NumRec", "[Trend"}, {"OPCHDA", "/h", "NumRec", "Tr\rend"},
      {" OPCHDA", "/h", "NumRec", "Trend"}, {"OPCHDA", "/h", "NumRec ", "Trend"},
  };
  for (const Case& c : cases) {
    // Null arguments are printed as "-", since a null char pointer must not be streamed.
    EXPECT_EQ(QRVSetRegistryU32(c.root, c.name, c.key, c.value, 5), E_INVALIDARG)
        << (c.root ? c.root : "-") << "|" << (c.name ? c.name : "-") << "|"
        << (c.key ? c.key : "-") << "|" << (c.value ? c.value : "-");
  }
  EXPECT_EQ(Slurp(file_), before);

  // A file the reader would refuse is not overwritten either.
  const std::string huge = before + ";" + std::string(1024 * 1024, 'x') + "\n";
  WriteText(file_, huge);
  // Writing means reading the old text first. If the refused file were treated as empty, its
  // contents would be lost.
  EXPECT_NE(QRVSetRegistryU32("OPCHDA", "/h", "NumRec", "Trend", 5), S_OK);
  EXPECT_EQ(Slurp(file_), huge);
}

// Four threads store 25 values each under names of their own, starting without a file. A write
// rewrites the whole file, so two that overlapped could put back a text that lacks the other's
// value; the 100 reads at the end would show the gap.
TEST_F(RegistryTest, ConcurrentWritersInOneProcessLoseNothing) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        const std::string value = "V" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(QRVSetRegistryU32("OPCHDA", "/h", "NumRec", value.c_str(),
                                    static_cast<DWORD>(t * 100 + i)),
                  S_OK);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  QRVREGHANDLE handle = nullptr;
  // Opened after the joins, because a handle shows the file as it was at the open.
  ASSERT_EQ(QRVOpenRegistry("OPCHDA", "/h", "NumRec", 0, &handle), S_OK);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      const std::string value = "V" + std::to_string(t) + "_" + std::to_string(i);
      DWORD out = 0;
      EXPECT_EQ(QRVGetRegistryU32(handle, value.c_str(), kDefault, &out), S_OK) << value;
      // i stays below 25, so t * 100 + i is different for every pair, and a value stored under the
      // wrong name is noticed.
      EXPECT_EQ(out, static_cast<DWORD>(t * 100 + i)) << value;
    }
  }
  EXPECT_EQ(QRVCloseRegistry(handle), S_OK);
}

#if defined(_WIN32)
// The system registry: what QRVSetRegistryU32 stores under
// HKEY_LOCAL_MACHINE\SOFTWARE\<root>\<base path>\<key> is read back, a
// missing value gives the default, a missing key leaves the handle alone.
TEST(SystemRegistry, WrittenValuesAreReadBackAndMissingOnesGiveTheDefault) {
  qrktest::TempDir temp{"qrvreg"};
  // The temporary directory's path serves merely as a base path that no other run uses; no
  // registry file is written there.
  const std::string base = temp.path();  // unique per run
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", base.c_str(), "NumRec", "Trend", 500), S_OK);
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", base.c_str(), "NumRec", "Message", 0xFFFFFFFFu), S_OK);
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", base.c_str(), "NumRec", "Trend", 501), S_OK);  // replaced

  QRVREGHANDLE handle = kUntouched;
  ASSERT_EQ(QRVOpenRegistry("OPCHDA", base.c_str(), "NumRec", 0, &handle), S_OK);
  ASSERT_NE(handle, kUntouched);
  DWORD out = 0;
  EXPECT_EQ(QRVGetRegistryU32(handle, "Trend", kDefault, &out), S_OK);
  EXPECT_EQ(out, 501u);
  EXPECT_EQ(QRVGetRegistryU32(handle, "Message", kDefault, &out), S_OK);
  EXPECT_EQ(out, 0xFFFFFFFFu);
  EXPECT_EQ(QRVGetRegistryU32(handle, "NoSuchValue", kDefault, &out), kNotFound);
  EXPECT_EQ(out, kDefault);
  EXPECT_EQ(QRVGetRegistryU32(handle, "Trend", 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(QRVCloseRegistry(handle), S_OK);

  QRVREGHANDLE none = kUntouched;
  EXPECT_EQ(QRVOpenRegistry("OPCHDA", base.c_str(), "NoSuchKey", 0, &none), kNotFound);
  // Here the base path itself is missing, not just the key below it; the result must be the same.
  EXPECT_EQ(QRVOpenRegistry("OPCHDA", (base + "-other").c_str(), "NumRec", 0, &none), kNotFound);
  EXPECT_EQ(none, kUntouched);
  EXPECT_EQ(QRVOpenRegistry(nullptr, base.c_str(), "NumRec", 0, &none), E_INVALIDARG);
  // An empty value name is refused here just as it is with the text file.
  EXPECT_EQ(QRVSetRegistryU32("OPCHDA", base.c_str(), "NumRec", "", 1), E_INVALIDARG);
}
#endif

}  // namespace
