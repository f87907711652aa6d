/*
 * Answers requests about a SQLite database's tables and views: a list of them, one filtered and
 * sorted page of one, and a streamed export. Request text reaches SQL only as a bound value or
 * after it matched a name the database itself reported, and that name is then quoted. RelationPage
 * resolves the relation, reads its columns, checks sort and facets against them, and hands a
 * PageQuery to ReadPage. An export skips paging: Export::Start prepares and binds one statement,
 * then Next is called repeatedly until it returns false. Both paths filter through FacetWhere, so
 * the same facets select the same rows.
 */
#include "web/tables.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "web/csv.hpp"
#include "web/filters.hpp"
#include "web/json.hpp"

namespace runsift::web {
using storage::Value;

// The underscore in the LIKE pattern is escaped because a bare one matches any character, which
// would also hide a table called "sqliteX1". The name is compared exactly, case included.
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

Result<std::vector<RelationCount>> ListRelations(Reader& reader, bool count_rows) {
  auto [rows, err] = ReadAll(reader,
                             "SELECT name, type FROM sqlite_schema "
                             "WHERE type IN ('table', 'view') "
                             "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  if (err) return {{}, err};
  std::vector<RelationCount> out;
  for (const auto& row : rows) {
    RelationCount& r = out.emplace_back();
    r.relation = {Str(row[0]), Str(row[1])};
    if (!count_rows) {
      r.rows = -1;
    } else if (auto [count, count_err] =
                   ReadAll(reader, "SELECT count(*) FROM " + QuoteIdentifier(r.relation.name));
               count_err) {
      // A failed count is kept on its own entry, so one broken view does not lose the whole list.
      // A failure to read columns below likewise just leaves them empty.
      r.error = count_err.message();
    } else if (!count.empty()) {
      r.rows = std::get<int64_t>(count[0][0]);
    }
    if (auto [columns, columns_err] = Columns(reader, r.relation); !columns_err) {
      r.columns = std::move(columns);
    }
  }
  return {std::move(out), {}};
}

Result<std::vector<std::string>> Columns(Reader& reader, const Relation& relation) {
  // The statement is prepared but not stepped: the column names are known from then on, so even a
  // slow view is not run for them.
  auto [stmt, err] = PrepareQuery(reader, "SELECT * FROM " + QuoteIdentifier(relation.name));
  if (err) return {{}, err};
  std::vector<std::string> names;
  for (int c = 0; c < stmt.ColumnCount(); ++c) names.push_back(stmt.ColumnName(c));
  return {std::move(names), {}};
}

namespace {

// The number text is (decimal, as whole or with a fraction or exponent),
// none when it is anything else or not finite.
std::optional<Value> Number(std::string_view text) {
  // Whole numbers are tried first to keep them exact: as a double, 9007199254740993 would become
  // 9007199254740992 and the bound would shift by one.
  if (auto whole = WholeNumber(text)) return Value(*whole);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must use up the text, or "12abc" would pass as 12. from_chars also reads "inf" and
  // "nan", which the finite check turns away.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return Value(value);
}

// LIKE's pattern for "contains text": its own wildcards and the escape
// character stand for themselves.
std::string ContainsPattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    // For example, 50%_a becomes %50\%\_a%, which FacetWhere's ESCAPE clause reads as a literal
    // percent sign and underscore.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

}  // namespace

Result<std::vector<Facet>> ParseFacets(const Params& params,
                                       const std::vector<std::string>& columns) {
  static constexpr std::pair<std::string_view, Facet::Kind> kPrefixes[] = {
      {"has.", Facet::Kind::kContains},
      {"eq.", Facet::Kind::kEquals},
      {"min.", Facet::Kind::kMin},
      {"max.", Facet::Kind::kMax},
  };
  std::vector<Facet> facets;
  for (const auto& [key, text] : params) {
    for (const auto& [prefix, kind] : kPrefixes) {
      // Parameters with none of the prefixes, such as page or sort, are passed over. What follows
      // the prefix is the whole column name, so min.a.b means column a.b.
      if (!key.starts_with(prefix)) continue;
      const std::string_view name = std::string_view(key).substr(prefix.size());
      const auto column = std::find(columns.begin(), columns.end(), name);
      if (column == columns.end()) {
        return {{}, Error(fmt::format("parameter {}: no column {} here", key, name))};
      }
      // This comes after the column check, so an unknown column fails even with an empty value.
      // The break leaves the prefix loop and goes on to the next parameter.
      if (text.empty()) break;
      Facet& facet = facets.emplace_back(Facet{kind, *column, Value(text)});
      if (kind == Facet::Kind::kMin || kind == Facet::Kind::kMax) {
        auto number = Number(text);
        if (!number) return {{}, Error(fmt::format("parameter {}: {} is not a number", key, text))};
        facet.value = std::move(*number);
      } else if (kind == Facet::Kind::kContains) {
        facet.value = Value(ContainsPattern(text));
      }
    }
  }
  return {std::move(facets), {}};
}

Where FacetWhere(const std::vector<Facet>& facets) {
  Where where;
  for (const Facet& facet : facets) {
    const std::string column = QuoteIdentifier(facet.column);
    switch (facet.kind) {
      case Facet::Kind::kContains:
        where.Add(fmt::format("CAST({} AS TEXT) LIKE ? ESCAPE '\\'", column), facet.value);
        break;
      // The comparison is between texts: a real 5.0 casts to '5.0', so eq with 5 does not match
      // it, while an integer 5 does.
      case Facet::Kind::kEquals:
        where.Add(fmt::format("CAST({} AS TEXT) = ?", column), facet.value);
        break;
      case Facet::Kind::kMin:
      // SQLite orders any text above any number, so without the typeof test a value like 'abc'
      // would pass every minimum.
      case Facet::Kind::kMax:
        where.Add(fmt::format("(typeof({0}) IN ('integer', 'real') AND {0} {1} ?)", column,
                              facet.kind == Facet::Kind::kMin ? ">=" : "<="),
                  facet.value);
        break;
    }
  }
  return where;
}

namespace {

// The values of a WHERE clause, then the page's LIMIT and OFFSET.
std::vector<Value> Paged(std::vector<Value> values, const Paging& paging) {
  values.emplace_back(std::in_place_type<int64_t>, paging.size);
  values.emplace_back(std::in_place_type<int64_t>, paging.offset());
  return values;
}

}  // namespace

Result<Page> ReadPage(Reader& reader, const Relation& relation, const PageQuery& query) {
  Page page;
  auto [columns, err] = Columns(reader, relation);
  if (err) return {{}, err};
  page.columns = std::move(columns);
  Where where = FacetWhere(query.facets);
  std::string sql = "SELECT * FROM " + QuoteIdentifier(relation.name) + where.sql;
  if (!query.sort.empty()) {
    bool known = false;
    for (const std::string& c : page.columns) known = known || c == query.sort;
    if (!known) return {{}, Error("no column " + query.sort + " in " + relation.name)};
    sql += " ORDER BY " + QuoteIdentifier(query.sort) + (query.descending ? " DESC" : " ASC");
    // All columns follow as tie-breakers, by position: sorting three columns by b descending gives
    // ORDER BY "b" DESC, 1, 2, 3. Without them, equal rows could change order between two requests
    // and show up on two pages or none.
    for (size_t c = 1; c <= page.columns.size(); ++c) sql += fmt::format(", {}", c);
  }
  sql += " LIMIT ? OFFSET ?";
  // The count runs first, with the same WHERE and values, because the page number can only be
  // limited once the total is known.
  auto [total, count_err] = ReadAll(
      reader, "SELECT count(*) FROM " + QuoteIdentifier(relation.name) + where.sql, where.params);
  if (count_err) return {{}, count_err};
  page.total = std::get<int64_t>(total[0][0]);
  // With 120 rows and a size of 50, a request for page 9 is answered with page 3, and page.number
  // reports that.
  const Paging paging = Paging{query.page, query.size}.Within(page.total);
  page.number = paging.page;
  auto [rows, rows_err] = ReadAll(reader, sql, Paged(where.params, paging));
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

Answer Relations(Reader& reader, const Params& params) {
  const std::string rows = Param(params, "rows");
  if (!rows.empty() && rows != "yes" && rows != "no") {
    return Fail(400, Error("rows is yes or no"));
  }
  auto [relations, err] = ListRelations(reader, rows != "no");
  if (err) return Fail(500, err);
  Json json;
  json.Object().Key("relations").Array(Json::Lines::kEach);
  for (const RelationCount& r : relations) {
    json.Object().Key("name").String(r.relation.name).Key("type").String(r.relation.type);
    if (!r.error.empty()) {
      // A null count with an error means counting was tried and failed. When counting was not
      // asked for, rows is -1 and the key is left out.
      json.Key("rows").Null().Key("error").String(r.error);
    } else if (r.rows >= 0) {
      json.Key("rows").Int(r.rows);
    }
    json.Key("columns").Strings(r.columns).End();
  }
  return {200, std::move(json.End().End()).Text()};
}

Answer RelationPage(Reader& reader, std::string_view name, const Params& params) {
  auto [paging, paging_err] = ParsePaging(params);
  // A missing dir means asc, but a dir that is present and empty gets a 400.
  const std::string dir = params.count("dir") != 0 ? Param(params, "dir") : "asc";
  if (paging_err || (dir != "asc" && dir != "desc")) {
    return Fail(400, Error("page and size are whole numbers from 1, dir is asc or desc"));
  }
  PageQuery query{paging.page, paging.size, Param(params, "sort"), dir == "desc", {}};
  Answer failed;
  auto relation = FindOrFail(reader, name, failed);
  if (!relation) return failed;
  auto [columns, columns_err] = Columns(reader, *relation);
  if (columns_err) return Fail(500, columns_err);
  // ReadPage checks the sort column too, but its errors are answered as 500 here; checking first
  // makes a wrong name a 400.
  if (!query.sort.empty() &&
      std::find(columns.begin(), columns.end(), query.sort) == columns.end()) {
    return Fail(400, Error(fmt::format("no column {} in {}", query.sort, name)));
  }
  auto [facets, facets_err] = ParseFacets(params, columns);
  if (facets_err) return Fail(400, facets_err);
  query.facets = std::move(facets);
  auto [page, err] = ReadPage(reader, *relation, query);
  if (err) return Fail(500, err);

  Json json;
  json.Object().Key("name").String(relation->name).Key("type").String(relation->type);
  json.Key("page").Int(page.number).Key("size").Int(query.size).Key("sort").String(query.sort);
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
                                              Format format, const std::vector<Facet>& facets) {
  Where where = FacetWhere(facets);
  auto [stmt, err] =
      PrepareQuery(*reader, "SELECT * FROM " + QuoteIdentifier(relation.name) + where.sql);
  if (err) return {nullptr, err};
  std::unique_ptr<Export> out(new Export(std::move(reader), std::move(stmt), format));
  // Text is bound without a copy: the values live as long as the statement.
  out->bound_ = std::move(where.params);
  for (size_t i = 0; i < out->bound_.size(); ++i) {
    // Binding reads from bound_, not from the local where, whose strings would be gone once Start
    // returns. bound_ must not change after this. SQLite numbers parameters from 1.
    if (Error bind_err = out->stmt_.Bind(static_cast<int>(i) + 1, out->bound_[i])) {
      return {nullptr, bind_err};
    }
  }
  return {std::move(out), {}};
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
  // Next raises written_ only after this call, so the first object follows the opening bracket
  // directly and each later one is preceded by a comma.
  out += written_ == 0 ? "\n" : ",\n";
  out += row.End().text();
}

Result<bool> Export::Next(std::string& out, int max_rows) {
  if (done_) return {false, {}};
  if (!started_) {
    started_ = true;
    // The opening is written even when no row follows, so an empty relation gives "[]" as JSON and
    // the header line alone as CSV.
    out += format_ == Format::kJson ? "[" : CsvLine(columns_);
  }
  // The deadline is set anew on each call, so it bounds one piece, and time spent sending between
  // calls does not use it up.
  reader_->SetDeadline(kQueryBudget);
  for (int i = 0; i < max_rows; ++i) {
    auto [row, err] = stmt_.Step();
    // Rows appended earlier in this call stay in out when a step fails, and the closing bracket is
    // not written.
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
  // True means max_rows was reached, not that rows remain: 200 rows in pieces of 100 take a third
  // call, which adds only the closing text. max_rows must be at least 1 for the export to advance.
  return {true, {}};
}

}  // namespace runsift::web
