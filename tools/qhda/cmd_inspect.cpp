// inspect: a trend, annotation, close or message file taken apart
// (inspect_file.h): its head,
// a summary, the records with their slots, what a raw read makes of them,
// and what is wrong with a damaged file, at which byte. Reads the file
// itself, not through the historian; exits 1 for a corrupt file.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QRKHDACloseFormat.h"
#include "QRVSMsgFormat.h"
#include "QRVSvrCmn.h"
#include "inspect_file.h"
#include "msg_text.h"
#include "qhda.h"

namespace qhda {

namespace {

using Json = nlohmann::ordered_json;

// The values one run of the command takes. AddInspectCommand binds CLI11 options directly to these
// fields, so the object has to live until parsing is over; RunInspect then only reads it. The
// initial values double as the defaults that the help text prints for kind and limit.
struct InspectOptions {
  std::string file;
  std::string kind = "auto";
  // Empty means no selection by number, and ParseSlots then falls back on limit.
  std::string slots;  // "A-B" or "A"
  int64_t limit = 20;
};

// The records to show: --slots A-B in number order, otherwise the newest
// `limit` in write order (0: all).
RecordSelection ParseSlots(const std::string& text, int64_t limit) {
  // Fills the selection that Inspect applies while it reads. Only the text is judged here; whether
  // the file has such a slot is checked later by the Show functions, once the number of slots is
  // known.
  RecordSelection s;
  s.byNumber = false;
  // The option's NonNegativeNumber check keeps a negative limit from getting here; cast to
  // unsigned it would turn into a huge one.
  s.limit = static_cast<uint64_t>(limit);
  if (text.empty()) return s;
  // Takes plain digits only: an empty part, a sign, a blank or a letter is a usage error. The cap
  // of 10 characters also means std::stoull cannot overflow, since 9999999999 fits well within 64
  // bits.
  const auto number = [&](const std::string& part) {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 10) {
      throw UsageError("--slots: '" + text + "' is not a slot range: give A-B or A (slot numbers from 0)");
    }
    return std::stoull(part);
  };
  // Splits at the first dash. "5-8" gives 5 to 8 and "5" gives 5 to 5. "-5" and "3-" leave an
  // empty part, and "1-2-3" leaves "2-3" as the second part, so number() rejects all three.
  const size_t dash = text.find('-');
  s.byNumber = true;
  // Without a dash, substr(0, npos) is the whole text, which makes a lone A both the first and the
  // last slot.
  s.first = number(text.substr(0, dash));
  s.last = dash == std::string::npos ? s.first : number(text.substr(dash + 1));
  if (s.last < s.first) throw UsageError("--slots: " + text + " ends before it begins: give A-B with A <= B");
  return s;
}

// Text for the 32-bit Unix times of trend, close and message records. A negative one is shown as
// the raw number, so -5 becomes "-5 (before 1970)" and does not pass through FormatTime.
std::string RecordTimeText(int32_t t) {
  if (t < 0) return std::to_string(t) + " (before 1970)";
  return FormatTime(TicksFromUnix(t));
}

// Turns a value's text back into a typed cell, so that CSV and JSON can tell numbers and booleans
// from strings. "42" becomes an integer, "4.5" and "1e5" become doubles, and text not marked
// numeric stays text unless it is a VT_BOOL's true or false.
Cell ValueCell(const std::string& text, bool numeric, uint16_t type) {
  if (type == VT_BOOL && (text == "true" || text == "false")) return text == "true";
  if (!numeric) return text;
  // A point or an exponent marks a floating-point value. Whole numbers take the integer path
  // because a double would lose digits above 2^53.
  if (text.find_first_of(".eE") == std::string::npos) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number look out of range.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The end check also catches "nan" and "inf", which have no point or exponent: strtoll stops
    // at their first letter and they stay text.
    if (errno == 0 && *end == 0) return static_cast<int64_t>(v);
    return text;  // a UI8 above the signed range
  }
  return std::strtod(text.c_str(), nullptr);
}

// Depends on the order of the alternatives in Cell: bool, int64_t, double and string at 1 to 4,
// with the blank cell falling to the default as null. If that order changes, these indexes must
// change with it, or std::get throws.
Json CellJson(const Cell& cell) {
  switch (cell.index()) {
    case 1: return std::get<bool>(cell);
    case 2: return std::get<int64_t>(cell);
    case 3: return std::get<double>(cell);
    case 4: return std::get<std::string>(cell);
    default: return nullptr;
  }
}

// The read column of the table and the CSV. The two superseded fates also name the slot that hides
// this one; JSON keeps that number in a field of its own instead.
std::string ReadText(const TrendSlot& slot) {
  if (slot.fate == ReadFate::kSuperseded || slot.fate == ReadFate::kSupersededDeleted) {
    return std::string(ReadFateName(slot.fate)) + " by slot " + std::to_string(slot.supersededBy);
  }
  return ReadFateName(slot.fate);
}

// Cuts a text for the table; CSV and JSON keep it whole.
std::string Short(const std::string& text, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so only the other
    // bytes count as characters and a cut cannot fall inside one. With width 2, "añb" is cut
    // before the b, the third character, and gives "añ…"; a text of exactly width characters is
    // returned whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == width) {
      return text.substr(0, i) + "…";
    }
  }
  return text;
}

// The name is padded to 9 columns. An empty name gives a continuation line whose text lines up
// under the field above it.
void PrintField(const char* name, const std::string& text) { std::printf("%-9s %s\n", name, text.c_str()); }

// On stdout under the head (table), or on stderr (CSV, whose stdout is the
// records).
void PrintProblems(const Inspection& in, FILE* out) {
  // Each line gets the program's prefix here, and a file without problems prints nothing, unlike
  // the table form, which says "none".
  if (out != stdout) {
    for (const InspectProblem& p : in.problems) {
      std::fprintf(out, "qhda: %s%s\n", p.corrupt ? "" : "note: ", p.text.c_str());
    }
    return;
  }
  if (in.problems.empty()) PrintField("problems", "none");
  for (size_t i = 0; i < in.problems.size(); ++i) {
    const InspectProblem& p = in.problems[i];
    // Only the first problem carries the label; the others line up below it. "note: " marks a
    // problem whose corrupt flag is off, which RunInspect leaves out of its count.
    PrintField(i == 0 ? "problems" : "", (p.corrupt ? "" : "note: ") + p.text);
  }
}

Json ProblemsJson(const Inspection& in) {
  // Made an array at once so that a file without problems gives [] and not null, which a default
  // Json would print.
  Json problems = Json::array();
  for (const InspectProblem& p : in.problems) {
    // nlohmann reads a list of pairs that each start with a string as an object, so this appends
    // one object with three keys.
    problems.push_back({{"byte", p.offset}, {"text", p.text}, {"corrupt", p.corrupt}});
  }
  return problems;
}

// ---- Trend files ----

Table TrendTable(const TrendInspection& t, bool forTable) {
  // With forTable the rows are for people: long texts are cut and step-backs are marked. Without
  // it they go to CSV, with whole values and no mark.
  Table table;
  table.columns = {"slot", "byte", "status", "order", "time", "quality", "value", "read"};
  for (const TrendSlot& shown : t.slots) {
    const TrendSlot* slot = &shown;
    std::vector<Cell> row = {static_cast<int64_t>(slot->slot), static_cast<int64_t>(slot->offset),
                             std::string(SlotStateName(slot->state))};
    // A status byte without a known meaning is shown as two hex digits, the high half first: 0xA7
    // takes entry 10, then entry 7, and gives "0xA7".
    if (slot->state == SlotState::kOther) row[2] = "0x" + std::string(1, "0123456789ABCDEF"[slot->status >> 4]) +
                                                 std::string(1, "0123456789ABCDEF"[slot->status & 15]);
    // A negative age means the slot has no place in the write order; its cell stays blank so that
    // it cannot be taken for a number.
    row.push_back(slot->age >= 0 ? Cell{slot->age} : Cell{});
    if (slot->state == SlotState::kEmpty) {
      // The row still needs one cell per column; resize fills the rest with blank cells.
      row.resize(table.columns.size());  // no time, quality, value or read
    } else {
      std::string time = RecordTimeText(slot->time);
      if (forTable && slot->stepBack) time += " <";  // the clock went back here
      // In place: GCC 12 takes a pushed temporary Cell for uninitialised.
      row.emplace_back(std::in_place_type<std::string>, time);
      row.emplace_back(std::in_place_type<std::string>, QualityName(slot->quality));
      bool numeric = false;
      const std::string value = TrendValueText(t, *slot, &numeric);
      // Only text is cut, to 40 characters. A numeric value keeps its typed cell in the table too,
      // because a shortened number would read as a different one.
      row.push_back(forTable && !numeric ? Cell{Short(value, 40)} : ValueCell(value, numeric, t.head.dataType));
      row.emplace_back(std::in_place_type<std::string>, ReadText(*slot));
    }
    table.Add(std::move(row));
  }
  return table;
}

// Needs a complete head, since it compares against recordCount; ShowTrend calls it only then.
void PrintTrendSummary(const TrendInspection& t) {
  std::string counts = std::to_string(t.valid) + " valid, " + std::to_string(t.deleted) + " deleted, " +
                       std::to_string(t.empty) + " empty";
  if (t.other > 0) counts += ", " + std::to_string(t.other) + " of unknown status";
  // A file cut short holds fewer slots than its head announces: recordCount 100 with 60 slots
  // present reports 40 as not in the file. The comparison also keeps the subtraction from going
  // below zero.
  if (t.slotsInFile < t.head.recordCount) {
    counts += " (" + std::to_string(t.head.recordCount - t.slotsInFile) + " slots not in the file)";
  }
  PrintField("summary", counts);
  // The first and last times cover valid records only, so without one there is no range to print.
  if (t.valid > 0) PrintField("times", RecordTimeText(t.firstTime) + " to " + RecordTimeText(t.lastTime) + " (valid records)");
  std::string reads = "a raw read returns " + std::to_string(t.rawReadable) + " valid records, " +
                      std::to_string(t.superseded) + " superseded; " + std::to_string(t.stepBacks) +
                      (t.stepBacks == 1 ? " step-back" : " step-backs");
  std::string at;
  // The first slot opens the bracket and later ones add a comma: step-backs at 4 and 9 give "
  // (slot 4, 9", which the next statement closes with ", marked <)". With no slots listed the
  // bracket is left out entirely.
  for (const uint32_t slot : t.stepBackSlots) at += (at.empty() ? " (slot " : ", ") + std::to_string(slot);
  if (!at.empty()) reads += at + ", marked <)";
  PrintField("reads", reads);
}

Json TrendJson(const std::string& path, const Inspection& in) {
  const TrendInspection& t = in.trend;
  Json out;
  // Json is the ordered variant, so keys appear in the output in the order in which they are
  // assigned here.
  out["file"] = path;
  out["kind"] = "trend";
  out["size"] = in.fileSize;
  out["corrupt"] = in.Corrupt();
  out["problems"] = ProblemsJson(in);
  // With an incomplete head the object ends after the problems: head, summary and records are
  // missing, not empty, so a reader has to treat those keys as optional.
  if (!t.headComplete) return out;
  out["head"] = {{"nextRecord", t.head.nextRecord}, {"recordCount", t.head.recordCount},
                 {"appendCount", t.head.appendCount}, {"dataType", VtName(t.head.dataType)},
                 {"valueSize", t.head.valueSize}, {"changeCount", t.head.changeCount}, {"recordSize", t.recordSize},
                 {"expectedSize", t.expectedSize}};
  // A slot number below zero means there is none and becomes null, as do both times when no record
  // is valid.
  out["summary"] = {{"valid", t.valid}, {"deleted", t.deleted}, {"empty", t.empty}, {"unknown", t.other},
                    {"slotsInFile", t.slotsInFile},
                    {"oldestSlot", t.oldestSlot >= 0 ? Json(t.oldestSlot) : Json(nullptr)},
                    {"newestSlot", t.newestSlot >= 0 ? Json(t.newestSlot) : Json(nullptr)},
                    {"firstTime", t.valid > 0 ? Json(RecordTimeText(t.firstTime)) : Json(nullptr)},
                    {"lastTime", t.valid > 0 ? Json(RecordTimeText(t.lastTime)) : Json(nullptr)},
                    {"stepBacks", t.stepBacks}, {"rawRead", t.rawReadable}, {"superseded", t.superseded}};
  Json records = Json::array();
  for (const TrendSlot& shown : t.slots) {
    const TrendSlot* slot = &shown;
    Json r;
    r["slot"] = slot->slot;
    r["byte"] = slot->offset;
    // This field has two types: the state's name as a string, or the raw status byte as a number
    // when the state is not a known one.
    r["status"] = slot->state == SlotState::kOther ? Json(slot->status) : Json(SlotStateName(slot->state));
    r["order"] = slot->age >= 0 ? Json(slot->age) : Json(nullptr);
    // An empty slot has no keys for time, value and the rest, where the table shows blank cells.
    if (slot->state != SlotState::kEmpty) {
      r["time"] = RecordTimeText(slot->time);
      r["quality"] = QualityName(slot->quality);
      bool numeric = false;
      const std::string value = TrendValueText(t, *slot, &numeric);
      r["value"] = CellJson(ValueCell(value, numeric, t.head.dataType));
      // The bare name of the fate, without the "by slot" that ReadText adds; the superseding slot
      // follows as a number of its own, or null.
      r["read"] = ReadFateName(slot->fate);
      r["supersededBy"] = slot->supersededBy >= 0 ? Json(slot->supersededBy) : Json(nullptr);
      r["stepBack"] = slot->stepBack;
    }
    records.push_back(std::move(r));
  }
  out["records"] = std::move(records);
  return out;
}

void ShowTrend(const Context& ctx, const std::string& path, const Inspection& in, const RecordSelection& sel) {
  const TrendInspection& t = in.trend;
  // Checked only now because the slot count comes from the head. With recordCount 100, "100" is
  // refused while "90-200" passes, since only the start is tested. The bound is the head's count,
  // not the slots present, so asking for a slot lost from a cut file still shows the problems. The
  // test for zero keeps recordCount - 1 in the message from wrapping.
  if (sel.byNumber && t.headComplete && t.head.recordCount > 0 && sel.first >= t.head.recordCount) {
    throw UsageError("--slots " + std::to_string(sel.first) + "...: the file has slots 0 to " +
                     std::to_string(t.head.recordCount - 1));
  }
  const std::vector<TrendSlot>& shown = t.slots;
  if (ctx.format == Format::kJson) {
    const Json out = TrendJson(path, in);
    // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
    // character. The default handler throws on them, and a path or a text from a damaged file may
    // well contain some.
    std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    return;
  }
  if (ctx.format == Format::kCsv) {
    PrintProblems(in, stderr);
    Print(ctx, TrendTable(t, false));
    return;
  }
  PrintField("file", path + " (trend file, " + std::to_string(in.fileSize) + " bytes)");
  if (t.headComplete) {
    PrintField("head", "nextRecord " + std::to_string(t.head.nextRecord) + ", recordCount " +
                           std::to_string(t.head.recordCount) + ", appendCount " + std::to_string(t.head.appendCount) +
                           ", dataType " + VtName(t.head.dataType) + ", valueSize " +
                           std::to_string(t.head.valueSize) + " (slots of " + std::to_string(t.recordSize) +
                           " bytes), changeCount " + std::to_string(t.head.changeCount));
    // Without any written slot there is no oldest or newest one, and the ring line is left out.
    if (t.newestSlot >= 0) {
      PrintField("ring", "oldest slot " + std::to_string(t.oldestSlot) + ", newest slot " +
                             std::to_string(t.newestSlot) +
                             (t.slotsInFile < t.head.recordCount ? " of those in the file" : "") +
                             "; the next append writes slot " + std::to_string(t.head.nextRecord));
    }
    PrintTrendSummary(t);
  }
  PrintProblems(in, stdout);
  // A corrupt file still gets its table below; the failure itself is raised by RunInspect after
  // everything has been shown.
  if (in.Corrupt()) {
    PrintField("", "corrupt: the storage library refuses this file, or no read can use it; the read column "
                   "is what the reads would make of the slots if it were whole");
  }
  if (shown.empty()) return;
  std::printf("\n");
  Print(ctx, TrendTable(t, true));
  // Empty slots do not count as written, so the hint appears only when the limit held records
  // back: 95 valid and 5 deleted with 20 shown gives "the newest 20 of 100 written slots".
  const size_t written = t.valid + t.deleted + t.other;
  if (!sel.byNumber && shown.size() < written) {
    std::printf("(the newest %zu of %zu written slots; --limit N or --slots A-B for others, --limit 0 for all)\n",
                shown.size(), written);
  }
}

// ---- Annotation files ----

const char* AnnotationStatus(uint8_t status) {
  // Any byte other than the two known ones is "unknown" here, without its value, unlike the hex
  // form in the trend table.
  return status == kQRVSAnnStatusLive ? "live" : status == kQRVSAnnStatusDeleted ? "deleted" : "unknown";
}

Table AnnotationTable(const std::vector<AnnotationRecord>& shown, bool forTable) {
  Table table;
  table.columns = {"record", "byte", "status", "time", "annotationTime", "user", "text", "order"};
  for (const AnnotationRecord& shownRecord : shown) {
    const AnnotationRecord* r = &shownRecord;
    // These times are already in ticks and go straight to FormatTime, without the conversion from
    // Unix seconds that RecordTimeText does. Only a live record has an order, its place in the
    // time-ordered read; the others get a blank cell.
    table.Add({static_cast<int64_t>(r->number), static_cast<int64_t>(r->offset), std::string(AnnotationStatus(r->status)),
               FormatTime(r->time), FormatTime(r->annotationTime), forTable ? Short(r->user, 16) : r->user,
               forTable ? Short(r->text, 40) : r->text,
               r->status == kQRVSAnnStatusLive ? Cell{static_cast<int64_t>(r->timeOrder)} : Cell{}});
  }
  return table;
}

void ShowAnnotation(const Context& ctx, const std::string& path, const Inspection& in, const RecordSelection& sel) {
  const AnnotationInspection& a = in.annotation;
  // The bound is the number of records that could be read, not the head's recordCount, so in a
  // damaged file a number past the readable part is a usage error. With no readable record the
  // check is skipped, and the problems are shown instead.
  if (sel.byNumber && a.recordsRead > 0 && sel.first >= a.recordsRead) {
    throw UsageError("--slots " + std::to_string(sel.first) + "...: the file has records 0 to " +
                     std::to_string(a.recordsRead - 1));
  }
  const std::vector<AnnotationRecord>& shown = a.records;
  if (ctx.format == Format::kJson) {
    Json out;
    out["file"] = path;
    out["kind"] = "annotation";
    out["size"] = in.fileSize;
    out["corrupt"] = in.Corrupt();
    out["problems"] = ProblemsJson(in);
    // An incomplete head drops the head and the summary, but unlike the trend output the records
    // key is still written, as [] if there are none.
    if (a.headComplete) {
      out["head"] = {{"magic", a.magic}, {"version", a.version}, {"recordCount", a.recordCount},
                     {"dataSize", a.dataSize}};
      out["summary"] = {{"live", a.live}, {"deleted", a.deleted}, {"recordsRead", a.recordsRead},
                        {"trailingBytes", a.trailingBytes}};
    }
    Json records = Json::array();
    for (const AnnotationRecord& shownRecord : shown) {
      const AnnotationRecord* r = &shownRecord;
      records.push_back({{"record", r->number}, {"byte", r->offset}, {"status", AnnotationStatus(r->status)},
                         {"time", FormatTime(r->time)}, {"annotationTime", FormatTime(r->annotationTime)},
                         {"user", r->user}, {"text", r->text},
                         {"order", r->status == kQRVSAnnStatusLive ? Json(r->timeOrder) : Json(nullptr)}});
    }
    out["records"] = std::move(records);
    std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    return;
  }
  if (ctx.format == Format::kCsv) {
    PrintProblems(in, stderr);
    Print(ctx, AnnotationTable(shown, false));
    return;
  }
  PrintField("file", path + " (annotation file, " + std::to_string(in.fileSize) + " bytes)");
  if (a.headComplete) {
    PrintField("head", "magic " + a.magic + ", version " + std::to_string(a.version) + ", recordCount " +
                           std::to_string(a.recordCount) + ", dataSize " + std::to_string(a.dataSize));
    std::string summary = std::to_string(a.live) + " live, " + std::to_string(a.deleted) + " deleted";
    // The head may announce more records than could be read; the difference is reported so that
    // live plus deleted is not taken for the whole file.
    if (a.recordsRead < a.recordCount) {
      summary += " (" + std::to_string(a.recordCount - a.recordsRead) + " records not readable)";
    }
    PrintField("summary", summary + "; reads visit the live records in time order (the order column)");
  }
  PrintProblems(in, stdout);
  if (in.Corrupt()) PrintField("", "corrupt: the storage library refuses this file");
  if (shown.empty()) return;
  std::printf("\n");
  Print(ctx, AnnotationTable(shown, true));
  // Compared with the records read, not with those announced, so unreadable records do not prompt
  // for a larger limit that could not show them.
  if (!sel.byNumber && shown.size() < a.recordsRead) {
    std::printf("(the newest %zu of %" PRIu32 " records; --limit N or --slots A-B for others, --limit 0 for all)\n",
                shown.size(), a.recordsRead);
  }
}

// For display only. Both outputs also print the number itself, so an "unknown" type can still be
// told apart.
const char* CloseFileTypeName(uint32_t type) {
  return type == kQRKCloseFileTypeHour ? "hour" : type == kQRKCloseFileTypeDay ? "day"
                                              : type == kQRKCloseFileTypeMonth ? "month" : "unknown";
}

// The stored aggregates (kQRKCloseAggregates) as the columns of the entry
// table: the count, the entry's whole number, first, then the others in the
// table's order.
std::vector<const QRKCloseAggregate*> CloseColumns() {
  // Holds pointers into the shared table, not copies. CloseTable uses this one list for its
  // headings and its cells.
  std::vector<const QRKCloseAggregate*> columns;
  for (const QRKCloseAggregate& a : kQRKCloseAggregates) {
    if (a.stored) columns.push_back(&a);
  }
  // Stable, so both groups keep the table's order: DATE, I4, R8 becomes I4, DATE, R8. A plain
  // std::partition could shuffle the columns.
  std::stable_partition(columns.begin(), columns.end(), [](const QRKCloseAggregate* a) { return a->type == VT_I4; });
  return columns;
}

// An aggregate's field as a cell: a COUNT as its whole number, an actual
// time (an OLE date) as a time.
Cell AggregateCell(const QRKCloseAggregate& a, double field) {
  // Every field arrives as a double, even a count, so a count is cast back to print without
  // decimals.
  if (a.type == VT_I4) return static_cast<int64_t>(field);
  if (a.type != VT_DATE) return field;
  // An OLE date counts days, with the time of day as the fraction. The days since 1970 are turned
  // into milliseconds and rounded, because a fraction such as 0.1 is not exact in a double: 1.5
  // days after 1970 began gives 129600000 ms.
  const long long ms = std::llround((field - kQRKCloseOleDateOf1970) * 86400.0 * 1e3);
  // A date before 1970 is left as its raw day number, much as RecordTimeText leaves negative times
  // unformatted.
  if (ms < 0) return field;
  return FormatTime(TicksFromUnix(0) + static_cast<Ticks>(ms) * (kTicksPerSecond / 1000));
}

// The aggregates of an entry, blank where the entry holds none.
Table CloseTable(const std::vector<CloseSlot>& shown) {
  const std::vector<const QRKCloseAggregate*> aggregates = CloseColumns();
  Table table;
  table.columns = {"slot", "byte", "status", "time", "quality"};
  // Headings and cells both walk the same list in the same order; that is what keeps each value
  // under its name.
  for (const QRKCloseAggregate* a : aggregates) table.columns.push_back(a->name);
  for (const CloseSlot& e : shown) {
    // An empty slot gets blank cells for time and quality, so that leftover bytes are not shown as
    // data.
    std::vector<Cell> row = {static_cast<int64_t>(e.slot), static_cast<int64_t>(e.offset),
                             std::string(SlotStateName(e.state)),
                             e.state == SlotState::kEmpty ? Cell{} : Cell{RecordTimeText(e.time)},
                             e.state == SlotState::kEmpty ? Cell{} : Cell{QualityName(e.quality)}};
    for (const QRKCloseAggregate* a : aggregates) {
      // held has one bit per aggregate id: id 3 is present when the bit of value 8 is set. An
      // aggregate that is not held stays blank, which keeps it distinct from a stored zero.
      row.push_back((e.held & (1u << a->id)) != 0 ? AggregateCell(*a, e.Field(a->id)) : Cell{});
    }
    table.Add(std::move(row));
  }
  return table;
}

void ShowClose(const Context& ctx, const std::string& path, const Inspection& in, const RecordSelection& sel) {
  const CloseInspection& c = in.close;
  // Bounded by the slots present in the file, not by the head's recordCount as for a trend file.
  if (sel.byNumber && c.slotsInFile > 0 && sel.first >= c.slotsInFile) {
    throw UsageError("--slots " + std::to_string(sel.first) + "...: the file has slots 0 to " +
                     std::to_string(c.slotsInFile - 1));
  }
  const std::vector<CloseSlot>& shown = c.slots;
  // One table serves all three formats, because nothing in it is shortened for the screen.
  const Table table = CloseTable(shown);
  if (ctx.format == Format::kJson) {
    Json out;
    out["file"] = path;
    out["kind"] = "close";
    out["size"] = in.fileSize;
    out["corrupt"] = in.Corrupt();
    out["problems"] = ProblemsJson(in);
    if (c.headComplete) {
      out["head"] = {{"magic", c.magic},           {"version", c.version},
                     {"fileType", c.fileType},     {"closeKind", CloseFileTypeName(c.fileType)},
                     {"nextRecord", c.nextRecord}, {"appendCount", c.appendCount},
                     {"recordCount", c.recordCount}};
      out["summary"] = {{"valid", c.valid}, {"deleted", c.deleted}, {"empty", c.empty}, {"other", c.other}};
    }
    Json records = Json::array();
    for (const std::vector<Cell>& row : table.rows) {
      Json record;
      // The column names become the keys and blank cells become null, so an empty slot here keeps
      // every key, unlike in the trend output. Each row must be as long as the column list for
      // row[i] to be valid.
      for (size_t i = 0; i < table.columns.size(); ++i) record[table.columns[i]] = CellJson(row[i]);
      records.push_back(std::move(record));
    }
    out["records"] = std::move(records);
    std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    return;
  }
  if (ctx.format == Format::kCsv) {
    PrintProblems(in, stderr);
    Print(ctx, table);
    return;
  }
  PrintField("file", path + " (close file, " + std::to_string(in.fileSize) + " bytes)");
  if (c.headComplete) {
    PrintField("head", "magic " + c.magic + ", version " + std::to_string(c.version) + ", file type " +
                           std::to_string(c.fileType) + " (" + CloseFileTypeName(c.fileType) + "), nextRecord " +
                           std::to_string(c.nextRecord) + ", appendCount " + std::to_string(c.appendCount) +
                           ", recordCount " + std::to_string(c.recordCount));
    PrintField("summary", std::to_string(c.valid) + " valid, " + std::to_string(c.deleted) + " deleted, " +
                              std::to_string(c.empty) + " empty" +
                              (c.other > 0 ? ", " + std::to_string(c.other) + " of unknown status" : ""));
  }
  PrintProblems(in, stdout);
  if (in.Corrupt()) PrintField("", "corrupt: the close-data library refuses this file");
  if (shown.empty()) return;
  std::printf("\n");
  Print(ctx, table);
  // Slots of unknown status count as written too, so the total matches what the listing can show
  // with --limit 0.
  const size_t written = c.valid + c.deleted + c.other;
  if (!sel.byNumber && shown.size() < written) {
    std::printf("(the newest %zu of %zu records; --limit N or --slots A-B for others, --limit 0 for all)\n",
                shown.size(), written);
  }
}

// Says which read would deliver the entry. Replaced and deleted messages share an answer because
// the modified read returns both. The switch has no default label, so a compiler that warns about
// unhandled enumerators points here when a state is added.
const char* MessageReadText(const MessageEntry& e) {
  switch (e.state) {
    case MessageState::kCurrent: return "read";
    case MessageState::kReplaced:
    case MessageState::kDeleted: return "modified read";
    case MessageState::kCutShort: return "passed over";
    case MessageState::kBroken: return "refused";
    case MessageState::kEmpty: return "-";
  }
  return "-";
}

Table MessageTable(const std::vector<MessageEntry>& shown, bool forTable) {
  Table table;
  table.columns = {"entry", "byte", "status", "order", "time", "category", "quality", "length", "textPos",
                   "body", "attributes", "read", "readOrder"};
  for (const MessageEntry& shownEntry : shown) {
    const MessageEntry* e = &shownEntry;
    std::vector<Cell> row = {static_cast<int64_t>(e->entry), static_cast<int64_t>(e->offset)};
    // A broken entry shows its status byte in hex only when the byte itself is unknown. If the
    // byte is a known one, the fault lies elsewhere and the state's name is shown.
    if (e->state == MessageState::kBroken && !QRVSMsgStatusIsKnown(e->status)) {
      row.emplace_back(std::in_place_type<std::string>,
                       "0x" + std::string(1, "0123456789ABCDEF"[e->status >> 4]) +
                           std::string(1, "0123456789ABCDEF"[e->status & 15]));
    } else {
      row.emplace_back(std::in_place_type<std::string>, MessageStateName(e->state));
    }
    row.push_back(e->age >= 0 ? Cell{e->age} : Cell{});
    if (e->state == MessageState::kEmpty) {
      // Pads the row to the full width, as JSON output indexes every row by column.
      row.resize(table.columns.size());
      table.Add(std::move(row));
      continue;
    }
    row.emplace_back(std::in_place_type<std::string>, RecordTimeText(e->time));
    row.push_back(static_cast<int64_t>(e->category));
    row.emplace_back(std::in_place_type<std::string>, QualityName(e->quality));
    row.push_back(static_cast<int64_t>(e->textLength));
    row.push_back(static_cast<int64_t>(e->textPos));
    // The stored text holds the body and the attributes together, and DivideMessage separates
    // them. If the text could not be read both cells are blank, which differs from a message whose
    // body is an empty string.
    if (e->textRead) {
      const MessageParts parts = DivideMessage(e->text);
      row.emplace_back(std::in_place_type<std::string>, forTable ? Short(parts.body, 40) : parts.body);
      const std::string attributes = AttributesText(parts.attributes);
      row.emplace_back(std::in_place_type<std::string>, forTable ? Short(attributes, 40) : attributes);
    } else {
      row.emplace_back();
      row.emplace_back();
    }
    row.emplace_back(std::in_place_type<std::string>, MessageReadText(*e));
    // A negative timeOrder means a read does not visit the entry in time order; the cell is then
    // blank, or null in JSON.
    row.push_back(e->timeOrder >= 0 ? Cell{e->timeOrder} : Cell{});
    table.Add(std::move(row));
  }
  return table;
}

void ShowMessage(const Context& ctx, const std::string& path, const Inspection& in, const RecordSelection& sel) {
  const MessageInspection& m = in.message;
  if (sel.byNumber && m.entriesInFile > 0 && sel.first >= m.entriesInFile) {
    throw UsageError("--slots " + std::to_string(sel.first) + "...: the file has entries 0 to " +
                     std::to_string(m.entriesInFile - 1));
  }
  const std::vector<MessageEntry>& shown = m.entries;
  if (ctx.format == Format::kJson) {
    // Built separately for each format, unlike the close table, because the table on screen has
    // its body and attributes cut to 40 characters.
    const Table table = MessageTable(shown, false);
    Json out;
    out["file"] = path;
    out["kind"] = "message";
    out["size"] = in.fileSize;
    out["corrupt"] = in.Corrupt();
    out["problems"] = ProblemsJson(in);
    if (m.headComplete) {
      out["head"] = {{"magic", m.magic},           {"version", m.version},
                     {"entryCount", m.entryCount}, {"textAreaSize", m.textAreaSize},
                     {"nextEntry", m.nextEntry},   {"appendCount", m.appendCount}};
      // Both ends of the ring are null while nothing has been written; textEnd is given in either
      // case.
      out["ring"] = {{"oldestEntry", m.oldestEntry >= 0 ? Json(m.oldestEntry) : Json(nullptr)},
                     {"newestEntry", m.newestEntry >= 0 ? Json(m.newestEntry) : Json(nullptr)},
                     {"textEnd", m.textEnd}};
      out["summary"] = {{"current", m.current},   {"replaced", m.replaced}, {"deleted", m.deleted},
                        {"empty", m.empty},       {"cutShort", m.cutShort}, {"broken", m.broken}};
    }
    Json records = Json::array();
    for (const std::vector<Cell>& row : table.rows) {
      Json record;
      for (size_t i = 0; i < table.columns.size(); ++i) record[table.columns[i]] = CellJson(row[i]);
      records.push_back(std::move(record));
    }
    // The list is named "entries" here, where the other three kinds use "records".
    out["entries"] = std::move(records);
    std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    return;
  }
  if (ctx.format == Format::kCsv) {
    PrintProblems(in, stderr);
    Print(ctx, MessageTable(shown, false));
    return;
  }
  PrintField("file", path + " (message file, " + std::to_string(in.fileSize) + " bytes)");
  if (m.headComplete) {
    PrintField("head", "magic " + m.magic + ", version " + std::to_string(m.version) + ", entryCount " +
                           std::to_string(m.entryCount) + ", textAreaSize " + std::to_string(m.textAreaSize) +
                           ", nextEntry " + std::to_string(m.nextEntry) + ", appendCount " +
                           std::to_string(m.appendCount));
    if (m.newestEntry >= 0) {
      // textEnd is a position in a running stream that can exceed the size of the area; the
      // remainder is the place inside it. An end of 2500 with an area of 1000 is area byte 500.
      // The test for zero avoids a division by zero on a damaged head.
      PrintField("ring", "oldest entry " + std::to_string(m.oldestEntry) + ", newest entry " +
                             std::to_string(m.newestEntry) + "; the next append writes entry " +
                             std::to_string(m.nextEntry) + "; text stream end " + std::to_string(m.textEnd) +
                             (m.textAreaSize > 0 ? " (area byte " + std::to_string(m.textEnd % m.textAreaSize) + ")" : ""));
    }
    std::string summary = std::to_string(m.current) + " current, " + std::to_string(m.replaced) + " replaced, " +
                          std::to_string(m.deleted) + " deleted, " + std::to_string(m.empty) + " empty";
    // Cut short and broken entries are mentioned only when there are some.
    if (m.cutShort > 0) summary += ", " + std::to_string(m.cutShort) + " cut short";
    if (m.broken > 0) summary += ", " + std::to_string(m.broken) + " broken";
    if (m.entriesInFile < m.entryCount) {
      summary += " (" + std::to_string(m.entryCount - m.entriesInFile) + " entries not in the file)";
    }
    PrintField("summary", summary);
    // Entries that are only cut short or broken do not give a time range; at least one current,
    // replaced or deleted message is needed.
    if (m.newestEntry >= 0 && m.current + m.replaced + m.deleted > 0) {
      PrintField("times", RecordTimeText(m.firstTime) + " to " + RecordTimeText(m.lastTime));
    }
    PrintField("reads", "a read returns the current messages by time (readOrder), the modified read the replaced "
                        "and deleted ones");
  }
  PrintProblems(in, stdout);
  if (in.Corrupt()) PrintField("", "corrupt: the message file class refuses this file, or its reads do");
  if (shown.empty()) return;
  std::printf("\n");
  Print(ctx, MessageTable(shown, true));
  // Everything present and not empty counts, so cut short and broken entries are included as well.
  const size_t written = m.entriesInFile - m.empty;
  if (!sel.byNumber && shown.size() < written) {
    std::printf("(the newest %zu of %zu written entries; --limit N or --slots A-B for others, --limit 0 for all)\n",
                shown.size(), written);
  }
}

// Runs the command in a fixed order: find the file, parse the selection, settle the kind, inspect,
// print, and only then fail if the file is corrupt. Errors before the printing are usage errors
// and leave no partial output.
void RunInspect(const Context& ctx, const InspectOptions& options) {
  // A path that is not there may be one inside the store
  // (Trend/Period0001/TI101).
  std::string path = options.file;
  // With an error code, exists returns false instead of throwing; a path that cannot be checked
  // then goes on to Open, which reports the reason.
  std::error_code ec;
  // A file that exists relative to the working directory wins over one of the same name in the
  // store, and an absolute path is not looked up there.
  if (!std::filesystem::exists(path, ec) && std::filesystem::path(path).is_relative() &&
      std::filesystem::exists(std::filesystem::path(ctx.store) / path, ec)) {
    path = (std::filesystem::path(ctx.store) / path).string();
  }
  FileSource source;
  std::string error;
  if (!source.Open(path, &error)) throw UsageError(error);
  const RecordSelection sel = ParseSlots(options.slots, options.limit);
  InspectKind kind = InspectKind::kAuto;
  // The option's check admits five words; "auto" matches none of these lines and leaves the kind
  // to be detected.
  if (options.kind == "trend") kind = InspectKind::kTrend;
  if (options.kind == "annotation") kind = InspectKind::kAnnotation;
  if (options.kind == "close") kind = InspectKind::kClose;
  if (options.kind == "message") kind = InspectKind::kMessage;
  if (kind == InspectKind::kAuto) {
    // Reads at most 8 bytes, and fewer from a shorter file, so that a tiny or empty file still
    // reaches DetectKind, which can also go by the path.
    std::vector<uint8_t> magic(static_cast<size_t>(std::min<uint64_t>(source.Size(), 8)));
    if (!source.Read(0, magic.size(), magic.data())) throw UsageError(source.Error());
    kind = DetectKind(path, magic);
  }
  const Inspection in = Inspect(source, kind, sel);
  // A read that failed part way leaves nothing to describe.
  if (!source.Error().empty()) throw UsageError(source.Error());
  // Trend is the fallback: whatever is not one of the other three kinds is shown as a trend file.
  if (kind == InspectKind::kAnnotation) {
    ShowAnnotation(ctx, path, in, sel);
  } else if (kind == InspectKind::kClose) {
    ShowClose(ctx, path, in, sel);
  } else if (kind == InspectKind::kMessage) {
    ShowMessage(ctx, path, in, sel);
  } else {
    ShowTrend(ctx, path, in, sel);
  }
  // Flushed before the failure is thrown, so that the buffered records come out ahead of the error
  // message.
  std::cout.flush();
  if (in.Corrupt()) {
    size_t corrupt = 0;
    uint64_t first = 0;
    for (const InspectProblem& p : in.problems) {
      // The short circuit skips notes, and the post-increment is 0 only for the first corrupt
      // problem. A note, then corrupt ones at bytes 32 and 8, gives a count of 2 and byte 32:
      // first in the list, not lowest in the file.
      if (p.corrupt && corrupt++ == 0) first = p.offset;
    }
    throw Failure(kQRVSBadFormat, path + " is corrupt: " + std::to_string(corrupt) +
                                      (corrupt == 1 ? " problem" : " problems") + ", the first at byte " +
                                      std::to_string(first));
  }
}

}  // namespace

// Only registers the command; nothing is read until the parser runs the callback. ctx is captured
// by reference and must outlive the parsing.
void AddInspectCommand(CLI::App& app, Context& ctx) {
  // Shared because CLI11 keeps references to the fields after this function has returned. The copy
  // held by the callback keeps the object alive; a local variable would leave them dangling.
  auto options = std::make_shared<InspectOptions>();
  CLI::App* cmd = app.add_subcommand(
      "inspect",
      "Take a trend, annotation, close or message file apart: head, records, what a read returns; damage described");
  // The 20 in this text repeats the default of InspectOptions::limit by hand, so the two have to
  // be changed together.
  cmd->footer(
      "Shows the head, a summary and the newest 20 records with their slot numbers, status, write order, "
      "time, quality, value and what a raw read makes of them: a record is superseded when a record "
      "written after it (the clock went back) has a time not later than its own; a step-back is marked <. "
      "A message file shows its entries in ring order: status, time, category, quality, text position, body, "
      "attributes, and the order in which a read visits the current messages. "
      "A damaged file is described with the byte each problem is at; exit 1 when it is corrupt.");
  cmd->add_option("file", options->file,
                  "The file: a path, or one inside the store (Trend/Period0001/TI101, Annotation/Period0001/TI101, "
                  "Close/Hour/TI101, Message/Messages.dat)")
      ->required();
  // The accepted words must match the comparisons in RunInspect: a word added only here would pass
  // the check and then be treated as auto.
  cmd->add_option("--kind", options->kind,
                  "auto (an annotation file starts with QRVSANNO or lies under Annotation/, a close file starts with "
                  "QRKC or lies under Close/, a message file starts with QRVSMSGF or lies under Message/), trend, "
                  "annotation, close or message")
      ->check(CLI::IsMember(std::vector<std::string>{"auto", "trend", "annotation", "close", "message"}))
      ->capture_default_str();
  // The format is not checked by the parser; ParseSlots does that, after the file has been opened.
  cmd->add_option("--slots", options->slots, "Show slots (records) A to B, by number: A-B or A");
  cmd->add_option("--limit", options->limit, "Show at most N records, the newest; 0 shows all")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  cmd->callback([&ctx, options] { RunInspect(ctx, *options); });
}

}  // namespace qhda
