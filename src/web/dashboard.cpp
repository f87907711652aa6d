/*
 * Answers the dashboard's requests by running SQL on the given Reader and formatting the rows into
 * JSON text by hand. The filtered pages parse their parameters, turn them into a Where of SQL text
 * and bound values, extend copies of it for single queries, and check for errors before reading
 * rows. The query box instead steps the user's own statement under a deadline, a row cap and a
 * byte cap. DataStamp and FigureKey build the two strings under which FigureCache, whose state
 * sits behind a mutex, finds a kept answer. MakeIndexes names the indexes for the storage layer to
 * create or drop.
 */
#include "web/dashboard.hpp"

#include <sqlite3.h>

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

namespace runsift::web {
namespace {

using storage::Value;

constexpr int64_t kRunsPageSize = 50;
// A larger size is lowered to this, not refused; the answer's "size" member tells the caller which
// size was used.
constexpr int64_t kMaxRunsPageSize = 500;
constexpr size_t kMonthlyBuckets = 48;  // beyond this many months, by year

// Build names in the order people read them: "v0.9.4" before "v0.10.0".
bool NaturalLess(std::string_view a, std::string_view b) {
  // Walks both names in step, comparing digit runs as numbers and other characters one by one. For
  // "v0.9.4" and "v0.10.0" the parts "v", "0" and "." tie, then "9" is shorter than "10", so the
  // first name is less.
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // The ends of the two digit runs; i and j stay at the starts until the runs have been
      // compared.
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros go, except a last one, so "007" compares as "7" and "000" as "0". What
      // remains can be compared by length first and then as text, which needs no conversion to an
      // integer and so cannot overflow on a long run.
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      // Equal numbers: jump past both runs, which may differ in length because of their zeros.
      i = ei;
      j = ej;
    } else {
      // At least one side is not a digit here, so plain character order decides.
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // One name has run out. The one with less left comes first, so "v1" precedes "v1.0"; with equal
  // remainders neither is less, as for "v01" and "v1".
  return a.size() - i < b.size() - j;
}

// Orders rows by their first column, which must hold the name. The sort is stable, so names that
// tie, such as "v01" and "v1", keep the order the query gave them.
void SortNaturally(storage::Rows& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& x, const auto& y) { return NaturalLess(Str(x[0]), Str(y[0])); });
}

// The 95% Wilson interval of wins in runs as JSON members, null without runs.
std::string IntervalJson(int64_t wins, int64_t runs) {
  // Without runs there is no proportion to estimate, so both bounds are null and Wilson is not
  // called.
  if (runs <= 0) return R"("lower":null,"upper":null)";
  stats::Interval i = stats::Wilson(wins, runs);
  return fmt::format(R"("lower":{},"upper":{})", Exact(i.lower), Exact(i.upper));
}

// rows of (label, runs, wins) as [{"<key>": label, "runs", "wins",
// "winrate", "lower", "upper"}].
std::string Groups(const storage::Rows& rows, std::string_view key) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    // The columns are read by position: a query whose rows come here must select the label, the
    // count and the wins in that order.
    int64_t runs = Int(rows[i][1]), wins = Int(rows[i][2]);
    out +=
        fmt::format("{}{{\"{}\":{},\"runs\":{},\"wins\":{},\"winrate\":{},{}}}", i ? "," : "", key,
                    JsonValue(rows[i][0]), runs, wins, Rate(wins, runs), IntervalJson(wins, runs));
  }
  return out + "]";
}

// The finished runs, newest first, as (character, won): the current streak,
// and per character the win rate of its last 25, 50 and 100 runs.
std::string RecentForm(const storage::Rows& newest_first) {
  // The newest run sets the kind of streak, and counting stops at the first run with the other
  // result: win, win, loss gives 2 won. Without runs the answer is a streak of 0, not won.
  int64_t streak = 0;
  const bool winning = !newest_first.empty() && Int(newest_first[0][1]) != 0;
  for (const auto& r : newest_first) {
    if ((Int(r[1]) != 0) != winning) break;
    ++streak;
  }
  // Each character's results stay newest first, because the rows are walked in that order; the
  // windows below rely on it to take the latest runs from the front.
  std::map<std::string, std::vector<bool>> by_character;
  for (const auto& r : newest_first) by_character[Str(r[0])].push_back(Int(r[1]) != 0);
  std::string recent = "[";
  for (const auto& [character, results] : by_character) {
    std::string windows;
    for (int64_t last : {25, 50, 100}) {
      // A window holds no more runs than the character has: with 30 runs the windows for 25, 50
      // and 100 cover 25, 30 and 30. "runs" carries that real count beside the nominal "last".
      const auto n = std::min<int64_t>(last, static_cast<int64_t>(results.size()));
      const auto wins = std::count(results.begin(), results.begin() + n, true);
      windows += fmt::format(R"({}{{"last":{},"runs":{},"wins":{},"winrate":{},{}}})",
                             windows.empty() ? "" : ",", last, n, wins, Rate(wins, n),
                             IntervalJson(wins, n));
    }
    recent += fmt::format(R"({}{{"character":{},"windows":[{}]}})", recent.size() > 1 ? "," : "",
                          JsonString(character), windows);
  }
  // Bare members without enclosing braces: the caller places them inside its own object.
  return fmt::format(R"("streak":{{"won":{},"runs":{}}},"recent":{}])", Bool(winning), streak,
                     recent);
}

// What ended the lost runs: the encounter or event that killed the player,
// by the act the run ended in, the most frequent first.
std::string Ends(const storage::Rows& rows) {
  // Keeps the order of the rows, so the ranking and the limit are the query's work. The third
  // column tells whether the name in the second is an event's or an encounter's.
  std::string out = "[";
  for (const auto& r : rows) {
    out += fmt::format(R"({}{{"act":{},"by":{},"event":{},"runs":{}}})", out.size() > 1 ? "," : "",
                       Int(r[0]), JsonValue(r[1]), Bool(Int(r[2]) != 0), Int(r[3]));
  }
  return out + "]";
}

// --- SQL box ---

// True when text holds nothing but blanks, comments and semicolons.
bool NothingMore(Reader& reader, std::string_view text) {
  // Each pass compiles the text from its start. An empty statement moves on to what follows it,
  // while a real statement or any other error ends the search with false. For ";; SELECT 1" the
  // semicolons are passed over and the SELECT gives false.
  while (!text.empty()) {
    std::string_view rest;
    auto [stmt, err] = PrepareStatement(reader, text, &rest);
    if (err.Is(ErrorCode::kEmptyStatement)) {
      // The rest did not get shorter, so another pass would see the same text and the loop would
      // not end.
      if (rest.size() >= text.size()) return true;
      text = rest;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// The status is 200 even when the count fails: only "stored" becomes null, and the progress
// figures, which need no database, still reach the page.
Answer Status(Reader& reader) {
  // The stored runs; while the writer holds the file the count may lag
  // behind the digested runs by a commit.
  auto [rows, err] = ReadAll(reader, "SELECT count(*) FROM RunStat");
  const std::string stored = err || rows.empty() ? "null" : std::to_string(Int(rows[0][0]));
  return {200,
          fmt::format(R"({{"digested":{},"done":{},"skipped":{},"profile":{},"stored":{}}})"
                      "\n",
                      ingest::DigestedRuns(), Bool(ingest::ScanDone()),
                      ingest::SkippedFiles().size(), JsonString(ingest::ProfileFolder()), stored)};
}

Answer FilterOptions(Reader& reader) {
  // Runs a query of one column and returns its values as a JSON array. With natural set the rows
  // are sorted again here, since SQL's text order puts "v0.10.0" before "v0.9.4".
  auto list = [&](std::string_view sql, bool natural = false) -> Result<std::string> {
    auto [rows, err] = ReadAll(reader, sql);
    if (err) return {{}, err};
    if (natural) SortNaturally(rows);
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + JsonValue(rows[i][0]);
    return {out + "]", {}};
  };
  // An empty and an unknown (NULL) character or build are one choice.
  auto characters = list("SELECT DISTINCT coalesce(Character, '') FROM RunStat ORDER BY 1");
  auto versions = list("SELECT DISTINCT coalesce(Version, '') FROM RunStat ORDER BY 1", true);
  auto [acts, acts_err] = ReadAll(reader, R"(SELECT "Index" + 1, "Key" FROM Act ORDER BY 1)");
  auto [range, range_err] = ReadAll(reader,
                                    "SELECT min(Ascension), max(Ascension), "
                                    "min(substr(StartTime, 1, 10)), max(substr(StartTime, 1, 10)) "
                                    "FROM RunStat");
  // All four results are checked before any is used; the first error found becomes the answer.
  for (const Error* e : {&characters.err, &versions.err, &acts_err, &range_err}) {
    if (*e) return Fail(500, *e);
  }
  std::string act_list = "[";
  for (size_t i = 0; i < acts.size(); ++i) {
    act_list += fmt::format("{}{{\"act\":{},\"name\":{}}}", i ? "," : "", JsonValue(acts[i][0]),
                            JsonValue(acts[i][1]));
  }
  // Aggregates without GROUP BY give exactly one row even over an empty table, so range[0] exists;
  // its minimums and maximums are then NULL.
  const auto& r = range[0];
  // The bracket that closes act_list is in this format string, not in the list built above.
  return {200, fmt::format("{{\"characters\":{},\"versions\":{},\"acts\":{}],"
                           "\"ascension\":[{},{}],\"dates\":[{},{}]}}\n",
                           characters.value, versions.value, act_list, JsonValue(r[0]),
                           JsonValue(r[1]), JsonValue(r[2]), JsonValue(r[3]))};
}

Answer Overview(Reader& reader, const Params& params) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  // Rates count the finished runs only: a run still being played has no
  // outcome yet. Those are counted apart.
  Where all = FilterWhere(filters, {});
  // A copy, so that the finished and the unfinished runs can each add their own condition to the
  // same filters.
  Where w = all;
  w.Add("InProgress = 0");
  // Takes the column as SQL text, since a placeholder can bind a value but not name a column. Pass
  // only expressions written in this function, never one from the request.
  auto grouped = [&](std::string_view column) {
    return ReadAll(reader,
                   fmt::format("SELECT {0}, count(*), sum(Win) FROM RunStat{1} GROUP BY 1 "
                               "ORDER BY 1",
                               column, w.sql),
                   w.params);
  };
  // sum over no rows is NULL, hence the coalesce to 0. The average has none, so when no run
  // matches, "floors" is null and not a misleading 0.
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
  // Newest first is required by RecentForm, which reads both the streak and its windows from the
  // front.
  auto newest = ReadAll(
      reader, "SELECT Character, Win FROM RunStat" + w.sql + " ORDER BY StartTime DESC", w.params);
  // Narrows the finished runs to the lost ones, so a run still in progress cannot appear among the
  // ends.
  Where lost = w;
  lost.Add("Win = 0");
  // The encounter's name is taken if there is one, else the event's. Grouping also by act and by
  // kind keeps apart a killer met in two acts, and an event that shares an encounter's name. Order
  // on act and name after the count settles ties, so that the cut at 30 is repeatable.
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
  // This counts the months that have finished runs, not the calendar span: 48 such months stay
  // monthly, 49 cause a second query by year. Months without runs have no row and take up no
  // bucket.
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
                      "\"unfinished\":{},"
                      "\"floors\":{},\"characters\":{},\"ascensions\":{},\"versions\":{},"
                      "\"period\":\"{}\",\"time\":{},\"skipped\":{}],{},\"ends\":{}}}\n",
                      Int(t[0]), Int(t[1]), Rate(Int(t[1]), Int(t[0])), Int(t[2]),
                      Int(unfinished.value.at(0)[0]), JsonValue(t[3]),
                      Groups(characters.value, "character"), Groups(ascensions.value, "ascension"),
                      Groups(versions.value, "version"), period, Groups(months.value, "period"),
                      skipped, RecentForm(newest.value), Ends(ends.value))};
}

Answer Runs(Reader& reader, const Params& params) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  // An absent parameter leaves the optional empty, and value_or(1) lets it pass the range check;
  // only a malformed value or one below 1 is refused.
  auto [page, page_err] = IntParam(params, "page");
  auto [size, size_err] = IntParam(params, "size");
  if (page_err || size_err || page.value_or(1) < 1 || size.value_or(1) < 1) {
    return Fail(400, Error("page and size are whole numbers from 1"));
  }
  // Maps the public sort names to columns. The column goes into the SQL as text, so it must come
  // from this table and not from the request.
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
  // A name not in the table has left column empty. dir may be absent, which later means
  // descending.
  if (column.empty() || (!dir.empty() && dir != "asc" && dir != "desc")) {
    return Fail(400, Error("sort is start, character, ascension, version, result or floors; "
                           "dir is asc or desc"));
  }
  Where w = FilterWhere(filters, {});
  std::string result = Param(params, "result");
  // Any other value of result, or none, adds no condition and lists wins and losses alike.
  if (result == "win" || result == "loss") w.Add("Win = ?", int64_t{result == "win"});
  int64_t per_page = std::min(size.value_or(kRunsPageSize), kMaxRunsPageSize);
  auto total = ReadAll(reader, "SELECT count(*) FROM RunStat" + w.sql, w.params);
  if (total.err) return Fail(500, total.err);
  // A page beyond the last answers the last.
  const int64_t pages = std::max<int64_t>(1, (Int(total.value[0][0]) + per_page - 1) / per_page);
  // Clamping also bounds the offset computed below: however large the requested page, number is at
  // most pages. With 3 pages of 50, page 9 becomes 3 and the offset 100.
  const int64_t number = std::min(page.value_or(1), pages);
  // The two placeholders of LIMIT and OFFSET stand after those of the filters, so their values
  // must be appended last and in this order.
  Where paged = w;
  paged.params.emplace_back(std::in_place_type<int64_t>, per_page);
  paged.params.emplace_back(std::in_place_type<int64_t>, (number - 1) * per_page);
  // RunId breaks ties, which are common in a column such as Win. Without it tied runs could change
  // order between two requests, and a run could show on two pages or on none.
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

// The id is bound as a value in each query. The run itself is looked up first, so an unknown id
// gets 404 before the other tables are read.
Answer RunDetail(Reader& reader, std::string_view run_id) {
  Value id{std::string(run_id)};
  auto run = ReadAll(reader,
                     "SELECT RunId, StartTime, Character, Ascension, Version, Win, "
                     "FloorsClimbed, Abandoned, InProgress FROM RunStat WHERE RunId = ? LIMIT 1",
                     {id});
  if (run.err) return Fail(500, run.err);
  if (run.value.empty()) return Fail(404, Error("no run " + std::string(run_id)));
  // The order by act, floor and player matters: the grouping loop below takes adjacent rows as one
  // offer.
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
  // Names from the Act table serve as the default; the run's own ancient rows, read next,
  // overwrite them for their acts.
  for (const auto& a : acts.value) names[Int(a[0])] = Str(a[1]);
  std::map<int64_t, std::string> options, floors;
  for (const auto& a : ancients.value) {
    int64_t act = Int(a[0]);
    names[act] = Str(a[1]);
    std::string& out = options[act];
    out += fmt::format("{}{{\"key\":{},\"type\":{},\"chosen\":{}}}", out.empty() ? "" : ",",
                       JsonValue(a[2]), JsonValue(a[3]), Bool(Int(a[4]) != 0));
  }
  // Distinct players seen among the card offers. Only their number is sent, so a run without card
  // choices reports 0 players.
  std::vector<std::string> players;
  for (size_t i = 0; i < cards.value.size();) {
    const auto& first = cards.value[i];
    int64_t act = Int(first[0]);
    std::string offered;
    size_t j = i;
    // Gathers the rows that share act, floor and player into one offer. The first row matches
    // itself, so j ends past i and the outer loop advances.
    for (; j < cards.value.size() && Int(cards.value[j][0]) == act &&
           Int(cards.value[j][1]) == Int(first[1]) && Int(cards.value[j][2]) == Int(first[2]);
         ++j) {
      const auto& c = cards.value[j];
      offered +=
          fmt::format("{}{{\"card\":{},\"upgrade\":{},\"picked\":{}}}", offered.empty() ? "" : ",",
                      JsonValue(c[3]), JsonValue(c[4]), Bool(Int(c[5]) != 0));
    }
    std::string player = std::to_string(Int(first[2]));
    if (std::find(players.begin(), players.end(), player) == players.end()) {
      players.push_back(player);
    }
    std::string& out = floors[act];
    // The player id is sent as a string, so a reader that holds numbers as doubles does not round
    // an id above 2^53.
    out += fmt::format("{}{{\"floor\":{},\"player\":\"{}\",\"cards\":[{}]}}",
                       out.empty() ? "" : ",", Int(first[1]), player, offered);
    i = j;
  }
  // The acts that have ancient options or card floors, sorted and without repeats: options for 1
  // and 2 and floors for 1 and 3 give 1, 2, 3. An act known only by name is left out.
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
    // Looking up a missing act in these maps inserts an empty string, so an act without ancients
    // or without floors gets an empty array.
    json += fmt::format("{}\n{{\"act\":{},\"name\":{},\"ancients\":[{}],\"floors\":[{}]}}",
                        i ? "," : "", act, JsonString(names[act]), options[act], floors[act]);
  }
  return {200, json + "\n]}\n"};
}

Answer RunSql(Reader& reader, std::string_view sql, std::chrono::milliseconds budget, int64_t cap,
              size_t byte_cap, Format format) {
  const bool csv = format == Format::kCsv;
  // Set before compiling, so that preparing the statement, stepping it and encoding its rows share
  // one budget.
  reader.SetDeadline(budget);
  std::string_view rest;
  auto [stmt, err] = PrepareStatement(reader, sql, &rest);
  if (err) return Fail(400, ExplainStop(reader, err));
  // Both this check and the next come before the first Step, so a refused request has run nothing.
  if (!NothingMore(reader, rest)) return Fail(400, Error("one statement only"));
  if (!stmt.ReadOnly()) return Fail(400, Error("only statements that read"));

  std::string columns = "[";
  std::vector<std::string> names;
  for (int c = 0; c < stmt.ColumnCount(); ++c) {
    names.push_back(stmt.ColumnName(c));
    columns += (c ? "," : "") + JsonString(names.back());
  }
  // Replaces the JSON list built above with a CSV header line; the names were collected for this.
  if (csv) columns = CsvLine(names);
  std::string rows, row;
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
    // After a cut no later row is sent, even one small enough to fit, so the rows shown are the
    // result's first ones without gaps.
    if (shown >= cap || cut) continue;  // counted, not sent
    if (csv) {
      row = CsvLine(stmt, byte_cap);
    } else {
      row = shown > 0 ? ",\n[" : "\n[";
      // Stops encoding once the row alone is past the cap. Such an incomplete row is never sent,
      // because the size check below then fails as well.
      for (int c = 0; c < stmt.ColumnCount() && row.size() <= byte_cap; ++c) {
        row += (c ? "," : "") + JsonValue(stmt.Column(c));
      }
      row += "]";
    }
    // Checked before appending, so rows never exceeds byte_cap. The column names and the text
    // around the rows are not counted.
    if (rows.size() + row.size() > byte_cap) {
      cut = true;
      continue;
    }
    rows += row;
    ++shown;
    // Encoding counts against the deadline too.
    if (reader.Expired()) return Fail(400, ExplainStop(reader, Error("interrupted")));
  }
  // CSV has no place for the shown and total counts or the cut mark, so only the header and the
  // rows go out.
  if (csv) return {200, columns + rows};
  // total counts rows that were stepped over too: 1200 rows under a cap of 1000 give shown 1000
  // and total 1200.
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
  // The file name keeps the stamps of two databases apart. It can be null, and a std::string must
  // not be built from a null pointer.
  std::string stamp = file != nullptr ? file : "";
  // An empty table's max(rowid) is NULL and still fills its place in the stamp, so the four parts
  // keep their positions.
  for (const Value& v : rows[0]) stamp += "," + JsonValue(v);
  return stamp;
}

// Returns a copy made under the lock, since a Keep on another thread may clear the map as soon as
// the lock is released.
std::optional<std::string> FigureCache::Find(const std::string& stamp, const std::string& key) {
  platform::MutexLock guard(mutex_);
  if (stamp != stamp_) return std::nullopt;
  auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void FigureCache::Keep(const std::string& stamp, const std::string& key, std::string json) {
  // Taken before json is moved from, and counting the key as well, as bytes_ does.
  const size_t size = key.size() + json.size();
  if (size > kMaxBytes / 4) return;
  platform::MutexLock guard(mutex_);
  // The whole cache is emptied, not single entries, so no record of age or use is needed. The sum
  // still includes an older answer under the same key, so replacing one near the limit may empty
  // the cache too.
  if (stamp != stamp_ || bytes_ + size > kMaxBytes) {
    answers_.clear();
    bytes_ = 0;
    stamp_ = stamp;
  }
  auto [it, added] = answers_.try_emplace(key);
  // Keeps bytes_ equal to the sizes of the stored keys and answers. Replacing a 100-byte answer
  // under a 10-byte key with one of 150 takes off 110 and then adds 160.
  if (!added) bytes_ -= key.size() + it->second.size();
  it->second = std::move(json);
  bytes_ += size;
}

std::string FigureKey(std::string_view path, const Params& params) {
  std::string key(path);
  // A multimap keeps its keys in order, and the values of one key in the
  // order they came.
  for (const auto& [name, value] : params) {
    // For path "/api/cards" with act=2 and an empty character the key is "/api/cards", a line
    // break and "act=2", the same as if character had not been sent.
    if (value.empty()) continue;
    key += '\n';
    key += name;
    key += '=';
    key += value;
  }
  return key;
}

// The order of columns within an index matters: SQLite seeks by the leading ones, so the column a
// query looks up must come first, and the others are there to be read from the index itself. "Key"
// is quoted because it is an SQL keyword.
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
