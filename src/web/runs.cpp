#include "web/runs.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "web/filters.hpp"
#include "web/json.hpp"

namespace runsift::web {
namespace {

using storage::Value;

// The members of a run's summary, from the columns RunId, StartTime,
// Character, Ascension, Version, Win, FloorsClimbed and Abandoned.
void RunMembers(Json& json, const std::vector<Value>& r) {
  json.Key("id").Value(r[0]).Key("start").Value(r[1]).Key("character").Value(r[2]);
  json.Key("ascension").Value(r[3]).Key("version").Value(r[4]).Key("win").Bool(Int(r[5]) != 0);
  json.Key("floors").Value(r[6]).Key("abandoned").Bool(Int(r[7]) != 0);
}

// The conditions of result=, card=, relic= and killer= (what the runs hold)
// on RunStat: the runs of one result; where a player whose choices count
// (player=) took the card at a card choice or held the relic at the end;
// that the encounter or event ended. An error names the parameter.
Error AddHeld(Where& w, const Params& params, const Filters& filters, int64_t mine) {
  // The four results are apart: a run still being played is neither won
  // nor lost. finished: the first three, the runs every figure counts, so
  // that a figure's link lists the runs behind it. win and loss are the
  // values of earlier addresses: loss, a finished run not won, lost or
  // abandoned.
  struct Result {
    std::string_view name, condition;
  } static constexpr kResults[] = {
      {"won", "InProgress = 0 AND Win = 1"},
      {"lost", "InProgress = 0 AND coalesce(Win, 0) = 0 AND coalesce(Abandoned, 0) = 0"},
      {"abandoned", "InProgress = 0 AND coalesce(Win, 0) = 0 AND Abandoned = 1"},
      {"unfinished", "coalesce(InProgress, 1) <> 0"},
      {"finished", "InProgress = 0"},
      {"win", "InProgress = 0 AND Win = 1"},
      {"loss", "InProgress = 0 AND coalesce(Win, 0) = 0"},
  };
  const std::string result = Param(params, "result");
  if (!result.empty()) {
    auto it = std::find_if(std::begin(kResults), std::end(kResults),
                           [&](const Result& r) { return r.name == result; });
    if (it == std::end(kResults))
      return Error("result is won, lost, abandoned, unfinished or finished");
    w.Add(it->condition);
  }
  if (std::string card = Param(params, "card"); !card.empty()) {
    w.Add("RunId IN (SELECT c.RunId FROM CardChoice c WHERE c.Card = ? AND c.Picked = 1 AND " +
              WhoseRow(filters, mine, "c") + ")",
          std::move(card));
  }
  if (std::string relic = Param(params, "relic"); !relic.empty()) {
    w.Add("RunId IN (SELECT h.RunId FROM RelicHeld h WHERE h.Relic = ? AND " +
              WhoseRow(filters, mine, "h") + ")",
          std::move(relic));
  }
  if (std::string killer = Param(params, "killer"); !killer.empty()) {
    w.Add("RunId IN (SELECT RunId FROM RunEnd WHERE ? IN (KilledByEncounter, KilledByEvent))",
          std::move(killer));
  }
  return {};
}

}  // namespace

std::optional<RunList> RunListOrFail(Reader& reader, const Params& params, Answer& failed) {
  auto [filters, err] = ParseFilters(params);
  if (err) {
    failed = Fail(400, err);
    return std::nullopt;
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
    failed = Fail(400, Error("sort is start, character, ascension, version, result or floors; "
                             "dir is asc or desc"));
    return std::nullopt;
  }
  // Each run shows the character mine played in it.
  auto [mine, mine_err] = MineOf(reader, filters);
  if (mine_err) {
    failed = Fail(500, mine_err);
    return std::nullopt;
  }
  RunList list;
  list.mine = mine;
  list.character = MyCharacter(mine);
  list.key = column == "Character" ? list.character : std::string(column);
  list.descending = dir != "asc";
  list.where = FilterWhere(filters, {}, list.character);
  if (Error e = AddHeld(list.where, params, filters, mine)) {
    failed = Fail(400, e);
    return std::nullopt;
  }
  return list;
}

std::string RunList::Order(bool backwards) const {
  return backwards ? fmt::format("{} {}, RunId DESC", key, descending ? "ASC" : "DESC")
                   : fmt::format("{} {}, RunId", key, descending ? "DESC" : "ASC");
}

Answer Runs(Reader& reader, const Params& params) {
  Answer failed;
  auto list = RunListOrFail(reader, params, failed);
  if (!list) return failed;
  auto [paging, paging_err] = ParsePaging(params);
  if (paging_err) return Fail(400, paging_err);
  const Where& w = list->where;
  auto total = ReadAll(reader, "SELECT count(*) FROM RunStat" + w.sql, w.params);
  if (total.err) return Fail(500, total.err);
  const Paging page = paging.Within(Int(total.value[0][0]));
  Where paged = w;
  paged.params.emplace_back(std::in_place_type<int64_t>, page.size);
  paged.params.emplace_back(std::in_place_type<int64_t>, page.offset());
  auto rows = ReadAll(reader,
                      fmt::format("SELECT RunId, StartTime, {}, Ascension, Version, Win, "
                                  "FloorsClimbed, Abandoned, coalesce(InProgress, 1) <> 0 "
                                  "FROM RunStat{} ORDER BY {} "
                                  "LIMIT ? OFFSET ?",
                                  list->character, w.sql, list->Order()),
                      paged.params);
  if (rows.err) return Fail(500, rows.err);
  Json json;
  json.Object().Key("total").Int(Int(total.value[0][0])).Key("page").Int(page.page);
  json.Key("size").Int(page.size).Key("rows").Array(Json::Lines::kEach);
  for (const auto& r : rows.value) {
    json.Object();
    RunMembers(json, r);
    json.Key("in_progress").Bool(Int(r[8]) != 0).End();
  }
  return {200, std::move(json.End().End()).Text()};
}

}  // namespace runsift::web
