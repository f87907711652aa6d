#include "app.hpp"

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "diagnostics/endpoint.hpp"
#include "ingest/progress.hpp"
#include "ingest/run.hpp"
#include "options.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"
#include "spool/spool.hpp"
#include "stats/db.hpp"
#include "stats/enrich.hpp"
#include "storage/storage.hpp"
#include "web/launch.hpp"

namespace runsift {

void DeclareOptions(options::OptionSet& set) {
  spool::DeclareOptions(set);
  storage::DeclareOptions(set);
  stats::DeclareOptions(set);
  set.Text(&Profile, "profile", 'p', ".", "kelvaro profile folder");
}

namespace {

// Start-up initialisation: reads no command-line argument. The diagnostics
// endpoint comes last, so a bad command line finds it running already.
void Initialise(options::OptionSet& set) {
  DeclareOptions(set);
  // Something used the database engine before the storage set its options.
  if (storage::EngineErr) spool::Panic("{}\n", storage::EngineErr.message());
  diagnostics::StartEndpoint();
}

// The profile folder as a player would look for it: absolute when it can be
// made so, else as given.
std::string ShownFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return path;
  std::u8string text = absolute.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

// Where interrupt and termination requests arrive, from the first moment of
// Main; one that came earlier was held (main.cpp) and arrives then.
platform::StopQueue& Stops() {
  static platform::StopQueue stop;  // lives until the process ends
  return stop;
}

// Blocks until an interrupt or termination request arrives.
void WaitForStop() { Stops().Wait(); }

}  // namespace

void Main(int argc, char** argv) {
  // Before anything that can wait: a stop during the start-up is orderly.
  platform::RegisterStopSignals(Stops());
  options::OptionSet& set = options::CommandLine();
  set.set_name(argc > 0 ? argv[0] : "runsift");
  diagnostics::SetCommandLine(argc, argv);
  Initialise(set);
  set.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  // The profile folder is opened first, so that a wrong --profile ends the
  // start before the storage start has removed anything. A folder that
  // cannot be opened and a storage that cannot start (a database in use,
  // locked, in a missing folder, made by another version) are the user's to
  // mend: the line says what, and no trace follows, which would show this
  // function alone whatever failed.
  auto [profile, err] = platform::Folder::Open(Profile);
  if (err) spool::Fatal("{}\n", err.message());
  // What the scanner does, for the interface; like everything the scanner
  // borrows, it lives until the process ends (this function never returns).
  ingest::Progress progress;
  progress.NoteProfileFolder(ShownFolder(Profile));

  // The one stop of the process: it ends the waits for a busy database and
  // the scan.
  const std::stop_token stop = Stops().token();
  // The database lives until the process ends: the scanner and the
  // interface borrow it, and the stop closes it.
  auto [db, start] = storage::Open(storage::Settings::FromOptions(stop), stats::Types);
  if (start) {
    // A stop that ended the wait for a busy database: nothing was started.
    if (stop.stop_requested()) platform::ExitNow(0);
    spool::Fatal("{}\n", start.message());
  }

  // The scanner borrows the folder and the database until the process ends;
  // nothing waits for it. After the scan it follows the history for runs the
  // game adds. The stop ends it quietly before the folder closes, so that
  // files the closed folder keeps from it are not reported as unreadable.
  const ingest::Settings scan{.steam_id = stats::SteamId, .progress = progress};
  platform::StartThread("scanner", [database = db.get(), folder = profile.get(), &scan, stop] {
    // A stop that closed the database under the scan is no failure.
    Error scanned = ingest::FollowProfile(*database, *folder, Profile, scan, stop);
    if (scanned && !scanned.Is(ErrorCode::kClosed)) spool::Panic("{}\n", scanned.message());
  }).detach();

  if (!storage::Headless) web::Launch(*db, progress);

  WaitForStop();

  // The interface's connections close before the storage's, whose last
  // close then takes the write-ahead log away: only the database file stays.
  web::Close();
  (void)profile->Close();
  // Runs reported as digested that the last commit lost make the stop a
  // failure.
  if (Error closing = db->CloseAndReport()) spool::Panic("{}\n", closing.message());
  // A run lost before the stop, which the scan had no time to report.
  if (Error failed = db->Failure()) spool::Panic("{}\n", failed.message());
  platform::ExitNow(0);
}

}  // namespace runsift
