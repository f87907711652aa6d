// The offers the Cards, Ancients and Relics pages count: how long a full
// read of a database takes, in wall and CPU time, round after round.
//
//   build/bench/offers_bench <database> [rounds]
//
// The database should hold the dashboard's indexes (dashboard_bench makes
// them). Prints each round and the median.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: offers_bench <database> [rounds]\n");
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
  return 0;
}
