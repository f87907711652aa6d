#include "web/trends.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "stats/estimate.hpp"
#include "web/filters.hpp"
#include "web/json.hpp"
#include "web/overview.hpp"

namespace runsift::web {
namespace {

constexpr size_t kMonthlyBuckets = 48;  // beyond this many months, by year
constexpr int64_t kFewRuns = 10;        // a relic held in fewer runs is marked

// The bands of final deck sizes: a thin deck, the usual sizes five cards
// apart, and the bloated ones.
struct Band {
  const char* label;
  int64_t least;
  std::optional<int64_t> most;
};
constexpr Band kBands[] = {{"\u226415", 0, 15},  {"16\u201320", 16, 20}, {"21\u201325", 21, 25},
                           {"26\u201330", 26, 30}, {"31\u201340", 31, 40}, {">40", 41, std::nullopt}};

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

// Final deck sizes as rows of (size, decks, won) into the bands.
void DeckBands(Json& json, const storage::Rows& sizes, bool all_players) {
  int64_t counted = 0;
  for (const auto& s : sizes) counted += Int(s[1]);
  json.Object().Key("unit").String(all_players ? "deck" : "run").Key("counted").Int(counted);
  json.Key("bands").Array();
  for (const Band& band : kBands) {
    int64_t runs = 0, wins = 0;
    for (const auto& s : sizes) {
      const int64_t size = Int(s[0]);
      if (size < band.least || (band.most && size > *band.most)) continue;
      runs += Int(s[1]);
      wins += Int(s[2]);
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

// The relics held: held as rows of (relic, acts reached, runs, won), runs
// as rows of (acts reached, runs, won) of every run compared. Each relic's
// runs are compared, act reached by act reached, with the runs that got as
// far without it (a relic held at the end is held more often by the runs
// that lasted: the comparison within the act reached takes that part out),
// and the differences of all relics are read together.
void Relics(Json& json, const storage::Rows& held, const storage::Rows& runs) {
  struct Outcomes {
    int64_t won = 0, lost = 0;
  };
  std::map<int64_t, Outcomes> reached;  // by acts reached
  int64_t total = 0, won = 0;
  for (const auto& r : runs) {
    reached[Int(r[0])] = {Int(r[2]), Int(r[1]) - Int(r[2])};
    total += Int(r[1]);
    won += Int(r[2]);
  }
  struct Row {
    std::string relic;
    int64_t runs = 0, wins = 0;
    std::vector<stats::Stratum> strata;
  };
  std::vector<Row> rows;
  for (const auto& h : held) {
    if (rows.empty() || rows.back().relic != Str(h[0])) rows.push_back({Str(h[0]), 0, 0, {}});
    Row& row = rows.back();
    const int64_t n = Int(h[2]), w = Int(h[3]);
    row.runs += n;
    row.wins += w;
    // The other side: the runs that reached the same act without it.
    const Outcomes& all = reached[Int(h[1])];
    row.strata.push_back({w, n - w, all.won - w, all.lost - (n - w)});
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
  auto grouped = [&](std::string_view column) {
    return ReadAll(reader,
                   fmt::format("SELECT {0}, count(*), sum(Win) FROM RunStat{1} GROUP BY 1 "
                               "ORDER BY 1",
                               column, w.sql),
                   w.params);
  };
  auto totals = ReadAll(
      reader, "SELECT count(*), coalesce(sum(Win), 0) FROM RunStat" + w.sql, w.params);
  auto months = grouped("substr(StartTime, 1, 7)");
  auto versions = grouped("Version");
  auto ordered = ReadAll(reader,
                         fmt::format("SELECT {}, Win, substr(StartTime, 1, 10) FROM RunStat{} "
                                     "ORDER BY StartTime, RunId",
                                     character, w.sql),
                         w.params);
  // The kept runs once, for the rows of their players.
  const std::string kept =
      "WITH kept AS MATERIALIZED (SELECT RunId, Win FROM RunStat" + w.sql + ") ";
  auto decks = ReadAll(reader,
                       kept + fmt::format("SELECT s.size, count(*), sum(k.Win) FROM "
                                          "(SELECT d.RunId, sum(d.Count) AS size FROM DeckCard d "
                                          "WHERE d.RunId IN (SELECT RunId FROM kept) AND {} "
                                          "GROUP BY d.RunId, d.Player) s "
                                          "JOIN kept k USING (RunId) GROUP BY 1 ORDER BY 1",
                                          Whose(filters, mine, "d")),
                       w.params);
  const std::string held_runs = fmt::format(
      "held AS MATERIALIZED (SELECT DISTINCT h.RunId, h.Relic FROM RelicHeld h "
      "WHERE h.RunId IN (SELECT RunId FROM kept) AND {}), "
      "reach AS MATERIALIZED (SELECT k.RunId, k.Win, coalesce(e.Acts, 0) AS acts FROM kept k "
      "LEFT JOIN RunEnd e USING (RunId) WHERE k.RunId IN (SELECT RunId FROM held)) ",
      Whose(filters, mine, "h"));
  auto held = ReadAll(reader,
                      kept + ", " + held_runs +
                          "SELECT h.Relic, r.acts, count(*), sum(r.Win) FROM held h "
                          "JOIN reach r USING (RunId) GROUP BY 1, 2 ORDER BY 1, 2",
                      w.params);
  auto reached = ReadAll(reader,
                         kept + ", " + held_runs +
                             "SELECT acts, count(*), sum(Win) FROM reach GROUP BY 1 ORDER BY 1",
                         w.params);
  for (const Error* e : {&totals.err, &months.err, &versions.err, &ordered.err, &decks.err,
                         &held.err, &reached.err}) {
    if (*e) return Fail(500, *e);
  }
  SortNaturally(versions.value);
  std::string period = "month";
  if (months.value.size() > kMonthlyBuckets) {
    period = "year";
    months = grouped("substr(StartTime, 1, 4)");
    if (months.err) return Fail(500, months.err);
  }
  const auto& t = totals.value.at(0);
  Json json;
  json.Object();
  WinRate(json, Int(t[1]), Int(t[0]));
  json.Key("account").String(std::to_string(mine)).Key("all").Bool(filters.all_players);
  json.Key("abandoned").String(filters.without_abandoned ? "out" : "lost");
  json.Key("period").String(period);
  Groups(json.Key("time"), months.value, "period");
  Groups(json.Key("versions"), versions.value, "version");
  DeckBands(json.Key("decks"), decks.value, filters.all_players);
  Relics(json.Key("relics"), held.value, reached.value);
  Streaks(json.Key("streaks"), ordered.value);
  return {200, std::move(json.End()).Text()};
}

}  // namespace runsift::web
