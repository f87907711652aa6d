/*
 * Turns a request's parameters into Filters and those into SQL conditions. ParseFilters checks the
 * parameters and stops at the first bad one; FilterWhere then builds a WHERE clause with its bound
 * values in step. MineOf settles which account is "mine", and its result goes into MyCharacter and
 * WhoseRow, which return SQL fragments for the caller's query. Text from the request is bound as a
 * parameter; only column names, table names and integers are written into the SQL.
 */
#include "web/filters.hpp"

#include <chrono>

#include <fmt/core.h>

#include "stats/enrich.hpp"

namespace runsift::web {

using storage::Value;

namespace {

// A calendar date written YYYY-MM-DD.
bool IsDate(std::string_view text) {
  // The digits are checked before number() reads them, since it subtracts '0' without looking.
  // 2023-02-30 has the right shape and is turned down only by date.ok().
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto number = [text](size_t at, size_t n) {
    int value = 0;
    for (size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  return date.ok();
}

}  // namespace

Result<Filters> ParseFilters(const Params& params) {
  Filters f;
  // Three states come out: unset (no filter), "" for kEmptyChoice (rows without a value), or the
  // text to match. AddChoice relies on the difference.
  for (auto [key, into] : {std::pair{"character", &f.character}, {"version", &f.version}}) {
    std::string value = Param(params, key);
    if (value == kEmptyChoice) {
      *into = "";
    } else if (!value.empty()) {
      *into = std::move(value);
    }
  }
  f.from = Param(params, "from");
  f.to = Param(params, "to");
  for (const std::string* date : {&f.from, &f.to}) {
    if (!date->empty() && !IsDate(*date)) {
      return {{}, Error("from and to are dates, YYYY-MM-DD")};
    }
  }
  // Both bounds are inclusive, and an absent number stays unset.
  struct Number {
    const char* key;
    std::optional<int64_t>* into;
    int64_t low, high;
  } numbers[] = {{"act", &f.act, 1, 99},
                 {"amin", &f.ascension_min, -1000, 1000},
                 {"amax", &f.ascension_max, -1000, 1000}};
  for (const Number& n : numbers) {
    auto [value, err] = IntParam(params, n.key);
    if (err) return {{}, err};
    if (value && (*value < n.low || *value > n.high)) {
      return {{}, Error(fmt::format("{} is a number from {} to {}", n.key, n.low, n.high))};
    }
    *n.into = value;
  }
  const std::string mode = Param(params, "mode");
  if (mode == "solo") {
    f.mode = Mode::kSolo;
  } else if (mode == "coop") {
    f.mode = Mode::kCoop;
  } else if (!mode.empty() && mode != "all") {
    return {{}, Error("mode is all, solo or coop")};
  }
  const std::string player = Param(params, "player");
  if (player == "all") {
    f.all_players = true;
  } else if (player == "partner") {
    f.partner = true;
  } else if (!player.empty() && player != "mine") {
    return {{}, Error("player is mine, partner or all")};
  }
  const std::string abandoned = Param(params, "abandoned");
  if (abandoned == "out") {
    f.without_abandoned = true;
  } else if (!abandoned.empty() && abandoned != "lost") {
    return {{}, Error("abandoned is lost or out")};
  }
  auto [account, account_err] = IntParam(params, "account");
  if (account_err) return {{}, account_err};
  f.account = account;
  return {std::move(f), {}};
}

// The condition must hold exactly one "?", because values are bound in the order they are added.
void Where::Add(std::string_view condition, Value value) {
  Add(condition);
  params.push_back(std::move(value));
}

// Conditions are joined bare, so one with a top-level OR needs its own parentheses. The leading
// space lets sql follow a table name directly.
void Where::Add(std::string_view condition) {
  sql += sql.empty() ? " WHERE " : " AND ";
  sql += condition;
}

// The column may be a whole expression, such as MyCharacter's. An empty choice matches both NULL
// and ''.
void AddChoice(Where& w, std::string_view column, const std::optional<std::string>& value) {
  if (!value) return;
  if (value->empty()) {
    w.Add(fmt::format("coalesce({}, '') = ''", column));
  } else {
    w.Add(fmt::format("{} = ?", column), *value);
  }
}

Where FilterWhere(const Filters& f, ActColumn act, std::string_view character) {
  Where w;
  AddChoice(w, character, f.character);
  // The filter counts acts from 1, the column from act.first: act 3 becomes 2 where first is 0. A
  // column without a name leaves the act unfiltered.
  if (f.act && !act.name.empty()) {
    w.Add(fmt::format("{} = ?", act.name), Value(*f.act - 1 + act.first));
  }
  if (f.ascension_min) w.Add("Ascension >= ?", *f.ascension_min);
  if (f.ascension_max) w.Add("Ascension <= ?", *f.ascension_max);
  AddChoice(w, "Version", f.version);
  // StartTime is RFC 3339 text, its date first: a plain comparison of the
  // text keeps to the index, and "T" < "U" ends the day of `to`.
  if (!f.from.empty()) w.Add("StartTime >= ?", f.from);
  if (!f.to.empty()) w.Add("StartTime < ?", f.to + "U");
  // A run without a RunEnd row, or with NULL Players, is neither solo nor co-op.
  if (f.mode == Mode::kSolo) w.Add("RunId IN (SELECT RunId FROM RunEnd WHERE Players <= 1)");
  if (f.mode == Mode::kCoop) w.Add("RunId IN (SELECT RunId FROM RunEnd WHERE Players > 1)");
  if (f.without_abandoned) w.Add("coalesce(Abandoned, 0) = 0");
  return w;
}

// An account of 0 in the request still counts as asked for, so MineOf returns it without a query.
std::optional<int64_t> AskedMine(const Filters& f) {
  if (f.account) return f.account;
  if (stats::SteamId != 0) return stats::SteamId;
  return std::nullopt;
}

// Falls back to the account with the most distinct runs, the lowest ID on a tie, or 0 when no row
// names one.
Result<int64_t> MineOf(Reader& reader, const Filters& f) {
  if (auto asked = AskedMine(f)) return {*asked, {}};
  auto [rows, err] = ReadAll(reader,
                             "SELECT PlayerID FROM RunPlayer WHERE PlayerID <> 0 GROUP BY PlayerID "
                             "ORDER BY count(DISTINCT RunId) DESC, PlayerID LIMIT 1");
  if (err) return {0, err};
  return {rows.empty() ? 0 : Int(rows[0][0]), {}};
}

// The subquery names RunStat, so the outer query must read that table under its own name.
std::string MyCharacter(int64_t mine) {
  if (mine == 0) return "Character";
  // An integer of ours, not text from the request: written into the SQL.
  return fmt::format(
      "coalesce((SELECT p.Character FROM RunPlayer p WHERE p.RunId = RunStat.RunId AND "
      "p.PlayerID = {}), Character)",
      mine);
}

// Always yields a complete condition, "1" or "0" where no test is needed, so callers can join it
// with AND.
std::string WhoseRow(const Filters& f, int64_t mine, std::string_view table) {
  // mine is an integer of ours, not text from the request.
  if (f.all_players) return "1";
  if (f.partner) {
    if (mine == 0) return "0";
    return fmt::format(
        "({0}.PlayerID NOT IN (0, {1}) AND EXISTS (SELECT 1 FROM RunPlayer p WHERE "
        "p.RunId = {0}.RunId AND p.PlayerID = {1}))",
        table, mine);
  }
  if (mine == 0) return "1";
  // Rows of runs without any RunPlayer row are kept too, as nothing there says whose they are.
  return fmt::format(
      "({0}.PlayerID = {1} OR NOT EXISTS (SELECT 1 FROM RunPlayer p WHERE p.RunId = {0}.RunId))",
      table, mine);
}

// --- Values of a row ---

int64_t Int(const Value& value) {
  // A double is cut toward zero (2.9 gives 2); NULL and text give 0.
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return static_cast<int64_t>(*d);
  return 0;
}

std::string Str(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return {};
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace runsift::web
