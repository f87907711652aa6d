#include "ingest/run.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ingest/progress.hpp"
#include "model/run.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"
#include "platform/sync.hpp"
#include "platform/tasks.hpp"
#include "platform/watch.hpp"
#include "spool/spool.hpp"
#include "stats/db.hpp"
#include "stats/enrich.hpp"
#include "stats/enrichers.hpp"
#include "storage/storage.hpp"
#include "trace/trace.hpp"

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

// The bytes of run files read, decoded or waiting to be stored at once
// across the workers and the writer's queue. Decoding a file takes about six
// times its size, and a file over platform::kMaxFileBytes is refused: the
// scan's memory stays under about 1.5 GB whatever the profile holds. Run
// files of the usual size (tens of kilobytes) never wait for it.
constexpr uint64_t kDecodeBudget = uint64_t{64} << 20;

// The RunIds of the summaries that satisfy `where`.
Result<RunIds> StoredRuns(storage::Database& db, std::string_view sql) {
  auto [rows, err] = db.Query(sql);
  if (err) return {{}, err};
  RunIds ids;
  for (const auto& row : rows) {
    const auto* id = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
    if (id == nullptr) return {{}, Error("RunStat.RunId: value is not text")};
    ids.insert(*id);
  }
  return {std::move(ids), {}};
}

// A game run, whichever moment its file was saved at: the game keeps its
// start and its seed as it goes on.
using GameRun = std::pair<int64_t, std::string>;  // start (Unix seconds), seed

// The stored unfinished runs, by their RunId and by the game run they are
// a moment of.
struct Unfinished {
  RunIds ids;
  std::map<GameRun, std::string> by_game;
};

Result<Unfinished> StoredUnfinished(storage::Database& db) {
  auto [rows, err] = db.Query(
      "SELECT s.RunId, CAST(strftime('%s', s.StartTime) AS INTEGER), e.Seed FROM RunStat s "
      "LEFT JOIN RunEnd e ON e.RunId = s.RunId WHERE s.InProgress <> 0");
  if (err) return {{}, err};
  Unfinished out;
  for (const auto& row : rows) {
    const auto* id = std::get_if<std::string>(&row.at(0));
    if (id == nullptr) return {{}, Error("RunStat.RunId: value is not text")};
    out.ids.insert(*id);
    const auto* start = std::get_if<int64_t>(&row.at(1));
    const auto* seed = std::get_if<std::string>(&row.at(2));
    if (start != nullptr && seed != nullptr) out.by_game.emplace(GameRun{*start, *seed}, *id);
  }
  return {std::move(out), {}};
}

// What the passes after the first scan remember from one to the next: what
// was said already, and the files that did not decode yet.
class Followed {
 public:
  // True the first time a warning is met: a folder that cannot be listed
  // or a stray file is named once, not at every pass.
  bool FirstTime(const std::string& warning) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return said_.insert(warning).second;
  }

  // A file that could not be read or did not decode may still be being
  // written: it is named only once what was seen of it (the RunId of its
  // bytes, or the read's error) has stayed the same for kSettled. True
  // when it is to be named now.
  bool Settled(const std::string& path, const std::string& seen) EXCLUDES(mutex_) {
    auto now = std::chrono::steady_clock::now();
    platform::MutexLock lock(mutex_);
    std::string named = path + '\0' + seen;
    if (named_.contains(named)) return false;  // named already, as it still is
    auto [at, added] = unsettled_.try_emplace(path, seen, now);
    if (!added && at->second.first != seen) at->second = {seen, now};
    if (now - at->second.second < kSettled) return false;
    unsettled_.erase(at);
    named_.insert(std::move(named));
    return true;
  }

  // Forgets a file that decoded.
  void Decoded(const std::string& path) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    unsettled_.erase(path);
  }

  // Forgets the files waiting to be whole that a pass no longer met.
  void KeepOnly(const std::set<std::string>& met) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    std::erase_if(unsettled_, [&met](const auto& file) { return !met.contains(file.first); });
  }

  // True while a file waits to be whole: the follower looks again soon.
  bool Waiting() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return !unsettled_.empty();
  }

  static constexpr std::chrono::seconds kSettled{2};

 private:
  platform::Mutex mutex_{"followed"};
  std::set<std::string> said_ GUARDED_BY(mutex_);
  // The files named as unreadable, each with what was seen of it then.
  std::set<std::string> named_ GUARDED_BY(mutex_);
  // path → (what was seen of it, when that was first seen).
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> unsettled_
      GUARDED_BY(mutex_);
};

// The run files whose finished run is stored, each with its size and
// modification as the walk listed it before the file was read: a later pass
// reads a file again only when it is new or either of them differs. A file
// that failed to be read or decoded, or that holds an unfinished run (the
// game rewrites it as it goes on), is never remembered, so every pass reads
// it as the first scan did. A file the listing gives no modification for is
// read every time.
class KnownFiles {
 public:
  // True when file is remembered as it is listed now. A file listed
  // otherwise is forgotten until it has been read again.
  bool Unchanged(const platform::FolderEntry& file) EXCLUDES(mutex_) {
    if (!file.modified) return false;
    platform::MutexLock lock(mutex_);
    auto at = files_.find(file.path);
    if (at == files_.end()) return false;
    if (at->second.size == file.size && at->second.modified == *file.modified) return true;
    files_.erase(at);
    return false;
  }

  // Remembers file, as listed before its read (begun at read), whose run is
  // stored. A file changed less than kTimeStep before the read is not
  // remembered: a file system that keeps times in steps (FAT keeps two
  // seconds) would list a rewrite of the same size within that step as the
  // same file. Once the read comes a step after the time listed, any later
  // change lists another time.
  void Remember(const platform::FolderEntry& file, platform::FileTime read) EXCLUDES(mutex_) {
    if (!file.modified || *file.modified > read - kTimeStep) return;
    platform::MutexLock lock(mutex_);
    files_.insert_or_assign(file.path, Stamp{file.size, *file.modified});
  }

  // Forgets the files that a pass no longer met.
  void KeepOnly(const std::set<std::string>& met) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    std::erase_if(files_, [&met](const auto& file) { return !met.contains(file.first); });
  }

 private:
  static constexpr std::chrono::seconds kTimeStep{2};

  struct Stamp {
    uint64_t size;
    platform::FileTime modified;
  };
  platform::Mutex mutex_{"ingest.known"};
  std::unordered_map<std::string, Stamp> files_ GUARDED_BY(mutex_);
};

// The scan's runs in memory. A run goes to storage with its rows, which
// view its texts, and comes back here once the writer lets go of it, with
// the memory of its lists and texts, for the next file: in its stride, a
// scan allocates nothing per row, and the writer frees none of the texts the
// workers decoded. Each file holds its size of the budget from before its read
// until its run comes back, so that outsized files can neither be decoded
// side by side nor pile up in the writer's queue. Thread-safe; it lives
// until the last run it gave out comes back.
class Runs : public std::enable_shared_from_this<Runs> {
 public:
  // Waits until bytes of the budget are free and holds them.
  platform::ByteBudget::Lease Reserve(uint64_t bytes) { return budget_.Acquire(bytes); }

  // A run to decode into, holding lease until it comes back here, when its
  // last holder lets go. Unless keep is false: the run of an outsized file
  // is freed then, and the free memory given back to the system, as its
  // read buffer is.
  std::shared_ptr<model::Run> Take(std::optional<platform::ByteBudget::Lease> lease, bool keep)
      EXCLUDES(mutex_) {
    std::unique_ptr<model::Run> run;
    {
      platform::MutexLock lock(mutex_);
      if (!spare_.empty()) {
        run = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (run == nullptr) run = std::make_unique<model::Run>();
    return {run.release(), GiveBack{shared_from_this(), std::move(lease), keep}};
  }

 private:
  // What a run's holders call when the last lets go: the run goes to the
  // spares or to the system, then its share of the budget goes back. (The
  // runs hold the pool, and with it the budget, until this is done.)
  struct GiveBack {
    std::shared_ptr<Runs> runs;
    std::optional<platform::ByteBudget::Lease> lease;
    bool keep;
    void operator()(model::Run* back) {
      runs->Give(std::unique_ptr<model::Run>(back), keep);
      lease.reset();
    }
  };

  void Give(std::unique_ptr<model::Run> run, bool keep) EXCLUDES(mutex_) {
    if (!keep) {
      run.reset();
      platform::ReleaseFreeMemory();
      return;
    }
    platform::MutexLock lock(mutex_);
    if (spare_.size() < kMaxKept) spare_.push_back(std::move(run));
  }

  // More runs than are ever in flight at once (the writer's queue and the
  // batch it writes, 64 runs each, and the workers'): a bound, not a size
  // the scan reaches.
  static constexpr size_t kMaxKept = 256;

  platform::ByteBudget budget_{kDecodeBudget};
  platform::Mutex mutex_{"ingest.runs"};
  std::vector<std::unique_ptr<model::Run>> spare_ GUARDED_BY(mutex_);
};

// What the workers share with the scanner for one scan.
struct Scan {
  Scan(storage::Database& database, const platform::Folder& folder, const Settings& scan_settings,
       std::stop_token stop_token, RunIds indexed_runs, Unfinished unfinished,
       Followed* followed_passes, KnownFiles* known_files)
      : db(database),
        profile(folder),
        settings(scan_settings),
        stop(std::move(stop_token)),
        followed(followed_passes),
        known(known_files),
        indexed(std::move(indexed_runs)),
        in_progress(std::move(unfinished)) {}

  // Warns, once a process after the first scan; false when it was said.
  bool Say(const std::string& warning) {
    if (followed != nullptr && !followed->FirstTime(warning)) return false;
    spool::Warn("{}\n", warning);
    return true;
  }

  // Warns of a file or folder passed over and notes it, once a process.
  void Skip(const std::string& path, const std::string& warning, const std::string& reason) {
    if (Say(warning)) settings.progress.NoteSkipped(path, reason);
  }

  // Remembers a file whose finished run is stored, for the passes to come.
  void Remember(const platform::FolderEntry& file, platform::FileTime read) const {
    if (known != nullptr) known->Remember(file, read);
  }

  storage::Database& db;  // where the runs go
  const platform::Folder& profile;
  const Settings& settings;
  const std::stop_token stop;    // an orderly stop of the process
  Followed* const followed;      // null for the first scan
  KnownFiles* const known;       // null when no pass follows
  const RunIds indexed;          // finished runs: passed over
  const Unfinished in_progress;  // runs stored unfinished: their rows are replaced

  // The runs being read, decoded and stored, and the budget their files
  // share: decoding takes several times a file's size in memory, so that a
  // profile of outsized files cannot take memory in proportion to the
  // number of cores or to the writer's queue.
  const std::shared_ptr<Runs> runs = std::make_shared<Runs>();

  platform::Mutex mutex{"scan"};
  // The unfinished runs whose file is still there as it was.
  RunIds in_progress_found GUARDED_BY(mutex);
  // The unfinished runs that a later version of the same game run replaced.
  RunIds superseded GUARDED_BY(mutex);
  // The runs this scan has taken on: two files with the same bytes are one
  // run, whose rows are stored once.
  RunIds claimed GUARDED_BY(mutex);

  // True for the first file of a run.
  bool Claim(const std::string& run_id) EXCLUDES(mutex) {
    platform::MutexLock lock(mutex);
    return claimed.insert(run_id).second;
  }
};

// Fills the seen sets of the catalogue enrichers from the catalogues already
// stored (a kept database), so that a restart never offers a stored key
// again.
Error LoadCatalogues(storage::Database& db) {
  stats::Catalogues& catalogues = db.catalogues();
  for (auto [sql, seen] : {std::pair{"SELECT Key FROM Act", &catalogues.acts},
                           std::pair{"SELECT Version FROM GameVersion", &catalogues.versions}}) {
    auto [rows, err] = db.Query(sql);
    if (err) return err;
    for (const auto& row : rows) {
      if (const auto* key = std::get_if<std::string>(&row.at(0))) seen->Insert(*key);
    }
  }
  return {};
}

// Counts a run as digested and writes so, with the time it took.
void Digested(Progress& progress, const std::string& short_id,
              std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  progress.NoteDigested();
  spool::Info("[{}] digested run\n", short_id);
  spool::Debug("[{}] took {:.2f}s\n", short_id, elapsed.count());
}

// Enriches a new run and hands its rows to storage, which stores them whole
// and says through done when the commit that holds them has ended: then the
// run is digested. An enricher's failure is fatal; a run that fails to be
// stored is kept as the storage's failure, which ends the scan; a store
// refused because a stop closed the storage stores nothing of the run. The
// stored runs in replaces (the run itself, when it may be stored already; an
// earlier version of it) are removed in the commit that stores it. True when
// storage took the run on, or another file of this scan had handed it over.
bool Store(Scan& scan, std::shared_ptr<const model::Run> run, std::vector<std::string> replaces) {
  const auto start = std::chrono::steady_clock::now();
  std::string short_id = run->RunId.substr(0, 4);
  if (!scan.Claim(run->RunId)) {
    Digested(scan.settings.progress, short_id, start);
    return true;
  }
  auto [parts, enrich_err] =
      stats::Enrich(std::move(run), scan.settings.steam_id, scan.db.catalogues());
  if (enrich_err) spool::Panic("{}\n", enrich_err.message());
  std::vector<std::pair<std::string_view, size_t>> counts;
  counts.reserve(parts.parts.size());
  for (const auto& part : parts.parts) counts.emplace_back(part.name, part.rows.size());
  storage::RunRows whole;
  static_cast<stats::RunParts&>(whole) = std::move(parts);
  whole.replaces = std::move(replaces);
  whole.done = [&progress = scan.settings.progress, short_id, start, counts = std::move(counts)](
                   const Error& err, std::string_view /*what*/) {
    // A failure is kept by the database (Database::Failure), and the scan
    // returns it: the entry decides.
    if (err) return;
    for (const auto& [name, count] : counts) {
      if (count > 0) spool::Debug("[{}] Saved {} entities ({})\n", short_id, name, count);
    }
    Digested(progress, short_id, start);
  };
  if (Error err = scan.db.StoreRun(std::move(whole))) {
    if (!err.Is(ErrorCode::kClosed)) spool::Warn("{}\n", err.message());
    return false;
  }
  return true;
}

// Reads, identifies and, when new, decodes and enriches one run file: read
// into bytes, decoded into a run of the scan's, holding the file's size of
// the budget from before the read (in lease, then in its run). A file whose
// finished run is stored, or is handed to storage now, is remembered as
// listed.
void IndexBytes(Scan& scan, const platform::FolderEntry& file, std::string& bytes,
                std::optional<platform::ByteBudget::Lease>& lease) {
  const std::string& path = file.path;
  trace::Span span("ingest", "load run", path);
  if (scan.stop.stop_requested()) return;
  const auto read =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The buffer leaves room beyond the file for its decoding in place.
  auto reserve = [&scan, &lease, &bytes](uint64_t size) {
    lease.emplace(scan.runs->Reserve(size));
    bytes.reserve(static_cast<size_t>(size) + 1 + model::kSpareBytes);
  };
  if (Error err = scan.profile.ReadFile(path, bytes, reserve)) {
    // A stop closes the folder under the workers: what it keeps from being
    // read is not unreadable.
    if (scan.stop.stop_requested()) return;
    // After the first scan, the file may be held by its writer (Windows
    // refuses to share it): named only when the refusal lasts.
    if (scan.followed != nullptr && !scan.followed->Settled(path, err.message())) return;
    scan.Skip(path, err.message(), err.message());
    return;
  }
  // The identity alone decides whether the run is known; only new runs are
  // decoded.
  std::string run_id = model::RunIdOf(bytes);
  if (scan.indexed.count(run_id) != 0) {
    scan.Remember(file, read);
    return;
  }
  const std::shared_ptr<model::Run> decoded =
      scan.runs->Take(std::move(lease), /*keep=*/bytes.capacity() <= model::kRetainedBytes);
  model::Run& run = *decoded;
  if (Error err = model::NewRunInBuffer(bytes, std::move(run_id), run)) {
    // After the first scan, a file that does not decode may be half
    // written: it is named only when it stays as it is.
    if (scan.followed != nullptr && !scan.followed->Settled(path, run.RunId)) return;
    scan.Skip(path, err.Wrap(path).message(), err.message());
    return;
  }
  if (scan.followed != nullptr) scan.followed->Decoded(path);
  // A run stored unfinished is stored again in its own place. A later
  // version of it (the game went on, or ended it) takes its place in the
  // same commit, so that the game run is never counted twice, whatever
  // moment a kill comes at.
  std::vector<std::string> replaces;
  if (scan.in_progress.ids.count(run.RunId) != 0) {
    platform::MutexLock lock(scan.mutex);
    if (scan.superseded.count(run.RunId) != 0) return;  // a later version is stored
    scan.in_progress_found.insert(run.RunId);
    replaces.push_back(run.RunId);
  } else if (auto earlier = scan.in_progress.by_game.find(GameRun{run.StartTime, run.Seed});
             earlier != scan.in_progress.by_game.end()) {
    platform::MutexLock lock(scan.mutex);
    scan.superseded.insert(earlier->second);
    scan.in_progress_found.erase(earlier->second);
    replaces.push_back(earlier->second);
  }
  if (Store(scan, decoded, std::move(replaces)) && !stats::InProgress(run)) {
    scan.Remember(file, read);
  }
}

// IndexBytes with one read buffer per worker, reused from file to file.
// After an outsized file the buffer is given back to the system rather than
// kept for the rest of the process (its run is, once stored).
void IndexFile(Scan& scan, const platform::FolderEntry& file) {
  thread_local std::string bytes;
  // The file's share of the budget, when its run was not decoded: held
  // until the buffer is given back.
  std::optional<platform::ByteBudget::Lease> lease;
  IndexBytes(scan, file, bytes, lease);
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

namespace {

// One pass over the history: indexes every run file not stored yet, and
// returns the folders it walked ("saves/history" and below). The first scan
// passes followed as null; later passes name each problem once. With known,
// the files it remembers unchanged are not read, and the files this pass
// stores or finds stored are remembered.
Result<std::vector<std::string>> Pass(storage::Database& db, const platform::Folder& profile,
                                      const Settings& settings, std::stop_token stop,
                                      Followed* followed, KnownFiles* known) {
  auto indexed = StoredRuns(db, "SELECT RunId FROM RunStat WHERE InProgress = 0");
  if (indexed.err) return {{}, indexed.err};
  auto in_progress = StoredUnfinished(db);
  if (in_progress.err) return {{}, in_progress.err};
  if (Error err = LoadCatalogues(db)) return {{}, err};

  auto scan = std::make_shared<Scan>(db, profile, settings, stop, std::move(indexed.value),
                                     std::move(in_progress.value), followed, known);
  std::vector<std::string> folders;
  std::set<std::string> met;  // the run files walked
  platform::TaskPool& pool = platform::SharedPool();
  // Enough runs in flight to keep every worker busy, few enough that memory
  // does not grow with the size of the history (a waiting run is a path).
  platform::InFlight in_flight(pool.workers() * 16);

  trace::Span walk("ingest", "walk folder", kHistory);
  std::string folder;  // the folder visited last: the one an unlisted call is about
  auto visit = [&](const platform::FolderEntry& entry) {
    // A run that could not be stored ends the scan: the entry decides.
    if (stop.stop_requested() || db.Failure()) return false;
    if (entry.kind == platform::EntryKind::kFolder) {
      folder = entry.path;
      folders.push_back(entry.path);
      return true;
    }
    std::string_view extension = Extension(entry.path);
    if (extension == kRunExtension) {
      if (followed != nullptr || known != nullptr) met.insert(entry.path);
      if (known != nullptr && known->Unchanged(entry)) return true;
      in_flight.Add();
      pool.Submit([scan, file = entry, &in_flight] {
        IndexFile(*scan, file);
        in_flight.Done();
      });
    } else if (!Skipped(extension)) {
      scan->Say("skipping file with unexpected file extension: " + entry.path);
    }
    return true;
  };
  auto unlisted = [&folder, &scan](const Error& err) {
    // After a stop the folder is closed: nothing can be listed, and that is
    // no news.
    if (!scan->stop.stop_requested()) {
      scan->Skip(folder, "skipping folder that cannot be listed: " + err.message(), err.message());
    }
  };
  profile.Walk(kHistory, visit, unlisted);
  in_flight.Wait();
  if (Error failed = db.Failure()) return {{}, failed};
  // A stop cuts the walk short: runs not met are not gone, and the scan is
  // not done.
  if (stop.stop_requested()) return {};
  if (followed != nullptr) followed->KeepOnly(met);
  if (known != nullptr) known->KeepOnly(met);
  // An unfinished run whose file is gone, or changed in a way that no longer
  // names the same game run, has no identity left here: its old rows would
  // count it twice.
  {
    platform::MutexLock lock(scan->mutex);
    for (const std::string& run_id : scan->in_progress.ids) {
      if (scan->in_progress_found.count(run_id) != 0 || scan->superseded.count(run_id) != 0) {
        continue;
      }
      if (Error err = db.DeleteRun(run_id); err && !err.Is(ErrorCode::kClosed)) {
        return {{}, err};
      }
    }
  }
  // Everything digested is in the file before the pass ends; a pass cut
  // short by a stop (storage closed) says nothing.
  if (Error err = db.Flush()) return {{}, err};
  if (Error failed = db.Failure()) return {{}, failed};
  // What the scan allocated and freed is of no more use to an idle process.
  platform::ReleaseFreeMemory();
  return {std::move(folders), {}};
}

// The first pass, which ends in "indexed all runs"; returns the folders it
// walked.
Result<std::vector<std::string>> FirstScan(storage::Database& db, const platform::Folder& profile,
                                           const Settings& settings, std::stop_token stop,
                                           KnownFiles* known) {
  auto [folders, err] = Pass(db, profile, settings, stop, nullptr, known);
  if (err || stop.stop_requested()) return {{}, err};
  settings.progress.MarkScanDone();
  spool::Warn("indexed all runs\n");
  return {std::move(folders), {}};
}

}  // namespace

Error AddProfile(storage::Database& db, const platform::Folder& profile, const Settings& settings,
                 std::stop_token stop) {
  return FirstScan(db, profile, settings, stop, nullptr).err;
}

Error FollowProfile(storage::Database& db, const platform::Folder& profile, const std::string& path,
                    const Settings& settings, std::stop_token stop) {
  auto started = platform::FolderWatch::Start();
  std::unique_ptr<platform::FolderWatch> watch = std::move(started.value);
  if (started.err) {
    spool::Warn(
        "cannot watch {} for new runs ({}): looking every {} s instead\n", path,
        started.err.message(),
        std::chrono::duration_cast<std::chrono::seconds>(platform::FolderWatch::kPollInterval)
            .count());
    watch = platform::FolderWatch::StartPolling();
  }
  std::stop_callback wake(stop, [&watch] { watch->Wake(); });
  Followed followed;
  // The files the scan and each pass found stored, as they were listed: the
  // next pass reads only the others.
  KnownFiles known;
  // The profile and "saves" are watched for the history folder to appear;
  // the history and every folder below it for runs. Those of the profile
  // that do not exist (yet) are no news.
  auto rewatch = [&](const std::vector<std::string>& found) {
    std::vector<std::string> folders = {path, path + "/saves", path + "/" + std::string(kHistory)};
    for (const auto& folder : found) {
      if (folder != kHistory) folders.push_back(path + "/" + folder);
    }
    for (const Error& e : watch->Watch(folders)) {
      if (e.message().starts_with("watch " + path + "/saves") && found.empty()) continue;
      if (followed.FirstTime(e.message())) spool::Warn("cannot watch a folder: {}\n", e.message());
    }
  };
  // Watched from before the scan, so that a run written during it is met.
  rewatch({});
  auto [found, scan_err] = FirstScan(db, profile, settings, stop, &known);
  if (scan_err || stop.stop_requested()) return scan_err;
  rewatch(found);

  // A change is looked at once its folders have been quiet for kQuiet, so
  // that a burst of files is one pass and a file written in pieces is read
  // when whole; a file that did not decode yet is looked at again.
  constexpr auto kQuiet = std::chrono::milliseconds(250);
  constexpr auto kIdle = std::chrono::hours(1);
  bool changed = false;
  auto quiet_at = std::chrono::steady_clock::now();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto timeout = changed ? std::max(quiet_at - now, std::chrono::steady_clock::duration{})
                   : followed.Waiting() ? std::chrono::steady_clock::duration{Followed::kSettled}
                                        : std::chrono::steady_clock::duration{kIdle};
    auto event = watch->Wait(std::chrono::ceil<std::chrono::milliseconds>(timeout));
    if (stop.stop_requested()) return {};
    if (event == platform::FolderWatch::Event::kChanged) {
      changed = true;
      quiet_at = std::chrono::steady_clock::now() + kQuiet;
      continue;
    }
    if (event != platform::FolderWatch::Event::kTimeout || (!changed && !followed.Waiting())) {
      continue;
    }
    changed = false;
    auto [walked, pass_err] = Pass(db, profile, settings, stop, &followed, &known);
    if (pass_err || stop.stop_requested()) return pass_err;
    rewatch(walked);
  }
}

}  // namespace runsift::ingest
