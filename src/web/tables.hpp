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
#include "web/filters.hpp"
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
  int64_t rows = 0;   // -1: not counted
  std::string error;  // why rows could not be counted (a view that fails)
  std::vector<std::string> columns;
};

// Every table and view, in name order, each with its columns and, when
// count_rows, its number of rows (a view's count runs the view).
Result<std::vector<RelationCount>> ListRelations(Reader& reader, bool count_rows = true);

// The relation's column names, in order.
Result<std::vector<std::string>> Columns(Reader& reader, const Relation& relation);

// A filter on one column of a relation (a facet), from a request parameter:
//   has.<column>=text  the value, as text, contains text (ASCII letters
//                      match either case)
//   eq.<column>=text   the value, as text, is text
//   min.<column>=x     the value is a number of at least x
//   max.<column>=x     the value is a number of at most x
// Every facet must hold (AND); NULL passes none. Their values are bound, and
// the column's name in the statement is the relation's own.
struct Facet {
  enum class Kind { kContains, kEquals, kMin, kMax };
  Kind kind = Kind::kContains;
  std::string column;
  storage::Value value;
};

// The facets of params on a relation of these columns, in the parameters'
// order; a parameter with an empty value is no facet. Fails, naming the
// parameter, when its column is none of columns or a bound is not a number.
Result<std::vector<Facet>> ParseFacets(const Params& params,
                                       const std::vector<std::string>& columns);

// " WHERE <every facet>" (empty without facets) and the values it binds, in
// order.
Where FacetWhere(const std::vector<Facet>& facets);

struct PageQuery {
  int64_t page = 1;  // 1-based
  int64_t size = 50;
  std::string sort;  // a column of the relation, or empty for the natural order
  bool descending = false;
  std::vector<Facet> facets;
};

struct Page {
  std::vector<std::string> columns;
  storage::Rows rows;
  int64_t total = 0;   // rows of the relation that pass the facets
  int64_t number = 1;  // the page answered: the last for one beyond it
};

// One page of the relation; a page beyond the last answers the last. Rows
// with equal sort values are ordered by the other columns, so that pages
// neither repeat nor skip rows. Fails when sort is not a column of the
// relation.
Result<Page> ReadPage(Reader& reader, const Relation& relation, const PageQuery& query);

// The export of every row of one relation, produced piece by piece so that
// it can be sent while it is read. CSV: a header line of the column names,
// then one line per row (CsvLine), lines ending in CRLF, fields
// as CsvField has them. JSON: an array of one object per row, every value
// exact.
class Export {
 public:
  // The rows that pass facets (ParseFacets), in the natural order.
  static Result<std::unique_ptr<Export>> Start(storage::Lease reader, const Relation& relation,
                                               Format format,
                                               const std::vector<Facet>& facets = {});

  // Appends up to max_rows rows to out, the header before the first row and
  // the closing text after the last. Returns false once everything is out.
  Result<bool> Next(std::string& out, int max_rows);

 private:
  Export(storage::Lease reader, Statement stmt, Format format);
  void AppendRow(std::string& out);

  storage::Lease reader_;              // outlives stmt_, declared first
  std::vector<storage::Value> bound_;  // the values bound to stmt_, which outlive it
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
// cannot be counted), error (why), columns: [names]}]}, every table and view
// in name order; rows=no leaves the counts out (rows and error), for a list
// of names that must come fast.
Answer Relations(Reader& reader, const Params& params);

// GET /api/relations/<name>: one page of a table or view, paged as
// ParsePaging reads it (a page beyond the last answers the last, and "page" says which), sort=<column>,
// dir=asc|desc, facets as ParseFacets reads them: {"name", "type", "page",
// "size", "sort", "dir", "total" (rows that pass the facets), "columns",
// "rows": [[values]]}.
Answer RelationPage(Reader& reader, std::string_view name, const Params& params);

using storage::sqlite::QuoteIdentifier;

}  // namespace runsift::web
