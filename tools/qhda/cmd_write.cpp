// append, replace, delete: changes to an item's stored values, each said on
// stderr when it is made.
#include <cstdio>
#include <string>
#include <vector>

#include "qhda.h"
#include "value_text.h"

namespace qhda {

namespace {

// Serves both append and replace. Append registers no option for `time`, so it stays empty there.
// The value is kept as text because its type is known only once the item has been asked.
struct WriteOptions {
  std::string item;
  DWORD period = 0;
  std::string value;
  std::string quality = "good";
  std::string time;
};

// One value as a list, owning its VARIANT.
struct OneValue {
  FILETIME time{0, 0};
  // 0xC0 is good quality in OPC.
  DWORD quality = 0xC0;
  VARIANT value;
  // VariantInit makes the destructor's VariantClear valid even when no value was ever stored, for
  // instance when converting the option's text throws.
  OneValue() { VariantInit(&value); }
  ~OneValue() { VariantClear(&value); }
  // A copy would hold the same BSTR pointer, and both destructors would free it.
  OneValue(const OneValue&) = delete;
  OneValue& operator=(const OneValue&) = delete;
  // The list points at this object's own members, so the object has to outlive every use of the
  // list.
  ValueList list() { return ValueList{1, &time, &quality, &value}; }
};

// The value of the options in the item's type, checked as import checks a
// CSV value (a text no longer than the item keeps).
void ValueOption(const WriteOptions& o, VARIANT* out) {
  // Both callers run this after ctx.Start(), since the type and the size are asked of the item
  // itself.
  const VARTYPE type = ItemType(o.item, o.period);
  // The size is looked up just for texts; for the other types 0 is passed.
  ToVariant(o.value, type, out, type == VT_BSTR ? ItemValueSize(o.item, o.period) : 0);
}

void RunAppend(Context& ctx, const WriteOptions& o) {
  // The quality text is turned into a number before ctx.Start(), so the option is dealt with
  // before anything is asked of the item.
  const DWORD quality = QualityOption(o.quality);
  ctx.Start();
  OneValue one;
  one.quality = quality;
  ValueOption(o, &one.value);
  // `one.time` is still zero here: append takes no time from the user, and the value is stamped
  // with the current time.
  const ValueList list = one.list();
  const WString id = Wide(o.item);
  const HRESULT hr = Check(QRKHDAAppendRaw(id.c_str(), o.period, &list), "appending to " + o.item);
  Note(hr, "appending to " + o.item);
  std::fprintf(stderr, "qhda: appended 1 value to %s\n", o.item.c_str());
}

void RunReplace(Context& ctx, const WriteOptions& o) {
  const DWORD quality = QualityOption(o.quality);
  const Ticks time = ParseTime(o.time, "time");
  ctx.Start();
  OneValue one;
  one.time = ToFileTime(time);
  one.quality = quality;
  ValueOption(o, &one.value);
  const ValueList list = one.list();
  const WString id = Wide(o.item);
  const HRESULT hr = QRKHDAReplaceRaw(id.c_str(), o.period, &list);
  Check(hr, "replacing in " + o.item);
  // A code that passes Check need not be S_OK. Any other one is reported below as nothing stored
  // at that time, so "replaced" is printed for S_OK alone.
  if (hr == S_OK) {
    std::fprintf(stderr, "qhda: replaced 1 value of %s at %s\n", o.item.c_str(), FormatTime(time).c_str());
    return;
  }
  Note(hr, "replacing in " + o.item + ": nothing stored at exactly " + FormatTime(time) +
               " (qhda read shows the stored times)");
}

struct DeleteOptions {
  std::string item;
  DWORD period = 0;
  std::string start;
  std::string end;
  std::string at;
};

// Works in two forms, one value by --at or a range by --start and --end. The options are checked
// and their times parsed before ctx.Start() in both.
void RunDelete(Context& ctx, const DeleteOptions& o) {
  const WString id = Wide(o.item);
  if (!o.at.empty()) {
    if (!o.start.empty() || !o.end.empty()) throw UsageError("give either --at TIME or --start/--end, not both");
    const Ticks at = ParseTime(o.at, "--at");
    ctx.Start();
    const HRESULT hr = Check(QRKHDADeleteRawAtTime(ToFileTime(at), id.c_str(), o.period), "deleting in " + o.item);
    if (hr == S_OK) {
      std::fprintf(stderr, "qhda: deleted 1 value of %s at %s\n", o.item.c_str(), FormatTime(at).c_str());
      return;
    }
    Note(hr, "deleting in " + o.item + ": nothing stored at exactly " + FormatTime(at));
    return;
  }
  // Neither end has a default here, unlike in plot: --start alone is refused, so a forgotten
  // option cannot widen the delete.
  if (o.start.empty() || o.end.empty()) {
    throw UsageError("name what to delete: --start TIME --end TIME (a range), or --at TIME (one value)");
  }
  const Ticks start = ParseTime(o.start, "--start");
  const Ticks end = ParseTime(o.end, "--end");
  ctx.Start();
  // After a delete a read of its range returns nothing: what a read returns
  // now is what goes.
  std::vector<Entry> doomed;
  // The delete call gives back just an HRESULT, so the number in the message below is the size of
  // this list. The read must therefore come before the delete.
  Check(ReadRange(ReadRequest{o.item, o.period, start, end, 0, false}, &doomed), "reading " + o.item);
  const HRESULT hr =
      Check(QRKHDADeleteRaw(ToFileTime(start), ToFileTime(end), id.c_str(), o.period), "deleting in " + o.item);
  if (hr == S_OK) {
    std::fprintf(stderr, "qhda: deleted %zu value%s of %s from %s to %s\n", doomed.size(),
                 doomed.size() == 1 ? "" : "s", o.item.c_str(), FormatTime(start).c_str(), FormatTime(end).c_str());
    return;
  }
  Note(hr, "deleting in " + o.item + ": nothing stored from " + FormatTime(start) + " to " + FormatTime(end));
}

}  // namespace

// Parsing fills the options and the callbacks read them after this function has returned, so each
// callback holds its own shared_ptr to them. `ctx` is captured by reference and must outlive
// `app`.
void AddWriteCommands(CLI::App& app, Context& ctx) {
  auto append_options = std::make_shared<WriteOptions>();
  CLI::App* append = app.add_subcommand(
      "append", "Append a value to an item, stamped with the current time (its type is the item's data type)");
  AddItemOption(append, &append_options->item);
  append->add_option("value", append_options->value,
                     "The value in the item's type: a number, true/false, an ISO 8601 time (VT_DATE) or a text (at "
                     "most the item's value size)")
      ->required();
  append->add_option("-q,--quality", append_options->quality, "OPC quality: good (default), uncertain, bad, 0xC0...");
  AddPeriodOption(append, &append_options->period);
  append->callback([&ctx, append_options] { RunAppend(ctx, *append_options); });

  auto replace_options = std::make_shared<WriteOptions>();
  CLI::App* replace = app.add_subcommand("replace", "Replace the value stored at exactly the given time");
  AddItemOption(replace, &replace_options->item);
  // Positional arguments are taken in the order they are added, so the time comes before the value
  // on the command line.
  replace->add_option("time", replace_options->time, "Time of the stored value, ISO 8601 UTC")->required();
  replace->add_option("value", replace_options->value, "The new value")->required();
  replace->add_option("-q,--quality", replace_options->quality, "OPC quality of the new value (default good)");
  AddPeriodOption(replace, &replace_options->period);
  replace->callback([&ctx, replace_options] { RunReplace(ctx, *replace_options); });

  auto delete_options = std::make_shared<DeleteOptions>();
  CLI::App* del = app.add_subcommand("delete", "Delete an item's values in a range, or the one at a time");
  AddItemOption(del, &delete_options->item);
  // None of the three time options is marked as required, because which ones are needed depends on
  // the others; RunDelete checks the combination.
  del->add_option("-s,--start", delete_options->start, "Start of the range, ISO 8601 UTC or relative");
  del->add_option("-e,--end", delete_options->end, "End of the range");
  del->add_option("--at", delete_options->at, "Delete the value stored at exactly this time");
  AddPeriodOption(del, &delete_options->period);
  del->callback([&ctx, delete_options] { RunDelete(ctx, *delete_options); });
}

}  // namespace qhda
