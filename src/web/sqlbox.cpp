#include "web/sqlbox.hpp"

#include <string>
#include <vector>

#include "web/csv.hpp"
#include "web/json.hpp"

namespace runsift::web {
namespace {

// True when text holds nothing but blanks, comments and semicolons.
bool NothingMore(Reader& reader, std::string_view text) {
  while (!text.empty()) {
    std::string_view rest;
    auto [stmt, err] = PrepareStatement(reader, text, &rest);
    if (err.Is(ErrorCode::kEmptyStatement)) {
      if (rest.size() >= text.size()) return true;
      text = rest;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

Answer RunSql(Reader& reader, std::string_view sql, std::chrono::milliseconds budget, int64_t cap,
              size_t byte_cap, Format format) {
  const bool csv = format == Format::kCsv;
  reader.SetDeadline(budget);
  std::string_view rest;
  auto [stmt, err] = PrepareStatement(reader, sql, &rest);
  if (err) return Fail(400, ExplainStop(reader, err));
  if (!NothingMore(reader, rest)) return Fail(400, Error("one statement only"));
  if (!stmt.ReadOnly()) return Fail(400, Error("only statements that read"));

  std::vector<std::string> names;
  for (int c = 0; c < stmt.ColumnCount(); ++c) names.push_back(stmt.ColumnName(c));
  // The rows shown: CSV lines, or a JSON array of lines; and their bytes.
  std::string csv_rows, row;
  Json rows;
  rows.Array(Json::Lines::kEach);
  size_t bytes = 0;
  int64_t total = 0, shown = 0;
  bool cut = false;     // a row was left out for the answer's size
  bool counted = true;  // total holds every row
  for (;;) {
    auto [more, step_err] = stmt.Step();
    if (step_err) {
      // Out of time while only counting: the rows stand, the total is unknown.
      if (reader.timed_out() && (shown >= cap || cut)) {
        counted = false;
        break;
      }
      return Fail(400, ExplainStop(reader, step_err));
    }
    if (!more) break;
    ++total;
    if (shown >= cap || cut) continue;  // counted, not sent
    // Each row is encoded until it passes the cap: then it is left out.
    size_t size = 0;
    if (csv) {
      row = CsvLine(stmt, byte_cap);
      size = row.size();
    } else {
      Json values;
      values.Array();
      for (int c = 0; c < stmt.ColumnCount() && values.text().size() <= byte_cap; ++c) {
        values.Value(stmt.Column(c));
      }
      row = values.End().text();
      size = row.size() + (shown > 0 ? 2 : 1);  // and ",\n" or "\n" before it
    }
    if (bytes + size > byte_cap) {
      cut = true;
      continue;
    }
    bytes += size;
    if (csv) {
      csv_rows += row;
    } else {
      rows.Raw(row);
    }
    ++shown;
    // Encoding counts against the deadline too.
    if (reader.Expired()) return Fail(400, ExplainStop(reader, Error("interrupted")));
  }
  if (csv) return {200, CsvLine(names) + csv_rows};
  Json json;
  json.Object().Key("columns").Strings(names).Key("shown").Int(shown).Key("total");
  if (counted) {
    json.Int(total);
  } else {
    json.Null();
  }
  if (cut) json.Key("cut_at_bytes").Int(static_cast<int64_t>(byte_cap));
  json.Key("rows").Raw(rows.End().text());
  return {200, std::move(json.End()).Text()};
}
}  // namespace runsift::web
