// The store: the started historian, wide strings, values and the shared read.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "QRKHDAHistorian.h"
#include "QRVValueTypes.h"
#include "qhda.h"

namespace qhda {

namespace {

}  // namespace

// ---- Context ---------------------------------------------------------------
std::string LogDirectoryOf(const std::string& store) {
  const char* dir = std::getenv("QRV_LOG_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return (std::filesystem::path(store) / "log").string();
}

// The engine reports each configuration line it skips to the error log
// (id 0x00480001, the configuration's path and line number as source).
namespace {

constexpr unsigned kReportConfigLine = 0x00480001u;

std::string ErrorLogPath(const std::string& store) { return LogDirectoryOf(store) + "/qrverror.log"; }

// A file that is missing or cannot be examined counts as 0 bytes, so a log first created during
// the start is read from its beginning.
uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// "<time> tid=N error=4718593 code=0x... <source>:<line> <text>" written
// from byte `from` on (the whole file when it was rotated meanwhile), for
// the configuration `conf`: "line L: <text> (<code>)".
std::vector<std::string> SkippedLines(const std::string& log, uintmax_t from, const std::string& conf) {
  std::vector<std::string> out;
  std::ifstream in(log, std::ios::binary);
  if (!in) return out;
  // A log now shorter than it was before the start has been replaced, so the old position means
  // nothing and reading stays at byte 0. Otherwise the seek passes over the reports of earlier
  // starts.
  if (FileSize(log) >= from) in.seekg(static_cast<std::streamoff>(from));
  // The log carries the id in decimal (0x00480001 is 4718593), which is how std::to_string writes
  // it. The blank in front and the code= behind keep the search from matching part of a longer
  // number.
  const std::string id = " error=" + std::to_string(kReportConfigLine) + " code=";
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(id);
    if (at == std::string::npos) continue;
    const size_t code_at = at + id.size();
    const size_t source_at = line.find(' ', code_at);
    if (source_at == std::string::npos) continue;
    const std::string code = line.substr(code_at, source_at - code_at);
    const std::string prefix = conf + ":";
    // Reports about another store's configuration can share the log, so the source has to begin
    // with this path and its colon. With conf /s/Historian.conf, a source of /s/Historian.conf:12
    // passes and leaves number_at at the 1 of 12.
    if (line.compare(source_at + 1, prefix.size(), prefix) != 0) continue;
    const size_t number_at = source_at + 1 + prefix.size();
    const size_t text_at = line.find(' ', number_at);
    const std::string number = line.substr(number_at, text_at == std::string::npos ? std::string::npos : text_at - number_at);
    const std::string text = text_at == std::string::npos ? "" : line.substr(text_at + 1);
    out.push_back("line " + number + ": " + text + " (" + CodeName(static_cast<HRESULT>(std::stoul(code, nullptr, 16))) + ")");
  }
  return out;
}

}  // namespace

void Context::Start(bool quiet) {
  if (started) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(store, ec)) {
    throw UsageError("no store at " + store + ": make one with `qhda init --store " + store +
                     "` (or `qhda init --sample`), or name it with --store DIR or $QHDA_STORE");
  }
  const std::string conf = (fs::path(store) / "Historian.conf").string();
  if (!fs::exists(conf, ec)) {
    throw UsageError(store + " has no Historian.conf: make the store with `qhda init --store " + store +
                     "`, or name another with --store DIR");
  }
  const std::string log = ErrorLogPath(store);
  const uintmax_t log_size = FileSize(log);
  const HRESULT hr = QRKHDAStartHistorian(store.c_str());
  Check(hr, "starting the historian on " + store);
  started = true;
  skipped_lines.clear();
  if (hr == S_FALSE) {
    skipped_lines = SkippedLines(log, log_size, conf);
    if (skipped_lines.empty()) skipped_lines.push_back("some lines (the reports are in " + log + ")");
    if (!quiet) {
      for (const std::string& line : skipped_lines) {
        std::fprintf(stderr, "qhda: %s skipped %s\n", conf.c_str(), line.c_str());
      }
    }
  }
}

void Context::Stop() {
  if (!started) return;
  // Cleared before the library call, so a stop that fails is not tried again by a second Stop. The
  // failure is printed rather than thrown.
  started = false;
  const HRESULT hr = QRKHDAStopHistorian();
  if (FAILED(hr)) std::fprintf(stderr, "qhda: stopping the historian: %s\n", CodeName(hr).c_str());
}

// ---- Wide strings ----------------------------------------------------------
bool NextCodePoint(std::string_view utf8, size_t* i, uint32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(utf8[*i]);
  size_t n = 0;
  if (c < 0x80) {
    *cp = c;
    ++*i;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    n = 1, *cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, *cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, *cp = c & 0x07;
  }
  bool ok = n != 0 && *i + n < utf8.size();
  for (size_t k = 1; ok && k <= n; ++k) {
    const unsigned char t = static_cast<unsigned char>(utf8[*i + k]);
    ok = (t & 0xC0) == 0x80;
    *cp = (*cp << 6) | (t & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  ok = ok && *cp >= kLeast[n] && *cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF);
  if (!ok) {
    *cp = 0xFFFD;
    ++*i;
    return false;
  }
  *i += n + 1;
  return true;
}

WString Wide(std::string_view utf8) {
  WString out;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = 0;
    NextCodePoint(utf8, &i, &cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<WCHAR>(cp));
    }
  }
  return out;
}

// The reverse of Wide for text that ends in a zero unit; null gives an empty string. Half a
// surrogate pair on its own becomes U+FFFD, so the result holds no encoded surrogates.
std::string Narrow(const WCHAR* text) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t cp = static_cast<uint16_t>(text[i]);
    // Looking at text[i + 1] stays within the string because text[i] is not the terminator. 0xD83D
    // 0xDE00 join to 0x1F600, and the extra increment steps over the second half.
    if (cp >= 0xD800 && cp < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint16_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// ---- Values ----------------------------------------------------------------
double ShortDecimal(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  const std::string text = NumberText(f);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

// ---- Values ----------------------------------------------------------------
bool Value::is_number() const { return data.index() >= 1 && data.index() <= 4; }

// The case numbers are positions in the variant: 1 bool, 2 signed, 3 unsigned, 4 real, 5 text.
// Reordering its alternatives means changing is_number, number and text together. Integers beyond
// 2^53 may be rounded here; text() prints them exactly.
double Value::number() const {
  switch (data.index()) {
    case 1: return std::get<bool>(data) ? 1.0 : 0.0;
    case 2: return static_cast<double>(std::get<int64_t>(data));
    case 3: return static_cast<double>(std::get<uint64_t>(data));
    case 4: return std::get<double>(data);
    // An empty value or a text has no number. NaN makes that visible in arithmetic, where 0 would
    // look like a measured value.
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

std::string Value::text() const {
  switch (data.index()) {
    case 1: return std::get<bool>(data) ? "true" : "false";
    case 2: return std::to_string(std::get<int64_t>(data));
    case 3: return std::to_string(std::get<uint64_t>(data));
    case 4: {
      // An R4 prints as its float: the same text whether the value came
      // widened from a file or as its short decimal from a read.
      const double d = std::get<double>(data);
      return type == VT_R4 ? NumberText(static_cast<float>(d)) : NumberText(d);
    }
    case 5: return std::get<std::string>(data);
    default: return "";
  }
}

Value FromVariant(const VARIANT& v) {
  Value out;
  out.type = v.vt;
  const QRVValueType* type = QRVFindValueType(v.vt);
  double number = 0;
  switch (type != nullptr ? type->valueClass : QRVValueClass::kNone) {
    case QRVValueClass::kSigned: out.data = QRVSignedValue(v, type->size); break;
    case QRVValueClass::kUnsigned: out.data = QRVUnsignedValue(v, type->size); break;
    case QRVValueClass::kReal:
      // An R4 as its short decimal, so that it prints as the float it is.
      out.data = type->size == 4 ? ShortDecimal(v.fltVal) : v.dblVal;
      break;
    case QRVValueClass::kCurrency:
    case QRVValueClass::kDate:  // days since 1899-12-30, as stored
      QRVValueAsDouble(v, &number);
      out.data = number;
      break;
    case QRVValueClass::kBoolean: out.data = v.boolVal != VARIANT_FALSE; break;
    case QRVValueClass::kText: out.data = Narrow(v.bstrVal); break;
    default: break;  // VT_EMPTY, VT_NULL, VT_ERROR and types a trend file cannot hold
  }
  return out;
}

// ---- Item data -------------------------------------------------------------
HRESULT ReadRange(const ReadRequest& request, std::vector<Entry>* entries) {
  entries->clear();
  const WString id = Wide(request.item);
  // An end of 0 means open, which reads forward. With both ends given, a start later than the end
  // asks for the values newest first.
  const bool forward = request.end == 0 || request.start <= request.end;
  // Paging needs both ends; a count or a missing end is one call.
  const bool paged = request.max_values == 0 && request.start != 0 && request.end != 0;
  Ticks from = request.start;
  HRESULT result = S_OK;
  bool have_real = false;  // a value that is not a no-bound entry
  Ticks last = 0;          // time of the last value taken
  for (bool first_page = true;; first_page = false) {
    ValueList* raw = nullptr;
    const HRESULT hr = QRKHDAReadRaw(ToFileTime(from), ToFileTime(request.end), request.max_values,
                                     request.bounds ? TRUE : FALSE, id.c_str(), request.period, &raw);
    // Takes ownership straight after the call, so that the list is freed on each way out of the
    // loop body, the error return included.
    const Owned<ValueList> list(raw);
    if (IsFailure(hr)) {
      entries->clear();
      return hr;
    }
    size_t taken = 0;
    for (DWORD i = 0; list != nullptr && i < list->count; ++i) {
      Entry e{ToTicks(list->timeStamps[i]), list->qualities[i], FromVariant(list->values[i])};
      // Both signs are needed: a no-bound entry has this quality and no time. It must not move
      // last, or the next page would start from time 0.
      const bool nobound = e.quality == QRKHDA_QUALITY_NOBOUND && e.time == 0;
      // A later page starts just past the last value: its leading bound is
      // that value again, already taken. (A no-bound entry there would mean
      // the value vanished; the trailing one, past the end, is kept.)
      if (!first_page && ((request.bounds && i == 0) || (!nobound && (forward ? e.time <= last : e.time >= last)))) {
        continue;
      }
      if (!nobound) {
        have_real = true;
        last = e.time;
      }
      entries->push_back(std::move(e));
      ++taken;
    }
    result = hr;
    // A page that added nothing ends the loop even if the library reports more, since the next
    // call would start at the same place. Without a real value, last holds no time to continue
    // from.
    if (!paged || hr != QRKHDA_S_MORE_DATA || taken == 0 || !have_real) break;
    // One tick, 100 ns, past the last value in the reading direction. If a forward page ended at
    // tick 300, the next call starts at 301.
    from = forward ? last + 1 : last - 1;
    if (forward ? from > request.end : from < request.end) break;
  }
  // MORE_DATA was handled by the paging, so the caller sees success. With max_values or an open
  // end it is passed on, because there the caller has to know that the range goes on.
  if (paged && result == QRKHDA_S_MORE_DATA) result = S_OK;
  // Entries may still hold no-bound records here: the result says there is no data, not that the
  // vector is empty.
  if (!have_real) return QRKHDA_S_NO_DATA;
  if (result == QRKHDA_S_NO_DATA) return S_OK;  // a later page found nothing more
  return result;
}

HRESULT ResampleRange(const std::string& item, DWORD period, Ticks start, Ticks end, uint32_t interval_seconds,
                      std::vector<Entry>* entries) {
  entries->clear();
  // Refused up front because the interval is the divisor in the grid count below.
  if (interval_seconds == 0) return E_INVALIDARG;
  const WString id = Wide(item);
  const bool forward = start <= end;
  // Seconds on the ticks' own scale (since 1601).
  const int64_t first = static_cast<int64_t>(start / kTicksPerSecond);
  const int64_t last = static_cast<int64_t>(end / kTicksPerSecond);
  const auto at = [](int64_t seconds) { return ToFileTime(static_cast<Ticks>(seconds) * kTicksPerSecond); };
  // The whole grid, as the library lays it; each call asks for a piece of it
  // that starts and ends on grid times, so the pieces join seamlessly.
  uint64_t remaining = static_cast<uint64_t>(forward ? last - first : first - last) / interval_seconds + 1;
  // The count includes both ends: 0 to 3600 seconds by 600 is 3600 / 600 + 1 = 7 grid times. For a
  // backward range the step is negative and the same arithmetic walks down.
  const int64_t step = forward ? int64_t{interval_seconds} : -int64_t{interval_seconds};
  int64_t next = first;
  // Starts with the whole grid in one call and shrinks only when the library cannot serve it.
  uint64_t piece = remaining;
  bool have_real = false;
  while (remaining > 0) {
    // The end is inclusive, hence piece - 1. remaining above 0 keeps piece at 1 or more, so this
    // never wraps.
    const int64_t piece_end = next + static_cast<int64_t>(piece - 1) * step;
    ValueList* raw = nullptr;
    const HRESULT hr = QRKHDAReadProcessedTrend(at(next), at(piece_end),
                                                interval_seconds, id.c_str(), period, &raw);
    const Owned<ValueList> list(raw);
    if (IsFailure(hr) || hr == QRKHDA_S_NO_DATA) {
      entries->clear();
      return hr;
    }
    if (list == nullptr) {
      // More raw values in the piece than one raw read returns: a smaller
      // piece (one grid time needs at most its value and two bounds).
      if (hr != QRKHDA_S_MORE_DATA || piece == 1) {
        entries->clear();
        return hr == S_OK ? E_FAIL : hr;
      }
      // Seven grid times that prove too many are retried as 3, then go on as 3 and 1. next has not
      // moved, so no grid time is lost by the retry.
      piece /= 2;
      continue;
    }
    if (list->count == 0) {  // a close limit of 0: no grid time fits a result
      entries->clear();
      return QRKHDA_S_MORE_DATA;
    }
    for (DWORD i = 0; i < list->count; ++i) {
      Entry e{ToTicks(list->timeStamps[i]), list->qualities[i], FromVariant(list->values[i])};
      if (e.quality != QRKHDA_QUALITY_NOBOUND && e.quality != QRKHDA_QUALITY_NODATA) have_real = true;
      entries->push_back(std::move(e));
    }
    // Moves on by what came back, not by what was asked, since a call may return fewer grid times
    // than the piece holds. The min keeps the unsigned count from wrapping if it returns more.
    remaining -= std::min<uint64_t>(remaining, list->count);
    next += static_cast<int64_t>(list->count) * step;
    piece = std::min(remaining, std::max<uint64_t>(piece, list->count));
  }
  return have_real ? S_OK : QRKHDA_S_NO_DATA;
}

// Asks for the data type attribute, which arrives as a VT_I2 whose number is itself a VARTYPE.
// ToVariant needs this type to choose its parser. A record of another shape is reported as a
// failure.
VARTYPE ItemType(const std::string& item, DWORD period) {
  const WString id = Wide(item);
  AttributeValues* raw = nullptr;
  const HRESULT hr = QRKHDAReadAttribute(FILETIME{0, 0}, FILETIME{0, 0}, id.c_str(), period, QRKHDA_ATTR_DATA_TYPE, &raw);
  const Owned<AttributeValues> attr(raw);
  Check(hr, "item " + item);
  if (attr == nullptr || attr->values == nullptr || attr->values[0].vt != VT_I2) {
    throw Failure(E_FAIL, "item " + item + ": its data type cannot be read (the trend file head is unreadable)");
  }
  return static_cast<VARTYPE>(attr->values[0].iVal);
}

// ---- Shared options --------------------------------------------------------
void AddItemOption(CLI::App* cmd, std::string* item) {
  // CLI11 keeps a reference to *item and fills it while parsing, so the string must outlive the
  // parse.
  cmd->add_option("item", *item, "Item ID (qhda items lists them)")->required();
}

void AddPeriodOption(CLI::App* cmd, DWORD* period) {
  // The range check runs during parsing, so a period above 3600 never reaches a read.
  cmd->add_option("-p,--period", *period, "Update period in seconds (default 0: the item's period, the smallest)")
      ->check(CLI::Range(0u, 3600u));
}

}  // namespace qhda
