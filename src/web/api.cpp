/*
 * Runs SQL on a Reader and shapes what comes back into rows, counts, pages and export text. Most
 * reads go through Each, which prepares under a fresh deadline, binds, steps and hands on rows;
 * All collects them. Relation names enter the SQL text through QuoteIdentifier, values as bound
 * parameters. An Export instead keeps its own lease and statement between calls: Start prepares
 * it, then Next is called until it returns false.
 */
#include "web/api.hpp"

#include <cmath>
#include <functional>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "text/utf8.hpp"

namespace runsift::web {
namespace {

using storage::Value;

// Prepares sql on the reader with a fresh deadline.
Result<Statement> Prepare(Reader& reader, std::string_view sql) {
  reader.SetDeadline(kQueryBudget);
  return PrepareStatement(reader, sql);
}

// Runs a statement to its end, handing each row to row.
Error Each(Reader& reader, std::string_view sql, const std::vector<Value>& params,
           const std::function<void(const Statement&)>& row) {
  auto [stmt, err] = Prepare(reader, sql);
  // SQLite numbers parameters from 1, so params[0] binds to 1. A failed bind ends this loop and
  // skips the stepping below.
  for (size_t i = 0; !err && i < params.size(); ++i)
    err = stmt.Bind(static_cast<int>(i) + 1, params[i]);
  while (!err) {
    auto [more, step_err] = stmt.Step();
    err = step_err;
    if (err || !more) break;
    row(stmt);
  }
  // Rows read before a failure have already been handed to row, so a caller that gets an error may
  // have seen part of the result.
  return err ? ExplainStop(reader, err) : Error();
}

// Runs a statement to its end and returns its rows.
Result<storage::Rows> All(Reader& reader, std::string_view sql,
                          const std::vector<Value>& params = {}) {
  storage::Rows rows;
  Error err = Each(reader, sql, params, [&](const Statement& stmt) {
    auto& values = rows.emplace_back();
    for (int c = 0; c < stmt.ColumnCount(); ++c) values.push_back(stmt.Column(c));
  });
  if (err) return {{}, err};
  return {std::move(rows), {}};
}

std::string Text(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return {};
}

// NaN and the infinities give an empty text, and so an empty CSV field; other values take the
// shortest form that reads back as the same double, 0.1 as "0.1".
std::string Number(double d) {
  if (!std::isfinite(d)) return {};
  return fmt::format("{}", d);
}

}  // namespace

// Any error is replaced once the reader has timed out, else it passes unchanged. 999 gives "999
// ms", 5234 gives "5.2 s".
Error ExplainStop(const Reader& reader, Error err) {
  if (err && reader.timed_out()) {
    // The time it ran, not the budget: a single call of the engine cannot
    // be interrupted, and may end well past the deadline.
    auto ms = reader.Elapsed().count();
    return Error(ms < 1000 ? fmt::format("query stopped after {} ms", ms)
                           : fmt::format("query stopped after {:.1f} s", ms / 1000.0));
  }
  return err;
}

Result<storage::Rows> ReadAll(Reader& reader, std::string_view sql,
                              const std::vector<Value>& params) {
  return All(reader, sql, params);
}

Error ForEachRow(Reader& reader, std::string_view sql,
                 const std::function<void(const Statement&)>& row) {
  return Each(reader, sql, {}, row);
}

// Sets no deadline: the one already on the reader applies, which Prepare renews before calling
// here.
Result<Statement> PrepareStatement(Reader& reader, std::string_view sql, std::string_view* rest) {
  Result<Statement> out = reader.Prepare(sql, rest);
  if (out.err) out.err = ExplainStop(reader, out.err);
  return out;
}

// --- Text forms ---

std::string CsvField(const Value& value) {
  // Numbers return before the formula check, so the integer -5 stays -5 while the text "-5" is
  // written as "'-5" in quotes.
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return Number(*d);
  // Text that is not UTF-8 becomes U+FFFD, as in JSON.
  std::string text = text::WellFormed(Text(value));
  // A spreadsheet takes a cell that begins with one of these as a formula
  // (=HYPERLINK(...) in a card's name): a leading ' makes it text, and the
  // quotes keep the cell whole for a reader that trims or splits it.
  bool formula =
      !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
  if (formula) text.insert(0, 1, '\'');
  // Every list separator in common use (comma, semicolon, tab), so that a
  // spreadsheet that splits on any of them keeps the cell whole.
  if (!formula && text.find_first_of(",;\t\"\r\n") == std::string::npos) return text;
  // A quote inside the text is doubled: a"b becomes "a""b".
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

// The cap is tested before each field, so a line can pass it by one whole field: with a cap of 10
// and fields of 8 bytes, the second is still added (17 bytes) and the third is not.
std::string CsvLine(const Statement& stmt, size_t byte_cap) {
  std::string line;
  for (int c = 0; c < stmt.ColumnCount() && line.size() <= byte_cap; ++c) {
    if (c > 0) line += ',';
    line += CsvField(stmt.Column(c));
  }
  return line + "\r\n";
}

// The match is case-sensitive, unlike SQLite's own lookup of table names. The underscore is
// escaped because LIKE takes a bare one as any character, which would also hide a table called
// "sqlitex".
Result<std::optional<Relation>> FindRelation(Reader& reader, std::string_view name) {
  auto [rows, err] = All(reader,
                         "SELECT name, type FROM sqlite_schema "
                         "WHERE type IN ('table', 'view') AND name = ? "
                         "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                         {Value(std::string(name))});
  if (err) return {std::nullopt, err};
  if (rows.empty()) return {std::nullopt, {}};
  return {Relation{Text(rows[0][0]), Text(rows[0][1])}, {}};
}

Result<std::vector<RelationCount>> ListRelations(Reader& reader) {
  auto [rows, err] = All(reader,
                         "SELECT name, type FROM sqlite_schema "
                         "WHERE type IN ('table', 'view') "
                         "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  if (err) return {{}, err};
  std::vector<RelationCount> out;
  for (const auto& row : rows) {
    RelationCount& r = out.emplace_back();
    r.relation = {Text(row[0]), Text(row[1])};
    // Each count has its own deadline, and a failed one is noted in its entry while the loop goes
    // on, so one broken view does not lose the list.
    auto [count, count_err] =
        All(reader, "SELECT count(*) FROM " + QuoteIdentifier(r.relation.name));
    if (count_err) {
      r.error = count_err.message();
    } else if (!count.empty()) {
      r.rows = std::get<int64_t>(count[0][0]);
    }
  }
  return {std::move(out), {}};
}

// The statement is prepared but not stepped: the names are known without reading a row, also for
// an empty table.
Result<std::vector<std::string>> Columns(Reader& reader, const Relation& relation) {
  auto [stmt, err] = Prepare(reader, "SELECT * FROM " + QuoteIdentifier(relation.name));
  if (err) return {{}, err};
  std::vector<std::string> names;
  for (int c = 0; c < stmt.ColumnCount(); ++c) names.push_back(stmt.ColumnName(c));
  return {std::move(names), {}};
}

// Page and size must be at least 1; they are not checked here, and SQLite takes a negative LIMIT
// as no limit.
Result<Page> ReadPage(Reader& reader, const Relation& relation, const PageQuery& query) {
  Page page;
  auto [columns, err] = Columns(reader, relation);
  if (err) return {{}, err};
  page.columns = std::move(columns);
  std::string sql = "SELECT * FROM " + QuoteIdentifier(relation.name);
  if (!query.sort.empty()) {
    // SQLite may read a double-quoted name that matches no column as a string constant, which
    // would leave the rows unsorted without an error; hence this check.
    bool known = false;
    for (const std::string& c : page.columns) known = known || c == query.sort;
    if (!known) return {{}, Error("no column " + query.sort + " in " + relation.name)};
    sql += " ORDER BY " + QuoteIdentifier(query.sort) + (query.descending ? " DESC" : " ASC");
    // A number in ORDER BY means the result column at that position: sorting three columns by b
    // descending gives ORDER BY "b" DESC, 1, 2, 3.
    for (size_t c = 1; c <= page.columns.size(); ++c) sql += fmt::format(", {}", c);
  }
  sql += " LIMIT ? OFFSET ?";
  auto [total, count_err] = All(reader, "SELECT count(*) FROM " + QuoteIdentifier(relation.name));
  if (count_err) return {{}, count_err};
  page.total = std::get<int64_t>(total[0][0]);
  // Page 3 of size 50 skips 100 rows.
  auto [rows, rows_err] =
      All(reader, sql, {Value(query.size), Value((query.page - 1) * query.size)});
  if (rows_err) return {{}, rows_err};
  page.rows = std::move(rows);
  return {std::move(page), {}};
}

// --- Export ---

Export::Export(storage::Lease reader, Statement stmt, Format format)
    : reader_(std::move(reader)), stmt_(std::move(stmt)), format_(format) {
  for (int c = 0; c < stmt_.ColumnCount(); ++c) columns_.push_back(stmt_.ColumnName(c));
}

Result<std::unique_ptr<Export>> Export::Start(storage::Lease reader, const Relation& relation,
                                              Format format) {
  auto [stmt, err] = Prepare(*reader, "SELECT * FROM " + QuoteIdentifier(relation.name));
  if (err) return {nullptr, err};
  // The constructor is private, which rules out make_unique. The lease is moved only now, as
  // Prepare above still needed it.
  return {std::unique_ptr<Export>(new Export(std::move(reader), std::move(stmt), format)), {}};
}

void Export::AppendRow(std::string& out) {
  if (format_ == Format::kCsv) {
    out += CsvLine(stmt_);
    return;
  }
  Json row;
  row.Object();
  for (int c = 0; c < stmt_.ColumnCount(); ++c) {
    row.Key(columns_[static_cast<size_t>(c)]).Value(stmt_.Column(c));
  }
  // Relies on Next raising written_ after this call: the first row gets no comma before it.
  out += written_ == 0 ? "\n" : ",\n";
  out += row.End().text();
}

// True means that more may follow. With 200 rows and max_rows 100, two calls return true and a
// third finds the end; that one returns false but may have appended the closing text, so out must
// be sent then too.
Result<bool> Export::Next(std::string& out, int max_rows) {
  // Stepping a finished SQLite statement again would start it over.
  if (done_) return {false, {}};
  if (!started_) {
    started_ = true;
    out += format_ == Format::kJson ? "[" : CsvLine(columns_);
  }
  // Renewed for each piece, so time spent between calls does not count against the export.
  reader_->SetDeadline(kQueryBudget);
  for (int i = 0; i < max_rows; ++i) {
    auto [row, err] = stmt_.Step();
    if (err) return {false, ExplainStop(*reader_, err)};
    if (!row) {
      done_ = true;
      stmt_.Reset();
      // A relation without rows gives "[]".
      if (format_ == Format::kJson) out += written_ == 0 ? "]\n" : "\n]\n";
      return {false, {}};
    }
    AppendRow(out);
    ++written_;
  }
  return {true, {}};
}

}  // namespace runsift::web
