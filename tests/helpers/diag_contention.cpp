// Serves the diagnostics endpoint while several threads insert rows through
// Database::SaveNow at once, so that the writer's queue lock is contended for
// sure.
// Usage: diag_contention DATABASE. Runs until killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "diagnostics/endpoint.hpp"
#include "platform/thread.hpp"
#include "stats/db.hpp"
#include "storage/storage.hpp"

int main(int argc, char** argv) {
  using namespace runsift;
  if (argc != 2) return 2;
  diagnostics::SetCommandLine(argc, argv);
  diagnostics::StartEndpoint();
  storage::Settings settings;
  settings.db = argv[1];
  auto [db, err] = storage::Open(settings, stats::Types);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  for (int i = 0; i < 4; ++i) {
    platform::StartThread("inserter-" + std::to_string(i), [i, database = db.get()] {
      for (int n = 0;; ++n) {
        const std::string version = std::to_string(i) + "." + std::to_string(n);
        const stats::Row rows[] = {stats::GameVersion{version}};
        if (database->SaveNow(rows)) return;
      }
    }).detach();
  }
  std::printf("inserting\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
