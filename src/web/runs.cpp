#include "web/runs.hpp"

#include <algorithm>
#include <map>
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

}  // namespace

Answer Runs(Reader& reader, const Params& params) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  auto [paging, paging_err] = ParsePaging(params);
  if (paging_err) return Fail(400, paging_err);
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
  // Each run shows the character mine played in it.
  auto [mine, mine_err] = MineOf(reader, filters);
  if (mine_err) return Fail(500, mine_err);
  const std::string character = MyCharacter(mine);
  if (column == "Character") column = character;
  Where w = FilterWhere(filters, {}, character);
  std::string result = Param(params, "result");
  if (result == "win" || result == "loss") w.Add("Win = ?", int64_t{result == "win"});
  auto total = ReadAll(reader, "SELECT count(*) FROM RunStat" + w.sql, w.params);
  if (total.err) return Fail(500, total.err);
  const Paging page = paging.Within(Int(total.value[0][0]));
  Where paged = w;
  paged.params.emplace_back(std::in_place_type<int64_t>, page.size);
  paged.params.emplace_back(std::in_place_type<int64_t>, page.offset());
  auto rows = ReadAll(reader,
                      fmt::format("SELECT RunId, StartTime, {}, Ascension, Version, Win, "
                                  "FloorsClimbed, Abandoned FROM RunStat{} ORDER BY {} {}, "
                                  "RunId LIMIT ? OFFSET ?",
                                  character, w.sql, column, dir == "asc" ? "ASC" : "DESC"),
                      paged.params);
  if (rows.err) return Fail(500, rows.err);
  Json json;
  json.Object().Key("total").Int(Int(total.value[0][0])).Key("page").Int(page.page);
  json.Key("size").Int(page.size).Key("rows").Array(Json::Lines::kEach);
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
}  // namespace runsift::web
