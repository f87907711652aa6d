// From record kinds to tables: the table registry (dbmap), the creation and
// insert statement texts, SQL types, and the binding of a record's values.
//
// A table map is derived from an empty record of its kind by walking the
// kind's field list (stats::VisitFields): one column per field, in field
// order, with the columns of an embedded record in its place. A column of an
// embedded record is left out when the table already has a column of that
// name; the binding walks the same list and leaves out the same fields.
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
  bool key = false;  // part of the primary key; also not null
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

// `insert into "T" ("A","B") values (?,?);`, with one (?,?) for each of
// `rows` rows.
std::string InsertText(const TableMap& table, size_t rows = 1);

// RFC 3339 text of a point in time in its own zone: 2026-05-22T20:06:56+02:00,
// or ...Z when the offset is zero. Offsets keep hours and minutes.
std::string FormatTime(const stats::LocalTime& t);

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
      table.columns.push_back(
          {std::string(field.name), SqlType<T>(), field.key == stats::Key::kPrimary});
    }
  });
  table.create_sql = CreateText(table);
  table.insert_sql = InsertText(table);
  return table;
}

// --- Binding ---

// Each returns the engine's result code: 0 when bound.
inline int BindValue(sqlite::Statement& s, int i, int64_t v) { return s.BindIntCode(i, v); }
inline int BindValue(sqlite::Statement& s, int i, bool v) { return s.BindIntCode(i, v ? 1 : 0); }
inline int BindValue(sqlite::Statement& s, int i, const std::string& v) {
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
Error BindRow(const R& row, const TableMap& table, sqlite::Statement& stmt, int first = 1) {
  size_t field = 0;
  int param = first;
  int code = 0;
  using stats::VisitFields;
  VisitFields(row, [&](stats::Field, const auto& value) {
    if (!table.has_column[field++] || code != 0) return;
    code = BindValue(stmt, param++, value);
  });
  return stmt.Checked(code);
}

// The table registry: the table maps of the registered kinds, in
// registration order.
class TableRegistry {
 public:
  // Adds the table map of each record's kind, in order; a kind already
  // registered keeps its map.
  void Register(std::span<const stats::Row> records);

  // The map of row's kind, or null when the kind is not registered.
  const TableMap* Find(const stats::Row& row) const;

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
