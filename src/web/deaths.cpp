#include "web/deaths.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/sync.hpp"
#include "stats/estimate.hpp"
#include "web/filters.hpp"
#include "web/json.hpp"

namespace runsift::web {
namespace {

using storage::Value;

constexpr int32_t kNone = -1;

}  // namespace

// What the page reads of every stored run: its end and each player's
// floors, read once per data stamp. A request picks its runs by the SQL of
// the filters and counts these in memory: the floors are many (some forty
// per player and run), and grouping them in the engine for each request
// took longer than the page may.
struct Floors {
  struct Floor {
    int32_t act = 0, floor = 0;
    int32_t room = kNone, model = kNone;  // texts
    int32_t hp = 0, max_hp = 0, damage = 0;
    bool boss = false;   // a boss map point
    bool fight = false;  // a fight or an event room: its model was met
    bool event = false;  // an event room
  };
  struct Player {
    int64_t position = 0, account = 0;
    int32_t character = kNone;
    bool described = false;
    std::vector<Floor> floors;  // by act, then floor
  };
  struct Run {
    int32_t killer = kNone;
    bool event = false;  // the killer is an event
    int64_t acts = 0;    // the act the run ended in
    std::vector<Player> players;
    Player& At(int64_t position) {
      for (Player& p : players) {
        if (p.position == position) return p;
      }
      Player& added = players.emplace_back();
      added.position = position;
      return added;
    }
  };

  std::vector<std::string> texts;
  std::unordered_map<std::string, int32_t> text_ids;
  std::unordered_map<std::string, uint32_t> run_ids;
  std::vector<Run> runs;

  int32_t Text(std::string_view text) {
    if (text.empty()) return kNone;
    auto [it, added] = text_ids.try_emplace(std::string(text), static_cast<int32_t>(texts.size()));
    if (added) texts.emplace_back(text);
    return it->second;
  }
  const std::string& TextOf(int32_t id) const {
    static const std::string kEmpty;
    return id == kNone ? kEmpty : texts[static_cast<size_t>(id)];
  }
};

namespace {

// The run of a RunId, added when new; rows of one run come together, so
// the last one found is tried first.
class RunFinder {
 public:
  explicit RunFinder(Floors& f) : f_(f) {}
  Floors::Run& operator()(std::string_view id) {
    if (id != last_id_) {
      auto [it, added] =
          f_.run_ids.try_emplace(std::string(id), static_cast<uint32_t>(f_.runs.size()));
      if (added) f_.runs.emplace_back();
      last_id_ = it->first;
      last_ = it->second;
    }
    return f_.runs[last_];
  }

 private:
  Floors& f_;
  std::string last_id_;
  uint32_t last_ = 0;
};

}  // namespace

Result<std::shared_ptr<const Floors>> LoadFloors(Reader& reader) {
  auto out = std::make_shared<Floors>();
  Floors& f = *out;
  RunFinder run(f);
  Error err =
      ForEachRow(reader, "SELECT RunId, Player, PlayerID, Character, Described FROM RunPlayer",
                 [&](const Statement& s) {
                   Floors::Player& p = run(s.ColumnText(0)).At(s.ColumnInt(1));
                   p.account = s.ColumnInt(2);
                   p.character = f.Text(s.ColumnText(3));
                   p.described = s.ColumnInt(4) != 0;
                 });
  if (err) return {{}, err};
  err = ForEachRow(reader, "SELECT RunId, KilledByEncounter, KilledByEvent, Acts FROM RunEnd",
                   [&](const Statement& s) {
                     Floors::Run& r = run(s.ColumnText(0));
                     const std::string_view encounter = s.ColumnText(1);
                     r.event = encounter.empty() && !s.ColumnText(2).empty();
                     r.killer = f.Text(r.event ? s.ColumnText(2) : encounter);
                     r.acts = s.ColumnInt(3);
                   });
  if (err) return {{}, err};
  err = ForEachRow(
      reader,
      "SELECT RunId, Player, Act, Floor, MapPointType = 'boss', RoomType, ModelID, CurrentHp, "
      "MaxHp, DamageTaken, RoomType IN ('monster', 'elite', 'boss', 'event'), RoomType = "
      "'event' FROM FloorStat",
      [&](const Statement& s) {
        run(s.ColumnText(0))
            .At(s.ColumnInt(1))
            .floors.push_back({.act = static_cast<int32_t>(s.ColumnInt(2)),
                               .floor = static_cast<int32_t>(s.ColumnInt(3)),
                               .room = f.Text(s.ColumnText(5)),
                               .model = f.Text(s.ColumnText(6)),
                               .hp = static_cast<int32_t>(s.ColumnInt(7)),
                               .max_hp = static_cast<int32_t>(s.ColumnInt(8)),
                               .damage = static_cast<int32_t>(s.ColumnInt(9)),
                               .boss = s.ColumnInt(4) != 0,
                               .fight = s.ColumnInt(10) != 0,
                               .event = s.ColumnInt(11) != 0});
      });
  if (err) return {{}, err};
  for (Floors::Run& r : f.runs) {
    for (Floors::Player& p : r.players) {
      std::sort(p.floors.begin(), p.floors.end(), [](const auto& a, const auto& b) {
        return std::pair(a.act, a.floor) < std::pair(b.act, b.floor);
      });
    }
  }
  return {std::move(out), {}};
}

namespace {

// A kept run: its floors (null when none are stored) and ascension.
struct Kept {
  const Floors::Run* run = nullptr;
  int64_t ascension = 0;
};

// The finished runs under the filters. With player=all the character
// filter keeps the runs any player played it in, else the runs mine
// played it in (web/filters.hpp).
Result<std::vector<Kept>> KeptRuns(Reader& reader, const Filters& f, int64_t mine,
                                   const Floors& floors) {
  Where w;
  if (f.all_players || f.partner) {
    Filters any = f;
    any.character.reset();
    w = FilterWhere(any, {});
    Where played;
    AddChoice(played, "Character", f.character);
    if (f.partner) {
      // The co-op runs mine played, with a partner (of the character asked
      // for). mine is an integer of ours, not text from the request.
      w.Add(fmt::format("RunId IN (SELECT RunId FROM RunPlayer WHERE PlayerID = {})", mine));
      if (mine == 0) w.Add("0");
      played.Add(fmt::format("PlayerID NOT IN (0, {})", mine));
    }
    if (!played.sql.empty()) {
      w.Add("RunId IN (SELECT RunId FROM RunPlayer" + played.sql + ")");
      w.params.insert(w.params.end(), played.params.begin(), played.params.end());
    }
  } else {
    w = FilterWhere(f, {}, MyCharacter(mine));
  }
  w.Add("InProgress = 0");
  std::vector<Kept> kept;
  Error err = ForEachRow(
      reader, "SELECT RunId, Ascension FROM RunStat" + w.sql,
      [&](const Statement& s) {
        auto it = floors.run_ids.find(std::string(s.ColumnText(0)));
        kept.push_back(
            {it == floors.run_ids.end() ? nullptr : &floors.runs[it->second], s.ColumnInt(1)});
      },
      w.params);
  return {std::move(kept), err};
}

// --- What ends runs ---

struct Killer {
  int64_t act = 0;  // 0: overall
  int32_t id = kNone;
  bool event = false;
  int64_t ended = 0, fought = 0;
};

void KillerRow(Json& json, const Floors& floors, const Killer& k) {
  json.Object().Key("id").String(floors.TextOf(k.id)).Key("event").Bool(k.event);
  json.Key("ended").Int(k.ended).Key("fought").Int(k.fought);
  json.Key("share").Number(Ratio(k.ended, k.fought));
  if (k.fought > 0) {
    const stats::Interval i = stats::Wilson(k.ended, k.fought);
    json.Key("lower").Number(i.lower).Key("upper").Number(i.upper);
  } else {
    json.Key("lower").Null().Key("upper").Null();
  }
  json.Key("small").Bool(k.fought < kFewFights).End();
}

// Figures kept per act and text: a row of the texts for each act met, so
// that counting a fight is an index, not a search.
template <class T>
class PerAct {
 public:
  explicit PerAct(size_t texts) : texts_(texts) {}
  T& At(int64_t act, int32_t id) {
    auto it = acts_.try_emplace(act).first;
    if (it->second.empty()) it->second.resize(texts_ + 1);
    return it->second[static_cast<size_t>(id + 1)];  // kNone at 0
  }
  // Calls f(act, id, value) for every value, by act, then text.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [act, row] : acts_) {
      for (size_t i = 0; i < row.size(); ++i) f(act, static_cast<int32_t>(i) - 1, row[i]);
    }
  }

 private:
  size_t texts_;
  std::map<int64_t, std::vector<T>> acts_;
};

// The rows met or ended, the most runs ended first; among equals, the
// share whose interval's lower end is higher (the one more surely deadly),
// then the most fought.
std::vector<Killer> Sorted(const Floors& floors, const PerAct<Killer>& by) {
  std::vector<Killer> rows;
  by.ForEach([&](int64_t, int32_t, const Killer& k) {
    if (k.fought > 0) rows.push_back(k);
  });
  auto lower = [](const Killer& k) { return stats::Wilson(k.ended, k.fought).lower; };
  std::stable_sort(rows.begin(), rows.end(), [&](const Killer& a, const Killer& b) {
    if (a.act != b.act) return a.act < b.act;
    if (a.ended != b.ended) return a.ended > b.ended;
    const double la = lower(a), lb = lower(b);
    if (la != lb) return la > lb;
    if (a.fought != b.fought) return a.fought > b.fought;
    return floors.TextOf(a.id) < floors.TextOf(b.id);
  });
  return rows;
}

// Each run that met an encounter or event (in a fight or an event room, by
// any player: the run counts once), and each run it ended, at the act of
// the meeting or of the run's end. A killer that no floor names (an event
// that turned into a fight) counts the runs it ended as runs that met it.
void Killers(Json& json, const Floors& floors, const std::vector<Kept>& kept,
             std::optional<int64_t> act) {
  PerAct<Killer> by_act(floors.texts.size()), overall(floors.texts.size());
  std::vector<bool> event(floors.texts.size() + 1);  // by text, kNone at 0
  std::vector<std::pair<int64_t, int32_t>> met;      // of one run: (act, model)
  std::vector<int32_t> models;
  auto add = [](PerAct<Killer>& into, int64_t a, int32_t id) -> Killer& {
    Killer& k = into.At(a, id);
    k.act = a;
    k.id = id;
    return k;
  };
  for (const Kept& k : kept) {
    if (!k.run) continue;
    met.clear();
    models.clear();
    if (k.run->killer != kNone && (!act || k.run->acts == *act)) {
      met.emplace_back(k.run->acts, k.run->killer);
      add(by_act, k.run->acts, k.run->killer).ended++;
      add(overall, 0, k.run->killer).ended++;
      if (k.run->event) event[static_cast<size_t>(k.run->killer + 1)] = true;
    }
    for (const Floors::Player& p : k.run->players) {
      for (const Floors::Floor& f : p.floors) {
        if (!f.fight || f.model == kNone || (act && f.act != *act)) continue;
        met.emplace_back(f.act, f.model);
        if (f.event) event[static_cast<size_t>(f.model + 1)] = true;
      }
    }
    std::sort(met.begin(), met.end());
    met.erase(std::unique(met.begin(), met.end()), met.end());
    for (const auto& [a, model] : met) {
      add(by_act, a, model).fought++;
      models.push_back(model);
    }
    std::sort(models.begin(), models.end());
    models.erase(std::unique(models.begin(), models.end()), models.end());
    for (int32_t model : models) add(overall, 0, model).fought++;
  }
  auto row = [&](Killer k) {
    k.event = event[static_cast<size_t>(k.id + 1)];
    KillerRow(json, floors, k);
  };
  json.Key("killers").Object().Key("overall").Array(Json::Lines::kEach);
  for (const Killer& k : Sorted(floors, overall)) row(k);
  json.End().Key("acts").Array();
  std::optional<int64_t> open;
  for (const Killer& k : Sorted(floors, by_act)) {
    if (k.act != open) {
      if (open) json.End().End();
      json.Object().Key("act").Int(k.act).Key("rows").Array(Json::Lines::kEach);
      open = k.act;
    }
    row(k);
  }
  if (open) json.End().End();
  json.End().End();
}

// --- HP entering each boss, and where HP is lost ---

// Whether a player's HP counts: every player's with player=all, mine's
// partners' with player=partner (of the filter's character, both), else
// mine (the described player's when no run names an account).
bool Counts(const Floors& floors, const Floors::Player& p, const Filters& f, int64_t mine) {
  if (f.all_players) return !f.character || floors.TextOf(p.character) == *f.character;
  if (f.partner) {
    return p.account != 0 && p.account != mine &&
           (!f.character || floors.TextOf(p.character) == *f.character);
  }
  return mine != 0 ? p.account == mine : p.described;
}

struct Spread {
  std::vector<int32_t> hp, max_hp;
  void Add(const Floors::Floor& f) {
    hp.push_back(f.hp);
    max_hp.push_back(f.max_hp);
  }
};

// The value at fraction p of sorted values, between neighbours linearly.
double Quantile(const std::vector<int32_t>& sorted, double p) {
  const double at = p * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<size_t>(std::floor(at));
  const size_t above = std::min(below + 1, sorted.size() - 1);
  const double t = at - static_cast<double>(below);
  return static_cast<double>(sorted[below]) * (1 - t) + static_cast<double>(sorted[above]) * t;
}

void SpreadMembers(Json& json, Spread s) {
  std::sort(s.hp.begin(), s.hp.end());
  std::sort(s.max_hp.begin(), s.max_hp.end());
  json.Key("n").Int(static_cast<int64_t>(s.hp.size()));
  json.Key("min").Int(s.hp.front()).Key("q1").Number(Quantile(s.hp, 0.25));
  json.Key("median").Number(Quantile(s.hp, 0.5)).Key("q3").Number(Quantile(s.hp, 0.75));
  json.Key("max").Int(s.hp.back()).Key("maxhp").Number(Quantile(s.max_hp, 0.5));
}

// The HP entering a boss is the player's HP after the map point just before
// the act's first boss map point: what the rest site (or whatever came last)
// left them with. A boss at the act's first map point, or without a row
// before it, has no such HP and is not counted.
void BossHp(Json& json, const Floors& floors, const std::vector<Kept>& kept, const Filters& f,
            int64_t mine) {
  std::map<int64_t, Spread> acts;
  std::map<std::pair<int64_t, std::string>, Spread> characters;
  std::map<std::pair<int64_t, int64_t>, Spread> bands;  // (act, band's lowest ascension)
  std::map<std::pair<int64_t, int64_t>, int64_t> band_high;
  for (const Kept& k : kept) {
    if (!k.run) continue;
    const int64_t band = k.ascension >= 0 ? k.ascension / 5 * 5 : -((-k.ascension + 4) / 5 * 5);
    for (const Floors::Player& p : k.run->players) {
      if (!Counts(floors, p, f, mine)) continue;
      const auto& rows = p.floors;
      for (size_t i = 1; i < rows.size(); ++i) {
        const Floors::Floor& boss = rows[i];
        const Floors::Floor& before = rows[i - 1];
        if (!boss.boss || (f.act && boss.act != *f.act)) continue;
        // Only the act's first boss.
        bool first = true;
        for (size_t j = i; j-- > 0 && rows[j].act == boss.act;) first = first && !rows[j].boss;
        if (!first || before.act != boss.act || before.floor != boss.floor - 1) continue;
        acts[boss.act].Add(before);
        characters[{boss.act, floors.TextOf(p.character)}].Add(before);
        bands[{boss.act, band}].Add(before);
        auto [high, added] = band_high.try_emplace({boss.act, band}, k.ascension);
        if (!added) high->second = std::max(high->second, k.ascension);
      }
    }
  }
  json.Key("hp").Object().Key("acts").Array();
  for (auto& [act, s] : acts) {
    json.Object().Key("act").Int(act);
    SpreadMembers(json, std::move(s));
    json.End();
  }
  json.End().Key("characters").Array();
  for (auto& [key, s] : characters) {
    json.Object().Key("act").Int(key.first).Key("character").String(key.second);
    SpreadMembers(json, std::move(s));
    json.End();
  }
  json.End().Key("ascensions").Array();
  for (auto& [key, s] : bands) {
    // The band's highest is the highest ascension seen in it: no "10 to
    // 14" when no run went past 10.
    json.Object().Key("act").Int(key.first).Key("low").Int(key.second);
    json.Key("high").Int(band_high[key]);
    SpreadMembers(json, std::move(s));
    json.End();
  }
  json.End().End();
}

// Per act and room type, the damage a counted player took there in a run,
// over the players' runs that reached the act (a run without such a room
// took 0 there): its mean with a normal 95% interval.
void Damage(Json& json, const Floors& floors, const std::vector<Kept>& kept, const Filters& f,
            int64_t mine) {
  struct Sum {
    double total = 0, squares = 0;
    int64_t rooms = 0;
    int64_t run = 0;  // of the player's run at hand
    bool seen = false;
  };
  PerAct<Sum> per_act(floors.texts.size());
  std::map<int64_t, int64_t> reached;
  std::vector<Sum*> open;  // the sums the player's run at hand added to
  auto close = [&open] {
    for (Sum* s : open) {
      const auto d = static_cast<double>(s->run);
      s->total += d;
      s->squares += d * d;
      s->run = 0;
    }
    open.clear();
  };
  for (const Kept& k : kept) {
    if (!k.run) continue;
    for (const Floors::Player& p : k.run->players) {
      if (!Counts(floors, p, f, mine)) continue;
      std::optional<int64_t> act;
      for (const Floors::Floor& fl : p.floors) {
        if (f.act && fl.act != *f.act) continue;
        if (fl.act != act) {
          close();
          ++reached[fl.act];
          act = fl.act;
        }
        Sum& s = per_act.At(fl.act, fl.room);
        if (s.run == 0 && std::find(open.begin(), open.end(), &s) == open.end()) open.push_back(&s);
        s.run += fl.damage;
        ++s.rooms;
        s.seen = true;
      }
      close();
    }
  }
  std::map<std::pair<int64_t, std::string>, const Sum*> sums;  // by act, then room
  per_act.ForEach([&](int64_t act, int32_t room, const Sum& s) {
    if (s.seen) sums[{act, floors.TextOf(room)}] = &s;
  });
  json.Key("damage").Array(Json::Lines::kEach);
  for (const auto& [key, sum] : sums) {
    const Sum& s = *sum;
    const int64_t n = reached[key.first];
    json.Object().Key("act").Int(key.first).Key("room").String(key.second).Key("runs").Int(n);
    json.Key("rooms").Int(s.rooms).Key("total").Int(static_cast<int64_t>(s.total));
    const double mean = s.total / static_cast<double>(n);
    json.Key("mean").Number(mean);
    if (n >= 2) {
      const double variance =
          std::max(0.0, (s.squares - s.total * mean) / static_cast<double>(n - 1));
      const double half = stats::kZ95 * std::sqrt(variance / static_cast<double>(n));
      json.Key("lower").Number(std::max(0.0, mean - half)).Key("upper").Number(mean + half);
    } else {
      json.Key("lower").Null().Key("upper").Null();
    }
    json.End();
  }
  json.End();
}

}  // namespace

Answer Deaths(Reader& reader, const Params& params) {
  FloorsCache once;
  return Deaths(once, reader, params, {});
}

Answer Deaths(FloorsCache& held, Reader& reader, const Params& params, const std::string& stamp) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  auto [mine, mine_err] = MineOf(reader, filters);
  if (mine_err) return Fail(500, mine_err);
  auto [floors, floors_err] = held.For(reader, stamp);
  if (floors_err) return Fail(500, floors_err);
  auto [kept, kept_err] = KeptRuns(reader, filters, mine, *floors);
  if (kept_err) return Fail(500, kept_err);
  int64_t ended = 0;
  for (const Kept& k : kept) {
    ended += k.run && k.run->killer != kNone && (!filters.act || k.run->acts == *filters.act);
  }
  Json json;
  json.Object().Key("runs").Int(static_cast<int64_t>(kept.size())).Key("ended").Int(ended);
  Killers(json, *floors, kept, filters.act);
  BossHp(json, *floors, kept, filters, mine);
  Damage(json, *floors, kept, filters, mine);
  json.Key("account").Int(mine).Key("all").Bool(filters.all_players);
  json.Key("partner").Bool(filters.partner);
  return {200, std::move(json.End()).Text()};
}

}  // namespace runsift::web
