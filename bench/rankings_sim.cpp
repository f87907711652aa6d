// rankings_sim: how often the Cards page shows a chance winner, and where
// planted truths rank, over many simulated profiles.
//
//   rankings_sim [--profiles N] [--runs R] [--seed S]
//
// Each profile is made in memory (web::Offers, no files): R finished runs,
// each with up to 18 card rewards (6 per act, at floors 2, 4, ... 12) of 3
// cards out of 36, of which the player takes one at random or, one time in
// five, none; a card may come again after it was taken. A run's win chance
// is 40%, plus the planted effect of what it took; a lost run ends at a
// reward chosen at random, so that later offers come to fewer lost runs.
// Plants:
//   none    nothing a run takes changes anything
//   strong  taking "bright_lance" adds 30 points to the win chance
//   lucky   no effect, plus "lucky_charm", offered at one map point in 13
//           runs: taken in 3 that all won, passed in 10 of which 1 won
//   decoy   "bright_lance" as in strong, and "dull_pebble" (no effect) is
//           offered beside it at half of its offers
// For each plant it prints, over N profiles, the share of profiles with any
// row clearly helping or hurting (each row's own 95% interval, and the
// page's reading after shrinkage), and the planted cards' figures and rank.
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "../tools/sample_run.hpp"
#include "web/choices.hpp"

namespace {

using runsift::sample::Random;
using runsift::web::Offers;

enum class Plant { kNone, kStrong, kLucky, kDecoy };

constexpr int kCards = 36;
constexpr int kActs = 3, kRewardsPerAct = 6;
const char* const kStrong = "bright_lance";
const char* const kLucky = "lucky_charm";
const char* const kDecoy = "dull_pebble";

struct RawOffer {
  std::string name;
  uint32_t run;
  int64_t act, floor;
  bool taken;
  bool rewarded;  // a card of the same reward was taken
};

Offers MakeProfile(Plant plant, int runs, uint64_t seed) {
  Random random(seed);
  std::vector<std::string> pool;
  for (int i = 0; i < kCards; ++i) pool.push_back("card_" + std::to_string(100 + i));
  if (plant == Plant::kStrong || plant == Plant::kDecoy) pool.back() = kStrong;
  Offers o;
  std::vector<RawOffer> raw;
  for (int run = 0; run < runs; ++run) {
    std::vector<RawOffer> path;
    bool strong = false;
    for (int act = 1; act <= kActs; ++act) {
      for (int r = 0; r < kRewardsPerAct; ++r) {
        std::vector<std::string> shown;
        while (shown.size() < 3) {
          const std::string& c = pool[static_cast<size_t>(random.Between(0, kCards - 1))];
          if (std::find(shown.begin(), shown.end(), c) == shown.end()) shown.push_back(c);
        }
        if (plant == Plant::kDecoy &&
            std::find(shown.begin(), shown.end(), kStrong) != shown.end() && random.Chance(50)) {
          shown[shown[0] == kStrong ? 1 : 0] = kDecoy;
        } else if (plant == Plant::kDecoy && random.Chance(2)) {
          shown[2] = kDecoy;  // now and then alone too
        }
        const int64_t pick = random.Chance(20) ? -1 : random.Between(0, 2);
        for (size_t i = 0; i < shown.size(); ++i) {
          const bool taken = static_cast<int64_t>(i) == pick;
          strong = strong || (taken && shown[i] == kStrong);
          path.push_back({shown[i], static_cast<uint32_t>(run), act, 2 + 2 * r, taken, pick >= 0});
        }
      }
    }
    const bool won = random.Chance(strong ? 70 : 40);
    if (!won) path.resize(3 * static_cast<size_t>(random.Between(1, kActs * kRewardsPerAct)));
    Offers::Run& rs = o.runs.emplace_back();
    rs.finished = true;
    rs.won = won;
    rs.solo = true;
    raw.insert(raw.end(), path.begin(), path.end());
  }
  if (plant == Plant::kLucky) {
    // 3 won runs take it, 1 won and 9 lost runs that got to act 1 floor 3 pass it.
    int took = 0, won_passed = 0, lost_passed = 0;
    for (uint32_t run = 0; run < o.runs.size(); ++run) {
      if (o.runs[run].won && took < 3) {
        raw.push_back({kLucky, run, 1, 3, true, true}), ++took;
      } else if (o.runs[run].won && won_passed < 1) {
        raw.push_back({kLucky, run, 1, 3, false, false}), ++won_passed;
      } else if (!o.runs[run].won && lost_passed < 9) {
        raw.push_back({kLucky, run, 1, 3, false, false}), ++lost_passed;
      }
    }
  }
  std::map<runsift::web::Point, uint32_t> points;
  std::map<std::string, uint32_t> names;
  for (const RawOffer& r : raw) {
    points.try_emplace({r.act, r.floor, ""}, 0);
    names.try_emplace(r.name, 0);
  }
  for (auto& [point, id] : points)
    id = static_cast<uint32_t>(o.points.size()), o.points.push_back(point);
  Offers::Kind& cards = o.kinds[0];
  for (auto& [name, id] : names)
    id = static_cast<uint32_t>(cards.names.size()), cards.names.push_back(name);
  for (const RawOffer& r : raw) {
    Offers::Offer offer;
    offer.name = names[r.name];
    offer.run = r.run;
    offer.point = points[{r.act, r.floor, ""}];
    offer.taken = r.taken;
    offer.rewarded = r.rewarded;
    cards.offers.push_back(offer);
  }
  std::sort(cards.offers.begin(), cards.offers.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.run, a.point) < std::tie(b.name, b.run, b.point);
  });
  cards.first.assign(cards.names.size() + 1, cards.offers.size());
  for (size_t i = cards.offers.size(); i-- > 0;) cards.first[cards.offers[i].name] = i;
  for (size_t i = cards.names.size(); i-- > 0;)
    cards.first[i] = std::min(cards.first[i], cards.first[i + 1]);
  return o;
}

struct Row {
  std::string name;
  bool raw = false;
  double effect = 0, lower = 0, upper = 0;
  double shrunk = 0, shrunk_lower = 0, shrunk_upper = 0;
  int64_t clear = 0;
};

double Num(simdjson::dom::element e) {
  double d = 0;
  if (e.is_null()) return NAN;
  if (e.get(d) == simdjson::SUCCESS) return d;
  int64_t i = 0;
  return e.get(i) == simdjson::SUCCESS ? static_cast<double>(i) : NAN;
}

std::vector<Row> Rows(const Offers& offers) {
  const auto answer = runsift::web::Choices(offers, {}, runsift::web::ChoiceKind::kCard);
  static simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(answer.json);
  std::vector<Row> rows;
  for (simdjson::dom::element r : doc["rows"].get_array()) {
    Row row;
    row.name = std::string(std::string_view(r["name"]));
    row.raw = bool(r["compared"]);
    row.effect = Num(r["effect"]), row.lower = Num(r["effect_lower"]),
    row.upper = Num(r["effect_upper"]);
    row.shrunk = Num(r["shrunk"]), row.shrunk_lower = Num(r["shrunk_lower"]);
    row.shrunk_upper = Num(r["shrunk_upper"]);
    row.clear = int64_t(r["clear"]);
    rows.push_back(row);
  }
  return rows;
}

// The 1-based rank of name in rows ordered by key (highest first), 0 when absent.
template <typename Key>
size_t RankBy(std::vector<Row> rows, const std::string& name, Key key) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    double ka = key(a), kb = key(b);
    if (std::isnan(ka)) ka = -INFINITY;
    if (std::isnan(kb)) kb = -INFINITY;
    return ka > kb;
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return i + 1;
  }
  return 0;
}

// The 1-based place of name in the page's own order, 0 when absent.
size_t Position(const std::vector<Row>& rows, const std::string& name) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return i + 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int profiles = 20, runs = 2000;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--profiles")
      profiles = std::atoi(argv[i + 1]);
    else if (flag == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (flag == "--seed")
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    else
      return std::fprintf(stderr, "usage: rankings_sim [--profiles N] [--runs R] [--seed S]\n"), 2;
  }
  const std::pair<const char*, Plant> plants[] = {{"none", Plant::kNone},
                                                  {"strong", Plant::kStrong},
                                                  {"lucky", Plant::kLucky},
                                                  {"decoy", Plant::kDecoy}};
  std::printf("%d profiles of %d runs per plant, seeds from %llu\n", profiles, runs,
              static_cast<unsigned long long>(seed));
  for (const auto& [label, plant] : plants) {
    int any_raw = 0, any_after = 0, first = 0, first_and_clear = 0;
    for (int p = 0; p < profiles; ++p) {
      const Offers offers = MakeProfile(
          plant, runs,
          seed * 1000003 + static_cast<uint64_t>(p) * 7919 + static_cast<uint64_t>(plant) * 104729);
      const std::vector<Row> rows = Rows(offers);
      bool raw = false, after = false;
      for (const Row& r : rows) {
        const bool planted = r.name == kStrong;
        if (r.raw && (r.lower > 0 || r.upper < 0) && !planted) raw = true;
        if (r.clear != 0 && !planted) {
          after = true;
          std::printf(
              "  %-6s #%-2d %-12s clear by chance: own %+6.1f | shrunk %+6.1f (%+6.1f to %+6.1f)\n",
              label, p, r.name.c_str(), 100 * r.effect, 100 * r.shrunk, 100 * r.shrunk_lower,
              100 * r.shrunk_upper);
        }
      }
      any_raw += raw, any_after += after;
      // The page's order is the one of the answer: the planted card first?
      if (!rows.empty() && rows.front().name == kStrong) {
        ++first;
        first_and_clear += rows.front().clear > 0;
      }
      auto show = [&](const char* name) {
        for (const Row& r : rows) {
          if (r.name != name) continue;
          std::printf(
              "  %-6s #%-2d %-12s own %+6.1f (%+6.1f to %+6.1f) rank by own lower end %2zu | "
              "shrunk %+6.1f (%+6.1f to %+6.1f) rank %2zu of %zu\n",
              label, p, name, 100 * r.effect, 100 * r.lower, 100 * r.upper,
              RankBy(rows, name, [](const Row& x) { return x.raw ? x.lower : NAN; }),
              100 * r.shrunk, 100 * r.shrunk_lower, 100 * r.shrunk_upper, Position(rows, name),
              rows.size());
        }
      };
      if (plant == Plant::kStrong || plant == Plant::kDecoy) show(kStrong);
      if (plant == Plant::kLucky) show(kLucky);
      if (plant == Plant::kDecoy) show(kDecoy);
    }
    std::printf(
        "%-6s: profiles with a row (other than the planted strong card) clearly helping or "
        "hurting: own intervals %d of %d, after shrinkage %d of %d\n",
        label, any_raw, profiles, any_after, profiles);
    if (plant == Plant::kStrong || plant == Plant::kDecoy) {
      std::printf("%-6s: %s ranks first %d of %d, first and clear of zero %d of %d\n", label,
                  kStrong, first, profiles, first_and_clear, profiles);
    }
  }
  return 0;
}
