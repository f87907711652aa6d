// The database file of the statistics: where it lies, how it is started and
// closed, its tables and the insert path.
//
// Storage initialisation (DeclareOptions) runs at start-up, before the command
// line is read: it resolves the default path in the per-user cache folder and
// declares --reindex, --headless and --database. Open then opens the file and
// creates one table per record kind, and returns the Database, which the
// entry owns and lends to the scan and the interface: SaveNow and StoreRun
// insert rows, Query reads, Close (or its end) closes the file.
//
// Thread-safety: DeclareOptions, Open and Close run on one thread (the main
// thread), Open before any other thread touches the database. SaveNow,
// StoreRun, Flush, DeleteRun, EnsureIndexes and Query may be called from any
// thread while the Database lives; after Close they return ErrClosed. Every
// change to the file is made by one writer thread (storage/writer.hpp), in
// the order the calls reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "stats/db.hpp"

namespace runsift::options {
class OptionSet;
}
namespace runsift::platform {
class OwnerLock;
}

namespace runsift::storage {

class Pool;
class TableRegistry;
class Writer;

// Name of the database driver: selects SQLite, ends the default file name
// and is shown in the opening line.
inline constexpr std::string_view driver = "sqlite3";

// The default database path, empty when it could not be resolved, and the
// error met resolving it.
inline std::string Cache;
inline Error CacheErr;

// The engine's refusal of its process-wide options (sqlite::ConfigureEngine)
// at storage initialisation: set only when something used the engine
// earlier in the process, a fault of the program.
inline Error EngineErr;

// Option values: the command line's storage for the storage's options (the
// option set writes them, options.hpp). Nothing of the storage reads them
// but Settings::FromOptions.
inline bool Reset = true;      // --reindex: remove the database file at start
inline bool Headless = false;  // --headless: do not open the interface
inline std::string Db;         // --database: the database path in use

// Sets the engine's process-wide options before anything uses it (keeping
// a refusal in EngineErr), resolves Cache (creating its folder) and declares
// the storage options.
void DeclareOptions(options::OptionSet& set);

// What a database is opened with.
struct Settings {
  std::string db;       // the database path (a SQLite URI name is allowed)
  bool reindex = true;  // empty the file at the start
  std::string cache;    // the default path, empty when it could not be resolved
  Error cache_err;      // the error met resolving it
  // How long the start and the connections after it wait for another
  // program's lock on the file, and the stop that ends such a wait at once
  // (the process's).
  std::chrono::milliseconds busy_limit = std::chrono::minutes(1);
  std::stop_token stop;

  // The values of the command line (--database, --reindex and the default
  // path), with stop.
  static Settings FromOptions(std::stop_token stop);
};

class Database;

// Starts a database: without a database path, returns settings.cache_err
// before anything else. Takes the database file's owner lock (the file
// "<db>-lock" beside it): while another process holds it, returns "database
// <file> is in use by another copy of runsift (process <pid>)" having
// touched nothing. A file that runsift did not make (it is no SQLite
// database, or carries another program's mark, or lacks the tables every
// version of runsift made) is refused, untouched, with "database <file> was
// not made by runsift (<why>): leaving it as it is; name another file with
// --database"; an empty file is used. When settings.reindex is set, refuses
// a file that another program has open or locked, else empties the file in
// place (a program that opened it but has not read it yet then sees the
// empty database; a damaged file is removed with its "-wal", "-shm" and
// "-journal" side files). Tables of an earlier version get the columns this
// one added, filled with what they mean for the old rows; tables that lack
// any other column are refused before anything is written. A wait for
// another program's lock that outlasts the busy timeout, or is ended by a
// stop request, fails with "database <file> stayed locked by another
// program: database is locked". Opens settings.db and creates the tables of
// types (empty records of each kind, in order) where they do not exist,
// leaving existing tables as they are. Returns the database, or the first
// error (the engine's own for opening and creation) and none: a failed
// start leaves nothing open and lets go of the lock.
Result<std::unique_ptr<Database>> Open(const Settings& settings, std::span<const stats::Row> types);

// The rows of one whole run, handed over to StoreRun: the parts are stored
// in order, then the summary, which is also the source of the columns that
// the rows of the parts repeat from it (its RunId among them).
struct RunRows : stats::RunParts {
  // Stored runs this one takes the place of (itself, when it may be stored
  // already; an earlier version of the same game run): their rows are
  // removed first, in the transaction that stores this run.
  std::vector<std::string> replaces;
  // Called once on the writer thread: with no error once the commit that
  // holds the run has ended well (the run is in the file), or with the
  // failure and what it hit, a part's name, "run summary", "replace" or
  // "commit" (nothing
  // of the run is then stored). A run whose commit Close could not make is
  // told ErrClosed.
  std::function<void(const Error& err, std::string_view what)> done;
};

// An index that readers of the file want.
struct Index {
  std::string_view name;     // "_web_CardChoice_Run"
  std::string_view table;    // "CardChoice"
  std::string_view columns;  // as SQL lists them: "RunId, Act"
};

// What the Database's SaveNow, StoreRun, DeleteRun and Query return once it
// is closed. Its code is ErrorCode::kClosed: callers compare
// that, since wrapping changes the message.
extern const Error ErrClosed;

// One result value of a query.
using Value = std::variant<std::monostate, int64_t, double, std::string>;
using Rows = std::vector<std::vector<Value>>;

// The open database: owns its owner lock, its connections, the one writer
// (its thread and the checkpointer's) and the catalogues that the scan has
// met, from Open to Close. A closed Database answers every call with
// ErrClosed until its end.
class Database {
 public:
  // Closes it (Close), unless it was closed before.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Inserts rows, in list order, in one transaction, and returns once they are
  // committed. When a row fails, the rows before it are stored, that row and
  // those after it are not, and the engine's error is returned (a violated key
  // reads "UNIQUE constraint failed: Act.Key"). An empty list writes nothing
  // and succeeds. After Close it writes nothing and returns
  // ErrClosed. Rows of a kind whose table repeats columns of the run's summary
  // (all but the catalogues and RunStat) need the overload with their run;
  // here they fail with "<table> rows need their run".
  Error SaveNow(std::span<const stats::Row> rows);

  // SaveNow for rows of one run: the columns they repeat from the run's summary
  // take run's values. The summary itself is not stored.
  Error SaveNow(const stats::RunStat& run, std::span<const stats::Row> rows);

  // Hands a run's rows to the writer and returns: the writer stores the run
  // whole (the runs it replaces removed first, as DeleteRun), the summary last, in a transaction
  // that many runs share, and tells its outcome through done. Waits only while
  // the writer's queue is full. A run accepted here is stored by Close at the
  // latest. Returns ErrClosed after Close (the run is then not
  // told anything).
  Error StoreRun(RunRows run);

  // Returns once the runs handed over before it are committed, with the
  // commit's error; call when no more runs follow. ErrClosed after Close.
  Error Flush();

  // The first failure that lost a run handed over with StoreRun since Open: a
  // part, its replacement or its commit, as "during <what>: <cause>"
  // ("during card choice: UNIQUE constraint failed: ..."); none while every
  // run was stored or waits for its commit. The storage only keeps it: the
  // caller decides what it means. A failed commit of Close is not one (Close
  // returns it).
  Error Failure();

  // Removes every row of the run run_id (the tables with a RunId column) and
  // commits, so that a run indexed before can be stored anew. After Close it
  // removes nothing and returns ErrClosed.
  Error DeleteRun(std::string_view run_id);

  // Has the writer create each index of make that is missing and drop each
  // index named in drop, in one transaction, and returns once it is
  // committed, with the engine's first error. An index slows every insert
  // into its table: make them once the runs are stored (after Flush). After
  // Close it changes nothing and returns ErrClosed.
  Error EnsureIndexes(std::span<const Index> make, std::span<const std::string_view> drop = {});

  // Runs one read statement with positional parameters (the first statement
  // of sql) and returns its rows; text and blobs come back as strings. Takes no
  // lock of the program's own and never waits for the writer. Returns
  // ErrClosed after Close.
  Result<Rows> Query(std::string_view sql, std::span<const Value> params = {});

  // Refuses new inserts (they get ErrClosed), lets the writer store and commit
  // every run it accepted, then closes the database. Lets go of the database's
  // owner lock (removing its lock file). Does nothing once closed. When
  // that last commit fails, returns "during commit: <cause>"; no run told it
  // was stored is lost then (runs are told after their commit, and the runs
  // of the failed one hear ErrClosed). Any other failure to close is
  // returned as it is.
  Error CloseAndReport();

  // CloseAndReport, with its failure written as a warning.
  void Close();

  // The act keys and game builds stored or handed over since the start, so
  // that each catalogue row is offered once.
  stats::Catalogues& catalogues() { return catalogues_; }

  // The database path it was opened with (Settings::db).
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Database>> Open(const Settings& settings,
                                                std::span<const stats::Row> types);
  explicit Database(std::string path);
  Error Start(const Settings& settings, std::span<const stats::Row> types);
  // Stops the writer (committing what it accepted) and closes the handle.
  // Returns the writer's last commit error, then what closing reported.
  std::pair<Error, Error> Shutdown();

  const std::string path_;
  // The lock file that makes this process the database's one owner, from
  // Open to Close.
  std::unique_ptr<platform::OwnerLock> owner_;
  // The storage's own connections: the views, the queries, the writer's.
  std::unique_ptr<Pool> conn_;
  // The table registry: filled by Start before the writer starts, read by
  // the writer thread while it runs.
  std::unique_ptr<TableRegistry> dbmap_;
  // The one writer (storage/writer.hpp): every insert and removal goes
  // through it.
  std::unique_ptr<Writer> writer_;
  stats::Catalogues catalogues_;
};

}  // namespace runsift::storage
