// Deterministic sample run files with invented content, for benchmarks,
// tests and sample profiles.
//
// MakeRunJson(seed, options) writes one run file the way the game lays it
// out: tab-indented JSON with acts, map points with rooms and per-player stats,
// card, relic, event and ancient choices, decks, relics and potions. The same
// seed and options always give the same bytes, on every platform (the random
// numbers come from splitmix64, not from <random>'s distributions). A won
// single-player run is 40-45 KB; lost runs are shorter, co-op runs longer.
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
  Outcome outcome = Outcome::kRandom;  // kRandom: about 40% wins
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

struct PlayerState {
  int64_t id = 0;
  int64_t hp = 0;
  int64_t max_hp = 0;
  int64_t gold = 0;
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

// A player id that no invented player has: neither an account nor a
// position.
inline constexpr int64_t kUnknownPlayerId = 40999999999999999;

inline void WriteStats(JsonWriter& w, Random& random, PlayerState& p, std::string_view type,
                       bool unknown_ids) {
  const int64_t damage = IsCombat(type) ? random.Between(0, type == "boss" ? 30 : 14) : 0;
  const int64_t healed = type == "rest_site" ? p.max_hp / 3 : 0;
  const int64_t gained = IsCombat(type) ? random.Between(10, 40) : 0;
  const int64_t spent = type == "shop" ? random.Between(0, p.gold) : 0;
  p.hp = std::max<int64_t>(1, std::min(p.max_hp, p.hp - damage + healed));
  p.gold += gained - spent;
  w.Key("current_gold").Int(p.gold);
  w.Key("current_hp").Int(p.hp);
  w.Key("damage_taken").Int(damage);
  w.Key("gold_gained").Int(gained);
  w.Key("gold_lost").Int(0);
  w.Key("gold_spent").Int(spent);
  w.Key("gold_stolen").Int(random.Chance(3) ? random.Between(5, 20) : 0);
  w.Key("hp_healed").Int(healed);
  w.Key("max_hp").Int(p.max_hp);
  w.Key("max_hp_gained").Int(0);
  w.Key("max_hp_lost").Int(0);
  w.Key("player_id").Int(unknown_ids && random.Chance(10) ? kUnknownPlayerId : p.id);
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

inline void WriteCardChoices(JsonWriter& w, Random& random, const Plant& plant) {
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
  w.Key("card_choices").BeginArray();
  for (int64_t i = 0; i < 3; ++i) {
    w.BeginObject();
    w.Key("card").BeginObject();
    w.Key("id").String(plant.lucky && i == 0 ? plant.lucky_card
                       : trap && i == 0      ? plant.trap_card
                       : strong && i == 0    ? plant.strong_card
                       : decoy && i == 1     ? plant.decoy_card
                                             : random.Pick(names::kCards));
    w.Key("current_upgrade_level").Int(random.Chance(15) ? 1 : 0);
    w.EndObject();
    w.Key("was_picked").Bool(i == picked);
    w.EndObject();
  }
  w.EndArray();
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

inline void WritePlayerStats(JsonWriter& w, Random& random, PlayerState& p, std::string_view type,
                             std::string_view model_id, const Plant& plant) {
  w.BeginObject();
  WriteStats(w, random, p, type, plant.unknown_ids);
  if (IsCombat(type)) WriteCardChoices(w, random, plant);
  if (type == "ancient") WriteAncientChoice(w, random, model_id);
  if (type == "elite" || type == "treasure" || type == "boss") {
    // A boss offers three relics to pick one from (or none); others offer one.
    const int64_t offered = type == "boss" ? 3 : 1;
    const int64_t picked = random.Chance(10) ? -1 : random.Between(0, offered - 1);
    w.Key("relic_choices").BeginArray();
    for (int64_t i = 0; i < offered; ++i) {
      w.BeginObject().Key("choice").String(random.Pick(names::kRelics));
      w.Key("was_picked").Bool(i == picked).EndObject();
    }
    w.EndArray();
  }
  if (type == "event") {
    w.Key("event_choices").BeginArray().BeginObject().Key("title").BeginObject();
    w.Key("key").String(std::string(model_id) + ".option_" + std::to_string(random.Between(1, 3)));
    w.Key("table").String("events");
    w.EndObject().EndObject().EndArray();
  }
  if (type == "shop" && random.Chance(40)) {
    w.Key("cards_transformed").BeginArray().BeginObject();
    w.Key("final_card").BeginObject().Key("floor_added_to_deck").Int(0);
    w.Key("id").String(random.Pick(names::kCards)).EndObject();
    w.Key("original_card").BeginObject().Key("floor_added_to_deck").Int(0);
    w.Key("id").String(random.Pick(names::kStarterCards)).EndObject();
    w.EndObject().EndArray();
  }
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

inline void WritePlayer(JsonWriter& w, Random& random, const PlayerState& p, int floors) {
  w.BeginObject();
  w.Key("character").String(random.Pick(names::kCharacters));
  w.Key("deck").BeginArray();
  for (int i = 0; i < 10; ++i) {
    w.BeginObject().Key("floor_added_to_deck").Int(0);
    w.Key("id").String(names::kStarterCards[static_cast<size_t>(i % 2)]).EndObject();
  }
  const int64_t extra = random.Between(floors / 4, floors / 3);
  for (int64_t i = 0; i < extra; ++i) {
    w.BeginObject().Key("floor_added_to_deck").Int(random.Between(1, floors));
    w.Key("id").String(random.Pick(names::kCards));
    if (random.Chance(10)) {
      w.Key("enchantment").BeginObject().Key("amount").Int(random.Between(1, 3));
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
  for (int64_t i = random.Between(2, 2 + floors / 6); i > 0; --i) {
    w.BeginObject().Key("floor_added_to_deck").Int(random.Between(0, floors));
    w.Key("id").String(random.Pick(names::kRelics)).EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace detail

inline std::string MakeRunJson(uint64_t seed, const Options& options = {}) {
  Random random(seed);
  Outcome outcome = options.outcome;
  if (outcome == Outcome::kRandom) {
    const int64_t roll = random.Between(1, 100);
    outcome = roll <= 40 ? Outcome::kWin : roll <= 90 ? Outcome::kLoss : Outcome::kAbandoned;
  }
  const bool win = outcome == Outcome::kWin;

  // Where the run ended: the last act and the number of map points in it.
  const int acts = win ? 3 : static_cast<int>(random.Between(1, 3));
  std::vector<int> floors_per_act;
  for (int act = 0; act < acts; ++act) {
    floors_per_act.push_back(static_cast<int>(random.Between(15, 17)) * options.floor_scale);
  }
  if (!win) floors_per_act.back() = static_cast<int>(random.Between(3, floors_per_act.back() - 1));
  int total_floors = 0;
  for (int floors : floors_per_act) total_floors += floors;

  std::vector<detail::PlayerState> players;
  for (int i = 0; i < options.players; ++i) {
    const int64_t max_hp = random.Between(70, 80);
    players.push_back({41000000000000000 + random.Between(1, 999999999), max_hp, max_hp, 99});
  }
  if (options.owner_id != 0) {
    const size_t owner = players.size() > 1 && (options.owner_second || random.Chance(50)) ? 1 : 0;
    players[owner].id = options.owner_id;
  }

  JsonWriter w;
  w.BeginObject();
  w.Key("acts").BeginArray();
  for (int act = 0; act < acts; ++act) w.String(names::kActs[static_cast<size_t>(act)]);
  w.EndArray();
  w.Key("ascension").Int(random.Between(0, 10));
  w.Key("build_id")
      .String("v0." + std::to_string(random.Between(8, 11)) + "." +
              std::to_string(random.Between(0, 4)));
  w.Key("game_mode").String(random.Chance(90) ? "standard" : "daily");

  std::string killed_by_encounter, killed_by_event;
  w.Key("map_point_history").BeginArray();
  for (int act = 0; act < acts; ++act) {
    const int floors = floors_per_act[static_cast<size_t>(act)];
    const bool last_act = act == acts - 1;
    w.BeginArray();
    for (int floor = 0; floor < floors; ++floor) {
      const bool last_floor = last_act && floor == floors - 1;
      std::string_view type = detail::MapPointTypeAt(random, floor, win ? floors : floors + 2);
      const bool lucky = !options.lucky_card.empty() && act == 0 && floor == 1;
      if (lucky) type = "monster";
      if (last_floor && outcome == Outcome::kLoss && !detail::IsCombat(type) && type != "event") {
        type = "monster";
      }
      const std::string_view model_id = detail::ModelIdFor(random, type);
      if (last_floor && outcome == Outcome::kLoss) {
        (type == "event" ? killed_by_event : killed_by_encounter) = model_id;
      }
      w.BeginObject();
      w.Key("map_point_type").String(type);
      w.Key("player_stats").BeginArray();
      for (auto& player : players) {
        detail::WritePlayerStats(
            w, random, player, type, model_id,
            {options.strong_card, win, options.decoy_card, options.lucky_card, options.take_lucky,
             lucky, options.unknown_ids, options.trap_card, act == 2});
      }
      w.EndArray();
      w.Key("rooms").BeginArray().BeginObject();
      w.Key("model_id").String(model_id);
      w.Key("room_type").String(type);
      w.Key("turns_taken").Int(detail::IsCombat(type) ? random.Between(2, 9) : 0);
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
  for (const auto& player : players) detail::WritePlayer(w, random, player, total_floors);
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
