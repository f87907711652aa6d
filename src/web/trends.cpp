#include "web/trends.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "stats/estimate.hpp"
#include "web/filters.hpp"
#include "web/json.hpp"
#include "web/overview.hpp"

namespace runsift::web {
namespace {

constexpr int64_t kFewRuns = 10;  // a relic held in fewer runs is marked

// The bands of final deck sizes: a thin deck, the usual sizes five cards
// apart, and the bloated ones.
struct Band {
  const char* label;
  int64_t least;
  std::optional<int64_t> most;
};
constexpr Band kBands[] = {{"\u226415", 0, 15},    {"16\u201320", 16, 20},
                           {"21\u201325", 21, 25}, {"26\u201330", 26, 30},
                           {"31\u201340", 31, 40}, {">40", 41, std::nullopt}};

// Runs won and lost.
struct Outcomes {
  int64_t won = 0, lost = 0;
  void Add(bool win) { ++(win ? won : lost); }
};

// The RunIds of the kept runs, looked up by the text a statement reads.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
};
using RunIndex = std::unordered_map<std::string, uint32_t, IdHash, std::equal_to<>>;

// The rows of a table of players' things (DeckCard, RelicHeld, as alias)
// whose owner's choices count: every player's, mine, or the described
// player's when no run names an account. mine is an integer of ours, not
// text from the request: it is written into the SQL.
std::string Whose(const Filters& f, int64_t mine, std::string_view alias) {
  if (f.all_players) return "1";
  if (mine != 0) return fmt::format("{}.PlayerID = {}", alias, mine);
  return fmt::format(
      "EXISTS (SELECT 1 FROM RunPlayer p WHERE p.RunId = {0}.RunId AND p.Player = {0}.Player "
      "AND p.Described)",
      alias);
}

// Final deck sizes, each with the outcomes of its decks, into the bands.
void DeckBands(Json& json, const std::map<int64_t, Outcomes>& sizes, bool all_players) {
  int64_t counted = 0;
  for (const auto& [size, o] : sizes) counted += o.won + o.lost;
  json.Object().Key("unit").String(all_players ? "deck" : "run").Key("counted").Int(counted);
  json.Key("bands").Array();
  for (const Band& band : kBands) {
    int64_t runs = 0, wins = 0;
    for (const auto& [size, o] : sizes) {
      if (size < band.least || (band.most && size > *band.most)) continue;
      runs += o.won + o.lost;
      wins += o.won;
    }
    if (runs == 0) continue;
    json.Object().Key("band").String(band.label).Key("least").Int(band.least).Key("most");
    if (band.most) {
      json.Int(*band.most);
    } else {
      json.Null();
    }
    WinRate(json, wins, runs);
    json.End();
  }
  json.End().End();
}

// An interval's ends, or nulls.
void Ends(Json& json, std::string_view key, bool known, double value, stats::Interval i) {
  json.Key(key);
  if (!known) {
    json.Null().Key(fmt::format("{}_lower", key)).Null().Key(fmt::format("{}_upper", key)).Null();
    return;
  }
  json.Number(value).Key(fmt::format("{}_lower", key)).Number(i.lower);
  json.Key(fmt::format("{}_upper", key)).Number(i.upper);
}

// The relics held: per relic the outcomes of the runs that held it by the
// acts they reached, and the outcomes of every run compared (those where a
// counted player held some relic) by the acts they reached. Each relic's
// runs are compared, act reached by act reached, with the runs that got as
// far without it (a relic held at the end is held more often by the runs
// that lasted: the comparison within the act reached takes that part out),
// and the differences of all relics are read together.
void Relics(Json& json, const std::map<std::string, std::map<int64_t, Outcomes>>& held,
            const std::map<int64_t, Outcomes>& reached) {
  int64_t total = 0, won = 0;
  for (const auto& [acts, o] : reached) {
    total += o.won + o.lost;
    won += o.won;
  }
  struct Row {
    std::string relic;
    int64_t runs = 0, wins = 0;
    std::vector<stats::Stratum> strata;
  };
  std::vector<Row> rows;
  for (const auto& [relic, by_acts] : held) {
    Row& row = rows.emplace_back(Row{relic, 0, 0, {}});
    for (const auto& [acts, h] : by_acts) {
      row.runs += h.won + h.lost;
      row.wins += h.won;
      // The other side: the runs that reached the same act without it.
      const Outcomes& all = reached.at(acts);
      row.strata.push_back({h.won, h.lost, all.won - h.won, all.lost - h.lost});
    }
  }
  std::vector<stats::Effect> effects;
  for (const Row& row : rows) effects.push_back(stats::MantelHaenszelDifference(row.strata));
  const stats::Shrinkage shrunk = stats::Shrink(effects);
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto lower = [&](size_t i) { return shrunk.rows[i].interval.lower; };
  auto wilson = [&](size_t i) { return stats::Wilson(rows[i].wins, rows[i].runs).lower; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (lower(a) != lower(b)) return lower(a) > lower(b);
    return wilson(a) > wilson(b);
  });
  json.Object().Key("runs").Int(total).Key("wins").Int(won);
  json.Key("measured").Int(shrunk.measured).Key("nulls").Number(shrunk.nulls);
  json.Key("spread").Number(shrunk.spread).Key("rows").Array(Json::Lines::kEach);
  for (size_t i : order) {
    const Row& row = rows[i];
    const stats::Effect& e = effects[i];
    const stats::Shrunk& s = shrunk.rows[i];
    json.Object().Key("relic").String(row.relic);
    WinRate(json, row.wins, row.runs);
    json.Key("few").Bool(row.runs < kFewRuns);
    Ends(json, "effect", e.informative, e.difference, e.interval);
    Ends(json, "shrunk", s.measured, s.estimate, s.interval);
    json.Key("clear").Int(s.clear).Key("lfsr").Number(s.lfsr).End();
  }
  json.End().End();
}

// The finished runs in start order as (character, won, start date): per
// character its longest run of wins and the run it is on now.
void Streaks(Json& json, const storage::Rows& oldest_first) {
  struct Streak {
    int64_t runs = 0;
    std::string from, to;
  };
  struct Character {
    int64_t runs = 0;
    Streak longest, current;
    bool winning = false;
  };
  std::map<std::string, Character> by_character;
  for (const auto& r : oldest_first) {
    Character& c = by_character[Str(r[0])];
    const bool won = Int(r[1]) != 0;
    const std::string date = Str(r[2]);
    ++c.runs;
    if (c.current.runs == 0 || won != c.winning) c.current = {0, date, date};
    c.winning = won;
    ++c.current.runs;
    c.current.to = date;
    if (won && c.current.runs >= c.longest.runs) c.longest = c.current;
  }
  json.Array(Json::Lines::kEach);
  for (const auto& [character, c] : by_character) {
    json.Object().Key("character").String(character).Key("runs").Int(c.runs);
    json.Key("longest").Object().Key("runs").Int(c.longest.runs);
    if (c.longest.runs > 0) {
      json.Key("from").String(c.longest.from).Key("to").String(c.longest.to);
    }
    json.End().Key("current").Object().Key("won").Bool(c.winning);
    json.Key("runs").Int(c.current.runs).Key("from").String(c.current.from).End().End();
  }
  json.End();
}

}  // namespace

Answer Trends(Reader& reader, const Params& params) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  auto [mine, mine_err] = MineOf(reader, filters);
  if (mine_err) return Fail(500, mine_err);
  const std::string character = MyCharacter(mine);
  Where w = FilterWhere(filters, {}, character);
  w.Add("InProgress = 0");
  std::string period;
  auto months = RunsByPeriod(reader, w, period);
  auto versions = RunsBy(reader, w, "Version");
  auto ordered =
      ReadAll(reader,
              fmt::format("SELECT {}, Win, substr(StartTime, 1, 10), RunId FROM RunStat{} "
                          "ORDER BY StartTime, RunId",
                          character, w.sql),
              w.params);
  for (const Error* e : {&months.err, &versions.err, &ordered.err}) {
    if (*e) return Fail(500, *e);
  }
  // The players' rows are read whole and kept to the kept runs here: one
  // pass over each table, without a sort or a join in the engine.
  RunIndex kept;
  kept.reserve(ordered.value.size());
  std::vector<char> won;
  for (const auto& r : ordered.value) {
    kept.emplace(Str(r[3]), static_cast<uint32_t>(won.size()));
    won.push_back(Int(r[1]) != 0);
  }
  // A table's rows of one run mostly come one after another: the last run
  // found is asked first.
  std::string last_id;
  std::optional<uint32_t> last_run;
  auto kept_run = [&](const Statement& row) -> std::optional<uint32_t> {
    const std::string_view id = row.ColumnText(0);
    if (id == last_id) return last_run;
    last_id = id;
    auto it = kept.find(id);
    last_run = it == kept.end() ? std::nullopt : std::optional<uint32_t>(it->second);
    return last_run;
  };
  std::vector<int64_t> acts(won.size());
  Error acts_err = ForEachRow(reader, "SELECT RunId, Acts FROM RunEnd", [&](const Statement& row) {
    if (auto run = kept_run(row)) acts[*run] = row.ColumnInt(1);
  });
  // Deck sizes by run and player.
  std::unordered_map<uint64_t, int64_t> deck_sizes;
  Error decks_err = ForEachRow(
      reader,
      "SELECT d.RunId, d.Player, d.Count FROM DeckCard d WHERE " + Whose(filters, mine, "d"),
      [&](const Statement& row) {
        if (auto run = kept_run(row)) {
          deck_sizes[uint64_t{*run} << 32 | static_cast<uint32_t>(row.ColumnInt(1))] +=
              row.ColumnInt(2);
        }
      });
  // The relics held, once per run.
  RunIndex relic_ids;
  std::vector<std::map<int64_t, Outcomes>> relic_acts;
  std::unordered_set<uint64_t> seen;
  std::vector<char> holds(won.size());
  Error relics_err = ForEachRow(
      reader, "SELECT h.RunId, h.Relic FROM RelicHeld h WHERE " + Whose(filters, mine, "h"),
      [&](const Statement& row) {
        auto run = kept_run(row);
        if (!run) return;
        auto it = relic_ids.find(row.ColumnText(1));
        if (it == relic_ids.end()) {
          it = relic_ids.emplace(row.ColumnText(1), static_cast<uint32_t>(relic_acts.size())).first;
          relic_acts.emplace_back();
        }
        if (!seen.insert(uint64_t{*run} << 32 | it->second).second) return;
        holds[*run] = 1;
        relic_acts[it->second][acts[*run]].Add(won[*run] != 0);
      });
  for (const Error* e : {&acts_err, &decks_err, &relics_err}) {
    if (*e) return Fail(500, *e);
  }
  std::map<int64_t, Outcomes> sizes;
  for (const auto& [key, size] : deck_sizes) sizes[size].Add(won[key >> 32] != 0);
  std::map<int64_t, Outcomes> reached;
  for (size_t run = 0; run < won.size(); ++run) {
    if (holds[run]) reached[acts[run]].Add(won[run] != 0);
  }
  std::map<std::string, std::map<int64_t, Outcomes>> held;
  for (const auto& [relic, id] : relic_ids) held[relic] = std::move(relic_acts[id]);
  SortNaturally(versions.value);
  Json json;
  json.Object();
  WinRate(json, std::count(won.begin(), won.end(), 1), static_cast<int64_t>(won.size()));
  json.Key("account").String(std::to_string(mine)).Key("all").Bool(filters.all_players);
  json.Key("abandoned").String(filters.without_abandoned ? "out" : "lost");
  json.Key("period").String(period);
  Groups(json.Key("time"), months.value, "period");
  Groups(json.Key("versions"), versions.value, "version");
  DeckBands(json.Key("decks"), sizes, filters.all_players);
  Relics(json.Key("relics"), held, reached);
  Streaks(json.Key("streaks"), ordered.value);
  return {200, std::move(json.End()).Text()};
}

}  // namespace runsift::web
