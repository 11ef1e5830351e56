// Makes a sample trend store, starts the historian on it, feeds simulated
// signals through the engine's intake and shows what the front end would
// see: item checks, the item list and attributes, a raw read with bounding
// values, reads at given times, and a delete with the modified read.
//
//   qrkhda_demo [store-directory]
//
// Without an argument the store is made in a temporary directory and
// removed at the end.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRKHDAHistorian.h"
#include "result_lists.h"

namespace {

namespace fs = std::filesystem;

// Runs a fixed tour of the historian's interface and prints each step. The control flow is all in
// main, from top to bottom; the helpers turn seconds into FILETIMEs, feed single values in, and
// turn results into text. The configuration file and the environment are set up before the engine
// starts, and the reads rely on the values put in before them, as all sections share the window
// from begin to end. Once the engine runs, a failed call is printed and the tour goes on.
constexpr uint64_t kEpochOffsetSeconds = 11644473600ull;

// Takes Unix seconds, so 0 gives 1970-01-01 and not the all-zero FILETIME that IsoTime shows as
// "(no time)".
FILETIME ToFileTime(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + kEpochOffsetSeconds) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

std::string IsoTime(const FILETIME& t) {
  const uint64_t v = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // Handled before the subtraction below, which would wrap around for 0. The padding keeps the
  // columns of PrintList in line.
  if (v == 0) return "(no time)           ";
  const std::time_t seconds = static_cast<std::time_t>(v / 10000000ull - kEpochOffsetSeconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string QualityName(DWORD quality) {
  // The two special codes are compared whole and first, because the mask below keeps just two bits
  // and would report them as Good, Uncertain or Bad.
  if (quality == QRKHDA_QUALITY_NOBOUND) return "NoBound";
  if (quality == QRKHDA_QUALITY_NODATA) return "NoData";
  switch (quality & 0xC0) {
    case 0xC0: return "Good";
    case 0x40: return "Uncertain";
    default: return "Bad";
  }
}

std::string Narrow(const WCHAR* text) {
  std::string out;
  if (text == nullptr) return out;
  char buffer[512];
  // Length -1 makes the call convert up to and including the terminator, so the buffer is a
  // complete C string. If the text does not fit, the call returns 0 and the result stays empty.
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, sizeof(buffer), nullptr, nullptr) > 0) out = buffer;
  return out;
}

std::string ValueText(const VARIANT& v) {
  char text[128];
  // The type tag decides which union member may be read. Types without a case are shown by their
  // number.
  switch (v.vt) {
    case VT_EMPTY: return "(empty)";
    case VT_R8: std::snprintf(text, sizeof(text), "%.3f", v.dblVal); return text;
    case VT_R4: std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(v.fltVal)); return text;
    case VT_I4: std::snprintf(text, sizeof(text), "%d", static_cast<int>(v.lVal)); return text;
    case VT_BOOL: return v.boolVal ? "true" : "false";
    case VT_BSTR: return "\"" + Narrow(v.bstrVal) + "\"";
    default: std::snprintf(text, sizeof(text), "(type %u)", v.vt); return text;
  }
}

std::string CodeName(HRESULT hr) {
  // Made unsigned so that codes with the top bit set match their labels. The 0x2721600x codes have
  // that bit clear, so FAILED() is false for them and they can only be told apart by value.
  switch (static_cast<uint32_t>(hr)) {
    case 0x00000000u: return "S_OK";
    case 0x27216001u: return "item not found";
    case 0x27216002u: return "period not found";
    case 0x27216003u: return "too many values asked";
    case 0x27216004u: return "more data";
    case 0x27216005u: return "no data";
    case 0x80070057u: return "E_INVALIDARG";
    case 0x8007000Eu: return "E_OUTOFMEMORY";
    case 0x80004005u: return "E_FAIL";
    default: {
      char text[16];
      std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
      return text;
    }
  }
}

// Entry i of the three arrays belongs together. The list must not be null, so main tests it before
// each call.
void PrintList(const ValueList* list) {
  for (DWORD i = 0; i < list->count; ++i) {
    std::printf("    %s  %-9s %s\n", IsoTime(list->timeStamps[i]).c_str(), QualityName(list->qualities[i]).c_str(),
                ValueText(list->values[i]).c_str());
  }
}

// The time is narrowed to 32 bits for the intake, so t must fit an int32_t. The caller still owns
// v afterwards, and a refused value is reported without ending the run.
void Put(DWORD period, const char16_t* id, int64_t t, const VARIANT& v, DWORD quality = 0xC0) {
  const HRESULT hr = QRKHDAPutValue(period, id, static_cast<int32_t>(t), quality, &v);
  if (FAILED(hr)) std::fprintf(stderr, "intake refused a value: %s\n", CodeName(hr).c_str());
}

VARIANT Real(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = d;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path store;
  bool temporary = false;
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: qrkhda_demo [store-directory]   (a new directory; without one, a temporary one)\n");
    return argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") ? 0 : 2;
  }
  if (argc > 1) {
    store = argv[1];
    // Writing the configuration below would replace an existing one, so such a directory is
    // refused.
    if (fs::exists(store / "Historian.conf")) {
      std::fprintf(stderr, "qrkhda_demo: %s/Historian.conf exists; name a new directory\n", store.c_str());
      return 2;
    }
  } else {
    // A writable array, since mkdtemp puts the name it made in place of the X's.
    char pattern[] = "/tmp/qrkhda-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    store = pattern;
    temporary = true;
  }
  fs::create_directories(store);
  // Variables already set by the caller win. The defaults lie inside the store, so they vanish
  // with a temporary one.
  if (std::getenv("QRV_LOG_DIR") == nullptr) setenv("QRV_LOG_DIR", (store / "log").c_str(), 1);
  if (std::getenv("QRV_REGISTRY_FILE") == nullptr) setenv("QRV_REGISTRY_FILE", (store / "registry.ini").c_str(), 1);

  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // engine starts. Plant.Boiler.Temperature is listed under periods 1 and 60, so the item ID alone
  // does not pick one entry.
  std::ofstream(store / "Historian.conf") << "# period  item ID                    type  records  [size]\n"
                                             "item 1    Plant.Boiler.Temperature   R8    7200\n"
                                             "item 60   Plant.Boiler.Temperature   R8    1440\n"
                                             "item 60   Plant.Boiler.Pressure      R4    1440     "
                                             "description=\"Steam drum pressure\" units=\"MPa\"\n"
                                             "item 60   Plant.Pump.Running         BOOL  1440\n"
                                             "item 3600 Plant.Batch.Name           BSTR  240      16\n";
  std::printf("Sample store: %s\n\n", store.c_str());

  const HRESULT started = QRKHDAStartHistorian(store.c_str());
  std::printf("QRKHDAStartHistorian -> %s\n", CodeName(started).c_str());
  if (FAILED(started)) return 1;

  // One hour of simulated signals, ending a minute ago. Ten minutes before
  // the end the clock of the minute signals was set back two minutes: the
  // values written after that supersede the older ones from their time on.
  const int64_t end = static_cast<int64_t>(std::time(nullptr)) / 60 * 60 - 60;
  const int64_t begin = end - 3600;
  for (int64_t t = begin; t <= end; ++t) {
    Put(1, u"Plant.Boiler.Temperature", t, Real(80.0 + 5.0 * std::sin(static_cast<double>(t - begin) / 600.0)));
  }
  for (int64_t t = begin; t <= end; t += 60) {
    // From minute 50 on the stamps are two minutes back: minute 50 is stored as 48 and 51 as 49,
    // so these two stamps are written twice, and the last stamp is end - 120.
    const int64_t stamp = t >= end - 600 ? t - 120 : t;
    Put(60, u"Plant.Boiler.Temperature", stamp, Real(80.0 + (t - begin) / 120.0));
    VARIANT pressure;
    VariantInit(&pressure);
    pressure.vt = VT_R4;
    pressure.fltVal = static_cast<float>(1.5 + 0.01 * static_cast<double>((t - begin) / 60));
    // Pressure and pump state use t, not the set-back stamp. The value at minute 30 is marked
    // uncertain.
    Put(60, u"Plant.Boiler.Pressure", t, pressure, (t - begin) / 60 == 30 ? 0x40 : 0xC0);
    VARIANT running;
    VariantInit(&running);
    running.vt = VT_BOOL;
    // Running for the first 15 minutes of every 20.
    running.boolVal = ((t - begin) / 60) % 20 < 15 ? VARIANT_TRUE : VARIANT_FALSE;
    Put(60, u"Plant.Pump.Running", t, running);
  }
  const char16_t* batches[] = {u"BATCH-0041", u"BATCH-0042", u"BATCH-0043"};
  for (int i = 0; i < 3; ++i) {
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = SysAllocString(batches[i]);
    // The stamps are end - 7200, end - 3600 and end, oldest first. The string is freed only after
    // Put has returned.
    Put(3600, u"Plant.Batch.Name", end - (2 - i) * 3600, name);
    VariantClear(&name);
  }

  std::printf("\nItem checks (QRKHDAValidateItemID):\n");
  struct Check {
    const char16_t* id;
    DWORD period;
  };
  // Mixes pairs from the configuration with others it does not list, such as Plant.Boiler.Pressure
  // with period 1.
  for (const Check& c : {Check{u"Plant.Boiler.Temperature", 0}, Check{u"Plant.Boiler.Pressure", 60},
                         Check{u"Plant.Boiler.Pressure", 1}, Check{u"Plant.Batch.Name", 30},
                         Check{u"Plant.Nothing", 0}, Check{u"../Historian.conf", 60}}) {
    std::printf("  %-28s period %4u -> %s\n", Narrow(c.id).c_str(), static_cast<unsigned>(c.period),
                CodeName(QRKHDAValidateItemID(c.id, c.period)).c_str());
  }

  std::printf("\nItem IDs (QRKHDAReadItemIDs), all, then the pattern \"Plant.Boiler.*\":\n");
  for (int pass = 0; pass < 2; ++pass) {
    DWORD attribute = QRKHDA_BROWSE_ATTR_ITEMID;
    VARIANT pattern;
    VariantInit(&pattern);
    pattern.vt = VT_BSTR;
    pattern.bstrVal = SysAllocString(u"Plant.Boiler.*");
    // The filter points at the two locals above, so they must outlive the call. The pattern is
    // built in both passes, though the first passes no filter, and is cleared in both.
    BrowseFilter filter{1, &attribute, 0, &pattern};
    ItemIDList* items = nullptr;
    const HRESULT listed = QRKHDAReadItemIDs(0, pass == 0 ? nullptr : &filter, &items);
    std::printf("  -> %s:", CodeName(listed).c_str());
    if (items != nullptr) {
      for (DWORD i = 0; i < items->count; ++i) std::printf(" %s", Narrow(items->itemIds[i]).c_str());
      qrktest::FreeItemIdList(items);
    }
    std::printf("\n");
    VariantClear(&pattern);
  }

  std::printf("\nAttributes of Plant.Boiler.Pressure (QRKHDAReadAttribute):\n");
  for (DWORD attribute : {1u, 2u, 3u}) {
    AttributeValues* value = nullptr;
    const HRESULT read = QRKHDAReadAttribute(ToFileTime(0), ToFileTime(0), u"Plant.Boiler.Pressure", 0, attribute, &value);
    std::printf("  attribute %u -> %s", static_cast<unsigned>(attribute), CodeName(read).c_str());
    if (value != nullptr) {
      const VARIANT& v = value->values[0];
      // VT_I2 is handled here because ValueText has no case for it. The temporary strings live
      // until printf returns, so their c_str() pointers stay valid.
      std::printf("  %s", v.vt == VT_I2 ? ("VARTYPE " + std::to_string(v.iVal)).c_str() : ValueText(v).c_str());
      // Freed from the inside out: the value's own memory, the array, then the struct that points
      // to it.
      VariantClear(&value->values[0]);
      CoTaskMemFree(value->values);
      CoTaskMemFree(value);
    }
    std::printf("\n");
  }

  std::printf("\nRaw read with bounds, Plant.Boiler.Temperature, period 60, the last 15 minutes:\n");
  ValueList* list = nullptr;
  // Both limits lie half a minute off the stamps, so neither falls on a stored value. The window
  // includes the twice-written minutes 48 and 49.
  HRESULT hr = QRKHDAReadRaw(ToFileTime(end - 900 + 30), ToFileTime(end - 30), 0, TRUE, u"Plant.Boiler.Temperature",
                             60, &list);
  std::printf("  -> %s, %u entries\n", CodeName(hr).c_str(), list != nullptr ? static_cast<unsigned>(list->count) : 0u);
  if (list != nullptr) PrintList(list);
  qrktest::FreeValueList(list);

  std::printf("\nRaw read backward, Plant.Boiler.Pressure, 5 values from the end:\n");
  // Cleared because the old list has been freed; a call that set nothing would otherwise leave a
  // stale pointer to print.
  list = nullptr;
  hr = QRKHDAReadRaw(ToFileTime(end), ToFileTime(begin), 5, FALSE, u"Plant.Boiler.Pressure", 60, &list);
  std::printf("  -> %s\n", CodeName(hr).c_str());
  if (list != nullptr) PrintList(list);
  qrktest::FreeValueList(list);

  std::printf("\nRead at times, Plant.Batch.Name (any period):\n");
  // One time before the oldest batch, one exactly on the second batch's stamp, and one a second
  // after the last. The count passed below must match this array.
  const FILETIME times[] = {ToFileTime(begin - 7200 - 1), ToFileTime(begin), ToFileTime(end + 1)};
  list = nullptr;
  hr = QRKHDAReadRawAtTime(3, times, u"Plant.Batch.Name", 0, &list);
  std::printf("  -> %s\n", CodeName(hr).c_str());
  if (list != nullptr) PrintList(list);
  qrktest::FreeValueList(list);

  std::printf("\nDelete of Plant.Boiler.Pressure over 3 minutes, then the modified read of them:\n");
  // Both limits fall on stored stamps, minutes 55 and 57 of the hour. The modified read after it
  // covers the last ten minutes, so it encloses the deleted span.
  hr = QRKHDADeleteRaw(ToFileTime(end - 300), ToFileTime(end - 180), u"Plant.Boiler.Pressure", 60);
  std::printf("  QRKHDADeleteRaw -> %s\n", CodeName(hr).c_str());
  ModifiedValueList* modified = nullptr;
  hr = QRKHDAReadModifiedRaw(ToFileTime(end - 600), ToFileTime(end), 0, u"Plant.Boiler.Pressure", 60, &modified);
  std::printf("  QRKHDAReadModifiedRaw -> %s\n", CodeName(hr).c_str());
  if (modified != nullptr) {
    for (DWORD i = 0; i < modified->count; ++i) {
      std::printf("    %s  %-9s %s  (edit type %u)\n", IsoTime(modified->timeStamps[i]).c_str(),
                  QualityName(modified->qualities[i]).c_str(), ValueText(modified->values[i]).c_str(),
                  static_cast<unsigned>(modified->editTypes[i]));
    }
    qrktest::FreeModifiedList(modified);
  }

  std::printf("\nQRKHDAStopHistorian -> %s\n", CodeName(QRKHDAStopHistorian()).c_str());
  // Removed only after the engine has stopped working in it; a directory named by the user is
  // kept.
  if (temporary) fs::remove_all(store);
  return 0;
}
