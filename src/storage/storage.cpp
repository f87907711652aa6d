#include "storage/storage.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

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

namespace {
namespace fs = std::filesystem;

// The first column of every row that sql gives, read through the statement
// cache of c.
Result<std::vector<Value>> FirstColumn(sqlite::Connection& c, const std::string& sql) {
  auto [stmt, err] = c.Cached(sql);
  if (err) return {{}, err};
  Result<std::vector<Value>> out;
  for (;;) {
    auto [row, step_err] = stmt->Step();
    if (step_err) out.err = step_err;
    if (!row || step_err) break;
    out.value.push_back(stmt->Column(0));
  }
  stmt->Reset();
  return out;
}

// The names of the tables of the database c is open on.
Result<std::vector<std::string>> TableNames(sqlite::Connection& c) {
  auto [values, err] = FirstColumn(
      c,
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY name;");
  std::vector<std::string> names;
  for (const Value& value : values) {
    if (const auto* name = std::get_if<std::string>(&value)) names.push_back(*name);
  }
  return {std::move(names), err};
}

// Every database this program makes carries this mark in its header
// ("RSFT"), so that a file it did not make is never emptied or written.
constexpr int64_t kApplicationId = 0x52534654;

// The tables that every version of runsift has made: a file without the
// mark that holds them all was made by a version from before the mark.
constexpr std::string_view kFirstTables[] = {stats::Act::kTable, stats::GameVersion::kTable,
                                             stats::AncientChoice::kTable,
                                             stats::CardChoice::kTable, stats::RunStat::kTable};

// Refuses, naming the file and why, a file that runsift did not make: only
// a missing or empty file, one with the mark, or an unmarked one that holds
// the tables of earlier versions may be used, and emptied for --reindex.
Error CheckMadeByRunsift(const std::string& file, const sqlite::BusyWait& wait) {
  std::error_code ec;
  const auto size = fs::file_size(FromText(file), ec);
  if (ec || size == 0) return {};  // a new file; opening says why one cannot be read
  auto refuse = [&file](std::string_view why) {
    return Error(fmt::format(
        "database {} was not made by runsift ({}): leaving it as it is; name another file with "
        "--database",
        file, why));
  };
  auto [look, open_err] = sqlite::Connection::OpenToLook(file, wait);
  if (open_err) return open_err;
  auto [id, id_err] = FirstColumn(*look, "PRAGMA application_id;");
  if (id_err.Is(ErrorCode::kBusy)) return id_err;
  if (id_err) return refuse(fmt::format("it is no SQLite database: {}", id_err.message()));
  const int64_t mark = id.empty() ? 0 : std::get<int64_t>(id[0]);
  if (mark == kApplicationId) return {};
  if (mark != 0)
    return refuse(fmt::format("it belongs to the program with application id {:#x}",
                              static_cast<uint32_t>(mark)));
  Result<std::vector<std::string>> listed = TableNames(*look);
  if (listed.err) return listed.err;
  const std::vector<std::string>& tables = listed.value;
  const bool earlier_version = std::all_of(
      std::begin(kFirstTables), std::end(kFirstTables), [&tables](std::string_view table) {
        return std::find(tables.begin(), tables.end(), table) != tables.end();
      });
  if (earlier_version) return {};
  return refuse(tables.empty() ? std::string("it holds no tables of runsift")
                               : fmt::format("its tables: {}", fmt::join(tables, ", ")));
}

// Marks the database c is open on as this program's.
Error Mark(sqlite::Connection& c) {
  auto [id, err] = FirstColumn(c, "PRAGMA application_id;");
  if (err || (!id.empty() && std::get<int64_t>(id[0]) == kApplicationId)) return err;
  return c.Exec(fmt::format("PRAGMA application_id = {};", kApplicationId));
}

// Empties the database file in place, under the engine's locks, so that
// another program that has it open sees an empty database, never a file
// removed under it; the emptied file gets pages of sqlite::kPageSize (the
// engine changes the page size only in a VACUUM outside WAL journalling).
// A file the engine cannot empty (a damaged one) is removed with its side
// files, as are side files without a database.
Error EmptyDatabase(const std::string& file, const sqlite::BusyWait& wait) {
  std::error_code ec;
  if (!fs::exists(FromText(file), ec)) return RemoveDatabase(file);  // side files left behind
  {
    auto [c, err] = sqlite::Connection::Open(file, wait);
    if (!err) {
      sqlite3* db = c->handle();
      sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
      err = c->Exec(fmt::format("PRAGMA journal_mode=DELETE; PRAGMA page_size={}; VACUUM;",
                                sqlite::kPageSize));
      sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
      if (!err) err = c->Exec("PRAGMA journal_mode=WAL;");
    }
    if (!err || err.Is(ErrorCode::kBusy)) return err;
  }
  return RemoveDatabase(file);
}

// Removes the rows of runs that have no summary. Files of earlier versions
// were marked (user_version 1) when a failed insert committed part of a run;
// this version never commits part of a run, but repairs such a file.
Error RepairPartialRuns(sqlite::Connection& c, const TableRegistry& dbmap) {
  auto [version, err] = FirstColumn(c, "PRAGMA user_version;");
  if (err || version.empty() || std::get<int64_t>(version[0]) == 0) return err;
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
Error CreateTables(sqlite::Connection& c, const TableRegistry& dbmap) {
  return c.Exec(dbmap.CreationScript());
}

// Makes this process the owner of the database file (owner), or says who is.
Error TakeOwnership(const std::string& file, std::unique_ptr<platform::OwnerLock>& owner) {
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

// A column that an earlier version's table lacks, and what it holds for the
// rows that version stored: `fill` is an expression evaluated for each old
// row, used when the table `source` exists (none needed when empty), else
// `otherwise`.
struct ColumnUpgrade {
  std::string_view table, column;
  std::string_view source, fill, otherwise;
};

// The rooms of a map point were a table of their own (MapRoom) before a
// floor held the room it led to: its last room, and the turns of all.
#define RUNSIFT_MAP_ROOMS                                                           \
  "from \"MapRoom\" m where m.\"RunId\" = \"FloorStat\".\"RunId\" and m.\"Act\" = " \
  "\"FloorStat\".\"Act\" and m.\"Floor\" = \"FloorStat\".\"Floor\""
constexpr ColumnUpgrade kColumnUpgrades[] = {
    // Alike cards of a deck share one row; before, each card had its own.
    {"DeckCard", "Count", "", "1", ""},
    {"FloorStat", "RoomType", "MapRoom",
     "coalesce((select m.\"RoomType\" " RUNSIFT_MAP_ROOMS
     " order by m.\"Position\" desc limit 1), '')",
     "''"},
    {"FloorStat", "ModelID", "MapRoom",
     "coalesce((select m.\"ModelID\" " RUNSIFT_MAP_ROOMS
     " order by m.\"Position\" desc limit 1), '')",
     "''"},
    {"FloorStat", "TurnsTaken", "MapRoom",
     "coalesce((select sum(m.\"TurnsTaken\") " RUNSIFT_MAP_ROOMS "), 0)", "0"},
};
#undef RUNSIFT_MAP_ROOMS

const ColumnUpgrade* FindUpgrade(std::string_view table, std::string_view column) {
  for (const ColumnUpgrade& upgrade : kColumnUpgrades) {
    if (upgrade.table == table && upgrade.column == column) return &upgrade;
  }
  return nullptr;
}

// Compares the columns of the registered tables that exist already with
// those of this version. A column that an earlier version lacked is added
// and filled for the rows it stored, all in one transaction; a table that
// lacks any other column is refused before anything is written, since its
// inserts would fail part-way through a run.
Error UpgradeColumns(sqlite::Connection& c, const TableRegistry& dbmap) {
  // Table names are this program's own record names: plain words.
  Result<std::vector<std::string>> listed = TableNames(c);
  if (listed.err) return listed.err;
  const std::vector<std::string>& tables = listed.value;
  auto exists = [&tables](std::string_view name) {
    return std::find(tables.begin(), tables.end(), name) != tables.end();
  };
  std::string script;
  std::string indexes;  // made for the fills, dropped after them
  for (const TableMap& table : dbmap.tables()) {
    if (!exists(table.name)) continue;  // created next
    auto [found, err] =
        FirstColumn(c, fmt::format("SELECT name FROM pragma_table_info('{}');", table.name));
    if (err) return err;
    std::vector<std::string> missing;
    for (const Column& column : table.columns) {
      if (std::find(found.begin(), found.end(), Value(column.name)) != found.end()) continue;
      const ColumnUpgrade* upgrade = FindUpgrade(table.name, column.name);
      if (upgrade == nullptr) {
        missing.push_back(column.name);
        continue;
      }
      const bool from_source = upgrade->source.empty() || exists(upgrade->source);
      if (!upgrade->source.empty() && from_source && indexes.empty()) {
        indexes = fmt::format(R"( CREATE INDEX "runsift_upgrade" ON {} ("RunId", "Act", "Floor");)",
                              sqlite::QuoteIdentifier(upgrade->source));
      }
      script +=
          fmt::format(" ALTER TABLE {0} ADD COLUMN {1} {2}; UPDATE {0} SET {1} = {3};",
                      sqlite::QuoteIdentifier(table.name), sqlite::QuoteIdentifier(column.name),
                      column.sql_type, from_source ? upgrade->fill : upgrade->otherwise);
    }
    if (!missing.empty()) {
      return Error(
          fmt::format("table {} was made by another version of runsift (no column {}): start with "
                      "--reindex to build the database anew",
                      table.name, fmt::join(missing, ", ")));
    }
  }
  if (script.empty()) return {};
  if (!indexes.empty()) script = indexes + script + R"( DROP INDEX "runsift_upgrade";)";
  spool::Info("upgrading the tables of an earlier version of runsift\n");
  if (Error err = c.Exec("BEGIN IMMEDIATE;" + script + " COMMIT;")) {
    if (!sqlite3_get_autocommit(c.handle())) (void)c.Exec("ROLLBACK;");
    return err;
  }
  return {};
}
}  // namespace

void DeclareOptions(options::OptionSet& set) {
  // First: the engine takes these options only before anything opens a file.
  EngineErr = sqlite::ConfigureEngine();
  set.Bool(&Reset, "reindex", 'r', true, "reindex all runs");
  set.Bool(&Headless, "headless", 'h', false, "do not open ui");
  auto [path, err] = ResolveCache(platform::UserCacheDir(platform::ProcessEnv()));
  Cache = path;
  CacheErr = err;
  set.Text(&Db, "database", '\0', Cache, "file path for database");
}

Settings Settings::FromOptions(std::stop_token stop) {
  return {
      .db = Db, .reindex = Reset, .cache = Cache, .cache_err = CacheErr, .stop = std::move(stop)};
}

Database::Database(std::string path)
    : path_(std::move(path)),
      conn_(std::make_unique<Pool>()),
      dbmap_(std::make_unique<TableRegistry>()),
      writer_(std::make_unique<Writer>(*conn_)) {}

Database::~Database() { Close(); }

Result<std::unique_ptr<Database>> Open(const Settings& settings,
                                       std::span<const stats::Row> types) {
  std::unique_ptr<Database> db(new Database(settings.db));
  if (Error err = db->Start(settings, types)) return {nullptr, err};
  return {std::move(db), {}};
}

std::pair<Error, Error> Database::Shutdown() {
  Error commit_err = writer_->Close();
  return {commit_err, conn_->Close()};
}

Error Database::Start(const Settings& settings, std::span<const stats::Row> types) {
  // Without a usable path there is nothing to open, and nothing may be
  // removed. A --database of its own does not need the cache folder.
  if (path_.empty()) return settings.cache_err ? settings.cache_err : Error("no database path");
  auto [file, file_err] = DatabaseFile(path_);
  if (file_err) return file_err;
  const sqlite::BusyWait wait{.stop = settings.stop, .limit = settings.busy_limit};
  // One process owns the file: a second one leaves before it removes or
  // writes anything. A database in memory has no file to share.
  if (!file.empty()) {
    if (Error err = TakeOwnership(file, owner_)) return err;
  }
  // A file that runsift did not make is neither emptied nor written.
  if (!file.empty()) {
    if (Error err = CheckMadeByRunsift(file, wait)) {
      owner_.reset();
      return NameBusyFile(err, file);
    }
  }
  if (settings.reindex) {
    if (!file.empty() && DatabaseInUse(file)) {
      owner_.reset();
      return Error(fmt::format(
          "database {} is open in another program: not removing it for --reindex (close that "
          "program, or start with --reindex=false)",
          file));
    }
    spool::Warn("reindex expected, removing database\n");
    if (!file.empty()) {
      if (Error err = EmptyDatabase(file, wait)) {
        owner_.reset();
        return NameBusyFile(err, file);
      }
    }
  }
  spool::Info("opening {} database in {}\n", driver, path_);
  if (!settings.cache.empty()) (void)platform::MakeDirs(FromText(settings.cache).parent_path());

  conn_->Open(path_, wait);
  dbmap_->Register(types);
  Error err;
  {
    auto [lease, acquire_err] = conn_->Acquire();
    err = acquire_err;
    // Tables of an earlier version get the columns this one added; any
    // other difference is refused before anything is written.
    if (!err) err = UpgradeColumns(*lease, *dbmap_);
    if (!err) err = CreateTables(*lease, *dbmap_);
    // A second pass: every statement says "if not exists", so a sound
    // database is left as it is.
    if (!err) err = CreateTables(*lease, *dbmap_);
    if (!err) err = Mark(*lease);
    if (!err && !settings.reindex) err = RepairPartialRuns(*lease, *dbmap_);
  }
  if (!err) err = writer_->Start(*dbmap_);
  if (err) {
    (void)Shutdown();
    owner_.reset();
    return NameBusyFile(err, file.empty() ? path_ : file);
  }
  return SetupViews(*conn_);
}

Error Database::SaveNow(std::span<const stats::Row> rows) { return writer_->Save(rows, nullptr); }

Error Database::SaveNow(const stats::RunStat& run, std::span<const stats::Row> rows) {
  return writer_->Save(rows, &run);
}

Error Database::StoreRun(RunRows run) { return writer_->StoreRun(std::move(run)); }

Error Database::Flush() { return writer_->Flush(); }

Error Database::Failure() { return writer_->Failure(); }

Error Database::DeleteRun(std::string_view run_id) { return writer_->DeleteRun(run_id); }

Error Database::EnsureIndexes(std::span<const Index> make, std::span<const std::string_view> drop) {
  std::string script;
  for (std::string_view name : drop) {
    script += fmt::format("DROP INDEX IF EXISTS {};", sqlite::QuoteIdentifier(name));
  }
  for (const Index& index : make) {
    script += fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({});",
                          sqlite::QuoteIdentifier(index.name), sqlite::QuoteIdentifier(index.table),
                          index.columns);
  }
  return writer_->Execute(std::move(script));
}

Result<Rows> Database::Query(std::string_view sql, std::span<const Value> params) {
  auto [lease, err] = conn_->Acquire();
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

Error Database::CloseAndReport() {
  auto [commit_err, err] = Shutdown();
  owner_.reset();
  if (commit_err) {
    if (err) spool::Warn("{}\n", err.message());
    // Runs are told they are stored once their commit has ended well: none
    // that was told is lost, and the runs the commit held hear ErrClosed.
    return Error(fmt::format("during commit: {}", commit_err.message()));
  }
  return err;
}

void Database::Close() {
  if (Error err = CloseAndReport()) spool::Warn("{}\n", err.message());
}

}  // namespace runsift::storage
