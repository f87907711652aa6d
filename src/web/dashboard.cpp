#include "web/dashboard.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "ingest/progress.hpp"
#include "stats/enrich.hpp"
#include "web/api.hpp"
#include "web/filters.hpp"

namespace runsift::web {
namespace {

using storage::Value;

constexpr double kZ = 1.96;  // 95% two-sided
constexpr int64_t kDefaultMinSample = 10;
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
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    return NaturalLess(Str(x[0]), Str(y[0]));
  });
}

// rows of (label, runs, wins) as [{"<key>": label, "runs", "wins", "winrate"}].
std::string Groups(const storage::Rows& rows, std::string_view key) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    int64_t runs = Int(rows[i][1]), wins = Int(rows[i][2]);
    out += fmt::format("{}{{\"{}\":{},\"runs\":{},\"wins\":{},\"winrate\":{}}}", i ? "," : "",
                       key, JsonValue(rows[i][0]), runs, wins, Rate(wins, runs));
  }
  return out + "]";
}

// --- Choice figures (cards and ancient options) ---

// One row of the per-card or per-option figures.
struct Choice {
  std::string name;
  std::string type;    // the option's type; empty for cards
  int64_t offered = 0;
  int64_t taken = 0;   // picked or chosen
  int64_t taken_wins = 0;
  int64_t passed_wins = 0;

  int64_t passed() const { return offered - taken; }
  double win_rate() const { return taken > 0 ? double(taken_wins) / double(taken) : -1; }
  double pass_rate() const { return passed() > 0 ? double(passed_wins) / double(passed()) : -1; }
  double pick_rate() const { return offered > 0 ? double(taken) / double(offered) : -1; }
  double lower() const { return WilsonLower(taken_wins, taken); }
  double delta() const { return taken > 0 && passed() > 0 ? win_rate() - pass_rate() : -2; }
};

using Key = std::function<bool(const Choice&, const Choice&)>;

// The orders offered by sort=; each breaks ties by name.
std::optional<Key> SortKey(const std::string& name) {
  auto by = [](auto field) -> Key {
    return [field](const Choice& a, const Choice& b) {
      auto fa = field(a), fb = field(b);
      return fa != fb ? fa < fb : a.name > b.name;
    };
  };
  if (name.empty() || name == "lower") return by([](const Choice& c) { return c.lower(); });
  if (name == "winrate") return by([](const Choice& c) { return c.win_rate(); });
  if (name == "passrate") return by([](const Choice& c) { return c.pass_rate(); });
  if (name == "delta") return by([](const Choice& c) { return c.delta(); });
  if (name == "pickrate") return by([](const Choice& c) { return c.pick_rate(); });
  if (name == "offered") return by([](const Choice& c) { return c.offered; });
  if (name == "picked") return by([](const Choice& c) { return c.taken; });
  if (name == "card") {
    return Key([](const Choice& a, const Choice& b) { return a.name < b.name; });
  }
  return std::nullopt;
}

// Reads the counts of every card or option under the filters of where.
using Fetch = Result<std::vector<Choice>> (*)(Reader& reader, const Where& where);

// Per card: its rows counted by (Picked, Win), which the indexes below give
// in order without touching the table; the four counts make the figures.
Result<std::vector<Choice>> FetchCards(Reader& reader, const Where& where) {
  auto [rows, err] = ReadAll(reader,
                             "SELECT Card, Picked, Win, count(*) FROM CardChoice" + where.sql +
                                 " GROUP BY Card, Picked, Win",
                             where.params);
  if (err) return {{}, err};
  std::vector<Choice> out;
  for (const auto& r : rows) {
    std::string name = Str(r[0]);
    if (out.empty() || out.back().name != name) out.push_back(Choice{std::move(name), "", 0, 0, 0, 0});
    Choice& c = out.back();
    bool picked = Int(r[1]) != 0, won = Int(r[2]) != 0;
    int64_t n = Int(r[3]);
    c.offered += n;
    if (picked) c.taken += n;
    if (picked && won) c.taken_wins += n;
    if (!picked && won) c.passed_wins += n;
  }
  return {std::move(out), {}};
}

Result<std::vector<Choice>> FetchAncients(Reader& reader, const Where& where) {
  auto [rows, err] = ReadAll(reader,
                             R"(SELECT "Key", iif(min(Type) = max(Type), min(Type), 'mixed'), )"
                             "count(*), sum(Chosen), "
                             "sum(Chosen * Win), sum(Win) - sum(Chosen * Win) FROM AncientChoice" +
                                 where.sql + R"( GROUP BY "Key")",
                             where.params);
  if (err) return {{}, err};
  std::vector<Choice> out;
  for (const auto& r : rows) {
    out.push_back({Str(r[0]), Str(r[1]), Int(r[2]), Int(r[3]), Int(r[4]), Int(r[5])});
  }
  return {std::move(out), {}};
}

// The fetched counts per filter, for the data of one stamp: another order,
// sample size or hiding answers without reading again. Shared by the
// servers of the process; the stamp names the database file.
class ChoiceCache {
 public:
  std::optional<std::vector<Choice>> Find(const std::string& stamp, const std::string& key) {
    platform::MutexLock guard(mutex_);
    if (stamp != stamp_) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Keep(const std::string& stamp, const std::string& key, std::vector<Choice> choices) {
    platform::MutexLock guard(mutex_);
    if (stamp != stamp_ || entries_.size() >= kMaxEntries) {
      entries_.clear();
      stamp_ = stamp;
    }
    entries_[key] = std::move(choices);
  }

 private:
  static constexpr size_t kMaxEntries = 128;
  platform::Mutex mutex_{"web.choices"};
  // State below is protected by mutex_.
  std::string stamp_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<Choice>> entries_ GUARDED_BY(mutex_);
};

ChoiceCache& FetchedChoices() {
  static ChoiceCache cache;  // lives until the process ends
  return cache;
}

// fetch's answer for where, from the cache when the data has not changed.
Result<std::vector<Choice>> FetchKept(Reader& reader, Fetch fetch, std::string_view kind,
                                      const Where& where) {
  std::string stamp = DataStamp(reader);
  if (stamp.empty()) return fetch(reader, where);
  std::string key = fmt::format("{}|{}", kind, where.sql);
  for (const Value& v : where.params) key += "|" + JsonValue(v);
  if (auto kept = FetchedChoices().Find(stamp, key)) return {std::move(*kept), {}};
  auto fetched = fetch(reader, where);
  if (!fetched.err) FetchedChoices().Keep(stamp, key, fetched.value);
  return fetched;
}

Answer ChoiceFigures(Reader& reader, const Params& params, Fetch fetch, ActColumn act) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  auto [min_n, min_err] = IntParam(params, "min");
  if (min_err) return Fail(400, min_err);
  int64_t min_sample = min_n.value_or(kDefaultMinSample);
  bool hide_small = Param(params, "hide") == "1";
  std::string sort = Param(params, "sort");
  std::string dir = Param(params, "dir");
  auto key = SortKey(sort);
  if (!key || (!dir.empty() && dir != "asc" && dir != "desc")) {
    return Fail(400, Error("sort is lower, winrate, passrate, delta, pickrate, offered, picked "
                           "or card; dir is asc or desc"));
  }
  bool ascending = dir == "asc";

  auto [choices, query_err] = FetchKept(reader, fetch, act.name, FilterWhere(filters, act));
  if (query_err) return Fail(500, query_err);
  if (hide_small) {
    std::erase_if(choices, [&](const Choice& c) { return c.taken < min_sample; });
  }
  std::sort(choices.begin(), choices.end(), [&](const Choice& a, const Choice& b) {
    return ascending ? (*key)(a, b) : (*key)(b, a);
  });

  std::string json = fmt::format("{{\"min\":{},\"sort\":{},\"dir\":\"{}\",\"rows\":[",
                                 min_sample, JsonString(sort.empty() ? "lower" : sort),
                                 ascending ? "asc" : "desc");
  for (size_t i = 0; i < choices.size(); ++i) {
    const Choice& c = choices[i];
    json += fmt::format(
        "{}\n{{\"name\":{},\"type\":{},\"offered\":{},\"picked\":{},\"pickrate\":{},"
        "\"wins\":{},\"winrate\":{},\"lower\":{},\"upper\":{},"
        "\"passed\":{},\"passed_wins\":{},\"passrate\":{},\"small\":{}}}",
        i ? "," : "", JsonString(c.name), JsonString(c.type), c.offered, c.taken,
        Rate(c.taken, c.offered), c.taken_wins, Rate(c.taken_wins, c.taken),
        Fixed(WilsonLower(c.taken_wins, c.taken)), Fixed(WilsonUpper(c.taken_wins, c.taken)),
        c.passed(), c.passed_wins, Rate(c.passed_wins, c.passed()), Bool(c.taken < min_sample));
  }
  return {200, json + "\n]}\n"};
}

// --- SQL box ---

// True when text holds nothing but blanks, comments and semicolons.
bool NothingMore(Reader& reader, std::string_view text) {
  while (!text.empty()) {
    std::string_view rest;
    auto [stmt, err] = PrepareStatement(reader, text, &rest);
    if (err && err.message() == "empty statement") {
      if (rest.size() >= text.size()) return true;
      text = rest;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

double WilsonLower(int64_t wins, int64_t n) {
  if (n <= 0) return 0;
  double p = double(wins) / double(n), z2 = kZ * kZ, nn = double(n);
  double centre = p + z2 / (2 * nn);
  double spread = kZ * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn));
  return std::max(0.0, (centre - spread) / (1 + z2 / nn));
}

double WilsonUpper(int64_t wins, int64_t n) {
  if (n <= 0) return 1;
  double p = double(wins) / double(n), z2 = kZ * kZ, nn = double(n);
  double centre = p + z2 / (2 * nn);
  double spread = kZ * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn));
  return std::min(1.0, (centre + spread) / (1 + z2 / nn));
}

Answer Status() {
  return {200,
          fmt::format("{{\"digested\":{},\"done\":{},\"skipped\":{},\"profile\":{}}}\n",
                      stats::DigestedRuns(), Bool(ingest::ScanDone()),
                      ingest::SkippedFiles().size(), JsonString(ingest::ProfileFolder()))};
}

Answer FilterOptions(Reader& reader) {
  auto list = [&](std::string_view sql, bool natural = false) -> Result<std::string> {
    auto [rows, err] = ReadAll(reader, sql);
    if (err) return {{}, err};
    if (natural) SortNaturally(rows);
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + JsonValue(rows[i][0]);
    return {out + "]", {}};
  };
  auto characters = list("SELECT DISTINCT Character FROM RunStat ORDER BY 1");
  auto versions = list("SELECT DISTINCT Version FROM RunStat ORDER BY 1", true);
  auto [acts, acts_err] = ReadAll(reader, R"(SELECT "Index" + 1, "Key" FROM Act ORDER BY 1)");
  auto [range, range_err] = ReadAll(reader,
                                    "SELECT min(Ascension), max(Ascension), "
                                    "min(substr(StartTime, 1, 10)), max(substr(StartTime, 1, 10)) "
                                    "FROM RunStat");
  for (const Error* e : {&characters.err, &versions.err, &acts_err, &range_err}) {
    if (*e) return Fail(500, *e);
  }
  std::string act_list = "[";
  for (size_t i = 0; i < acts.size(); ++i) {
    act_list += fmt::format("{}{{\"act\":{},\"name\":{}}}", i ? "," : "", JsonValue(acts[i][0]),
                            JsonValue(acts[i][1]));
  }
  const auto& r = range[0];
  return {200, fmt::format("{{\"characters\":{},\"versions\":{},\"acts\":{}],"
                           "\"ascension\":[{},{}],\"dates\":[{},{}]}}\n",
                           characters.value, versions.value, act_list, JsonValue(r[0]),
                           JsonValue(r[1]), JsonValue(r[2]), JsonValue(r[3]))};
}

Answer Overview(Reader& reader, const Params& params) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  Where w = FilterWhere(filters, {});
  auto grouped = [&](std::string_view column) {
    return ReadAll(reader,
                   fmt::format("SELECT {0}, count(*), sum(Win) FROM RunStat{1} GROUP BY 1 "
                               "ORDER BY 1",
                               column, w.sql),
                   w.params);
  };
  auto totals = ReadAll(reader,
                        "SELECT count(*), coalesce(sum(Win), 0), coalesce(sum(Abandoned), 0), "
                        "avg(FloorsClimbed) FROM RunStat" + w.sql,
                        w.params);
  auto characters = grouped("Character");
  auto ascensions = grouped("Ascension");
  auto versions = grouped("Version");
  auto months = grouped("substr(StartTime, 1, 7)");
  for (const Error* e :
       {&totals.err, &characters.err, &ascensions.err, &versions.err, &months.err}) {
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
  std::string skipped = "[";
  auto files = ingest::SkippedFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    skipped += fmt::format("{}{{\"path\":{},\"reason\":{}}}", i ? "," : "",
                           JsonString(files[i].path), JsonString(files[i].reason));
  }
  return {200,
          fmt::format("{{\"runs\":{},\"wins\":{},\"winrate\":{},\"abandoned\":{},"
                      "\"floors\":{},\"characters\":{},\"ascensions\":{},\"versions\":{},"
                      "\"period\":\"{}\",\"time\":{},\"skipped\":{}]}}\n",
                      Int(t[0]), Int(t[1]), Rate(Int(t[1]), Int(t[0])), Int(t[2]),
                      JsonValue(t[3]), Groups(characters.value, "character"),
                      Groups(ascensions.value, "ascension"), Groups(versions.value, "version"),
                      period, Groups(months.value, "period"), skipped)};
}

Answer Cards(Reader& reader, const Params& params) {
  return ChoiceFigures(reader, params, FetchCards, {"Act", 1});
}

Answer Ancients(Reader& reader, const Params& params) {
  return ChoiceFigures(reader, params, FetchAncients, {"ActIndex", 0});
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
  int64_t number = std::min(page.value_or(1), INT64_MAX / kMaxRunsPageSize);

  auto total = ReadAll(reader, "SELECT count(*) FROM RunStat" + w.sql, w.params);
  if (total.err) return Fail(500, total.err);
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
  std::string json = fmt::format("{{\"total\":{},\"page\":{},\"size\":{},\"rows\":[",
                                 Int(total.value[0][0]), number, per_page);
  for (size_t i = 0; i < rows.value.size(); ++i) {
    const auto& r = rows.value[i];
    json += fmt::format(
        "{}\n{{\"id\":{},\"start\":{},\"character\":{},\"ascension\":{},\"version\":{},"
        "\"win\":{},\"floors\":{},\"abandoned\":{}}}",
        i ? "," : "", JsonValue(r[0]), JsonValue(r[1]), JsonValue(r[2]), JsonValue(r[3]),
        JsonValue(r[4]), Bool(Int(r[5]) != 0), JsonValue(r[6]), Bool(Int(r[7]) != 0));
  }
  return {200, json + "\n]}\n"};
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

  // Acts in order, each with its name, options and floors.
  std::map<int64_t, std::string> names;
  for (const auto& a : acts.value) names[Int(a[0])] = Str(a[1]);
  std::map<int64_t, std::string> options, floors;
  for (const auto& a : ancients.value) {
    int64_t act = Int(a[0]);
    names[act] = Str(a[1]);
    std::string& out = options[act];
    out += fmt::format("{}{{\"key\":{},\"type\":{},\"chosen\":{}}}", out.empty() ? "" : ",",
                       JsonValue(a[2]), JsonValue(a[3]), Bool(Int(a[4]) != 0));
  }
  std::vector<std::string> players;
  for (size_t i = 0; i < cards.value.size();) {
    const auto& first = cards.value[i];
    int64_t act = Int(first[0]);
    std::string offered;
    size_t j = i;
    for (; j < cards.value.size() && Int(cards.value[j][0]) == act &&
           Int(cards.value[j][1]) == Int(first[1]) && Int(cards.value[j][2]) == Int(first[2]);
         ++j) {
      const auto& c = cards.value[j];
      offered += fmt::format("{}{{\"card\":{},\"upgrade\":{},\"picked\":{}}}",
                             offered.empty() ? "" : ",", JsonValue(c[3]), JsonValue(c[4]),
                             Bool(Int(c[5]) != 0));
    }
    std::string player = std::to_string(Int(first[2]));
    if (std::find(players.begin(), players.end(), player) == players.end()) {
      players.push_back(player);
    }
    std::string& out = floors[act];
    out += fmt::format("{}{{\"floor\":{},\"player\":\"{}\",\"cards\":[{}]}}",
                       out.empty() ? "" : ",", Int(first[1]), player, offered);
    i = j;
  }
  std::vector<int64_t> act_numbers;
  for (const auto& [act, _] : options) act_numbers.push_back(act);
  for (const auto& [act, _] : floors) act_numbers.push_back(act);
  std::sort(act_numbers.begin(), act_numbers.end());
  act_numbers.erase(std::unique(act_numbers.begin(), act_numbers.end()), act_numbers.end());

  const auto& r = run.value[0];
  std::string json = fmt::format(
      "{{\"run\":{{\"id\":{},\"start\":{},\"character\":{},\"ascension\":{},\"version\":{},"
      "\"win\":{},\"floors\":{},\"abandoned\":{},\"in_progress\":{}}},\"players\":{},\"acts\":[",
      JsonValue(r[0]), JsonValue(r[1]), JsonValue(r[2]), JsonValue(r[3]), JsonValue(r[4]),
      Bool(Int(r[5]) != 0), JsonValue(r[6]), Bool(Int(r[7]) != 0), Bool(Int(r[8]) != 0),
      players.size());
  for (size_t i = 0; i < act_numbers.size(); ++i) {
    int64_t act = act_numbers[i];
    json += fmt::format("{}\n{{\"act\":{},\"name\":{},\"ancients\":[{}],\"floors\":[{}]}}",
                        i ? "," : "", act, JsonString(names[act]), options[act], floors[act]);
  }
  return {200, json + "\n]}\n"};
}

Answer RunSql(Reader& reader, std::string_view sql, std::chrono::milliseconds budget,
              int64_t cap, size_t byte_cap) {
  reader.SetDeadline(budget);
  std::string_view rest;
  auto [stmt, err] = PrepareStatement(reader, sql, &rest);
  if (err) return Fail(400, ExplainStop(reader, err, budget));
  if (!NothingMore(reader, rest)) return Fail(400, Error("one statement only"));
  if (!stmt.ReadOnly()) return Fail(400, Error("only statements that read"));

  std::string columns = "[";
  for (int c = 0; c < stmt.ColumnCount(); ++c) {
    columns += (c ? "," : "") + JsonString(stmt.ColumnName(c));
  }
  std::string rows, row;
  int64_t total = 0, shown = 0;
  bool cut = false;      // a row was left out for the answer's size
  bool counted = true;   // total holds every row
  for (;;) {
    auto [more, step_err] = stmt.Step();
    if (step_err) {
      // Out of time while only counting: the rows stand, the total is unknown.
      if (reader.timed_out() && (shown >= cap || cut)) {
        counted = false;
        break;
      }
      return Fail(400, ExplainStop(reader, step_err, budget));
    }
    if (!more) break;
    ++total;
    if (shown >= cap || cut) continue;  // counted, not sent
    row = shown > 0 ? ",\n[" : "\n[";
    for (int c = 0; c < stmt.ColumnCount() && row.size() <= byte_cap; ++c) {
      row += (c ? "," : "") + JsonValue(stmt.Column(c));
    }
    row += "]";
    if (rows.size() + row.size() > byte_cap) {
      cut = true;
      continue;
    }
    rows += row;
    ++shown;
    // Encoding counts against the deadline too.
    if (reader.Expired()) return Fail(400, ExplainStop(reader, Error("interrupted"), budget));
  }
  std::string json = fmt::format("{{\"columns\":{}],\"shown\":{},\"total\":{},", columns, shown,
                                 counted ? std::to_string(total) : "null");
  if (cut) json += fmt::format("\"cut_at_bytes\":{},", byte_cap);
  return {200, json + fmt::format("\"rows\":[{}\n]}}\n", rows)};
}

std::string DataStamp(Reader& reader) {
  const char* file = sqlite3_db_filename(reader.handle(), "main");
  auto [rows, err] = ReadAll(reader,
                             "SELECT (SELECT max(rowid) FROM CardChoice), "
                             "(SELECT max(rowid) FROM AncientChoice), "
                             "(SELECT max(rowid) FROM RunStat), (SELECT count(*) FROM RunStat)");
  if (err || rows.empty()) return {};
  std::string stamp = file != nullptr ? file : "";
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
  platform::MutexLock guard(mutex_);
  if (stamp != stamp_ || answers_.size() >= kMaxEntries) {
    answers_.clear();
    stamp_ = stamp;
  }
  answers_[key] = std::move(json);
}

Error PrepareIndexes(const std::string& database) {
  // Covering indexes: the per-card and per-option figures group by the first
  // columns and filter on the next ones without reading the table itself;
  // without a filter, the narrow one is read, half the bytes; a character
  // (the filter players set most) seeks to its quarter of the rows.
  static constexpr const char* kIndexes =
      "CREATE INDEX IF NOT EXISTS _web_CardChoice_Outcome ON CardChoice (Card, Picked, Win);"
      "CREATE INDEX IF NOT EXISTS _web_CardChoice_Filters ON CardChoice "
      "(Card, Picked, Win, Character, Act, Ascension, Version, StartTime);"
      "CREATE INDEX IF NOT EXISTS _web_CardChoice_Character ON CardChoice "
      "(Character, Card, Picked, Win, Act, Ascension, Version, StartTime);"
      "CREATE INDEX IF NOT EXISTS _web_CardChoice_Run ON CardChoice (RunId);"
      "CREATE INDEX IF NOT EXISTS _web_AncientChoice_Key ON AncientChoice "
      "(\"Key\", Character, ActIndex, Ascension, Version, StartTime, Chosen, Win, Type);"
      "CREATE INDEX IF NOT EXISTS _web_AncientChoice_Run ON AncientChoice (RunId);";
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                             nullptr);
  Error err;
  if (code == SQLITE_OK) {
    sqlite3_busy_timeout(db, 60'000);
    char* message = nullptr;
    code = sqlite3_exec(db, kIndexes, nullptr, nullptr, &message);
    if (code != SQLITE_OK) err = Error(message != nullptr ? message : sqlite3_errstr(code));
    sqlite3_free(message);
  } else {
    err = Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  }
  sqlite3_close_v2(db);
  return err.Wrap("dashboard indexes");
}

}  // namespace runsift::web
