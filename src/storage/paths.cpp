#include "storage/paths.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <system_error>

#include "platform/cache_dir.hpp"
#include "storage/storage.hpp"

namespace runsift::storage {
namespace fs = std::filesystem;

fs::path FromText(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string PathText(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Result<std::string> ResolveCache(const fs::path& cache_dir) {
  fs::path file = cache_dir / "runsift" / ("db." + std::string(driver));
  fs::path folder = file.parent_path();
  if (Error err = platform::MakeDirs(folder)) {
    return {"", Error(fmt::format("could not create any of the following paths: [{}]",
                                  PathText(folder)))};
  }
  return {PathText(file), {}};
}

namespace {

// Opens name with flags; the engine's error when it cannot.
Result<sqlite3*> OpenEngine(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (code == SQLITE_OK) return {db, {}};
  Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  sqlite3_close(db);
  return {nullptr, err};
}

}  // namespace

Result<std::string> DatabaseFile(const std::string& name) {
  // Opening reads nothing yet, and read-only it creates nothing.
  Result<sqlite3*> opened = OpenEngine(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (opened.err && name.starts_with("file:")) {
    opened = OpenEngine(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
  }
  auto [db, err] = opened;
  if (err) {
    if (name.starts_with("file:")) return {"", err.Wrap("database " + name)};
    return {name, {}};
  }
  const char* file = sqlite3_db_filename(db, "main");
  std::string out = file != nullptr ? file : "";
  sqlite3_close(db);
  return {out, {}};
}

bool DatabaseInUse(const std::string& path) {
  auto [db, err] = OpenEngine(path, SQLITE_OPEN_READWRITE);
  if (err) return false;
  // Held exclusively, the file refuses the lock while any other connection
  // has it open in WAL mode or reads or writes it in the other modes.
  int code = sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", nullptr,
                          nullptr, nullptr);
  sqlite3_close(db);
  return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

Error RemoveDatabase(const std::string& path) {
  // The database first: should a side file then refuse to go, what is left
  // is never a database whose committed pages were taken from it.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::path file = FromText(path + suffix);
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Error(fmt::format("remove {}: {}", PathText(file), ec.message()));
    }
  }
  return {};
}

}  // namespace runsift::storage
