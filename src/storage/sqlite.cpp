#include "storage/sqlite.hpp"

#include <fmt/core.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "spool/spool.hpp"

namespace runsift::storage::sqlite {
namespace {

// A wait for another program's lock is told once it has lasted this long.
constexpr auto kBusyNotice = std::chrono::seconds(1);

// The engine's message for a failed call; a lock it gave up waiting for is
// told apart by its code.
Error EngineError(sqlite3* db, int code, const char* message = nullptr) {
  if (message == nullptr) message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error((code & 0xff) == SQLITE_BUSY ? ErrorCode::kBusy : ErrorCode::kOther, message);
}

// A database file that opening has just created (it is empty) becomes
// readable by its owner alone; the engine then makes its -wal and -shm
// files with the same mode. The engine's own default is 0644 less the
// umask, which in a shared folder lets every local user read the runs.
// A file that holds data keeps the mode its owner gave it.
Error RestrictNewFile(sqlite3* db) {
#ifdef _WIN32
  (void)db;
  return {};
#else
  const char* file = sqlite3_db_filename(db, "main");
  struct stat info {};
  if (file == nullptr || *file == '\0' || ::stat(file, &info) != 0 || info.st_size != 0 ||
      (info.st_mode & 0077) == 0) {
    return {};
  }
  if (::chmod(file, info.st_mode & 0700) != 0) {
    return Error(std::string("cannot make ") + file + " private: " + std::strerror(errno));
  }
  return {};
#endif
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + '"';
}

// --- Statement ---

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql, std::string_view* rest) {
  Result<Statement> out;
  const char* tail = nullptr;
  int code =
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &out.value.stmt_, &tail);
  if (rest != nullptr) {
    *rest = tail != nullptr ? sql.substr(static_cast<size_t>(tail - sql.data())) : "";
  }
  if (code != SQLITE_OK) {
    out.err = EngineError(db, code);
    sqlite3_finalize(std::exchange(out.value.stmt_, nullptr));
  } else if (out.value.stmt_ == nullptr) {
    out.err = Error(ErrorCode::kEmptyStatement, "empty statement");
  }
  return out;
}

bool Statement::ReadOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

std::string Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

Error Statement::Check(int code) const {
  if (code == SQLITE_OK) return {};
  return EngineError(sqlite3_db_handle(stmt_), code);
}

int Statement::BindIntCode(int index, int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value);
}

int Statement::BindTextCode(int index, std::string_view text) {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

Error Statement::BindInt(int index, int64_t value) { return Check(BindIntCode(index, value)); }

Error Statement::BindText(int index, std::string_view text) {
  return Check(BindTextCode(index, text));
}

Error Statement::BindDouble(int index, double value) {
  return Check(sqlite3_bind_double(stmt_, index, value));
}

Error Statement::BindNull(int index) { return Check(sqlite3_bind_null(stmt_, index)); }

Error Statement::Bind(int index, const Value& value) {
  struct Binder {
    Statement& s;
    int i;
    Error operator()(std::monostate) const { return s.BindNull(i); }
    Error operator()(int64_t v) const { return s.BindInt(i, v); }
    Error operator()(double v) const { return s.BindDouble(i, v); }
    Error operator()(const std::string& v) const { return s.BindText(i, v); }
  };
  return std::visit(Binder{*this, index}, value);
}

Result<bool> Statement::Step() {
  int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return {true, {}};
  if (code == SQLITE_DONE) return {false, {}};
  return {false, EngineError(sqlite3_db_handle(stmt_), code)};
}

Error Statement::Run() {
  for (;;) {
    auto [row, err] = Step();
    if (err || !row) return err;
  }
}

void Statement::Reset() {
  // The code repeats the last step's result, which the caller has seen.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::Rewind() { sqlite3_reset(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

Value Statement::Column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return int64_t{sqlite3_column_int64(stmt_, index)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_NULL:
      return std::monostate{};
    default: {  // text and blobs come back as their bytes
      const void* bytes = sqlite3_column_blob(stmt_, index);
      int size = sqlite3_column_bytes(stmt_, index);
      if (bytes == nullptr) return std::string();
      return std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
    }
  }
}

// --- Connection ---

int Connection::OnBusy(void* self, int count) {
  auto* conn = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) {
    conn->busy_since_ = now;
    conn->busy_told_ = false;
  }
  if (conn->wait_.stop.stop_requested()) return 0;
  const auto waited = now - conn->busy_since_;
  if (waited >= conn->wait_.limit) return 0;
  if (waited >= kBusyNotice && !conn->busy_told_) {
    conn->busy_told_ = true;
    const char* file = sqlite3_db_filename(conn->db_, "main");
    spool::Warn("database is busy: {} is locked by another program; waiting\n",
                file != nullptr ? file : "");
  }
  // Short sleeps first, as the engine's own handler does, then a tenth of a
  // second, so that a stop is seen soon.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + count * 2, 100)));
  return 1;
}

Error ConfigureEngine() {
  static std::atomic<bool> configured{false};
  if (configured.load()) return {};
  const int code = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (code != SQLITE_OK) {
    return Error(std::string("the database engine was in use before its options were set (") +
                 sqlite3_errstr(code) + ")");
  }
  configured = true;
  return {};
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, BusyWait wait) {
  sqlite3* db = nullptr;
  // A connection serves one thread at a time (a pool lease), so the engine's
  // own lock around every call on it is left out.
  int code = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    Error err = EngineError(db, code);
    sqlite3_close(db);  // a handle comes back even when opening fails
    return {nullptr, err};
  }
  std::unique_ptr<Connection> conn(new Connection(db, std::move(wait)));
  if (Error err = RestrictNewFile(db)) return {nullptr, err};
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &Connection::OnBusy, conn.get());
  // Opening is lazy: the first statement reads the file, so a file that is
  // not a database fails here. The page size applies only to a file without
  // pages yet, so it comes before the journal mode, which writes the first.
  // A log that grew during a long scan is cut back to 64 MiB when it is
  // started anew.
  if (Error err = conn->Exec(
          fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                      "PRAGMA cache_size=-{}; PRAGMA journal_size_limit=67108864;",
                      kPageSize, kCacheKiB))) {
    return {nullptr, err};
  }
  auto [size, size_err] = conn->Cached("PRAGMA page_size;");
  if (size_err) return {nullptr, size_err};
  auto [row, step_err] = size->Step();
  if (row) {
    const Value bytes = size->Column(0);
    if (const auto* n = std::get_if<int64_t>(&bytes); n != nullptr && *n > 0) {
      conn->page_size_ = static_cast<int>(*n);
    }
  }
  size->Reset();
  if (step_err) return {nullptr, step_err};
  // Checkpoints every 32 MiB of log keep their syncs rare (the writer's
  // connection leaves them to a thread of their own).
  if (Error err =
          conn->Exec(fmt::format("PRAGMA wal_autocheckpoint={};", (32 << 20) / conn->page_size_))) {
    return {nullptr, err};
  }
  return {std::move(conn), {}};
}

Result<std::unique_ptr<Connection>> Connection::OpenToLook(const std::string& path, BusyWait wait) {
  sqlite3* db = nullptr;
  int code =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    Error err = EngineError(db, code);
    sqlite3_close(db);
    return {nullptr, err};
  }
  std::unique_ptr<Connection> conn(new Connection(db, std::move(wait)));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &Connection::OnBusy, conn.get());
  return {std::move(conn), {}};
}

Connection::~Connection() {
  if (db_ == nullptr) return;
  statements_.clear();
  sqlite3_close_v2(db_);
}

Error Connection::Exec(const std::string& script) {
  char* message = nullptr;
  int code = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  Error err = EngineError(nullptr, code, message);
  sqlite3_free(message);
  return err;
}

Result<Statement*> Connection::Cached(const std::string& sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) {
    return {&it->second, {}};
  }
  auto [stmt, err] = Statement::Prepare(db_, sql);
  if (err) return {nullptr, err};
  auto [it, inserted] = statements_.emplace(sql, std::move(stmt));
  return {&it->second, {}};
}

Error Connection::RunCached(const std::string& sql) {
  auto [stmt, err] = Cached(sql);
  if (err) return err;
  err = stmt->Run();
  stmt->Reset();
  return err;
}

bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::SetWalHook(std::function<void(int)> hook) {
  wal_hook_ = std::move(hook);
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int pages) {
        static_cast<Connection*>(self)->wal_hook_(pages);
        return SQLITE_OK;
      },
      this);
}

Error Connection::CheckpointPassive() {
  int code = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (code == SQLITE_OK || code == SQLITE_BUSY) return {};
  return EngineError(db_, code);
}

Error Connection::Close() {
  if (db_ == nullptr) return {};
  statements_.clear();
  int code = sqlite3_close(db_);
  if (code == SQLITE_OK) {
    db_ = nullptr;
    return {};
  }
  Error err = EngineError(db_, code);
  // Hand the handle to the engine to release once its last use ends.
  sqlite3_close_v2(std::exchange(db_, nullptr));
  return err;
}

}  // namespace runsift::storage::sqlite

// --- Readers of the file ---

namespace runsift::storage::sqlite {

bool Statement::ColumnIsNull(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int64_t Statement::ColumnInt(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string_view Statement::ColumnText(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

namespace {

// How many steps of a statement's program pass between two looks at the
// deadline.
constexpr int kProgressSteps = 1000;

// The engine's limit of each Limit, in the order of its values.
constexpr int kEngineLimits[] = {
    SQLITE_LIMIT_LENGTH,
    SQLITE_LIMIT_SQL_LENGTH,
    SQLITE_LIMIT_COLUMN,
    SQLITE_LIMIT_EXPR_DEPTH,
    SQLITE_LIMIT_COMPOUND_SELECT,
    SQLITE_LIMIT_ATTACHED,
    SQLITE_LIMIT_LIKE_PATTERN_LENGTH,
};
static_assert(std::size(kEngineLimits) == static_cast<size_t>(Limit::kLikePatternLength) + 1);

Access::Kind AccessKind(int action) {
  switch (action) {
    case SQLITE_SELECT:
      return Access::Kind::kSelect;
    case SQLITE_READ:
      return Access::Kind::kRead;
    case SQLITE_RECURSIVE:
      return Access::Kind::kRecursive;
    case SQLITE_FUNCTION:
      return Access::Kind::kFunction;
    default:
      return Access::Kind::kOther;
  }
}

using Function = std::function<void(FunctionCall&)>;

void CallFunction(sqlite3_context* context, int count, sqlite3_value** values) {
  FunctionCall call(context, count, values);
  (*static_cast<Function*>(sqlite3_user_data(context)))(call);
}

void DropFunction(void* function) { delete static_cast<Function*>(function); }

// Opens path with flags; the handle comes back closed on failure.
Result<sqlite3*> OpenHandle(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    Error err = EngineError(db, code);
    sqlite3_close(db);  // a handle comes back even when opening fails
    return {nullptr, err};
  }
  sqlite3_extended_result_codes(db, 1);
  return {db, {}};
}

}  // namespace

std::optional<int64_t> FunctionCall::TextBytes(int i) const {
  switch (sqlite3_value_type(values_[i])) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return sqlite3_value_bytes(values_[i]);
    default:
      return std::nullopt;
  }
}

void FunctionCall::Fail(std::string_view message) {
  sqlite3_result_error(context_, message.data(), static_cast<int>(message.size()));
}

void FunctionCall::ResultOf(Statement& stmt) {
  for (int i = 0; i < count_; ++i) sqlite3_bind_value(stmt.stmt_, i + 1, values_[i]);
  if (sqlite3_step(stmt.stmt_) == SQLITE_ROW) {
    sqlite3_result_value(context_, sqlite3_column_value(stmt.stmt_, 0));
  } else {
    sqlite3_result_error(context_, sqlite3_errmsg(sqlite3_db_handle(stmt.stmt_)), -1);
  }
  stmt.Reset();
}

Result<std::unique_ptr<Connection>> Connection::OpenReadOnly(
    const std::string& path, std::chrono::milliseconds busy_timeout) {
  auto [db, err] = OpenHandle(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (err) return {nullptr, err};
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  return {std::move(conn), {}};
}

Result<std::unique_ptr<Connection>> Connection::OpenScratch() {
  auto [db, err] = OpenHandle(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (err) return {nullptr, err};
  return {std::unique_ptr<Connection>(new Connection(db)), {}};
}

Result<Statement> Connection::Prepare(std::string_view sql, std::string_view* rest) {
  return Statement::Prepare(db_, sql, rest);
}

void Connection::SetLimit(Limit limit, int value) {
  sqlite3_limit(db_, kEngineLimits[static_cast<size_t>(limit)], value);
}

void Connection::SetAuthorizer(std::function<bool(const Access&)> allow) {
  authorizer_ = std::move(allow);
  sqlite3_set_authorizer(
      db_,
      [](void* self, int action, const char*, const char* function, const char*, const char*) {
        Access access{AccessKind(action), {}};
        if (access.kind == Access::Kind::kFunction && function != nullptr) {
          access.function = function;
        }
        return static_cast<Connection*>(self)->authorizer_(access) ? SQLITE_OK : SQLITE_DENY;
      },
      this);
}

Error Connection::Define(std::string_view name, int arguments,
                         std::function<void(FunctionCall&)> function) {
  // On failure the engine drops the function itself.
  int code = sqlite3_create_function_v2(
      db_, std::string(name).c_str(), arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
      new Function(std::move(function)), CallFunction, nullptr, nullptr, DropFunction);
  return code == SQLITE_OK ? Error() : EngineError(db_, code);
}

void Connection::SetDeadline(std::chrono::milliseconds budget) {
  SetDeadline(std::chrono::steady_clock::now() + budget);
}

void Connection::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  if (!progress_handler_) {
    progress_handler_ = true;
    sqlite3_progress_handler(db_, kProgressSteps, &Connection::OnProgress, this);
  }
  started_ = std::chrono::steady_clock::now();
  deadline_ = deadline;
  timed_out_ = false;
}

std::chrono::milliseconds Connection::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started_);
}

bool Connection::Expired() {
  if (std::chrono::steady_clock::now() < deadline_) return false;
  timed_out_ = true;
  return true;
}

int Connection::OnProgress(void* self) {
  auto* conn = static_cast<Connection*>(self);
  if (std::chrono::steady_clock::now() < conn->deadline_) return 0;
  conn->timed_out_ = true;
  return 1;
}

std::string Connection::FileName() const {
  const char* file = sqlite3_db_filename(db_, "main");
  return file != nullptr ? file : "";
}

}  // namespace runsift::storage::sqlite
