// Message files for the tests: written byte by byte in the layout of
// doc/file-formats.md#message-file (independent of the library's writer),
// and small helpers to append and read through CQRVSMsgFileAccess.
#ifndef TESTS_STORAGE_MSG_TEST_FILES_H_
#define TESTS_STORAGE_MSG_TEST_FILES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "QRVSMsgFileAccess.h"
#include "temp_dir.h"
#include "wide.h"

namespace msgtest {

using qrktest::TempDir;
using Text = qrktest::WString;

// Builds message files as byte images, puts them on disk, and drives CQRVSMsgFileAccess to append
// messages and read them back in a comparable form. A MsgImage starts as a head with zeroed
// entries and text area; SetEntry, SetText and Add fill it, and WriteBytes stores its bytes, for
// example at a Store's path. Append and ReadRange work on an access object that the caller opens
// and closes. ReadRange takes its bounds as FILETIME and gives times back as whole seconds since
// 1970.
constexpr DWORD kRead = kQRVSGenericRead;
constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;
constexpr uint32_t kHeadSize = 64;
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kSmallArea = kQRVSMsgMinTextAreaSize;

// The signed sum moves the seconds to the 1601 epoch before the unsigned cast, so times before
// 1970 work too, back to 1601.
inline FILETIME FileTimeOfSeconds(int64_t seconds) {
  const uint64_t v = static_cast<uint64_t>(seconds + static_cast<int64_t>(QRK_SECONDS_1601_TO_1970)) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
inline int64_t SecondsOf(const FILETIME& ft) {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The division drops the fraction first: 1.9999999 seconds after 1970 gives 1.
  return static_cast<int64_t>(v / 10000000ULL) - static_cast<int64_t>(QRK_SECONDS_1601_TO_1970);
}
inline FILETIME ZeroTime() { return FILETIME{0, 0}; }
inline FILETIME AllOnes() { return FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}; }

// Stores the low byte first on any host: 0x01020304 becomes 04 03 02 01. The vector is not grown,
// so at + 4 must lie within it.
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// Bytes 1 to 3 and 28 to 31 of an entry have no field here, and SetEntry leaves them as they are.
struct RawEntry {
  uint8_t status = 0;
  uint32_t textLength = 0;
  // Stored unreduced; SetText alone applies the modulo, so this may exceed the area size.
  uint64_t textPos = 0;
  int32_t time = 0;
  uint32_t category = 0;
  uint32_t quality = 0;
};

// A message file image built by hand.
struct MsgImage {
  uint32_t entryCount;
  uint32_t textAreaSize;
  std::vector<uint8_t> bytes;

  // Both sizes fix the offsets used later: with 4 entries the text area starts at 64 + 4 * 32 =
  // 192.
  explicit MsgImage(uint32_t entries, uint32_t area = kSmallArea, uint32_t nextEntry = 0)
      : entryCount(entries), textAreaSize(area),
        bytes(kHeadSize + static_cast<size_t>(entries) * kEntrySize + area, 0) {
    std::memcpy(bytes.data(), "QRVSMSGF", 8);
    Put32(bytes, 8, 1);
    Put32(bytes, 12, entries);
    Put32(bytes, 16, area);
    // Add does not advance this value, so the caller passes the one the finished head should hold.
    Put32(bytes, 20, nextEntry);
  }
  size_t EntryAt(uint32_t n) const { return kHeadSize + static_cast<size_t>(n) * kEntrySize; }
  size_t AreaAt() const { return EntryAt(entryCount); }
  void SetEntry(uint32_t n, const RawEntry& e) {
    const size_t at = EntryAt(n);
    bytes[at] = e.status;
    Put32(bytes, at + 4, e.textLength);
    Put64(bytes, at + 8, e.textPos);
    Put32(bytes, at + 16, static_cast<uint32_t>(e.time));
    Put32(bytes, at + 20, e.category);
    Put32(bytes, at + 24, e.quality);
  }
  void SetText(uint64_t pos, const Text& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      for (int b = 0; b < 2; ++b) {
        // Each byte wraps by itself, so a character can straddle the end: in an area of 100 bytes,
        // position 99 puts the low byte at 99 and the high byte at 0.
        bytes[AreaAt() + (pos + 2 * i + b) % textAreaSize] = static_cast<uint8_t>(text[i] >> (8 * b));
      }
    }
  }
  // Appends a message the way the format says a writer does (no eviction:
  // the test keeps within the rings).
  void Add(uint32_t n, uint64_t pos, int32_t time, const Text& text, uint8_t status = 1) {
    // The length counts 16-bit units, not bytes. Category 5 and quality 192 match the defaults of
    // Append.
    SetEntry(n, {status, static_cast<uint32_t>(text.size()), pos, time, 5, 192});
    SetText(pos, text);
  }
};

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A message as a read returns it.
struct Msg {
  int64_t time = 0;
  DWORD quality = 0;
  Text text;
  bool operator==(const Msg& o) const {
    return time == o.time && quality == o.quality && text == o.text;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Msg& m) {
  os << "{" << m.time << ", " << m.quality << ", \"";
  for (char16_t c : m.text) os << (c < 0x80 && c >= 0x20 ? static_cast<char>(c) : '?');
  return os << "\"}";
}

// A base path whose message file a test makes.
struct Store {
  TempDir dir;
  // Members are initialised in declaration order, so dir must stay above base.
  std::string base = dir.path();
  std::string path;
  Store() {
    char p[MAX_PATH];
    if (QRVSGetMsgFilePath(base.c_str(), p) != S_OK) throw std::runtime_error("path");
    path = p;
  }
  HRESULT Create(DWORD entries, DWORD area = kSmallArea) const {
    return QRVSCreateMsgFile(path.c_str(), entries, area);
  }
};

inline HRESULT Append(CQRVSMsgFileAccess& f, int32_t time, const Text& text, DWORD quality = 192,
                      DWORD category = 5) {
  tagQRVSMsgFileDataRec rec{};
  rec.msgTime = time;
  rec.msgCategory = category;
  rec.msgQuality = quality;
  return f.AppendMessageText(rec, text.data(), static_cast<DWORD>(text.size()));
}

// Reads through ReadAtTimeRange; the result code in `code`.
inline std::vector<Msg> ReadRange(CQRVSMsgFileAccess& f, FILETIME from, FILETIME to, bool forward,
                                  DWORD max, BYTE kind, DWORD mode, HRESULT& code) {
  std::vector<Msg> out;
  code = f.SetTimeRange(from, to, forward ? TRUE : FALSE);
  if (code != S_OK) return out;
  // The spare element keeps data() pointing at real storage when max is 0.
  std::vector<FILETIME> times(max + 1);
  std::vector<DWORD> qualities(max + 1);
  std::vector<VARIANT> values(max + 1);
  for (VARIANT& v : values) VariantInit(&v);
  DWORD n = 0;
  code = f.ReadAtTimeRange(max, kind, mode, &n, times.data(), qualities.data(), values.data());
  f.ReleaseTimeRange();
  // Runs even when the read returned an error, so values already delivered are still returned and
  // freed.
  for (DWORD i = 0; i < n; ++i) {
    EXPECT_EQ(values[i].vt, VT_BSTR);
    // SysStringLen keeps embedded nulls, and the copy must come before VariantClear frees the
    // string.
    out.push_back({SecondsOf(times[i]), qualities[i],
                   Text(values[i].bstrVal, SysStringLen(values[i].bstrVal))});
    VariantClear(&values[i]);
  }
  return out;
}

}  // namespace msgtest

#endif  // TESTS_STORAGE_MSG_TEST_FILES_H_
