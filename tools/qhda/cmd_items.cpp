// items, attributes, validate: what a store holds.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "QRKHDAHistorian.h"
#include "qhda.h"

namespace qhda {

namespace {

// Filters of the items command, filled by the command-line parser. Both lists may be empty, which
// is also how RunValidate asks for every item.
struct ItemsOptions {
  std::vector<DWORD> periods;
  std::vector<std::string> patterns;
};

// The item IDs through the library's listing, narrowed by the filters.
std::vector<std::string> ListItems(const ItemsOptions& options, HRESULT* code) {
  // ids and values run in parallel: entry i of one belongs to entry i of the other. Two periods
  // and one pattern, for instance, give three entries, the periods first.
  std::vector<DWORD> ids;
  std::vector<VARIANT> values;
  std::vector<WString> patterns;
  patterns.reserve(options.patterns.size());
  for (DWORD period : options.periods) {
    ids.push_back(QRKHDA_BROWSE_ATTR_PERIOD);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = static_cast<LONG>(period);
    values.push_back(v);
  }
  for (const std::string& pattern : options.patterns) {
    patterns.push_back(Wide(pattern));
    ids.push_back(QRKHDA_BROWSE_ATTR_ITEMID);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The VARIANT owns this BSTR, a copy of the pattern, until VariantClear below.
    v.bstrVal = SysAllocString(patterns.back().c_str());
    values.push_back(v);
  }
  // The filter only points into ids and values, so neither vector may grow or go away before the
  // call is done. With no entries a null filter is passed instead of an empty one.
  BrowseFilter filter{static_cast<DWORD>(ids.size()), ids.data(), 0, values.data()};
  ItemIDList* raw = nullptr;
  const HRESULT hr = QRKHDAReadItemIDs(0, ids.empty() ? nullptr : &filter, &raw);
  const Owned<ItemIDList> list(raw);
  // A VARIANT has no destructor, so the BSTRs are released by hand, and before Check, which leaves
  // by an exception when the listing failed. The returned list is already in its owner for the
  // same reason.
  for (VARIANT& v : values) VariantClear(&v);
  Check(hr, "listing the items");
  *code = hr;
  std::vector<std::string> items;
  // A null list counts as an empty one.
  for (DWORD i = 0; list != nullptr && i < list->count; ++i) items.push_back(Narrow(list->itemIds[i]));
  return items;
}

// The periods the engine records the item in (the configured ones).
std::vector<DWORD> ConfiguredPeriods(const WString& id) {
  // Asks for the update rates, then searches the items of each rate for the ID. The result keeps
  // the order in which the engine gives the rates. It is also empty when the rates cannot be
  // queried, and a rate whose items cannot be listed is passed over.
  std::vector<DWORD> periods;
  DWORD count = 0;
  DWORD* rates = nullptr;
  if (FAILED(QRKOQueryTrendUpdateRates(&count, &rates))) return periods;
  for (DWORD r = 0; r < count; ++r) {
    DWORD n = 0;
    WCHAR** items = nullptr;
    if (FAILED(QRKOQueryTrendItems(rates[r], &n, &items))) continue;
    bool found = false;
    for (DWORD i = 0; i < n; ++i) {
      // No break after the match: the loop also frees the strings, so it has to reach the last
      // one.
      if (!found && id == items[i]) found = true;
      CoTaskMemFree(items[i]);
    }
    CoTaskMemFree(items);
    if (found) periods.push_back(rates[r]);
  }
  CoTaskMemFree(rates);
  return periods;
}

// One attribute through the library; the value, or empty with the code.
Value ReadAttribute(const WString& id, DWORD period, DWORD attribute, HRESULT* code) {
  // Does not throw on a failed read: the code goes to the caller, who decides. RunItems carries
  // on, RunAttributes stops.
  AttributeValues* raw = nullptr;
  *code = QRKHDAReadAttribute(FILETIME{0, 0}, FILETIME{0, 0}, id.c_str(), period, attribute, &raw);
  const Owned<AttributeValues> attr(raw);
  if (attr == nullptr || attr->values == nullptr) return Value{};
  return FromVariant(attr->values[0]);
}

// Prints one row per item that passes the filters. ConfiguredPeriods walks the engine's rates anew
// for every item, so the work grows with items times rates.
void RunItems(Context& ctx, const ItemsOptions& options) {
  ctx.Start();
  HRESULT hr = S_OK;
  const std::vector<std::string> items = ListItems(options, &hr);
  Table table{{"item", "periods", "type", "description", "units"}, {}};
  for (const std::string& item : items) {
    const WString id = Wide(item);
    std::string periods;
    // Joins the periods with blanks: 1 and 60 become "1 60". An item without configured periods
    // gets an empty text.
    for (DWORD p : ConfiguredPeriods(id)) periods += (periods.empty() ? "" : " ") + std::to_string(p);
    // The three reads share this code and nothing looks at it, so an attribute that cannot be read
    // does not end the listing.
    HRESULT code = S_OK;
    const Value type = ReadAttribute(id, 0, QRKHDA_ATTR_DATA_TYPE, &code);
    const Value description = ReadAttribute(id, 0, QRKHDA_ATTR_DESCRIPTION, &code);
    const Value units = ReadAttribute(id, 0, QRKHDA_ATTR_ENG_UNITS, &code);
    table.Add({item, periods, type.empty() ? Cell{} : Cell{VtName(static_cast<VARTYPE>(type.number()))},
               description.text(), units.text()});
  }
  Print(ctx, table);
  // ListItems has already put hr through Check, so only a code that passed there arrives here.
  Note(hr, "listing the items");
  if (items.empty()) std::fprintf(stderr, "qhda: no items match\n");
}

// Reads a fixed set of attributes of one item. Unlike in RunItems, the first one that fails ends
// the command, and since the table is printed last, no partial table appears.
void RunAttributes(Context& ctx, const std::string& item, DWORD period) {
  ctx.Start();
  const WString id = Wide(item);
  struct Attribute {
    DWORD id;
    const char* name;
  };
  const Attribute attributes[] = {{QRKHDA_ATTR_DATA_TYPE, "data type"},
                                  {QRKHDA_ATTR_DESCRIPTION, "description"},
                                  {QRKHDA_ATTR_ENG_UNITS, "units"},
                                  {QRKHDA_ATTR_ARCHIVING, "archiving"},
                                  {QRKHDA_ATTR_ITEMID, "item ID"},
                                  {QRKHDA_ATTR_VALUE_SIZE, "value size"}};
  Table table{{"id", "attribute", "value"}, {}};
  for (const Attribute& a : attributes) {
    HRESULT code = S_OK;
    const Value v = ReadAttribute(id, period, a.id, &code);
    Check(code, "item " + item);
    Cell value = ToCell(v);
    // The data type arrives as a VARTYPE number and is shown by its name; an empty value keeps the
    // cell ToCell made.
    if (a.id == QRKHDA_ATTR_DATA_TYPE && !v.empty()) value = VtName(static_cast<VARTYPE>(v.number()));
    table.Add({int64_t{a.id}, std::string(a.name), value});
  }
  Print(ctx, table);
}

// Checks the store's configuration line by line through the engine's start
// (it reports every line it skips), then that each item resolves to its
// trend file in each period it is configured for.
void RunValidate(Context& ctx, const std::vector<std::string>& items, DWORD period) {
  ctx.Start(/*quiet=*/true);
  Table table{{"check", "period", "result"}, {}};
  bool failed = false;
  // Start fills skipped_lines, so it has to run before this loop. One skipped line is enough to
  // make the whole validation fail.
  for (const std::string& line : ctx.skipped_lines) {
    table.Add({std::string("Historian.conf"), Cell{}, "skipped " + line});
    failed = true;
  }
  // One check to make. configured is false just for a stored item without any configured period;
  // it selects the remark added to the result.
  struct Item {
    std::string id;
    DWORD period;
    bool configured;
  };
  std::vector<Item> checks;
  // Without named items, an item recorded in periods 1 and 60 gives two checks, and one without
  // periods gives a single check with period 0. Named items are taken as configured, without
  // asking the engine, and share the one period given.
  if (items.empty()) {
    HRESULT hr = S_OK;
    for (const std::string& item : ListItems(ItemsOptions{}, &hr)) {
      const std::vector<DWORD> periods = ConfiguredPeriods(Wide(item));
      for (DWORD p : periods) checks.push_back({item, p, true});
      if (periods.empty()) checks.push_back({item, 0, false});
    }
  } else {
    for (const std::string& item : items) checks.push_back({item, period, true});
  }
  for (const Item& item : checks) {
    const WString id = Wide(item.id);
    const HRESULT hr = QRKHDAValidateItemID(id.c_str(), item.period);
    // Anything but S_OK counts as a problem here, other success codes included.
    if (hr != S_OK) failed = true;
    std::string result = hr == S_OK ? "ok" : CodeName(hr);
    if (hr == S_OK && !item.configured) result += " (stored, no longer configured)";
    table.Add({"item " + item.id, item.period == 0 ? Cell{} : Cell{int64_t{item.period}}, result});
  }
  Print(ctx, table);
  // Thrown after the table is printed, so the user sees the rows the message refers to.
  if (failed) throw Failure(E_FAIL, "the store has problems (listed above)");
}

}  // namespace

// The parser writes into the option objects when the command line is parsed, after this function
// has returned. Each callback therefore holds a shared_ptr copy that keeps its options alive; ctx
// is held by reference and must outlive app.
void AddItemsCommands(CLI::App& app, Context& ctx) {
  auto options = std::make_shared<ItemsOptions>();
  CLI::App* items = app.add_subcommand("items", "List the stored items with their periods, types and units");
  items->add_option("-p,--period", options->periods, "Only items stored in this update period (seconds); repeatable")
      ->check(CLI::Range(1u, 3600u));
  items->add_option("pattern", options->patterns,
                    "Item ID patterns, e.g. 'Plant.Boiler.*': * any text, ? one character, # one digit, every other "
                    "character itself, matched against the whole ID with case; an item is listed when it matches any");
  items->callback([&ctx, options] { RunItems(ctx, *options); });

  auto item = std::make_shared<std::string>();
  auto period = std::make_shared<DWORD>(0);
  CLI::App* attributes = app.add_subcommand("attributes", "Show an item's attributes: data type, description, units");
  AddItemOption(attributes, item.get());
  AddPeriodOption(attributes, period.get());
  attributes->callback([&ctx, item, period] { RunAttributes(ctx, *item, *period); });

  // Stays empty when no item is named, which RunValidate takes as a request to check all of them.
  auto validated = std::make_shared<std::vector<std::string>>();
  auto validate_period = std::make_shared<DWORD>(0);
  CLI::App* validate = app.add_subcommand(
      "validate", "Check that items resolve to trend files (all configured items when none is named); exit 1 if not");
  validate->add_option("item", *validated, "Item IDs to check");
  AddPeriodOption(validate, validate_period.get());
  validate->callback([&ctx, validated, validate_period] { RunValidate(ctx, *validated, *validate_period); });
}

}  // namespace qhda
