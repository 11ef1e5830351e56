// init: a store from a configuration, or the built-in sample store with a
// day of simulated signals and messages written with their own times.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QRKHDAHistorian.h"
#include "QRKHDAMessageHistorian.h"
#include "QRVSMsgFileAccess.h"
#include "qhda.h"

namespace qhda {

namespace {

namespace fs = std::filesystem;

constexpr const char* kInitHelp =
    "Create a store in DIR (--store): DIR/Historian.conf from --config FILE (or - for stdin), or the sample\n"
    "store (--sample), then start the engine on it, which checks every line and creates the trend files.\n"
    "\n"
    "Configuration: one item per line, fields separated by blanks, # starts a comment:\n"
    "  item <period> <item ID> <type> <records> [value size] [description=\"...\"] [units=\"...\"]\n"
    "  item 60   Tank1.Level   R8    2880   description=\"Level of tank 1\" units=\"m\"\n"
    "  item 10   Batch.Name    BSTR  1000   40\n"
    "period: seconds (1 to 3600); type: I2 I4 R4 R8 BOOL UI1 CY DATE I1 UI2 UI4 I8 UI8 BSTR;\n"
    "records: slots of the item's ring (the oldest values are overwritten); value size: bytes of a text.\n"
    "An item ID in double quotes may hold blanks. The full format: OPCHDA/libQRKHDAHistorian/README.md.\n"
    "\n"
    "Messages: the message historian reads DIR/Message.conf (categories and their attributes, the message\n"
    "file's size; format in doc/file-formats.md#messageconf), written by hand; --sample writes one with\n"
    "three categories (5 process alarm, 6 operator action, 7 batch event) and a day of messages.\n"
    "\n"
    "Close data: the close engine reads DIR/Close.conf (which items it closes by hour, day and month;\n"
    "format in OPCHDA/libQRKHDAClose/README.md), written by hand; --sample writes one for its four numeric\n"
    "items and runs one pass, so `qhda close` reads the completed hours, day and month at once.";

// The sample: one value a minute for the last day, in period 60. The rings
// hold two days, so the clock set back (its values are extra records) and a
// second run of `init --sample --force` fit.
constexpr DWORD kSamplePeriod = 60;
constexpr const char* kSampleConfig =
    "# The qhda sample store: a boiler, its feed pump and the batch it runs.\n"
    "# period  item ID                    type  records  [size]  options\n"
    "item 60   Plant.Boiler.Temperature   R8    2880             description=\"Boiler outlet temperature\" "
    "units=\"degC\"\n"
    "item 60   Plant.Boiler.Pressure      R4    2880             description=\"Steam drum pressure\" units=\"MPa\"\n"
    "item 60   Plant.Feed.Flow            R8    2880             description=\"Feed water flow\" units=\"m3/h\"\n"
    "item 60   Plant.Pump.Running         BOOL  2880             description=\"Feed pump running\"\n"
    "item 60   Plant.Batch.Name           BSTR  2880     16      description=\"Batch in production\"\n";

// The sample's messages: the configuration the message historian reads,
// and what happened in the plant over the day (written by WriteSampleMessages).
// A small message file: 1,000 entries, the smallest text area.
constexpr const char* kSampleMessageConfig =
    "# The qhda sample store's messages: alarms, operator actions and batch events\n"
    "# of the boiler plant (format: doc/file-formats.md#messageconf).\n"
    "records 1000\n"
    "textbytes 262144\n"
    "category 5 \"Process alarm\"\n"
    "attribute 5 7 I4 \"Priority (1 high to 3 low)\"\n"
    "attribute 5 8 BSTR \"Item\"\n"
    "attribute 5 9 R8 \"Value\"\n"
    "category 6 \"Operator action\"\n"
    "attribute 6 7 I4 \"Priority (1 high to 3 low)\"\n"
    "attribute 6 10 BSTR \"Operator\"\n"
    "category 7 \"Batch event\"\n"
    "attribute 7 11 BSTR \"Batch\"\n";

// The sample's close data: every completed hour, day and month of the
// numeric items (a text has no aggregates). The close files hold a month of
// hours, a year of days and ten years of months: a sample's worth.
constexpr const char* kSampleCloseConfig =
    "# The qhda sample store's close data: hourly, daily and monthly aggregates\n"
    "# of its numeric items (format: OPCHDA/libQRKHDAClose/README.md).\n"
    "records hour 744\n"
    "records day 366\n"
    "records month 120\n"
    "close 60 Plant.Boiler.Temperature hour,day,month\n"
    "close 60 Plant.Boiler.Pressure    hour,day,month\n"
    "close 60 Plant.Feed.Flow          hour,day,month\n"
    "close 60 Plant.Pump.Running       hour,day,month\n";

struct InitOptions {
  std::string config;
  bool sample = false;
  bool force = false;
};

class SampleWriter {
 public:
  void Put(const char16_t* id, int64_t t, const VARIANT& v, DWORD quality = 0xC0) {
    const HRESULT hr = QRKHDAPutValue(kSamplePeriod, id, static_cast<int32_t>(t), quality, &v);
    Check(hr, "writing the sample value of " + Narrow(id) + " at " + FormatTime(TicksFromUnix(t)));
    ++count_;
  }
  long count() const { return count_; }

 private:
  long count_ = 0;
};

VARIANT Real(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = d;
  return v;
}

// A day of values ending at the last whole minute:
// - the temperature follows the day (a sine) with noise, and steps up 8 degC
//   when the burner is switched to high fire 9 hours before the end;
// - the pressure is noisy around 1.5 MPa, steps to 1.8 MPa with the burner;
//   its transmitter is uncertain for 20 minutes and fails (bad, comm
//   failure) for 30 minutes in the afternoon;
// - the flow's logger clock was set back 20 minutes 6 hours before the end
//   and corrected 2 hours later: the values written after the step-back
//   supersede the older ones of the same 20 minutes;
// - the pump runs 45 minutes and rests 15, each hour; the batch name
//   changes every 4 hours.
long WriteSample(int64_t end) {
  const int64_t begin = end - 24 * 3600;
  const int64_t step = end - 9 * 3600;
  const int64_t uncertain_from = end - 5 * 3600, uncertain_to = uncertain_from + 20 * 60;
  const int64_t bad_from = end - 3 * 3600, bad_to = bad_from + 30 * 60;
  const int64_t setback_from = end - 6 * 3600, setback_to = setback_from + 2 * 3600;
  std::mt19937 random(20261222);
  std::normal_distribution<double> noise(0.0, 1.0);
  SampleWriter out;
  const char16_t* batches[] = {u"BATCH-0041", u"BATCH-0042", u"BATCH-0043",
                               u"BATCH-0044", u"BATCH-0045", u"BATCH-0046", u"BATCH-0047"};
  for (int64_t t = begin; t <= end; t += 60) {
    const double hours = static_cast<double>(t - begin) / 3600.0;
    const bool high_fire = t >= step;
    const double temperature = 80.0 + 5.0 * std::sin(hours / 24.0 * 2.0 * std::numbers::pi) + (high_fire ? 8.0 : 0.0) +
                               0.4 * noise(random);
    out.Put(u"Plant.Boiler.Temperature", t, Real(std::round(temperature * 100.0) / 100.0));

    VARIANT pressure;
    VariantInit(&pressure);
    pressure.vt = VT_R4;
    pressure.fltVal = static_cast<float>(std::round(((high_fire ? 1.8 : 1.5) + 0.02 * noise(random)) * 1000.0) / 1000.0);
    DWORD quality = 0xC0;
    if (t >= uncertain_from && t < uncertain_to) quality = 0x44;  // uncertain: last usable
    if (t >= bad_from && t < bad_to) quality = 0x18;              // bad: comm failure
    out.Put(u"Plant.Boiler.Pressure", t, pressure, quality);

    const int64_t stamp = t >= setback_from && t < setback_to ? t - 20 * 60 : t;
    const double flow = 42.0 + 6.0 * std::sin(hours * 2.0 * std::numbers::pi / 3.0) + 0.8 * noise(random);
    out.Put(u"Plant.Feed.Flow", stamp, Real(std::round(flow * 10.0) / 10.0));

    const int64_t minute_of_hour = (t / 60) % 60;
    if (t == begin || minute_of_hour == 0 || minute_of_hour == 45) {
      VARIANT running;
      VariantInit(&running);
      running.vt = VT_BOOL;
      running.boolVal = minute_of_hour < 45 ? VARIANT_TRUE : VARIANT_FALSE;
      out.Put(u"Plant.Pump.Running", t, running);
    }
    if (t == begin || (t - begin) % (4 * 3600) == 0) {
      VARIANT name;
      VariantInit(&name);
      name.vt = VT_BSTR;
      name.bstrVal = SysAllocString(batches[(t - begin) / (4 * 3600)]);
      try {
        out.Put(u"Plant.Batch.Name", t, name);
      } catch (...) {
        VariantClear(&name);
        throw;
      }
      VariantClear(&name);
    }
  }
  return out.count();
}

// The day's events as messages, through the engine's intake (it takes each
// message's own time), at the times the signals show them: the batch
// changes, the burner step and the temperature alarm after it, the clock of
// the flow logger set back and corrected, the pressure transmitter going
// uncertain, failing and recovering.
long WriteSampleMessages(int64_t end) {
  const int64_t begin = end - 24 * 3600;
  struct Sample {
    int64_t time;
    DWORD category;
    std::string body;
    std::vector<std::pair<std::string, std::string>> attributes;
  };
  std::vector<Sample> samples;
  for (int64_t t = begin, b = 41; t <= end; t += 4 * 3600, ++b) {
    const std::string batch = "BATCH-00" + std::to_string(b);
    samples.push_back({t, 7, "Batch " + batch + " started", {{"11", batch}}});
  }
  const std::string temperature = "Plant.Boiler.Temperature", pressure = "Plant.Boiler.Pressure";
  samples.push_back({end - 9 * 3600, 6, "Burner switched to high fire", {{"7", "2"}, {"10", "shift lead"}}});
  samples.push_back({end - 9 * 3600 + 25 * 60, 5, "Boiler temperature high alarm",
                     {{"7", "2"}, {"8", temperature}, {"9@degC", "92.4"}}});
  samples.push_back({end - 6 * 3600, 6, "Feed flow logger clock set back 20 minutes", {{"7", "3"}, {"10", "maintenance"}}});
  samples.push_back({end - 4 * 3600, 6, "Feed flow logger clock corrected", {{"7", "3"}, {"10", "maintenance"}}});
  samples.push_back({end - 5 * 3600, 5, "Pressure transmitter uncertain: last usable value",
                     {{"7", "3"}, {"8", pressure}}});
  samples.push_back({end - 3 * 3600, 5, "Pressure transmitter comm failure alarm",
                     {{"7", "1"}, {"8", pressure}}});
  samples.push_back({end - 3 * 3600 + 30 * 60, 5, "Pressure transmitter comm failure cleared",
                     {{"7", "3"}, {"8", pressure}}});
  for (const Sample& m : samples) {
    std::vector<WString> ids, values;
    for (const auto& [id, value] : m.attributes) {
      ids.push_back(Wide(id));
      values.push_back(Wide(value));
    }
    std::vector<const WCHAR*> id_ptrs, value_ptrs;
    for (size_t i = 0; i < ids.size(); ++i) {
      id_ptrs.push_back(ids[i].c_str());
      value_ptrs.push_back(values[i].c_str());
    }
    const WString body = Wide(m.body);
    WCHAR text[1024];
    DWORD length = 0;
    Check(QRVSComposeMsg(body.c_str(), static_cast<DWORD>(ids.size()), id_ptrs.data(), value_ptrs.data(), text,
                         sizeof text / sizeof text[0], &length),
          "composing a sample message");
    Check(QRKHDAPutMessage(static_cast<int32_t>(m.time), m.category, 0xC0, text),
          "writing the sample message at " + FormatTime(TicksFromUnix(m.time)));
  }
  return static_cast<long>(samples.size());
}

// An annotation of the burner step, made through the library (it stamps the
// annotation with the time it is added; the second time is the step).
void AnnotateSample(int64_t step) {
  WString text = Wide("Burner switched to high fire");
  WString user = Wide("qhda sample");
  FILETIME added{0, 0};
  FILETIME at = ToFileTime(TicksFromUnix(step));
  WCHAR* texts[] = {text.data()};
  WCHAR* users[] = {user.data()};
  AnnotationList list{1, &added, texts, &at, users};
  const WString id = Wide("Plant.Boiler.Temperature");
  Check(QRKHDAAppendAnnotation(id.c_str(), kSamplePeriod, &list), "annotating the sample");
}

std::string ReadConfig(const std::string& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("--config: cannot read " + path);
  text << in.rdbuf();
  return text.str();
}

void RunInit(Context& ctx, const InitOptions& options) {
  if (options.sample == !options.config.empty()) {
    throw UsageError(options.sample ? "give either --sample or --config FILE, not both"
                                    : "give --config FILE (an item configuration, see `qhda init --help`) or "
                                      "--sample (the built-in sample store)");
  }
  const fs::path store(ctx.store);
  const fs::path conf = store / "Historian.conf";
  // The configuration files init writes, with their texts: none is replaced
  // without --force, and none is written (nor --config read) before all have
  // been checked.
  std::vector<std::pair<fs::path, std::string>> files;
  files.emplace_back(conf, "");
  if (options.sample) {
    files.emplace_back(store / "Message.conf", kSampleMessageConfig);
    files.emplace_back(store / "Close.conf", kSampleCloseConfig);
  }
  std::error_code ec;
  for (const auto& [path, text] : files) {
    if (fs::exists(path, ec) && !options.force) {
      throw UsageError(path.string() + " exists: pass --force to replace it, or choose another --store");
    }
  }
  files.front().second = options.sample ? std::string(kSampleConfig) : ReadConfig(options.config);
  fs::create_directories(store, ec);
  if (ec) throw Failure(E_FAIL, "creating " + store.string() + ": " + ec.message());
  for (const auto& [path, text] : files) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw Failure(E_FAIL, "writing " + path.string());
  }
  ctx.Start(/*quiet=*/true);
  if (!ctx.skipped_lines.empty()) {
    for (const std::string& line : ctx.skipped_lines) {
      std::fprintf(stderr, "qhda: %s: skipped %s\n", conf.c_str(), line.c_str());
    }
    throw Failure(S_FALSE, "the configuration has lines the engine cannot use (listed above): fix them and run "
                           "`qhda init --force` again");
  }
  long written = 0;
  long messages = 0;
  DWORD closed = 0;
  if (options.sample) {
    const int64_t end = static_cast<int64_t>(UnixSeconds(NowTicks())) / 60 * 60;
    written = WriteSample(end);
    {
      // Its stop writes the engine's cache into the message file.
      const MessageHistorian message_historian(ctx);
      messages = WriteSampleMessages(end);
    }
    // The engine writes out what it caches when it stops; restart it so the
    // annotation and the commands after it see the values in the files.
    ctx.Stop();
    ctx.Start();
    AnnotateSample(end - 9 * 3600);
    // The completed hours, day and month of the day written, as the close
    // engine's timer would close them.
    Check(ClosePeriodsNow(ctx, &closed), "closing the sample's periods");
  }
  DWORD count = 0;
  DWORD* rates = nullptr;
  Check(QRKOQueryTrendUpdateRates(&count, &rates), "listing the periods");
  size_t items = 0;
  for (DWORD r = 0; r < count; ++r) {
    DWORD n = 0;
    WCHAR** ids = nullptr;
    if (SUCCEEDED(QRKOQueryTrendItems(rates[r], &n, &ids))) {
      items += n;
      for (DWORD i = 0; i < n; ++i) CoTaskMemFree(ids[i]);
      CoTaskMemFree(ids);
    }
  }
  CoTaskMemFree(rates);
  std::fprintf(stderr, "qhda: store %s: %zu item%s configured", ctx.store.c_str(), items, items == 1 ? "" : "s");
  if (options.sample) {
    std::fprintf(stderr, ", %ld sample values and %ld messages written over the last day, %u periods closed", written,
                 messages, static_cast<unsigned>(closed));
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

void AddInitCommand(CLI::App& app, Context& ctx) {
  auto options = std::make_shared<InitOptions>();
  CLI::App* init = app.add_subcommand("init", "Create a store from a configuration, or the sample store");
  init->footer(kInitHelp);
  init->add_option("-c,--config", options->config, "Item configuration to install as the store's Historian.conf (- for stdin)");
  init->add_flag("--sample", options->sample,
                 "The sample store: five items with a day of simulated values, a day of messages, and the "
                 "closes of its completed hours, day and month");
  init->add_flag("--force", options->force,
                 "Replace an existing Historian.conf (and Message.conf and Close.conf with --sample); the data files are "
                 "kept");
  init->callback([&ctx, options] { RunInit(ctx, *options); });
}

}  // namespace qhda
