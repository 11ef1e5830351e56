// annotations read/add/delete: notes attached to an item's times.
#include <cstdlib>
#include <string>

#include "qhda.h"

namespace qhda {

namespace {

// Lists, adds and deletes the notes kept on an item. AddAnnotationsCommand gives each subcommand
// its own options object, which CLI11 fills and a callback then hands to RunRead, RunAdd or
// RunDelete. Those turn the texts into times first and call ctx.Start() after, so a time that
// ParseTime rejects ends the command before the library is started. An annotation carries two
// times, the one it was added at and the one it is about: read and delete select by the first,
// while --at of add sets the second.
struct AnnotationOptions {
  std::string item;
  DWORD period = 0;
  std::string start = "-1d";
  std::string end = "now";
  std::string at;
  std::string text;
  std::string user;
};

std::string DefaultUser() {
  const char* user = std::getenv("USER");
  // An empty USER counts as unset. The result is a std::string copy, so the caller does not depend
  // on the pointer getenv returned.
  return user != nullptr && user[0] != '\0' ? user : "qhda";
}

void RunRead(Context& ctx, const AnnotationOptions& o) {
  const Ticks start = ParseTime(o.start, "--start");
  const Ticks end = ParseTime(o.end, "--end");
  ctx.Start();
  const WString id = Wide(o.item);
  AnnotationList* raw = nullptr;
  const HRESULT hr = QRKHDAReadAnnotation(ToFileTime(start), ToFileTime(end), id.c_str(), o.period, &raw);
  // Takes ownership before Check looks at hr, so the list is released even when Check throws.
  const Owned<AnnotationList> list(raw);
  Check(hr, "reading the annotations of " + o.item);
  Table table{{"added", "time", "user", "annotation"}, {}};
  for (DWORD i = 0; list != nullptr && i < list->count; ++i) {
    table.Add({FormatTime(ToTicks(list->timeStamps[i])), FormatTime(ToTicks(list->annotationTimes[i])),
               Narrow(list->users[i]), Narrow(list->annotations[i])});
  }
  Print(ctx, table);
  Note(hr, "reading the annotations of " + o.item + " added from " + FormatTime(start) + " to " + FormatTime(end));
}

void RunAdd(Context& ctx, const AnnotationOptions& o) {
  const Ticks at = o.at.empty() ? NowTicks() : ParseTime(o.at, "--at");
  ctx.Start();
  const WString id = Wide(o.item);
  WString text = Wide(o.text);
  WString user = Wide(o.user.empty() ? DefaultUser() : o.user);
  FILETIME added{0, 0};  // the library stamps the annotation with the time it is added
  FILETIME time = ToFileTime(at);
  // The list below holds just pointers to these locals, one element each, so text, user, added and
  // time have to stay alive until the append returns.
  WCHAR* texts[] = {text.data()};
  WCHAR* users[] = {user.data()};
  const AnnotationList list{1, &added, texts, &time, users};
  Note(Check(QRKHDAAppendAnnotation(id.c_str(), o.period, &list), "annotating " + o.item), "annotating " + o.item);
}

// range is true when a bound was given on the command line. There is no default range here: with
// neither --at nor a bound the command throws instead of guessing what to delete.
void RunDelete(Context& ctx, const AnnotationOptions& o, bool range) {
  const WString id = Wide(o.item);
  if (!o.at.empty()) {
    if (range) throw UsageError("give either --at TIME or --start/--end, not both");
    const Ticks at = ParseTime(o.at, "--at");
    ctx.Start();
    const HRESULT hr =
        Check(QRKHDADeleteAnnotationAtTime(ToFileTime(at), id.c_str(), o.period), "deleting an annotation of " + o.item);
    Note(hr, "deleting an annotation of " + o.item + ": none added at exactly " + FormatTime(at));
    return;
  }
  if (!range) {
    throw UsageError("name what to delete: --start TIME --end TIME (annotations added in a range), or --at TIME");
  }
  const Ticks start = ParseTime(o.start, "--start");
  const Ticks end = ParseTime(o.end, "--end");
  ctx.Start();
  const HRESULT hr = Check(QRKHDADeleteAnnotation(ToFileTime(start), ToFileTime(end), id.c_str(), o.period),
                           "deleting the annotations of " + o.item);
  Note(hr, "deleting the annotations of " + o.item + ": none added from " + FormatTime(start) + " to " +
               FormatTime(end));
}

}  // namespace

void AddAnnotationsCommand(CLI::App& app, Context& ctx) {
  CLI::App* annotations = app.add_subcommand("annotations", "Read, add or delete an item's annotations");
  annotations->require_subcommand(1);

  // CLI11 writes into the fields of this object while parsing, after this function has returned.
  // The callback's copy of the shared_ptr keeps it alive until then.
  auto read_options = std::make_shared<AnnotationOptions>();
  CLI::App* read = annotations->add_subcommand("read", "List the annotations added in a range (default: the last day)");
  AddItemOption(read, &read_options->item);
  read->add_option("-s,--start", read_options->start, "Start of the range of added times (default -1d)");
  read->add_option("-e,--end", read_options->end, "End of the range (default now)");
  AddPeriodOption(read, &read_options->period);
  read->callback([&ctx, read_options] { RunRead(ctx, *read_options); });

  auto add_options = std::make_shared<AnnotationOptions>();
  CLI::App* add = annotations->add_subcommand("add", "Add an annotation (stamped with the time it is added)");
  AddItemOption(add, &add_options->item);
  add->add_option("text", add_options->text, "The annotation")->required();
  add->add_option("--at", add_options->at, "The time the annotation is about (default now)");
  add->add_option("-u,--user", add_options->user, "User name (default $USER)");
  AddPeriodOption(add, &add_options->period);
  add->callback([&ctx, add_options] { RunAdd(ctx, *add_options); });

  auto delete_options = std::make_shared<AnnotationOptions>();
  // Drops the defaults -1d and now, which suit read. With them left in, range would be true on
  // every run: a bare delete would remove the last day's annotations, and --at would be refused.
  delete_options->start.clear();
  delete_options->end.clear();
  CLI::App* del = annotations->add_subcommand("delete", "Delete the annotations added in a range, or at a time");
  AddItemOption(del, &delete_options->item);
  auto* start = del->add_option("-s,--start", delete_options->start, "Start of the range of added times");
  auto* end = del->add_option("-e,--end", delete_options->end, "End of the range");
  // Set in both directions, so that one bound alone is a parse error and a true range means both
  // are there.
  start->needs(end);
  end->needs(start);
  del->add_option("--at", delete_options->at, "The added time of the annotation to delete")->excludes(start)->excludes(end);
  AddPeriodOption(del, &delete_options->period);
  del->callback([&ctx, delete_options] {
    RunDelete(ctx, *delete_options, !delete_options->start.empty() || !delete_options->end.empty());
  });
}

}  // namespace qhda
