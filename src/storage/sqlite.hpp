// A thin RAII layer over the SQLite C interface, internal to storage.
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
#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/storage.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace runsift::storage::sqlite {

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

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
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

// How long a statement waits for a lock that another connection holds
// before it fails with "database is locked": one minute. Tests shorten it.
void SetBusyTimeout(std::chrono::milliseconds timeout);

class Connection {
 public:
  // Opens path read-write, creating it when missing, with URI names allowed;
  // sets the busy timeout, WAL journalling and NORMAL syncing; a new file
  // gets pages of kPageSize. A statement
  // that has waited a second for another program's lock says so once, in
  // the warning "database is busy: <file> is locked by another program;
  // waiting"; a stop request (platform::StopRequested) ends the wait at
  // once, failing the statement as the timeout would. A file it creates (and
  // so its -wal and -shm files) is readable and writable by its owner alone
  // (0600 under the usual umask).
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);

  // Opens the existing file at path (a plain path) read-only, with the busy
  // handler of Open and nothing else set: a look at a file that may not be
  // this program's, which neither creates nor changes anything.
  static Result<std::unique_ptr<Connection>> OpenToLook(const std::string& path);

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

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  static int OnBusy(void* self, int count);

  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> statements_;
  std::chrono::steady_clock::time_point busy_since_;
  bool busy_told_ = false;
  int page_size_ = 4096;
  std::function<void(int)> wal_hook_;
};

}  // namespace runsift::storage::sqlite
