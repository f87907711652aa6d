// The one writer of the database, internal to storage.
//
// Every change to the file goes through one queue to one thread, the writer
// ("db-writer"), which owns the writing connection. Whole runs (StoreRun)
// are queued and the caller goes on; SaveNow, DeleteRun, EnsureIndexes, Flush and Close are
// queued too and their callers wait for their answer. The writer takes what
// waits in the queue as one batch, writes each item into the open
// transaction and commits by size or age (many runs share one commit, as
// group commit does), or at once when an item waits for its answer. A run
// whose part fails leaves no row that carries its RunId: they are removed
// before the next item, and a run that replaces a stored one goes in
// under a savepoint, so that the stored version comes back. The file only
// ever holds whole runs. (A savepoint for every run would make the engine
// copy each page a run touches into its statement journal first, which
// costs a fifth of the indexing time.)
//
// The queue holds at most kMaxQueuedRuns runs: StoreRun waits for room, so
// memory stays flat when writing is the slower part. The bound is wide
// enough to carry the workers through the writer's pauses (a commit, a wait
// for the log's copy): with 16, each worker of a 10,000-run scan waited for
// room 0.2 s of its 1.7 s, while a core stood idle; with 64, 0.02 s.
//
// Thread-safety: StoreRun, Save, DeleteRun and Flush may be called from any
// thread; Start and Close from one thread at a time (the storage's start and
// close). The connection, the prepared statements and the open transaction
// belong to the writer thread alone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "error.hpp"
#include "platform/sync.hpp"
#include "stats/db.hpp"
#include "storage/checkpointer.hpp"
#include "storage/pool.hpp"
#include "storage/storage.hpp"
#include "storage/table_map.hpp"

namespace runsift::storage {

class Writer {
 public:
  // Runs queued and not yet taken by the writer, at most.
  static constexpr size_t kMaxQueuedRuns = 64;

  explicit Writer(Pool& pool) : pool_(pool), checkpointer_(pool) {}
  ~Writer() { (void)Close(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Takes a connection of the pool and starts the writer thread, which
  // inserts into the tables of dbmap (unchanged until Close returns).
  Error Start(const TableRegistry& dbmap) EXCLUDES(mu_);

  // Queues a whole run and returns; waits only while the queue is full.
  // The run's done is called on the writer thread: with no error once the
  // commit that holds the run has ended well, or with the failure and what
  // it hit (a part's name, "replace" or "commit"). A run accepted before
  // Close is stored by it; ErrClosed when not started or closing.
  Error StoreRun(RunRows run) EXCLUDES(mu_);

  // Inserts rows in list order and commits; on a failing row, the rows
  // before it are committed and its error is returned. The columns the rows
  // repeat from their run's summary come from run (none: rows of such kinds
  // fail). ErrClosed when not started or closing.
  Error Save(std::span<const stats::Row> rows, const stats::RunStat* run) EXCLUDES(mu_);

  // Removes the rows of a run from the tables with a RunId column, and
  // commits. ErrClosed when not started or closing.
  Error DeleteRun(std::string_view run_id) EXCLUDES(mu_);

  // Runs a script of statements (the storage's own, such as the readers'
  // indexes) in the open transaction and commits. ErrClosed when not
  // started or closing.
  Error Execute(std::string script) EXCLUDES(mu_);

  // Commits everything queued before it. ErrClosed when not started.
  Error Flush() EXCLUDES(mu_);

  // The first failure that lost a run since Start, as "during <what>:
  // <cause>" (what its done was told); none while every run was stored or
  // waits for its commit. Close's refusals are none.
  Error Failure() EXCLUDES(mu_);

  // Refuses new items, stores and commits everything accepted, then ends
  // the thread and gives the connection back. Returns the error of that
  // last commit; the runs it held are told ErrClosed. Does nothing when not
  // started.
  Error Close() EXCLUDES(mu_);

 private:
  // A caller's wait for the answer to its item. Lives on the caller's
  // stack until `ready`; both fields are written under mu_.
  struct Reply {
    bool ready = false;
    Error err;
  };
  struct RowsItem {
    std::span<const stats::Row> rows;
    const stats::RunStat* run = nullptr;
  };
  struct DeleteItem {
    std::string run_id;
  };
  struct ScriptItem {
    std::string sql;
  };
  struct FlushItem {};
  struct CloseItem {};
  struct Item {
    std::variant<RunRows, RowsItem, DeleteItem, ScriptItem, FlushItem, CloseItem> what;
    Reply* reply = nullptr;  // null for runs
  };
  // What the open transaction holds that waits for its commit.
  struct Pending {
    std::vector<std::function<void(const Error&, std::string_view)>> runs;
    std::vector<std::pair<Reply*, Error>> replies;
  };

  // Queues an item and waits for its answer.
  Error Call(Item item) EXCLUDES(mu_);
  // Keeps the failure of a run unless an earlier one is kept.
  void NoteFailure(const Error& err, std::string_view what) EXCLUDES(mu_);
  void Main() EXCLUDES(mu_);
  // Takes the queue, waiting for it to fill; returns an empty batch when the
  // open transaction is due for its commit meanwhile.
  std::deque<Item> NextBatch() EXCLUDES(mu_);
  // Writes one item into the transaction; true when it wants a commit now.
  bool Apply(Item& item);
  void WriteRun(RunRows& run);
  Error Begin();
  Error Savepoint(std::string_view sql);
  // Inserts rows in list order, one statement per row.
  Error InsertRows(std::span<const stats::Row> rows);
  // Inserts the rows of one part of a run: each kind's rows in list order,
  // kind after kind, with statements of kRowsPerInsert, 8, 4, 2 and 1 rows,
  // the largest that fit first. The run is removed whole when a row fails
  // (which takes the rows of its statement along), so the order between
  // tables is free.
  Error InsertRunRows(std::span<const stats::Row> rows);
  Error InsertRow(const stats::Row& row);
  // Inserts the run's summary, as one row.
  Error InsertSummary(const stats::RunStat& summary);
  // Inserts 2, 4, 8 or kRowsPerInsert rows of one kind with one statement.
  Error InsertMany(std::span<const stats::Row* const> rows);
  // The table and statements of the kind of the given index in stats::Row,
  // prepared at their first use.
  Error Prepare(size_t kind);
  // Binds the columns of the run being written (run_) to stmt, one of the
  // statements of table, unless they are bound already: bound is the run
  // (run_serial_) whose values stmt holds.
  Error BindRun(const TableMap& table, sqlite::Statement& stmt, uint64_t& bound);
  Error DeleteRunRows(std::string_view run_id);
  // Some failures (I/O, a full disk, no memory) make the engine roll the
  // whole transaction back: what it held is told the failure at once.
  void DropIfRolledBack(const Error& err);
  bool CommitDue() const;
  // Commits (when a transaction is open) and tells what waited for it;
  // `closing` tells runs of a failed commit ErrClosed. Returns the error.
  Error Commit(bool closing);
  // Tells what the transaction held: its runs, then the waiting callers.
  void Finish(Pending pending, const Error& err, bool closing) EXCLUDES(mu_);

  Pool& pool_;
  Checkpointer checkpointer_;
  std::thread thread_;  // started and joined by Start and Close

  platform::Mutex mu_{"storage.writer"};
  platform::CondVar work_{&mu_};      // the queue got an item
  platform::CondVar room_{&mu_};      // the queue has room for runs
  platform::CondVar answered_{&mu_};  // a Reply is ready
  // State below is protected by mu_.
  bool accepting_ GUARDED_BY(mu_) = false;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  size_t queued_runs_ GUARDED_BY(mu_) = 0;
  Error failure_ GUARDED_BY(mu_);  // see Failure

  // State below belongs to the writer thread (and to Start and Close while
  // no writer thread runs).
  const TableRegistry* dbmap_ = nullptr;
  Lease lease_;
  // The table and insert statements of each row kind, once prepared.
  struct Insert {
    const TableMap* table = nullptr;
    sqlite::Statement* stmt = nullptr;  // one row
    // kRowsPerInsert, 8, 4 and 2 rows, each prepared at its first use.
    std::array<sqlite::Statement*, 4> many{};
    // The run whose columns each statement holds bound (0: none).
    uint64_t stmt_run = 0;
    std::array<uint64_t, 4> many_run{};
  };
  std::array<Insert, std::variant_size_v<stats::Row>> inserts_{};
  // The rows of a part by kind, for InsertRunRows (kept to reuse their room).
  std::array<std::vector<const stats::Row*>, std::variant_size_v<stats::Row>> by_kind_;
  // The run whose rows are being written, and its number: every run (and
  // every SaveNow of a run's rows) has a new one, so a statement that holds
  // the values of another run is bound anew, and one that holds this run's
  // is not.
  const stats::RunStat* run_ = nullptr;
  uint64_t run_serial_ = 0;
  Pending pending_;          // held by the open transaction
  size_t pending_rows_ = 0;  // rows written in the open transaction
  std::chrono::steady_clock::time_point began_;
  int log_pages_ = 0;         // in the write-ahead log after the last commit
  int restart_at_ = 0;        // log size at which it is started anew
  int checkpoint_pages_ = 0;  // log size at which a checkpoint is asked for
  int restart_pages_ = 0;     // log growth after which it is started anew
};

}  // namespace runsift::storage
