// What the interface reads from the database, and the text forms it sends:
// the list of tables and views, one page of a table or view, and the export
// of all its rows as CSV or JSON.
//
// Names that come from a request are looked up in the schema (FindRelation)
// before any statement names them, and then only in double quotes; sort
// columns must be columns of the relation. Every statement runs on a Reader
// under a deadline (kQueryBudget per statement, and per piece of an export).
//
// Thread-safety: the functions share no state; each call uses the Reader it
// is given, which one thread uses at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "web/json.hpp"
#include "web/reader.hpp"

namespace runsift::web {

inline constexpr std::chrono::milliseconds kQueryBudget{10'000};

// A table or view of the database.
struct Relation {
  std::string name;
  std::string type;  // "table" or "view"
};

// The table or view called name, none when the schema has no such table or
// view (SQLite's own tables, "sqlite_...", are not offered).
Result<std::optional<Relation>> FindRelation(Reader& reader, std::string_view name);

struct RelationCount {
  Relation relation;
  int64_t rows = 0;
  std::string error;  // why rows could not be counted (a view that fails)
};

// Every table and view, in name order, each with its number of rows.
Result<std::vector<RelationCount>> ListRelations(Reader& reader);

// The relation's column names, in order.
Result<std::vector<std::string>> Columns(Reader& reader, const Relation& relation);

struct PageQuery {
  int64_t page = 1;  // 1-based
  int64_t size = 50;
  std::string sort;  // a column of the relation, or empty for the natural order
  bool descending = false;
};

struct Page {
  std::vector<std::string> columns;
  storage::Rows rows;
  int64_t total = 0;  // rows of the whole relation
};

// One page of the relation. Rows with equal sort values are ordered by the
// other columns, so that pages neither repeat nor skip rows. Fails when sort
// is not a column of the relation.
Result<Page> ReadPage(Reader& reader, const Relation& relation, const PageQuery& query);

// Prepares the first statement of sql on the reader; the authorizer's
// refusal, a stop at the deadline and the engine's errors come back as the
// error. rest, when given, receives the text after that first statement.
Result<Statement> PrepareStatement(Reader& reader, std::string_view sql,
                                   std::string_view* rest = nullptr);

enum class Format { kCsv, kJson };

// The export of every row of one relation, produced piece by piece so that
// it can be sent while it is read. CSV: a header line of the column names,
// then one line per row (CsvLine), lines ending in CRLF, fields
// as CsvField has them. JSON: an array of one object per row, every value
// exact.
class Export {
 public:
  static Result<std::unique_ptr<Export>> Start(storage::Lease reader, const Relation& relation,
                                               Format format);

  // Appends up to max_rows rows to out, the header before the first row and
  // the closing text after the last. Returns false once everything is out.
  Result<bool> Next(std::string& out, int max_rows);

 private:
  Export(storage::Lease reader, Statement stmt, Format format);
  void AppendRow(std::string& out);

  storage::Lease reader_;  // outlives stmt_, declared first
  Statement stmt_;
  Format format_;
  std::vector<std::string> columns_;
  int64_t written_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// Runs one statement under a fresh kQueryBudget deadline and returns all
// its rows; a deadline that passes gives "query stopped after 10.0 s".
Result<storage::Rows> ReadAll(Reader& reader, std::string_view sql,
                              const std::vector<storage::Value>& params = {});

// Runs one statement under a fresh kQueryBudget deadline and hands each row
// to row as it is read, for reads too large to hold as Rows.
Error ForEachRow(Reader& reader, std::string_view sql,
                 const std::function<void(const Statement&)>& row);

// The deadline's own message in place of the engine's bare "interrupted",
// with the time the statement ran: "query stopped after 5.2 s".
Error ExplainStop(const Reader& reader, Error err);

// One CSV field (RFC 4180): a number exact, NULL empty, text with every byte
// that is not UTF-8 as U+FFFD (as JsonString has it). Text is quoted when it
// holds a quote, a line break or the list separator of any common locale
// (comma, semicolon, tab); text that begins with =, +, -, @, a tab or a
// carriage return is preceded by ' and quoted, so that no spreadsheet reads
// it as a formula.
std::string CsvField(const storage::Value& value);
// One CSV line, ending in CRLF: of texts (a header of column names), or of
// the statement's current row, whose fields stop once the line passes
// byte_cap.
std::string CsvLine(const std::vector<std::string>& texts);
std::string CsvLine(const Statement& stmt, size_t byte_cap = SIZE_MAX);
using storage::sqlite::QuoteIdentifier;

}  // namespace runsift::web
