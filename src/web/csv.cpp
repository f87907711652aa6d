#include "web/csv.hpp"

#include <cmath>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "text/utf8.hpp"
#include "web/filters.hpp"

namespace runsift::web {
namespace {

using storage::Value;

std::string Number(double d) {
  if (!std::isfinite(d)) return {};
  return fmt::format("{}", d);
}

}  // namespace

std::string CsvField(const Value& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return Number(*d);
  // Text that is not UTF-8 becomes U+FFFD, as in JSON.
  std::string text = text::WellFormed(Str(value));
  // A spreadsheet takes a cell that begins with one of these as a formula
  // (=HYPERLINK(...) in a card's name): a leading ' makes it text, and the
  // quotes keep the cell whole for a reader that trims or splits it.
  bool formula =
      !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
  if (formula) text.insert(0, 1, '\'');
  // Every list separator in common use (comma, semicolon, tab), so that a
  // spreadsheet that splits on any of them keeps the cell whole.
  if (!formula && text.find_first_of(",;\t\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string CsvLine(const std::vector<std::string>& texts) {
  std::string line;
  for (size_t c = 0; c < texts.size(); ++c) {
    if (c > 0) line += ',';
    line += CsvField(Value(texts[c]));
  }
  return line + "\r\n";
}

std::string CsvLine(const Statement& stmt, size_t byte_cap) {
  std::string line;
  for (int c = 0; c < stmt.ColumnCount() && line.size() <= byte_cap; ++c) {
    if (c > 0) line += ',';
    line += CsvField(stmt.Column(c));
  }
  return line + "\r\n";
}

}  // namespace runsift::web
