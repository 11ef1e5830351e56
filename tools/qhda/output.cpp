// The output layer: rows of named columns as an aligned table, CSV or JSON.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "qhda.h"

namespace qhda {

namespace {

// Turns values into cells and writes a table of cells to stdout as aligned text, CSV or JSON.
// ToCell narrows a library value to the few kinds a cell can hold, and Print picks the writer by
// the context's format. The table and CSV writers share CellText, while JSON goes through
// JsonText, which keeps types apart. All three go by the column list: a short row is filled with
// empty cells, and cells beyond the last column are not shown.
std::string CellText(const Cell& cell) {
  // The case numbers are positions in the Cell variant, so reordering its alternatives breaks this
  // switch, IsNumeric and JsonText.
  switch (cell.index()) {
    case 1: return std::get<bool>(cell) ? "true" : "false";
    case 2: return std::to_string(std::get<int64_t>(cell));
    case 3: return NumberText(std::get<double>(cell));
    case 4: return std::get<std::string>(cell);
    default: return "";
  }
}

bool IsNumeric(const Cell& cell) { return cell.index() == 2 || cell.index() == 3; }

// UTF-8 text width in characters (continuation bytes do not count).
size_t Width(const std::string& text) {
  size_t width = 0;
  // "é" is the two bytes C3 A9; A9 is a continuation byte, so the width is 1.
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

std::string CsvField(const std::string& text) {
  // Only a comma, a quote or a line break calls for quoting; a"b is then written as "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Every cell is turned to text before anything is printed, because a column's width depends on all
// its rows. The whole table is therefore held in memory a second time.
void PrintTable(const Table& table) {
  std::vector<size_t> widths(table.columns.size());
  // A column counts as numeric until a text or boolean turns up. Empty cells do not decide, so a
  // column without any values stays right-aligned, its header too.
  std::vector<bool> numeric(table.columns.size(), true);
  for (size_t c = 0; c < table.columns.size(); ++c) widths[c] = Width(table.columns[c]);
  std::vector<std::vector<std::string>> texts;
  texts.reserve(table.rows.size());
  for (const auto& row : table.rows) {
    std::vector<std::string> line;
    for (size_t c = 0; c < table.columns.size(); ++c) {
      const Cell cell = c < row.size() ? row[c] : Cell{};
      line.push_back(CellText(cell));
      widths[c] = std::max(widths[c], Width(line.back()));
      if (cell.index() != 0 && !IsNumeric(cell)) numeric[c] = false;
    }
    texts.push_back(std::move(line));
  }
  const auto print_line = [&](const std::vector<std::string>& line) {
    std::string out;
    for (size_t c = 0; c < line.size(); ++c) {
      // Cannot wrap below zero: widths holds the maximum over the header and every row printed
      // here.
      const size_t pad = widths[c] - Width(line[c]);
      const bool last = c + 1 == line.size();
      if (numeric[c]) {
        out.append(pad, ' ');
        out += line[c];
      } else {
        out += line[c];
        if (!last) out.append(pad, ' ');
      }
      if (!last) out += "  ";
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::cout << out << '\n';
  };
  print_line(table.columns);
  for (const auto& line : texts) print_line(line);
}

void PrintCsv(const Table& table) {
  for (size_t c = 0; c < table.columns.size(); ++c) std::cout << (c ? "," : "") << CsvField(table.columns[c]);
  std::cout << '\n';
  for (const auto& row : table.rows) {
    for (size_t c = 0; c < table.columns.size(); ++c) {
      std::cout << (c ? "," : "") << CsvField(c < row.size() ? CellText(row[c]) : "");
    }
    std::cout << '\n';
  }
}

// An array of objects, laid out as nlohmann's dump(2) lays it out; written
// here so that the numbers are the tool's own (the library's writer does
// not always give the shortest form).
void PrintJson(const Table& table) {
  // Without this case an empty table would come out as brackets on two lines instead of "[]".
  if (table.rows.empty()) {
    std::cout << "[]\n";
    return;
  }
  std::string out = "[\n";
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    out += "  {";
    for (size_t c = 0; c < table.columns.size(); ++c) {
      out += c == 0 ? "\n    " : ",\n    ";
      out += JsonText(table.columns[c]) + ": " + JsonText(c < row.size() ? row[c] : Cell{});
    }
    // An object without columns closes on the same line, as "{}".
    out += table.columns.empty() ? "}" : "\n  }";
    out += r + 1 < table.rows.size() ? ",\n" : "\n";
  }
  std::cout << out << "]\n";
}

}  // namespace

Cell ToCell(const Value& v) {
  switch (v.data.index()) {
    case 1: return std::get<bool>(v.data);
    case 2: return std::get<int64_t>(v.data);
    case 3: {
      const uint64_t u = std::get<uint64_t>(v.data);
      // A cell's integer is signed. A larger value, such as 18446744073709551615, becomes a text
      // to keep its digits, so JSON quotes it and a table column holding it is left-aligned.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return std::to_string(u);
    }
    case 4: {
      const double d = std::get<double>(v.data);
      // The data holds an R4 widened to double, so only v.type tells that it must be shortened as
      // a float.
      return v.type == VT_R4 ? ShortDecimal(static_cast<float>(d)) : d;
    }
    case 5: return std::get<std::string>(v.data);
    default: return Cell{};
  }
}

std::string JsonText(const Cell& cell) {
  switch (cell.index()) {
    case 1: return std::get<bool>(cell) ? "true" : "false";
    case 2: return std::to_string(std::get<int64_t>(cell));
    case 3: {
      const double d = std::get<double>(cell);
      if (!std::isfinite(d)) return "null";
      std::string text = NumberText(d);
      // "100" becomes "100.0", while "5.14" and "1e+16" already read as reals. The finite test has
      // to come first, or "inf" would get ".0" as well.
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    case 4:
      // Texts that are not UTF-8 are written with U+FFFD instead of failing.
      return nlohmann::json(std::get<std::string>(cell)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    default: return "null";
  }
}

void Print(const Context& ctx, const Table& table) {
  switch (ctx.format) {
    case Format::kTable: PrintTable(table); break;
    case Format::kCsv: PrintCsv(table); break;
    case Format::kJson: PrintJson(table); break;
  }
  // The writers end lines with '\n' and do not flush, so this pushes the output out before any
  // later message on stderr.
  std::cout.flush();
}

}  // namespace qhda
