// The Tables page's data: the list of tables and views, one page of a table
// or view, and the export of all its rows as CSV or JSON.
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
#include "web/csv.hpp"
#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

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

// The table or view called name; none, with failed set to a 404 (or 500)
// answer, when there is no such table or view.
std::optional<Relation> FindOrFail(Reader& reader, std::string_view name, Answer& failed);

// GET /api/relations: {"relations": [{name, type, rows (null when they
// cannot be counted), error (why)}]}, every table and view in name order.
Answer Relations(Reader& reader);

// GET /api/relations/<name>: one page of a table or view, paged as
// ParsePaging reads it (a page beyond the last has no rows), sort=<column>,
// dir=asc|desc: {"name", "type", "page", "size", "sort", "dir", "total",
// "columns", "rows": [[values]]}.
Answer RelationPage(Reader& reader, std::string_view name, const Params& params);

using storage::sqlite::QuoteIdentifier;

}  // namespace runsift::web
