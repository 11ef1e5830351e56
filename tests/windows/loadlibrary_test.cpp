// The DLL as a front end sees it: loaded with LoadLibrary, entry points
// found with GetProcAddress under their undecorated names and called with
// their documented argument lists (C calling convention, every argument on
// the stack, a FILETIME by value as two 32-bit words). The store is made
// with the storage library beforehand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QRKHDADataAccess.h"
#include "QRVSvrCmn.h"
#include "temp_dir.h"

namespace {

using StartHistorianFn = HRESULT(__cdecl*)(const char*);
using StopHistorianFn = HRESULT(__cdecl*)(void);
using ValidateItemIDFn = HRESULT(__cdecl*)(const WCHAR*, DWORD);
using ReadRawFn = HRESULT(__cdecl*)(FILETIME, FILETIME, DWORD, BOOL, const WCHAR*, DWORD,
                                     ValueList**);
using DllMainFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

constexpr HRESULT kItemNotFound = static_cast<HRESULT>(0x27216001);
constexpr HRESULT kPeriodNotFound = static_cast<HRESULT>(0x27216002);

FILETIME Seconds(int64_t s) {
  const uint64_t v = (static_cast<uint64_t>(s) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Item "FIC101.PV" in period 10: doubles 1.5, 2.5, 3.5 at 1000, 1010, 1020.
void WriteStore(const std::string& base) {
  char path[MAX_PATH];
  ASSERT_EQ(QRVSGetTrFilePath(base.c_str(), 10, 1, "FIC101.PV", path), S_OK);
  ASSERT_EQ(QRVSCreateTrendFile(path, VT_R8, 8, 16), S_OK) << path;
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path, 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting, 0), S_OK);
  for (int i = 0; i < 3; ++i) {
    tagQRVSTrFileDataRecVal rec{};
    rec.status = kQRVSStatusValid;
    rec.quality = 0xC0;
    rec.recordTime = 1000 + 10 * i;
    const double value = 1.5 + i;
    std::memcpy(rec.value, &value, sizeof value);
    ASSERT_EQ(file.AppendRecord(&rec), S_OK);
  }
  ASSERT_EQ(file.Close(), S_OK);
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(QRKHDA_DLL_NAME);
    ASSERT_NE(module_, nullptr) << "LoadLibrary failed: " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) {
      EXPECT_TRUE(FreeLibrary(module_));
    }
  }
  template <typename Fn>
  Fn Entry(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }
  HMODULE module_ = nullptr;
};

TEST_F(FrontEnd, EntryPointsAreFoundByTheirPlainNamesOnly) {
  for (const char* name : {"DllMain", "QRKHDAStartHistorian", "QRKHDAStopHistorian",
                           "QRKHDAValidateItemID", "QRKHDAReadRaw"}) {
    EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
  }
  // No decorated or internal names are reachable.
  EXPECT_EQ(GetProcAddress(module_, "_QRKHDAReadRaw"), nullptr);
  EXPECT_EQ(GetProcAddress(module_, "DllMain@12"), nullptr);
  EXPECT_EQ(GetProcAddress(module_, "ToAnsi"), nullptr);
  // DllMain accepts every notification, called as the loader calls it.
  const auto dllMain = Entry<DllMainFn>("DllMain");
  ASSERT_NE(dllMain, nullptr);
  for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
    EXPECT_EQ(dllMain(module_, reason, nullptr), TRUE) << reason;
  }
}

TEST_F(FrontEnd, StartValidateReadStop) {
  qrktest::TempDir store;
  WriteStore(store.path());
  const auto start = Entry<StartHistorianFn>("QRKHDAStartHistorian");
  const auto stop = Entry<StopHistorianFn>("QRKHDAStopHistorian");
  const auto validate = Entry<ValidateItemIDFn>("QRKHDAValidateItemID");
  const auto readRaw = Entry<ReadRawFn>("QRKHDAReadRaw");
  ASSERT_TRUE(start && stop && validate && readRaw);

  ASSERT_EQ(start(store.path().c_str()), S_OK);
  EXPECT_EQ(validate(L"FIC101.PV", 10), S_OK);
  EXPECT_EQ(validate(L"FIC101.PV", 0), S_OK);
  EXPECT_EQ(validate(L"FIC102.PV", 10), kItemNotFound);
  EXPECT_EQ(validate(L"FIC101.PV", 60), kPeriodNotFound);

  // Forward over the whole range, no bounds: the three values in order.
  ValueList* list = nullptr;
  ASSERT_EQ(readRaw(Seconds(1000), Seconds(1020), 10, FALSE, L"FIC101.PV", 10, &list), S_OK);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 3u);
  for (DWORD i = 0; i < list->count; ++i) {
    const FILETIME want = Seconds(1000 + 10 * i);
    EXPECT_EQ(list->timeStamps[i].dwLowDateTime, want.dwLowDateTime) << i;
    EXPECT_EQ(list->timeStamps[i].dwHighDateTime, want.dwHighDateTime) << i;
    EXPECT_EQ(list->qualities[i], 0xC0u) << i;
    EXPECT_EQ(list->values[i].vt, VT_R8) << i;
    EXPECT_EQ(list->values[i].dblVal, 1.5 + i) << i;
  }
  // The caller owns the blocks and releases them with the system's calls.
  for (DWORD i = 0; i < 10; ++i) EXPECT_EQ(VariantClear(&list->values[i]), S_OK);
  CoTaskMemFree(list->timeStamps);
  CoTaskMemFree(list->qualities);
  CoTaskMemFree(list->values);
  CoTaskMemFree(list);

  // A refused argument leaves the caller's pointer alone.
  ValueList* untouched = reinterpret_cast<ValueList*>(0x1234);
  EXPECT_EQ(readRaw(FILETIME{0, 0}, FILETIME{0, 0}, 10, FALSE, L"FIC101.PV", 10, &untouched),
            E_INVALIDARG);
  EXPECT_EQ(untouched, reinterpret_cast<ValueList*>(0x1234));

  EXPECT_EQ(stop(), S_OK);
}

}  // namespace
