#include "web/choices.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "stats/estimate.hpp"
#include "web/api.hpp"
#include "web/filters.hpp"

namespace runsift::web {
namespace {

using storage::Value;

constexpr int64_t kDefaultMinSample = 10;
constexpr int64_t kPageSize = 100;
constexpr size_t kCoPicks = 10;

// Where each kind's offers are, as columns of the offers table "o", and how
// an offer names its player ("p", a row of RunPlayer).
struct Source {
  std::string_view table, name, taken, player_join;
  // What kind of map point the offer was made at, where offers of one name
  // differ by it: a boss offers three relics to choose one from, an elite a
  // single one, so runs are compared with runs at the same kind of point.
  std::string_view point = "''";
  std::string_view point_join = "";
};

Source SourceOf(ChoiceKind kind) {
  switch (kind) {
    case ChoiceKind::kCard:
      // Card offers name their player by account id.
      return {"CardChoice", "o.Card", "o.Picked",
              "LEFT JOIN RunPlayer p ON p.RunId = o.RunId AND p.PlayerID = o.PlayerID"};
    case ChoiceKind::kAncient:
      return {"AncientOffer", R"(o."Key")", "o.Chosen",
              "LEFT JOIN RunPlayer p ON p.RunId = o.RunId AND p.Player = o.Player"};
    case ChoiceKind::kRelic:
      break;
  }
  return {"RelicOffer", "o.Relic", "o.Picked",
          "LEFT JOIN RunPlayer p ON p.RunId = o.RunId AND p.Player = o.Player",
          "coalesce(f.MapPointType, '')",
          " LEFT JOIN FloorStat f ON f.RunId = o.RunId AND f.Player = o.Player "
          "AND f.Act = o.Act AND f.Floor = o.Floor"};
}

// The common head of every query: the finished runs under the filters
// ("runs": RunId, Win, Ascension, Version), the offers of the chosen
// players in them ("offers": name, RunId, act, floor, taken), and per name,
// run and map point whether it was taken there ("per_point").
struct Query {
  std::string with;
  std::vector<Value> params;
};

// The player condition of whose choices count: the described player by
// default (a run indexed before players were stored has no RunPlayer rows,
// and counts as its summary's), every player with player=all.
Query Head(const Filters& filters, ChoiceKind kind, const std::string* name) {
  Filters run_filters = filters;
  run_filters.act.reset();
  const bool by_player_character = filters.all_players && !filters.character.empty();
  if (by_player_character) run_filters.character.clear();
  Where runs = FilterWhere(run_filters, ActColumn{});
  runs.Add("InProgress = 0");
  if (by_player_character) {
    runs.Add("RunId IN (SELECT RunId FROM RunPlayer WHERE Character = ?)", filters.character);
  }
  const Source source = SourceOf(kind);
  Where offers;
  offers.Add(filters.all_players ? "1" : "coalesce(p.Described, 1)");
  if (by_player_character) offers.Add("p.Character = ?", filters.character);
  if (filters.act) offers.Add("o.Act = ?", *filters.act);
  if (name != nullptr) offers.Add(fmt::format("{} = ?", source.name), *name);

  Query q;
  q.with = fmt::format(
      "WITH runs AS (SELECT RunId, Win, Ascension, Version FROM RunStat{}), "
      "offers AS (SELECT {} AS name, o.RunId AS RunId, o.Act AS act, o.Floor AS floor, "
      "{} AS point, {} AS taken FROM {} o JOIN runs r ON r.RunId = o.RunId {}{}{}), "
      "per_point AS (SELECT name, RunId, act, floor, point, max(taken) AS taken FROM offers "
      "GROUP BY name, RunId, act, floor, point) ",
      runs.sql, source.name, source.point, source.taken, source.table, source.player_join,
      source.point_join, offers.sql);
  q.params = runs.params;
  q.params.insert(q.params.end(), offers.params.begin(), offers.params.end());
  return q;
}

// Runs counted by whether they took the name and whether they were won.
struct Tally {
  int64_t taken_won = 0, taken_lost = 0, passed_won = 0, passed_lost = 0;

  void Add(bool taken, bool won, int64_t n) {
    (taken ? (won ? taken_won : taken_lost) : (won ? passed_won : passed_lost)) += n;
  }
  int64_t taken() const { return taken_won + taken_lost; }
  int64_t passed() const { return passed_won + passed_lost; }
  int64_t offered() const { return taken() + passed(); }
  stats::Stratum stratum() const { return {taken_won, taken_lost, passed_won, passed_lost}; }
};

// A map point: the act, the floor within it, and its kind where it matters.
using Point = std::tuple<int64_t, int64_t, std::string>;

// One name's figures: per run, and per map point for the effect.
struct Figures {
  std::string name;
  std::string type;
  Tally runs;
  std::map<Point, Tally> points;
  stats::Effect effect;

  double win_rate() const { return Ratio(runs.taken_won, runs.taken()); }
  double pass_rate() const { return Ratio(runs.passed_won, runs.passed()); }
  double pick_rate() const { return Ratio(runs.taken(), runs.offered()); }
  double lower() const { return stats::Wilson(runs.taken_won, runs.taken()).lower; }

  static double Ratio(int64_t part, int64_t whole) {
    return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : NAN;
  }
};

// Every name's figures under the head, in name order.
Result<std::vector<Figures>> Fetch(Reader& reader, const Query& head) {
  auto [strata, strata_err] = ReadAll(
      reader,
      head.with + "SELECT a.name, a.act, a.floor, a.point, a.taken, r.Win, count(*) "
                  "FROM per_point a JOIN runs r USING (RunId) GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1",
      head.params);
  if (strata_err) return {{}, strata_err};
  auto [per_run, runs_err] = ReadAll(
      reader,
      head.with + ", per_run AS (SELECT name, RunId, max(taken) AS taken FROM per_point "
                  "GROUP BY name, RunId) SELECT u.name, u.taken, r.Win, count(*) FROM per_run u "
                  "JOIN runs r USING (RunId) GROUP BY 1, 2, 3 ORDER BY 1",
      head.params);
  if (runs_err) return {{}, runs_err};
  std::vector<Figures> out;
  std::map<std::string, size_t> at;
  auto of = [&](const Value& name) -> Figures& {
    auto [it, added] = at.try_emplace(Str(name), out.size());
    if (added) {
      out.emplace_back();
      out.back().name = Str(name);
    }
    return out[it->second];
  };
  for (const auto& r : strata) {
    of(r[0]).points[{Int(r[1]), Int(r[2]), Str(r[3])}].Add(Int(r[4]) != 0, Int(r[5]) != 0,
                                                          Int(r[6]));
  }
  for (const auto& r : per_run) of(r[0]).runs.Add(Int(r[1]) != 0, Int(r[2]) != 0, Int(r[3]));
  for (Figures& f : out) {
    std::vector<stats::Stratum> points;
    for (const auto& [point, tally] : f.points) points.push_back(tally.stratum());
    f.effect = stats::MantelHaenszelDifference(points);
  }
  return {std::move(out), {}};
}

// The ancient options' tables, by option key.
Result<std::map<std::string, std::string>> OptionTypes(Reader& reader) {
  auto [rows, err] = ReadAll(reader,
                             R"(SELECT "Key", iif(min(Type) = max(Type), min(Type), 'mixed') )"
                             R"(FROM AncientOffer GROUP BY "Key")");
  if (err) return {{}, err};
  std::map<std::string, std::string> types;
  for (const auto& r : rows) types[Str(r[0])] = Str(r[1]);
  return {std::move(types), {}};
}

// Runs and wins of the runs under the head: the baseline of every rate.
Result<Tally> Baseline(Reader& reader, const Query& head) {
  auto [rows, err] =
      ReadAll(reader, head.with + "SELECT count(*), coalesce(sum(Win), 0) FROM runs", head.params);
  if (err) return {{}, err};
  Tally t;
  t.taken_won = Int(rows.at(0)[1]);
  t.taken_lost = Int(rows.at(0)[0]) - t.taken_won;
  return {t, {}};
}

std::string RateJson(int64_t wins, int64_t n, std::string_view prefix = "") {
  stats::Interval i = stats::Wilson(wins, n);
  return fmt::format(R"("{}rate":{},"{}lower":{},"{}upper":{})", prefix,
                     n > 0 ? Exact(static_cast<double>(wins) / static_cast<double>(n)) : "null",
                     prefix, n > 0 ? Exact(i.lower) : "null", prefix,
                     n > 0 ? Exact(i.upper) : "null");
}

std::string EffectJson(const stats::Effect& e) {
  if (!e.informative) return R"("effect":null,"effect_lower":null,"effect_upper":null)";
  return fmt::format(R"("effect":{},"effect_lower":{},"effect_upper":{})", Exact(e.difference),
                     Exact(e.interval.lower), Exact(e.interval.upper));
}

std::string BaselineJson(const Tally& base) {
  return fmt::format(R"({{"runs":{},"wins":{},{}}})", base.taken(), base.taken_won,
                     RateJson(base.taken_won, base.taken(), "win"));
}

std::string RowJson(const Figures& f, int64_t min_sample) {
  const Tally& t = f.runs;
  return fmt::format(
      R"({{"name":{},"type":{},"offered":{},"taken":{},"passed":{},"taken_wins":{},)"
      R"("passed_wins":{},"pickrate":{},"winrate":{},"lower":{},"upper":{},{},{},)"
      R"("compared":{},"small":{}}})",
      JsonString(f.name), JsonString(f.type), t.offered(), t.taken(), t.passed(), t.taken_won,
      t.passed_won, Exact(f.pick_rate()), Exact(f.win_rate()),
      t.taken() > 0 ? Exact(f.lower()) : "null",
      t.taken() > 0 ? Exact(stats::Wilson(t.taken_won, t.taken()).upper) : "null",
      RateJson(t.passed_won, t.passed(), "pass"), EffectJson(f.effect),
      Bool(f.effect.informative), Bool(t.taken() < min_sample || t.passed() < min_sample));
}

using Order = std::function<bool(const Figures&, const Figures&)>;

// The orders offered by sort=, ascending; ties go by name. A figure without
// a value (no runs, nothing compared) sorts below every value.
std::optional<Order> OrderBy(const std::string& key) {
  auto by = [](auto value) -> Order {
    return [value](const Figures& a, const Figures& b) {
      double va = value(a), vb = value(b);
      if (std::isnan(va)) va = -INFINITY;
      if (std::isnan(vb)) vb = -INFINITY;
      return va != vb ? va < vb : a.name > b.name;
    };
  };
  if (key.empty() || key == "effect") {
    return by([](const Figures& f) { return f.effect.informative ? f.effect.interval.lower : NAN; });
  }
  if (key == "difference") {
    return by([](const Figures& f) { return f.effect.informative ? f.effect.difference : NAN; });
  }
  if (key == "winrate") return by([](const Figures& f) { return f.win_rate(); });
  if (key == "lower") return by([](const Figures& f) { return f.runs.taken() ? f.lower() : NAN; });
  if (key == "pickrate") return by([](const Figures& f) { return f.pick_rate(); });
  if (key == "offered") return by([](const Figures& f) { return double(f.runs.offered()); });
  if (key == "taken") return by([](const Figures& f) { return double(f.runs.taken()); });
  if (key == "name") return Order([](const Figures& a, const Figures& b) { return a.name > b.name; });
  return std::nullopt;
}

std::optional<ChoiceKind> KindOf(std::string_view text) {
  if (text == "card") return ChoiceKind::kCard;
  if (text == "ancient") return ChoiceKind::kAncient;
  if (text == "relic") return ChoiceKind::kRelic;
  return std::nullopt;
}

// The effect per group (an act, an ascension band, a build): strata are the
// map points within the group.
Result<std::string> EffectsBy(Reader& reader, const Query& head, std::string_view group) {
  auto [rows, err] = ReadAll(
      reader,
      head.with + fmt::format("SELECT {}, a.act, a.floor, a.point, a.taken, r.Win, count(*) "
                              "FROM per_point a JOIN runs r USING (RunId) "
                              "GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1",
                              group),
      head.params);
  if (err) return {{}, err};
  std::vector<std::pair<Value, std::map<Point, Tally>>> groups;
  for (const auto& r : rows) {
    if (groups.empty() || groups.back().first != r[0]) groups.push_back({r[0], {}});
    groups.back().second[{Int(r[1]), Int(r[2]), Str(r[3])}].Add(Int(r[4]) != 0,
                                                                Int(r[5]) != 0, Int(r[6]));
  }
  // Runs per side in each group: a run counts once, as in the per-run
  // figures, taken when it took the name at any of its map points there.
  auto [per_run, runs_err] = ReadAll(
      reader,
      head.with + fmt::format("SELECT g, taken, Win, count(*) FROM (SELECT {} AS g, a.RunId, "
                              "max(a.taken) AS taken, r.Win AS Win FROM per_point a "
                              "JOIN runs r USING (RunId) GROUP BY 1, 2) GROUP BY 1, 2, 3",
                              group),
      head.params);
  if (runs_err) return {{}, runs_err};
  std::map<Value, Tally> runs;
  for (const auto& r : per_run) runs[r[0]].Add(Int(r[1]) != 0, Int(r[2]) != 0, Int(r[3]));
  std::string json = "[";
  for (const auto& [key, points] : groups) {
    std::vector<stats::Stratum> strata;
    for (const auto& [point, t] : points) strata.push_back(t.stratum());
    const Tally& all = runs[key];
    json += fmt::format(R"({}{{"group":{},"taken":{},"passed":{},{},{},{}}})",
                        json.size() > 1 ? "," : "", JsonValue(key), all.taken(), all.passed(),
                        RateJson(all.taken_won, all.taken()),
                        RateJson(all.passed_won, all.passed(), "pass"),
                        EffectJson(stats::MantelHaenszelDifference(strata)));
  }
  return {json + "]", {}};
}

// The win rate of the runs that took the name, by act and by the band of
// five floors it was taken in.
Result<std::string> WhereTaken(Reader& reader, const Query& head) {
  auto [rows, err] = ReadAll(
      reader,
      head.with + "SELECT o.act, o.floor / 5 * 5, count(DISTINCT o.RunId), "
                  "count(DISTINCT iif(r.Win, o.RunId, NULL)) FROM offers o "
                  "JOIN runs r USING (RunId) WHERE o.taken GROUP BY 1, 2 ORDER BY 1, 2",
      head.params);
  if (err) return {{}, err};
  std::string json = "[";
  for (const auto& r : rows) {
    json += fmt::format(R"({}{{"act":{},"floor":{},"runs":{},"wins":{},{}}})",
                        json.size() > 1 ? "," : "", Int(r[0]), Int(r[1]), Int(r[2]), Int(r[3]),
                        RateJson(Int(r[3]), Int(r[2])));
  }
  return {json + "]", {}};
}

// The cards the same player picked most often in the runs that took the
// name: runs together, their win rate, and the lift (runs together over the
// runs expected if the two were picked independently).
Result<std::string> PickedAlongside(Reader& reader, const Query& head, const Filters& filters,
                                    const std::string& name, int64_t runs_taken,
                                    int64_t all_runs) {
  const Source cards = SourceOf(ChoiceKind::kCard);
  std::vector<Value> params = head.params;
  std::string picks = fmt::format(
      ", picks AS (SELECT DISTINCT o.Card AS name, o.RunId AS RunId FROM CardChoice o "
      "JOIN runs r ON r.RunId = o.RunId {} WHERE o.Picked AND {}), "
      "chosen AS (SELECT DISTINCT RunId FROM per_point WHERE taken), "
      "alone AS (SELECT name, count(*) AS n FROM picks GROUP BY name) ",
      cards.player_join, filters.all_players ? "1" : "coalesce(p.Described, 1)");
  params.push_back(name);
  auto [rows, err] = ReadAll(
      reader,
      head.with + picks +
          "SELECT k.name, count(*), sum(r.Win), min(alone.n) FROM chosen c "
          "JOIN picks k USING (RunId) JOIN runs r USING (RunId) JOIN alone USING (name) "
          "WHERE k.name <> ? GROUP BY k.name ORDER BY 2 DESC, 1 LIMIT " +
          std::to_string(kCoPicks),
      params);
  if (err) return {{}, err};
  std::string json = "[";
  for (const auto& r : rows) {
    const int64_t together = Int(r[1]), wins = Int(r[2]), other = Int(r[3]);
    const double expected = static_cast<double>(runs_taken) * static_cast<double>(other) /
                            static_cast<double>(std::max<int64_t>(all_runs, 1));
    json += fmt::format(R"({}{{"name":{},"runs":{},"wins":{},{},"lift":{}}})",
                        json.size() > 1 ? "," : "", JsonString(Str(r[0])), together, wins,
                        RateJson(wins, together), Exact(together / expected));
  }
  return {json + "]", {}};
}

}  // namespace

Answer ChoicePage(Reader& reader, const Params& params) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  std::optional<ChoiceKind> kind = KindOf(Param(params, "kind"));
  const std::string name = Param(params, "name");
  if (!kind || name.empty()) return Fail(400, Error("kind is card, ancient or relic; name is given"));
  // The act filter picks one act of the offers; a page shows all its acts.
  filters.act.reset();
  Query head = Head(filters, *kind, &name);
  auto [rows, fetch_err] = Fetch(reader, head);
  if (fetch_err) return Fail(500, fetch_err);
  if (rows.empty()) return Fail(404, Error("nothing of that name was offered under these filters"));
  auto [base, base_err] = Baseline(reader, head);
  if (base_err) return Fail(500, base_err);
  if (*kind == ChoiceKind::kAncient) {
    auto [types, types_err] = OptionTypes(reader);
    if (types_err) return Fail(500, types_err);
    rows[0].type = types[name];
  }
  auto by_act = EffectsBy(reader, head, "a.act");
  auto by_band = EffectsBy(reader, head, "r.Ascension / 5 * 5");
  auto by_build = EffectsBy(reader, head, "r.Version");
  auto taken = WhereTaken(reader, head);
  auto alongside = PickedAlongside(reader, head, filters, name, rows[0].runs.taken(), base.taken());
  for (const Error* e : {&by_act.err, &by_band.err, &by_build.err, &taken.err, &alongside.err}) {
    if (*e) return Fail(500, *e);
  }
  return {200, fmt::format(R"({{"kind":{},"baseline":{},"row":{},"acts":{},"ascensions":{},)"
                           R"("builds":{},"taken_at":{},"alongside":{}}})"
                           "\n",
                           JsonString(Param(params, "kind")), BaselineJson(base),
                           RowJson(rows[0], kDefaultMinSample), by_act.value, by_band.value,
                           by_build.value, taken.value, alongside.value)};
}

Answer Choices(Reader& reader, const Params& params, ChoiceKind kind) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  auto [min_n, min_err] = IntParam(params, "min");
  if (min_err) return Fail(400, min_err);
  auto [page_n, page_err] = IntParam(params, "page");
  if (page_err) return Fail(400, page_err);
  const int64_t min_sample = std::max<int64_t>(0, min_n.value_or(kDefaultMinSample));
  const std::string sort = Param(params, "sort"), dir = Param(params, "dir");
  auto order = OrderBy(sort);
  if (!order || (!dir.empty() && dir != "asc" && dir != "desc")) {
    return Fail(400, Error("sort is effect, difference, winrate, lower, pickrate, offered, "
                           "taken or name; dir is asc or desc"));
  }
  const bool ascending = dir == "asc";

  Query head = Head(filters, kind, nullptr);
  auto [rows, fetch_err] = Fetch(reader, head);
  if (fetch_err) return Fail(500, fetch_err);
  auto [base, base_err] = Baseline(reader, head);
  if (base_err) return Fail(500, base_err);
  if (kind == ChoiceKind::kAncient) {
    auto [types, types_err] = OptionTypes(reader);
    if (types_err) return Fail(500, types_err);
    for (Figures& f : rows) f.type = types[f.name];
  }
  if (Param(params, "hide") == "1") {
    std::erase_if(rows, [&](const Figures& f) {
      return f.runs.taken() < min_sample || f.runs.passed() < min_sample;
    });
  }
  std::sort(rows.begin(), rows.end(), [&](const Figures& a, const Figures& b) {
    return ascending ? (*order)(a, b) : (*order)(b, a);
  });

  const auto total = static_cast<int64_t>(rows.size());
  const int64_t pages = std::max<int64_t>(1, (total + kPageSize - 1) / kPageSize);
  const int64_t page = std::clamp<int64_t>(page_n.value_or(1), 1, pages);
  std::string json = fmt::format(
      R"({{"baseline":{},"min":{},"sort":{},"dir":"{}","page":{},"pages":{},"total":{},"rows":[)",
      BaselineJson(base), min_sample, JsonString(sort.empty() ? "effect" : sort),
      ascending ? "asc" : "desc", page, pages, total);
  const int64_t first = (page - 1) * kPageSize, last = std::min(total, first + kPageSize);
  for (int64_t i = first; i < last; ++i) {
    json += (i > first ? ",\n" : "\n") + RowJson(rows[static_cast<size_t>(i)], min_sample);
  }
  return {200, json + "\n]}\n"};
}

}  // namespace runsift::web
