#include "web/offers.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

#include "web/cache.hpp"

namespace runsift::web {
namespace {

using storage::Value;

// Each kind's offers as rows of (name, RunId, act, floor, player, taken,
// map point kind[, option table]). Cards name their player by account id,
// the others by position.
struct KindSource {
  std::string_view sql;
  bool by_account;
};

constexpr KindSource kSources[] = {
    {"SELECT Card, RunId, Act, Floor, PlayerID, Picked, '' FROM CardChoice", true},
    {R"(SELECT "Key", RunId, Act, Floor, Player, Chosen, '', Type FROM AncientOffer)", false},
    // A boss offers three relics to choose one from, an elite a single one:
    // the type of the map point sets them apart.
    {"SELECT o.Relic, o.RunId, o.Act, o.Floor, o.Player, o.Picked, "
     "coalesce(f.MapPointType, '') FROM RelicOffer o LEFT JOIN FloorStat f "
     "ON f.RunId = o.RunId AND f.Player = o.Player AND f.Act = o.Act AND f.Floor = o.Floor",
     false},
};

bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// A player of a run as an offer names it: by run and account id, or by run
// and position.
struct PlayerKey {
  uint32_t run;
  int64_t key;
  bool by_account;
  bool operator==(const PlayerKey&) const = default;
};

struct PlayerKeyHash {
  size_t operator()(const PlayerKey& k) const {
    return std::hash<int64_t>()(k.key) * 31 + k.run * 2 + (k.by_account ? 1 : 0);
  }
};

struct Player {
  bool described = true;
  int32_t character = Offers::kNull;
  int64_t account = 0;
};

// Interns the texts of one kind (names, texts): index by first sight.
struct Interner {
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::string> texts;

  uint32_t Of(std::string text) {
    auto [it, added] = ids.try_emplace(std::move(text), static_cast<uint32_t>(texts.size()));
    if (added) texts.push_back(it->first);
    return it->second;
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
    return renamed;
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
  std::unordered_map<std::string, uint32_t> run_ids;
  auto text_id = [&](const Value& v) -> int32_t {
    if (IsNull(v)) return kNull;
    auto [it, added] = o.text_ids_.try_emplace(Str(v), static_cast<int32_t>(o.texts.size()));
    if (added) o.texts.push_back(it->first);
    return it->second;
  };
  Error err = ForEachRow(
      reader,
      "SELECT RunId, Character, Ascension, Version, StartTime, InProgress, Win, Abandoned "
      "FROM RunStat",
      [&](const Statement& s) {
        if (!run_ids.try_emplace(Str(s.Column(0)), static_cast<uint32_t>(o.runs.size())).second) {
          return;
        }
        Run& r = o.runs.emplace_back();
        r.character = text_id(s.Column(1));
        if (Value a = s.Column(2); !IsNull(a)) r.ascension = Int(a);
        r.version = text_id(s.Column(3));
        if (Value start = s.Column(4); !IsNull(start)) r.start = Str(start);
        Value in_progress = s.Column(5);
        r.finished = !IsNull(in_progress) && Int(in_progress) == 0;
        r.won = Int(s.Column(6)) != 0;
        r.abandoned = Int(s.Column(7)) != 0;
      });
  auto run_of = [&](const Value& id) -> std::optional<uint32_t> {
    auto it = run_ids.find(Str(id));
    if (it == run_ids.end()) return std::nullopt;
    return it->second;
  };
  if (!err) {
    err = ForEachRow(reader, "SELECT RunId, Players FROM RunEnd", [&](const Statement& s) {
      auto run = run_of(s.Column(0));
      Value players = s.Column(1);
      if (!run || IsNull(players)) return;
      (Int(players) <= 1 ? o.runs[*run].solo : o.runs[*run].coop) = true;
    });
  }
  std::unordered_map<PlayerKey, Player, PlayerKeyHash> players;
  std::set<std::pair<int64_t, uint32_t>> account_runs;  // (account, run), once each
  if (!err) {
    err = ForEachRow(reader, "SELECT RunId, Player, PlayerID, Character, Described FROM RunPlayer",
                     [&](const Statement& s) {
                       auto run = run_of(s.Column(0));
                       if (!run) return;
                       Value described = s.Column(4);
                       Player p{IsNull(described) || Int(described) != 0, text_id(s.Column(3))};
                       if (Value id = s.Column(2); !IsNull(id)) p.account = Int(id);
                       o.runs[*run].player_characters.push_back(p.character);
                       o.runs[*run].player_accounts.push_back(p.account);
                       if (p.account != 0) account_runs.insert({p.account, *run});
                       if (Value at = s.Column(1); !IsNull(at))
                         players.try_emplace({*run, Int(at), false}, p);
                       if (Value id = s.Column(2); !IsNull(id))
                         players.try_emplace({*run, Int(id), true}, p);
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
  std::map<Point, uint32_t> point_ids;
  Interner names[3];
  for (int k = 0; k < 3 && !err; ++k) {
    Kind& kind = o.kinds[k];
    std::map<std::string, std::pair<std::string, std::string>> types;  // least and most
    err = ForEachRow(reader, kSources[k].sql, [&](const Statement& s) {
      auto run = run_of(s.Column(1));
      if (!run) return;
      Offer offer;
      offer.run = *run;
      offer.name = names[k].Of(Str(s.Column(0)));
      Point point{Int(s.Column(2)), Int(s.Column(3)), Str(s.Column(6))};
      offer.point = point_ids.try_emplace(std::move(point), static_cast<uint32_t>(point_ids.size()))
                        .first->second;
      offer.taken = Int(s.Column(5)) != 0;
      // Whose offer: by account id (or, for an id that is no account of
      // the run, as a position), else nobody's when the run lists players.
      auto player = players.end();
      if (Value key = s.Column(4); !IsNull(key)) {
        player = players.find({*run, Int(key), kSources[k].by_account});
        if (player == players.end() && kSources[k].by_account)
          player = players.find({*run, Int(key), false});
      }
      if (player != players.end()) {
        offer.described = player->second.described;
        offer.character = player->second.character;
        offer.account = player->second.account;
      } else if (!o.runs[*run].player_characters.empty()) {
        offer.described = false;
      }
      kind.offers.push_back(offer);
      if (s.ColumnCount() > 7) {
        if (Value type = s.Column(7); !IsNull(type)) {
          auto [it, added] = types.try_emplace(Str(s.Column(0)), Str(type), Str(type));
          if (!added) {
            it->second.first = std::min(it->second.first, Str(type));
            it->second.second = std::max(it->second.second, Str(type));
          }
        }
      }
    });
    for (const auto& [name, range] : types) {
      kind.types[name] = range.first == range.second ? range.first : "mixed";
    }
  }
  if (err) return {{}, err.Wrap("reading the offers")};

  // A card reward is a run's offers at one map point to one player: mark
  // each offer whose reward had a card taken.
  {
    auto& cards = o.kinds[static_cast<int>(ChoiceKind::kCard)].offers;
    auto reward = [](const Offer& a) { return std::tie(a.run, a.point, a.account, a.described); };
    std::vector<size_t> order(cards.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return reward(cards[a]) < reward(cards[b]); });
    for (size_t i = 0; i < order.size();) {
      size_t end = i;
      bool taken = false;
      for (; end < order.size() && reward(cards[order[end]]) == reward(cards[order[i]]); ++end) {
        taken = taken || cards[order[end]].taken;
      }
      for (; i < end; ++i) cards[order[i]].rewarded = taken;
    }
  }
  // Map points and names in order, then each kind's offers by name, run
  // and map point, so that a name's offers at one map point of a run are
  // neighbours.
  std::vector<uint32_t> point_rank(point_ids.size());
  for (const auto& [point, id] : point_ids) {
    point_rank[id] = static_cast<uint32_t>(o.points.size());
    o.points.push_back(point);
  }
  for (int k = 0; k < 3; ++k) {
    Kind& kind = o.kinds[k];
    const std::vector<uint32_t> name_rank = names[k].Sort();
    kind.names = std::move(names[k].texts);
    for (Offer& offer : kind.offers) {
      offer.name = name_rank[offer.name];
      offer.point = point_rank[offer.point];
    }
    std::sort(kind.offers.begin(), kind.offers.end(), [](const Offer& a, const Offer& b) {
      return std::tie(a.name, a.run, a.point) < std::tie(b.name, b.run, b.point);
    });
    kind.first.assign(kind.names.size() + 1, kind.offers.size());
    for (size_t i = kind.offers.size(); i-- > 0;) kind.first[kind.offers[i].name] = i;
    for (size_t i = kind.names.size(); i-- > 0;) {
      kind.first[i] = std::min(kind.first[i], kind.first[i + 1]);
    }
  }
  return {std::move(out), {}};
}

Result<std::shared_ptr<const Offers>> OffersCache::For(Reader& reader) {
  const std::string stamp = DataStamp(reader);
  platform::MutexLock guard(mutex_);
  if (!stamp.empty() && stamp == stamp_ && offers_) return {offers_, {}};
  auto [offers, err] = Offers::Load(reader);
  if (err) return {{}, err};
  stamp_ = stamp;
  offers_ = offers;
  return {std::move(offers), {}};
}

}  // namespace runsift::web
