#include "storage/storage.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "options.hpp"
#include "platform/cache_dir.hpp"
#include "platform/owner_lock.hpp"
#include "platform/sync.hpp"
#include "spool/spool.hpp"
#include "storage/checkpointer.hpp"
#include "storage/paths.hpp"
#include "storage/pool.hpp"
#include "storage/table_map.hpp"
#include "storage/views.hpp"

namespace runsift::storage {

const Error ErrClosed(ErrorCode::kClosed, "storage closed");

Pool conn;

// The insert lock: one insert call at a time in the whole process. It also
// orders Init and Close against the inserts.
platform::Mutex lock("storage.insert");

namespace {
namespace fs = std::filesystem;

// Rows of open runs wait for their commit until this many are pending or
// the transaction is this old; then new runs wait until it has committed.
constexpr size_t kCommitRows = 50'000;
constexpr auto kCommitAge = std::chrono::milliseconds(500);
// The log is copied back into the file once it holds this many pages, and
// started anew once it holds this many more (64 MiB of 4 KiB pages, the size
// it is then cut back to).
constexpr int kCheckpointPages = 4096;
constexpr int kRestartPages = 16384;
// How long Close lets open runs finish before it drops their rows.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// The writer: one connection, and the transaction that the inserts of all
// open runs share.
struct Writer {
  Lease lease;
  // The insert statement of each row kind on lease, once prepared.
  std::array<sqlite::Statement*, std::variant_size_v<stats::Row>> inserts{};
  int open_runs = 0;
  int log_pages = 0;  // in the write-ahead log after the last commit
  int restart_at = kRestartPages;  // log size at which it is started anew
  size_t pending_rows = 0;  // rows written in the open transaction
  bool commit_due = false;  // no run may open until the transaction commits
  bool partial = false;     // the transaction holds part of a run's rows
  std::chrono::steady_clock::time_point began;
};

// The lock file that makes this process the database's one owner, from
// Init to Close. Only the main thread starts and closes the storage.
std::unique_ptr<platform::OwnerLock> owner;

// State below is protected by lock.
TableRegistry dbmap GUARDED_BY(lock);
bool started GUARDED_BY(lock) = false;  // from a successful Init to Close
Writer writer GUARDED_BY(lock);
Checkpointer checkpointer GUARDED_BY(lock){conn};
// Signalled when a run ends or a transaction commits.
platform::CondVar writer_changed(&lock);

// A run handed over by StoreRun, with the thread that handed it over.
struct Handed {
  std::thread::id owner;
  RunRows run;
};

// Runs handed over by StoreRun, waiting for a holder of the insert lock to
// store them, and stored runs waiting for their owner to free them: the
// allocator keeps an arena per thread, and blocks freed by another thread pile
// up in the owner's arena until its next large allocation sweeps them. Taken
// on its own or under the insert lock, never the other way.
platform::Mutex handover_mutex("storage.handover");
bool accepting GUARDED_BY(handover_mutex) = false;  // from a successful Init to Close
std::vector<Handed> waiting GUARDED_BY(handover_mutex);
std::vector<Handed> spent GUARDED_BY(handover_mutex);
// Past this many waiting runs, StoreRun waits for the insert lock and stores
// them itself, so that memory stays flat when writing is the slower part (as
// while the writer waits for a copy of the log). A run's rows are some 25 KB;
// 16 keep the workers busy, and a deeper queue only adds to the peak.
constexpr size_t kMaxWaitingRuns = 16;

// What became of a handed-over run, told once the insert lock is let go.
struct Outcome {
  std::function<void(const Error&, std::string_view)> done;
  Error err;
  std::string_view what;
  Handed handed;  // to be freed by its owner
  uint64_t serial = 0;  // of the transaction that took the run's rows
};

// The runs whose owners were told they are stored, against the transaction
// that holds their rows: what a failed commit loses of what was reported.
// Owners are told under told_mutex. While Close makes its last commit they
// wait for its outcome: a run of that transaction is stored only if it
// commits. Taken under the insert lock or alone.
struct Told {
  uint64_t serial = 0;       // of the open transaction, one more per commit
  int64_t uncommitted = 0;   // told runs in the open transaction
  int64_t lost = 0;          // told runs the last commit failed to store
  bool closing = false;      // Close's last commit is under way
  bool close_failed = false;  // and it failed: its transaction is lost
  uint64_t close_serial = 0;  // the transaction of that last commit
};
platform::Mutex told_mutex("storage.told");
Told told GUARDED_BY(told_mutex);
platform::CondVar told_changed(&told_mutex);  // signalled when closing ends

// The writer's connection inside an open transaction.
Result<sqlite::Connection*> WriterTransaction() REQUIRES(lock) {
  if (!writer.lease) {
    auto [lease, err] = conn.Acquire();
    if (err) return {nullptr, err};
    writer.lease = std::move(lease);
    // Called inside the writer's commits, under the lock.
    writer.lease->SetWalHook([](int pages) NO_THREAD_SAFETY_ANALYSIS {
      if (pages < writer.log_pages) writer.restart_at = kRestartPages;  // started anew
      writer.log_pages = pages;
      if (pages >= kCheckpointPages) checkpointer.Request();
    });
  }
  sqlite::Connection& c = *writer.lease;
  if (!c.InTransaction()) {
    // The engine starts the log anew when a write begins on a log copied
    // whole. Past its cap, the writer waits for the copy under way so that
    // the log does not grow with everything a long scan writes.
    if (writer.log_pages >= writer.restart_at) {
      checkpointer.WaitIdle();
      writer.restart_at = writer.log_pages + kRestartPages;
    }
    if (Error err = c.RunCached("BEGIN IMMEDIATE")) return {nullptr, err};
    writer.pending_rows = 0;
    writer.began = std::chrono::steady_clock::now();
  }
  return {&c, {}};
}

// Commits the writer's transaction, if one is open. When it holds part of a
// run (a failed insert is being reported), the file is marked so that the
// next start that keeps it removes the rows of runs without a summary.
Error CommitWriter() REQUIRES(lock) {
  Error err;
  if (writer.lease && writer.lease->InTransaction()) {
    if (writer.partial) err = writer.lease->Exec("PRAGMA user_version = 1;");
    if (err.ok()) err = writer.lease->RunCached("COMMIT");
    if (err && writer.lease->InTransaction()) (void)writer.lease->RunCached("ROLLBACK");
  }
  {
    platform::MutexLock guard(told_mutex);
    ++told.serial;
    told.lost = err ? told.uncommitted : 0;
    told.uncommitted = 0;
  }
  writer.pending_rows = 0;
  writer.partial = false;
  writer.commit_due = false;
  writer_changed.SignalAll();
  return err;
}

// After a change: commits at once when no run is open (a call outside any
// run is a transaction of its own), else notes whether a commit is due.
Error AfterWrite() REQUIRES(lock) {
  if (writer.open_runs == 0) return CommitWriter();
  if (writer.pending_rows >= kCommitRows ||
      std::chrono::steady_clock::now() - writer.began >= kCommitAge) {
    writer.commit_due = true;
  }
  return {};
}

// Reports a failed change: what came before it is committed (so an open run
// may be stored in part, which the mark of CommitWriter repairs later).
Error AfterFailure(Error failure) REQUIRES(lock) {
  writer.partial = writer.open_runs > 0;
  (void)CommitWriter();
  return failure;
}

// Commits when no run is open and a commit is due.
Error CommitIfDue() REQUIRES(lock) {
  if (writer.open_runs > 0) return {};
  if (writer.commit_due || writer.pending_rows >= kCommitRows ||
      std::chrono::steady_clock::now() - writer.began >= kCommitAge) {
    return CommitWriter();
  }
  return {};
}

// Removes every row of the run from the tables that have a RunId column,
// in the writer's transaction.
Error DeleteRunRows(std::string_view run_id) REQUIRES(lock) {
  auto [c, err] = WriterTransaction();
  if (err) return err;
  for (const TableMap& table : dbmap.tables()) {
    if (!table.HasColumn("RunId")) continue;
    auto [stmt, prepare_err] =
        c->Cached(fmt::format(R"(delete from "{}" where "RunId" = ?;)", table.name));
    err = prepare_err;
    if (err.ok()) err = stmt->BindText(1, run_id);
    if (err.ok()) err = stmt->Run();
    if (stmt != nullptr) stmt->Reset();
    if (err) return AfterFailure(err);
  }
  return AfterWrite();
}

// Removes the rows of runs that have no summary: what a failed insert left
// of its run, after the file was marked.
Error RepairPartialRuns(sqlite::Connection& c) REQUIRES(lock) {
  auto [stmt, err] = c.Cached("PRAGMA user_version;");
  if (err) return err;
  auto [row, step_err] = stmt->Step();
  bool marked = row && std::get<int64_t>(stmt->Column(0)) != 0;
  stmt->Reset();
  if (step_err || !marked) return step_err;
  std::string script = "BEGIN IMMEDIATE;";
  for (const TableMap& table : dbmap.tables()) {
    if (table.name == stats::RunStat::kTable || !table.HasColumn("RunId")) continue;
    script += fmt::format(R"( delete from "{}" where "RunId" not in (select "RunId" from "RunStat");)",
                          table.name);
  }
  script += " PRAGMA user_version = 0; COMMIT;";
  return c.Exec(script);
}

// Runs the creation statements of all registered tables, in registration
// order; stops at the first failure.
Error CreateTables(sqlite::Connection& c) REQUIRES(lock) { return c.Exec(dbmap.CreationScript()); }

Error InsertRow(sqlite::Connection& c, const stats::Row& row) REQUIRES(lock) {
  const TableMap* table = dbmap.Find(row);
  if (table == nullptr) {
    return Error(std::visit(
        [](const auto& r) {
          return fmt::format("no table for {}", std::remove_cvref_t<decltype(r)>::kTable);
        },
        row));
  }
  sqlite::Statement*& stmt = writer.inserts[row.index()];
  if (stmt == nullptr) {
    auto [cached, err] = c.Cached(table->insert_sql);
    if (err) return err;
    stmt = cached;
  }
  // Every parameter is bound anew for each row.
  Error err = std::visit([table, stmt](const auto& r) { return BindRow(r, *table, *stmt); }, row);
  if (err.ok()) err = stmt->Run();
  stmt->Rewind();
  return err;
}

// Inserts rows into the writer's transaction, stopping at the first failure.
Error InsertRows(std::span<const stats::Row> rows) REQUIRES(lock) {
  auto [c, err] = WriterTransaction();
  if (err) return err;
  for (size_t done = 0; done < rows.size(); ++done) {
    if (Error row_err = InsertRow(*c, rows[done])) {
      if (!c->InTransaction()) {
        // Some failures (I/O, full disk, out of memory) make the engine roll
        // the whole transaction back; the rows before the failing one go in
        // again.
        if (done > 0) (void)InsertRows(rows.first(done));
      }
      return AfterFailure(row_err);
    }
    ++writer.pending_rows;
  }
  return AfterWrite();
}

// Stores one handed-over run whole: it counts as open until its last part
// is in, so no commit splits it.
Outcome WriteRun(RunRows& run) REQUIRES(lock) {
  if (!started) return {};  // dropped by a Close
  Outcome out;
  out.done = std::move(run.done);
  auto step = [&out](std::string_view what, Error err) {
    if (err && out.err.ok()) {
      out.err = std::move(err);
      out.what = what;
    }
  };
  ++writer.open_runs;
  if (run.replace) step("replace", DeleteRunRows(run.run_id));
  for (const RunRows::Part& part : run.parts) {
    if (out.err || part.rows.empty()) continue;
    step(part.name, InsertRows(part.rows));
  }
  --writer.open_runs;
  writer_changed.SignalAll();
  {
    platform::MutexLock guard(told_mutex);
    out.serial = told.serial;
  }
  step("commit", CommitIfDue());
  return out;
}

// Stores the waiting runs, and those handed over meanwhile, until none waits.
std::vector<Outcome> StoreWaitingRuns() REQUIRES(lock) {
  std::vector<Outcome> outcomes;
  for (;;) {
    std::vector<Handed> runs;
    {
      platform::MutexLock guard(handover_mutex);
      runs.swap(waiting);
    }
    if (runs.empty()) return outcomes;
    for (Handed& handed : runs) {
      outcomes.push_back(WriteRun(handed.run));
      outcomes.back().handed = std::move(handed);
    }
  }
}

// Tells each stored run's owner what became of it. While more runs follow,
// the runs of other threads are left for their owners to free.
void Report(std::vector<Outcome>& outcomes, bool more_follow) EXCLUDES(lock) {
  for (Outcome& out : outcomes) {
    if (!out.done) continue;
    platform::MutexLock guard(told_mutex);
    while (told.closing) told_changed.Wait(told_mutex);
    if (out.err.ok() && told.close_failed && out.serial == told.close_serial) {
      out.err = ErrClosed;
    }
    if (out.err.ok() && out.serial == told.serial) ++told.uncommitted;
    out.done(out.err, out.what);
  }
  if (!more_follow) return;
  const std::thread::id self = std::this_thread::get_id();
  platform::MutexLock guard(handover_mutex);
  if (!accepting) return;  // closed meanwhile: freed here
  for (Outcome& out : outcomes) {
    if (out.handed.owner != self) spent.push_back(std::move(out.handed));
  }
}

// Closes the handle; returns what closing reported.
Error Shutdown() REQUIRES(lock) {
  {
    platform::MutexLock guard(handover_mutex);
    accepting = false;
    waiting.clear();
    spent.clear();
  }
  started = false;
  if (writer.lease && writer.lease->InTransaction()) (void)writer.lease->RunCached("ROLLBACK");
  writer = Writer();
  writer_changed.SignalAll();
  checkpointer.Stop();
  return conn.Close();
}


// Makes this process the owner of the database file, or says who is.
Error TakeOwnership(const std::string& file) {
  platform::OwnerLockAttempt attempt = platform::TakeOwnerLock(file + "-lock");
  if (attempt.err) {
    // In a folder that does not exist there is nothing to own; opening the
    // database says what is wrong.
    std::error_code ec;
    fs::path folder = FromText(file).parent_path();
    if (!fs::is_directory(folder.empty() ? fs::path(".") : folder, ec)) {
      return {};
    }
    return attempt.err;
  }
  if (attempt.held) {
    return Error(fmt::format("database {} is in use by another copy of runsift ({})", file,
                             attempt.owner != 0 ? fmt::format("process {}", attempt.owner)
                                                : std::string("process unknown")));
  }
  owner = std::move(attempt.lock);
  return {};
}

// The error of a start that gave up waiting for another program's lock,
// naming the file.
Error NameBusyFile(Error err, const std::string& file) {
  if (err.message() != "database is locked") return err;
  return Error(fmt::format("database {} stayed locked by another program: {}", file,
                           err.message()));
}

// Compares the columns of the registered tables that exist already with
// those of this version: a table that lacks one of them would fail its
// inserts part-way through a run.
Error CheckColumns(sqlite::Connection& c) REQUIRES(lock) {
  for (const TableMap& table : dbmap.tables()) {
    auto [stmt, err] = c.Cached(fmt::format(R"(PRAGMA table_info("{}");)", table.name));
    if (err) return err;
    std::vector<std::string> found;
    for (;;) {
      auto [row, step_err] = stmt->Step();
      if (step_err) {
        stmt->Reset();
        return step_err;
      }
      if (!row) break;
      Value name = stmt->Column(1);
      if (auto* text = std::get_if<std::string>(&name)) found.push_back(*text);
    }
    stmt->Reset();
    if (found.empty()) continue;  // not there yet: created next
    std::string missing;
    for (const Column& column : table.columns) {
      if (std::find(found.begin(), found.end(), column.name) != found.end()) continue;
      missing += missing.empty() ? "" : ", ";
      missing += column.name;
    }
    if (!missing.empty()) {
      return Error(fmt::format(
          "table {} was made by another version of runsift (no column {}): start with "
          "--reindex to build the database anew",
          table.name, missing));
    }
  }
  return {};
}
}  // namespace

void DeclareOptions(options::OptionSet& set) {
  set.Bool(&Reset, "reindex", 'r', true, "reindex all runs");
  set.Bool(&Headless, "headless", 'h', false, "do not open ui");
  auto [path, err] = ResolveCache(platform::UserCacheDir(platform::ProcessEnv()));
  Cache = path;
  CacheErr = err;
  set.Text(&Db, "database", '\0', Cache, "file path for database");
}

Error Init(std::span<const stats::Row> types) {
  {
    platform::MutexLock guard(lock);
    (void)Shutdown();  // a start replaces any earlier one
  }
  owner.reset();
  {
    platform::MutexLock guard(told_mutex);
    told = Told();
  }
  // Without a usable path there is nothing to open, and nothing may be
  // removed. A --database of its own does not need the cache folder.
  if (Db.empty()) return CacheErr ? CacheErr : Error("no database path");
  auto [file, file_err] = DatabaseFile(Db);
  if (file_err) return file_err;
  // One process owns the file: a second one leaves before it removes or
  // writes anything. A database in memory has no file to share.
  if (!file.empty()) {
    if (Error err = TakeOwnership(file)) return err;
  }
  if (Reset) {
    if (!file.empty() && DatabaseInUse(file)) {
      owner.reset();
      return Error(fmt::format(
          "database {} is open in another program: not removing it for --reindex (close that "
          "program, or start with --reindex=false)",
          file));
    }
    spool::Warn("reindex expected, removing database\n");
    if (!file.empty()) {
      if (Error err = RemoveDatabase(file)) {
        owner.reset();
        return err;
      }
    }
  }
  spool::Info("opening {} database in {}\n", driver, Db);
  if (!Cache.empty()) (void)platform::MakeDirs(FromText(Cache).parent_path());

  sqlite::ConfigureEngine();
  conn.Open(Db);
  {
    platform::MutexLock guard(lock);
    dbmap.Clear();
    dbmap.Register(types);
    auto [lease, err] = conn.Acquire();
    // Tables of another version are refused before anything is written.
    if (!err) err = CheckColumns(*lease);
    if (!err) err = CreateTables(*lease);
    // A second pass: every statement says "if not exists", so a sound
    // database is left as it is.
    if (!err) err = CreateTables(*lease);
    if (!err && !Reset) err = RepairPartialRuns(*lease);
    if (err) {
      lease = Lease();
      (void)Shutdown();
      owner.reset();
      return NameBusyFile(err, file.empty() ? Db : file);
    }
    started = true;
    checkpointer.Start();
    platform::MutexLock handover(handover_mutex);
    accepting = true;
  }
  return SetupViews();
}

Error SaveNow(std::span<const stats::Row> rows) {
  platform::MutexLock guard(lock);
  if (!started) return ErrClosed;
  if (rows.empty()) return {};
  return InsertRows(rows);
}

RunScope::RunScope() {
  platform::MutexLock guard(lock);
  while (started && writer.commit_due) writer_changed.Wait(lock);
  ++writer.open_runs;
}

RunScope::~RunScope() { (void)End(); }

Error RunScope::End() {
  if (!open_) return {};
  open_ = false;
  platform::MutexLock guard(lock);
  --writer.open_runs;
  writer_changed.SignalAll();
  if (!started) return ErrClosed;
  return CommitIfDue();
}

Error StoreRun(RunRows run) {
  const std::thread::id self = std::this_thread::get_id();
  std::vector<Handed> mine;  // this thread's stored runs, freed on leaving
  bool crowded = false;
  {
    platform::MutexLock guard(handover_mutex);
    if (!accepting) return ErrClosed;
    auto others = std::partition(spent.begin(), spent.end(),
                                 [self](const Handed& h) { return h.owner != self; });
    std::move(others, spent.end(), std::back_inserter(mine));
    spent.erase(others, spent.end());
    waiting.push_back({self, std::move(run)});
    crowded = waiting.size() > kMaxWaitingRuns;
  }
  // A thread that gets the lock stores what waits, lets go, and looks again:
  // a run handed over while it was letting go found the lock taken.
  for (;;) {
    if (crowded) {
      lock.Lock();
    } else if (!lock.TryLock()) {
      return {};
    }
    std::vector<Outcome> outcomes = StoreWaitingRuns();
    lock.Unlock();
    Report(outcomes, true);
    crowded = false;
    platform::MutexLock guard(handover_mutex);
    if (waiting.empty()) return {};
  }
}

Error Flush() {
  std::vector<Outcome> outcomes;
  Error err;
  {
    platform::MutexLock guard(lock);
    if (!started) return ErrClosed;
    outcomes = StoreWaitingRuns();
    if (writer.open_runs > 0) {
      writer.commit_due = true;  // the last run to end commits
    } else {
      err = CommitWriter();
    }
  }
  Report(outcomes, false);
  // No more runs follow: what their owners were to free goes now.
  std::vector<Handed> left;
  {
    platform::MutexLock guard(handover_mutex);
    left.swap(spent);
  }
  return err;
}

Error DeleteRun(std::string_view run_id) {
  platform::MutexLock guard(lock);
  if (!started) return ErrClosed;
  return DeleteRunRows(run_id);
}

Result<Rows> Query(std::string_view sql, std::span<const Value> params) {
  auto [lease, err] = conn.Acquire();
  if (err) return {{}, err};
  auto [stmt, prepare_err] = sqlite::Statement::Prepare(lease->handle(), sql);
  if (prepare_err) return {{}, prepare_err};
  for (size_t i = 0; i < params.size(); ++i) {
    if (Error bind_err = stmt.Bind(static_cast<int>(i) + 1, params[i])) return {{}, bind_err};
  }
  Result<Rows> out;
  for (;;) {
    auto [row, step_err] = stmt.Step();
    if (step_err) return {{}, step_err};
    if (!row) break;
    auto& values = out.value.emplace_back();
    for (int c = 0; c < stmt.ColumnCount(); ++c) values.push_back(stmt.Column(c));
  }
  return out;
}

Error CloseAndReport() {
  Error err;
  Error commit_err;
  int64_t lost = 0;
  bool committed = false;
  std::vector<Outcome> outcomes;
  {
    platform::MutexLock guard(lock);
    if (started) {
      outcomes = StoreWaitingRuns();  // whole runs: they go in
      // Let the runs under way finish and commit; what is still open after
      // the grace period is dropped whole.
      writer.commit_due = true;
      auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
      while (writer.open_runs > 0 && std::chrono::steady_clock::now() < deadline) {
        (void)writer_changed.WaitFor(lock, deadline - std::chrono::steady_clock::now());
      }
      if (writer.open_runs == 0) {
        {
          platform::MutexLock told_guard(told_mutex);
          told.closing = true;  // owners told from now on wait for the outcome
          told.close_serial = told.serial;
        }
        commit_err = CommitWriter();
        committed = commit_err.ok();
        platform::MutexLock told_guard(told_mutex);
        lost = told.lost;
        told.closing = false;
        told.close_failed = !committed;
        told_changed.SignalAll();
      }
    }
    err = Shutdown();
  }
  owner.reset();
  // Runs stored here and then rolled back with the runs left open are not
  // told that they were stored.
  if (!committed) {
    for (Outcome& out : outcomes) {
      if (out.err.ok()) out.err = ErrClosed;
    }
  }
  Report(outcomes, false);
  if (commit_err) {
    if (err) spool::Warn("{}\n", err.message());
    return Error(fmt::format("during commit: {} ({} digested {} not stored)", commit_err.message(),
                             lost, lost == 1 ? "run is" : "runs are"));
  }
  return err;
}

void Close() {
  if (Error err = CloseAndReport()) spool::Warn("{}\n", err.message());
}

}  // namespace runsift::storage
