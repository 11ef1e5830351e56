// CSV lines of times, values and qualities into values of items' types; the
// format is described in csv_import.h.
#include "csv_import.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace qhda {

// Gives fewer bytes than asked only at the end of the text: with 10 bytes, offset 8 and size 256
// it copies 2. CsvReader::Fill takes such a short count as the end of the source.
size_t TextSource::ReadAt(uint64_t offset, char* out, size_t size) {
  if (offset >= text_.size()) return 0;
  // The check above keeps this subtraction from wrapping round, as both sides are unsigned.
  const size_t n = std::min<uint64_t>(size, text_.size() - offset);
  std::memcpy(out, text_.data() + offset, n);
  return n;
}

namespace {

// One field of a record as the reader found it.
struct Field {
  // The content without its enclosing quotes, with doubled quotes made single; an unquoted field
  // has also lost its trailing spaces and tabs.
  std::string text;
  // Tells a written "" from a field with nothing in it: ReadRow takes the first as a value and the
  // second as empty.
  bool quoted = false;
  // Can be later than the record's line, when an earlier quoted field holds a line break.
  size_t line = 0;
  size_t column = 0;  // of the first character after leading spaces
};

// `offset` and `line` together are what CsvReader::Seek needs to come back to the record.
struct Record {
  std::vector<Field> fields;
  uint64_t offset = 0;  // of its first byte
  size_t line = 0;
  size_t end_column = 0;  // just past the last character of the record
};

// Reads RFC 4180 records from a source through a window of its bytes,
// counting lines and character columns.
class CsvReader {
 public:
  explicit CsvReader(CsvSource& source) : source_(source) {}

  // Goes to the record that starts at `offset` on `line`. At offset 0 a
  // UTF-8 byte order mark is passed over.
  void Seek(uint64_t offset, size_t line) {
    // A target inside the window costs no read. With 256 bytes held from offset 1000, offset 1100
    // sets pos_ to 100, and 1256 sets it just past the window, where the next Peek fetches more.
    if (offset >= window_offset_ && offset <= window_offset_ + window_.size()) {
      pos_ = static_cast<size_t>(offset - window_offset_);
    } else {
      window_.clear();
      window_offset_ = offset;
      pos_ = 0;
      // Without this reset, a jump back after the end was reached would find an empty window and
      // report the end at once.
      exhausted_ = false;
      chunk_ = kFirstChunk;
    }
    line_ = line;
    column_ = 1;
    // The mark moves pos_ but not column_, so the first character of the file is still in column
    // 1.
    if (offset == 0 && Peek(0) == 0xEF && Peek(1) == 0xBB && Peek(2) == 0xBF) pos_ += 3;
  }

  // Stays the same across Fill, which adds to window_offset_ exactly what it takes from pos_.
  // After ReadRecord it names the start of the next line.
  uint64_t offset() const { return window_offset_ + pos_; }
  size_t line() const { return line_; }

  // The next record that is neither blank nor a comment; false at the end
  // of the bytes or on a malformed record (then *error is set).
  bool Next(Record* record, std::optional<CsvError>* error) {
    while (Peek(0) >= 0) {
      if (AtLineEnd()) {
        SkipLineEnd();
        continue;
      }
      // A comment has its # as the very first byte of the line; after leading spaces a # is field
      // text. The comment's line end is left for the branch above to skip on the next turn.
      if (Peek(0) == '#') {
        while (Peek(0) >= 0 && !AtLineEnd()) {
          if (Peek(0) == 0) return Nul(error);
          Advance();
        }
        continue;
      }
      if (!ReadRecord(record, error)) return false;
      // A line holding just "" is quoted and so counts as a record.
      if (record->fields.size() == 1 && !record->fields[0].quoted && record->fields[0].text.empty()) {
        continue;  // a line of spaces
      }
      return true;
    }
    return false;
  }

 private:
  // The chunk doubles from 256 bytes at each Fill and reaches the limit of 1 MiB after twelve
  // doublings.
  static constexpr size_t kFirstChunk = 256;
  static constexpr size_t kLargestChunk = 1 << 20;

  // The byte `ahead` bytes on, or -1 past the end.
  int Peek(size_t ahead) {
    // Fill moves pos_ and may bring fewer bytes than needed, so the condition is worked out anew
    // after each one.
    while (pos_ + ahead >= window_.size()) {
      if (exhausted_) return -1;
      Fill();
    }
    // The cast keeps a byte of 0xFF at 255; as a plain signed char it would look like the -1 that
    // stands for the end.
    return static_cast<unsigned char>(window_[pos_ + ahead]);
  }
  // Drops the bytes read and takes the next chunk; chunks grow, so a jump to
  // another record reads little and a pass through the file reads much.
  void Fill() {
    window_.erase(0, pos_);
    window_offset_ += pos_;
    pos_ = 0;
    // The bytes not yet read stay at the front of the window, and the new ones are read in right
    // behind them.
    const size_t had = window_.size();
    window_.resize(had + chunk_);
    const size_t got = source_.ReadAt(window_offset_ + had, window_.data() + had, chunk_);
    window_.resize(had + got);
    // A short read ends the source for good, until a Seek outside the window. A CsvSource
    // therefore has to fill the whole size asked for unless its bytes run out.
    if (got < chunk_) exhausted_ = true;
    chunk_ = std::min(chunk_ * 2, kLargestChunk);
  }
  // CR LF counts as one line end. A CR on its own is no line end and stays in the field's text.
  bool AtLineEnd() { return Peek(0) == '\n' || (Peek(0) == '\r' && Peek(1) == '\n'); }
  // To be called only where AtLineEnd() holds: it passes over whatever byte is there and counts a
  // line.
  void SkipLineEnd() {
    if (Peek(0) == '\r') ++pos_;
    ++pos_;
    ++line_;
    column_ = 1;
  }
  // One byte on; the column counts characters, so UTF-8 continuation bytes
  // do not move it.
  void Advance() {
    // Continuation bytes have the form 10xxxxxx. The two bytes C3 A9 of "é" thus move the column
    // once, for C3. The byte at pos_ must already be in the window, which callers ensure by a
    // Peek.
    if ((window_[pos_] & 0xC0) != 0x80) ++column_;
    ++pos_;
  }
  void SkipSpaces() {
    while (Peek(0) == ' ' || Peek(0) == '\t') Advance();
  }
  // Returns false so that readers can fail with `return Nul(error)`.
  bool Nul(std::optional<CsvError>* error) const {
    *error = CsvError{line_, column_,
                      "a NUL byte, which text does not hold: the file is not UTF-8 text (a file saved as UTF-16 "
                      "has one in every other byte: save it as UTF-8)"};
    return false;
  }

  // Takes fields until a line end or the end of the source, so a last line without a line break is
  // complete. At least one field is pushed, and a comma at the end of a line adds an empty one:
  // "a," gives two.
  bool ReadRecord(Record* record, std::optional<CsvError>* error) {
    record->fields.clear();
    record->offset = offset();
    record->line = line_;
    for (;;) {
      Field field;
      SkipSpaces();
      // Noted after the leading spaces, so that messages point at the text itself, or at the
      // opening quote of a quoted field.
      field.line = line_;
      field.column = column_;
      if (Peek(0) == '"') {
        field.quoted = true;
        Advance();
        for (;;) {
          const int c = Peek(0);
          // The fault is placed at the opening quote, since the missing one is noticed only at the
          // end of the source, perhaps many lines on.
          if (c < 0) {
            *error = CsvError{field.line, field.column, "the quoted field is not closed: a field in quotes ends with a quote (a quote inside it is written \"\")"};
            return false;
          }
          if (c == 0) return Nul(error);
          if (c == '"') {
            // A doubled quote stands for one: "a""b" gives a"b. Both bytes are passed over, or the
            // second would be taken as the closing quote.
            if (Peek(1) == '"') {
              field.text += '"';
              Advance();
              Advance();
              continue;
            }
            Advance();
            break;
          }
          // A quoted line break belongs to the text and is stored as \n, also when the file has CR
          // LF. SkipLineEnd keeps the line count right for the fields that follow.
          if (AtLineEnd()) {
            field.text += '\n';
            SkipLineEnd();
            continue;
          }
          field.text += static_cast<char>(c);
          Advance();
        }
        SkipSpaces();
        // Spaces may stand between the closing quote and the comma, but nothing else.
        if (Peek(0) >= 0 && Peek(0) != ',' && !AtLineEnd()) {
          *error = CsvError{line_, column_, "text after the closing quote: quote the whole field, and write a quote inside it as \"\""};
          return false;
        }
      } else {
        // Spaces within the field are kept; those at its end are cut off after the loop.
        for (int c = Peek(0); c >= 0 && c != ',' && !AtLineEnd(); c = Peek(0)) {
          if (c == 0) return Nul(error);
          if (c == '"') {
            *error = CsvError{line_, column_, "a quote inside an unquoted field: put the whole field in quotes and write the quote as \"\""};
            return false;
          }
          field.text += static_cast<char>(c);
          Advance();
        }
        while (!field.text.empty() && (field.text.back() == ' ' || field.text.back() == '\t')) field.text.pop_back();
      }
      record->fields.push_back(std::move(field));
      if (Peek(0) == ',') {
        Advance();
        continue;
      }
      // Taken before SkipLineEnd sets the column back to 1. For the line "a,b" it is 4.
      record->end_column = column_;
      // Both ways of reading a field stop at a comma, a line end or the end of the source. The
      // comma was handled above, so a byte still there begins a line end.
      if (Peek(0) >= 0) SkipLineEnd();
      return true;
    }
  }

  // Held by reference: the source must outlive the reader.
  CsvSource& source_;
  std::string window_;  // bytes of the source from window_offset_ on
  uint64_t window_offset_ = 0;
  // May equal window_.size(), when the bytes held are used up.
  size_t pos_ = 0;  // the next byte, in window_
  bool exhausted_ = false;  // the window reaches the end of the source
  size_t chunk_ = kFirstChunk;
  size_t line_ = 1;
  size_t column_ = 1;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes of UTF-8 letters can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// False for an empty text, and for a sign or a decimal point: "-5" and "1.5" are not all digits.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dates count as numbers here. Used to decide whether a hint about a decimal comma makes sense.
bool IsNumberType(VARTYPE type) { return type != VT_BSTR && type != VT_BOOL; }

CsvError ErrorAt(const Field& field, std::string message) {
  return CsvError{field.line, field.column, std::move(message)};
}

std::string ColumnList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

// The header's column of `name`: the one of that exact name, else the one
// that matches it in any letter case. Refused when there is none, or
// several and none exact.
std::optional<size_t> FindColumn(const Record& header, const std::string& name, const std::string& role,
                                 CsvError* error) {
  // With the header "Temp,TEMP", the name TEMP finds the second column by its exact match, while
  // temp matches both by letter case alone and is refused.
  std::vector<size_t> exact, folded;
  for (size_t i = 0; i < header.fields.size(); ++i) {
    if (header.fields[i].text == name) exact.push_back(i);
    if (Lower(header.fields[i].text) == Lower(name)) folded.push_back(i);
  }
  const std::vector<size_t>& found = exact.empty() ? folded : exact;
  std::vector<std::string> names;
  for (const Field& f : header.fields) names.push_back(f.text);
  if (found.empty()) {
    *error = CsvError{header.line, 1,
                      "the header has no column " + QuoteForMessage(name) + " for the " + role + " (its columns: " +
                          ColumnList(names) + ")"};
    return std::nullopt;
  }
  if (found.size() > 1) {
    // The indexes were gathered from left to right, so found[1] is the repeat. The message counts
    // columns from 1.
    const Field& second = header.fields[found[1]];
    *error = ErrorAt(second, "the header names column " + QuoteForMessage(name) + " more than once (columns " +
                                 std::to_string(found[0] + 1) + " and " + std::to_string(found[1] + 1) + ")");
    return std::nullopt;
  }
  return found[0];
}

// The columns of a by-name layout from the header.
std::optional<CsvError> ColumnsByName(const Record& header, const CsvLayout& layout, CsvColumns* columns) {
  CsvError error;
  columns->width = header.fields.size();
  columns->names.clear();
  for (const Field& f : header.fields) columns->names.push_back(f.text);
  if (layout.time_column.empty()) {
    // Without a chosen time column exactly one has to be called time or timestamp, in any letter
    // case; with none or several the user is asked to choose.
    std::vector<size_t> found;
    for (size_t i = 0; i < header.fields.size(); ++i) {
      const std::string n = Lower(header.fields[i].text);
      if (n == "time" || n == "timestamp") found.push_back(i);
    }
    if (found.size() != 1) {
      return CsvError{header.line, 1,
                      std::string(found.empty() ? "the header has no column time or timestamp"
                                                : "the header has more than one column time or timestamp") +
                          ": name the time column with --time (its columns: " + ColumnList(columns->names) + ")"};
    }
    columns->time = found[0];
  } else {
    const auto time = FindColumn(header, layout.time_column, "times", &error);
    if (!time) return error;
    columns->time = *time;
  }
  // A missing quality column is an error only when one was named. Otherwise kNone remains, and
  // ReadRow gives each row good quality.
  columns->quality = CsvColumns::kNone;
  if (!layout.quality_column.empty()) {
    const auto quality = FindColumn(header, layout.quality_column, "qualities", &error);
    if (!quality) return error;
    columns->quality = *quality;
  } else {
    for (size_t i = 0; i < header.fields.size(); ++i) {
      if (Lower(header.fields[i].text) == "quality") columns->quality = i;
    }
  }
  // Kept in the order of layout.values: ReadRow pairs the two lists by index.
  columns->values.clear();
  for (const ValueColumn& v : layout.values) {
    const auto value = FindColumn(header, v.name, "values", &error);
    if (!value) return error;
    columns->values.push_back(*value);
  }
  return std::nullopt;
}

// The plain layout: a header of time, value and quality in any order, or
// none. Sets *is_header.
std::optional<CsvError> PlainColumns(const Record& first, CsvColumns* columns, bool* is_header) {
  // The first field alone decides whether this is a header, so a header has to begin with time or
  // timestamp.
  const std::string name = Lower(first.fields[0].text);
  *is_header = name == "time" || name == "timestamp";
  columns->time = 0;
  columns->values = {1};
  columns->quality = 2;
  // Without a header a line may hold up to three fields. One of two fields passes as well, since
  // ReadRow takes a missing quality as good.
  columns->width = 3;
  if (!*is_header) return std::nullopt;
  bool seen[3] = {false, false, false};
  size_t at[3] = {0, 0, 0};
  for (size_t i = 0; i < first.fields.size(); ++i) {
    const Field& f = first.fields[i];
    const std::string n = Lower(f.text);
    // Index into `seen` and `at`: 0 time, 1 value, 2 quality. Time and timestamp share 0, so a
    // header with both is refused as naming a column twice.
    const int c = n == "time" || n == "timestamp" ? 0 : n == "value" ? 1 : n == "quality" ? 2 : -1;
    if (c < 0) {
      return ErrorAt(f, "unknown column " + QuoteForMessage(f.text) +
                            " in the header: the columns are time, value and quality (to take columns of other "
                            "names, choose them with --time and --value, or --map)");
    }
    if (seen[c]) return ErrorAt(f, "column " + QuoteForMessage(f.text) + " named twice in the header");
    seen[c] = true;
    at[c] = i;
  }
  for (int needed : {0, 1}) {
    if (!seen[needed]) {
      return CsvError{first.line, 1,
                      std::string("the header has no ") + (needed == 0 ? "time" : "value") +
                          " column: name the columns time,value[,quality]"};
    }
  }
  // For the header "time,quality,value", `at` is {0, 2, 1}: the values come from field 2 and the
  // qualities from field 1.
  columns->time = at[0];
  columns->values = {at[1]};
  columns->quality = seen[2] ? at[2] : CsvColumns::kNone;
  columns->width = first.fields.size();
  // Names are filled only when there is a header; LineHolds and ColumnName tell the two cases
  // apart by whether the list is empty.
  for (const Field& f : first.fields) columns->names.push_back(f.text);
  return std::nullopt;
}

// What a line holds, in the plain layout's words or the header's.
std::string LineHolds(const CsvColumns& columns) {
  return columns.names.empty() ? "time,value[,quality]" : "the header's " + std::to_string(columns.width) + " columns";
}

std::string ColumnName(const CsvColumns& columns, size_t index, const char* plain) {
  return columns.names.empty() ? std::string(plain) : "column " + QuoteForMessage(columns.names[index]);
}

// One record into *row, as the layout and columns say.
std::optional<CsvError> ReadRow(const Record& record, const CsvLayout& layout, const CsvColumns& columns,
                                CsvRow* row) {
  row->line = record.line;
  // Good quality, kept when there is no quality column, the line ends before it or its field is
  // empty.
  row->quality = 0xC0;
  row->values.resize(layout.values.size());
  // Checked before the fields are read: with a field too many, the ones after the surplus comma
  // may stand in the wrong columns, and faults found in them would mislead.
  if (record.fields.size() > columns.width) {
    const Field& extra = record.fields[columns.width];
    std::string message = "one field too many: a line holds " + LineHolds(columns);
    bool texts = false, numbers = false;
    for (const ValueColumn& v : layout.values) {
      texts |= v.type == VT_BSTR;
      numbers |= IsNumberType(v.type);
    }
    if (texts) message += " (put a text that holds commas in quotes)";
    // Under the header "time,value", a value written 1,5 gives three fields. The extra one is "5",
    // all digits, so the hint about the decimal comma is added.
    if (numbers && extra.text.size() <= 20 && AllDigits(extra.text)) {
      message += " (a number with a decimal comma? write it with a point, 1.5, or in quotes, \"1,5\")";
    }
    // Points at the comma before the extra field, when no spaces follow that comma.
    return CsvError{extra.line, extra.column > 1 ? extra.column - 1 : extra.column, message};
  }
  const auto ends_before = [&](const std::string& what) {
    return CsvError{record.line, record.end_column,
                    "the line ends before its " + what + ": a line holds " + LineHolds(columns)};
  };

  // Each part is read; of the faults the leftmost is reported.
  std::vector<CsvError> faults;
  std::string why;
  if (columns.time >= record.fields.size()) {
    faults.push_back(ends_before(ColumnName(columns, columns.time, "time")));
  } else {
    const Field& f = record.fields[columns.time];
    const std::optional<int64_t> seconds = ParseCsvTime(f.text, &why);
    if (seconds) {
      row->time = TicksFromUnix(*seconds);
    } else {
      faults.push_back(ErrorAt(f, why));
    }
  }

  // An empty quality is no fault, whether quoted or not.
  if (columns.quality != CsvColumns::kNone && columns.quality < record.fields.size() &&
      !record.fields[columns.quality].text.empty()) {
    const Field& f = record.fields[columns.quality];
    const std::optional<DWORD> quality = ParseQuality(f.text, &why);
    if (quality) {
      row->quality = *quality;
    } else {
      std::string message = "quality " + QuoteForMessage(f.text) + " " + why;
      // "1,5" split into a value column and the one after it.
      for (size_t i = 0; i < columns.values.size(); ++i) {
        const size_t v = columns.values[i];
        // The hint needs a number column directly before the quality and digits alone in both
        // fields. If the quality "5" is refused after the value "1", the message suggests 1.5 or
        // "1,5" in quotes.
        if (v + 1 != columns.quality || !IsNumberType(layout.values[i].type) || f.text.size() > 10 ||
            !AllDigits(f.text) || record.fields[v].text.size() > 20 || !AllDigits(record.fields[v].text)) {
          continue;
        }
        const std::string& whole = record.fields[v].text;
        message += "; if " + whole + "," + f.text +
                   " is one number written with a decimal comma, write it with a point (" + whole + "." + f.text +
                   ") or in quotes (\"" + whole + "," + f.text + "\")";
      }
      faults.push_back(ErrorAt(f, message));
    }
  }

  for (size_t i = 0; i < layout.values.size(); ++i) {
    const ValueColumn& column = layout.values[i];
    const size_t index = columns.values[i];
    VARIANT* out = &row->values[i].v;
    // The row is used again for each record, so the last value is released here. The VT_EMPTY this
    // leaves marks a field that was left out, which Scan does not count.
    VariantClear(out);
    const bool missing = index >= record.fields.size();
    // A quoted "" is not empty in this sense: it goes on to ParseValueText even with skip_empty.
    const bool empty = missing || (!record.fields[index].quoted && record.fields[index].text.empty());
    // Comes before the test for a missing field, so with skip_empty a line may end before its
    // value columns.
    if (empty && layout.skip_empty) continue;
    if (missing) {
      faults.push_back(ends_before(ColumnName(columns, index, "value")));
      continue;
    }
    const Field& f = record.fields[index];
    // An empty field is a valid value for a text column and goes on to ParseValueText.
    if (empty && column.type != VT_BSTR) {
      faults.push_back(ErrorAt(f, "the value is empty: a " + VtName(column.type) + " item takes " +
                                      (column.type == VT_BOOL ? "true or false" : "a number") +
                                      " (--skip-empty leaves empty fields out)"));
    } else if (!ParseValueText(f.text, column.type, column.max_text_bytes, out, &why)) {
      faults.push_back(ErrorAt(f, "value " + QuoteForMessage(f.text) + " " + why));
    }
  }
  if (faults.empty()) return std::nullopt;
  // Of faults at the same place min_element gives the first, so the order of the checks decides:
  // time, quality, then values.
  return *std::min_element(faults.begin(), faults.end(), [](const CsvError& a, const CsvError& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
}

// One pass over the file: every line checked; with `index`, the lines'
// times and places kept to sort them.
CsvScan Scan(CsvSource& source, const CsvLayout& layout, bool index) {
  CsvScan scan;
  scan.summaries.resize(layout.values.size());
  CsvReader reader(source);
  reader.Seek(0, 1);
  Record record;
  CsvRow row;
  bool first = true;
  Ticks previous = 0;
  // Returns a new scan holding nothing but the error, so no half-counted rows or columns reach the
  // caller.
  const auto fail = [&](CsvError error) {
    CsvScan failed;
    failed.error = std::move(error);
    return failed;
  };
  while (reader.Next(&record, &scan.error)) {
    if (first) {
      first = false;
      // Stays true for a by-name layout, whose first record is always the header; PlainColumns
      // sets it for the plain one.
      bool header = true;
      const std::optional<CsvError> error = layout.by_name ? ColumnsByName(record, layout, &scan.columns)
                                                           : PlainColumns(record, &scan.columns, &header);
      if (error) return fail(*error);
      if (header) {
        // The reader already stands behind the header's line end, so this is where ReadCsvRows
        // starts.
        scan.data_offset = reader.offset();
        scan.data_line = reader.line();
        continue;
      }
    }
    if (std::optional<CsvError> error = ReadRow(record, layout, scan.columns, &row)) {
      // A first line that is no header of the plain layout, nor values.
      if (!layout.by_name && scan.rows == 0 && scan.data_offset == 0 && error->line == record.line &&
          error->column == record.fields[0].column) {
        // Added when the file's first record was not taken as a header and its fault lies at its
        // first field. A line "Date,Temp" gets here, because Date is not a time.
        error->message += " (if the line is a header: its columns are not time,value,quality; choose them by name "
                          "with --time and --value, or --map)";
      }
      return fail(*error);
    }
    // Equal times are still in order; only a step back calls for sorting.
    if (scan.rows > 0 && row.time < previous) scan.in_time_order = false;
    previous = row.time;
    ++scan.rows;
    for (size_t i = 0; i < row.values.size(); ++i) {
      // Left out through skip_empty, so a column's count can be smaller than the number of rows.
      if (row.values[i].v.vt == VT_EMPTY) continue;
      CsvScan::ColumnSummary& s = scan.summaries[i];
      // Minimum and maximum rather than the first and last row, since the rows may not be in time
      // order.
      s.first = s.count == 0 ? row.time : std::min(s.first, row.time);
      s.last = s.count == 0 ? row.time : std::max(s.last, row.time);
      ++s.count;
    }
    if (index) scan.order.push_back(CsvScan::RowAt{row.time, record.offset, record.line});
  }
  // Next returns false both at the end of the file and at a malformed record; the error tells
  // which it was.
  if (scan.error) return fail(*scan.error);
  return scan;
}

CsvError Changed(size_t line) {
  return CsvError{line, 1, "the file changed while it was read: this line is not what it was a moment ago"};
}

}  // namespace

std::optional<int64_t> ParseCsvTime(std::string_view text, std::string* why) {
  const auto fail = [&](const std::string& detail) -> std::optional<int64_t> {
    *why = "time " + QuoteForMessage(text) + " " + detail;
    return std::nullopt;
  };
  if (text.empty()) {
    *why = "the time is empty: write ISO 8601 UTC (2026-12-22T10:00:00Z) or seconds since 1970";
    return std::nullopt;
  }
  // Digits alone are seconds, never a year: "2026" means 1970-01-01T00:33:46Z.
  if (AllDigits(text)) {
    int64_t seconds = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A number too large for int64_t sets r.ec and gets the same message as one past the last
    // second. Digits carry no sign, so no lower limit is tested.
    if (r.ec != std::errc() || seconds > kLastStoreSecond) {
      return fail("is after 2038-01-19T03:14:07Z, the last second the store keeps");
    }
    return seconds;
  }
  std::string detail;
  const std::optional<IsoTime> t = ParseIsoTime(text, &detail);
  if (!t) {
    // Depends on how ParseIsoTime words its message: the seconds form is mentioned only when the
    // text was not a time at all.
    if (detail.rfind("is not a time", 0) == 0) detail += " or seconds since 1970";
    return fail(detail);
  }
  // Refused rather than rounded, so no value is stored at a time other than the one written.
  if (t->fraction_ticks != 0) return fail("has a fraction of a second: the store keeps whole seconds");
  if (t->seconds < 0) return fail("is before 1970-01-01T00:00:00Z, the first second the store keeps");
  if (t->seconds > kLastStoreSecond) return fail("is after 2038-01-19T03:14:07Z, the last second the store keeps");
  return t->seconds;
}

CsvScan ScanCsv(CsvSource& source, const CsvLayout& layout) {
  // The first pass keeps no list of rows, so a file already in time order needs no memory for each
  // line.
  CsvScan scan = Scan(source, layout, false);
  if (scan.error || scan.in_time_order) return scan;
  // Lines whose times go back: a second pass keeps where each line is, to
  // hand them over sorted.
  scan = Scan(source, layout, true);
  // Stable, so rows with the same time keep their order in the file.
  std::stable_sort(scan.order.begin(), scan.order.end(),
                   [](const CsvScan::RowAt& a, const CsvScan::RowAt& b) { return a.time < b.time; });
  return scan;
}

// Reads the file again using the places and columns ScanCsv found, so it needs the same source and
// layout. A file that no longer agrees with the scan ends in an error, though rows before that
// point have already gone to `take`.
std::optional<CsvError> ReadCsvRows(CsvSource& source, const CsvLayout& layout, const CsvScan& scan,
                                    const std::function<bool(CsvRow&)>& take) {
  CsvReader reader(source);
  Record record;
  CsvRow row;
  std::optional<CsvError> error;
  const auto next = [&]() -> std::optional<CsvError> {
    // Running out of records without an error means the file has become shorter since the scan.
    if (!reader.Next(&record, &error)) return error ? *error : Changed(reader.line());
    return ReadRow(record, layout, scan.columns, &row);
  };
  if (scan.in_time_order) {
    reader.Seek(scan.data_offset, scan.data_line);
    Ticks previous = 0;
    // Stops at the number of rows scanned, so lines added at the end since then are not read.
    for (size_t i = 0; i < scan.rows; ++i) {
      if (std::optional<CsvError> e = next()) return e;
      if (i > 0 && row.time < previous) return Changed(row.line);
      previous = row.time;
      // When `take` returns false the reading stops without an error, just as at a normal end; a
      // caller that needs to know the difference has to remember it.
      if (!take(row)) return std::nullopt;
    }
    return std::nullopt;
  }
  for (const CsvScan::RowAt& at : scan.order) {
    reader.Seek(at.offset, at.line);
    if (std::optional<CsvError> e = next()) return e;
    // The line is compared as well as the time, because Next passes over a line that has turned
    // blank or into a comment and would deliver a later one.
    if (row.time != at.time || row.line != at.line) return Changed(at.line);
    if (!take(row)) return std::nullopt;
  }
  return std::nullopt;
}

CsvParseResult ParseCsv(std::string_view text, const CsvLayout& layout) {
  CsvParseResult result;
  TextSource source(text);
  const CsvScan scan = ScanCsv(source, layout);
  result.error = scan.error;
  if (!result.error) {
    result.error = ReadCsvRows(source, layout, scan, [&](CsvRow& row) {
      result.rows.push_back(std::move(row));
      // The moved-from row is used again for the next record, so it is given a known state first.
      row = CsvRow{};
      return true;
    });
  }
  // The caller gets all rows or none, never those read before the fault.
  if (result.error) result.rows.clear();
  return result;
}

CsvParseResult ParseValueCsv(std::string_view text, VARTYPE type) {
  CsvLayout layout;
  // The empty name does no harm in the plain layout, as names are looked up in ColumnsByName
  // alone.
  layout.values = {ValueColumn{"", type, 0}};
  return ParseCsv(text, layout);
}

std::optional<std::vector<std::string>> SplitCsvRecord(std::string_view text, std::string* why) {
  TextSource source(text);
  CsvReader reader(source);
  reader.Seek(0, 1);
  Record record;
  std::optional<CsvError> error;
  std::vector<std::string> fields;
  if (reader.Next(&record, &error)) {
    // Moved out before the second Next, which clears the record's fields.
    for (Field& f : record.fields) fields.push_back(std::move(f.text));
    // Any further record is refused, but blank lines and comments after the first are passed over.
    // Text with no record at all gives an empty list, not an error.
    if (reader.Next(&record, &error)) error = CsvError{record.line, 1, "a line break: give one line"};
  }
  if (error) {
    *why = "column " + std::to_string(error->column) + ": " + error->message;
    return std::nullopt;
  }
  return fields;
}

// Gives file:line:column: message, for example data.csv:3:12: followed by the text.
std::string FormatCsvError(const std::string& file, const CsvError& error) {
  return file + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.message;
}

}  // namespace qhda
