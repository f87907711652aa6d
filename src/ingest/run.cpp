#include "ingest/run.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "diagnostics/trace.hpp"
#include "ingest/progress.hpp"
#include "model/run.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/sync.hpp"
#include "platform/tasks.hpp"
#include "spool/spool.hpp"
#include "stats/enrich.hpp"
#include "storage/storage.hpp"

namespace runsift::ingest {

std::string_view Extension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos && slash > dot) return {};
  return path.substr(dot);
}

namespace {

using RunIds = std::unordered_set<std::string>;

// The RunIds of the summaries that satisfy `where`.
Result<RunIds> StoredRuns(std::string_view sql) {
  auto [rows, err] = storage::Query(sql);
  if (err) return {{}, err};
  RunIds ids;
  for (const auto& row : rows) {
    const auto* id = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
    if (id == nullptr) return {{}, Error("RunStat.RunId: value is not text")};
    ids.insert(*id);
  }
  return {std::move(ids), {}};
}

// What the workers share with the scanner for one scan.
struct Scan {
  Scan(const platform::Folder& folder, std::stop_token stop_token, RunIds indexed_runs,
       RunIds in_progress_runs)
      : profile(folder),
        stop(std::move(stop_token)),
        indexed(std::move(indexed_runs)),
        in_progress(std::move(in_progress_runs)) {}

  const platform::Folder& profile;
  const std::stop_token stop;  // an orderly stop of the process
  const RunIds indexed;        // finished runs: passed over
  const RunIds in_progress;    // runs stored unfinished: their rows are replaced

  // The unfinished runs whose file is still there as it was.
  platform::Mutex mutex{"scan"};
  RunIds in_progress_found GUARDED_BY(mutex);
};

// Reads, identifies and, when new, decodes and enriches one run file into
// bytes.
void IndexBytes(Scan& scan, const std::string& path, std::string& bytes) {
  diagnostics::Span span("ingest", "load run", path);
  if (scan.stop.stop_requested()) return;
  if (Error err = scan.profile.ReadFile(path, bytes)) {
    // A stop closes the folder under the workers: what it keeps from being
    // read is not unreadable.
    if (scan.stop.stop_requested()) return;
    spool::Warn("{}\n", err.message());
    NoteSkipped(path, err.message());
    return;
  }
  // The identity alone decides whether the run is known; only new runs are
  // decoded.
  std::string run_id = model::RunIdOf(bytes);
  if (scan.indexed.count(run_id) != 0) return;
  auto [run, err] = model::NewRun(bytes, std::move(run_id));
  if (err) {
    spool::Warn("{}\n", err.Wrap(path).message());
    NoteSkipped(path, err.message());
    return;
  }
  auto stored = stats::Stored::kNo;
  if (scan.in_progress.count(run.RunId) != 0) {
    stored = stats::Stored::kMaybe;
    platform::MutexLock lock(scan.mutex);
    scan.in_progress_found.insert(run.RunId);
  }
  if (Error enrich = stats::Enrich(run, stored); enrich && !enrich.Is(ErrorCode::kClosed)) {
    spool::Warn("{}\n", enrich.message());
  }
}

// IndexBytes with one read buffer per worker, reused from file to file. After
// an outsized file the buffer and the memory its run used are given back to
// the system rather than kept for the rest of the process.
void IndexFile(Scan& scan, const std::string& path) {
  thread_local std::string bytes;
  IndexBytes(scan, path, bytes);
  if (bytes.capacity() > model::kRetainedBytes) {
    std::string().swap(bytes);  // assigning an empty string would keep the capacity
    platform::ReleaseFreeMemory();
  }
}

bool Skipped(std::string_view extension) {
  return std::find(std::begin(SkippedExtensions), std::end(SkippedExtensions), extension) !=
         std::end(SkippedExtensions);
}

}  // namespace

Error AddProfile(const platform::Folder& profile, std::stop_token stop) {
  auto indexed = StoredRuns("SELECT RunId FROM RunStat WHERE InProgress = 0");
  if (indexed.err) return indexed.err;
  auto in_progress = StoredRuns("SELECT RunId FROM RunStat WHERE InProgress <> 0");
  if (in_progress.err) return in_progress.err;
  if (Error err = stats::LoadCatalogues()) return err;

  auto scan =
      std::make_shared<Scan>(profile, stop, std::move(indexed.value), std::move(in_progress.value));
  platform::TaskPool& pool = platform::SharedPool();
  // Enough runs in flight to keep every worker busy, few enough that memory
  // does not grow with the size of the history (a waiting run is a path).
  platform::InFlight in_flight(pool.workers() * 16);

  diagnostics::Span walk("ingest", "walk folder", kHistory);
  auto visit = [&](const platform::FolderEntry& entry) {
    if (stop.stop_requested()) return false;
    if (entry.kind == platform::EntryKind::kFolder) return true;
    std::string_view extension = Extension(entry.path);
    if (extension == kRunExtension) {
      in_flight.Add();
      pool.Submit([scan, path = entry.path, &in_flight] {
        IndexFile(*scan, path);
        in_flight.Done();
      });
    } else if (!Skipped(extension)) {
      spool::Warn("skipping file with unexpected file extension: {}\n", entry.path);
    }
    return true;
  };
  auto unlisted = [](const Error& err) {
    // After a stop the folder is closed: nothing can be listed, and that is
    // no news.
    if (!platform::StopRequested()) {
      spool::Warn("skipping folder that cannot be listed: {}\n", err.message());
    }
  };
  profile.Walk(kHistory, visit, unlisted);
  in_flight.Wait();
  // A stop cuts the walk short: runs not met are not gone, and the scan is
  // not done.
  if (stop.stop_requested()) return {};
  // An unfinished run whose file has changed (the game went on with it) or
  // gone has a new identity or none: its old rows would count it twice.
  {
    platform::MutexLock lock(scan->mutex);
    for (const std::string& run_id : scan->in_progress) {
      if (scan->in_progress_found.count(run_id) != 0) continue;
      if (Error err = storage::DeleteRun(run_id); err && !err.Is(ErrorCode::kClosed)) return err;
    }
  }
  // Everything digested is in the file before the scan says it is done; a
  // scan cut short by a stop (storage closed) says nothing.
  if (Error err = storage::Flush()) return err;
  // What the scan allocated and freed is of no more use to an idle process.
  platform::ReleaseFreeMemory();
  MarkScanDone();
  spool::Warn("indexed all runs\n");
  return {};
}

}  // namespace runsift::ingest
