// Deterministic sample run files with invented content, for benchmarks,
// tests and sample profiles.
//
// MakeRunJson(seed, options) writes one run file the way the game lays it
// out: tab-indented JSON with acts, map points with rooms and per-player stats,
// card, relic, event and ancient choices, decks, relics and potions. The same
// seed and options always give the same bytes, on every platform (the random
// numbers come from splitmix64, not from <random>'s distributions). A won
// single-player run is 38-49 KB; lost runs are shorter, co-op runs longer.
//
// The outcome is drawn first (wins fall with the ascension), then the run is
// played out map point by map point: fights hurt more from monster to elite
// to boss, from act to act and with the ascension, and a lost run takes more
// of it than a won one; rest sites and each act's ancient heal; max HP changes
// at some events and elites; gold comes from fights and events and goes in
// shops. A lost run ends where a player's HP reaches 0 (the final boss at the
// latest), which names its killer; won and abandoned runs survive. The final
// deck is the starting deck with the cards taken, transformed and removed;
// the relics held are the starting one and those taken.
//
// Header-only; every function is a pure function of its arguments.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runsift::sample {

enum class Outcome { kRandom, kWin, kLoss, kAbandoned };

struct Options {
  int players = 1;                     // 1, or 2 for a co-op run
  Outcome outcome = Outcome::kRandom;  // kRandom: about 40% wins, 10% abandoned
  int64_t start_time = 0;              // Unix seconds; 0: derived from the seed
  // The account id of the profile's owner, who plays every run (first or, in
  // half of the co-op runs, second); 0: every player gets a random id.
  int64_t owner_id = 0;
  // Each act has this many times its usual map points: an outsized but
  // valid run file, for memory tests and measurements.
  int floor_scale = 1;
  // Planted truths, for the statistics' checks; none by default, and then
  // the bytes are those of a run without them.
  // strong_card: offered at about one card reward in eight (as the first
  // card), and taken there in 60% of the won runs' rewards against 30% of
  // the others': at a map point, about 30 points more wins when taken.
  std::string_view strong_card = {};
  bool owner_second = false;  // the owner plays second in every co-op run
  // decoy_card: offered beside strong_card (as the second card) at half of
  // its rewards; there a run that does not take strong_card takes the decoy,
  // another card or none alike, so the decoy changes nothing.
  std::string_view decoy_card = {};
  // lucky_card: offered as the first card of the run's reward at act 1,
  // floor 1 (a fight then), taken there when take_lucky, else the reward is
  // skipped. For a sparse lucky table, a few runs of a chosen outcome.
  std::string_view lucky_card = {};
  bool take_lucky = false;
  // One map point in ten names a player id that is no player's of the run.
  bool unknown_ids = false;
  // trap_card: offered as the first card at one card reward in four of
  // act 3 alone, and taken there as any card is: it changes nothing, but
  // the runs that take it got as far as act 3.
  std::string_view trap_card = {};
};

// splitmix64: tiny, fast, and the same sequence everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  int64_t Between(int64_t low, int64_t high) {
    return low + static_cast<int64_t>(Next() % static_cast<uint64_t>(high - low + 1));
  }
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  template <class T, size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[static_cast<size_t>(Between(0, N - 1))];
  }

 private:
  uint64_t state_;
};

// Appends JSON indented by tabs; keys and values are written in call order.
class JsonWriter {
 public:
  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }
  JsonWriter& Key(std::string_view key) {
    NextItem();
    Quoted(key);
    out_ += ": ";
    after_key_ = true;
    return *this;
  }
  JsonWriter& String(std::string_view text) {
    StartValue();
    Quoted(text);
    return *this;
  }
  JsonWriter& Int(int64_t number) {
    StartValue();
    out_ += std::to_string(number);
    return *this;
  }
  JsonWriter& Bool(bool value) {
    StartValue();
    out_ += value ? "true" : "false";
    return *this;
  }
  std::string Take() { return std::move(out_); }

 private:
  JsonWriter& Open(char bracket) {
    StartValue();
    out_ += bracket;
    empty_.push_back(true);
    return *this;
  }
  JsonWriter& Close(char bracket) {
    const bool empty = empty_.back();
    empty_.pop_back();
    if (!empty) NewLine();
    out_ += bracket;
    return *this;
  }
  void StartValue() {
    if (after_key_) {
      after_key_ = false;
    } else {
      NextItem();
    }
  }
  void NextItem() {
    if (empty_.empty()) return;
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    NewLine();
  }
  void NewLine() {
    out_ += '\n';
    out_.append(empty_.size(), '\t');
  }
  // Sample names need no escapes beyond these two.
  void Quoted(std::string_view text) {
    out_ += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written yet
  bool after_key_ = false;
};

namespace names {
// Every name below is invented for runsift's samples.
inline constexpr std::array<std::string_view, 4> kCharacters = {
    "CHARACTER.WARDEN", "CHARACTER.TIDECALLER", "CHARACTER.ASHEN_MONK", "CHARACTER.GLASSWRIGHT"};
inline constexpr std::array<std::string_view, 3> kActs = {"ACT.SUNKEN_VAULT", "ACT.THORN_MARCHES",
                                                          "ACT.HOLLOW_BELFRY"};
inline constexpr std::array<std::string_view, 24> kCards = {
    "CARD.EMBER_LANCE",   "CARD.IRON_VOW",       "CARD.SPLINTER_GUARD", "CARD.TIDE_SURGE",
    "CARD.ASH_VEIL",      "CARD.GLINT_STRIKE",   "CARD.MOSS_WARD",      "CARD.RIFT_STEP",
    "CARD.QUILL_BARRAGE", "CARD.COLD_FORGE",     "CARD.LANTERN_HEX",    "CARD.BRINE_HOOK",
    "CARD.SLATE_SKIN",    "CARD.HOLLOW_HOWL",    "CARD.PALE_EDICT",     "CARD.CINDER_WALTZ",
    "CARD.MIRROR_THORN",  "CARD.DUSK_RECKONING", "CARD.GRAVEL_SHOT",    "CARD.STILL_WATER",
    "CARD.KINDLED_OATH",  "CARD.VANE_CUTTER",    "CARD.SALT_CIRCLE",    "CARD.HUSH"};
inline constexpr std::array<std::string_view, 2> kStarterCards = {"CARD.WARDEN_JAB",
                                                                  "CARD.WARDEN_BRACE"};
inline constexpr std::array<std::string_view, 10> kRelics = {
    "RELIC.CRACKED_COMPASS", "RELIC.SALT_LOCKET",   "RELIC.BONE_ABACUS",  "RELIC.MOTH_LANTERN",
    "RELIC.TIN_CROWN",       "RELIC.SPOOL_OF_DAYS", "RELIC.GREY_FEATHER", "RELIC.OWL_BUTTON",
    "RELIC.RUST_HEART",      "RELIC.WAXEN_SEAL"};
inline constexpr std::array<std::string_view, 4> kPotions = {
    "POTION.FIZZING_TONIC", "POTION.MURK_DRAUGHT", "POTION.GLOW_SYRUP", "POTION.THISTLE_BREW"};
inline constexpr std::array<std::string_view, 8> kMonsters = {
    "ENCOUNTER.GLOOM_HOUND_PACK", "ENCOUNTER.MIRE_CRAWLERS",  "ENCOUNTER.LANTERN_WISPS",
    "ENCOUNTER.SHALE_BEETLES",    "ENCOUNTER.CHOIR_OF_MOTHS", "ENCOUNTER.BRAMBLE_KNIGHT",
    "ENCOUNTER.TIDE_LURKER",      "ENCOUNTER.ASH_IMPS"};
inline constexpr std::array<std::string_view, 3> kElites = {
    "ENCOUNTER.RUSTED_COLOSSUS", "ENCOUNTER.VEILED_TWINS", "ENCOUNTER.GRAVE_WARDEN"};
inline constexpr std::array<std::string_view, 3> kBosses = {
    "ENCOUNTER.DROWNED_KING", "ENCOUNTER.THORN_MOTHER", "ENCOUNTER.BELFRY_ENGINE"};
inline constexpr std::array<std::string_view, 5> kEvents = {
    "EVENT.WHISPERING_WELL", "EVENT.TOLL_BRIDGE", "EVENT.LOST_CARAVAN", "EVENT.MIRROR_POOL",
    "EVENT.SLEEPING_GIANT"};
inline constexpr std::array<std::string_view, 3> kAncients = {
    "ANCIENT.ORVEN", "ANCIENT.MAE_THE_TIDEWORN", "ANCIENT.KESSRA"};
inline constexpr std::array<std::string_view, 3> kAncientTables = {"relics", "cards", "boons"};
inline constexpr std::array<std::string_view, 3> kModifiers = {
    "MODIFIER.BRITTLE_BLADES", "MODIFIER.THIN_AIR", "MODIFIER.HEAVY_FOG"};
}  // namespace names

namespace detail {

// A card of a player's deck: where it came in and its enchantment.
struct DeckEntry {
  std::string_view id;
  int64_t floor = 0;        // the run's floor it was added on; 0: the starting deck
  int64_t enchantment = 0;  // the amount of its enchantment; 0: none
};

struct RelicEntry {
  std::string_view id;
  int64_t floor = 0;
};

struct PlayerState {
  int64_t id = 0;
  int64_t hp = 0;
  int64_t max_hp = 0;
  int64_t gold = 0;
  std::vector<DeckEntry> deck;
  std::vector<RelicEntry> relics;
};

// What one map point did to one player, and the state it left behind.
struct Step {
  int64_t damage = 0;
  int64_t healed = 0;
  int64_t gold_gained = 0;
  int64_t gold_lost = 0;
  int64_t gold_spent = 0;
  int64_t gold_stolen = 0;
  int64_t max_hp_gained = 0;
  int64_t max_hp_lost = 0;
  int64_t hp = 0;
  int64_t max_hp = 0;
  int64_t gold = 0;
};

// One map point of the run as planned before it is written.
struct Point {
  std::string_view type;
  std::string_view model_id;
  int64_t turns = 0;
  std::vector<Step> steps;  // one per player
};

inline std::string_view MapPointTypeAt(Random& random, int floor, int floors) {
  if (floor == 0) return "ancient";
  if (floor == floors - 1) return "boss";
  if (floor == floors - 2) return "rest_site";
  static constexpr std::array<std::string_view, 10> kTypes = {
      "monster", "monster", "monster", "monster",   "event",
      "event",   "elite",   "shop",    "rest_site", "treasure"};
  return random.Pick(kTypes);
}

inline bool IsCombat(std::string_view type) {
  return type == "monster" || type == "elite" || type == "boss";
}

// The damage a map point deals before the run's own weight: fights hurt more
// from monster to elite to boss and from act to act (act from 0); some
// events hurt too.
inline int64_t BaseDamage(Random& random, std::string_view type, int act) {
  if (type == "monster") return random.Between(0, 8 + 4 * act);
  if (type == "elite") return random.Between(6 + 3 * act, 20 + 7 * act);
  if (type == "boss") return random.Between(12 + 4 * act, 32 + 9 * act);
  if (type == "event" && random.Chance(30)) return random.Between(2, 10 + 2 * act);
  return 0;
}

// How a map point changes one player: damage scaled by the run's weight (in
// percent), healing at rest sites and at each act's ancient, max HP gained
// or lost now and then, gold won in fights and events and spent in shops.
// A player who must survive keeps 1 to 6 HP where a hit would kill; kill
// makes the hit take all that is left.
inline Step PlanStep(Random& random, PlayerState& p, std::string_view type, int act, int64_t weight,
                     bool survives, bool kill) {
  Step s;
  s.damage = BaseDamage(random, type, act) * weight / 100;
  if (type == "rest_site") s.healed = std::min(p.max_hp - p.hp, p.max_hp * 3 / 10);
  if (type == "ancient") s.healed = (p.max_hp - p.hp) * 3 / 4;
  if (type == "event" && random.Chance(20)) {
    if (random.Chance(60)) {
      s.max_hp_gained = random.Between(2, 6);
    } else {
      s.max_hp_lost = random.Between(2, 5);
    }
  }
  if (type == "elite" && random.Chance(8)) s.max_hp_gained = random.Between(3, 7);
  if (type == "monster") s.gold_gained = random.Between(10, 20);
  if (type == "elite") s.gold_gained = random.Between(25, 40);
  if (type == "boss") s.gold_gained = random.Between(50, 80);
  if (type == "event") {
    if (random.Chance(25)) {
      s.gold_gained = random.Between(20, 60);
    } else if (random.Chance(15)) {
      s.gold_lost = random.Between(0, std::min<int64_t>(p.gold, 50));
    }
  }
  if (type == "shop" && p.gold >= 40)
    s.gold_spent = random.Between(p.gold * 3 / 10, p.gold * 9 / 10);
  if (IsCombat(type) && random.Chance(3)) s.gold_stolen = std::min(p.gold, random.Between(5, 20));

  p.max_hp += s.max_hp_gained - s.max_hp_lost;
  const int64_t hp = std::min(p.max_hp, p.hp + s.healed + s.max_hp_gained);
  if (kill) s.damage = hp;
  if (s.damage >= hp && survives) s.damage = hp - std::min(hp, random.Between(1, 6));
  s.damage = std::min(s.damage, hp);
  p.hp = hp - s.damage;
  p.gold += s.gold_gained - s.gold_lost - s.gold_spent - s.gold_stolen;
  s.hp = p.hp;
  s.max_hp = p.max_hp;
  s.gold = p.gold;
  return s;
}

// A player id that no invented player has: neither an account nor a
// position.
inline constexpr int64_t kUnknownPlayerId = 40999999999999999;

inline void WriteStats(JsonWriter& w, Random& random, const Step& s, int64_t player_id,
                       bool unknown_ids) {
  w.Key("current_gold").Int(s.gold);
  w.Key("current_hp").Int(s.hp);
  w.Key("damage_taken").Int(s.damage);
  w.Key("gold_gained").Int(s.gold_gained);
  w.Key("gold_lost").Int(s.gold_lost);
  w.Key("gold_spent").Int(s.gold_spent);
  w.Key("gold_stolen").Int(s.gold_stolen);
  w.Key("hp_healed").Int(s.healed);
  w.Key("max_hp").Int(s.max_hp);
  w.Key("max_hp_gained").Int(s.max_hp_gained);
  w.Key("max_hp_lost").Int(s.max_hp_lost);
  w.Key("player_id").Int(unknown_ids && random.Chance(10) ? kUnknownPlayerId : player_id);
}

// The planted cards and whether the run is won (which sets how often the
// strong one is taken); lucky: the lucky card is offered here.
struct Plant {
  std::string_view strong_card = {};
  bool won = false;
  std::string_view decoy_card = {};
  std::string_view lucky_card = {};
  bool take_lucky = false;
  bool lucky = false;
  bool unknown_ids = false;
  std::string_view trap_card = {};
  bool act_three = false;  // the map point is in act 3
};

// Writes a card reward; returns the card taken, empty when it was skipped.
inline std::string_view WriteCardChoices(JsonWriter& w, Random& random, const Plant& plant) {
  int64_t picked = random.Between(-1, 2);  // -1: the reward was skipped
  const bool strong = !plant.strong_card.empty() && random.Chance(12);
  const bool decoy = strong && !plant.decoy_card.empty() && random.Chance(50);
  if (strong) {
    // Beside the decoy, a run that passes the strong card takes the decoy,
    // the third card or none alike (3: none).
    picked = random.Chance(plant.won ? 60 : 30) ? 0 : random.Between(1, decoy ? 3 : 2);
    if (picked == 3) picked = -1;
  }
  if (plant.lucky) picked = plant.take_lucky ? 0 : -1;
  const bool trap = !strong && !plant.trap_card.empty() && plant.act_three && random.Chance(25);
  std::string_view taken;
  w.Key("card_choices").BeginArray();
  for (int64_t i = 0; i < 3; ++i) {
    const std::string_view id = plant.lucky && i == 0 ? plant.lucky_card
                                : trap && i == 0      ? plant.trap_card
                                : strong && i == 0    ? plant.strong_card
                                : decoy && i == 1     ? plant.decoy_card
                                                      : random.Pick(names::kCards);
    if (i == picked) taken = id;
    w.BeginObject();
    w.Key("card").BeginObject();
    w.Key("id").String(id);
    w.Key("current_upgrade_level").Int(random.Chance(15) ? 1 : 0);
    w.EndObject();
    w.Key("was_picked").Bool(i == picked);
    w.EndObject();
  }
  w.EndArray();
  return taken;
}

inline void WriteAncientChoice(JsonWriter& w, Random& random, std::string_view ancient) {
  const int64_t chosen = random.Between(0, 2);
  w.Key("ancient_choice").BeginArray();
  for (int64_t i = 0; i < 3; ++i) {
    const std::string key = std::string(ancient.substr(8)) + ".OPTION_" + std::to_string(i + 1);
    w.BeginObject();
    w.Key("TextKey").String(key);
    w.Key("title").BeginObject();
    w.Key("key").String(key + ".title");
    w.Key("table").String(random.Pick(names::kAncientTables));
    w.EndObject();
    w.Key("was_chosen").Bool(i == chosen);
    w.EndObject();
  }
  w.EndArray();
}

// Removes a card of the deck, one of the starting cards where some are left.
inline void RemoveCard(Random& random, PlayerState& p) {
  if (p.deck.size() <= 5) return;
  const auto starter = std::find_if(p.deck.begin(), p.deck.end(),
                                    [](const DeckEntry& card) { return card.floor == 0; });
  p.deck.erase(starter != p.deck.end()
                   ? starter
                   : p.deck.begin() + random.Between(0, static_cast<int64_t>(p.deck.size()) - 1));
}

// A shop may transform a starting card into another and remove one card;
// both change the final deck. Won runs remove more often (here and at rest
// sites), so that a thinner deck wins a little more among runs that get as
// far; the number of fights a run survives still weighs more.
inline void WriteShop(JsonWriter& w, Random& random, PlayerState& p, bool won) {
  const auto starter = std::find_if(p.deck.begin(), p.deck.end(),
                                    [](const DeckEntry& card) { return card.floor == 0; });
  if (starter != p.deck.end() && random.Chance(40)) {
    const std::string_view original = starter->id;
    starter->id = random.Pick(names::kCards);
    w.Key("cards_transformed").BeginArray().BeginObject();
    w.Key("final_card").BeginObject().Key("floor_added_to_deck").Int(0);
    w.Key("id").String(starter->id).EndObject();
    w.Key("original_card").BeginObject().Key("floor_added_to_deck").Int(0);
    w.Key("id").String(original).EndObject();
    w.EndObject().EndArray();
  }
  if (random.Chance(won ? 75 : 25)) RemoveCard(random, p);
}

// One player's entry of a map point; fatal: the run ended there, so no
// reward follows. floor: the run's floor, from 1.
inline void WritePlayerStats(JsonWriter& w, Random& random, PlayerState& p, const Step& step,
                             const Point& point, int64_t floor, bool fatal, const Plant& plant) {
  const std::string_view type = point.type;
  w.BeginObject();
  WriteStats(w, random, step, p.id, plant.unknown_ids);
  if (IsCombat(type) && !fatal) {
    const std::string_view taken = WriteCardChoices(w, random, plant);
    if (!taken.empty()) {
      p.deck.push_back({taken, floor, random.Chance(10) ? random.Between(1, 3) : 0});
    }
  }
  if (type == "ancient") WriteAncientChoice(w, random, point.model_id);
  if ((type == "elite" || type == "treasure" || type == "boss") && !fatal) {
    // A boss offers three relics to pick one from (or none); others offer one.
    const int64_t offered = type == "boss" ? 3 : 1;
    const int64_t picked = random.Chance(10) ? -1 : random.Between(0, offered - 1);
    w.Key("relic_choices").BeginArray();
    for (int64_t i = 0; i < offered; ++i) {
      const std::string_view relic = random.Pick(names::kRelics);
      if (i == picked) p.relics.push_back({relic, floor});
      w.BeginObject().Key("choice").String(relic);
      w.Key("was_picked").Bool(i == picked).EndObject();
    }
    w.EndArray();
  }
  if (type == "event") {
    w.Key("event_choices").BeginArray().BeginObject().Key("title").BeginObject();
    w.Key("key").String(std::string(point.model_id) + ".option_" +
                        std::to_string(random.Between(1, 3)));
    w.Key("table").String("events");
    w.EndObject().EndObject().EndArray();
  }
  if (type == "shop") WriteShop(w, random, p, plant.won);
  if (type == "rest_site" && random.Chance(plant.won ? 20 : 5)) RemoveCard(random, p);
  w.EndObject();
}

inline std::string_view ModelIdFor(Random& random, std::string_view type) {
  if (type == "monster") return random.Pick(names::kMonsters);
  if (type == "elite") return random.Pick(names::kElites);
  if (type == "boss") return random.Pick(names::kBosses);
  if (type == "event") return random.Pick(names::kEvents);
  if (type == "ancient") return random.Pick(names::kAncients);
  return {};
}

inline void WritePlayer(JsonWriter& w, Random& random, const PlayerState& p) {
  w.BeginObject();
  w.Key("character").String(random.Pick(names::kCharacters));
  w.Key("deck").BeginArray();
  for (const DeckEntry& card : p.deck) {
    w.BeginObject().Key("floor_added_to_deck").Int(card.floor);
    w.Key("id").String(card.id);
    if (card.enchantment > 0) {
      w.Key("enchantment").BeginObject().Key("amount").Int(card.enchantment);
      w.Key("id").String("ENCHANTMENT.GLEAMING").EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("id").Int(p.id);
  w.Key("max_potion_slot_count").Int(3);
  w.Key("potions").BeginArray();
  for (int64_t i = random.Between(0, 2); i > 0; --i) {
    w.BeginObject().Key("id").String(random.Pick(names::kPotions));
    w.Key("slot_index").Int(i - 1).EndObject();
  }
  w.EndArray();
  w.Key("relics").BeginArray();
  for (const RelicEntry& relic : p.relics) {
    w.BeginObject().Key("floor_added_to_deck").Int(relic.floor);
    w.Key("id").String(relic.id).EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace detail

inline std::string MakeRunJson(uint64_t seed, const Options& options = {}) {
  Random random(seed);
  const int64_t ascension = random.Between(0, 10);
  Outcome outcome = options.outcome;
  if (outcome == Outcome::kRandom) {
    // Wins fall from about 57% at ascension 0 to 22% at 10 (40% overall);
    // one run in ten is abandoned.
    const int64_t roll = random.Between(1, 1000);
    outcome = roll <= 575 - 35 * ascension ? Outcome::kWin
              : roll <= 900                ? Outcome::kLoss
                                           : Outcome::kAbandoned;
  }
  const bool win = outcome == Outcome::kWin;
  const bool loss = outcome == Outcome::kLoss;

  std::vector<detail::PlayerState> players;
  for (int i = 0; i < options.players; ++i) {
    const int64_t max_hp = random.Between(70, 80);
    detail::PlayerState player;
    player.id = 41000000000000000 + random.Between(1, 999999999);
    player.hp = player.max_hp = max_hp;
    player.gold = 99;
    for (size_t card = 0; card < 10; ++card) {
      player.deck.push_back({names::kStarterCards[card % 2], 0, 0});
    }
    player.relics.push_back({random.Pick(names::kRelics), 0});
    players.push_back(std::move(player));
  }
  if (options.owner_id != 0) {
    const size_t owner = players.size() > 1 && (options.owner_second || random.Chance(50)) ? 1 : 0;
    players[owner].id = options.owner_id;
  }

  // The run's weight: the damage it takes in percent of the usual, lower in
  // won runs and higher in lost ones, and 4 points more per ascension level.
  const int64_t weight = (win    ? random.Between(55, 85)
                          : loss ? random.Between(100, 150)
                                 : random.Between(65, 105)) *
                         (100 + 4 * ascension) / 100;
  // An abandoned run stops in a random act, before that act's boss.
  const int last_act = outcome == Outcome::kAbandoned ? static_cast<int>(random.Between(0, 2)) : 2;

  // Plan the map points: a lost run ends where a player's HP reaches 0 (at
  // the last boss at the latest); won and abandoned runs survive.
  std::vector<std::vector<detail::Point>> acts;
  std::string_view killed_by_encounter, killed_by_event;
  bool dead = false;
  for (int act = 0; act <= last_act && !dead; ++act) {
    const int floors = static_cast<int>(random.Between(15, 17)) * options.floor_scale;
    const int end = act == last_act && outcome == Outcome::kAbandoned
                        ? static_cast<int>(random.Between(3, floors - 1))
                        : floors;
    acts.emplace_back();
    for (int floor = 0; floor < end && !dead; ++floor) {
      detail::Point point;
      point.type = detail::MapPointTypeAt(random, floor, floors);
      if (!options.lucky_card.empty() && act == 0 && floor == 1) point.type = "monster";
      point.model_id = detail::ModelIdFor(random, point.type);
      point.turns = point.type == "monster" ? random.Between(2, 6)
                    : point.type == "elite" ? random.Between(3, 8)
                    : point.type == "boss"  ? random.Between(4, 10)
                                            : 0;
      const bool last_boss = act == 2 && floor == floors - 1;
      for (size_t i = 0; i < players.size(); ++i) {
        point.steps.push_back(detail::PlanStep(random, players[i], point.type, act, weight, !loss,
                                               loss && last_boss && i == 0));
        dead = dead || players[i].hp == 0;
      }
      if (dead) (point.type == "event" ? killed_by_event : killed_by_encounter) = point.model_id;
      acts.back().push_back(std::move(point));
    }
  }

  // The planned steps hold HP and gold; the decks and relics grow as the map
  // points are written, with the choices.
  JsonWriter w;
  w.BeginObject();
  w.Key("acts").BeginArray();
  for (size_t act = 0; act < acts.size(); ++act) w.String(names::kActs[act]);
  w.EndArray();
  w.Key("ascension").Int(ascension);
  w.Key("build_id")
      .String("v0." + std::to_string(random.Between(8, 11)) + "." +
              std::to_string(random.Between(0, 4)));
  w.Key("game_mode").String(random.Chance(90) ? "standard" : "daily");

  int64_t floor = 0;
  int64_t total_floors = 0;
  for (const auto& points : acts) total_floors += static_cast<int64_t>(points.size());
  w.Key("map_point_history").BeginArray();
  for (size_t act = 0; act < acts.size(); ++act) {
    w.BeginArray();
    for (const detail::Point& point : acts[act]) {
      ++floor;
      const bool fatal = dead && floor == total_floors;
      const bool lucky = !options.lucky_card.empty() && act == 0 && floor == 2;
      w.BeginObject();
      w.Key("map_point_type").String(point.type);
      w.Key("player_stats").BeginArray();
      for (size_t i = 0; i < players.size(); ++i) {
        detail::WritePlayerStats(
            w, random, players[i], point.steps[i], point, floor, fatal,
            {options.strong_card, win, options.decoy_card, options.lucky_card, options.take_lucky,
             lucky, options.unknown_ids, options.trap_card, act == 2});
      }
      w.EndArray();
      w.Key("rooms").BeginArray().BeginObject();
      w.Key("model_id").String(point.model_id);
      w.Key("room_type").String(point.type);
      w.Key("turns_taken").Int(point.turns);
      w.EndObject().EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndArray();

  w.Key("killed_by_encounter").String(killed_by_encounter);
  w.Key("killed_by_event").String(killed_by_event);
  w.Key("modifiers").BeginArray();
  if (random.Chance(15))
    w.BeginObject().Key("id").String(random.Pick(names::kModifiers)).EndObject();
  w.EndArray();
  w.Key("platform_type").String("desktop");
  w.Key("players").BeginArray();
  for (const auto& player : players) detail::WritePlayer(w, random, player);
  w.EndArray();
  w.Key("run_time").Int(random.Between(60 * total_floors, 150 * total_floors));
  w.Key("schema_version").Int(8);
  std::string seed_text;
  for (int i = 0; i < 10; ++i)
    seed_text += "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ"[random.Between(0, 33)];
  w.Key("seed").String(seed_text);
  w.Key("start_time")
      .Int(options.start_time != 0 ? options.start_time
                                   : 1700000000 + static_cast<int64_t>(seed % 50000000));
  w.Key("was_abandoned").Bool(outcome == Outcome::kAbandoned);
  w.Key("win").Bool(win);
  w.EndObject();
  std::string json = w.Take();
  json += '\n';
  return json;
}

}  // namespace runsift::sample
