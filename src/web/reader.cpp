#include "web/reader.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace runsift::web {
namespace {

using storage::sqlite::Limit;

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The engine's own bounds on what one statement may build. Stored values
// are short names and numbers; a longer string or blob (zeroblob(1e9),
// group_concat over every row) fails with "string or blob too big" before
// it takes the memory.
struct LimitValue {
  Limit limit;
  int value;
};
constexpr LimitValue kLimits[] = {
    {Limit::kLength, kMaxValueBytes},
    {Limit::kSqlLength, 100'000},
    {Limit::kColumns, 100},
    {Limit::kExpressionDepth, 200},
    {Limit::kCompoundSelect, 50},
    {Limit::kAttached, 0},
    // LIKE and GLOB compare a pattern against the text at every position,
    // inside one call that the deadline cannot interrupt: a 40,000-byte
    // pattern against a text of the longest length ran over a minute. At
    // kMaxLikePattern the worst call takes about a fifth of a second.
    {Limit::kLikePatternLength, kMaxLikePattern},
};

// The functions a statement may call: those that read, compute and
// aggregate. Anything else (load_extension, fts3_tokenizer, which hands out
// and takes raw pointers, zeroblob and randomblob, the sqlite_ internals,
// and whatever a later engine adds) is refused when the statement is
// prepared.
constexpr std::string_view kFunctions[] = {
    // Core scalar functions.
    "abs",
    "char",
    "coalesce",
    "concat",
    "concat_ws",
    "format",
    "glob",
    "hex",
    "if",
    "ifnull",
    "iif",
    "instr",
    "length",
    "like",
    "likelihood",
    "likely",
    "lower",
    "ltrim",
    "max",
    "min",
    "nullif",
    "octet_length",
    "printf",
    "quote",
    "random",
    "replace",
    "round",
    "rtrim",
    "sign",
    "substr",
    "substring",
    "trim",
    "typeof",
    "unhex",
    "unicode",
    "unlikely",
    "upper",
    // Aggregates and window functions.
    "avg",
    "count",
    "group_concat",
    "string_agg",
    "sum",
    "total",
    "row_number",
    "rank",
    "dense_rank",
    "percent_rank",
    "cume_dist",
    "ntile",
    "lag",
    "lead",
    "first_value",
    "last_value",
    "nth_value",
    // Dates and times.
    "date",
    "time",
    "datetime",
    "julianday",
    "strftime",
    "unixepoch",
    "timediff",
    // Mathematics.
    "acos",
    "acosh",
    "asin",
    "asinh",
    "atan",
    "atan2",
    "atanh",
    "ceil",
    "ceiling",
    "cos",
    "cosh",
    "degrees",
    "exp",
    "floor",
    "ln",
    "log",
    "log10",
    "log2",
    "mod",
    "pi",
    "pow",
    "power",
    "radians",
    "sin",
    "sinh",
    "sqrt",
    "tan",
    "tanh",
    "trunc",
    // JSON.
    "->",
    "->>",
    "json",
    "json_array",
    "json_array_length",
    "json_extract",
    "json_group_array",
    "json_group_object",
    "json_object",
    "json_quote",
    "json_type",
    "json_valid",
};

// The functions whose one call costs the length of their text times that of
// their pattern (the first two arguments). On a Reader they are replaced by
// a function that refuses a call over kMaxPairBytes and passes any other to
// the engine's own, on a scratch connection.
struct PairFunction {
  const char* name;
  int arguments;
  const char* call;  // the engine's own function, for the scratch connection
};
constexpr PairFunction kPairFunctions[] = {
    {"replace", 3, "SELECT replace(?1, ?2, ?3)"}, {"instr", 2, "SELECT instr(?1, ?2)"},
    {"trim", 2, "SELECT trim(?1, ?2)"},           {"ltrim", 2, "SELECT ltrim(?1, ?2)"},
    {"rtrim", 2, "SELECT rtrim(?1, ?2)"},
};

// One bounded function of a Reader: the prepared call of the engine's own
// function on the scratch connection, which it keeps open.
struct PairCall {
  const char* name;
  std::shared_ptr<Reader> builtins;
  Statement call;  // declared after builtins: finalized first

  void operator()(storage::sqlite::FunctionCall& c) {
    // A number is short as text.
    const int64_t text = c.TextBytes(0).value_or(32);
    const int64_t pattern = c.TextBytes(1).value_or(32);
    if (text * pattern > kMaxPairBytes) {
      return c.Fail(fmt::format(
          "{}: text and pattern too long together ({} × {} bytes; at most {} multiplied)", name,
          text, pattern, kMaxPairBytes));
    }
    c.ResultOf(call);
  }
};

// Puts the bounded functions in place of the engine's own on reader.
Error BoundPairFunctions(Reader& reader) {
  auto [opened, err] = Reader::OpenScratch();
  if (err) return err;
  std::shared_ptr<Reader> builtins = std::move(opened);
  builtins->SetLimit(Limit::kLength, kMaxValueBytes);
  for (const PairFunction& f : kPairFunctions) {
    auto [call, prepare_err] = builtins->Prepare(f.call);
    if (prepare_err) return prepare_err;
    // std::function copies what it holds: the call is shared.
    auto pair = std::make_shared<PairCall>(PairCall{f.name, builtins, std::move(call)});
    if (Error define_err = reader.Define(
            f.name, f.arguments, [pair](storage::sqlite::FunctionCall& c) { (*pair)(c); })) {
      return define_err;
    }
  }
  return {};
}

bool AllowedFunction(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kFunctions), std::end(kFunctions), lower) != std::end(kFunctions);
}

// What a statement of the interface may do: read, and nothing else.
bool Authorize(const storage::sqlite::Access& access) {
  using Kind = storage::sqlite::Access::Kind;
  switch (access.kind) {
    case Kind::kSelect:
    case Kind::kRead:
    case Kind::kRecursive:
      return true;
    case Kind::kFunction:
      return AllowedFunction(access.function);
    default:
      return false;
  }
}

}  // namespace

Result<std::unique_ptr<Reader>> OpenReader(const std::string& path) {
  auto [reader, err] = Reader::OpenReadOnly(path, kBusyTimeout);
  if (err) return {nullptr, err};
  for (const LimitValue& limit : kLimits) reader->SetLimit(limit.limit, limit.value);
  if (Error bound_err = BoundPairFunctions(*reader)) return {nullptr, bound_err};
  // The dashboard's aggregates read the choice tables whole: mapped pages
  // and a larger cache keep them from copying every page on each request.
  if (Error pragma_err = reader->Exec("PRAGMA query_only = 1; PRAGMA mmap_size = 1073741824; "
                                      "PRAGMA cache_size = -65536;")) {
    return {nullptr, pragma_err};
  }
  // The authorizer comes last: from here on even PRAGMA is refused.
  reader->SetAuthorizer(Authorize);
  return {std::move(reader), {}};
}

// --- Reading ---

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

Result<Statement> PrepareStatement(Reader& reader, std::string_view sql, std::string_view* rest) {
  Result<Statement> out = reader.Prepare(sql, rest);
  if (out.err) out.err = ExplainStop(reader, out.err);
  return out;
}

Result<Statement> PrepareQuery(Reader& reader, std::string_view sql) {
  reader.SetDeadline(kQueryBudget);
  return PrepareStatement(reader, sql);
}

Error ForEachRow(Reader& reader, std::string_view sql,
                 const std::function<void(const Statement&)>& row,
                 const std::vector<storage::Value>& params) {
  auto [stmt, err] = PrepareQuery(reader, sql);
  for (size_t i = 0; !err && i < params.size(); ++i) {
    err = stmt.Bind(static_cast<int>(i) + 1, params[i]);
  }
  while (!err) {
    auto [more, step_err] = stmt.Step();
    err = step_err;
    if (err || !more) break;
    row(stmt);
  }
  return err ? ExplainStop(reader, err) : Error();
}

Result<storage::Rows> ReadAll(Reader& reader, std::string_view sql,
                              const std::vector<storage::Value>& params) {
  storage::Rows rows;
  Error err = ForEachRow(
      reader, sql,
      [&](const Statement& stmt) {
        auto& values = rows.emplace_back();
        for (int c = 0; c < stmt.ColumnCount(); ++c) values.push_back(stmt.Column(c));
      },
      params);
  if (err) return {{}, err};
  return {std::move(rows), {}};
}

}  // namespace runsift::web
