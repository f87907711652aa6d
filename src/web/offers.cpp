#include "web/offers.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "web/reader.hpp"

namespace runsift::web {
namespace {

using storage::Value;

// Each kind's offers as rows of (name, RunId, act, floor, player, taken,
// map point kind[, option table]), in the order of the covering index of
// web/cache.cpp, which the engine then reads without a sort: by name and
// run, so that a name's offers of one run are neighbours. Cards name their
// player by account id, the others by position.
struct KindSource {
  std::string_view select;
  std::string_view run;  // the column of the RunId
  std::string_view order;
  bool by_account;
  std::string_view table;  // whose rows the offers are, counted ahead
};

constexpr KindSource kSources[] = {
    {"SELECT Card, RunId, Act, Floor, PlayerID, Picked, '' FROM CardChoice", "RunId",
     "Card, RunId, Act, Floor, PlayerID, Picked", true, "CardChoice"},
    {R"(SELECT "Key", RunId, Act, Floor, Player, Chosen, '', Type FROM AncientOffer)", "RunId",
     R"("Key", RunId, Act, Floor, Player, Chosen)", false, "AncientOffer"},
    // A boss offers three relics to choose one from, an elite a single one:
    // the type of the map point sets them apart.
    {"SELECT o.Relic, o.RunId, o.Act, o.Floor, o.Player, o.Picked, "
     "coalesce(f.MapPointType, '') FROM RelicOffer o LEFT JOIN FloorStat f "
     "ON f.RunId = o.RunId AND f.Player = o.Player AND f.Act = o.Act AND f.Floor = o.Floor",
     "o.RunId", "o.Relic, o.RunId, o.Act, o.Floor, o.Player, o.Picked", false, "RelicOffer"},
};

// The condition that keeps the rows of the runs named, as bound
// parameters: "WHERE <column> IN (?, ...)"; nothing for every run.
std::string Within(std::string_view column, const std::vector<std::string>* only) {
  if (only == nullptr) return {};
  std::string sql = fmt::format(" WHERE {} IN (", column);
  for (size_t i = 0; i < only->size(); ++i) sql += i == 0 ? "?" : ", ?";
  return sql + ")";
}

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
struct Interner {
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> ids;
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

// Finds a run by its RunId among the runs read, which are in RunId order:
// an open-addressed table of run numbers. Rows come grouped by name and
// then in RunId order, so the last run found and the one after it are
// looked at first.
class RunLookup {
 public:
  explicit RunLookup(const std::vector<std::string>& ids) : ids_(ids) {
    size_t size = 16;
    for (; size < 2 * ids.size(); size *= 2) --shift_;
    slots_.assign(size, kEmpty);
    for (uint32_t run = 0; run < ids.size(); ++run) {
      size_t at = Slot(ids[run]);
      while (slots_[at] != kEmpty) at = (at + 1) & (size - 1);
      slots_[at] = run;
    }
  }

  std::optional<uint32_t> Find(std::string_view id) {
    if (last_ < ids_.size() && ids_[last_] == id) return last_;
    if (last_ + 1 < ids_.size() && ids_[last_ + 1] == id) return ++last_;
    for (size_t at = Slot(id); slots_[at] != kEmpty; at = (at + 1) & (slots_.size() - 1)) {
      if (ids_[slots_[at]] == id) return last_ = slots_[at];
    }
    return std::nullopt;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // The high bits of the hash times a constant: the low bits of a hash of
  // hex digits vary little.
  size_t Slot(std::string_view id) const {
    return static_cast<size_t>((uint64_t{RunIdHash()(id)} * 0x9E3779B97F4A7C15u) >> shift_);
  }

  const std::vector<std::string>& ids_;
  std::vector<uint32_t> slots_;
  int shift_ = 60;  // 64 - log2(slots_.size())
  uint32_t last_ = kEmpty;
};

// A card reward: a run's offers at one map point to one player.
struct Reward {
  uint32_t run, point;
  int64_t account;
  bool described;
  bool operator==(const Reward&) const = default;

  static Reward Of(const Offers::Offer& o) { return {o.run, o.point, o.account, o.described}; }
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
  auto it = std::lower_bound(texts.begin(), texts.end(), text);
  return it == texts.end() || *it != text ? kAbsent : static_cast<int32_t>(it - texts.begin());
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

namespace {

// The union of two lists in order, each without repeats, and where each
// one's items went in it.
template <typename T>
std::vector<T> Union(const std::vector<T>& a, const std::vector<T>& b, std::vector<uint32_t>& in_a,
                     std::vector<uint32_t>& in_b) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  in_a.resize(a.size());
  in_b.resize(b.size());
  for (size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    const auto at = static_cast<uint32_t>(out.size());
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      in_a[i] = at;
      out.push_back(a[i++]);
    } else if (i == a.size() || b[j] < a[i]) {
      in_b[j] = at;
      out.push_back(b[j++]);
    } else {
      in_a[i++] = in_b[j] = at;
      out.push_back(b[j++]);
    }
  }
  return out;
}

int32_t Renamed(int32_t text, const std::vector<uint32_t>& renamed) {
  return text < 0 ? text : static_cast<int32_t>(renamed[static_cast<size_t>(text)]);
}

// The offers of one name, run and map point are neighbours; their order
// among themselves is the order read.
bool Before(const Offers::Offer& a, const Offers::Offer& b) {
  return std::tie(a.name, a.run, a.point) < std::tie(b.name, b.run, b.point);
}

// Where each name's offers begin in kind.offers.
void Index(Offers::Kind& kind) {
  kind.first.assign(kind.names.size() + 1, kind.offers.size());
  for (size_t i = kind.offers.size(); i-- > 0;) kind.first[kind.offers[i].name] = i;
  for (size_t i = kind.names.size(); i-- > 0;)
    kind.first[i] = std::min(kind.first[i], kind.first[i + 1]);
}

// Each account id with the runs it plays in, most first (ties by id), from
// (account, runs) pairs in any order, an account in several.
std::vector<Offers::Account> Accounts(std::vector<Offers::Account> counts) {
  std::sort(counts.begin(), counts.end(),
            [](const Offers::Account& a, const Offers::Account& b) { return a.id < b.id; });
  std::vector<Offers::Account> out;
  for (const Offers::Account& a : counts) {
    if (out.empty() || out.back().id != a.id) out.push_back({a.id, 0});
    out.back().runs += a.runs;
  }
  std::stable_sort(out.begin(), out.end(), [](const Offers::Account& a, const Offers::Account& b) {
    return a.runs > b.runs;
  });
  return out;
}

}  // namespace

Result<std::shared_ptr<const Offers>> Offers::Load(Reader& reader) {
  auto [read, err] = Read(reader, nullptr);
  if (err) return {{}, err};
  return {std::move(read), {}};
}

Result<std::shared_ptr<const Offers>> Offers::Grow(Reader& reader,
                                                   const std::shared_ptr<const Offers>& held) {
  if (!held) return Load(reader);
  // The stored RunIds against those held, both in order.
  const std::vector<std::string>& ids = held->run_ids;
  std::vector<std::string> added;
  bool removed = false;
  size_t at = 0;
  Error err =
      ForEachRow(reader, "SELECT RunId FROM RunStat ORDER BY RunId", [&](const Statement& s) {
        const std::string_view id = s.ColumnText(0);
        if (at > 0 && ids[at - 1] == id) return;
        for (; at < ids.size() && ids[at] < id; ++at) removed = true;
        if (at < ids.size() && ids[at] == id) {
          ++at;
        } else if (added.empty() || added.back() != id) {
          added.emplace_back(id);
        }
      });
  if (err) return {{}, err.Wrap("reading the offers")};
  if (removed || at < ids.size() || added.size() > kMaxGrown) return Load(reader);
  if (added.empty()) return {held, {}};
  auto [read, read_err] = Read(reader, &added);
  if (read_err) return {{}, read_err};
  return {Merge(*held, *read), {}};
}

Result<std::shared_ptr<Offers>> Offers::Read(Reader& reader, const std::vector<std::string>* only) {
  auto out = std::make_shared<Offers>();
  Offers& o = *out;
  std::vector<Value> runs_asked;
  if (only != nullptr) runs_asked.assign(only->begin(), only->end());
  // Rows are read in place (Statement::ColumnText): a run is known by its
  // index, looked up by the text of its RunId without a copy.
  Interner texts;
  auto text_id = [&](const Statement& s, int column) -> int32_t {
    return s.ColumnIsNull(column) ? kNull : static_cast<int32_t>(texts.Of(s.ColumnText(column)));
  };
  Error err = ForEachRow(
      reader,
      "SELECT RunId, Character, Ascension, Version, StartTime, InProgress, Win, Abandoned "
      "FROM RunStat" +
          Within("RunId", only) + " ORDER BY RunId",
      [&](const Statement& s) {
        const std::string_view id = s.ColumnText(0);
        if (!o.run_ids.empty() && o.run_ids.back() == id) return;
        o.run_ids.emplace_back(id);
        Run& r = o.runs.emplace_back();
        r.character = text_id(s, 1);
        if (!s.ColumnIsNull(2)) r.ascension = s.ColumnInt(2);
        r.version = text_id(s, 3);
        if (!s.ColumnIsNull(4)) r.start = std::string(s.ColumnText(4));
        r.finished = !s.ColumnIsNull(5) && s.ColumnInt(5) == 0;
        r.won = s.ColumnInt(6) != 0;
        r.abandoned = s.ColumnInt(7) != 0;
      },
      runs_asked);
  RunLookup run_ids(o.run_ids);
  if (!err) {
    err = ForEachRow(
        reader, "SELECT RunId, Players FROM RunEnd" + Within("RunId", only),
        [&](const Statement& s) {
          auto run = run_ids.Find(s.ColumnText(0));
          if (!run || s.ColumnIsNull(1)) return;
          (s.ColumnInt(1) <= 1 ? o.runs[*run].solo : o.runs[*run].coop) = true;
        },
        runs_asked);
  }
  std::vector<RunPlayers> players;
  std::vector<std::pair<int64_t, uint32_t>> account_runs;  // (account, run)
  if (!err) {
    players.resize(o.runs.size());
    // In the order of their covering index (web/cache.cpp): a run's
    // players come in the same order whichever runs are read.
    err = ForEachRow(
        reader,
        "SELECT RunId, Player, PlayerID, Character, Described FROM RunPlayer" +
            Within("RunId", only) + " ORDER BY RunId, PlayerID, Described, Player, Character",
        [&](const Statement& s) {
          auto run = run_ids.Find(s.ColumnText(0));
          if (!run) return;
          Player p{s.ColumnIsNull(4) || s.ColumnInt(4) != 0, text_id(s, 3)};
          if (!s.ColumnIsNull(2)) p.account = s.ColumnInt(2);
          o.runs[*run].player_characters.push_back(p.character);
          o.runs[*run].player_accounts.push_back(p.account);
          if (p.account != 0) account_runs.emplace_back(p.account, *run);
          if (!s.ColumnIsNull(1)) players[*run].Add(s.ColumnInt(1), false, p);
          if (!s.ColumnIsNull(2)) players[*run].Add(s.ColumnInt(2), true, p);
        },
        runs_asked);
  }
  // Each account once a run.
  std::sort(account_runs.begin(), account_runs.end());
  account_runs.erase(std::unique(account_runs.begin(), account_runs.end()), account_runs.end());
  std::vector<Account> accounts;
  for (const auto& [account, run] : account_runs) accounts.push_back({account, 1});
  o.accounts = Accounts(std::move(accounts));
  for (const Run& r : o.runs) o.runs_with_players += r.player_characters.empty() ? 0 : 1;
  std::unordered_map<PointKey, uint32_t, PointKeyHash> point_ids;
  std::vector<PointKey> points;  // by id
  Interner point_kinds;
  Interner names[3];
  for (int k = 0; k < 3 && !err; ++k) {
    Kind& kind = o.kinds[k];
    const KindSource& source = kSources[k];
    // Ancient options: the least and the most of the tables each name was
    // offered from, by name id.
    std::vector<std::pair<std::string, std::string>> types;
    std::vector<char> typed;
    // Room for every offer at once: growing by doubling would copy them and
    // hold up to twice as many for a moment.
    auto [count, count_err] = ReadAll(
        reader, fmt::format("SELECT count(*) FROM {}{}", source.table, Within("RunId", only)),
        runs_asked);
    if (count_err) {
      err = count_err;
      break;
    }
    kind.offers.reserve(static_cast<size_t>(Int(count.at(0).at(0))));
    const std::string sql =
        fmt::format("{}{} ORDER BY {}", source.select, Within(source.run, only), source.order);
    err = ForEachRow(
        reader, sql,
        [&](const Statement& s) {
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
            player = players[*run].Find(key, source.by_account);
            if (player == nullptr && source.by_account) player = players[*run].Find(key, false);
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
        },
        runs_asked);
    for (uint32_t name = 0; name < types.size(); ++name) {
      if (!typed[name]) continue;
      const auto& [least, most] = types[name];
      kind.types[names[k].texts[name]] = least == most ? least : "mixed";
    }
  }
  if (err) return {{}, err.Wrap("reading the offers")};

  // A card reward is a run's offers at one map point to one player: mark
  // each offer whose reward had a card taken. The rewards taken are listed
  // by run; a run has a few dozen.
  {
    auto& cards = o.kinds[static_cast<int>(ChoiceKind::kCard)].offers;
    std::vector<uint32_t> begin(o.runs.size() + 1);
    size_t rewards = 0;
    for (const Offer& offer : cards) {
      if (!offer.taken) continue;
      ++begin[offer.run + 1];
      ++rewards;
    }
    std::partial_sum(begin.begin(), begin.end(), begin.begin());
    std::vector<Reward> taken(rewards);
    std::vector<uint32_t> end(begin.begin(), begin.end() - 1);
    for (const Offer& offer : cards) {
      if (offer.taken) taken[end[offer.run]++] = Reward::Of(offer);
    }
    for (Offer& offer : cards) {
      const Reward reward = Reward::Of(offer);
      offer.rewarded = offer.taken || std::find(taken.begin() + begin[offer.run],
                                                taken.begin() + begin[offer.run + 1],
                                                reward) != taken.begin() + begin[offer.run + 1];
    }
  }
  // Texts, map points and names in order, then each kind's offers by name,
  // run and map point, so that a name's offers at one map point of a run
  // are neighbours.
  const std::vector<uint32_t> text_rank = texts.Sort();
  o.texts = std::move(texts.texts);
  for (Run& r : o.runs) {
    r.character = Renamed(r.character, text_rank);
    r.version = Renamed(r.version, text_rank);
    for (int32_t& c : r.player_characters) c = Renamed(c, text_rank);
  }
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
      offer.character = Renamed(offer.character, text_rank);
    }
    // Read in this order already, unless a map point's kind puts two map
    // points of one floor the other way round.
    if (!std::is_sorted(kind.offers.begin(), kind.offers.end(), Before)) {
      std::stable_sort(kind.offers.begin(), kind.offers.end(), Before);
    }
    Index(kind);
  }
  return {std::move(out), {}};
}

std::shared_ptr<Offers> Offers::Merge(const Offers& a, const Offers& b) {
  auto out = std::make_shared<Offers>();
  Offers& o = *out;
  std::vector<uint32_t> run_a, run_b, text_a, text_b, point_a, point_b;
  o.run_ids = Union(a.run_ids, b.run_ids, run_a, run_b);
  o.texts = Union(a.texts, b.texts, text_a, text_b);
  o.points = Union(a.points, b.points, point_a, point_b);
  o.runs.resize(o.run_ids.size());
  auto add_runs = [&](const Offers& from, const std::vector<uint32_t>& runs,
                      const std::vector<uint32_t>& texts) {
    for (size_t i = 0; i < from.runs.size(); ++i) {
      Run& r = o.runs[runs[i]] = from.runs[i];
      r.character = Renamed(r.character, texts);
      r.version = Renamed(r.version, texts);
      for (int32_t& c : r.player_characters) c = Renamed(c, texts);
    }
  };
  add_runs(a, run_a, text_a);
  add_runs(b, run_b, text_b);
  for (int k = 0; k < 3; ++k) {
    const Kind &from_a = a.kinds[k], &from_b = b.kinds[k];
    Kind& kind = o.kinds[k];
    std::vector<uint32_t> name_a, name_b;
    kind.names = Union(from_a.names, from_b.names, name_a, name_b);
    auto renamed = [&](Offer offer, const std::vector<uint32_t>& names,
                       const std::vector<uint32_t>& runs, const std::vector<uint32_t>& points,
                       const std::vector<uint32_t>& texts) {
      offer.name = names[offer.name];
      offer.run = runs[offer.run];
      offer.point = points[offer.point];
      offer.character = Renamed(offer.character, texts);
      return offer;
    };
    // The runs of a and b are apart: no offer of one ties with one of the
    // other, and each keeps its order.
    std::vector<Offer> added;
    added.reserve(from_b.offers.size());
    for (const Offer& offer : from_b.offers) {
      added.push_back(renamed(offer, name_b, run_b, point_b, text_b));
    }
    kind.offers.reserve(from_a.offers.size() + added.size());
    auto next = added.begin();
    for (const Offer& offer : from_a.offers) {
      const Offer held = renamed(offer, name_a, run_a, point_a, text_a);
      for (; next != added.end() && Before(*next, held); ++next) kind.offers.push_back(*next);
      kind.offers.push_back(held);
    }
    kind.offers.insert(kind.offers.end(), next, added.end());
    Index(kind);
    // An option of one table in both stays of it; else it is of several.
    kind.types = from_a.types;
    for (const auto& [name, type] : from_b.types) {
      auto [at, added_type] = kind.types.try_emplace(name, type);
      if (!added_type && at->second != type) at->second = "mixed";
    }
  }
  std::vector<Account> accounts = a.accounts;
  accounts.insert(accounts.end(), b.accounts.begin(), b.accounts.end());
  o.accounts = Accounts(std::move(accounts));
  o.runs_with_players = a.runs_with_players + b.runs_with_players;
  return out;
}

}  // namespace runsift::web
