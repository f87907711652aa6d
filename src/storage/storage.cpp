#include "storage/storage.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "options.hpp"
#include "platform/cache_dir.hpp"
#include "platform/owner_lock.hpp"
#include "spool/spool.hpp"
#include "storage/paths.hpp"
#include "storage/pool.hpp"
#include "storage/table_map.hpp"
#include "storage/views.hpp"
#include "storage/writer.hpp"

namespace runsift::storage {

const Error ErrClosed(ErrorCode::kClosed, "storage closed");

Pool conn;

namespace {
namespace fs = std::filesystem;

// The lock file that makes this process the database's one owner, from
// Init to Close. Only the main thread starts and closes the storage.
std::unique_ptr<platform::OwnerLock> owner;

// The table registry: filled by Init while the writer is stopped, read by
// the writer thread while it runs. Init and Close run on one thread.
TableRegistry dbmap;

// The one writer: every insert and removal goes through it.
Writer writer(conn);

// Removes the rows of runs that have no summary. Files of earlier versions
// were marked (user_version 1) when a failed insert committed part of a run;
// this version never commits part of a run, but repairs such a file.
Error RepairPartialRuns(sqlite::Connection& c) {
  auto [stmt, err] = c.Cached("PRAGMA user_version;");
  if (err) return err;
  auto [row, step_err] = stmt->Step();
  bool marked = row && std::get<int64_t>(stmt->Column(0)) != 0;
  stmt->Reset();
  if (step_err || !marked) return step_err;
  std::string script = "BEGIN IMMEDIATE;";
  for (const TableMap& table : dbmap.tables()) {
    if (table.name == stats::RunStat::kTable || !table.HasColumn("RunId")) continue;
    script +=
        fmt::format(R"( delete from {} where "RunId" not in (select "RunId" from "RunStat");)",
                    sqlite::QuoteIdentifier(table.name));
  }
  script += " PRAGMA user_version = 0; COMMIT;";
  return c.Exec(script);
}

// Runs the creation statements of all registered tables, in registration
// order; stops at the first failure.
Error CreateTables(sqlite::Connection& c) { return c.Exec(dbmap.CreationScript()); }

// Stops the writer (committing what it accepted) and closes the handle.
// Returns the writer's last commit error, then what closing reported.
std::pair<Error, Error> Shutdown() {
  Error commit_err = writer.Close();
  return {commit_err, conn.Close()};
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
  if (!err.Is(ErrorCode::kBusy)) return err;
  return Error(
      fmt::format("database {} stayed locked by another program: {}", file, err.message()));
}

// Compares the columns of the registered tables that exist already with
// those of this version: a table that lacks one of them would fail its
// inserts part-way through a run.
Error CheckColumns(sqlite::Connection& c) {
  for (const TableMap& table : dbmap.tables()) {
    auto [stmt, err] =
        c.Cached(fmt::format("PRAGMA table_info({});", sqlite::QuoteIdentifier(table.name)));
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
      return Error(
          fmt::format("table {} was made by another version of runsift (no column {}): start with "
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
  (void)Shutdown();  // a start replaces any earlier one
  owner.reset();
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
  dbmap.Clear();
  dbmap.Register(types);
  Error err;
  {
    auto [lease, acquire_err] = conn.Acquire();
    err = acquire_err;
    // Tables of another version are refused before anything is written.
    if (!err) err = CheckColumns(*lease);
    if (!err) err = CreateTables(*lease);
    // A second pass: every statement says "if not exists", so a sound
    // database is left as it is.
    if (!err) err = CreateTables(*lease);
    if (!err && !Reset) err = RepairPartialRuns(*lease);
  }
  if (!err) err = writer.Start(dbmap);
  if (err) {
    (void)Shutdown();
    owner.reset();
    return NameBusyFile(err, file.empty() ? Db : file);
  }
  return SetupViews();
}

Error SaveNow(std::span<const stats::Row> rows) { return writer.Save(rows); }

Error StoreRun(RunRows run) { return writer.StoreRun(std::move(run)); }

Error Flush() { return writer.Flush(); }

Error DeleteRun(std::string_view run_id) { return writer.DeleteRun(run_id); }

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
  auto [commit_err, err] = Shutdown();
  owner.reset();
  if (commit_err) {
    if (err) spool::Warn("{}\n", err.message());
    // Runs are told they are stored once their commit has ended well: none
    // that was told is lost, and the runs the commit held hear ErrClosed.
    constexpr int64_t lost = 0;
    return Error(fmt::format("during commit: {} ({} digested {} not stored)", commit_err.message(),
                             lost, lost == 1 ? "run is" : "runs are"));
  }
  return err;
}

void Close() {
  if (Error err = CloseAndReport()) spool::Warn("{}\n", err.message());
}

}  // namespace runsift::storage
