/*
 * Turns the field lists of record kinds into SQL text and parameter numbers, and keeps the
 * resulting table maps. A registry slot is filled once per kind through Describe, which calls back
 * into the text builders and the run parameter lookup here. The insert text and the run parameter
 * lookup must number parameters alike, since binding relies on both.
 */
#include "storage/table_map.hpp"

#include <fmt/core.h>

#include <cstdlib>

namespace runsift::storage {
namespace {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date of a day count since 1970-01-01.
CivilDate CivilFromDays(int64_t days) {
  // Counts from 0000-03-01 instead, so that a leap day falls at the end of a counted year. Day 0
  // becomes 719468: era 4, year of era 369, day of year 306, mp 10, which gives 1970-01-01.
  days += 719468;
  // Division truncates toward zero, so a negative count is lowered first to land in the era that
  // contains it.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Rounds down where / rounds toward zero: -1 second gives day -1, leaving 86399 seconds, 23:59:59
// of the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string CreateText(const TableMap& table) {
  size_t keys = 0;
  for (const Column& c : table.columns) keys += c.key ? 1 : 0;
  std::string text = "create table if not exists " + sqlite::QuoteIdentifier(table.name) + " (";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    if (i > 0) text += ", ";
    text += sqlite::QuoteIdentifier(c.name);
    text += ' ';
    text += c.sql_type;
    // SQLite lets most primary key columns hold null, hence the explicit not null. A composite key
    // can't be declared per column and follows as a table clause.
    if (c.key) text += keys == 1 ? " not null primary key" : " not null";
  }
  if (keys > 1) {
    text += ", primary key (";
    bool first = true;
    for (const Column& c : table.columns) {
      if (!c.key) continue;
      if (!first) text += ", ";
      text += sqlite::QuoteIdentifier(c.name);
      first = false;
    }
    text += ')';
  }
  text += ") ;";
  return text;
}

std::string InsertText(const TableMap& table, size_t rows) {
  std::string names;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) names += ',';
    names += sqlite::QuoteIdentifier(table.columns[i].name);
  }
  std::string values;
  int own = table.run_columns + 1;  // the next parameter of a row's own value
  for (size_t row = 0; row < rows; ++row) {
    if (row > 0) values += ',';
    values += '(';
    int shared = 1;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      if (i > 0) values += ',';
      // shared restarts in each row while own runs on: with two run columns and one own column,
      // two rows give (?1,?2,?3),(?1,?2,?4).
      values += fmt::format("?{}", table.columns[i].from_run ? shared++ : own++);
    }
    values += ')';
  }
  return "insert into " + sqlite::QuoteIdentifier(table.name) + " (" + names + ") values " +
         values + ";";
}

std::vector<int> RunParams(const TableMap& table) {
  std::vector<int> params;
  stats::VisitFields(stats::kRunColumns, [&](stats::Field field, const auto&) {
    int param = 0;
    int shared = 1;
    for (const Column& c : table.columns) {
      if (!c.from_run) continue;
      if (c.name == field.name) param = shared;
      ++shared;
    }
    params.push_back(param);
  });
  return params;
}

Error BindRunColumns(const stats::RunStat& run, const TableMap& table, sqlite::Statement& stmt) {
  size_t field = 0;
  int code = 0;
  stats::VisitFields(run, [&](stats::Field, const auto& value) {
    // run_params is empty for a table without run columns, so call this only when run_columns is
    // above 0.
    const int param = table.run_params[field++];
    if (param > 0 && code == 0) code = BindValue(stmt, param, value);
  });
  return stmt.Checked(code);
}

std::string FormatTime(const stats::LocalTime& t) {
  const int64_t local = t.UnixSeconds + t.UtcOffsetSeconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const CivilDate date = CivilFromDays(days);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                 date.day, secs / 3600, secs / 60 % 60, secs % 60);
  if (t.UtcOffsetSeconds == 0) return text + "Z";
  const int32_t minutes = std::abs(t.UtcOffsetSeconds) / 60;
  return text + fmt::format("{}{:02}:{:02}", t.UtcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                            minutes % 60);
}

void TableRegistry::Register(std::span<const stats::Row> records) {
  for (const stats::Row& record : records) {
    int& slot = index_[record.index()];
    if (slot >= 0) continue;
    slot = static_cast<int>(tables_.size());
    // Growing the vector can move the maps, so pointers from Find don't outlast a later Register
    // of a new kind.
    tables_.push_back(std::visit([](const auto& r) { return Describe(r); }, record));
  }
}

const TableMap* TableRegistry::Find(size_t kind) const {
  int slot = index_[kind];
  return slot < 0 ? nullptr : &tables_[static_cast<size_t>(slot)];
}

std::string TableRegistry::CreationScript() const {
  std::string script;
  for (const TableMap& t : tables_) script += t.create_sql + "\n";
  return script;
}

void TableRegistry::Clear() {
  tables_.clear();
  // Stale slots would index the emptied vector and make Register skip their kinds.
  index_ = Unregistered();
}

}  // namespace runsift::storage
