// Loading one run file: NewRun beside its two main costs, the raw simdjson
// parse and the MD5 of the bytes. NewRun should reach at least half the
// throughput of parse + MD5.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "../tools/sample_run.hpp"
#include "model/run.hpp"

namespace {

// A won single-player run, 40-50 KB like the game's own.
const std::string& RunFile() {
  static const std::string json =
      runsift::sample::MakeRunJson(2, {.players = 1, .outcome = runsift::sample::Outcome::kWin});
  return json;
}

void Throughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RunFile().size()));
  state.counters["file_bytes"] = static_cast<double>(RunFile().size());
}

void BM_NewRun(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(runsift::model::NewRun(RunFile()));
  Throughput(state);
}
BENCHMARK(BM_NewRun);

// What a scan's worker does: files of differing shapes (single and co-op,
// won, lost and abandoned), one after another into one reused run.
void BM_NewRunInBuffer(benchmark::State& state) {
  using runsift::sample::Outcome;
  std::vector<std::string> files;
  size_t bytes = 0;
  for (uint64_t seed = 1; seed <= 32; ++seed) {
    const Outcome outcome = seed % 4 == 0 ? Outcome::kAbandoned : Outcome::kRandom;
    std::string json =
        runsift::sample::MakeRunJson(seed, {.players = seed % 8 == 0 ? 2 : 1, .outcome = outcome});
    json.reserve(json.size() + runsift::model::kSpareBytes);
    bytes += json.size();
    files.push_back(std::move(json));
  }
  runsift::model::Run run;
  for (auto _ : state) {
    for (const std::string& file : files) {
      benchmark::DoNotOptimize(runsift::model::NewRunInBuffer(file, "id", run));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_NewRunInBuffer);

void BM_RawParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(RunFile());
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  Throughput(state);
}
BENCHMARK(BM_RawParse);

void BM_Md5(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(runsift::model::RunIdOf(RunFile()));
  Throughput(state);
}
BENCHMARK(BM_Md5);

void BM_RawParseAndMd5(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(RunFile());
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
    benchmark::DoNotOptimize(runsift::model::RunIdOf(RunFile()));
  }
  Throughput(state);
}
BENCHMARK(BM_RawParseAndMd5);

}  // namespace

BENCHMARK_MAIN();
