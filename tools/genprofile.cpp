// genprofile: writes a sample player profile of invented runs.
//
//   genprofile --out DIR --runs N [--seed S] [--coop-share F] [--big-mib M]
//              [--plant none|strong|decoy|lucky|trap|coop-second|unknown-ids]
//
// Writes N run files below DIR/saves/history (every fifth one in the
// subfolder "older"), named by their start time, plus two ".backup" files
// that a scanner must pass over. The same arguments give the same files.
// One player, the profile's owner, plays every run under one account id
// (printed at the end, for --steamid); in co-op runs the owner is the first
// or the second player.
// --coop-share is the share of two-player runs, 0.2 by default.
// Runs are played out as sample_run.hpp says: about 40% are won (more at low
// ascension), 10% abandoned, and the rest die where their HP reaches 0,
// mostly at elites and bosses.
// --big-mib adds one outsized but valid run, saves/history/outsized.run, of
// at least M MiB: a won single-player run with as many map points as that
// takes (a usual run file is about 40 KB), for memory tests and measurements.
// --plant plants a known truth for the statistics' checks: none (the
// default: what a run takes changes nothing), strong (the card
// "BRIGHT_LANCE", offered at one card reward in eight, is worth about +30
// points where it is taken), decoy (strong, and "DULL_PEBBLE", which does
// nothing, offered beside it at half of its rewards), lucky (a sparse lucky
// card, "LUCKY_CHARM", offered in the first 13 runs at act 1, floor 1: taken
// in 3 that all won, passed in 10 of which 1 won; the rest as none),
// trap (an act-3-only card, "LATE_SNARE", offered at one card reward in
// four of act 3 and taken as any card is: it changes nothing, but a run
// that takes it reached act 3), coop-second (the owner plays second in
// every co-op run), unknown-ids (one map point in ten names a player id
// that is no player's of the run).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "sample_run.hpp"

namespace {

namespace fs = std::filesystem;

// Account ids of the invented players start here.
constexpr int64_t kOwnerIdBase = 41000000000000000;
// The runs offered the lucky card (--plant lucky).
constexpr long kLuckyRuns = 13;

struct Args {
  fs::path out;
  long runs = -1;
  uint64_t seed = 1;
  double coop_share = 0.2;
  long big_mib = 0;
  std::string plant = "none";
};

int Usage() {
  std::fprintf(
      stderr,
      "usage: genprofile --out DIR --runs N [--seed S] [--coop-share F] [--big-mib M]\n"
      "                  [--plant none|strong|decoy|lucky|trap|coop-second|unknown-ids]\n");
  return 2;
}

bool Parse(const std::vector<std::string>& argv, Args& args) {
  for (size_t i = 1; i + 1 < argv.size(); i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1].c_str();
    char* end = nullptr;
    if (flag == "--out") {
      args.out = fs::path(std::u8string(argv[i + 1].begin(), argv[i + 1].end()));
      continue;
    } else if (flag == "--runs") {
      args.runs = std::strtol(value, &end, 10);
    } else if (flag == "--seed") {
      args.seed = std::strtoull(value, &end, 10);
    } else if (flag == "--coop-share") {
      args.coop_share = std::strtod(value, &end);
    } else if (flag == "--plant") {
      args.plant = argv[i + 1];
      if (args.plant != "none" && args.plant != "strong" && args.plant != "decoy" &&
          args.plant != "lucky" && args.plant != "trap" && args.plant != "coop-second" &&
          args.plant != "unknown-ids") {
        return false;
      }
      continue;
    } else if (flag == "--big-mib") {
      args.big_mib = std::strtol(value, &end, 10);
    } else {
      return false;
    }
    if (end == value || *end != '\0') return false;
  }
  return argv.size() % 2 == 1 && !args.out.empty() && args.runs >= 0 && args.coop_share >= 0 &&
         args.coop_share <= 1 && args.big_mib >= 0;
}

bool Write(const fs::path& path, const std::string& content) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream file(path, std::ios::binary);
  file << content;
  file.close();
  if (!file) std::fprintf(stderr, "genprofile: cannot write %s\n", path.string().c_str());
  return static_cast<bool>(file);
}

// A won run of at least `bytes`: the size grows almost in proportion to the
// number of map points, so scale from one usual run, then grow until it fits.
std::string OutsizedRun(uint64_t seed, size_t bytes) {
  runsift::sample::Options options;
  options.outcome = runsift::sample::Outcome::kWin;
  const size_t usual = runsift::sample::MakeRunJson(seed, options).size();
  options.floor_scale = static_cast<int>(bytes / usual) + 1;
  std::string json = runsift::sample::MakeRunJson(seed, options);
  while (json.size() < bytes) {
    options.floor_scale += options.floor_scale / 10 + 1;
    json = runsift::sample::MakeRunJson(seed, options);
  }
  return json;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  // UTF-8 arguments on every system (a folder name may hold any letter).
  if (!Parse(runsift::platform::CommandLineArguments(argc, argv), args)) return Usage();

  runsift::sample::Random random(args.seed);
  // The profile's owner: one account id across all runs, for --steamid.
  const int64_t owner_id = kOwnerIdBase + random.Between(1, 999999999);
  const fs::path history = args.out / "saves" / "history";
  int64_t start_time = 1700000000 + random.Between(0, 10000000);
  std::string last;
  for (long i = 0; i < args.runs; ++i) {
    runsift::sample::Options options;
    options.owner_id = owner_id;
    if (args.plant == "strong" || args.plant == "decoy") options.strong_card = "BRIGHT_LANCE";
    if (args.plant == "decoy") options.decoy_card = "DULL_PEBBLE";
    options.owner_second = args.plant == "coop-second";
    options.unknown_ids = args.plant == "unknown-ids";
    if (args.plant == "trap") options.trap_card = "LATE_SNARE";
    options.players = random.Between(1, 1000) <= args.coop_share * 1000 ? 2 : 1;
    start_time += random.Between(3600, 3 * 86400);  // a run every few hours or days
    options.start_time = start_time;
    if (args.plant == "lucky" && i < kLuckyRuns) {
      // Runs 0-2 take it and win, run 3 passes it and wins, the rest pass
      // it and lose; each played alone.
      options.lucky_card = "LUCKY_CHARM";
      options.take_lucky = i < 3;
      options.outcome = i < 4 ? runsift::sample::Outcome::kWin : runsift::sample::Outcome::kLoss;
      options.players = 1;
    }
    last = runsift::sample::MakeRunJson(random.Next(), options);
    const fs::path folder = i % 5 == 4 ? history / "older" : history;
    if (!Write(folder / (std::to_string(start_time) + ".run"), last)) return 1;
  }
  // The game keeps a copy of a run it is writing; those are not runs.
  if (!last.empty()) {
    if (!Write(history / (std::to_string(start_time) + ".backup"), last)) return 1;
    if (!Write(history / "older" / "history.backup", last.substr(0, last.size() / 2))) return 1;
  }
  if (args.big_mib > 0) {
    const std::string big = OutsizedRun(args.seed, static_cast<size_t>(args.big_mib) << 20);
    if (!Write(history / "outsized.run", big)) return 1;
    std::printf("genprofile: wrote an outsized run of %zu bytes\n", big.size());
  }
  const std::u8string shown = history.u8string();
  std::printf("genprofile: wrote %ld runs below %s; the owner's id is %lld\n", args.runs,
              reinterpret_cast<const char*>(shown.c_str()), static_cast<long long>(owner_id));
  return 0;
}
