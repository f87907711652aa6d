// The profile scanner: indexes the run history of one player profile.
//
// AddProfile asks the database which runs are indexed already, walks
// "saves/history" below the profile folder depth first in name order, and
// hands every new ".run" file to enrichment on the shared task pool. Reading,
// hashing and decoding happen on the pool's workers; the walk waits while a
// bounded number of runs is in flight, so memory stays flat however large
// the history is. A file that cannot be read or decoded draws a warning that
// names it, and the scan goes on.
//
// Thread-safety: call once, from the scanner thread; the database and the
// settings' progress outlive the call.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.hpp"
#include "ingest/progress.hpp"

namespace runsift::platform {
class Folder;
}
namespace runsift::storage {
class Database;
}

namespace runsift::ingest {

// What a scan is told besides where to look: whose numbers describe a run
// (the --steamid value; 0 for none), and where it notes what it has done.
struct Settings {
  int64_t steam_id = 0;
  Progress& progress;
};

// The folder below the profile that holds the run files.
inline constexpr std::string_view kHistory = "saves/history";
// The extension of a run file, and those passed over without a warning.
inline constexpr std::string_view kRunExtension = ".run";
inline constexpr std::string_view SkippedExtensions[] = {".backup"};

// The extension of a path: from the last "." after the last "/" or "\",
// including the "."; empty when there is none.
std::string_view Extension(std::string_view path);

// Scans the profile into db, noting what it does in settings.progress, and returns when every new
// run has been enriched, after writing "indexed all runs". Returns the error of the query of
// indexed runs or of the final commit, or the database's failure to store a run
// (Database::Failure), which ends the walk; storage::ErrClosed when a stop closed the database
// under the scan.
//
// A stop requested through stop ends the scan quietly: the walk ends, files
// not yet read are passed over without a warning (the profile folder may be
// closed under the workers), nothing is noted as skipped or removed, and
// "indexed all runs" is not written. AddProfile then returns no error once
// the runs in flight have ended.
Error AddProfile(storage::Database& db, const platform::Folder& profile, const Settings& settings,
                 std::stop_token stop = {});

// Scans as AddProfile does, then follows the history until stop: a run file
// added or changed later is indexed as the scan indexes one, once its
// folder has been quiet for a moment; a file that does not decode is named
// only when it has stayed as it is for two seconds (it may be half written);
// a removed file keeps its rows. A file whose finished run was stored or
// found stored is read again only once its size or modification time is
// listed otherwise. Each problem (a folder that cannot be
// listed or watched, a stray file) is named once. path is the profile folder
// as the system names it, for the system's change notification (a poll every
// few seconds where there is none). Returns as AddProfile does.
Error FollowProfile(storage::Database& db, const platform::Folder& profile, const std::string& path,
                    const Settings& settings, std::stop_token stop);

}  // namespace runsift::ingest
