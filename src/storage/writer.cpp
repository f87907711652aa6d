#include "storage/writer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>

#include "platform/thread.hpp"

namespace runsift::storage {
namespace {

// The open transaction commits once it holds this many rows or is this old.
// 20,000 rows of a scan fill about 2.2 MB of pages, which the writer's page
// cache holds until the commit without spilling any into the log.
constexpr size_t kCommitRows = 20'000;
constexpr auto kCommitAge = std::chrono::milliseconds(500);
// The writer's page cache, in KiB: room for the pages of one transaction,
// which are all written out at its commit. On a 10,000-run scan, 4 MiB with
// commits of 20,000 rows, against 16 MiB with 50,000, took 15 MB less
// memory at the peak, and no more CPU.
constexpr int kWriterCacheKiB = 4 * 1024;
// The log is copied back into the file once it holds this many bytes, and
// started anew once it holds this many more (the size it is then cut back
// to). The writer counts them in pages of the open file's size.
constexpr int kCheckpointBytes = 16 << 20;
constexpr int kRestartBytes = 64 << 20;

Error NoTable(size_t kind) {
  return Error(std::visit(
      [](const auto& r) {
        return fmt::format("no table for {}", std::remove_cvref_t<decltype(r)>::kTable);
      },
      stats::Types.at(kind)));
}

// The index of record kind R in stats::Row.
template <class R, size_t I = 0>
constexpr size_t KindOf() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, stats::Row>, R>) {
    return I;
  } else {
    return KindOf<R, I + 1>();
  }
}

}  // namespace

Error Writer::Start(const TableRegistry& dbmap) {
  if (thread_.joinable()) return {};
  auto [lease, err] = pool_.Acquire();
  if (err) return err;
  if (Error cache = lease->Exec(fmt::format("PRAGMA cache_size=-{};", kWriterCacheKiB))) {
    return cache;
  }
  lease_ = std::move(lease);
  dbmap_ = &dbmap;
  inserts_ = {};
  pending_ = {};
  pending_rows_ = 0;
  log_pages_ = 0;
  checkpoint_pages_ = kCheckpointBytes / lease_->page_size();
  restart_pages_ = kRestartBytes / lease_->page_size();
  restart_at_ = restart_pages_;
  // Called inside the writer's commits, on the writer thread.
  lease_->SetWalHook([this](int pages) {
    if (pages < log_pages_) restart_at_ = restart_pages_;  // started anew
    log_pages_ = pages;
    if (pages >= checkpoint_pages_) checkpointer_.Request();
  });
  checkpointer_.Start();
  {
    platform::MutexLock lock(mu_);
    accepting_ = true;
    queued_runs_ = 0;
    failure_ = {};
  }
  thread_ = platform::StartThread("db-writer", [this] { Main(); });
  return {};
}

Error Writer::StoreRun(RunRows run) {
  {
    platform::MutexLock lock(mu_);
    while (accepting_ && queued_runs_ >= kMaxQueuedRuns) room_.Wait(mu_);
    if (!accepting_) return ErrClosed;
    ++queued_runs_;
    queue_.push_back({std::move(run)});
  }
  work_.Signal();
  return {};
}

Error Writer::Save(std::span<const stats::Row> rows, const stats::RunStat* run) {
  return Call({RowsItem{rows, run}});
}

Error Writer::DeleteRun(std::string_view run_id) { return Call({DeleteItem{std::string(run_id)}}); }

Error Writer::Execute(std::string script) { return Call({ScriptItem{std::move(script)}}); }

Error Writer::Flush() { return Call({FlushItem{}}); }

Error Writer::Failure() {
  platform::MutexLock lock(mu_);
  return failure_;
}

void Writer::NoteFailure(const Error& err, std::string_view what) {
  if (err.ok() || err.Is(ErrorCode::kClosed)) return;
  platform::MutexLock lock(mu_);
  if (failure_.ok()) failure_ = Error(fmt::format("during {}: {}", what, err.message()));
}

Error Writer::Call(Item item) {
  Reply reply;
  item.reply = &reply;
  {
    platform::MutexLock lock(mu_);
    if (!accepting_) return ErrClosed;
    // Not bounded: each caller queues one item and waits for it.
    queue_.push_back(std::move(item));
  }
  work_.Signal();
  platform::MutexLock lock(mu_);
  while (!reply.ready) answered_.Wait(mu_);
  return reply.err;
}

Error Writer::Close() {
  if (!thread_.joinable()) return {};
  Reply reply;
  {
    platform::MutexLock lock(mu_);
    accepting_ = false;  // runs waiting for room are refused
    queue_.push_back({CloseItem{}, &reply});
  }
  work_.Signal();
  room_.SignalAll();
  {
    platform::MutexLock lock(mu_);
    while (!reply.ready) answered_.Wait(mu_);
  }
  thread_.join();
  checkpointer_.Stop();
  if (lease_->InTransaction()) (void)lease_->RunCached("ROLLBACK");
  // The connection goes back to the pool with the cache of any other.
  (void)lease_->Exec(fmt::format("PRAGMA cache_size=-{};", sqlite::kCacheKiB));
  lease_ = Lease();
  dbmap_ = nullptr;
  return reply.err;
}

void Writer::Main() {
  for (;;) {
    std::deque<Item> batch = NextBatch();
    bool commit_now = false;
    bool closing = false;
    for (Item& item : batch) {
      commit_now = Apply(item) || commit_now;
      closing = closing || std::holds_alternative<CloseItem>(item.what);
      // The rows are freed as soon as they are written.
      if (auto* run = std::get_if<RunRows>(&item.what)) *run = RunRows();
    }
    if (commit_now || CommitDue()) (void)Commit(closing);
    if (closing) return;
  }
}

std::deque<Writer::Item> Writer::NextBatch() {
  std::deque<Item> batch;
  {
    platform::MutexLock lock(mu_);
    while (queue_.empty()) {
      if (!lease_->InTransaction()) {
        work_.Wait(mu_);
      } else if (!work_.WaitFor(mu_, began_ + kCommitAge - std::chrono::steady_clock::now())) {
        return batch;  // the transaction's age is up: its commit is due
      }
    }
    batch.swap(queue_);
    queued_runs_ = 0;
  }
  room_.SignalAll();
  return batch;
}

bool Writer::Apply(Item& item) {
  return std::visit(
      [this, &item](auto& what) {
        using T = std::decay_t<decltype(what)>;
        Error err;
        if constexpr (std::is_same_v<T, RunRows>) {
          WriteRun(what);
          return false;
        } else if constexpr (std::is_same_v<T, RowsItem>) {
          run_ = what.run;
          ++run_serial_;
          if (!what.rows.empty()) err = InsertRows(what.rows);
          run_ = nullptr;
        } else if constexpr (std::is_same_v<T, DeleteItem>) {
          err = DeleteRunRows(what.run_id);
        } else if constexpr (std::is_same_v<T, ScriptItem>) {
          err = Begin();
          if (err.ok()) err = lease_->Exec(what.sql);
        }
        pending_.replies.emplace_back(item.reply, err);
        if (err) DropIfRolledBack(err);
        return true;
      },
      item.what);
}

// A run goes in whole or not at all. Rows of a failed run are removed by its
// RunId; only a run that replaces a stored one needs a savepoint, since its
// removal of the stored version must be undone too.
void Writer::WriteRun(RunRows& run) {
  Error err;
  std::string_view what;
  auto step = [&err, &what](std::string_view name, Error step_err) {
    if (step_err && err.ok()) {
      err = std::move(step_err);
      what = name;
    }
  };
  step("commit", Begin());
  run_ = &run.summary;
  ++run_serial_;
  const bool replaces = !run.replaces.empty();
  if (err.ok() && replaces) {
    step("commit", Savepoint("SAVEPOINT run"));
    for (const std::string& stored : run.replaces) {
      if (err.ok()) step("replace", DeleteRunRows(stored));
    }
  }
  for (const stats::RunParts::Part& part : run.parts) {
    if (err || part.rows.empty()) continue;
    step(part.name, InsertRunRows(part.rows));
  }
  if (err.ok()) step("run summary", InsertSummary(run.summary));
  run_ = nullptr;
  if (replaces && lease_->InTransaction()) {
    if (err) (void)Savepoint("ROLLBACK TO run");
    step("commit", Savepoint("RELEASE run"));
  } else if (err && lease_->InTransaction()) {
    // The run is new: removing its RunId takes back exactly what it wrote.
    if (Error undo = DeleteRunRows(run.summary.RunId); undo && lease_->InTransaction()) {
      (void)lease_->RunCached("ROLLBACK");
    }
  }
  if (err) {
    NoteFailure(err, what);
    if (run.done) run.done(err, what);
    DropIfRolledBack(err);
  } else if (run.done) {
    pending_.runs.push_back(std::move(run.done));
  }
}

Error Writer::Begin() {
  if (lease_->InTransaction()) return {};
  // The engine starts the log anew when a write begins on a log copied
  // whole. Past its cap, the writer waits for the copy under way so that
  // the log does not grow with everything a long scan writes.
  if (log_pages_ >= restart_at_) {
    checkpointer_.WaitIdle();
    restart_at_ = log_pages_ + restart_pages_;
  }
  if (Error err = lease_->RunCached("BEGIN IMMEDIATE")) return err;
  pending_rows_ = 0;
  began_ = std::chrono::steady_clock::now();
  return {};
}

Error Writer::Savepoint(std::string_view sql) { return lease_->RunCached(std::string(sql)); }

Error Writer::InsertRows(std::span<const stats::Row> rows) {
  if (Error err = Begin()) return err;
  for (const stats::Row& row : rows) {
    if (Error err = InsertRow(row)) return err;
    ++pending_rows_;
  }
  return {};
}

Error Writer::InsertRunRows(std::span<const stats::Row> rows) {
  if (Error err = Begin()) return err;
  // A part may mix kinds (a map point's offers, transforms and events):
  // sorted by kind, they still fill whole statements.
  for (auto& list : by_kind_) list.clear();
  for (const stats::Row& row : rows) by_kind_[row.index()].push_back(&row);
  for (const auto& list : by_kind_) {
    for (std::span<const stats::Row* const> left(list); !left.empty();) {
      size_t n = kRowsPerInsert;
      while (n > left.size()) n /= 2;
      if (Error err = n == 1 ? InsertRow(*left.front()) : InsertMany(left.first(n))) return err;
      pending_rows_ += n;
      left = left.subspan(n);
    }
  }
  return {};
}

Error Writer::Prepare(size_t kind) {
  Insert& insert = inserts_[kind];
  if (insert.stmt != nullptr) return {};
  insert.table = dbmap_->Find(kind);
  if (insert.table == nullptr) return NoTable(kind);
  auto [one, err] = lease_->Cached(insert.table->insert_sql);
  if (err) return err;
  insert = {.table = insert.table, .stmt = one};
  return {};
}

Error Writer::BindRun(const TableMap& table, sqlite::Statement& stmt, uint64_t& bound) {
  if (table.run_columns == 0 || bound == run_serial_) return {};
  if (run_ == nullptr) return Error(fmt::format("{} rows need their run", table.name));
  // The values stay bound while the statement runs again, with the rows of
  // the same run, until the next run binds its own.
  bound = 0;
  if (Error err = BindRunColumns(*run_, table, stmt)) return err;
  bound = run_serial_;
  return {};
}

Error Writer::InsertRow(const stats::Row& row) {
  if (Error err = Prepare(row.index())) return err;
  Insert& insert = inserts_[row.index()];
  // The row's own parameters are bound anew for each row.
  Error err = BindRun(*insert.table, *insert.stmt, insert.stmt_run);
  if (err.ok()) {
    err = std::visit([&insert](const auto& r) { return BindRow(r, *insert.table, *insert.stmt); },
                     row);
  }
  if (err.ok()) err = insert.stmt->Run();
  insert.stmt->Rewind();
  return err;
}

Error Writer::InsertSummary(const stats::RunStat& summary) {
  constexpr size_t kind = KindOf<stats::RunStat>();
  if (Error err = Prepare(kind)) return err;
  Insert& insert = inserts_[kind];
  Error err = BindRow(summary, *insert.table, *insert.stmt);
  if (err.ok()) err = insert.stmt->Run();
  insert.stmt->Rewind();
  return err;
}

Error Writer::InsertMany(std::span<const stats::Row* const> rows) {
  if (Error err = Prepare(rows.front()->index())) return err;
  Insert& insert = inserts_[rows.front()->index()];
  // 16 rows in the first slot, 8 in the second, 4, then 2.
  const auto slot =
      static_cast<size_t>(std::countr_zero(kRowsPerInsert) - std::countr_zero(rows.size()));
  sqlite::Statement*& stmt = insert.many[slot];
  if (stmt == nullptr) {
    auto [cached, err] = lease_->Cached(InsertText(*insert.table, rows.size()));
    if (err) return err;
    stmt = cached;
  }
  Error err = BindRun(*insert.table, *stmt, insert.many_run[slot]);
  const int columns = insert.table->row_columns;
  int first = insert.table->run_columns + 1;
  for (const stats::Row* row : rows) {
    if (err.ok()) {
      err = std::visit(
          [&insert, stmt, first](const auto& r) { return BindRow(r, *insert.table, *stmt, first); },
          *row);
    }
    first += columns;
  }
  if (err.ok()) err = stmt->Run();
  stmt->Rewind();
  return err;
}

Error Writer::DeleteRunRows(std::string_view run_id) {
  if (Error err = Begin()) return err;
  for (const TableMap& table : dbmap_->tables()) {
    if (!table.HasColumn("RunId")) continue;
    auto [stmt, err] = lease_->Cached(
        fmt::format(R"(delete from {} where "RunId" = ?;)", sqlite::QuoteIdentifier(table.name)));
    if (err.ok()) err = stmt->BindText(1, run_id);
    if (err.ok()) err = stmt->Run();
    if (stmt != nullptr) stmt->Reset();
    if (err) return err;
  }
  return {};
}

void Writer::DropIfRolledBack(const Error& err) {
  if (!lease_->InTransaction()) Finish(std::exchange(pending_, {}), err, false);
}

bool Writer::CommitDue() const {
  if (!lease_->InTransaction()) return !pending_.runs.empty() || !pending_.replies.empty();
  return pending_rows_ >= kCommitRows || std::chrono::steady_clock::now() - began_ >= kCommitAge;
}

Error Writer::Commit(bool closing) {
  Error err;
  if (lease_->InTransaction()) {
    err = lease_->RunCached("COMMIT");
    if (err && lease_->InTransaction()) (void)lease_->RunCached("ROLLBACK");
  }
  pending_rows_ = 0;
  Finish(std::exchange(pending_, {}), err, closing);
  return err;
}

void Writer::Finish(Pending pending, const Error& err, bool closing) {
  if (!closing && !pending.runs.empty()) NoteFailure(err, "commit");
  for (auto& done : pending.runs) done(err && closing ? ErrClosed : err, err ? "commit" : "");
  {
    platform::MutexLock lock(mu_);
    for (auto& [reply, item_err] : pending.replies) {
      reply->err = item_err ? item_err : err;
      reply->ready = true;
    }
  }
  answered_.SignalAll();
}

}  // namespace runsift::storage
