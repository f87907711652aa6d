// The file side of storage: the default database path and the removal of a
// database file with its side files.
//
// Thread-safety: reentrant; both touch only the file system.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"

namespace runsift::storage {

// The default database path "runsift/db.sqlite3" below cache_dir (relative
// when cache_dir is empty), after making sure its folder exists (mode 0700).
// When the folder neither exists nor can be created, the path is empty and
// the error reads "could not create any of the following paths: [FOLDER]".
Result<std::string> ResolveCache(const std::filesystem::path& cache_dir);

// The file that the database name (a path, or a SQLite "file:" URI) names,
// as the engine resolves it: the path part of a URI, made absolute. Empty
// for a database kept in memory, which has no file. A plain path that the
// engine cannot open yet (a new file) comes back as given; a URI naming a
// missing file is created, empty, to learn where it lies.
Result<std::string> DatabaseFile(const std::string& name);

// Whether a connection of another process (any program using the engine)
// has the database at path open or locked, found without waiting. A
// missing file, or one that is not a database, is in nobody's use.
bool DatabaseInUse(const std::string& path);

// Removes the database file at path and its "-wal", "-shm" and "-journal"
// side files. A missing file is no error; any other failure is returned and
// ends the removal.
Error RemoveDatabase(const std::string& path);

// path as UTF-8 text, and UTF-8 text as a path. Paths are never made from
// a plain std::string: on Windows that reads the text in the ANSI code page.
std::string PathText(const std::filesystem::path& path);
std::filesystem::path FromText(const std::string& text);

}  // namespace runsift::storage
