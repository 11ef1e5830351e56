// close, close-append, close-replace, close-delete, close-run: an item's
// close (aggregated) data by hour, day or month, and one pass of the close
// engine. These commands run the close historian on the store beside the
// trend historian, and stop it again before they return.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "QRKHDAClose.h"
#include "QRKHDACloseCmn.h"
#include "qhda.h"

namespace qhda {

// Reads, writes and deletes aggregated values, and runs the engine pass that makes them. Each Run
// function first checks its option texts, mapping names to library ids through the tables kKinds
// and kAggregates, and then puts a CloseHistorian on the stack, so a usage mistake starts no
// engine. The constructor needs ctx.Start() to come first; the destructor stops the close
// historian on return and on a throw alike. If the constructor itself throws, its destructor does
// not run. Library results pass through CheckClose or Check before they are reported, and lists
// are freed by owners declared after the CloseHistorian, thus before it stops.
CloseHistorian::CloseHistorian(Context& ctx) {
  ctx.Start();
  const HRESULT hr = QRKHDAStartCloseHistorian(ctx.store.c_str());
  Check(hr, "starting the close historian on " + ctx.store);
  // S_FALSE is a success code: the historian runs, so the command warns and goes on.
  if (hr == S_FALSE) {
    std::fprintf(stderr, "qhda: %s/Close.conf: some lines were skipped or close files not made (see the logs)\n",
                 ctx.store.c_str());
  }
}

// A failed stop is printed, not thrown: this may run while another exception unwinds the stack,
// and a second one leaving a destructor would end the program.
CloseHistorian::~CloseHistorian() {
  const HRESULT hr = QRKHDAStopClose();
  if (FAILED(hr)) std::fprintf(stderr, "qhda: stopping the close historian: %s\n", CodeName(hr).c_str());
}

namespace {

struct Kind {
  const char* name;
  DWORD id;
};
constexpr Kind kKinds[] = {{"hour", kQRKCloseKindHour}, {"day", kQRKCloseKindDay}, {"month", kQRKCloseKindMonth}};

// The aggregates by their names (kQRKCloseAggregates).
using Aggregate = QRKCloseAggregate;

// The names, without the computed ones (range) when only stored aggregates
// will do.
std::string AggregateNames(bool stored_only = false) {
  std::string names;
  for (const Aggregate& a : kQRKCloseAggregates) {
    if (stored_only && !a.stored) continue;
    names += (names.empty() ? "" : ", ") + std::string(a.name);
  }
  return names;
}

DWORD ParseKind(const std::string& text) {
  for (const Kind& k : kKinds) {
    if (text == k.name) return k.id;
  }
  throw UsageError("--kind: unknown close kind '" + text + "': use hour, day or month");
}

const Aggregate& ParseAggregate(const std::string& text) {
  for (const Aggregate& a : kQRKCloseAggregates) {
    if (text == a.name) return a;
  }
  throw UsageError("--aggregate: unknown aggregate '" + text + "': use " + AggregateNames());
}

// The actual times of minimum and maximum are OLE dates; shown as times.
Cell AggregateCell(const VARIANT& v) {
  if (v.vt == VT_DATE) {
    // A double of days carries about a microsecond near today: milliseconds
    // are what it holds exactly enough.
    const long long ms = std::llround((v.date - kQRKCloseOleDateOf1970) * 86400.0 * 1e3);
    // The days since 1970 became whole milliseconds above, and each is kTicksPerSecond / 1000
    // ticks. A date 1.5 days after the 1970 date gives 129600000 ms and shows as 1970-01-02 12:00.
    return FormatTime(TicksFromUnix(0) + static_cast<Ticks>(ms) * (kTicksPerSecond / 1000));
  }
  return ToCell(FromVariant(v));
}


// "no close data" for an item: the engine does not keep it.
HRESULT CheckClose(HRESULT hr, const std::string& what, const std::string& item) {
  // Tested before the general Check, so that this code ends the command with advice on Close.conf
  // instead of passing as an ordinary result.
  if (hr == QRKHDA_S_NO_CLOSE_DATA) {
    throw Failure(hr, what + ": " + CodeName(hr) + ": " + item +
                          " has no close data of that kind (configure it in Close.conf of the store)");
  }
  return Check(hr, what);
}

// Stores the text as typed; ParseKind checks it when the command runs.
void AddKindOption(CLI::App* cmd, std::string* kind) {
  cmd->add_option("-k,--kind", *kind, "Close kind: hour, day or month")->required();
}

const char* AggregateName(DWORD id) {
  const Aggregate* a = QRKCloseFindAggregate(id);
  return a != nullptr ? a->name : "?";
}

struct CloseReadOptions {
  std::string item;
  DWORD period = 0;
  std::string kind;
  std::vector<std::string> aggregates;
  std::string start = "-1d";
  std::string end = "now";
  DWORD max = 0;
  bool backward = false;
  bool modified = false;
};

// ---- Reading close records -------------------------------------------------
// One library read returns at most the close limit of records, and the read
// of several aggregates cuts a range to it without a code of its own; it also
// fails an aggregate for the whole call when one record of the range holds no
// value of it. So a range is read in pages, each from just past the last
// record taken, until a read finds nothing more, and where an aggregate
// failed, the page is split until each record lacking it stands alone.

// A close record as shown: its time, its quality (empty when no read could
// tell it) and one cell per aggregate asked for (empty when the record holds
// no value of it).
struct CloseRow {
  Ticks time = 0;
  Cell quality;
  std::vector<Cell> values;
  Ticks modified = 0;  // the deleted records' modification time and edit type
  DWORD edit = 0;
};

struct CloseRead {
  WString id;
  std::string item;
  DWORD period = 0;
  DWORD kind = 0;
  bool modified = false;  // the deleted records (one aggregate a call)
  bool forward = true;
  size_t max = 0;         // 0: every record of the range
  std::string what;       // "reading the close data of ITEM"
  std::vector<DWORD> asked;     // the aggregates shown, each once
  // The aggregates of a page's read: those asked, then every other one, so
  // that one held by every record of the page gives the records' times and
  // qualities even when none of those asked is.
  std::vector<DWORD> page_ids;
  std::vector<CloseRow> rows;   // in walk order
  std::vector<size_t> lacking;  // per aggregate asked: the records without a value of it
  bool stalled = false;         // a read gave no records and no "no data": a close limit of 0

  bool full() const { return max != 0 && rows.size() >= max; }
};

// The reads of the records of [from, to] in walk order, freeing what they
// were handed: one QRKHDAReadProcessedClose2 of aggregates `ids` of the valid
// records, or for the deleted records one QRKHDAReadModifiedClose per
// aggregate, each made when its aggregate is first looked at.
class CloseAnswer {
 public:
  CloseAnswer(const CloseRead& r, Ticks from, Ticks to, const std::vector<DWORD>& ids)
      : read_(r), from_(from), to_(to), ids_(ids), deleted_(r.modified ? ids.size() : 0) {
    if (r.modified) {
      hr_ = Deleted(0).hr;
    } else {
      hr_ = QRKHDAReadProcessedClose2(ToFileTime(from), ToFileTime(to), r.id.c_str(), r.period, r.kind,
                                      static_cast<DWORD>(ids.size()), ids.data(), &results_, &errors_);
    }
  }
  ~CloseAnswer() { QRKHDAFreeValueLists(results_, static_cast<DWORD>(ids_.size()), errors_); }
  CloseAnswer(const CloseAnswer&) = delete;
  CloseAnswer& operator=(const CloseAnswer&) = delete;

  // The (first) read's code.
  HRESULT code() const { return hr_; }
  // Whether the read gave records (possibly none) and a code per aggregate.
  bool answered() const { return errors_ != nullptr || (!deleted_.empty() && deleted_[0].list != nullptr); }
  // Aggregate k's code: 0 when every record of the answer holds it.
  HRESULT error(size_t k) {
    if (!deleted_.empty()) {
      // A single read that gave records was cut ("more data") or not.
      DeletedRead& d = Deleted(k);
      return d.list != nullptr ? S_OK : d.hr;
    }
    return errors_ != nullptr ? errors_[k] : hr_;
  }
  // Aggregate k's records; only for error(k) 0.
  const ValueList& list(size_t k) { return !deleted_.empty() ? Deleted(k).view : results_[k]; }
  // The deleted records' own fields, for error(k) 0; null for valid records.
  const ModifiedValueList* modified(size_t k) { return !deleted_.empty() ? Deleted(k).list.get() : nullptr; }

 private:
  struct DeletedRead {
    bool done = false;
    HRESULT hr = E_FAIL;
    Owned<ModifiedValueList> list;
    ValueList view{};
  };
  DeletedRead& Deleted(size_t k) {
    DeletedRead& d = deleted_[k];
    if (!d.done) {
      d.done = true;
      ModifiedValueList* raw = nullptr;
      d.hr = QRKHDAReadModifiedClose(ToFileTime(from_), ToFileTime(to_), read_.id.c_str(), read_.period,
                                     read_.kind, ids_[k], &raw);
      d.list.reset(raw);
      if (raw != nullptr) d.view = ValueList{raw->count, raw->timeStamps, raw->qualities, raw->values};
    }
    return d;
  }

  const CloseRead& read_;
  Ticks from_;
  Ticks to_;
  std::vector<DWORD> ids_;
  HRESULT hr_ = E_FAIL;
  ValueList* results_ = nullptr;
  HRESULT* errors_ = nullptr;
  std::vector<DeletedRead> deleted_;
};

// A read that gave no records: "no data" is for the caller; anything else
// ends the command (an aggregate the single read lacks is for the caller too).
void CheckAnswered(const CloseRead& r, const CloseAnswer& a) {
  if (a.answered() || a.code() == QRKHDA_S_NO_DATA || a.code() == kQRKCloseAggregateNotHeld) return;
  CheckClose(a.code(), r.what, r.item);
  throw Failure(a.code(), r.what + ": " + CodeName(a.code()));
}

// Aggregate `id`'s code in an answer: whether every record holds it; a code
// other than "not held" ends the command.
bool Held(const CloseRead& r, CloseAnswer& a, size_t k, DWORD id) {
  const HRESULT code = a.error(k);
  if (code == S_OK) return true;
  if (code == kQRKCloseAggregateNotHeld) return false;
  throw Failure(code, r.what + ": " + AggregateName(id) + ": " + CodeName(code));
}

// The time one second past `t` in walk order (record times are whole
// seconds), unless that lies beyond `to`.
bool NextSecond(const CloseRead& r, Ticks t, Ticks to, Ticks* next) {
  if (r.forward) {
    *next = t + kTicksPerSecond;
    return *next <= to;
  }
  if (t < kTicksPerSecond) return false;
  *next = t - kTicksPerSecond;
  return *next >= to;
}

// Reads aggregates `aggs` (indexes into r.asked) of rows [first, last]
// again: fills those every row holds, and returns the others.
std::vector<size_t> ReadAgain(CloseRead& r, size_t first, size_t last, const std::vector<size_t>& aggs) {
  if (aggs.empty()) return {};
  std::vector<DWORD> ids;
  for (size_t k : aggs) ids.push_back(r.asked[k]);
  CloseAnswer a(r, r.rows[first].time, r.rows[last].time, ids);
  CheckAnswered(r, a);
  const auto changed = [&r] {
    return Failure(E_FAIL, r.what + ": the close records changed while they were read (read again)");
  };
  if (a.code() == QRKHDA_S_NO_DATA) throw changed();
  std::vector<size_t> failed;
  for (size_t j = 0; j < aggs.size(); ++j) {
    if (!Held(r, a, j, ids[j])) {
      failed.push_back(aggs[j]);
      continue;
    }
    const ValueList& list = a.list(j);
    if (list.count != last - first + 1) throw changed();
    for (DWORD i = 0; i < list.count; ++i) {
      if (ToTicks(list.timeStamps[i]) != r.rows[first + i].time) throw changed();
      r.rows[first + i].values[aggs[j]] = AggregateCell(list.values[i]);
    }
  }
  return failed;
}

// Aggregates `aggs`, each lacked by some row of [first, last]: the rows are
// halved until every row that lacks one stands alone, and the others get
// their values. What held on the first half must be lacked on the second, so
// that half is read again only for the rest.
void FillLacking(CloseRead& r, size_t first, size_t last, const std::vector<size_t>& aggs) {
  if (first == last) {
    for (size_t k : aggs) ++r.lacking[k];
    return;
  }
  const size_t mid = first + (last - first) / 2;
  const std::vector<size_t> lacked_first = ReadAgain(r, first, mid, aggs);
  std::vector<size_t> lacked_second = ReadAgain(r, mid + 1, last, lacked_first);
  for (size_t k : aggs) {
    if (std::find(lacked_first.begin(), lacked_first.end(), k) == lacked_first.end()) lacked_second.push_back(k);
  }
  if (!lacked_first.empty()) FillLacking(r, first, mid, lacked_first);
  if (!lacked_second.empty()) FillLacking(r, mid + 1, last, lacked_second);
}

void ReadSpan(CloseRead& r, Ticks from, Ticks to);

// A part of the range where no aggregate is held by every record the read
// reached, so their times are not known: halved by time (whole seconds)
// until every part has one.
void HalveSpan(CloseRead& r, Ticks from, Ticks to) {
  const Ticks first = (std::min(from, to) + kTicksPerSecond - 1) / kTicksPerSecond * kTicksPerSecond;
  const Ticks last = std::max(from, to) / kTicksPerSecond * kTicksPerSecond;
  if (first > last) return;
  if (first == last) {
    // The record of this second holds none of the aggregates a read asks for.
    r.rows.push_back(CloseRow{first, Cell{}, std::vector<Cell>(r.asked.size()), 0,
                              r.modified ? QRKHDA_EDITTYPE_DELETE : 0});
    for (size_t& n : r.lacking) ++n;
    return;
  }
  const Ticks mid = first + (last - first) / kTicksPerSecond / 2 * kTicksPerSecond;
  if (r.forward) {
    ReadSpan(r, first, mid);
    ReadSpan(r, mid + kTicksPerSecond, last);
  } else {
    ReadSpan(r, last, mid + kTicksPerSecond);
    ReadSpan(r, mid, first);
  }
}

// Every record of [from, to] in walk order into r.rows, up to r.max.
void ReadSpan(CloseRead& r, Ticks from, Ticks to) {
  Ticks cursor = from;
  while (!r.full()) {
    CloseAnswer a(r, cursor, to, r.page_ids);
    CheckAnswered(r, a);
    if (a.code() == QRKHDA_S_NO_DATA) return;
    // Every aggregate asked for, and the others until one is held.
    size_t known = r.page_ids.size();
    for (size_t k = 0; k < r.page_ids.size() && (k < r.asked.size() || known == r.page_ids.size()); ++k) {
      if (Held(r, a, k, r.page_ids[k]) && known == r.page_ids.size()) known = k;
    }
    if (known == r.page_ids.size()) {
      HalveSpan(r, cursor, to);
      return;
    }
    const ValueList& page = a.list(known);
    if (page.count == 0) {
      r.stalled = true;
      return;
    }
    const size_t take = r.max == 0 ? page.count : std::min<size_t>(page.count, r.max - r.rows.size());
    const size_t first = r.rows.size();
    for (size_t i = 0; i < take; ++i) {
      CloseRow row{ToTicks(page.timeStamps[i]), QualityName(page.qualities[i]), std::vector<Cell>(r.asked.size())};
      if (const ModifiedValueList* m = a.modified(known)) {
        row.modified = ToTicks(m->modificationTimes[i]);
        row.edit = m->editTypes[i];
      }
      r.rows.push_back(std::move(row));
    }
    std::vector<size_t> lacked;
    for (size_t k = 0; k < r.asked.size(); ++k) {
      if (a.error(k) != S_OK) {
        lacked.push_back(k);
        continue;
      }
      for (size_t i = 0; i < take; ++i) r.rows[first + i].values[k] = AggregateCell(a.list(k).values[i]);
    }
    // A page cut by --max may hold all of them in the part taken.
    if (!lacked.empty() && take < page.count) lacked = ReadAgain(r, first, first + take - 1, lacked);
    if (!lacked.empty()) FillLacking(r, first, first + take - 1, lacked);
    if (!NextSecond(r, r.rows.back().time, to, &cursor)) return;
  }
}

// Whether records of [from, to] remain after the last row (for --max).
bool MoreAfterLastRow(const CloseRead& r, Ticks to) {
  Ticks next = 0;
  if (r.rows.empty() || !NextSecond(r, r.rows.back().time, to, &next)) return false;
  CloseAnswer a(r, next, to, {r.page_ids[0]});
  CheckAnswered(r, a);
  return a.code() != QRKHDA_S_NO_DATA;
}

void RunCloseRead(Context& ctx, const CloseReadOptions& o) {
  const DWORD kind = ParseKind(o.kind);
  std::vector<const Aggregate*> aggregates;
  for (const std::string& name : o.aggregates) aggregates.push_back(&ParseAggregate(name));
  Ticks start = ParseTime(o.start, "--start");
  Ticks end = ParseTime(o.end, "--end");
  if (start > end) {
    throw UsageError("--start " + o.start + " is later than --end " + o.end +
                     ": give the range in time order (--backward reads it from the end)");
  }
  if (o.backward) std::swap(start, end);
  if (o.modified && aggregates.size() != 1) {
    throw UsageError("--modified reads one aggregate: give --aggregate NAME once");
  }
  CloseRead r;
  r.id = Wide(o.item);
  r.item = o.item;
  r.period = o.period;
  r.kind = kind;
  r.modified = o.modified;
  r.forward = !o.backward;
  r.max = o.max;
  r.what = "reading the close data of " + o.item;
  // Each aggregate is asked for once; a column named twice shows it twice.
  std::vector<size_t> column_of;
  for (const Aggregate* a : aggregates) {
    const auto at = std::find(r.asked.begin(), r.asked.end(), a->id);
    column_of.push_back(static_cast<size_t>(at - r.asked.begin()));
    if (at == r.asked.end()) r.asked.push_back(a->id);
  }
  r.page_ids = r.asked;
  for (const Aggregate& a : kQRKCloseAggregates) {
    if (std::find(r.asked.begin(), r.asked.end(), a.id) == r.asked.end()) r.page_ids.push_back(a.id);
  }
  r.lacking.assign(r.asked.size(), 0);

  const CloseHistorian close(ctx);
  ReadSpan(r, start, end);
  HRESULT hr = S_OK;
  if (r.stalled) {
    hr = QRKHDA_S_MORE_DATA;
  } else if (r.full() && MoreAfterLastRow(r, end)) {
    hr = QRKHDA_S_MORE_DATA;
  } else if (r.rows.empty()) {
    hr = QRKHDA_S_NO_DATA;
  }

  Table table{{"time", "quality"}, {}};
  for (const Aggregate* a : aggregates) table.columns.push_back(a->name);
  if (r.modified) {
    table.columns.push_back("modified");
    table.columns.push_back("edit");
  }
  for (const CloseRow& row : r.rows) {
    // Sized up front and filled in place: no cell is moved.
    std::vector<Cell> cells(2 + column_of.size() + (r.modified ? 2 : 0));
    size_t at = 0;
    cells[at++] = FormatTime(row.time);
    cells[at++] = row.quality;
    for (size_t c : column_of) cells[at++] = row.values[c];
    if (r.modified) {
      cells[at++] = FormatTime(row.modified);
      if (row.edit == QRKHDA_EDITTYPE_DELETE) {
        cells[at++] = std::string("delete");
      } else {
        cells[at++] = int64_t{row.edit};
      }
    }
    table.Add(std::move(cells));
  }
  Print(ctx, table);

  for (size_t k = 0; k < r.asked.size(); ++k) {
    if (r.lacking[k] == 0) continue;
    std::fprintf(stderr,
                 "qhda: %s: %zu of %zu records hold no value for it (a period without usable values, or a record "
                 "written with other aggregates)\n",
                 AggregateName(r.asked[k]), r.lacking[k], r.rows.size());
  }
  if (r.stalled) {
    Note(hr, r.what + ": the store's close limit is 0 (NumRec/Trend in the registry file): no record can be read");
  } else if (hr == QRKHDA_S_MORE_DATA) {
    Note(hr, r.what + ": the range holds more than --max " + std::to_string(o.max) + " records");
  } else {
    Note(hr, r.what + " from " + FormatTime(start) + " to " + FormatTime(end));
  }
}

// An aggregate value from its text: a number, or a time for the actual
// times of minimum and maximum.
void AggregateValue(const std::string& text, const Aggregate& aggregate, VARIANT* out) {
  const VARTYPE type = aggregate.type;
  if (type == VT_DATE) {
    const Ticks t = ParseTime(text, "value");
    out->vt = VT_DATE;
    out->date = kQRKCloseOleDateOf1970 + (UnixSeconds(t)) / 86400.0;
    return;
  }
  ToVariant(text, type, out);
}

// Shared by close-append and close-replace. Append has no time option, so time stays empty there
// and RunCloseWrite does not read it.
struct CloseWriteOptions {
  std::string item;
  DWORD period = 0;
  std::string kind;
  std::string aggregate;
  std::string time;
  std::string value;
  std::string quality = "good";
};

// One value as a list, owning its VARIANT.
struct OneValue {
  // Stays zero for an append; RunCloseWrite sets it for a replace.
  FILETIME time{0, 0};
  DWORD quality = 0xC0;
  VARIANT value;
  OneValue() { VariantInit(&value); }
  ~OneValue() { VariantClear(&value); }
  // Copying is ruled out because two objects would hold the same VARIANT contents, and both
  // destructors would clear them.
  OneValue(const OneValue&) = delete;
  OneValue& operator=(const OneValue&) = delete;
  // The returned list points into this object and owns nothing, so it is valid only while the
  // OneValue lives.
  ValueList list() { return ValueList{1, &time, &quality, &value}; }
};

void RunCloseWrite(Context& ctx, const CloseWriteOptions& o, bool replace) {
  const DWORD kind = ParseKind(o.kind);
  if (o.aggregate.find(',') != std::string::npos) {
    throw UsageError("--aggregate '" + o.aggregate + "': one value is written to one aggregate: give one name");
  }
  const Aggregate& aggregate = ParseAggregate(o.aggregate);
  if (!aggregate.stored) throw UsageError("--aggregate range is computed on read (maximum - minimum) and cannot be written");
  OneValue one;
  one.quality = QualityOption(o.quality);
  Ticks time = 0;
  if (replace) {
    time = ParseTime(o.time, "time");
    one.time = ToFileTime(time);
  }
  AggregateValue(o.value, aggregate, &one.value);
  const CloseHistorian close(ctx);
  const ValueList list = one.list();
  const WString id = Wide(o.item);
  if (!replace) {
    const std::string what = "appending close data to " + o.item;
    Note(CheckClose(QRKHDAAppendClose(id.c_str(), o.period, kind, aggregate.id, &list), what, o.item), what);
    return;
  }
  const std::string what = "replacing close data of " + o.item;
  const HRESULT hr = CheckClose(QRKHDAReplaceClose(id.c_str(), o.period, kind, aggregate.id, &list), what, o.item);
  Note(hr, what + ": no close record at exactly " + FormatTime(time) + " (qhda close shows the stored times)");
}

// No defaults here: an empty text means the option was not given, and RunCloseDelete tells the two
// forms apart by that. A default range would clash with --at.
struct CloseDeleteOptions {
  std::string item;
  DWORD period = 0;
  std::string kind;
  std::string start;
  std::string end;
  std::string at;
};

void RunCloseDelete(Context& ctx, const CloseDeleteOptions& o) {
  const DWORD kind = ParseKind(o.kind);
  const WString id = Wide(o.item);
  const std::string what = "deleting close data of " + o.item;
  if (!o.at.empty()) {
    if (!o.start.empty() || !o.end.empty()) throw UsageError("give either --at TIME or --start/--end, not both");
    const Ticks at = ParseTime(o.at, "--at");
    const CloseHistorian close(ctx);
    const HRESULT hr = CheckClose(QRKHDADeleteCloseAtTime(ToFileTime(at), id.c_str(), o.period, kind), what, o.item);
    Note(hr, what + ": no close record at exactly " + FormatTime(at));
    return;
  }
  // Both bounds are needed. With --start alone the command stops here instead of deleting up to an
  // assumed end.
  if (o.start.empty() || o.end.empty()) {
    throw UsageError("name what to delete: --start TIME --end TIME (a range), or --at TIME (one close record)");
  }
  const Ticks start = ParseTime(o.start, "--start");
  const Ticks end = ParseTime(o.end, "--end");
  const CloseHistorian close(ctx);
  const HRESULT hr = CheckClose(QRKHDADeleteClose(ToFileTime(start), ToFileTime(end), id.c_str(), o.period, kind),
                                what, o.item);
  Note(hr, what + ": no close record from " + FormatTime(start) + " to " + FormatTime(end));
}

const char* KindName(DWORD kind) {
  for (const Kind& k : kKinds) {
    if (k.id == kind) return k.name;
  }
  return "?";
}

// What close-run shows while the engine's pass goes: the item and period it
// is at on the status line, and a warning before it writes the closes of
// history that spans more periods than the close file's ring holds.
struct PassWatch {
  const Context* ctx = nullptr;
  StatusLine status;

  static void QRK_CDECL Report(void* context, const tagQRKClosePassProgress* p) {
    static_cast<PassWatch*>(context)->On(*p);
  }

  void On(const tagQRKClosePassProgress& p) {
    const std::string kind = KindName(p.closeKind);
    if (p.event == kQRKClosePassBegin && p.periodsSpanned > p.ringRecords) {
      status.Clear();
      std::string dir = kind;
      dir[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(dir[0])));
      const std::string text =
          "warning: " + std::string(p.itemId) + ": the history to close spans " +
          std::to_string(p.periodsSpanned) + " " + kind + "s (" + FormatTime(TicksFromUnix(p.firstPeriod)) +
          " to " + FormatTime(TicksFromUnix(p.lastPeriod)) + "), more than the " + std::to_string(p.ringRecords) +
          " records of its " + kind + " close file: the oldest closes will be overwritten. A line `records " +
          kind + " " + std::to_string(p.periodsSpanned) + "` in " + ctx->store +
          "/Close.conf holds them in close files made after it (remove " + ctx->store + "/Close/" + dir + "/" +
          p.itemId + " and run close-run again).";
      std::fprintf(stderr, "qhda: %s\n", text.c_str());
      return;
    }
    if (p.event == kQRKClosePassRecord) {
      status.Show("closing " + std::string(p.itemId) + " (item " + std::to_string(p.itemIndex + 1) + " of " +
                  std::to_string(p.itemCount) + "), " + kind + " " + FormatTime(TicksFromUnix(p.closeTime)) + ": " +
                  std::to_string(p.recordsWritten) + " of at most " + std::to_string(p.periodsSpanned));
    }
  }
};

void RunClosePass(Context& ctx) {
  DWORD closed = 0;
  const HRESULT hr = ClosePeriodsNow(ctx, &closed);
  // The periods closed before a failed item count all the same.
  if (ctx.format == Format::kTable) {
    std::printf("closed %u period%s\n", static_cast<unsigned>(closed), closed == 1 ? "" : "s");
  } else {
    Print(ctx, Table{{"closed"}, {{int64_t{closed}}}});
  }
  Note(Check(hr, "closing periods"), "closing periods");
}

}  // namespace

HRESULT ClosePeriodsNow(Context& ctx, DWORD* closed) {
  const CloseHistorian close(ctx);
  *closed = 0;
  PassWatch watch;
  watch.ctx = &ctx;
  const HRESULT hr =
      QRKHDACloseRunPassWatched(static_cast<int32_t>(std::time(nullptr)), closed, PassWatch::Report, &watch);
  watch.status.Clear();
  return hr;
}

void AddCloseCommands(CLI::App& app, Context& ctx) {
  const std::string aggregates = "Aggregates by name, comma-separated: " + AggregateNames();
  const std::string aggregate =
      "One aggregate by name: " + AggregateNames(true) + " (range is computed on read from maximum and minimum)";

  auto read = std::make_shared<CloseReadOptions>();
  CLI::App* close = app.add_subcommand(
      "close", "Read an item's close data (hour, day or month aggregates) in a time range (default: the last day)");
  AddItemOption(close, &read->item);
  AddKindOption(close, &read->kind);
  close->add_option("-a,--aggregate", read->aggregates, aggregates)->required()->delimiter(',');
  close->add_option("-s,--start", read->start, "Start of the range, ISO 8601 UTC or relative (default -1d)");
  close->add_option("-e,--end", read->end, "End of the range (default now)");
  close->add_option("-n,--max", read->max, "At most this many records (default 0: all)");
  close->add_flag("--backward", read->backward, "From the end towards the start");
  close->add_flag("--modified", read->modified, "The deleted close records instead (one aggregate)");
  AddPeriodOption(close, &read->period);
  close->footer(
      "A close record has the time of its period's start (UTC). One library read returns at most the\n"
      "store's close limit of records: Trend= in section [OPCHDA\\<store>\\NumRec] of the registry file\n"
      "($QRV_REGISTRY_FILE, else ${XDG_CONFIG_HOME:-~/.config}/opchda/registry.ini; default 2880). qhda\n"
      "reads the range in such pieces, so every record of it is shown. A record that holds no value of\n"
      "an aggregate (a period without usable values has a count but no average; a record made by\n"
      "close-append holds the one aggregate written) has an empty cell there (CSV: an empty field, JSON:\n"
      "null), and a note on stderr says how many records hold no value of it.");
  close->callback([&ctx, read] { RunCloseRead(ctx, *read); });

  auto append = std::make_shared<CloseWriteOptions>();
  CLI::App* close_append =
      app.add_subcommand("close-append", "Store one aggregate value as close data, stamped with the current time");
  AddItemOption(close_append, &append->item);
  AddKindOption(close_append, &append->kind);
  close_append->add_option("-a,--aggregate", append->aggregate, aggregate)->required();
  close_append->add_option("value", append->value, "The value (a number; a time for minimumtime, maximumtime)")
      ->required();
  close_append->add_option("-q,--quality", append->quality, "OPC quality: good (default), uncertain, bad, 0xC0...");
  AddPeriodOption(close_append, &append->period);
  close_append->callback([&ctx, append] { RunCloseWrite(ctx, *append, false); });

  auto replace = std::make_shared<CloseWriteOptions>();
  CLI::App* close_replace =
      app.add_subcommand("close-replace", "Replace one aggregate of the close record at exactly the given time");
  AddItemOption(close_replace, &replace->item);
  AddKindOption(close_replace, &replace->kind);
  close_replace->add_option("-a,--aggregate", replace->aggregate, aggregate)->required();
  close_replace->add_option("time", replace->time, "Time of the close record, ISO 8601 UTC")->required();
  close_replace->add_option("value", replace->value, "The new value")->required();
  close_replace->add_option("-q,--quality", replace->quality, "OPC quality of the record (default good)");
  AddPeriodOption(close_replace, &replace->period);
  close_replace->callback([&ctx, replace] { RunCloseWrite(ctx, *replace, true); });

  auto del = std::make_shared<CloseDeleteOptions>();
  CLI::App* close_delete =
      app.add_subcommand("close-delete", "Delete an item's close records in a range, or the one at a time");
  AddItemOption(close_delete, &del->item);
  AddKindOption(close_delete, &del->kind);
  close_delete->add_option("-s,--start", del->start, "Start of the range, ISO 8601 UTC or relative");
  close_delete->add_option("-e,--end", del->end, "End of the range");
  close_delete->add_option("--at", del->at, "Delete the close record at exactly this time");
  AddPeriodOption(close_delete, &del->period);
  close_delete->callback([&ctx, del] { RunCloseDelete(ctx, *del); });

  CLI::App* close_run = app.add_subcommand(
      "close-run", "Close every completed hour, day and month of the items in Close.conf now (one engine pass)");
  close_run->callback([&ctx] { RunClosePass(ctx); });
}

}  // namespace qhda
