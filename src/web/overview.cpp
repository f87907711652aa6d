#include "web/overview.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "ingest/progress.hpp"
#include "stats/enrich.hpp"
#include "stats/estimate.hpp"
#include "web/filters.hpp"
#include "web/json.hpp"

namespace runsift::web {
namespace {

// Build names in the order people read them: "v0.9.4" before "v0.10.0".
bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

}  // namespace

void SortNaturally(storage::Rows& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& x, const auto& y) { return NaturalLess(Str(x[0]), Str(y[0])); });
}

void WinRate(Json& json, int64_t wins, int64_t runs) {
  json.Key("runs").Int(runs).Key("wins").Int(wins).Key("winrate").Number(Ratio(wins, runs));
  if (runs <= 0) {
    json.Key("lower").Null().Key("upper").Null();
    return;
  }
  const stats::Interval i = stats::Wilson(wins, runs);
  json.Key("lower").Number(i.lower).Key("upper").Number(i.upper);
}

void Groups(Json& json, const storage::Rows& rows, std::string_view key) {
  json.Array();
  for (const auto& row : rows) {
    json.Object().Key(key).Value(row[0]);
    WinRate(json, Int(row[2]), Int(row[1]));
    json.End();
  }
  json.End();
}

Result<storage::Rows> RunsBy(Reader& reader, const Where& w, std::string_view column) {
  return ReadAll(reader,
                 fmt::format("SELECT {0}, count(*), sum(Win) FROM RunStat{1} GROUP BY 1 ORDER BY 1",
                             column, w.sql),
                 w.params);
}

Result<storage::Rows> RunsByPeriod(Reader& reader, const Where& w, std::string& period) {
  constexpr size_t kMonthlyBuckets = 48;  // beyond this many months, by year
  period = "month";
  auto months = RunsBy(reader, w, "substr(StartTime, 1, 7)");
  if (months.err || months.value.size() <= kMonthlyBuckets) return months;
  period = "year";
  return RunsBy(reader, w, "substr(StartTime, 1, 4)");
}

namespace {

// The finished runs, newest first, as (character, won): "streak", the
// current one, and "recent", per character the win rate of its last 25, 50
// and 100 runs.
void RecentForm(Json& json, const storage::Rows& newest_first) {
  int64_t streak = 0;
  const bool winning = !newest_first.empty() && Int(newest_first[0][1]) != 0;
  for (const auto& r : newest_first) {
    if ((Int(r[1]) != 0) != winning) break;
    ++streak;
  }
  json.Key("streak").Object().Key("won").Bool(winning).Key("runs").Int(streak).End();
  std::map<std::string, std::vector<bool>> by_character;
  for (const auto& r : newest_first) by_character[Str(r[0])].push_back(Int(r[1]) != 0);
  json.Key("recent").Array();
  for (const auto& [character, results] : by_character) {
    json.Object().Key("character").String(character).Key("windows").Array();
    for (int64_t last : {25, 50, 100}) {
      const auto n = std::min<int64_t>(last, static_cast<int64_t>(results.size()));
      const auto wins = std::count(results.begin(), results.begin() + n, true);
      json.Object().Key("last").Int(last);
      WinRate(json, wins, n);
      json.End();
    }
    json.End().End();
  }
  json.End();
}

// What ended the lost runs: {"deaths" (the runs an encounter or event
// ended), "killers" (how many different ones), "rows"}: the kOverviewKillers
// that ended the most, each {by, event, runs, share (of the deaths), lower,
// upper}; rows of (killer, event, runs), the most runs first.
constexpr size_t kOverviewKillers = 10;

void Ends(Json& json, const storage::Rows& rows) {
  int64_t deaths = 0;
  for (const auto& r : rows) deaths += Int(r[2]);
  json.Object().Key("deaths").Int(deaths).Key("killers").Int(static_cast<int64_t>(rows.size()));
  json.Key("rows").Array();
  for (size_t i = 0; i < rows.size() && i < kOverviewKillers; ++i) {
    const auto& r = rows[i];
    json.Object().Key("by").Value(r[0]).Key("event").Bool(Int(r[1]) != 0);
    const stats::Interval share = stats::Wilson(Int(r[2]), deaths);
    json.Key("runs").Int(Int(r[2])).Key("share").Number(Ratio(Int(r[2]), deaths));
    json.Key("lower").Number(share.lower).Key("upper").Number(share.upper).End();
  }
  json.End().End();
}

}  // namespace

Answer Status(Reader& reader, const ingest::Progress& progress) {
  // The stored runs; while the writer holds the file the count may lag
  // behind the digested runs by a commit.
  auto [rows, err] = ReadAll(reader, "SELECT count(*) FROM RunStat");
  Json json;
  json.Object().Key("digested").Int(progress.DigestedRuns()).Key("done").Bool(progress.ScanDone());
  json.Key("skipped").Int(static_cast<int64_t>(progress.SkippedFiles().size()));
  json.Key("profile").String(progress.ProfileFolder()).Key("stored");
  if (err || rows.empty()) {
    json.Null();
  } else {
    json.Int(Int(rows[0][0]));
  }
  return {200, std::move(json.End()).Text()};
}

Answer FilterOptions(Reader& reader) {
  // An empty and an unknown (NULL) character or build are one choice.
  // A co-op partner's characters are choices too: the pages show the
  // character each run's owner played.
  auto characters = ReadAll(reader,
                            "SELECT coalesce(Character, '') FROM RunStat UNION "
                            "SELECT coalesce(Character, '') FROM RunPlayer ORDER BY 1");
  auto versions = ReadAll(reader, "SELECT DISTINCT coalesce(Version, '') FROM RunStat ORDER BY 1");
  auto [acts, acts_err] =
      ReadAll(reader, R"(SELECT "Index" + 1, "Key" FROM Act ORDER BY "Index", "Key")");
  auto [range, range_err] = ReadAll(reader,
                                    "SELECT min(Ascension), max(Ascension), "
                                    "min(substr(StartTime, 1, 10)), max(substr(StartTime, 1, 10)) "
                                    "FROM RunStat");
  for (const Error* e : {&characters.err, &versions.err, &acts_err, &range_err}) {
    if (*e) return Fail(500, *e);
  }
  SortNaturally(versions.value);
  Json json;
  json.Object();
  for (auto [key, rows] :
       {std::pair{"characters", &characters.value}, {"versions", &versions.value}}) {
    json.Key(key).Array();
    for (const auto& row : *rows) json.Value(row[0]);
    json.End();
  }
  // One entry per act number: the catalogue holds a row per act the game
  // named, and the first act comes in variants, all of them its names
  // (name: the first, for a reader that shows one).
  json.Key("acts").Array();
  for (size_t i = 0; i < acts.size();) {
    json.Object().Key("act").Value(acts[i][0]).Key("name").Value(acts[i][1]).Key("names").Array();
    const int64_t act = Int(acts[i][0]);
    for (; i < acts.size() && Int(acts[i][0]) == act; ++i) json.Value(acts[i][1]);
    json.End().End();
  }
  json.End();
  const auto& r = range[0];
  json.Key("ascension").Values({r[0], r[1]}).Key("dates").Values({r[2], r[3]});
  return {200, std::move(json.End()).Text()};
}

Answer Overview(Reader& reader, const Params& params, const ingest::Progress& progress) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  // Each run counts under the character mine played in it.
  auto [mine, mine_err] = MineOf(reader, filters);
  if (mine_err) return Fail(500, mine_err);
  const std::string character = MyCharacter(mine);
  // Rates count the finished runs only: a run still being played has no
  // outcome yet. Those are counted apart.
  Where all = FilterWhere(filters, {}, character);
  Where w = all;
  w.Add("InProgress = 0");
  auto grouped = [&](std::string_view column) { return RunsBy(reader, w, column); };
  auto totals = ReadAll(reader,
                        "SELECT count(*), coalesce(sum(Win), 0), coalesce(sum(Abandoned), 0), "
                        "avg(FloorsClimbed) FROM RunStat" +
                            w.sql,
                        w.params);
  Where playing = all;
  playing.Add("InProgress <> 0");
  auto unfinished = ReadAll(reader, "SELECT count(*) FROM RunStat" + playing.sql, playing.params);
  auto characters = grouped(character);
  auto ascensions = grouped("Ascension");
  auto versions = grouped("Version");
  std::string period;
  auto months = RunsByPeriod(reader, w, period);
  auto newest = ReadAll(
      reader, "SELECT " + character + ", Win FROM RunStat" + w.sql + " ORDER BY StartTime DESC",
      w.params);
  Where lost = w;
  lost.Add("Win = 0");
  auto ends = ReadAll(reader,
                      "SELECT iif(e.KilledByEncounter <> '', e.KilledByEncounter, "
                      "e.KilledByEvent), max(e.KilledByEncounter = ''), count(*) FROM RunEnd e "
                      "WHERE e.RunId IN (SELECT RunId FROM RunStat" +
                          lost.sql +
                          ") AND "
                          "(e.KilledByEncounter <> '' OR e.KilledByEvent <> '') "
                          "GROUP BY 1 ORDER BY 3 DESC, 1",
                      lost.params);
  for (const Error* e : {&totals.err, &unfinished.err, &characters.err, &ascensions.err,
                         &versions.err, &months.err, &newest.err, &ends.err}) {
    if (*e) return Fail(500, *e);
  }
  SortNaturally(versions.value);
  const auto& t = totals.value[0];
  Json json;
  json.Object().Key("runs").Int(Int(t[0])).Key("wins").Int(Int(t[1]));
  json.Key("winrate").Number(Ratio(Int(t[1]), Int(t[0]))).Key("abandoned").Int(Int(t[2]));
  json.Key("unfinished").Int(Int(unfinished.value.at(0)[0])).Key("floors").Value(t[3]);
  Groups(json.Key("characters"), characters.value, "character");
  Groups(json.Key("ascensions"), ascensions.value, "ascension");
  Groups(json.Key("versions"), versions.value, "version");
  json.Key("period").String(period);
  Groups(json.Key("time"), months.value, "period");
  json.Key("skipped").Array();
  for (const auto& file : progress.SkippedFiles()) {
    json.Object().Key("path").String(file.path).Key("reason").String(file.reason).End();
  }
  json.End();
  RecentForm(json, newest.value);
  Ends(json.Key("ends"), ends.value);
  json.Key("account").Int(mine);
  return {200, std::move(json.End()).Text()};
}
}  // namespace runsift::web
