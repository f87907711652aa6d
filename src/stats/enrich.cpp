#include "stats/enrich.hpp"

#include <atomic>
#include <chrono>
#include <set>

#include "diagnostics/trace.hpp"
#include "options.hpp"
#include "platform/sync.hpp"
#include "platform/tasks.hpp"
#include "spool/spool.hpp"
#include "stats/enrichers.hpp"
#include "storage/storage.hpp"

namespace runsift::stats {

void DeclareOptions(options::OptionSet& set) {
  set.Int(&SteamId, "steamid", 's', 0, "steamid to match players to");
}

const Registry& Enrichers() {
  static const Registry registry = [] {
    Registry r;
    r.emplace("act", std::make_unique<EnrichFuncWrapper>(EnrichActs));
    r.emplace("version", std::make_unique<EnrichFuncWrapper>(EnrichGameVersion));
    r.emplace("ancient choice", std::make_unique<EnrichFuncWrapper>(EnrichAncients));
    r.emplace("card choice", std::make_unique<EnrichFuncWrapper>(EnrichCardChoice));
    r.emplace("run end", std::make_unique<EnrichFuncWrapper>(EnrichRunEnd));
    r.emplace("player", std::make_unique<EnrichFuncWrapper>(EnrichPlayers));
    r.emplace("floor", std::make_unique<EnrichFuncWrapper>(EnrichFloors));
    r.emplace("player choice", std::make_unique<EnrichFuncWrapper>(EnrichPlayerChoices));
    return r;
  }();
  return registry;
}

namespace {

std::atomic<int64_t> digested{0};

// Run ids this process has taken on: two files with the same bytes are one
// run, whose rows are stored once.
class ClaimedRuns {
 public:
  bool Claim(const std::string& run_id) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return ids_.insert(run_id).second;
  }

 private:
  platform::Mutex mutex_{"claimed runs"};
  std::set<std::string> ids_ GUARDED_BY(mutex_);
};

ClaimedRuns& Claimed() {
  static ClaimedRuns claimed;
  return claimed;
}

// Runs one enricher; its failure is fatal.
Rows Collect(const std::string& short_id, const std::string& name, const Enricher& enricher,
             const model::Run& run, const RunStat& stat) {
  diagnostics::Span span("enrich", name, short_id);
  spool::Debug("[{}] Starting {} enrichment\n", short_id, name);
  auto [rows, err] = enricher.Enrich(run, stat);
  if (err) spool::Panic("{}\n", err.message());
  if (rows.empty()) {
    spool::Debug("[{}] Finished {} enrichment\n", short_id, name);
  } else {
    spool::Debug("[{}] Collected {} entities ({})\n", short_id, name, rows.size());
  }
  return std::move(rows);
}

void Digested(const std::string& short_id, std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  ++digested;
  spool::Info("[{}] digested run\n", short_id);
  spool::Debug("[{}] took {:.2f}s\n", short_id, elapsed.count());
}

}  // namespace

Error Enrich(const model::Run& run, std::vector<std::string> replaces) {
  auto start = std::chrono::steady_clock::now();
  std::string short_id = run.RunId.substr(0, 4);
  if (!Claimed().Claim(run.RunId)) {
    Digested(short_id, start);
    return {};
  }

  // Every enricher at once; the run's rows are then stored whole, the
  // summary last, by the storage's writer thread, while this one goes on to
  // the next run.
  RunStat stat = NewRunStat(SteamId, run);
  storage::RunRows whole;
  whole.replaces = std::move(replaces);
  const Registry& enrichers = Enrichers();
  whole.parts.resize(enrichers.size());
  {
    platform::TaskGroup group(platform::SharedPool());
    auto part = whole.parts.begin();
    for (const auto& [name, enricher] : enrichers) {
      part->name = name;
      group.Run([&, &name = name, &enricher = *enricher, &rows = part->rows] {
        rows = Collect(short_id, name, enricher, run, stat);
      });
      ++part;
    }
    group.Wait();
  }
  std::vector<std::pair<std::string_view, size_t>> counts;
  for (const auto& part : whole.parts) counts.emplace_back(part.name, part.rows.size());
  whole.summary = std::move(stat);

  whole.done = [short_id, start, counts = std::move(counts)](const Error& err,
                                                             std::string_view what) {
    if (err && !err.Is(ErrorCode::kClosed)) spool::Panic("during {}: {}\n", what, err.message());
    if (err) return;
    for (const auto& [name, count] : counts) {
      if (count > 0) spool::Debug("[{}] Saved {} entities ({})\n", short_id, name, count);
    }
    Digested(short_id, start);
  };
  return storage::StoreRun(std::move(whole));
}

Error LoadCatalogues() {
  for (auto [sql, seen] : {std::pair{"SELECT Key FROM Act", &SeenActKeys()},
                           std::pair{"SELECT Version FROM GameVersion", &SeenVersions()}}) {
    auto [rows, err] = storage::Query(sql);
    if (err) return err;
    for (const auto& row : rows) {
      if (const auto* key = std::get_if<std::string>(&row.at(0))) seen->Insert(*key);
    }
  }
  return {};
}

int64_t DigestedRuns() { return digested.load(); }

}  // namespace runsift::stats
