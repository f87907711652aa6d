// A thin RAII layer over the SQLite C interface: the connection of storage's
// writer, and storage's public interface for readers of the file. A layer
// above that reads the database (the dashboard) opens its connections with
// Connection::OpenReadOnly, sets what its statements may do (SetLimit,
// SetAuthorizer, SetDeadline, Define) and reads through Statement; it never
// holds a handle of the engine's own.
//
// Connection owns one sqlite3 handle and a cache of its prepared statements;
// Statement owns one prepared statement that is bound, stepped and reset
// again and again. Every failure comes back as an Error carrying the
// engine's message (sqlite3_errmsg), for example
// "UNIQUE constraint failed: Act.Key" or "unable to open database file".
//
// Thread-safety: a Connection and its statements are used by one thread at a
// time; the pool (pool.hpp) hands a connection to one user at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/storage.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace runsift::storage::sqlite {

class FunctionCall;

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepares the first statement of sql. An error leaves the result empty.
  // rest, when given, receives the text after that first statement.
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql,
                                   std::string_view* rest = nullptr);

  // Binds the parameter at 1-based index.
  Error BindInt(int index, int64_t value);
  // The text is not copied: it must stay valid until the statement has been
  // stepped for the last time with this binding (reset or rebound).
  Error BindText(int index, std::string_view text);
  Error BindDouble(int index, double value);
  Error BindNull(int index);
  Error Bind(int index, const Value& value);

  // The same bindings without an Error each: they return the engine's
  // result code (0 when bound), for a caller that binds a whole row and
  // checks once at its end with Checked.
  int BindIntCode(int index, int64_t value);
  int BindTextCode(int index, std::string_view text);
  // The Error of a result code of this statement; none for 0.
  Error Checked(int code) const { return Check(code); }

  // Steps once: true when a row is ready to be read, false when done.
  Result<bool> Step();
  // Steps to the end, for a statement that returns no rows.
  Error Run();
  // Makes the statement ready to run again and clears its bindings. Must be
  // called after use, so that a read does not keep its snapshot open.
  void Reset();
  // Makes the statement ready to run again but keeps its bindings, for a
  // caller that binds every parameter before each run.
  void Rewind();

  // True when the statement cannot change the database.
  bool ReadOnly() const;
  int ColumnCount() const;
  std::string ColumnName(int index) const;
  Value Column(int index) const;
  // The column without a copy, for readers of many rows: NULL or not, as a
  // whole number (0 for NULL), and as text, valid until the next step or
  // reset (empty for NULL).
  bool ColumnIsNull(int index) const;
  int64_t ColumnInt(int index) const;
  std::string_view ColumnText(int index) const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class FunctionCall;
  Error Check(int code) const;

  sqlite3_stmt* stmt_ = nullptr;
};

// name as an SQL identifier: in double quotes, each double quote doubled, so
// that no name can end the identifier early.
std::string QuoteIdentifier(std::string_view name);

// Sets the engine's process-wide options: memory statistics off, so that its
// allocations take no process-wide lock. The engine takes them only before
// its first use in the process (any open, even of another file), while no
// other thread uses it: otherwise it refuses, and this returns "the database
// engine was in use before its options were set (<engine's reason>)". A
// call after one that succeeded succeeds at once.
Error ConfigureEngine();

// The page size of a database file this program creates, in bytes. A run's
// rows go in together, so larger pages mean fewer pages written to the log
// per row and fewer copied back by each checkpoint (the engine's default is
// 4 KiB). A file of another page size keeps its own.
inline constexpr int kPageSize = 16384;
// The page cache of a connection, in KiB, unless it sets its own.
inline constexpr int kCacheKiB = 16 * 1024;

// How a statement waits for a lock that another connection holds: until
// limit has passed, when it fails with "database is locked", or until stop
// is requested, when it fails at once.
struct BusyWait {
  std::stop_token stop;
  std::chrono::milliseconds limit = std::chrono::minutes(1);
};

// A bound on what one statement of a connection may build or hold
// (Connection::SetLimit).
enum class Limit {
  kLength,             // bytes of a string or blob
  kSqlLength,          // bytes of a statement's text
  kColumns,            // columns of a result, or of an index or ORDER BY
  kExpressionDepth,    // depth of an expression's tree
  kCompoundSelect,     // terms of a compound SELECT
  kAttached,           // attached databases
  kLikePatternLength,  // bytes of a LIKE or GLOB pattern
};

// What a statement being prepared asks to do, as Connection::SetAuthorizer
// sees it.
struct Access {
  enum class Kind { kSelect, kRead, kRecursive, kFunction, kOther };
  Kind kind = Kind::kOther;
  std::string_view function;  // kFunction: the function's name, as written
};

// One call of a function defined with Connection::Define: its arguments as
// the engine holds them, and its result.
class FunctionCall {
 public:
  FunctionCall(sqlite3_context* context, int count, sqlite3_value** values)
      : context_(context), count_(count), values_(values) {}

  int count() const { return count_; }
  // The bytes of argument i when it is text or a blob; none for a number or
  // NULL.
  std::optional<int64_t> TextBytes(int i) const;
  // Fails the call, and the statement that made it, with message.
  void Fail(std::string_view message);
  // Results in what stmt answers: its parameters bound to the arguments, in
  // order, as the engine holds them (a blob stays a blob), stepped once, the
  // first column of its row; its failure fails the call. stmt is reset.
  void ResultOf(Statement& stmt);

 private:
  sqlite3_context* context_;
  int count_;
  sqlite3_value** values_;
};

class Connection {
 public:
  // Opens path read-write, creating it when missing, with URI names allowed;
  // sets the busy timeout, WAL journalling and NORMAL syncing; a new file
  // gets pages of kPageSize. A statement
  // that has waited a second for another program's lock says so once, in
  // the warning "database is busy: <file> is locked by another program;
  // waiting"; the wait ends as wait says, failing the statement. A file it creates (and
  // so its -wal and -shm files) is readable and writable by its owner alone
  // (0600 under the usual umask).
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, BusyWait wait = {});

  // Opens the existing file at path (a plain path) read-only, with the busy
  // handler of Open and nothing else set: a look at a file that may not be
  // this program's, which neither creates nor changes anything.
  static Result<std::unique_ptr<Connection>> OpenToLook(const std::string& path,
                                                        BusyWait wait = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a script of statements without parameters; stops at the first
  // failing statement and returns its error.
  Error Exec(const std::string& script);

  // The statement for sql, prepared at its first use on this connection and
  // kept until the connection closes. The pointer stays valid as long as
  // the connection lives. Callers Reset it after use.
  Result<Statement*> Cached(const std::string& sql);

  // Runs a statement without parameters through the cache; for the
  // statements that run again and again, such as BEGIN and COMMIT.
  Error RunCached(const std::string& sql);

  // True while a transaction begun with BEGIN is open.
  bool InTransaction() const;

  // Calls hook with the number of pages in the write-ahead log after each
  // commit of this connection. The engine then no longer checkpoints on this
  // connection's commits: the hook decides when the log is copied back.
  void SetWalHook(std::function<void(int pages)> hook);

  // Copies as much of the write-ahead log into the database file as it can
  // without waiting for other connections.
  Error CheckpointPassive();

  // Finalizes the cached statements and closes the handle; reports the
  // engine's error if it refuses. The connection is unusable afterwards.
  Error Close();

  sqlite3* handle() const { return db_; }

  // The page size of the open database in bytes, read when it was opened.
  int page_size() const { return page_size_; }

  // --- Readers of the file ---

  // Opens the existing database at path (a file name or a "file:" URI)
  // read-only, for a reader of the file: extensions cannot be loaded, the
  // schema cannot make statements call functions or change the file
  // (defensive, untrusted schema), and a statement waits up to busy_timeout
  // for a lock before it fails with "database is locked".
  static Result<std::unique_ptr<Connection>> OpenReadOnly(const std::string& path,
                                                          std::chrono::milliseconds busy_timeout);

  // Opens a private database in memory: a scratch connection that holds no
  // data of the file, for instance to run the engine's own functions.
  static Result<std::unique_ptr<Connection>> OpenScratch();

  // Prepares the first statement of sql on this connection (Statement::Prepare).
  Result<Statement> Prepare(std::string_view sql, std::string_view* rest = nullptr);

  // Sets the bound limit to value for the statements prepared from now on.
  void SetLimit(Limit limit, int value);

  // Statements prepared from now on may do only what allow allows: an action
  // refused makes preparing the statement fail with "not authorized". Set
  // it last: PRAGMA and every other statement ask it too.
  void SetAuthorizer(std::function<bool(const Access&)> allow);

  // Defines the function name of arguments arguments (one of the engine's
  // own of that name and count is hidden by it). Its result depends on its
  // arguments alone. Returns the engine's error.
  Error Define(std::string_view name, int arguments, std::function<void(FunctionCall&)> function);

  // Statements run from now on are interrupted once the deadline has
  // passed (the engine looks every thousand steps of its program); the step
  // that is interrupted fails with the engine's "interrupted".
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  void SetDeadline(std::chrono::milliseconds budget);
  // True once the deadline has passed; the connection then counts as timed
  // out, for work done between statements (encoding an answer).
  bool Expired();
  // The time since the deadline was last set.
  std::chrono::milliseconds Elapsed() const;
  // True when the last interruption came from the deadline.
  bool timed_out() const { return timed_out_; }

  // The file of the main database, empty for one in memory.
  std::string FileName() const;

 private:
  static int OnProgress(void* self);

  explicit Connection(sqlite3* db, BusyWait wait = {}) : db_(db), wait_(std::move(wait)) {}

  static int OnBusy(void* self, int count);

  sqlite3* db_ = nullptr;
  const BusyWait wait_;  // how OnBusy waits
  std::map<std::string, Statement, std::less<>> statements_;
  std::chrono::steady_clock::time_point busy_since_;
  bool busy_told_ = false;
  int page_size_ = 4096;
  std::function<void(int)> wal_hook_;
  std::function<bool(const Access&)> authorizer_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timed_out_ = false;
  bool progress_handler_ = false;
};

}  // namespace runsift::storage::sqlite
