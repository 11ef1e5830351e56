// messages (read, search, append, replace, delete) and categories: the
// store's event messages through the library's message entry points. These
// commands run the message historian on the store beside the trend
// historian, and stop it again before they return.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QRVSMsgFileAccess.h"
#include "msg_filter.h"
#include "msg_text.h"
#include "qhda.h"

namespace qhda {

namespace {

// Reports a failure on stderr and does not throw: the destructor calls this, possibly while
// another exception is under way, and an exception leaving it would end the process.
void StopMessageHistorian() {
  const HRESULT hr = QRKHDAStopMessageHistorian();
  if (FAILED(hr)) std::fprintf(stderr, "qhda: stopping the message historian: %s\n", CodeName(hr).c_str());
}

}  // namespace

// Starts the trend historian through ctx, then the message historian on the same store. Once the
// constructor is through, the destructor does the matching stop, so a command needs just one named
// local object.
MessageHistorian::MessageHistorian(Context& ctx) {
  ctx.Start();
  // The start's code is kept in hr, so the error thrown below is about the start and not about the
  // stop that comes before it.
  const HRESULT hr = QRKHDAStartMessageHistorian(ctx.store.c_str());
  if (IsFailure(hr)) {
    // A failed start still saved the base path: stopped here, as no
    // destructor runs for this object.
    StopMessageHistorian();
    Check(hr, "starting the message historian on " + ctx.store);
  }
  // S_FALSE is a success code: the historian runs, and the skipped lines only earn a warning.
  if (hr == S_FALSE) {
    std::fprintf(stderr, "qhda: %s/Message.conf: some lines were skipped (the reports are in %s/qrverror.log)\n",
                 ctx.store.c_str(), LogDirectoryOf(ctx.store).c_str());
  }
}

// Runs on every way out of a command, exceptions included. The commands declare their result lists
// after this object, so those are released before the historian stops.
MessageHistorian::~MessageHistorian() { StopMessageHistorian(); }

namespace {

constexpr const char* kFilterHelp =
    "Filter: terms joined by 'and' into groups, groups joined by 'or' ('and' binds tighter):\n"
    "  cat=N            the message's category is N (1 to 4294967294; once per group)\n"
    "  body=PATTERN     the body text matches PATTERN\n"
    "  attrN=PATTERN    an attribute N (also written N@qualifier in a message) has a value matching PATTERN\n"
    "PATTERN: a word without blanks, or 'quoted' or \"quoted\" (a doubled quote inside stands for one);\n"
    "wildcards * (any run), ? (one character), # (one digit); case-sensitive; numbers compare as text.\n"
    "Example: qhda messages search \"cat=5 and body='*alarm*' or attr7=3\"\n"
    "  (category 5 with 'alarm' in the body, or attribute 7 equal to 3). A filter the grammar refuses\n"
    "is reported with its column, exit 2.";

// ---- Messages as the reads give them ----

struct Message {
  // One message as read. A time of 0 is printed as null in JSON; text is the undivided message
  // text, which PrintMessages splits into body and attributes when it prints.
  Ticks time = 0;
  DWORD quality = 0;
  WString text;
};

// JSON is built here instead of going through Table because the attributes nest: every message
// carries an array of id and value objects. In the other formats they are flattened into one cell
// by AttributesText.
void PrintMessages(const Context& ctx, const std::vector<Message>& messages) {
  if (ctx.format == Format::kJson) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Message& m : messages) {
      const MessageParts d = DivideMessage(m.text);
      nlohmann::ordered_json attributes = nlohmann::ordered_json::array();
      for (const MessageAttribute& a : d.attributes) attributes.push_back({{"id", a.id}, {"value", a.value}});
      out.push_back({{"time", m.time == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(FormatTime(m.time))},
                     {"quality", QualityName(m.quality)},
                     {"body", d.body},
                     {"attributes", std::move(attributes)}});
    }
    // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
    // character; the default handler would throw and lose the whole output.
    std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    std::cout.flush();
    return;
  }
  Table table{{"time", "quality", "body", "attributes"}, {}};
  for (const Message& m : messages) {
    const MessageParts d = DivideMessage(m.text);
    table.Add({FormatTime(m.time), QualityName(m.quality), d.body, AttributesText(d.attributes)});
  }
  Print(ctx, table);
}

// Takes the entries of a result record (null: none) into *out.
void Take(const ValueList* list, std::vector<Message>* out) {
  // Appends to *out without clearing it. The arrays of the record run in parallel, index i being
  // one message.
  for (DWORD i = 0; list != nullptr && i < list->count; ++i) {
    Message m;
    m.time = ToTicks(list->timeStamps[i]);
    m.quality = list->qualities[i];
    // A value that is no string, or a null one, still gives a message, with empty text. The length
    // comes from SysStringLen and not from a terminator, so text with embedded null characters is
    // kept whole.
    if (list->values[i].vt == VT_BSTR && list->values[i].bstrVal != nullptr) {
      m.text.assign(list->values[i].bstrVal, SysStringLen(list->values[i].bstrVal));
    }
    out->push_back(std::move(m));
  }
}

// ---- Range reads, paged ----

enum class ReadKind { kCurrent, kModified, kSearch };

// What to read. filter is borrowed and used by kSearch alone; the object behind it has to live
// until the last page is read.
struct RangeRead {
  ReadKind kind = ReadKind::kCurrent;
  Ticks start = 0;  // later than end: backward
  Ticks end = 0;
  DWORD max = 0;  // 0: every message of the range
  const MessageFilter* filter = nullptr;
};

// Reads from the given time to r.end. The start is a parameter of its own because paging moves it
// forward while the end stays; a count of 0 asks for as many messages as the library returns in
// one call.
HRESULT CallRead(const RangeRead& r, Ticks from, DWORD count, ValueList** list) {
  const FILETIME a = ToFileTime(from), b = ToFileTime(r.end);
  switch (r.kind) {
    case ReadKind::kCurrent: return QRKHDAReadMessage(a, b, count, list);
    case ReadKind::kModified: return QRKHDAReadModifiedMessage(a, b, count, list);
    case ReadKind::kSearch: return QRKHDASearchReadMessage(a, b, count, r.filter, list);
  }
  return E_INVALIDARG;
}

struct ReadOutcome {
  HRESULT hr = S_OK;    // 0, more data (cut at max), no data, or a failure
  bool stalled = false;  // more messages of one second than one read returns: the rest not read
};

// The messages of the range into *out, in walk order. One call when a
// count is given that the library takes; otherwise calls of the library's
// limit each, every next one from the time of the last message taken,
// passing over the messages of that time already taken (messages of one
// time come in the same order in every read).
ReadOutcome ReadRangeMessages(const RangeRead& r, std::vector<Message>* out) {
  // hr tells how the walk ended: S_OK or no data when it is through, more data when max cut it
  // off, or the failure. On a failure *out is empty.
  out->clear();
  ReadOutcome result;
  // A max the library accepts is settled by this one call, and its code is passed on as it is.
  // With a limit of 10000, a max of 15000 is refused as too many values and falls through to the
  // pages.
  if (r.max > 0) {
    ValueList* raw = nullptr;
    const HRESULT hr = CallRead(r, r.start, r.max, &raw);
    const Owned<ValueList> list(raw);
    if (hr != QRKHDA_S_TOO_MANY_VALUES) {
      result.hr = hr;
      if (!IsFailure(hr)) Take(list.get(), out);
      return result;
    }
    // More than one read returns: in pages, up to max.
  }
  // Example: a first page with times 10, 11, 12, 12 sets from to 12 and skip_count to 2. If the
  // next page is 12, 12, 12, 13, its first two entries are passed over and the third 12 and the 13
  // are taken. Starting one second later instead would lose that third message.
  Ticks from = r.start;
  Ticks skip_time = 0;
  size_t skip_count = 0;
  for (bool first = true;; first = false) {
    ValueList* raw = nullptr;
    const HRESULT hr = CallRead(r, from, 0, &raw);
    const Owned<ValueList> list(raw);
    if (IsFailure(hr)) {
      // A failure on a later page also drops the pages already taken, so the caller gets the whole
      // result or none of it.
      out->clear();
      result.hr = hr;
      return result;
    }
    std::vector<Message> page;
    Take(list.get(), &page);
    size_t skipped = 0, taken = 0;
    for (size_t i = 0; i < page.size(); ++i) {
      // Counts off only as many entries as were taken at that time; further ones of the same time
      // are new. On the first page there is nothing to pass over.
      if (!first && page[i].time == skip_time && skipped < skip_count) {
        ++skipped;
        continue;
      }
      // max is reached and another message is at hand, so the range does hold more. A range with
      // exactly max messages does not get here and ends with S_OK.
      if (r.max > 0 && out->size() == r.max) {
        result.hr = QRKHDA_S_MORE_DATA;
        return result;
      }
      out->push_back(std::move(page[i]));
      ++taken;
    }
    if (hr != QRKHDA_S_MORE_DATA) break;
    // Here max was reached on the last entry of the page; the library's own code says that more
    // follow, so no further call is needed.
    if (r.max > 0 && out->size() == r.max) {
      result.hr = QRKHDA_S_MORE_DATA;
      return result;
    }
    // The page held nothing new, so the next call would start at the same time and return the same
    // page forever. With pages of 4 and six messages at time 12, the read from 12 gives the same
    // four each time, and the last two cannot be reached.
    if (taken == 0) {
      result.stalled = true;
      break;
    }
    const Ticks last = out->back().time;
    size_t at_last = 0;
    // Counts back over all of *out and not just this page, because messages of one time can be
    // spread over several pages. *out is not empty here, as at least one message was just taken.
    for (auto it = out->rbegin(); it != out->rend() && it->time == last; ++it) ++at_last;
    from = last;
    skip_time = last;
    skip_count = at_last;
  }
  result.hr = out->empty() ? QRKHDA_S_NO_DATA : S_OK;
  return result;
}

// Options of both read and search; filter is set by search alone, at and modified by read alone.
// Times stay text until the command runs and ParseTime turns them into ticks.
struct ReadOptions {
  std::string start = "-1d";
  std::string end = "now";
  DWORD max = 0;
  bool backward = false;
  bool modified = false;
  std::vector<std::string> at;
  std::string filter;
};

// Binds the options to *o, which the parser fills later, so *o has to outlive this call; the
// callers keep it in a shared_ptr. The texts set in ReadOptions serve as defaults.
void AddRangeOptions(CLI::App* cmd, ReadOptions* o) {
  cmd->add_option("-s,--start", o->start, "Start of the range, ISO 8601 UTC or relative (default -1d)");
  cmd->add_option("-e,--end", o->end, "End of the range (default now)");
  cmd->add_option("-n,--max", o->max, "At most this many messages (default 0: all)");
  cmd->add_flag("--backward", o->backward, "From the end towards the start (equal times newest first)");
}

// Turns the options into a range and throws UsageError on a bad one. The callers do this before
// they start the historian, so a mistyped time costs no start.
RangeRead MakeRange(const ReadOptions& o, ReadKind kind) {
  RangeRead r;
  r.kind = kind;
  r.start = ParseTime(o.start, "--start");
  r.end = ParseTime(o.end, "--end");
  // Compared before the swap below, while start and end still mean what the user typed. Equal
  // times are accepted.
  if (r.start > r.end) {
    throw UsageError("--start " + o.start + " is later than --end " + o.end +
                     ": give the range in time order (--backward reads it from the end)");
  }
  if (r.start == 0) throw UsageError("--start: give a time after 1601-01-01");
  // A backward read is expressed by the order of the times alone: -1d to now becomes a start of
  // now and an end one day earlier.
  if (o.backward) std::swap(r.start, r.end);
  r.max = o.max;
  return r;
}

// Tells the user on what terms the printed messages are complete. A stalled read gets its own line
// first, since its hr alone would look like a finished one.
void Report(const ReadOutcome& outcome, const RangeRead& r, const std::string& what) {
  if (outcome.stalled) {
    std::fprintf(stderr, "qhda: %s: more messages of one second than one read returns (NumRec/Message); the rest "
                         "of the range was not read\n", what.c_str());
  }
  // This code comes out of ReadRangeMessages only when a max was given, so the number in the text
  // is not 0. For a backward read the other text names the later time first, as r.start holds it.
  if (outcome.hr == QRKHDA_S_MORE_DATA) {
    Note(outcome.hr, what + ": the range holds more than --max " + std::to_string(r.max) + " messages");
  } else {
    Note(outcome.hr, what + " from " + FormatTime(r.start) + " to " + FormatTime(r.end));
  }
}

// Two separate ways: with --at the listed times are looked up in one call, otherwise a range is
// walked in pages.
void RunRead(Context& ctx, const ReadOptions& o) {
  if (!o.at.empty()) {
    if (o.modified) throw UsageError("--at reads current messages: leave out --modified");
    std::vector<FILETIME> times;
    // All times are parsed before the historian starts, so a bad one ends the command early.
    for (const std::string& t : o.at) times.push_back(ToFileTime(ParseTime(t, "--at")));
    const MessageHistorian messages(ctx);
    ValueList* raw = nullptr;
    const HRESULT hr = QRKHDAReadMessageAtTime(static_cast<DWORD>(times.size()), times.data(), &raw);
    const Owned<ValueList> list(raw);
    Check(hr, "reading the messages at " + std::to_string(times.size()) + " times");
    std::vector<Message> out;
    Take(list.get(), &out);
    PrintMessages(ctx, out);
    Note(hr, "reading the messages");
    return;
  }
  const RangeRead r = MakeRange(o, o.modified ? ReadKind::kModified : ReadKind::kCurrent);
  const MessageHistorian messages(ctx);
  std::vector<Message> out;
  const ReadOutcome outcome = ReadRangeMessages(r, &out);
  const std::string what = o.modified ? "reading the modified messages" : "reading the messages";
  // Checked before printing: after a failure there is nothing to print, and the error goes out
  // instead of an empty table.
  Check(outcome.hr, what);
  PrintMessages(ctx, out);
  Report(outcome, r, what);
}

void RunSearch(Context& ctx, const ReadOptions& o) {
  std::vector<FilterGroup> groups;
  // A filter that does not parse is the user's mistake: it becomes a UsageError whose text is made
  // from the filter and the error together.
  try {
    groups = ParseFilter(o.filter);
  } catch (const FilterError& e) {
    throw UsageError(DescribeFilterError(o.filter, e));
  }
  // r.filter points to what this object holds, so it has to stay in scope until the read is done.
  const BuiltFilter filter(groups);
  RangeRead r = MakeRange(o, ReadKind::kSearch);
  r.filter = filter.get();
  const MessageHistorian messages(ctx);
  std::vector<Message> out;
  const ReadOutcome outcome = ReadRangeMessages(r, &out);
  Check(outcome.hr, "searching the messages");
  PrintMessages(ctx, out);
  Report(outcome, r, "searching the messages");
}

// ---- Writes ----

struct WriteOptions {
  // Options of both append and replace: category is set by append alone, time by replace alone.
  // The category stays text so that CategoryArgument can judge it and word the error.
  std::string category;
  std::string time;
  std::string body;
  std::vector<std::string> attributes;  // ID[@Q]=VALUE
  std::string quality = "good";
};

// Accepts plain decimal digits only. The digit test keeps out signs and blanks, which strtoull
// would let through ("-1" would wrap to a huge number). Ten characters at most cannot overflow 64
// bits, so the comparison with 0xFFFFFFFF is reliable: 4294967296 has ten digits and is refused
// there.
DWORD CategoryArgument(const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
  const unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
  if (!digits || v > 0xFFFFFFFFull) {
    throw UsageError("category: '" + text + "' is not a category number (0 to 4294967295; qhda categories lists them)");
  }
  return static_cast<DWORD>(v);
}

// The message text of the body and the attributes (QRVSComposeMsg).
WString ComposeText(const WriteOptions& o) {
  std::vector<WString> ids, values;
  for (const std::string& a : o.attributes) {
    // The first '=' divides, so a value may contain more of them: 7=a=b gives the value a=b. For
    // 7@Tank1=3 the id is 7@Tank1, the number checked is 7 and the value is 3. Without '=' the
    // whole text is taken as the id, and the test below refuses it before the value is cut out.
    const size_t eq = a.find('=');
    const std::string id = a.substr(0, eq);
    const size_t at = id.find('@');
    const std::string number = id.substr(0, at);
    if (eq == std::string::npos || number.empty() || number.size() > 10 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
      throw UsageError("--attr: '" + a + "' is not ID=VALUE: give a decimal ID, optionally qualified, and its value "
                       "(7=3, 7@Tank1=3)");
    }
    ids.push_back(Wide(id));
    values.push_back(Wide(a.substr(eq + 1)));
  }
  // The pointers are collected only after both vectors are complete: a push_back can move the
  // strings and leave earlier pointers dangling.
  std::vector<const WCHAR*> id_ptrs, value_ptrs;
  for (size_t i = 0; i < ids.size(); ++i) {
    id_ptrs.push_back(ids[i].c_str());
    value_ptrs.push_back(values[i].c_str());
  }
  const WString body = Wide(o.body);
  const DWORD n = static_cast<DWORD>(ids.size());
  DWORD length = 0;
  // Called twice: without a buffer it only gives the length, which is tested against the limit
  // before anything is allocated, and then it fills a buffer of that size.
  HRESULT hr = QRVSComposeMsg(body.c_str(), n, id_ptrs.data(), value_ptrs.data(), nullptr, 0, &length);
  Check(hr, "composing the message text");
  if (length > kQRVSMsgMaxTextLength) {
    throw UsageError("the message text would be " + std::to_string(length) + " UTF-16 code units; at most " +
                     std::to_string(kQRVSMsgMaxTextLength) + " are stored");
  }
  // One unit more than the length for the terminator, which the resize below takes off again.
  WString text(length + 1, u'\0');
  hr = QRVSComposeMsg(body.c_str(), n, id_ptrs.data(), value_ptrs.data(), text.data(), length + 1, &length);
  Check(hr, "composing the message text");
  text.resize(length);
  return text;
}

// One message as a list, owning its VARIANT.
struct OneMessage {
  // The time stays zero for an append; RunReplace sets it to the time of the message to replace.
  FILETIME time{0, 0};
  DWORD quality = 0xC0;
  VARIANT value;
  explicit OneMessage(const WString& text) {
    // The type is set to VT_BSTR only once the string exists. If the allocation fails, the
    // constructor throws, no destructor runs, and there is nothing to free.
    VariantInit(&value);
    value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (value.bstrVal == nullptr) throw Failure(E_OUTOFMEMORY, "allocating the message: " + CodeName(E_OUTOFMEMORY));
    value.vt = VT_BSTR;
  }
  ~OneMessage() { VariantClear(&value); }
  // Not copyable: two objects would free the same BSTR.
  OneMessage(const OneMessage&) = delete;
  OneMessage& operator=(const OneMessage&) = delete;
  // The list owns nothing and points to the members of this object, so it is valid only while the
  // object lives. Changes to time or quality made later show through it.
  ValueList list() { return ValueList{1, &time, &quality, &value}; }
};

// Says so on stderr when Message.conf names categories and not this one:
// the message is stored all the same.
void WarnUnknownCategory(DWORD category) {
  DWORD count = 0;
  DWORD* ids = nullptr;
  WCHAR** descriptions = nullptr;
  // This is only a courtesy, so when the categories cannot be had it stays silent and does not
  // hold up the append.
  if (QRKHDAQueryMessageCategories(&count, &ids, &descriptions) != S_OK) return;
  bool known = false;
  for (DWORD i = 0; i < count; ++i) {
    // known does not end the loop, since every description still has to be freed.
    known = known || ids[i] == category;
    CoTaskMemFree(descriptions[i]);
  }
  CoTaskMemFree(ids);
  CoTaskMemFree(descriptions);
  if (count > 0 && !known) {
    std::fprintf(stderr, "qhda: note: category %u is not in Message.conf (qhda categories lists them); stored all the same\n",
                 static_cast<unsigned>(category));
  }
}

void RunAppend(Context& ctx, const WriteOptions& o) {
  // Category, quality and text are all checked before the historian starts, so bad arguments leave
  // the store untouched.
  const DWORD category = CategoryArgument(o.category);
  const DWORD quality = QualityOption(o.quality);
  // The library reads the category as a signed decimal: above 2^31 - 1 it
  // is written as its two's complement.
  const std::string prefix = std::to_string(category <= 0x7FFFFFFFu ? int64_t{category}
                                                                     : int64_t{static_cast<int32_t>(category)}) + ",";
  // The stored text begins with the category and a comma: 5 gives "5,", 2147483647 stays as it is,
  // 2147483648 gives "-2147483648," and 4294967295 gives "-1,".
  OneMessage one(Wide(prefix) + ComposeText(o));
  one.quality = quality;
  const MessageHistorian messages(ctx);
  WarnUnknownCategory(category);
  const ValueList list = one.list();
  const HRESULT hr = Check(QRKHDAAppendMessage(&list), "appending the message");
  Note(hr, "appending the message");
}

// Differs from RunAppend in two ways: the text carries no category prefix, and the time is set
// because it selects the message to replace.
void RunReplace(Context& ctx, const WriteOptions& o) {
  const Ticks time = ParseTime(o.time, "time");
  OneMessage one(ComposeText(o));
  one.quality = QualityOption(o.quality);
  one.time = ToFileTime(time);
  const MessageHistorian messages(ctx);
  const ValueList list = one.list();
  const HRESULT hr = Check(QRKHDAReplaceMessage(&list), "replacing the message at " + FormatTime(time));
  Note(hr, "replacing the message: no current message at exactly " + FormatTime(time) +
               " (qhda messages read shows the stored times)");
}

// An empty text means not given. There are no default times as in ReadOptions, so a delete without
// arguments cannot fall back to the last day.
struct DeleteOptions {
  std::string start;
  std::string end;
  std::string at;
};

void RunDelete(Context& ctx, const DeleteOptions& o) {
  // The two forms exclude each other, and this is settled before the historian starts. With --at,
  // a start or an end is refused and not quietly ignored.
  if (!o.at.empty()) {
    if (!o.start.empty() || !o.end.empty()) throw UsageError("give either --at TIME or --start/--end, not both");
    const Ticks at = ParseTime(o.at, "--at");
    const MessageHistorian messages(ctx);
    const HRESULT hr = Check(QRKHDADeleteMessageAtTime(ToFileTime(at)), "deleting the messages at " + FormatTime(at));
    Note(hr, "deleting the messages: no current message at exactly " + FormatTime(at));
    return;
  }
  // Both ends are required: a single one does not stand for an open range.
  if (o.start.empty() || o.end.empty()) {
    throw UsageError("name what to delete: --start TIME --end TIME (a range), or --at TIME (the messages of one time)");
  }
  const Ticks start = ParseTime(o.start, "--start");
  const Ticks end = ParseTime(o.end, "--end");
  const MessageHistorian messages(ctx);
  const HRESULT hr = Check(QRKHDADeleteMessage(ToFileTime(start), ToFileTime(end)), "deleting the messages");
  Note(hr, "deleting the messages: no current message from " + FormatTime(start) + " to " + FormatTime(end));
}

// ---- Categories ----

void RunCategories(Context& ctx, const std::string& attributes_of) {
  // Needed for both forms, as the categories and attributes are asked of the running message
  // historian.
  const MessageHistorian messages(ctx);
  if (attributes_of.empty()) {
    DWORD count = 0;
    DWORD* ids = nullptr;
    WCHAR** descriptions = nullptr;
    // Checked before the loop, so the arrays are read only after a successful query. They belong
    // to this function afterwards: first the strings, then the arrays holding them.
    Check(QRKHDAQueryMessageCategories(&count, &ids, &descriptions), "listing the message categories");
    Table table{{"category", "description"}, {}};
    for (DWORD i = 0; i < count; ++i) {
      table.Add({int64_t{ids[i]}, Narrow(descriptions[i])});
      CoTaskMemFree(descriptions[i]);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    Print(ctx, table);
    return;
  }
  const DWORD category = CategoryArgument(attributes_of);
  DWORD count = 0;
  DWORD* ids = nullptr;
  WCHAR** descriptions = nullptr;
  VARTYPE* types = nullptr;
  const HRESULT hr = QRKHDAQueryMessageAttributes(category, &count, &ids, &descriptions, &types);
  // Singled out before the general Check to tell the user the likely cause, a category number that
  // Message.conf does not have.
  if (hr == E_INVALIDARG) {
    throw Failure(hr, "listing the attributes of category " + std::to_string(category) + ": " + CodeName(hr) +
                          ": the category is not in Message.conf (qhda categories lists them)");
  }
  Check(hr, "listing the attributes of category " + std::to_string(category));
  Table table{{"attribute", "description", "type"}, {}};
  for (DWORD i = 0; i < count; ++i) {
    table.Add({int64_t{ids[i]}, Narrow(descriptions[i]), VtName(types[i])});
    CoTaskMemFree(descriptions[i]);
  }
  CoTaskMemFree(ids);
  CoTaskMemFree(descriptions);
  CoTaskMemFree(types);
  Print(ctx, table);
}

// Adds the body as a positional argument. Positionals are filled in the order they are added, so
// append and replace add their category or time before calling this.
void AddWriteOptions(CLI::App* cmd, WriteOptions* o) {
  cmd->add_option("body", o->body, "The message body text")->required();
  cmd->add_option("--attr", o->attributes,
                  "An attribute ID=VALUE, the ID decimal and optionally qualified (7=3, 7@Tank1=3); repeatable");
  cmd->add_option("-q,--quality", o->quality, "OPC quality: good (default), uncertain, bad, 0xC0...");
}

}  // namespace

void AddMessagesCommands(CLI::App& app, Context& ctx) {
  CLI::App* messages = app.add_subcommand(
      "messages", "The store's event messages: read, search, append, replace, delete (runs the message historian)");
  // Exactly one subcommand has to be named; messages alone is a usage error.
  messages->require_subcommand(1);
  messages->footer(
      "A message has a time (whole seconds), a quality, a category and a text: a body and attributes (ID and value).\n"
      "The reads show the body and the attributes, not the category (search with cat=N for that).\n"
      "A read returns at most NumRec/Message messages a call (registry, default 10000); qhda reads a range in such\n"
      "pages. Message.conf of the store names the categories and their attributes (qhda categories).");

  // As each subcommand has an option object of its own, values given to one cannot leak into
  // another. The callback's shared_ptr copy keeps the object alive from here until the command
  // runs.
  auto read = std::make_shared<ReadOptions>();
  CLI::App* read_cmd = messages->add_subcommand(
      "read", "The messages of a time range (default: the last day), or the message at or before each --at time");
  AddRangeOptions(read_cmd, read.get());
  read_cmd->add_flag("--modified", read->modified, "The modified messages instead: replaced versions and deleted ones");
  read_cmd->add_option("--at", read->at,
                       "The message at or before each of these times, stamped with the time asked (repeatable)");
  read_cmd->callback([&ctx, read] { RunRead(ctx, *read); });

  auto search = std::make_shared<ReadOptions>();
  CLI::App* search_cmd =
      messages->add_subcommand("search", "The messages of a time range (default: the last day) that pass a filter");
  // Required, so RunSearch is not reached without a filter argument.
  search_cmd->add_option("filter", search->filter, "The filter, e.g. \"cat=5 and body='*alarm*' or attr7=3\"")
      ->required();
  AddRangeOptions(search_cmd, search.get());
  search_cmd->footer(kFilterHelp);
  search_cmd->callback([&ctx, search] { RunSearch(ctx, *search); });

  auto append = std::make_shared<WriteOptions>();
  CLI::App* append_cmd =
      messages->add_subcommand("append", "Store a message of a category, stamped with the current time");
  // Comes before AddWriteOptions so that the command line reads category first, then body: append
  // 5 "text".
  append_cmd->add_option("category", append->category, "Category number (qhda categories lists them)")->required();
  AddWriteOptions(append_cmd, append.get());
  append_cmd->callback([&ctx, append] { RunAppend(ctx, *append); });

  auto replace = std::make_shared<WriteOptions>();
  CLI::App* replace_cmd = messages->add_subcommand(
      "replace", "Replace the current message at exactly a time (it keeps its category; the old one becomes modified)");
  // Also a positional ahead of the body, and for the same reason: replace TIME "text".
  replace_cmd->add_option("time", replace->time, "Time of the message, ISO 8601 UTC")->required();
  AddWriteOptions(replace_cmd, replace.get());
  replace_cmd->callback([&ctx, replace] { RunReplace(ctx, *replace); });

  auto del = std::make_shared<DeleteOptions>();
  CLI::App* delete_cmd = messages->add_subcommand(
      "delete", "Delete the messages of a range, or those at exactly one time (they become modified messages)");
  delete_cmd->add_option("-s,--start", del->start, "Start of the range, ISO 8601 UTC or relative");
  delete_cmd->add_option("-e,--end", del->end, "End of the range");
  delete_cmd->add_option("--at", del->at, "Delete the messages at exactly this time");
  delete_cmd->callback([&ctx, del] { RunDelete(ctx, *del); });

  // Registered on app itself, so it is called as qhda categories and not below messages. The text
  // stays empty without --attributes, and RunCategories then lists the categories.
  auto attributes_of = std::make_shared<std::string>();
  CLI::App* categories = app.add_subcommand(
      "categories", "The message categories of Message.conf, or the attributes of one (--attributes CAT)");
  categories->add_option("--attributes", *attributes_of,
                         "List the attributes of this category instead (the body text, 32, comes last)");
  categories->callback([&ctx, attributes_of] { RunCategories(ctx, *attributes_of); });
}

}  // namespace qhda
