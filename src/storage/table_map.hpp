// From record kinds to tables: the table registry (dbmap), the creation and
// insert statement texts, SQL types, and the binding of a record's values.
//
// A table map is derived from an empty record of its kind by walking the
// kind's field list (stats::VisitFields): one column per field, in field
// order, with the columns of an embedded record in its place. A column of an
// embedded record is left out when the table already has a column of that
// name; the binding walks the same list and leaves out the same fields.
// The columns a table repeats from its run's summary (stats::VisitRunId,
// stats::VisitRunColumns) take the first parameters of an insert statement,
// ?1 to ?k, shared by all the rows of a multi-row insert: they are bound once
// for a run (BindRunColumns), and each row binds only its own (BindRow).
//
// Thread-safety: a registry is filled on one thread and only read afterwards.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "error.hpp"
#include "stats/db.hpp"
#include "storage/sqlite.hpp"

namespace runsift::storage {

struct Column {
  std::string name;
  std::string_view sql_type;
  bool key = false;       // part of the primary key; also not null
  bool from_run = false;  // the value of the run's summary field of this name
};

// Rows that one multi-row insert statement stores at the most: the writer
// stores a run's rows of one kind with statements of 16, 8, 4, 2 and 1 rows
// (InsertText), the largest that fit first.
inline constexpr size_t kRowsPerInsert = 16;

struct TableMap {
  std::string name;
  std::vector<Column> columns;
  // One entry per visited field: whether it has a column (and a parameter).
  std::vector<bool> has_column;
  // For each field of the run's summary (stats::RunStat, in field order),
  // the parameter its column takes in the insert statements; 0 when the
  // table has no such column. Empty for a table without columns of the run.
  std::vector<int> run_params;
  int run_columns = 0;     // the columns from the run: parameters 1 to run_columns
  int row_columns = 0;     // the columns of each row's own fields
  std::string create_sql;  // "create table if not exists ..."
  std::string insert_sql;  // "insert into ... values (?,...);"

  bool HasColumn(std::string_view column) const {
    for (const Column& c : columns) {
      if (c.name == column) return true;
    }
    return false;
  }
};

// The SQL type that a value type is declared with.
template <class T>
constexpr std::string_view SqlType() {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "real";
  } else if constexpr (std::is_same_v<T, stats::LocalTime>) {
    return "datetime";
  } else {
    return "varchar(255)";
  }
}

// `create table if not exists "T" ("A" integer, "B" varchar(255) not null
// primary key) ;`
std::string CreateText(const TableMap& table);

// `insert into "T" ("A","B") values (?1,?2);`, with one (?..,?..) for each
// of `rows` rows; the columns of the run have the same parameters in all of
// them: `insert into "T" ("RunId","B") values (?1,?2),(?1,?3);`.
std::string InsertText(const TableMap& table, size_t rows = 1);

// RFC 3339 text of a point in time in its own zone: 2026-05-22T20:06:56+02:00,
// or ...Z when the offset is zero. Offsets keep hours and minutes.
std::string FormatTime(const stats::LocalTime& t);

// The parameter of each field of the run's summary in table's insert
// statements (TableMap::run_params).
std::vector<int> RunParams(const TableMap& table);

// Derives the table map of an empty record's kind.
template <class R>
TableMap Describe(const R& empty) {
  TableMap table;
  table.name = std::string(R::kTable);
  using stats::VisitFields;  // kinds declared elsewhere bring theirs by ADL
  VisitFields(empty, [&table](stats::Field field, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    bool taken = false;
    for (const Column& c : table.columns) taken = taken || c.name == field.name;
    bool add = !(field.embedded && taken);
    table.has_column.push_back(add);
    if (add) {
      table.columns.push_back({std::string(field.name), SqlType<T>(),
                               field.key == stats::Key::kPrimary, field.from_run});
      if (field.from_run) {
        ++table.run_columns;
      } else {
        ++table.row_columns;
      }
    }
  });
  if (table.run_columns > 0) table.run_params = RunParams(table);
  table.create_sql = CreateText(table);
  table.insert_sql = InsertText(table);
  return table;
}

// --- Binding ---

// Each returns the engine's result code: 0 when bound.
inline int BindValue(sqlite::Statement& s, int i, int64_t v) { return s.BindIntCode(i, v); }
inline int BindValue(sqlite::Statement& s, int i, bool v) { return s.BindIntCode(i, v ? 1 : 0); }
inline int BindValue(sqlite::Statement& s, int i, std::string_view v) {
  return s.BindTextCode(i, v);
}
inline int BindValue(sqlite::Statement& s, int i, const stats::LocalTime& v) {
  // Every row of a run carries the same start time: format it once. The
  // text is kept in a plain array: a thread_local with a destructor (a
  // std::string) is freed at thread exit, which the Windows build's thread
  // library may do after it has freed the thread's storage (the writer's
  // thread ends at every Close).
  thread_local stats::LocalTime last{-1, -1};
  thread_local std::array<char, 48> text{};  // the longest time is 34 characters
  thread_local size_t length = 0;
  if (!(v == last)) {
    const std::string formatted = FormatTime(v);
    length = std::min(formatted.size(), text.size());
    std::copy_n(formatted.data(), length, text.data());
    last = v;
  }
  return s.BindTextCode(i, std::string_view(text.data(), length));
}

// Binds the values of row to the parameters of table's insert statement, in
// column order, from the parameter `first` on (a later row of a multi-row
// insert starts after the parameters of the rows before it). The row's
// first failure becomes its one Error.
template <class R>
Error BindRow(const R& row, const TableMap& table, sqlite::Statement& stmt, int first) {
  size_t field = 0;
  int param = first;
  int code = 0;
  using stats::VisitFields;
  VisitFields(row, [&](stats::Field f, const auto& value) {
    if (!table.has_column[field++] || f.from_run || code != 0) return;
    code = BindValue(stmt, param++, value);
  });
  return stmt.Checked(code);
}

// BindRow for the first (or only) row of a statement.
template <class R>
Error BindRow(const R& row, const TableMap& table, sqlite::Statement& stmt) {
  return BindRow(row, table, stmt, table.run_columns + 1);
}

// Binds the columns that table takes from its run, from the run's summary.
// They keep their values while the statement runs again with other rows.
Error BindRunColumns(const stats::RunStat& run, const TableMap& table, sqlite::Statement& stmt);

// The table registry: the table maps of the registered kinds, in
// registration order.
class TableRegistry {
 public:
  // Adds the table map of each record's kind, in order; a kind already
  // registered keeps its map.
  void Register(std::span<const stats::Row> records);

  // The map of row's kind, or null when the kind is not registered.
  const TableMap* Find(const stats::Row& row) const { return Find(row.index()); }
  // The map of the kind of the given index in stats::Row.
  const TableMap* Find(size_t kind) const;

  const std::vector<TableMap>& tables() const { return tables_; }

  // The creation statements of all registered tables, as one script.
  std::string CreationScript() const;

  void Clear();

 private:
  static constexpr size_t kKinds = std::variant_size_v<stats::Row>;
  std::vector<TableMap> tables_;
  std::array<int, kKinds> index_ = Unregistered();

  static constexpr std::array<int, kKinds> Unregistered() {
    std::array<int, kKinds> a{};
    a.fill(-1);
    return a;
  }
};

}  // namespace runsift::storage
