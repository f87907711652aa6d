#include "web/choices.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/md5.hpp"
#include "stats/enrich.hpp"
#include "stats/estimate.hpp"
#include "web/csv.hpp"
#include "web/filters.hpp"
#include "web/json.hpp"

namespace runsift::web {
namespace {

using storage::Value;

constexpr int64_t kDefaultMinSample = 10;
constexpr int64_t kPageSize = 100;
constexpr size_t kCoPicks = 10;

// A reward, a run's offers at one map point to one player: the run and the
// map point as one number, and the player's place among the run's players
// (0 for a player of no known account).
using Reward = std::pair<uint64_t, size_t>;

Reward RewardOf(const Offers& offers, const Offers::Offer& o) {
  const auto& accounts = offers.runs[o.run].player_accounts;
  size_t place = 0;
  for (size_t i = 0; i < accounts.size() && o.account != 0; ++i) {
    if (accounts[i] == o.account) place = i + 1;
  }
  return {uint64_t{o.run} << 32 | o.point, place};
}

// The offers a request counts: those in the runs its filters keep, of the
// players whose choices count (mine by default, every player with
// player=all, mine's partners with player=partner), in its act when it
// names one.
struct Selection {
  const Offers& offers;
  const Offers::Kind& kind;
  std::vector<char> runs;  // kept
  bool all_players = false;
  // player=partner: the offers to the other accounts of the runs kept,
  // which are the co-op runs mine played in.
  bool partner = false;
  // Whose choices count without player=all: this account's, or the
  // described player's when no run names an account.
  int64_t mine = 0;
  // The character of the choosing player, with player=all or partner.
  std::optional<std::string> character;
  std::optional<int64_t> act;
  // Relics: the rewards at which a relic was taken, sorted (cards carry
  // this in Offer::rewarded; ancient options have no skip).
  std::vector<Reward> relics_taken;

  // Whether something of the offer's reward was taken, this or another.
  bool Rewarded(const Offers::Offer& o) const {
    if (&kind == &offers.of(ChoiceKind::kCard)) return o.rewarded;
    return std::binary_search(relics_taken.begin(), relics_taken.end(), RewardOf(offers, o));
  }
  // An offer to a player whose choices count: every player, or mine (in a
  // run without player rows, the described player).
  bool Mine(const Offers::Offer& o) const {
    if (all_players) return true;
    if (partner) return o.account != 0 && o.account != mine;
    if (mine == 0 || offers.runs[o.run].player_characters.empty()) return o.described;
    return o.account == mine;
  }
  // An offer in a kept run to a player whose choices count.
  bool Counts(const Offers::Offer& o) const {
    if (!runs[o.run] || !Mine(o)) return false;
    return !character || offers.Chosen(o.character, *character);
  }
  bool InAct(const Offers::Offer& o) const {
    return !act || std::get<0>(offers.points[o.point]) == *act;
  }
  bool Won(uint32_t run) const { return offers.runs[run].won; }
};

// The account whose choices are "mine": the one asked for, else the one of
// --steamid, else the profile's owner (the account in the most runs); 0
// when no run names an account.
int64_t MineOf(const Offers& offers, const Filters& filters) {
  return AskedMine(filters).value_or(offers.accounts.empty() ? 0 : offers.accounts.front().id);
}

// Relics: the rewards at which a relic was taken by a player that counts.
void NoteRelicsTaken(Selection& s) {
  s.relics_taken.clear();
  for (const Offers::Offer& o : s.kind.offers) {
    if (o.taken && s.Counts(o)) s.relics_taken.push_back(RewardOf(s.offers, o));
  }
  std::sort(s.relics_taken.begin(), s.relics_taken.end());
}

// With player=all or partner, the character filter is the character of
// the player that chose: the runs any player played it in, the offers to
// that player; else the character "mine" played. With player=partner, the
// runs kept are the co-op runs mine played in beside another account.
Selection Select(const Offers& offers, const Filters& filters, ChoiceKind kind) {
  const bool anyone = filters.all_players || filters.partner;
  const bool by_player_character = anyone && filters.character;
  const int64_t mine = MineOf(offers, filters);
  Selection s{offers,
              offers.of(kind),
              offers.Kept(filters, by_player_character, anyone ? 0 : mine),
              filters.all_players,
              filters.partner,
              mine,
              by_player_character ? filters.character : std::nullopt,
              filters.act,
              {}};
  if (s.partner) {
    for (size_t run = 0; run < s.runs.size(); ++run) {
      const auto& accounts = offers.runs[run].player_accounts;
      const bool with_mine = mine != 0 && std::count(accounts.begin(), accounts.end(), mine) > 0;
      s.runs[run] = s.runs[run] && with_mine &&
                    std::any_of(accounts.begin(), accounts.end(),
                                [mine](int64_t a) { return a != 0 && a != mine; });
    }
  }
  if (kind == ChoiceKind::kRelic) NoteRelicsTaken(s);
  return s;
}

// Whose choices the page counts: {"all": true} with player=all, else the
// account ("partner": true when its partners' choices count), the runs it
// plays in of the runs with players, and how it was chosen ("asked",
// "steamid" or "owner"); with the accounts found, most runs first (ids as
// text: they exceed what a JSON reader keeps exact).
std::string MineJson(const Selection& s, const Filters& filters) {
  constexpr size_t kAccounts = 8;
  int64_t runs = 0;
  for (const auto& a : s.offers.accounts) runs = a.id == s.mine ? a.runs : runs;
  const char* how = filters.account ? "asked" : stats::SteamId != 0 ? "steamid" : "owner";
  Json json;
  json.Object().Key("all").Bool(s.all_players).Key("partner").Bool(s.partner);
  json.Key("account").String(std::to_string(s.mine));
  json.Key("runs").Int(runs).Key("of").Int(s.offers.runs_with_players).Key("how").String(how);
  json.Key("accounts").Array();
  for (size_t i = 0; i < s.offers.accounts.size() && i < kAccounts; ++i) {
    const auto& a = s.offers.accounts[i];
    json.Object().Key("id").String(std::to_string(a.id)).Key("runs").Int(a.runs).End();
  }
  return json.End().End().text();
}

// Calls point(run, map point, taken, compared) for each map point of each
// run at which name was offered to a player that counts, in run order:
// taken when it was taken there at least once; compared when the run
// belongs in that map point's comparison: it did not hold the name yet
// (take it at an earlier map point, in any act, whatever the act filter),
// and it took the name there or, for cards and relics, skipped the reward
// (a card passed for another card is compared with that card as much as
// with nothing, so its effect would carry the other card's). An ancient's
// options are a choice of one, with no skip: passed is another option.
// With holders, the other way round: compared are the runs that held it
// already, taking one more copy or skipping.
template <typename F>
void ForEachPoint(const Selection& s, uint32_t name, F&& point, bool holders = false) {
  const auto& all = s.kind.offers;
  const bool versus_skip = &s.kind != &s.offers.of(ChoiceKind::kAncient);
  uint32_t run = UINT32_MAX;
  bool held = false;
  for (size_t i = s.kind.first[name], end = s.kind.first[name + 1]; i < end;) {
    const Offers::Offer& at = all[i];
    if (at.run != run) run = at.run, held = false;
    bool kept = false, taken = false, took = false, rewarded = false;
    for (; i < end && all[i].run == at.run && all[i].point == at.point; ++i) {
      if (!s.Counts(all[i])) continue;
      took = took || all[i].taken;
      if (!s.InAct(all[i])) continue;
      kept = true;
      taken = taken || all[i].taken;
      rewarded = rewarded || s.Rewarded(all[i]);
    }
    if (kept)
      point(at.run, at.point, taken, held == holders && (taken || !versus_skip || !rewarded));
    held = held || took;
  }
}

// Runs counted by whether they took the name and whether they were won.
struct Tally {
  int64_t taken_won = 0, taken_lost = 0, passed_won = 0, passed_lost = 0;

  void Add(bool taken, bool won, int64_t n = 1) {
    (taken ? (won ? taken_won : taken_lost) : (won ? passed_won : passed_lost)) += n;
  }
  int64_t taken() const { return taken_won + taken_lost; }
  int64_t passed() const { return passed_won + passed_lost; }
  int64_t offered() const { return taken() + passed(); }
  stats::Stratum stratum() const { return {taken_won, taken_lost, passed_won, passed_lost}; }
};

// Tallies per map point, in the order of the map points; those without
// runs compare nothing and are left out.
stats::Effect EffectOf(const std::vector<Tally>& points) {
  std::vector<stats::Stratum> strata;
  for (const Tally& t : points) {
    if (t.offered() > 0) strata.push_back(t.stratum());
  }
  return stats::MantelHaenszelDifference(strata);
}

// Counts each run once per key: taken when it took the name at any of its
// map points under that key. Runs come in order, so a run is done when the
// next one begins.
template <typename Key>
struct RunsBy {
  std::map<Key, Tally> tallies;
  std::map<Key, bool> current;  // the run under way: taken per key
  uint32_t run = UINT32_MAX;
  bool won = false;

  void Add(const Selection& s, uint32_t at, const Key& key, bool taken) {
    if (at != run) Flush();
    run = at;
    won = s.Won(at);
    current[key] = current[key] || taken;
  }
  void Flush() {
    for (const auto& [key, taken] : current) tallies[key].Add(taken, won);
    current.clear();
  }
};

// One name's figures: per run, and per map point for the effect.
struct Figures {
  std::string name;
  std::string type;
  Tally runs;
  stats::Effect effect;
  // The effect read together with every other row under the same filters
  // (stats::Shrink): what the page shows and ranks by.
  stats::Shrunk shrunk;

  double win_rate() const { return Ratio(runs.taken_won, runs.taken()); }
  double pass_rate() const { return Ratio(runs.passed_won, runs.passed()); }
  double pick_rate() const { return Ratio(runs.taken(), runs.offered()); }
  double lower() const { return stats::Wilson(runs.taken_won, runs.taken()).lower; }

  static double Ratio(int64_t part, int64_t whole) {
    return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : NAN;
  }
};

// The figures of name, none when it was not offered under the selection.
std::optional<Figures> FiguresOf(const Selection& s, uint32_t name, std::vector<Tally>& points) {
  points.assign(s.offers.points.size(), Tally{});
  RunsBy<bool> runs;
  bool any = false;
  ForEachPoint(s, name, [&](uint32_t run, uint32_t point, bool taken, bool compared) {
    any = true;
    if (compared) points[point].Add(taken, s.Won(run));
    runs.Add(s, run, true, taken);
  });
  if (!any) return std::nullopt;
  runs.Flush();
  Figures f;
  f.name = s.kind.names[name];
  auto type = s.kind.types.find(f.name);
  if (type != s.kind.types.end()) f.type = type->second;
  f.runs = runs.tallies[true];
  f.effect = EffectOf(points);
  return f;
}

// Every name's figures under the selection, in name order.
std::vector<Figures> Fetch(const Selection& s) {
  std::vector<Figures> out;
  std::vector<Tally> points;
  for (uint32_t name = 0; name < s.kind.names.size(); ++name) {
    if (auto f = FiguresOf(s, name, points)) out.push_back(std::move(*f));
  }
  return out;
}

// Reads the rows' effects together (stats::Shrink) into each row's shrunk;
// answers how many were measured and the spread of the true effects.
stats::Shrinkage ShrinkAll(std::vector<Figures>& rows) {
  std::vector<stats::Effect> effects;
  effects.reserve(rows.size());
  for (const Figures& f : rows) effects.push_back(f.effect);
  stats::Shrinkage shrinkage = stats::Shrink(effects);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].shrunk = shrinkage.rows[i];
  return shrinkage;
}

// Runs and wins of the runs the selection keeps: the baseline of every rate.
Tally Baseline(const Selection& s) {
  Tally t;
  for (size_t run = 0; run < s.runs.size(); ++run) {
    if (s.runs[run]) t.Add(true, s.Won(static_cast<uint32_t>(run)));
  }
  return t;
}

// The members "<prefix>rate", "<prefix>lower" and "<prefix>upper": wins in
// n runs and its 95% Wilson interval, null without runs.
void RateJson(Json& json, int64_t wins, int64_t n, std::string_view prefix = "") {
  const stats::Interval i = stats::Wilson(wins, n);
  const std::string key(prefix);
  json.Key(key + "rate").Number(Ratio(wins, n));
  json.Key(key + "lower").Number(n > 0 ? i.lower : NAN);
  json.Key(key + "upper").Number(n > 0 ? i.upper : NAN);
}

void EffectJson(Json& json, const stats::Effect& e) {
  const bool known = e.informative;
  json.Key("effect").Number(known ? e.difference : NAN);
  json.Key("effect_lower").Number(known ? e.interval.lower : NAN);
  json.Key("effect_upper").Number(known ? e.interval.upper : NAN);
}

void BaselineJson(Json& json, const Tally& base) {
  json.Object().Key("runs").Int(base.taken()).Key("wins").Int(base.taken_won);
  RateJson(json, base.taken_won, base.taken(), "win");
  json.End();
}

// A figure of a row, written alike as JSON and as CSV.
struct Field {
  std::string_view key;
  Value value;
  bool boolean = false;  // value 0 or 1, written false or true
};

// A row's figures, in the order of its JSON members and CSV columns: exact,
// NULL where there is no sample.
std::vector<Field> RowFields(const Figures& f, int64_t min_sample) {
  const Tally& t = f.runs;
  const stats::Interval taken = stats::Wilson(t.taken_won, t.taken());
  const stats::Interval passed = stats::Wilson(t.passed_won, t.passed());
  const stats::Effect& e = f.effect;
  auto with = [](bool sample, double value) { return sample ? Value(value) : Value(); };
  return {
      {"name", f.name},
      {"type", f.type},
      {"offered", t.offered()},
      {"taken", t.taken()},
      {"passed", t.passed()},
      {"taken_wins", t.taken_won},
      {"passed_wins", t.passed_won},
      {"pickrate", f.pick_rate()},
      {"winrate", f.win_rate()},
      {"lower", with(t.taken() > 0, taken.lower)},
      {"upper", with(t.taken() > 0, taken.upper)},
      {"passrate", f.pass_rate()},
      {"passlower", with(t.passed() > 0, passed.lower)},
      {"passupper", with(t.passed() > 0, passed.upper)},
      {"effect", with(e.informative, e.difference)},
      {"effect_lower", with(e.informative, e.interval.lower)},
      {"effect_upper", with(e.informative, e.interval.upper)},
      {"compared", int64_t{e.informative}, true},
      {"shrunk", with(f.shrunk.measured, f.shrunk.estimate)},
      {"shrunk_lower", with(f.shrunk.measured, f.shrunk.interval.lower)},
      {"shrunk_upper", with(f.shrunk.measured, f.shrunk.interval.upper)},
      {"lfsr", with(f.shrunk.measured, f.shrunk.lfsr)},
      {"clear", int64_t{f.shrunk.clear}},
      {"small", int64_t{t.taken() < min_sample || t.passed() < min_sample}, true},
  };
}

// How the rows were read together: "measured" rows, the prior's share of
// rows that do nothing ("nulls") and "spread" (sd) of their true effects,
// and how many clearly "help" or "hurt".
std::string ShrinkageJson(const stats::Shrinkage& shrinkage, const std::vector<Figures>& rows) {
  int64_t helps = 0, hurts = 0;
  for (const Figures& f : rows) {
    helps += f.shrunk.clear > 0 ? 1 : 0;
    hurts += f.shrunk.clear < 0 ? 1 : 0;
  }
  Json json;
  json.Object().Key("measured").Int(shrinkage.measured).Key("nulls").Number(shrinkage.nulls);
  json.Key("spread").Number(shrinkage.spread);
  return json.Key("helps").Int(helps).Key("hurts").Int(hurts).End().text();
}

// A name this long is addressed by its key, the MD5 of its bytes in hex: an
// address that carried the name itself would outgrow the request line the
// server takes (8 KB).
constexpr size_t kLongName = 1000;

std::string NameKey(std::string_view name) { return platform::Md5Hex(name); }

// The member "key" that addresses a long name's page; none for other names.
void KeyMember(Json& json, std::string_view name) {
  if (name.size() > kLongName) json.Key("key").String(NameKey(name));
}

void RowJson(Json& json, const Figures& f, int64_t min_sample) {
  json.Object();
  for (const Field& field : RowFields(f, min_sample)) {
    json.Key(field.key);
    if (field.boolean) {
      json.Bool(Int(field.value) != 0);
    } else {
      json.Value(field.value);
    }
  }
  KeyMember(json, f.name);
  json.End();
}

// The rows as CSV (RFC 4180): a header of the JSON member names, then a
// line per row, each figure as the JSON has it.
std::string RowsCsv(const std::vector<Figures>& rows, int64_t min_sample) {
  std::vector<std::string> keys;
  for (const Field& field : RowFields(Figures{}, 0)) keys.emplace_back(field.key);
  std::string csv = CsvLine(keys);
  for (const Figures& f : rows) {
    std::string line;
    for (const Field& field : RowFields(f, min_sample)) {
      if (!line.empty()) line += ",";
      line += field.boolean ? Bool(Int(field.value) != 0) : CsvField(field.value);
    }
    csv += line + "\r\n";
  }
  return csv;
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
    // Many rows that most likely do nothing share a lower end of exactly 0:
    // among them the one more likely to help ranks first (a row measured on
    // a few runs is little more likely to help than the prior says).
    return Order([](const Figures& a, const Figures& b) {
      auto rank = [](const Figures& f) {
        return f.shrunk.measured ? std::pair(f.shrunk.interval.lower, f.shrunk.helps)
                                 : std::pair(-HUGE_VAL, -HUGE_VAL);
      };
      return rank(a) != rank(b) ? rank(a) < rank(b) : a.name > b.name;
    });
  }
  if (key == "shrunk") {
    return by([](const Figures& f) { return f.shrunk.measured ? f.shrunk.estimate : NAN; });
  }
  if (key == "difference") {
    return by([](const Figures& f) { return f.effect.informative ? f.effect.difference : NAN; });
  }
  if (key == "winrate") return by([](const Figures& f) { return f.win_rate(); });
  if (key == "lower") return by([](const Figures& f) { return f.runs.taken() ? f.lower() : NAN; });
  if (key == "pickrate") return by([](const Figures& f) { return f.pick_rate(); });
  if (key == "offered") return by([](const Figures& f) { return double(f.runs.offered()); });
  if (key == "taken") return by([](const Figures& f) { return double(f.runs.taken()); });
  if (key == "name")
    return Order([](const Figures& a, const Figures& b) { return a.name > b.name; });
  return std::nullopt;
}

std::optional<ChoiceKind> KindOf(std::string_view text) {
  if (text == "card") return ChoiceKind::kCard;
  if (text == "ancient") return ChoiceKind::kAncient;
  if (text == "relic") return ChoiceKind::kRelic;
  return std::nullopt;
}

// What a group of the effects is: an act, an ascension band, a build.
using GroupOf = Value (*)(const Selection& s, uint32_t run, uint32_t point);

Value ActOf(const Selection& s, uint32_t, uint32_t point) {
  return std::get<0>(s.offers.points[point]);
}

Value BandOf(const Selection& s, uint32_t run, uint32_t) {
  const auto& ascension = s.offers.runs[run].ascension;
  return ascension ? Value(*ascension / 5 * 5) : Value();
}

Value BuildOf(const Selection& s, uint32_t run, uint32_t) {
  const int32_t version = s.offers.runs[run].version;
  return version >= 0 ? Value(s.offers.texts[static_cast<size_t>(version)]) : Value();
}

// An effect read together: shrunk, shrunk_lower, shrunk_upper, lfsr (null
// when not measured) and clear.
void ShrunkJson(Json& json, const stats::Shrunk& r) {
  json.Key("shrunk").Number(r.measured ? r.estimate : NAN);
  json.Key("shrunk_lower").Number(r.measured ? r.interval.lower : NAN);
  json.Key("shrunk_upper").Number(r.measured ? r.interval.upper : NAN);
  json.Key("lfsr").Number(r.measured ? r.lfsr : NAN).Key("clear").Int(r.measured ? r.clear : 0);
}

// The effect per group, on its own and read with the prior of the page's
// rows (a card's acts are read as the page's cards are): strata are the map
// points within the group. Runs per side count once in each group, as in
// the per-run figures, taken when they took the name at any of their map
// points there.
void EffectsBy(Json& json, const Selection& s, uint32_t name, GroupOf group,
               const stats::Prior& prior) {
  std::map<Value, std::vector<Tally>> points;
  RunsBy<Value> runs;
  ForEachPoint(s, name, [&](uint32_t run, uint32_t point, bool taken, bool compared) {
    Value key = group(s, run, point);
    auto& tallies = points[key];
    tallies.resize(s.offers.points.size());
    if (compared) tallies[point].Add(taken, s.Won(run));
    runs.Add(s, run, key, taken);
  });
  runs.Flush();
  std::vector<stats::Effect> effects;
  for (const auto& [key, tallies] : points) effects.push_back(EffectOf(tallies));
  const stats::Shrinkage shrinkage = stats::ShrinkWith(prior, effects);
  json.Array();
  size_t i = 0;
  for (const auto& [key, tallies] : points) {
    const Tally& all = runs.tallies[key];
    const stats::Shrunk& r = shrinkage.rows[i];
    json.Object().Key("group").Value(key).Key("taken").Int(all.taken());
    json.Key("passed").Int(all.passed());
    RateJson(json, all.taken_won, all.taken());
    RateJson(json, all.passed_won, all.passed(), "pass");
    EffectJson(json, effects[i]);
    ShrunkJson(json, r);
    json.End();
    ++i;
  }
  json.End();
}

// Taking one more copy: at each map point, the runs that held the name
// already and took it again there against those that skipped the reward,
// pooled as the first take is; on its own and read with the page's prior.
// null for ancient options and relics, which are not taken twice.
void AgainJson(Json& json, const Selection& s, uint32_t name, const stats::Prior& prior) {
  if (&s.kind != &s.offers.of(ChoiceKind::kCard)) {
    json.Null();
    return;
  }
  std::vector<Tally> points(s.offers.points.size());
  ForEachPoint(
      s, name,
      [&](uint32_t run, uint32_t point, bool taken, bool compared) {
        if (compared) points[point].Add(taken, s.Won(run));
      },
      true);
  const stats::Effect e = EffectOf(points);
  const stats::Shrunk r =
      e.variance > 0 ? stats::Posterior(prior, e.estimate, e.variance) : stats::Shrunk{};
  json.Object().Key("taken").Int(e.taken).Key("passed").Int(e.passed);
  EffectJson(json, e);
  ShrunkJson(json, r);
  json.End();
}

// The win rate of the runs that took the name, by act and by the band of
// five floors it was taken in.
void WhereTaken(Json& json, const Selection& s, uint32_t name) {
  using Band = std::pair<int64_t, int64_t>;
  RunsBy<Band> runs;
  ForEachPoint(s, name, [&](uint32_t run, uint32_t point, bool taken, bool) {
    const auto& [act, floor, kind] = s.offers.points[point];
    if (taken) runs.Add(s, run, Band{act, floor / 5 * 5}, true);
  });
  runs.Flush();
  json.Array();
  for (const auto& [band, t] : runs.tallies) {
    json.Object().Key("act").Int(band.first).Key("floor").Int(band.second);
    json.Key("runs").Int(t.taken()).Key("wins").Int(t.taken_won);
    RateJson(json, t.taken_won, t.taken());
    json.End();
  }
  json.End();
}

// The cards the same player picked most often in the runs that took the
// name: runs together, their win rate, and the lift (runs together over the
// runs expected if the two were picked independently).
void PickedAlongside(Json& json, const Selection& s, uint32_t name, int64_t runs_taken,
                     int64_t all_runs) {
  std::vector<char> chosen(s.runs.size());
  ForEachPoint(s, name, [&](uint32_t run, uint32_t, bool taken, bool) {
    if (taken) chosen[run] = 1;
  });
  // Picks of every card by the players whose choices count, whatever
  // character they played.
  const Offers::Kind& cards = s.offers.of(ChoiceKind::kCard);
  struct Together {
    uint32_t card;
    int64_t runs = 0, wins = 0, alone = 0;
  };
  std::vector<Together> together;
  for (uint32_t card = 0; card < cards.names.size(); ++card) {
    if (cards.names[card] == s.kind.names[name]) continue;
    Together t{card};
    for (size_t i = cards.first[card], end = cards.first[card + 1]; i < end;) {
      const uint32_t run = cards.offers[i].run;
      bool picked = false;
      for (; i < end && cards.offers[i].run == run; ++i) {
        const auto& o = cards.offers[i];
        picked = picked || (o.taken && s.runs[run] && s.Mine(o));
      }
      if (!picked) continue;
      ++t.alone;
      if (chosen[run]) {
        ++t.runs;
        t.wins += s.Won(run) ? 1 : 0;
      }
    }
    if (t.runs > 0) together.push_back(t);
  }
  // The most runs together first, then by name.
  std::stable_sort(together.begin(), together.end(),
                   [](const Together& a, const Together& b) { return a.runs > b.runs; });
  if (together.size() > kCoPicks) together.resize(kCoPicks);
  json.Array();
  for (const Together& t : together) {
    const double expected = static_cast<double>(runs_taken) * static_cast<double>(t.alone) /
                            static_cast<double>(std::max<int64_t>(all_runs, 1));
    json.Object().Key("name").String(cards.names[t.card]);
    KeyMember(json, cards.names[t.card]);
    json.Key("runs").Int(t.runs).Key("wins").Int(t.wins);
    RateJson(json, t.wins, t.runs);
    json.Key("lift").Number(static_cast<double>(t.runs) / expected).End();
  }
  json.End();
}

// Mine against my partners': the name's figures, each on its own, over the
// co-op runs mine played in beside another account (under the filters;
// the character filter is the choosing player's), counting mine's offers
// and the partners' apart; null unless both were offered it there. Both
// count the same runs, so their outcomes match and only the choices
// differ.
void WhoseJson(Json& json, const Offers& offers, const Filters& filters, ChoiceKind kind,
               uint32_t name) {
  Filters theirs = filters;
  theirs.all_players = false;
  theirs.partner = true;
  const Selection partner = Select(offers, theirs, kind);
  Filters own = theirs;
  own.partner = false;
  own.character.reset();
  Selection mine = Select(offers, own, kind);
  mine.runs = partner.runs;
  mine.character = filters.character;
  if (kind == ChoiceKind::kRelic) NoteRelicsTaken(mine);
  std::vector<Tally> points;
  const std::optional<Figures> a = FiguresOf(mine, name, points);
  const std::optional<Figures> b = FiguresOf(partner, name, points);
  if (!a || !b) {
    json.Null();
    return;
  }
  json.Object().Key("runs").Int(Baseline(partner).taken());
  RowJson(json.Key("mine"), *a, kDefaultMinSample);
  RowJson(json.Key("partner"), *b, kDefaultMinSample);
  json.End();
}

}  // namespace

Answer ChoicePage(const Offers& offers, const Params& params) {
  auto [filters, err] = ParseFilters(params);
  if (err) return Fail(400, err);
  std::optional<ChoiceKind> kind = KindOf(Param(params, "kind"));
  std::string name = Param(params, "name");
  const std::string key = Param(params, "key");
  if (!kind || (name.empty() && key.empty()))
    return Fail(400, Error("kind is card, ancient or relic; name (or key) is given"));
  // Every filter holds for the headline figures and the tables, the act
  // filter too; only the table by act shows every act, the one filtered on
  // among them.
  const Selection s = Select(offers, filters, *kind);
  Filters every_act = filters;
  every_act.act.reset();
  const Selection acts = Select(offers, every_act, *kind);
  if (name.empty()) {
    auto named = std::find_if(s.kind.names.begin(), s.kind.names.end(), [&key](const auto& n) {
      return n.size() > kLongName && NameKey(n) == key;
    });
    if (named != s.kind.names.end()) name = *named;
  }
  std::optional<uint32_t> id = offers.Name(*kind, name);
  // The row is read together with every other one, as on the list.
  std::vector<Figures> rows = Fetch(s);
  const stats::Shrinkage shrinkage = ShrinkAll(rows);
  auto found = std::find_if(rows.begin(), rows.end(),
                            [&](const Figures& f) { return id && f.name == name; });
  if (found == rows.end()) {
    return Fail(404, Error("nothing of that name was offered under these filters"));
  }
  const Figures* row = &*found;
  const Tally base = Baseline(s);
  Json json;
  json.Object().Key("kind").String(Param(params, "kind")).Key("act");
  if (filters.act) {
    json.Int(*filters.act);
  } else {
    json.Null();
  }
  BaselineJson(json.Key("baseline"), base);
  json.Key("mine").Raw(MineJson(s, filters));
  json.Key("shrinkage").Raw(ShrinkageJson(shrinkage, rows));
  RowJson(json.Key("row"), *row, kDefaultMinSample);
  // The tables of the page are read with the prior of its rows.
  EffectsBy(json.Key("acts"), acts, *id, ActOf, shrinkage.prior);
  EffectsBy(json.Key("ascensions"), s, *id, BandOf, shrinkage.prior);
  EffectsBy(json.Key("builds"), s, *id, BuildOf, shrinkage.prior);
  WhereTaken(json.Key("taken_at"), s, *id);
  PickedAlongside(json.Key("alongside"), s, *id, row->runs.taken(), base.taken());
  AgainJson(json.Key("again"), s, *id, shrinkage.prior);
  if (filters.all_players) {
    json.Key("whose").Null();
  } else {
    WhoseJson(json.Key("whose"), offers, filters, *kind, *id);
  }
  return {200, std::move(json.End()).Text()};
}

namespace {

// Every row under the filters of params, in the order they ask for, with
// the baseline; an error names the parameter that is wrong.
struct Ranked {
  Tally base;
  int64_t min_sample = kDefaultMinSample;
  std::string sort;
  bool ascending = false;
  std::vector<Figures> rows;
  stats::Shrinkage shrinkage;
  std::string shrinkage_json;
  std::string mine_json;
};

Result<Ranked> Rank(const Offers& offers, const Params& params, ChoiceKind kind) {
  auto [filters, err] = ParseFilters(params);
  if (err) return {{}, err};
  auto [min_n, min_err] = IntParam(params, "min");
  if (min_err) return {{}, min_err};
  Ranked r;
  r.min_sample = std::max<int64_t>(0, min_n.value_or(kDefaultMinSample));
  r.sort = Param(params, "sort");
  const std::string dir = Param(params, "dir");
  auto order = OrderBy(r.sort);
  if (!order || (!dir.empty() && dir != "asc" && dir != "desc")) {
    return {{},
            Error("sort is effect, shrunk, difference, winrate, lower, pickrate, offered, taken or "
                  "name; dir is asc or desc")};
  }
  if (r.sort.empty()) r.sort = "effect";
  r.ascending = dir == "asc";

  const Selection s = Select(offers, filters, kind);
  r.rows = Fetch(s);
  r.base = Baseline(s);
  // Every row under the filters is read together, hidden ones too, so that
  // hiding small samples does not change what the others show.
  r.shrinkage = ShrinkAll(r.rows);
  r.shrinkage_json = ShrinkageJson(r.shrinkage, r.rows);
  r.mine_json = MineJson(s, filters);
  if (Param(params, "hide") == "1") {
    std::erase_if(r.rows, [&](const Figures& f) {
      return f.runs.taken() < r.min_sample || f.runs.passed() < r.min_sample;
    });
  }
  std::sort(r.rows.begin(), r.rows.end(), [&](const Figures& a, const Figures& b) {
    return r.ascending ? (*order)(a, b) : (*order)(b, a);
  });
  return {std::move(r), {}};
}

}  // namespace

Answer Choices(const Offers& offers, const Params& params, ChoiceKind kind) {
  auto [asked, paging_err] = ParsePaging(params, kPageSize);
  if (paging_err) return Fail(400, paging_err);
  auto [r, err] = Rank(offers, params, kind);
  if (err) return Fail(400, err);
  const auto total = static_cast<int64_t>(r.rows.size());
  const Paging paging = asked.Within(total);
  Json json;
  BaselineJson(json.Object().Key("baseline"), r.base);
  json.Key("mine").Raw(r.mine_json).Key("shrinkage").Raw(r.shrinkage_json);
  json.Key("min").Int(r.min_sample).Key("sort").String(r.sort);
  json.Key("dir").String(r.ascending ? "asc" : "desc").Key("page").Int(paging.page);
  json.Key("pages")
      .Int(paging.Pages(total))
      .Key("total")
      .Int(total)
      .Key("rows")
      .Array(Json::Lines::kEach);
  const int64_t first = paging.offset(), last = std::min(total, first + paging.size);
  for (int64_t i = first; i < last; ++i)
    RowJson(json, r.rows[static_cast<size_t>(i)], r.min_sample);
  return {200, std::move(json.End().End()).Text()};
}

Answer ChoicesCsv(const Offers& offers, const Params& params, ChoiceKind kind) {
  auto [r, err] = Rank(offers, params, kind);
  if (err) return Fail(400, err);
  return {200, RowsCsv(r.rows, r.min_sample)};
}

// With the offers read for this call alone.
Answer ChoicePage(Reader& reader, const Params& params) {
  auto [offers, err] = Offers::Load(reader);
  return err ? Fail(500, err) : ChoicePage(*offers, params);
}

Answer Choices(Reader& reader, const Params& params, ChoiceKind kind) {
  auto [offers, err] = Offers::Load(reader);
  return err ? Fail(500, err) : Choices(*offers, params, kind);
}

Answer ChoicesCsv(Reader& reader, const Params& params, ChoiceKind kind) {
  auto [offers, err] = Offers::Load(reader);
  return err ? Fail(500, err) : ChoicesCsv(*offers, params, kind);
}

}  // namespace runsift::web
