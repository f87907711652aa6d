#include "web/dashboard.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "ingest/progress.hpp"
#include "stats/enrich.hpp"
#include "stats/estimate.hpp"
#include "storage/storage.hpp"
#include "web/api.hpp"
#include "web/choices.hpp"
#include "web/filters.hpp"
#include "web/json.hpp"

namespace runsift::web {
namespace {

using storage::Value;

constexpr int64_t kRunsPageSize = 50;
constexpr int64_t kMaxRunsPageSize = 500;
constexpr size_t kMonthlyBuckets = 48;  // beyond this many months, by year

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

void SortNaturally(storage::Rows& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& x, const auto& y) { return NaturalLess(Str(x[0]), Str(y[0])); });
}

// The members "runs", "wins", "winrate" and the 95% Wilson interval of the
// win rate, "lower" and "upper" (null without runs).
void WinRate(Json& json, int64_t wins, int64_t runs) {
  json.Key("runs").Int(runs).Key("wins").Int(wins).Key("winrate").Number(Ratio(wins, runs));
  if (runs <= 0) {
    json.Key("lower").Null().Key("upper").Null();
    return;
  }
  const stats::Interval i = stats::Wilson(wins, runs);
  json.Key("lower").Number(i.lower).Key("upper").Number(i.upper);
}

// rows of (label, runs, wins) as [{"<key>": label, "runs", "wins",
// "winrate", "lower", "upper"}].
void Groups(Json& json, const storage::Rows& rows, std::string_view key) {
  json.Array();
  for (const auto& row : rows) {
    json.Object().Key(key).Value(row[0]);
    WinRate(json, Int(row[2]), Int(row[1]));
    json.End();
  }
  json.End();
}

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

// What ended the lost runs: the encounter or event that killed the player,
// by the act the run ended in, the most frequent first.
void Ends(Json& json, const storage::Rows& rows) {
  json.Array();
  for (const auto& r : rows) {
    json.Object().Key("act").Int(Int(r[0])).Key("by").Value(r[1]);
    json.Key("event").Bool(Int(r[2]) != 0).Key("runs").Int(Int(r[3])).End();
  }
  json.End();
}

// The members of a run's summary, from the columns RunId, StartTime,
// Character, Ascension, Version, Win, FloorsClimbed and Abandoned.
void RunMembers(Json& json, const std::vector<Value>& r) {
  json.Key("id").Value(r[0]).Key("start").Value(r[1]).Key("character").Value(r[2]);
  json.Key("ascension").Value(r[3]).Key("version").Value(r[4]).Key("win").Bool(Int(r[5]) != 0);
  json.Key("floors").Value(r[6]).Key("abandoned").Bool(Int(r[7]) != 0);
}

// --- SQL box ---

// True when text holds nothing but blanks, comments and semicolons.
bool NothingMore(Reader& reader, std::string_view text) {
  while (!text.empty()) {
    std::string_view rest;
    auto [stmt, err] = PrepareStatement(reader, text, &rest);
    if (err.Is(ErrorCode::kEmptyStatement)) {
      if (rest.size() >= text.size()) return true;
      text = rest;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

Answer Status(Reader& reader) {
  // The stored runs; while the writer holds the file the count may lag
  // behind the digested runs by a commit.
  auto [rows, err] = ReadAll(reader, "SELECT count(*) FROM RunStat");
  Json json;
  json.Object().Key("digested").Int(stats::DigestedRuns()).Key("done").Bool(ingest::ScanDone());
  json.Key("skipped").Int(static_cast<int64_t>(ingest::SkippedFiles().size()));
  json.Key("profile").String(ingest::ProfileFolder()).Key("stored");
  if (err || rows.empty()) {
    json.Null();
  } else {
    json.Int(Int(rows[0][0]));
  }
  return {200, std::move(json.End()).Text()};
}

Answer FilterOptions(Reader& reader) {
  // An empty and an unknown (NULL) character or build are one choice.
  auto characters =
      ReadAll(reader, "SELECT DISTINCT coalesce(Character, '') FROM RunStat ORDER BY 1");
  auto versions = ReadAll(reader, "SELECT DISTINCT coalesce(Version, '') FROM RunStat ORDER BY 1");
  auto [acts, acts_err] = ReadAll(reader, R"(SELECT "Index" + 1, "Key" FROM Act ORDER BY 1)");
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
  json.Key("acts").Array();
  for (const auto& act : acts)
    json.Object().Key("act").Value(act[0]).Key("name").Value(act[1]).End();
  json.End();
  const auto& r = range[0];
  json.Key("ascension").Values({r[0], r[1]}).Key("dates").Values({r[2], r[3]});
  return {200, std::move(json.End()).Text()};
}

Answer Overview(Reader& reader, const Params& params) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  // Rates count the finished runs only: a run still being played has no
  // outcome yet. Those are counted apart.
  Where all = FilterWhere(filters, {});
  Where w = all;
  w.Add("InProgress = 0");
  auto grouped = [&](std::string_view column) {
    return ReadAll(reader,
                   fmt::format("SELECT {0}, count(*), sum(Win) FROM RunStat{1} GROUP BY 1 "
                               "ORDER BY 1",
                               column, w.sql),
                   w.params);
  };
  auto totals = ReadAll(reader,
                        "SELECT count(*), coalesce(sum(Win), 0), coalesce(sum(Abandoned), 0), "
                        "avg(FloorsClimbed) FROM RunStat" +
                            w.sql,
                        w.params);
  Where playing = all;
  playing.Add("InProgress <> 0");
  auto unfinished = ReadAll(reader, "SELECT count(*) FROM RunStat" + playing.sql, playing.params);
  auto characters = grouped("Character");
  auto ascensions = grouped("Ascension");
  auto versions = grouped("Version");
  auto months = grouped("substr(StartTime, 1, 7)");
  auto newest = ReadAll(
      reader, "SELECT Character, Win FROM RunStat" + w.sql + " ORDER BY StartTime DESC", w.params);
  Where lost = w;
  lost.Add("Win = 0");
  auto ends = ReadAll(reader,
                      "SELECT e.Acts, iif(e.KilledByEncounter <> '', e.KilledByEncounter, "
                      "e.KilledByEvent), e.KilledByEncounter = '', count(*) FROM RunEnd e "
                      "WHERE e.RunId IN (SELECT RunId FROM RunStat" +
                          lost.sql +
                          ") AND "
                          "(e.KilledByEncounter <> '' OR e.KilledByEvent <> '') "
                          "GROUP BY 1, 2, 3 ORDER BY 4 DESC, 1, 2 LIMIT 30",
                      lost.params);
  for (const Error* e : {&totals.err, &unfinished.err, &characters.err, &ascensions.err,
                         &versions.err, &months.err, &newest.err, &ends.err}) {
    if (*e) return Fail(500, *e);
  }
  SortNaturally(versions.value);
  std::string period = "month";
  if (months.value.size() > kMonthlyBuckets) {
    period = "year";
    months = grouped("substr(StartTime, 1, 4)");
    if (months.err) return Fail(500, months.err);
  }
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
  for (const auto& file : ingest::SkippedFiles()) {
    json.Object().Key("path").String(file.path).Key("reason").String(file.reason).End();
  }
  json.End();
  RecentForm(json, newest.value);
  Ends(json.Key("ends"), ends.value);
  return {200, std::move(json.End()).Text()};
}

Answer Runs(Reader& reader, const Params& params) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  auto [page, page_err] = IntParam(params, "page");
  auto [size, size_err] = IntParam(params, "size");
  if (page_err || size_err || page.value_or(1) < 1 || size.value_or(1) < 1) {
    return Fail(400, Error("page and size are whole numbers from 1"));
  }
  struct Sort {
    std::string_view name, column;
  } static constexpr kSorts[] = {{"start", "StartTime"},     {"character", "Character"},
                                 {"ascension", "Ascension"}, {"version", "Version"},
                                 {"result", "Win"},          {"floors", "FloorsClimbed"}};
  std::string sort = Param(params, "sort"), dir = Param(params, "dir");
  std::string_view column;
  for (const Sort& s : kSorts) {
    if (s.name == (sort.empty() ? "start" : sort)) column = s.column;
  }
  if (column.empty() || (!dir.empty() && dir != "asc" && dir != "desc")) {
    return Fail(400, Error("sort is start, character, ascension, version, result or floors; "
                           "dir is asc or desc"));
  }
  Where w = FilterWhere(filters, {});
  std::string result = Param(params, "result");
  if (result == "win" || result == "loss") w.Add("Win = ?", int64_t{result == "win"});
  int64_t per_page = std::min(size.value_or(kRunsPageSize), kMaxRunsPageSize);
  auto total = ReadAll(reader, "SELECT count(*) FROM RunStat" + w.sql, w.params);
  if (total.err) return Fail(500, total.err);
  // A page beyond the last answers the last.
  const int64_t pages = std::max<int64_t>(1, (Int(total.value[0][0]) + per_page - 1) / per_page);
  const int64_t number = std::min(page.value_or(1), pages);
  Where paged = w;
  paged.params.emplace_back(std::in_place_type<int64_t>, per_page);
  paged.params.emplace_back(std::in_place_type<int64_t>, (number - 1) * per_page);
  auto rows = ReadAll(reader,
                      fmt::format("SELECT RunId, StartTime, Character, Ascension, Version, Win, "
                                  "FloorsClimbed, Abandoned FROM RunStat{} ORDER BY {} {}, "
                                  "RunId LIMIT ? OFFSET ?",
                                  w.sql, column, dir == "asc" ? "ASC" : "DESC"),
                      paged.params);
  if (rows.err) return Fail(500, rows.err);
  Json json;
  json.Object().Key("total").Int(Int(total.value[0][0])).Key("page").Int(number);
  json.Key("size").Int(per_page).Key("rows").Array(Json::Lines::kEach);
  for (const auto& r : rows.value) {
    json.Object();
    RunMembers(json, r);
    json.End();
  }
  return {200, std::move(json.End().End()).Text()};
}

Answer RunDetail(Reader& reader, std::string_view run_id) {
  Value id{std::string(run_id)};
  auto run = ReadAll(reader,
                     "SELECT RunId, StartTime, Character, Ascension, Version, Win, "
                     "FloorsClimbed, Abandoned, InProgress FROM RunStat WHERE RunId = ? LIMIT 1",
                     {id});
  if (run.err) return Fail(500, run.err);
  if (run.value.empty()) return Fail(404, Error("no run " + std::string(run_id)));
  auto cards = ReadAll(reader,
                       "SELECT Act, Floor, PlayerID, Card, Upgrade, Picked FROM CardChoice "
                       "WHERE RunId = ? ORDER BY Act, Floor, PlayerID, rowid",
                       {id});
  auto ancients = ReadAll(reader,
                          R"(SELECT ActIndex + 1, ActName, "Key", Type, Chosen FROM AncientChoice )"
                          "WHERE RunId = ? ORDER BY ActIndex, rowid",
                          {id});
  auto acts = ReadAll(reader, R"(SELECT "Index" + 1, "Key" FROM Act)");
  for (const Error* e : {&cards.err, &ancients.err, &acts.err}) {
    if (*e) return Fail(500, *e);
  }

  // Acts in order, each with its name, options and floors: the rows of
  // each act, a floor's offers to one player next to each other.
  struct Act {
    std::string name;
    std::vector<const std::vector<Value>*> ancients;
    std::vector<std::pair<size_t, size_t>> floors;  // [first, end) of cards
  };
  std::map<int64_t, Act> by_act;
  std::map<int64_t, std::string> names;
  for (const auto& a : acts.value) names[Int(a[0])] = Str(a[1]);
  for (const auto& a : ancients.value) {
    Act& act = by_act[Int(a[0])];
    names[Int(a[0])] = Str(a[1]);
    act.ancients.push_back(&a);
  }
  std::vector<int64_t> players;
  const auto& c = cards.value;
  for (size_t i = 0, j = 0; i < c.size(); i = j) {
    for (j = i; j < c.size() && Int(c[j][0]) == Int(c[i][0]) && Int(c[j][1]) == Int(c[i][1]) &&
                Int(c[j][2]) == Int(c[i][2]);
         ++j) {
    }
    if (std::find(players.begin(), players.end(), Int(c[i][2])) == players.end()) {
      players.push_back(Int(c[i][2]));
    }
    by_act[Int(c[i][0])].floors.emplace_back(i, j);
  }

  Json json;
  json.Object().Key("run").Object();
  RunMembers(json, run.value[0]);
  json.Key("in_progress").Bool(Int(run.value[0][8]) != 0).End();
  json.Key("players").Int(static_cast<int64_t>(players.size()));
  json.Key("acts").Array(Json::Lines::kEach);
  for (const auto& [number, act] : by_act) {
    json.Object().Key("act").Int(number).Key("name").String(names[number]);
    json.Key("ancients").Array();
    for (const auto* a : act.ancients) {
      json.Object().Key("key").Value((*a)[2]).Key("type").Value((*a)[3]);
      json.Key("chosen").Bool(Int((*a)[4]) != 0).End();
    }
    json.End().Key("floors").Array();
    for (const auto& [first, end] : act.floors) {
      json.Object().Key("floor").Int(Int(c[first][1]));
      json.Key("player").String(std::to_string(Int(c[first][2]))).Key("cards").Array();
      for (size_t k = first; k < end; ++k) {
        json.Object().Key("card").Value(c[k][3]).Key("upgrade").Value(c[k][4]);
        json.Key("picked").Bool(Int(c[k][5]) != 0).End();
      }
      json.End().End();
    }
    json.End().End();
  }
  return {200, std::move(json.End().End()).Text()};
}

Answer RunSql(Reader& reader, std::string_view sql, std::chrono::milliseconds budget, int64_t cap,
              size_t byte_cap, Format format) {
  const bool csv = format == Format::kCsv;
  reader.SetDeadline(budget);
  std::string_view rest;
  auto [stmt, err] = PrepareStatement(reader, sql, &rest);
  if (err) return Fail(400, ExplainStop(reader, err));
  if (!NothingMore(reader, rest)) return Fail(400, Error("one statement only"));
  if (!stmt.ReadOnly()) return Fail(400, Error("only statements that read"));

  std::vector<std::string> names;
  for (int c = 0; c < stmt.ColumnCount(); ++c) names.push_back(stmt.ColumnName(c));
  // The rows shown: CSV lines, or a JSON array of lines; and their bytes.
  std::string csv_rows, row;
  Json rows;
  rows.Array(Json::Lines::kEach);
  size_t bytes = 0;
  int64_t total = 0, shown = 0;
  bool cut = false;     // a row was left out for the answer's size
  bool counted = true;  // total holds every row
  for (;;) {
    auto [more, step_err] = stmt.Step();
    if (step_err) {
      // Out of time while only counting: the rows stand, the total is unknown.
      if (reader.timed_out() && (shown >= cap || cut)) {
        counted = false;
        break;
      }
      return Fail(400, ExplainStop(reader, step_err));
    }
    if (!more) break;
    ++total;
    if (shown >= cap || cut) continue;  // counted, not sent
    // Each row is encoded until it passes the cap: then it is left out.
    size_t size = 0;
    if (csv) {
      row = CsvLine(stmt, byte_cap);
      size = row.size();
    } else {
      Json values;
      values.Array();
      for (int c = 0; c < stmt.ColumnCount() && values.text().size() <= byte_cap; ++c) {
        values.Value(stmt.Column(c));
      }
      row = values.End().text();
      size = row.size() + (shown > 0 ? 2 : 1);  // and ",\n" or "\n" before it
    }
    if (bytes + size > byte_cap) {
      cut = true;
      continue;
    }
    bytes += size;
    if (csv) {
      csv_rows += row;
    } else {
      rows.Raw(row);
    }
    ++shown;
    // Encoding counts against the deadline too.
    if (reader.Expired()) return Fail(400, ExplainStop(reader, Error("interrupted")));
  }
  if (csv) return {200, CsvLine(names) + csv_rows};
  Json json;
  json.Object().Key("columns").Strings(names).Key("shown").Int(shown).Key("total");
  if (counted) {
    json.Int(total);
  } else {
    json.Null();
  }
  if (cut) json.Key("cut_at_bytes").Int(static_cast<int64_t>(byte_cap));
  json.Key("rows").Raw(rows.End().text());
  return {200, std::move(json.End()).Text()};
}

std::string DataStamp(Reader& reader) {
  auto [rows, err] = ReadAll(reader,
                             "SELECT (SELECT max(rowid) FROM CardChoice), "
                             "(SELECT max(rowid) FROM AncientChoice), "
                             "(SELECT max(rowid) FROM RunStat), (SELECT count(*) FROM RunStat)");
  if (err || rows.empty()) return {};
  std::string stamp = reader.FileName();
  for (const Value& v : rows[0]) stamp += "," + JsonValue(v);
  return stamp;
}

std::optional<std::string> FigureCache::Find(const std::string& stamp, const std::string& key) {
  platform::MutexLock guard(mutex_);
  if (stamp != stamp_) return std::nullopt;
  auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void FigureCache::Keep(const std::string& stamp, const std::string& key, std::string json) {
  const size_t size = key.size() + json.size();
  if (size > kMaxBytes / 4) return;
  platform::MutexLock guard(mutex_);
  if (stamp != stamp_ || bytes_ + size > kMaxBytes) {
    answers_.clear();
    bytes_ = 0;
    stamp_ = stamp;
  }
  auto [it, added] = answers_.try_emplace(key);
  if (!added) bytes_ -= key.size() + it->second.size();
  it->second = std::move(json);
  bytes_ += size;
}

std::string FigureKey(std::string_view path, const Params& params) {
  std::string key(path);
  // A multimap keeps its keys in order, and the values of one key in the
  // order they came.
  for (const auto& [name, value] : params) {
    if (value.empty()) continue;
    key += '\n';
    key += name;
    key += '=';
    key += value;
  }
  return key;
}

Error MakeIndexes() {
  // Covering indexes: the per-run figures read each kind's offers by name
  // without the table's other columns, and find the offering player by run;
  // a run's page reads its choices by run. The per-offer indexes of earlier
  // versions are dropped: nothing reads through them any more.
  static constexpr storage::Index kIndexes[] = {
      {"_web_CardChoice_Offer", "CardChoice", "Card, RunId, Act, Floor, PlayerID, Picked"},
      {"_web_CardChoice_Run", "CardChoice", "RunId"},
      {"_web_AncientChoice_Run", "AncientChoice", "RunId"},
      {"_web_AncientOffer_Offer", "AncientOffer", "\"Key\", RunId, Act, Floor, Player, Chosen"},
      {"_web_RelicOffer_Offer", "RelicOffer", "Relic, RunId, Act, Floor, Player, Picked"},
      {"_web_RunPlayer_Run", "RunPlayer", "RunId, PlayerID, Described, Player, Character"},
      {"_web_FloorStat_Point", "FloorStat", "RunId, Player, Act, Floor, MapPointType"},
  };
  static constexpr std::string_view kDropped[] = {
      "_web_CardChoice_Outcome",
      "_web_CardChoice_Filters",
      "_web_CardChoice_Character",
      "_web_AncientChoice_Key",
  };
  return storage::EnsureIndexes(kIndexes, kDropped).Wrap("dashboard indexes");
}

}  // namespace runsift::web
