#include "web/run.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "web/filters.hpp"
#include "web/json.hpp"
#include "web/runs.hpp"

namespace runsift::web {
namespace {

using storage::Rows;
using storage::Value;

// A RunId: the MD5 of the run file, 32 hexadecimal digits.
bool IsRunId(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The statements of one run, each with the RunId as its one parameter.
struct Part {
  const char* name;
  const char* sql;
};
constexpr Part kParts[] = {
    {"players",
     "SELECT Player, PlayerID, Character, Described FROM RunPlayer WHERE RunId = ? "
     "ORDER BY Player"},
    {"floors",
     "SELECT Act, Floor, Player, MapPointType, RoomType, ModelID, TurnsTaken, CurrentHp, MaxHp, "
     "CurrentGold, DamageTaken, HpHealed FROM FloorStat WHERE RunId = ? "
     "ORDER BY Act, Floor, Player"},
    {"cards",
     "SELECT Act, Floor, PlayerID, Card, Upgrade, Picked FROM CardChoice WHERE RunId = ? "
     "ORDER BY Act, Floor, PlayerID, rowid"},
    {"relic offers",
     "SELECT Act, Floor, Player, Relic, Picked FROM RelicOffer WHERE RunId = ? "
     "ORDER BY Act, Floor, Player, rowid"},
    {"relics",
     "SELECT Player, Relic, FloorAdded FROM RelicHeld WHERE RunId = ? "
     "ORDER BY Player, FloorAdded, rowid"},
    {"deck",
     "SELECT Player, Card, Enchantment, EnchantmentAmount, FloorAdded, Count FROM DeckCard "
     "WHERE RunId = ? ORDER BY Player, Card, Enchantment, EnchantmentAmount, FloorAdded"},
    {"ancients",
     R"(SELECT Act, Floor, Player, "Key", Type, Chosen FROM AncientOffer WHERE RunId = ? )"
     "ORDER BY Act, Floor, Player, rowid"},
    {"act names",
     R"(SELECT "Index" + 1, "Key" FROM Act UNION ALL SELECT DISTINCT ActIndex + 1, ActName )"
     "FROM AncientChoice WHERE RunId = ?"},
};
enum PartIndex { kPlayers, kFloors, kCards, kRelicOffers, kRelics, kDeck, kAncients, kActNames };

// The first of rows [from, rows.size()) whose first `columns` values differ
// from those of rows[from]: the end of a run of alike rows.
size_t EndOfAlike(const Rows& rows, size_t from, size_t columns) {
  size_t end = from + 1;
  auto alike = [&](size_t i) {
    for (size_t c = 0; c < columns; ++c) {
      if (rows[i][c] != rows[from][c]) return false;
    }
    return true;
  };
  while (end < rows.size() && alike(end)) ++end;
  return end;
}

// The runs of list on one side of the run whose sort key is key and RunId
// id: a condition on RunStat and its parameters. The list is read around
// the run, not sorted whole: the runs before it are those whose key sorts
// before the run's (NULL first, as SQLite sorts ascending), or is the same
// with a smaller RunId; the runs after it, the rest.
Where Side(const RunList& list, const Value& key, const Value& id, bool before) {
  const bool smaller_key = before != list.descending;
  Where side;
  // ? stands for the run's key in the first three places, its RunId last.
  const char* key_side = smaller_key ? "({0} IS NULL AND ? IS NOT NULL) OR {0} < ?"
                                     : "(? IS NULL AND {0} IS NOT NULL) OR {0} > ?";
  side.sql =
      fmt::format(fmt::runtime(std::string("(") + key_side + " OR ({0} IS ? AND RunId {1} ?))"),
                  list.key, before ? "<" : ">");
  side.params = {key, key, key, id};
  return side;
}

// The run's place in the Runs list under params: {position, total,
// previous, next}, all null when the list leaves it out.
Answer WriteNeighbours(Reader& reader, const RunList& list, const Value& id, Json& json) {
  Where here = list.where;
  here.Add("RunId = ?", id);
  auto key =
      ReadAll(reader, fmt::format("SELECT {} FROM RunStat{}", list.key, here.sql), here.params);
  if (key.err) return Fail(500, key.err);
  json.Key("list").Object();
  const char* keys[] = {"position", "total", "previous", "next"};
  if (key.value.empty()) {
    for (const char* k : keys) json.Key(k).Null();
    json.End();
    return {};
  }
  std::vector<Value> found;
  const Where before = Side(list, key.value[0][0], id, true);
  Where counted = before;
  counted.params.insert(counted.params.end(), list.where.params.begin(), list.where.params.end());
  auto count = ReadAll(reader,
                       fmt::format("SELECT count(*), 1 + coalesce(sum({}), 0) FROM RunStat{}",
                                   before.sql, list.where.sql),
                       counted.params);
  if (count.err) return Fail(500, count.err);
  found = {count.value[0][1], count.value[0][0]};
  for (bool backwards : {true, false}) {
    const Where side = backwards ? before : Side(list, key.value[0][0], id, false);
    Where w = list.where;
    w.Add(side.sql);
    w.params.insert(w.params.end(), side.params.begin(), side.params.end());
    auto next = ReadAll(reader,
                        fmt::format("SELECT RunId FROM RunStat{} ORDER BY {} LIMIT 1", w.sql,
                                    list.Order(backwards)),
                        w.params);
    if (next.err) return Fail(500, next.err);
    found.push_back(next.value.empty() ? Value{} : next.value[0][0]);
  }
  for (size_t i = 0; i < 4; ++i) json.Key(keys[i]).Value(found[i]);
  json.End();
  return {};
}

// Floor by floor: the map points in order, numbered from 1 across the run,
// each with every player's state there and the cards and relics offered.
void WriteFloors(const std::vector<Rows>& parts, const std::map<int64_t, int64_t>& position_of,
                 Json& json) {
  const Rows& floors = parts[kFloors];
  const Rows& cards = parts[kCards];
  const Rows& relics = parts[kRelicOffers];
  size_t card = 0, relic = 0;
  // Offers are ordered as the floors are: (act, floor), then the player.
  auto before = [](const std::vector<Value>& offer, const std::vector<Value>& point) {
    return std::pair{Int(offer[0]), Int(offer[1])} < std::pair{Int(point[0]), Int(point[1])};
  };
  json.Key("floors").Array(Json::Lines::kEach);
  int64_t number = 0;
  for (size_t i = 0, end; i < floors.size(); i = end) {
    end = EndOfAlike(floors, i, 2);
    const auto& f = floors[i];
    json.Object().Key("floor").Int(++number).Key("act").Value(f[0]).Key("act_floor").Value(f[1]);
    json.Key("type").Value(f[3]).Key("room").Value(f[4]).Key("model").Value(f[5]);
    json.Key("turns").Value(f[6]).Key("players").Array();
    while (card < cards.size() && before(cards[card], f)) ++card;
    while (relic < relics.size() && before(relics[relic], f)) ++relic;
    for (size_t k = i; k < end; ++k) {
      const auto& p = floors[k];
      const int64_t player = Int(p[2]);
      json.Object().Key("player").Int(player).Key("hp").Value(p[7]).Key("max_hp").Value(p[8]);
      json.Key("gold").Value(p[9]).Key("damage").Value(p[10]).Key("healed").Value(p[11]);
      json.Key("cards").Array();
      for (size_t c = card; c < cards.size() && !before(f, cards[c]); ++c) {
        auto at = position_of.find(Int(cards[c][2]));
        const int64_t of = at == position_of.end() ? 0 : at->second;
        if (of != player) continue;
        json.Object().Key("card").Value(cards[c][3]).Key("upgrade").Value(cards[c][4]);
        json.Key("picked").Bool(Int(cards[c][5]) != 0).End();
      }
      json.End().Key("relics").Array();
      for (size_t r = relic; r < relics.size() && !before(f, relics[r]); ++r) {
        if (Int(relics[r][2]) != player) continue;
        json.Object().Key("relic").Value(relics[r][3]);
        json.Key("picked").Bool(Int(relics[r][4]) != 0).End();
      }
      json.End().End();
    }
    json.End().End();
  }
  json.End();
}

// The final deck: the copies of a card with the same enchantment as one
// row, with the floors they were added on.
void WriteDeck(const Rows& deck, Json& json) {
  json.Key("deck").Array(Json::Lines::kEach);
  for (size_t i = 0, end; i < deck.size(); i = end) {
    end = EndOfAlike(deck, i, 4);
    int64_t count = 0;
    for (size_t k = i; k < end; ++k) count += Int(deck[k][5]);
    json.Object().Key("player").Value(deck[i][0]).Key("card").Value(deck[i][1]);
    json.Key("enchantment").Value(deck[i][2]).Key("amount").Value(deck[i][3]);
    json.Key("count").Int(count).Key("floors_added").Array();
    for (size_t k = i; k < end; ++k) json.Value(deck[k][4]);
    json.End().End();
  }
  json.End();
}

// The options of each ancient, one row per player.
void WriteAncients(const Rows& ancients, Json& json) {
  json.Key("ancients").Array(Json::Lines::kEach);
  for (size_t i = 0, end; i < ancients.size(); i = end) {
    end = EndOfAlike(ancients, i, 3);
    json.Object().Key("act").Value(ancients[i][0]).Key("act_floor").Value(ancients[i][1]);
    json.Key("player").Value(ancients[i][2]).Key("options").Array();
    for (size_t k = i; k < end; ++k) {
      json.Object().Key("key").Value(ancients[k][3]).Key("type").Value(ancients[k][4]);
      json.Key("chosen").Bool(Int(ancients[k][5]) != 0).End();
    }
    json.End().End();
  }
  json.End();
}

}  // namespace

Answer RunPage(Reader& reader, std::string_view run_id, const Params& params) {
  if (!IsRunId(run_id)) {
    return Fail(400, Error(fmt::format("\"{}\" is no run id: a run id is 32 hexadecimal digits",
                                       run_id.substr(0, 64))));
  }
  Answer failed;
  auto list = RunListOrFail(reader, params, failed);
  if (!list) return failed;
  const Value id{std::string(run_id)};
  auto run = ReadAll(reader,
                     "SELECT s.RunId, s.StartTime, s.Character, s.Ascension, s.Version, s.Win, "
                     "s.FloorsClimbed, s.Abandoned, s.InProgress, e.KilledByEncounter, "
                     "e.KilledByEvent, e.RunTime, e.GameMode, e.Acts FROM RunStat s "
                     "LEFT JOIN RunEnd e ON e.RunId = s.RunId WHERE s.RunId = ? LIMIT 1",
                     {id});
  if (run.err) return Fail(500, run.err);
  if (run.value.empty()) return Fail(404, Error(fmt::format("no run {} is stored", run_id)));
  std::vector<Rows> parts;
  for (const Part& part : kParts) {
    auto rows = ReadAll(reader, part.sql, {id});
    if (rows.err) return Fail(500, rows.err.Wrap(part.name));
    parts.push_back(std::move(rows.value));
  }
  const int64_t mine = list->mine;

  Json json;
  json.Object().Key("run").Object();
  const auto& r = run.value[0];
  const char* keys[] = {
      "id",        "start",     "character",   "ascension",           "version",         "win",
      "floors",    "abandoned", "in_progress", "killed_by_encounter", "killed_by_event", "run_time",
      "game_mode", "acts"};
  for (size_t i = 0; i < r.size(); ++i) {
    json.Key(keys[i]);
    bool flag = i == 5 || i == 7 || i == 8;
    flag ? json.Bool(Int(r[i]) != 0) : json.Value(r[i]);
  }
  json.End();

  // Card choices name their player by account id; the other tables by
  // position.
  std::map<int64_t, int64_t> position_of;
  json.Key("players").Array(Json::Lines::kEach);
  for (const auto& p : parts[kPlayers]) {
    position_of.emplace(Int(p[1]), Int(p[0]));
    json.Object().Key("player").Value(p[0]).Key("account").String(std::to_string(Int(p[1])));
    json.Key("character").Value(p[2]).Key("described").Bool(Int(p[3]) != 0);
    json.Key("mine").Bool(mine != 0 && Int(p[1]) == mine).End();
  }
  json.End();

  // The names of the acts the run reached: the catalogue's, or the run's own.
  std::map<int64_t, std::string> names;
  for (const auto& a : parts[kActNames]) names[Int(a[0])] = Str(a[1]);
  json.Key("acts").Array();
  for (size_t i = 0; i < parts[kFloors].size(); i = EndOfAlike(parts[kFloors], i, 1)) {
    const int64_t act = Int(parts[kFloors][i][0]);
    json.Object().Key("act").Int(act).Key("name").String(names[act]).End();
  }
  json.End();

  WriteFloors(parts, position_of, json);
  json.Key("relics").Array(Json::Lines::kEach);
  for (const auto& h : parts[kRelics]) {
    json.Object().Key("player").Value(h[0]).Key("relic").Value(h[1]);
    json.Key("floor_added").Value(h[2]).End();
  }
  json.End();
  WriteDeck(parts[kDeck], json);
  WriteAncients(parts[kAncients], json);
  if (failed = WriteNeighbours(reader, *list, id, json); failed.status != 200) return failed;
  return {200, std::move(json.End()).Text()};
}

}  // namespace runsift::web
