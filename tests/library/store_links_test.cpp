// No path leaves the store: a link planted below the base path (an area
// root, a directory of an area, or the file itself) to a place outside the
// store that holds a well-formed file of its own is never followed: the
// reads do not return what the outside file holds, the appends and the
// engines' starts neither write nor make anything outside. The base path
// itself may be a link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QRKHDACloseCmn.h"
#include "QRKHDADataAccess.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"
#include "tree_snapshot.h"
#include "wide.h"
#include "windows_skip.h"

namespace {

namespace fs = std::filesystem;
using qrktest::WString;

constexpr double kMarker = 4242;          // every value the outside files hold
constexpr const char* kMarkerText = "OUTSIDE";
const char* const kItem = "FLOW";

WString Wide(const std::string& s) { return WString(s.begin(), s.end()); }
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (const WCHAR* p = text; p != nullptr && *p != 0; ++p) out.push_back(static_cast<char>(*p));
  return out;
}
FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The entry points of one area, on the historians started on the store.
struct AreaResult {
  HRESULT read = E_FAIL;
  bool markerRead = false;  // a value or text of the outside file came back
  HRESULT append = E_FAIL;
};

AreaResult TrendCalls() {
  AreaResult r;
  const WString id = Wide(kItem);
  ValueList* list = nullptr;
  r.read = QRKHDAReadRaw(At(0), At(Now() + 100), 0, FALSE, id.c_str(), 1, &list);
  if (list != nullptr) {
    for (DWORD i = 0; i < list->count; ++i) r.markerRead |= list->values[i].dblVal == kMarker;
    QRKHDAFreeValueList(list);
  }
  FILETIME stamp = At(0);
  DWORD quality = 0xC0;
  VARIANT value;
  value.vt = VT_R8;
  value.dblVal = 7;
  const ValueList values{1, &stamp, &quality, &value};
  r.append = QRKHDAAppendRaw(id.c_str(), 1, &values);
  return r;
}

AreaResult AnnotationCalls() {
  AreaResult r;
  const WString id = Wide(kItem);
  AnnotationList* list = nullptr;
  r.read = QRKHDAReadAnnotation(At(0), At(Now() + 100), id.c_str(), 1, &list);
  if (list != nullptr) {
    for (DWORD i = 0; i < list->count; ++i) r.markerRead |= Narrow(list->annotations[i]) == kMarkerText;
    QRKHDAFreeAnnotationList(list);
  }
  WString text = Wide("inside"), user = Wide("tester");
  WCHAR* texts[1] = {text.data()};
  WCHAR* users[1] = {user.data()};
  FILETIME times[1] = {At(Now())};
  const AnnotationList annotations{1, nullptr, texts, times, users};
  r.append = QRKHDAAppendAnnotation(id.c_str(), 1, &annotations);
  return r;
}

AreaResult CloseCalls() {
  AreaResult r;
  const WString id = Wide(kItem);
  ValueList* list = nullptr;
  r.read = QRKHDAReadProcessedClose(At(0), At(Now() + 7200), id.c_str(), 1, kQRKCloseKindHour, kQRKAggAverage, &list);
  if (list != nullptr) {
    for (DWORD i = 0; i < list->count; ++i) r.markerRead |= list->values[i].dblVal == kMarker;
    QRKHDAFreeValueList(list);
  }
  DWORD quality = 0xC0;
  VARIANT value;
  value.vt = VT_R8;
  value.dblVal = 7;
  const ValueList values{1, nullptr, &quality, &value};
  r.append = QRKHDAAppendClose(id.c_str(), 1, kQRKCloseKindHour, kQRKAggAverage, &values);
  return r;
}

AreaResult MessageCalls() {
  AreaResult r;
  ValueList* list = nullptr;
  r.read = QRKHDAReadMessage(At(0), At(Now() + 100), 0, &list);
  if (list != nullptr) {
    for (DWORD i = 0; i < list->count; ++i) {
      r.markerRead |= Narrow(list->values[i].bstrVal).find(kMarkerText) != std::string::npos;
    }
    QRKHDAFreeValueList(list);
  }
  FILETIME stamp = At(Now());
  DWORD quality = 0xC0;
  VARIANT message;
  message.vt = VT_BSTR;
  message.bstrVal = SysAllocString(Wide("6,inside").c_str());
  const ValueList messages{1, &stamp, &quality, &message};
  r.append = QRKHDAAppendMessage(&messages);
  VariantClear(&message);
  return r;
}

// A store whose every file holds the marker: trend and close values, an
// annotation and a message text; the historians started on it.
class StoreLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QRV_LOG_DIR", root_.join("log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", root_.join("registry.ini").c_str(), 1);
    base_ = root_.join("store");
    outside_ = root_.join("outside");
    fs::create_directories(base_);
    fs::create_directories(outside_);
    std::ofstream(base_ + "/Historian.conf") << "item 1 " << kItem << " R8 100\n";
    std::ofstream(base_ + "/Close.conf") << "timer 86400\nclose 1 " << kItem << " hour\n";
    std::ofstream(base_ + "/Message.conf") << "records 64\ntextbytes 262144\ncategory 6 \"Operator action\"\n";
  }
  void TearDown() override { StopAll(); }

  void StartAll(HRESULT* trend = nullptr, HRESULT* close = nullptr, HRESULT* message = nullptr) {
    const HRESULT t = QRKHDAStartHistorian(base_.c_str());
    const HRESULT c = QRKHDAStartCloseHistorian(base_.c_str());
    const HRESULT m = QRKHDAStartMessageHistorian(base_.c_str());
    if (trend != nullptr) *trend = t;
    if (close != nullptr) *close = c;
    if (message != nullptr) *message = m;
    started_ = true;
  }
  void StopAll() {
    if (!started_) return;
    QRKHDAStopMessageHistorian();
    QRKHDAStopClose();
    QRKHDAStopHistorian();
    started_ = false;
  }

  // Fills every file of the store with the marker.
  void WriteMarkers() {
    StartAll();
    const WString id = Wide(kItem);
    FILETIME stamp = At(0);
    DWORD quality = 0xC0;
    VARIANT value;
    value.vt = VT_R8;
    value.dblVal = kMarker;
    const ValueList values{1, &stamp, &quality, &value};
    ASSERT_EQ(QRKHDAAppendRaw(id.c_str(), 1, &values), S_OK);
    ASSERT_EQ(QRKHDAAppendClose(id.c_str(), 1, kQRKCloseKindHour, kQRKAggAverage, &values), S_OK);
    WString text = Wide(kMarkerText), user = Wide("tester");
    WCHAR* texts[1] = {text.data()};
    WCHAR* users[1] = {user.data()};
    FILETIME times[1] = {At(Now())};
    const AnnotationList annotations{1, nullptr, texts, times, users};
    ASSERT_EQ(QRKHDAAppendAnnotation(id.c_str(), 1, &annotations), S_OK);
    VARIANT message;
    message.vt = VT_BSTR;
    message.bstrVal = SysAllocString(Wide(std::string("6,") + kMarkerText).c_str());
    FILETIME messageTime = At(Now());
    const ValueList messages{1, &messageTime, &quality, &message};
    ASSERT_EQ(QRKHDAAppendMessage(&messages), S_OK);
    VariantClear(&message);
    StopAll();
  }

  qrktest::TempDir root_;
  std::string base_, outside_;
  bool started_ = false;
};

enum class Area { kTrend, kAnnotation, kClose, kMessage };

AreaResult CallsOf(Area area) {
  switch (area) {
    case Area::kTrend: return TrendCalls();
    case Area::kAnnotation: return AnnotationCalls();
    case Area::kClose: return CloseCalls();
    case Area::kMessage: return MessageCalls();
  }
  return AreaResult{};
}

constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);
constexpr HRESULT kNoData = QRKHDA_S_NO_DATA;
constexpr HRESULT kItemNotFound = QRKHDA_S_ITEM_NOT_FOUND;
constexpr HRESULT kPeriodNotFound = QRKHDA_S_PERIOD_NOT_FOUND;

struct LinkCase {
  const char* name;
  const char* linked;  // below the base path
  Area area;
  bool emptied;  // the outside place holds nothing: no file may be made there
  HRESULT start;  // of the area's engine (the trend engine for annotations)
  HRESULT read, append;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class StoreLinkLevels : public StoreLinks, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(StoreLinkLevels, NothingOutsideIsReadWrittenOrMade) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege there");
  const LinkCase& c = GetParam();
  WriteMarkers();
  // The store's own file or directory goes outside, a link takes its place.
  const fs::path place = fs::path(base_) / c.linked;
  const fs::path target = fs::path(outside_) / place.filename();
  fs::rename(place, target);
  if (c.emptied) {
    if (fs::is_directory(target)) {
      for (const auto& entry : fs::directory_iterator(target)) fs::remove_all(entry.path());
    } else {
      fs::remove(target);  // the link dangles
    }
  }
  fs::create_symlink(target, place);
  const auto before = qrktest::SnapshotOf(outside_);

  HRESULT starts[3] = {E_FAIL, E_FAIL, E_FAIL};
  StartAll(&starts[0], &starts[1], &starts[2]);
  const HRESULT start = c.area == Area::kClose     ? starts[1]
                        : c.area == Area::kMessage ? starts[2]
                                                   : starts[0];
  // A start that cannot make or open the file reports it (S_FALSE: the
  // item is skipped and reported); one that finds the file there keeps it.
  EXPECT_EQ(start, c.start) << std::hex << start;
  const AreaResult r = CallsOf(c.area);
  EXPECT_FALSE(r.markerRead);
  EXPECT_EQ(r.read, c.read) << std::hex << r.read;
  EXPECT_EQ(r.append, c.append) << std::hex << r.append;
  StopAll();
  EXPECT_EQ(qrktest::ChangedEntries(before, qrktest::SnapshotOf(outside_)), "");
  EXPECT_TRUE(fs::is_symlink(place));
}

// Close: a file found through the link counts as there (no file is made)
// and then refuses to open; with nothing there, the engine cannot make its
// file and the item has none. Trend: the resolution finds no period or item
// behind a link. Annotations: reads find none, an append cannot make one.
INSTANTIATE_TEST_SUITE_P(
    Levels, StoreLinkLevels,
    ::testing::Values(
        LinkCase{"CloseRoot", "Close", Area::kClose, false, S_OK, kPathNotFound, kPathNotFound},
        LinkCase{"CloseRootEmpty", "Close", Area::kClose, true, S_FALSE, kNoData, kNoData},
        LinkCase{"CloseHour", "Close/Hour", Area::kClose, false, S_OK, kPathNotFound, kPathNotFound},
        LinkCase{"CloseHourEmpty", "Close/Hour", Area::kClose, true, S_FALSE, kNoData, kNoData},
        LinkCase{"CloseFile", "Close/Hour/FLOW", Area::kClose, false, S_OK, kPathNotFound, kPathNotFound},
        LinkCase{"CloseFileDangling", "Close/Hour/FLOW", Area::kClose, true, S_OK, kPathNotFound,
                 kPathNotFound},
        LinkCase{"MessageRoot", "Message", Area::kMessage, false, kPathNotFound, kPathNotFound, kPathNotFound},
        LinkCase{"MessageRootEmpty", "Message", Area::kMessage, true, kPathNotFound, kPathNotFound,
                 kPathNotFound},
        LinkCase{"MessageFile", "Message/Messages.dat", Area::kMessage, false, kPathNotFound, kPathNotFound,
                 kPathNotFound},
        LinkCase{"MessageFileDangling", "Message/Messages.dat", Area::kMessage, true, kPathNotFound,
                 kPathNotFound, kPathNotFound},
        LinkCase{"TrendPeriod", "Trend/Period0001", Area::kTrend, false, S_FALSE, kPeriodNotFound,
                 kPeriodNotFound},
        LinkCase{"TrendPeriodEmpty", "Trend/Period0001", Area::kTrend, true, S_FALSE, kPeriodNotFound,
                 kPeriodNotFound},
        LinkCase{"TrendFile", "Trend/Period0001/FLOW", Area::kTrend, false, S_FALSE, kItemNotFound,
                 kItemNotFound},
        LinkCase{"TrendFileDangling", "Trend/Period0001/FLOW", Area::kTrend, true, S_FALSE, kItemNotFound,
                 kItemNotFound},
        LinkCase{"AnnotationPeriod", "Annotation/Period0001", Area::kAnnotation, false, S_OK, kNoData,
                 kPathNotFound},
        LinkCase{"AnnotationPeriodEmpty", "Annotation/Period0001", Area::kAnnotation, true, S_OK, kNoData,
                 kPathNotFound},
        LinkCase{"AnnotationFile", "Annotation/Period0001/FLOW", Area::kAnnotation, false, S_OK, kNoData,
                 kPathNotFound},
        LinkCase{"AnnotationFileDangling", "Annotation/Period0001/FLOW", Area::kAnnotation, true, S_OK,
                 kNoData, kPathNotFound}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The base path itself may be a link: every area reads its own file
// through it and appends to it.
TEST_F(StoreLinks, ABasePathThatIsALinkIsFollowed) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege there");
  WriteMarkers();
  const std::string real = root_.join("store-real");
  fs::rename(base_, real);
  fs::create_directory_symlink(real, base_);
  StartAll();
  for (Area area : {Area::kTrend, Area::kAnnotation, Area::kClose, Area::kMessage}) {
    SCOPED_TRACE(static_cast<int>(area));
    const AreaResult r = CallsOf(area);
    EXPECT_EQ(r.read, S_OK) << std::hex << r.read;
    EXPECT_TRUE(r.markerRead);
    EXPECT_EQ(r.append, S_OK) << std::hex << r.append;
  }
}

}  // namespace
