// The offers the Cards, Ancients and Relics pages count: how long a full
// read of a database takes, in wall and CPU time, round after round; then,
// on a copy of the database, how long the offers held take to grow by one
// run stored (Offers::Grow), round after round.
//
//   build/bench/offers_bench <database> [rounds] [full]
//
// With "full", only the full reads: their peak memory is then the process's
// (/usr/bin/time -v).
//
// The database should hold the dashboard's indexes (dashboard_bench makes
// them). Prints each round and the medians.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tools/sample_run.hpp"
#include "model/run.hpp"
#include "stats/enrich.hpp"
#include "storage/storage.hpp"
#include "web/offers.hpp"
#include "web/reader.hpp"

namespace {

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Stores one generated run into db; false on failure. The catalogues the
// database holds are not offered again.
bool StoreOne(runsift::storage::Database& db, uint64_t seed) {
  auto& catalogues = db.catalogues();
  for (auto [sql, seen] : {std::pair{"SELECT Key FROM Act", &catalogues.acts},
                           std::pair{"SELECT Version FROM GameVersion", &catalogues.versions}}) {
    for (const auto& row : db.Query(sql).value) seen->Insert(std::get<std::string>(row.at(0)));
  }
  auto [run, err] = runsift::model::NewRun(runsift::sample::MakeRunJson(seed, {}));
  if (err) return false;
  auto [parts, enrich_err] = runsift::stats::Enrich(
      std::make_shared<const runsift::model::Run>(std::move(run)), 0, db.catalogues());
  if (enrich_err) return false;
  runsift::storage::RunRows rows;
  static_cast<runsift::stats::RunParts&>(rows) = std::move(parts);
  return !db.StoreRun(std::move(rows)) && !db.Flush();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: offers_bench <database> [rounds] [full]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto [reader, err] = runsift::web::OpenReader(argv[1]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::vector<double> wall, cpu;
  size_t offers = 0;
  for (int i = 0; i < rounds; ++i) {
    const double w = WallMs(), c = CpuMs();
    auto [read, load_err] = runsift::web::Offers::Load(*reader);
    wall.push_back(WallMs() - w);
    cpu.push_back(CpuMs() - c);
    if (load_err) {
      std::fprintf(stderr, "%s\n", load_err.message().c_str());
      return 1;
    }
    offers = 0;
    for (const auto& kind : read->kinds) offers += kind.offers.size();
    std::printf("full read %d: %.0f ms wall, %.0f ms CPU\n", i + 1, wall.back(), cpu.back());
  }
  std::printf("full read of %zu offers: median %.0f ms wall (%.0f to %.0f), %.0f ms CPU\n", offers,
              Median(wall), *std::min_element(wall.begin(), wall.end()),
              *std::max_element(wall.begin(), wall.end()), Median(cpu));
  reader.reset();
  if (argc > 3 && std::string(argv[3]) == "full") return 0;

  // One run added at a time to a copy, as the follower adds them.
  namespace fs = std::filesystem;
  const fs::path copy =
      fs::temp_directory_path() / ("offers_bench_" + std::to_string(getpid()) + ".sqlite3");
  fs::copy_file(argv[1], copy, fs::copy_options::overwrite_existing);
  runsift::storage::Settings settings;
  settings.db = copy.string();
  settings.reindex = false;
  auto [db, open_err] = runsift::storage::Open(settings, runsift::stats::Types);
  auto [copy_reader, copy_err] = runsift::web::OpenReader(copy.string());
  if (open_err || copy_err) {
    std::fprintf(stderr, "%s%s\n", open_err.message().c_str(), copy_err.message().c_str());
    return 1;
  }
  std::shared_ptr<const runsift::web::Offers> held = runsift::web::Offers::Load(*copy_reader).value;
  wall.clear();
  cpu.clear();
  for (int i = 0; i < rounds && held; ++i) {
    if (!StoreOne(*db, 0xADD0000 + static_cast<uint64_t>(i))) {
      std::fprintf(stderr, "cannot store a run: %s\n", db->Failure().message().c_str());
      break;
    }
    const double w = WallMs(), c = CpuMs();
    auto [grown, grow_err] = runsift::web::Offers::Grow(*copy_reader, held);
    wall.push_back(WallMs() - w);
    cpu.push_back(CpuMs() - c);
    if (grow_err || grown->runs.size() != held->runs.size() + 1) {
      std::fprintf(stderr, "the run was not added: %s\n", grow_err.message().c_str());
      break;
    }
    held = grown;
    std::printf("one run added %d: %.1f ms wall, %.1f ms CPU\n", i + 1, wall.back(), cpu.back());
  }
  copy_reader.reset();
  if (db) (void)db->CloseAndReport();
  fs::remove(copy);
  fs::remove(copy.string() + "-wal");
  fs::remove(copy.string() + "-shm");
  if (wall.size() != static_cast<size_t>(rounds)) return 1;
  std::printf("one run added to %zu: median %.1f ms wall (%.1f to %.1f), %.1f ms CPU\n",
              held->runs.size() - 1, Median(wall), *std::min_element(wall.begin(), wall.end()),
              *std::max_element(wall.begin(), wall.end()), Median(cpu));
  return 0;
}
