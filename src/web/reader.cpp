#include "web/reader.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace runsift::web {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// How many virtual-machine steps pass between two looks at the clock.
constexpr int kProgressSteps = 1000;
constexpr size_t kMaxIdle = 8;

// The engine's own bounds on what one statement may build. Stored values
// are short names and numbers; a longer string or blob (zeroblob(1e9),
// group_concat over every row) fails with "string or blob too big" before
// it takes the memory.
struct Limit {
  int id;
  int value;
};
constexpr Limit kLimits[] = {
    {SQLITE_LIMIT_LENGTH, kMaxValueBytes},
    {SQLITE_LIMIT_SQL_LENGTH, 100'000},
    {SQLITE_LIMIT_COLUMN, 100},
    {SQLITE_LIMIT_EXPR_DEPTH, 200},
    {SQLITE_LIMIT_COMPOUND_SELECT, 50},
    {SQLITE_LIMIT_ATTACHED, 0},
    // LIKE and GLOB compare a pattern against the text at every position,
    // inside one call that the deadline cannot interrupt: a 40,000-byte
    // pattern against a text of the longest length ran over a minute. At
    // kMaxLikePattern the worst call takes about a fifth of a second.
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePattern},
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
// the engine's own, on a private connection.
struct PairFunction {
  const char* name;
  int arguments;
  const char* call;  // the engine's own function, for the private connection
};
constexpr PairFunction kPairFunctions[] = {
    {"replace", 3, "SELECT replace(?1, ?2, ?3)"}, {"instr", 2, "SELECT instr(?1, ?2)"},
    {"trim", 2, "SELECT trim(?1, ?2)"},           {"ltrim", 2, "SELECT ltrim(?1, ?2)"},
    {"rtrim", 2, "SELECT rtrim(?1, ?2)"},
};

// The bytes a value takes as text or blob; a number is short.
int64_t ValueBytes(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return sqlite3_value_bytes(value);
    default:
      return 32;
  }
}

// One bounded function of a Reader: its name and the prepared call of the
// engine's own function on the private connection, finalized with it.
struct PairCall {
  const char* name;
  sqlite3_stmt* call;
};

void DropPairCall(void* data) {
  auto* pair = static_cast<PairCall*>(data);
  sqlite3_finalize(pair->call);
  delete pair;
}

void BoundedPairCall(sqlite3_context* context, int count, sqlite3_value** values) {
  const auto* pair = static_cast<const PairCall*>(sqlite3_user_data(context));
  const int64_t text = ValueBytes(values[0]);
  const int64_t pattern = ValueBytes(values[1]);
  if (text * pattern > kMaxPairBytes) {
    const std::string message =
        fmt::format("{}: text and pattern too long together ({} × {} bytes; at most {} multiplied)",
                    pair->name, text, pattern, kMaxPairBytes);
    sqlite3_result_error(context, message.c_str(), -1);
    return;
  }
  sqlite3_stmt* call = pair->call;
  for (int i = 0; i < count; ++i) sqlite3_bind_value(call, i + 1, values[i]);
  if (sqlite3_step(call) == SQLITE_ROW) {
    sqlite3_result_value(context, sqlite3_column_value(call, 0));
  } else {
    sqlite3_result_error(context, sqlite3_errmsg(sqlite3_db_handle(call)), -1);
  }
  sqlite3_reset(call);
  sqlite3_clear_bindings(call);
}

// Opens the private connection and puts the bounded functions in place of
// the engine's own on db. The calls are finalized when db closes; the
// private connection must close after it.
Result<sqlite3*> BoundPairFunctions(sqlite3* db) {
  sqlite3* builtins = nullptr;
  if (sqlite3_open_v2(":memory:", &builtins, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    Error err(builtins != nullptr ? sqlite3_errmsg(builtins) : "out of memory");
    sqlite3_close(builtins);
    return {nullptr, err};
  }
  sqlite3_limit(builtins, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  for (const PairFunction& f : kPairFunctions) {
    sqlite3_stmt* call = nullptr;
    if (sqlite3_prepare_v3(builtins, f.call, -1, SQLITE_PREPARE_PERSISTENT, &call, nullptr) !=
        SQLITE_OK) {
      Error err(sqlite3_errmsg(builtins));
      sqlite3_close_v2(builtins);
      return {nullptr, err};
    }
    // On failure the engine calls DropPairCall itself.
    if (sqlite3_create_function_v2(db, f.name, f.arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   new PairCall{f.name, call}, BoundedPairCall, nullptr, nullptr,
                                   DropPairCall) != SQLITE_OK) {
      Error err(sqlite3_errmsg(db));
      sqlite3_close_v2(builtins);
      return {nullptr, err};
    }
  }
  return {builtins, {}};
}

bool AllowedFunction(const char* name) {
  if (name == nullptr) return false;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kFunctions), std::end(kFunctions), lower) != std::end(kFunctions);
}

// What a statement of the interface may do: read, and nothing else.
int Authorize(void*, int action, const char*, const char* function, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return AllowedFunction(function) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

}  // namespace

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<Reader> reader(new Reader(db));  // closes db on every way out
  if (code != SQLITE_OK) {
    return {nullptr, Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code))};
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  for (const Limit& limit : kLimits) sqlite3_limit(db, limit.id, limit.value);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  auto [builtins, builtins_err] = BoundPairFunctions(db);
  if (builtins_err) return {nullptr, builtins_err};
  reader->builtins_ = builtins;
  char* message = nullptr;
  // The dashboard's aggregates read the choice tables whole: mapped pages
  // and a larger cache keep them from copying every page on each request.
  code = sqlite3_exec(db,
                      "PRAGMA query_only = 1; PRAGMA mmap_size = 1073741824; "
                      "PRAGMA cache_size = -65536;",
                      nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    Error err(message != nullptr ? message : sqlite3_errstr(code));
    sqlite3_free(message);
    return {nullptr, err};
  }
  // The authorizer comes last: from here on even PRAGMA is refused.
  sqlite3_set_authorizer(db, Authorize, nullptr);
  sqlite3_progress_handler(db, kProgressSteps, &Reader::OnProgress, reader.get());
  return {std::move(reader), {}};
}

Reader::~Reader() {
  sqlite3_close_v2(db_);  // finalizes the calls of the bounded functions
  sqlite3_close_v2(builtins_);
}

void Reader::SetDeadline(std::chrono::milliseconds budget) {
  SetDeadline(std::chrono::steady_clock::now() + budget);
}

void Reader::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  started_ = std::chrono::steady_clock::now();
  deadline_ = deadline;
  timed_out_ = false;
}

std::chrono::milliseconds Reader::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started_);
}

bool Reader::Expired() {
  if (std::chrono::steady_clock::now() < deadline_) return false;
  timed_out_ = true;
  return true;
}

int Reader::OnProgress(void* self) {
  auto* reader = static_cast<Reader*>(self);
  if (std::chrono::steady_clock::now() < reader->deadline_) return 0;
  reader->timed_out_ = true;
  return 1;
}

Result<std::shared_ptr<Reader>> ReaderPool::Acquire() {
  std::unique_ptr<Reader> reader;
  {
    platform::MutexLock guard(mutex_);
    if (!idle_.empty()) {
      reader = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (reader == nullptr) {
    auto [opened, err] = Reader::Open(path_);
    if (err) return {nullptr, err};
    reader = std::move(opened);
  }
  return {std::shared_ptr<Reader>(reader.release(),
                                  [this](Reader* r) { Release(std::unique_ptr<Reader>(r)); }),
          {}};
}

void ReaderPool::Release(std::unique_ptr<Reader> reader) {
  {
    platform::MutexLock guard(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(reader));
      return;
    }
  }
  // Beyond that many idle readers, this one closes here, outside the lock.
}

}  // namespace runsift::web
