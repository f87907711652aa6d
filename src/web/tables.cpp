#include "web/tables.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "web/csv.hpp"
#include "web/filters.hpp"
#include "web/json.hpp"

namespace runsift::web {
using storage::Value;

Result<std::optional<Relation>> FindRelation(Reader& reader, std::string_view name) {
  auto [rows, err] = ReadAll(reader,
                             "SELECT name, type FROM sqlite_schema "
                             "WHERE type IN ('table', 'view') AND name = ? "
                             "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                             {Value(std::string(name))});
  if (err) return {std::nullopt, err};
  if (rows.empty()) return {std::nullopt, {}};
  return {Relation{Str(rows[0][0]), Str(rows[0][1])}, {}};
}

Result<std::vector<RelationCount>> ListRelations(Reader& reader) {
  auto [rows, err] = ReadAll(reader,
                             "SELECT name, type FROM sqlite_schema "
                             "WHERE type IN ('table', 'view') "
                             "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  if (err) return {{}, err};
  std::vector<RelationCount> out;
  for (const auto& row : rows) {
    RelationCount& r = out.emplace_back();
    r.relation = {Str(row[0]), Str(row[1])};
    auto [count, count_err] =
        ReadAll(reader, "SELECT count(*) FROM " + QuoteIdentifier(r.relation.name));
    if (count_err) {
      r.error = count_err.message();
    } else if (!count.empty()) {
      r.rows = std::get<int64_t>(count[0][0]);
    }
  }
  return {std::move(out), {}};
}

Result<std::vector<std::string>> Columns(Reader& reader, const Relation& relation) {
  auto [stmt, err] = PrepareQuery(reader, "SELECT * FROM " + QuoteIdentifier(relation.name));
  if (err) return {{}, err};
  std::vector<std::string> names;
  for (int c = 0; c < stmt.ColumnCount(); ++c) names.push_back(stmt.ColumnName(c));
  return {std::move(names), {}};
}

Result<Page> ReadPage(Reader& reader, const Relation& relation, const PageQuery& query) {
  Page page;
  auto [columns, err] = Columns(reader, relation);
  if (err) return {{}, err};
  page.columns = std::move(columns);
  std::string sql = "SELECT * FROM " + QuoteIdentifier(relation.name);
  if (!query.sort.empty()) {
    bool known = false;
    for (const std::string& c : page.columns) known = known || c == query.sort;
    if (!known) return {{}, Error("no column " + query.sort + " in " + relation.name)};
    sql += " ORDER BY " + QuoteIdentifier(query.sort) + (query.descending ? " DESC" : " ASC");
    for (size_t c = 1; c <= page.columns.size(); ++c) sql += fmt::format(", {}", c);
  }
  sql += " LIMIT ? OFFSET ?";
  auto [total, count_err] =
      ReadAll(reader, "SELECT count(*) FROM " + QuoteIdentifier(relation.name));
  if (count_err) return {{}, count_err};
  page.total = std::get<int64_t>(total[0][0]);
  auto [rows, rows_err] =
      ReadAll(reader, sql, {Value(query.size), Value((query.page - 1) * query.size)});
  if (rows_err) return {{}, rows_err};
  page.rows = std::move(rows);
  return {std::move(page), {}};
}

std::optional<Relation> FindOrFail(Reader& reader, std::string_view name, Answer& failed) {
  auto [relation, err] = FindRelation(reader, name);
  if (err) {
    failed = Fail(500, err);
  } else if (!relation) {
    failed = Fail(404, Error(fmt::format("no table or view {}", name)));
  }
  return relation;
}

Answer Relations(Reader& reader) {
  auto [relations, err] = ListRelations(reader);
  if (err) return Fail(500, err);
  Json json;
  json.Object().Key("relations").Array(Json::Lines::kEach);
  for (const RelationCount& r : relations) {
    json.Object().Key("name").String(r.relation.name).Key("type").String(r.relation.type);
    if (r.error.empty()) {
      json.Key("rows").Int(r.rows);
    } else {
      json.Key("rows").Null().Key("error").String(r.error);
    }
    json.End();
  }
  return {200, std::move(json.End().End()).Text()};
}

Answer RelationPage(Reader& reader, std::string_view name, const Params& params) {
  auto [paging, paging_err] = ParsePaging(params);
  const std::string dir = params.count("dir") != 0 ? Param(params, "dir") : "asc";
  if (paging_err || (dir != "asc" && dir != "desc")) {
    return Fail(400, Error("page and size are whole numbers from 1, dir is asc or desc"));
  }
  PageQuery query{paging.page, paging.size, Param(params, "sort"), dir == "desc"};
  Answer failed;
  auto relation = FindOrFail(reader, name, failed);
  if (!relation) return failed;
  auto [columns, columns_err] = Columns(reader, *relation);
  if (columns_err) return Fail(500, columns_err);
  if (!query.sort.empty() &&
      std::find(columns.begin(), columns.end(), query.sort) == columns.end()) {
    return Fail(400, Error(fmt::format("no column {} in {}", query.sort, name)));
  }
  auto [page, err] = ReadPage(reader, *relation, query);
  if (err) return Fail(500, err);

  Json json;
  json.Object().Key("name").String(relation->name).Key("type").String(relation->type);
  json.Key("page").Int(query.page).Key("size").Int(query.size).Key("sort").String(query.sort);
  json.Key("dir").String(dir).Key("total").Int(page.total);
  json.Key("columns").Strings(page.columns).Key("rows").Array(Json::Lines::kEach);
  for (const auto& row : page.rows) json.Values(row);
  return {200, std::move(json.End().End()).Text()};
}

// --- Export ---

Export::Export(storage::Lease reader, Statement stmt, Format format)
    : reader_(std::move(reader)), stmt_(std::move(stmt)), format_(format) {
  for (int c = 0; c < stmt_.ColumnCount(); ++c) columns_.push_back(stmt_.ColumnName(c));
}

Result<std::unique_ptr<Export>> Export::Start(storage::Lease reader, const Relation& relation,
                                              Format format) {
  auto [stmt, err] = PrepareQuery(*reader, "SELECT * FROM " + QuoteIdentifier(relation.name));
  if (err) return {nullptr, err};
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
  out += written_ == 0 ? "\n" : ",\n";
  out += row.End().text();
}

Result<bool> Export::Next(std::string& out, int max_rows) {
  if (done_) return {false, {}};
  if (!started_) {
    started_ = true;
    out += format_ == Format::kJson ? "[" : CsvLine(columns_);
  }
  reader_->SetDeadline(kQueryBudget);
  for (int i = 0; i < max_rows; ++i) {
    auto [row, err] = stmt_.Step();
    if (err) return {false, ExplainStop(*reader_, err)};
    if (!row) {
      done_ = true;
      stmt_.Reset();
      if (format_ == Format::kJson) out += written_ == 0 ? "]\n" : "\n]\n";
      return {false, {}};
    }
    AppendRow(out);
    ++written_;
  }
  return {true, {}};
}

}  // namespace runsift::web
