#include "web/offers.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <set>
#include <unordered_set>

#include <fmt/core.h>

#include "web/reader.hpp"

namespace runsift::web {
namespace {

using storage::Value;

// Each kind's offers as rows of (name, RunId, act, floor, player, taken,
// map point kind[, option table]). Cards name their player by account id,
// the others by position.
struct KindSource {
  std::string_view sql;
  bool by_account;
  std::string_view table;  // whose rows the offers are, counted ahead
};

constexpr KindSource kSources[] = {
    {"SELECT Card, RunId, Act, Floor, PlayerID, Picked, '' FROM CardChoice", true, "CardChoice"},
    {R"(SELECT "Key", RunId, Act, Floor, Player, Chosen, '', Type FROM AncientOffer)", false,
     "AncientOffer"},
    // A boss offers three relics to choose one from, an elite a single one:
    // the type of the map point sets them apart.
    {"SELECT o.Relic, o.RunId, o.Act, o.Floor, o.Player, o.Picked, "
     "coalesce(f.MapPointType, '') FROM RelicOffer o LEFT JOIN FloorStat f "
     "ON f.RunId = o.RunId AND f.Player = o.Player AND f.Act = o.Act AND f.Floor = o.Floor",
     false, "RelicOffer"},
};

struct Player {
  bool described = true;
  int32_t character = Offers::kNull;
  int64_t account = 0;
};

// The players of one run as its offers name them: by account id, or by
// position. A run has a few, looked through in order.
struct RunPlayers {
  struct Named {
    int64_t key;
    bool by_account;
    Player player;
  };
  std::vector<Named> named;

  const Player* Find(int64_t key, bool by_account) const {
    for (const Named& n : named) {
      if (n.key == key && n.by_account == by_account) return &n.player;
    }
    return nullptr;
  }
  // The first player a key names keeps it.
  void Add(int64_t key, bool by_account, const Player& player) {
    if (Find(key, by_account) == nullptr) named.push_back({key, by_account, player});
  }
};

// A hash that looks texts up by view, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

// A RunId is the MD5 of a run file in hex: its first sixteen characters
// are as good a hash as any.
struct RunIdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const {
    if (id.size() < 2 * sizeof(uint64_t)) return TextHash()(id);
    uint64_t high = 0, low = 0;
    std::memcpy(&high, id.data(), sizeof high);
    std::memcpy(&low, id.data() + sizeof high, sizeof low);
    return static_cast<size_t>(high ^ (low * 0x9E3779B97F4A7C15u));
  }
};

// Interns texts: index by first sight. Rows come grouped by the text they
// look up (the offers by name, then run), so the last one is looked at
// first.
template <typename Hash = TextHash>
struct Interner {
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids;
  std::vector<std::string> texts;
  uint32_t last = UINT32_MAX;

  uint32_t Of(std::string_view text) {
    if (last != UINT32_MAX && texts[last] == text) return last;
    auto it = ids.find(text);
    if (it == ids.end()) {
      it = ids.emplace(std::string(text), static_cast<uint32_t>(texts.size())).first;
      texts.emplace_back(text);
    }
    return last = it->second;
  }
  // The id of text, none when it was never interned. Texts interned in
  // order and looked up in order (the runs of one card's offers) are found
  // at the last one or next to it.
  std::optional<uint32_t> Find(std::string_view text) {
    if (last != UINT32_MAX && texts[last] == text) return last;
    if (last + 1 < texts.size() && texts[last + 1] == text) return ++last;
    auto it = ids.find(text);
    if (it == ids.end()) return std::nullopt;
    return last = it->second;
  }
  // The texts in byte order, and each old id's new one.
  std::vector<uint32_t> Sort() {
    std::vector<uint32_t> order(texts.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
    std::vector<uint32_t> renamed(texts.size());
    std::vector<std::string> sorted(texts.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
      renamed[order[i]] = i;
      sorted[i] = std::move(texts[order[i]]);
    }
    texts = std::move(sorted);
    ids.clear();
    return renamed;
  }
};

// A card reward: a run's offers at one map point to one player.
struct Reward {
  uint32_t run, point;
  int64_t account;
  bool described;
  bool operator==(const Reward&) const = default;

  static Reward Of(const Offers::Offer& o) { return {o.run, o.point, o.account, o.described}; }
};

struct RewardHash {
  size_t operator()(const Reward& r) const {
    const uint64_t at = (uint64_t{r.run} << 32 | r.point) * 0x9E3779B97F4A7C15u;
    return static_cast<size_t>(at ^ std::hash<int64_t>()(r.account) ^ (r.described ? 1 : 0));
  }
};

// A map point as read: act, floor and its kind's id in an Interner.
struct PointKey {
  int64_t act, floor;
  uint32_t kind;
  bool operator==(const PointKey&) const = default;
};

struct PointKeyHash {
  size_t operator()(const PointKey& k) const {
    return std::hash<int64_t>()(k.act * 1000003 + k.floor) * 31 + k.kind;
  }
};

}  // namespace

int32_t Offers::Find(std::string_view text) const {
  auto it = text_ids_.find(std::string(text));
  return it == text_ids_.end() ? kAbsent : it->second;
}

bool Offers::Chosen(int32_t id, const std::string& choice) const {
  if (id == kNull) return choice.empty();
  return id >= 0 && texts[static_cast<size_t>(id)] == choice;
}

std::optional<uint32_t> Offers::Name(ChoiceKind kind, std::string_view name) const {
  const auto& names = of(kind).names;
  auto it = std::lower_bound(names.begin(), names.end(), name);
  if (it == names.end() || *it != name) return std::nullopt;
  return static_cast<uint32_t>(it - names.begin());
}

namespace {

// The character account played in run r: kAbsent when it did not play
// there; the summary's without an account or player rows.
int32_t CharacterOf(const Offers::Run& r, int64_t account) {
  if (account == 0 || r.player_accounts.empty()) return r.character;
  for (size_t i = 0; i < r.player_accounts.size(); ++i) {
    if (r.player_accounts[i] == account) return r.player_characters[i];
  }
  return Offers::kAbsent;
}

}  // namespace

std::vector<char> Offers::Kept(const Filters& f, bool by_player_character, int64_t account) const {
  const std::string to = f.to + "U";  // "T" < "U" ends the day of `to`
  std::vector<char> kept(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    bool keep = r.finished;
    if (f.character) {
      keep = keep && (by_player_character
                          ? std::any_of(r.player_characters.begin(), r.player_characters.end(),
                                        [&](int32_t id) { return Chosen(id, *f.character); })
                          : Chosen(CharacterOf(r, account), *f.character));
    }
    if (f.ascension_min) keep = keep && r.ascension && *r.ascension >= *f.ascension_min;
    if (f.ascension_max) keep = keep && r.ascension && *r.ascension <= *f.ascension_max;
    if (f.version) keep = keep && Chosen(r.version, *f.version);
    if (!f.from.empty()) keep = keep && r.start && *r.start >= f.from;
    if (!f.to.empty()) keep = keep && r.start && *r.start < to;
    if (f.mode == Mode::kSolo) keep = keep && r.solo;
    if (f.mode == Mode::kCoop) keep = keep && r.coop;
    if (f.without_abandoned) keep = keep && !r.abandoned;
    kept[i] = keep;
  }
  return kept;
}

Result<std::shared_ptr<const Offers>> Offers::Load(Reader& reader) {
  auto out = std::make_shared<Offers>();
  Offers& o = *out;
  // Rows are read in place (Statement::ColumnText): a run is known by its
  // index, looked up by the text of its RunId without a copy.
  Interner<RunIdHash> run_ids;
  auto text_id = [&](const Statement& s, int column) -> int32_t {
    if (s.ColumnIsNull(column)) return kNull;
    auto [it, added] = o.text_ids_.try_emplace(std::string(s.ColumnText(column)),
                                               static_cast<int32_t>(o.texts.size()));
    if (added) o.texts.push_back(it->first);
    return it->second;
  };
  Error err = ForEachRow(
      reader,
      "SELECT RunId, Character, Ascension, Version, StartTime, InProgress, Win, Abandoned "
      "FROM RunStat ORDER BY RunId",
      [&](const Statement& s) {
        if (run_ids.Find(s.ColumnText(0))) return;
        run_ids.Of(s.ColumnText(0));
        Run& r = o.runs.emplace_back();
        r.character = text_id(s, 1);
        if (!s.ColumnIsNull(2)) r.ascension = s.ColumnInt(2);
        r.version = text_id(s, 3);
        if (!s.ColumnIsNull(4)) r.start = std::string(s.ColumnText(4));
        r.finished = !s.ColumnIsNull(5) && s.ColumnInt(5) == 0;
        r.won = s.ColumnInt(6) != 0;
        r.abandoned = s.ColumnInt(7) != 0;
      });
  if (!err) {
    err = ForEachRow(reader, "SELECT RunId, Players FROM RunEnd", [&](const Statement& s) {
      auto run = run_ids.Find(s.ColumnText(0));
      if (!run || s.ColumnIsNull(1)) return;
      (s.ColumnInt(1) <= 1 ? o.runs[*run].solo : o.runs[*run].coop) = true;
    });
  }
  std::vector<RunPlayers> players;
  std::set<std::pair<int64_t, uint32_t>> account_runs;  // (account, run), once each
  if (!err) {
    players.resize(o.runs.size());
    err = ForEachRow(reader, "SELECT RunId, Player, PlayerID, Character, Described FROM RunPlayer",
                     [&](const Statement& s) {
                       auto run = run_ids.Find(s.ColumnText(0));
                       if (!run) return;
                       Player p{s.ColumnIsNull(4) || s.ColumnInt(4) != 0, text_id(s, 3)};
                       if (!s.ColumnIsNull(2)) p.account = s.ColumnInt(2);
                       o.runs[*run].player_characters.push_back(p.character);
                       o.runs[*run].player_accounts.push_back(p.account);
                       if (p.account != 0) account_runs.insert({p.account, *run});
                       if (!s.ColumnIsNull(1)) players[*run].Add(s.ColumnInt(1), false, p);
                       if (!s.ColumnIsNull(2)) players[*run].Add(s.ColumnInt(2), true, p);
                     });
  }
  for (const auto& [account, run] : account_runs) {
    if (o.accounts.empty() || o.accounts.back().id != account) o.accounts.push_back({account, 0});
    ++o.accounts.back().runs;
  }
  std::stable_sort(
      o.accounts.begin(), o.accounts.end(),
      [](const Offers::Account& a, const Offers::Account& b) { return a.runs > b.runs; });
  for (const Run& r : o.runs) o.runs_with_players += r.player_characters.empty() ? 0 : 1;
  std::unordered_map<PointKey, uint32_t, PointKeyHash> point_ids;
  std::vector<PointKey> points;  // by id
  Interner<> point_kinds;
  Interner<> names[3];
  for (int k = 0; k < 3 && !err; ++k) {
    Kind& kind = o.kinds[k];
    // Ancient options: the least and the most of the tables each name was
    // offered from, by name id.
    std::vector<std::pair<std::string, std::string>> types;
    std::vector<char> typed;
    // Room for every offer at once: growing by doubling would copy them and
    // hold up to twice as many for a moment.
    auto [count, count_err] =
        ReadAll(reader, fmt::format("SELECT count(*) FROM {}", kSources[k].table));
    if (count_err) {
      err = count_err;
      break;
    }
    kind.offers.reserve(static_cast<size_t>(Int(count.at(0).at(0))));
    err = ForEachRow(reader, kSources[k].sql, [&](const Statement& s) {
      auto run = run_ids.Find(s.ColumnText(1));
      if (!run) return;
      Offer offer;
      offer.run = *run;
      offer.name = names[k].Of(s.ColumnText(0));
      const PointKey point{s.ColumnInt(2), s.ColumnInt(3), point_kinds.Of(s.ColumnText(6))};
      auto [at, added] = point_ids.try_emplace(point, static_cast<uint32_t>(points.size()));
      if (added) points.push_back(point);
      offer.point = at->second;
      offer.taken = s.ColumnInt(5) != 0;
      // Whose offer: by account id (or, for an id that is no account of
      // the run, as a position), else nobody's when the run lists players.
      const Player* player = nullptr;
      if (!s.ColumnIsNull(4)) {
        const int64_t key = s.ColumnInt(4);
        player = players[*run].Find(key, kSources[k].by_account);
        if (player == nullptr && kSources[k].by_account) player = players[*run].Find(key, false);
      }
      if (player != nullptr) {
        offer.described = player->described;
        offer.character = player->character;
        offer.account = player->account;
      } else if (!o.runs[*run].player_characters.empty()) {
        offer.described = false;
      }
      kind.offers.push_back(offer);
      if (s.ColumnCount() > 7 && !s.ColumnIsNull(7)) {
        const std::string_view type = s.ColumnText(7);
        if (offer.name >= types.size()) {
          types.resize(offer.name + 1);
          typed.resize(offer.name + 1);
        }
        auto& [least, most] = types[offer.name];
        if (!typed[offer.name]) {
          typed[offer.name] = 1;
          least = most = type;
        } else if (type < least) {
          least = type;
        } else if (type > most) {
          most = type;
        }
      }
    });
    for (uint32_t name = 0; name < types.size(); ++name) {
      if (!typed[name]) continue;
      const auto& [least, most] = types[name];
      kind.types[names[k].texts[name]] = least == most ? least : "mixed";
    }
  }
  if (err) return {{}, err.Wrap("reading the offers")};

  // A card reward is a run's offers at one map point to one player: mark
  // each offer whose reward had a card taken.
  {
    auto& cards = o.kinds[static_cast<int>(ChoiceKind::kCard)].offers;
    std::unordered_set<Reward, RewardHash> taken;
    for (const Offer& offer : cards) {
      if (offer.taken) taken.insert(Reward::Of(offer));
    }
    for (Offer& offer : cards) offer.rewarded = offer.taken || taken.count(Reward::Of(offer)) != 0;
  }
  // Map points and names in order, then each kind's offers by name, run
  // and map point, so that a name's offers at one map point of a run are
  // neighbours.
  std::vector<uint32_t> by_point(points.size());
  std::iota(by_point.begin(), by_point.end(), 0);
  auto point_of = [&](uint32_t id) {
    const PointKey& p = points[id];
    return std::tie(p.act, p.floor, point_kinds.texts[p.kind]);
  };
  std::sort(by_point.begin(), by_point.end(),
            [&](uint32_t a, uint32_t b) { return point_of(a) < point_of(b); });
  std::vector<uint32_t> point_rank(points.size());
  for (uint32_t id : by_point) {
    point_rank[id] = static_cast<uint32_t>(o.points.size());
    const PointKey& p = points[id];
    o.points.emplace_back(p.act, p.floor, point_kinds.texts[p.kind]);
  }
  for (int k = 0; k < 3; ++k) {
    Kind& kind = o.kinds[k];
    const std::vector<uint32_t> name_rank = names[k].Sort();
    kind.names = std::move(names[k].texts);
    for (Offer& offer : kind.offers) {
      offer.name = name_rank[offer.name];
      offer.point = point_rank[offer.point];
    }
    // Offers read through an index by name and RunId come in this order
    // already (runs are numbered in RunId order).
    auto order = [](const Offer& a, const Offer& b) {
      return std::tie(a.name, a.run, a.point) < std::tie(b.name, b.run, b.point);
    };
    if (!std::is_sorted(kind.offers.begin(), kind.offers.end(), order)) {
      std::sort(kind.offers.begin(), kind.offers.end(), order);
    }
    kind.first.assign(kind.names.size() + 1, kind.offers.size());
    for (size_t i = kind.offers.size(); i-- > 0;) kind.first[kind.offers[i].name] = i;
    for (size_t i = kind.names.size(); i-- > 0;) {
      kind.first[i] = std::min(kind.first[i], kind.first[i + 1]);
    }
  }
  return {std::move(out), {}};
}

}  // namespace runsift::web
