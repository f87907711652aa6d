// The content of one run file and its loading.
//
// The game writes one JSON object per played run. RunSave mirrors that object
// field by field (including fields nothing reads yet, so that the type rules
// apply to them too); Run adds the run's identity, the MD5 of the file's bytes.
// Every record is a plain value: zero values stand for missing keys and nulls.
//
// Thread-safety: NewRun touches only its input and result; call it from any
// thread. A Run is never changed after it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace runsift::model {

// Any JSON value that the format keeps but nothing reads, as compact JSON
// text (white space dropped; a number beyond the double range reads 1e+308).
struct RawJson {
  std::string Text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// "enchantment" of a deck card.
struct Enchantment {
  int64_t Amount = 0;  // "amount"
  std::string ID;      // "id"
  friend bool operator==(const Enchantment&, const Enchantment&) = default;
};

// One element of a player's "deck".
struct DeckCard {
  int64_t FloorAddedToDeck = 0;  // "floor_added_to_deck"
  std::string ID;                // "id"
  Enchantment Enchant;           // "enchantment"
  friend bool operator==(const DeckCard&, const DeckCard&) = default;
};

// A card or relic with the floor it joined the deck: "relics" elements and the
// two sides of a transformation.
struct FloorItem {
  int64_t FloorAddedToDeck = 0;  // "floor_added_to_deck"
  std::string ID;                // "id"
  friend bool operator==(const FloorItem&, const FloorItem&) = default;
};

// One element of "players".
struct Player {
  std::string Character;           // "character"
  std::vector<DeckCard> Deck;      // "deck"
  int64_t ID = 0;                  // "id": the account id --steamid names
  int64_t MaxPotionSlotCount = 0;  // "max_potion_slot_count"
  std::vector<RawJson> Potions;    // "potions"
  std::vector<FloorItem> Relics;   // "relics"
  friend bool operator==(const Player&, const Player&) = default;
};

// The twelve numbers of one player at one map point, keys directly in the
// player-stats entry. The same order is used wherever they become columns.
struct PlayerStat {
  int64_t CurrentGold = 0;  // "current_gold"
  int64_t CurrentHp = 0;    // "current_hp"
  int64_t DamageTaken = 0;  // "damage_taken"
  int64_t GoldGained = 0;   // "gold_gained"
  int64_t GoldLost = 0;     // "gold_lost"
  int64_t GoldSpent = 0;    // "gold_spent"
  int64_t GoldStolen = 0;   // "gold_stolen"
  int64_t HpHealed = 0;     // "hp_healed"
  int64_t MaxHp = 0;        // "max_hp"
  int64_t MaxHpGained = 0;  // "max_hp_gained"
  int64_t MaxHpLost = 0;    // "max_hp_lost"
  int64_t PlayerID = 0;     // "player_id"
  friend bool operator==(const PlayerStat&, const PlayerStat&) = default;
};

// "card" of a card-choice element.
struct OfferedCard {
  std::string Id;                   // "id"
  int64_t CurrentUpgradeLevel = 0;  // "current_upgrade_level"
  friend bool operator==(const OfferedCard&, const OfferedCard&) = default;
};

// One element of "card_choices": a card offered, and whether it was taken.
struct CardOffer {
  OfferedCard Card;        // "card"
  bool WasPicked = false;  // "was_picked"
  friend bool operator==(const CardOffer&, const CardOffer&) = default;
};

// "title" of an ancient option or an event choice.
struct Title {
  std::string Key;    // "key"
  std::string Table;  // "table"
  friend bool operator==(const Title&, const Title&) = default;
};

// One element of "ancient_choice": an option offered at an ancient map point.
struct AncientOffer {
  std::string TextKey;     // "TextKey", the one key of the format in capitals
  Title OptionTitle;       // "title"
  bool WasChosen = false;  // "was_chosen"
  friend bool operator==(const AncientOffer&, const AncientOffer&) = default;
};

// One element of "cards_transformed".
struct CardTransform {
  FloorItem FinalCard;     // "final_card"
  FloorItem OriginalCard;  // "original_card"
  friend bool operator==(const CardTransform&, const CardTransform&) = default;
};

// One element of "event_choices".
struct EventChoice {
  Title EventTitle;  // "title"
  friend bool operator==(const EventChoice&, const EventChoice&) = default;
};

// One element of "relic_choices".
struct RelicChoice {
  std::string Choice;      // "choice"
  bool WasPicked = false;  // "was_picked"
  friend bool operator==(const RelicChoice&, const RelicChoice&) = default;
};

// One element of a map point's "player_stats": one player's state there.
struct PlayerStats {
  PlayerStat Stat;                              // the twelve numbers
  std::vector<CardOffer> CardChoices;           // "card_choices"
  std::vector<AncientOffer> AncientChoice;      // "ancient_choice"
  std::vector<CardTransform> CardsTransformed;  // "cards_transformed"
  std::vector<EventChoice> EventChoices;        // "event_choices"
  std::vector<RelicChoice> RelicChoices;        // "relic_choices"
  friend bool operator==(const PlayerStats&, const PlayerStats&) = default;
};

// One element of "rooms".
struct Room {
  std::string ModelID;     // "model_id"
  std::string RoomType;    // "room_type"
  int64_t TurnsTaken = 0;  // "turns_taken"
  friend bool operator==(const Room&, const Room&) = default;
};

// One map point of an act; the type "ancient" marks an ancient map point.
struct MapPoint {
  std::string MapPointType;                     // "map_point_type"
  std::vector<model::PlayerStats> PlayerStats;  // "player_stats", one per player
  std::vector<Room> Rooms;                      // "rooms"
  friend bool operator==(const MapPoint&, const MapPoint&) = default;
};

// The top-level object of a run file.
struct RunSave {
  std::vector<std::string> Acts;                       // "acts"
  int64_t Ascension = 0;                               // "ascension"
  std::string BuildID;                                 // "build_id"
  std::string GameMode;                                // "game_mode"
  std::string KilledByEncounter;                       // "killed_by_encounter"
  std::string KilledByEvent;                           // "killed_by_event"
  std::vector<std::vector<MapPoint>> MapPointHistory;  // "map_point_history", one list per act
  std::vector<RawJson> Modifiers;                      // "modifiers"
  std::string PlatformType;                            // "platform_type"
  std::vector<Player> Players;                         // "players"
  int64_t RunTime = 0;                                 // "run_time"
  int64_t SchemaVersion = 0;                           // "schema_version"
  std::string Seed;                                    // "seed"
  int64_t StartTime = 0;                               // "start_time", Unix seconds
  bool WasAbandoned = false;                           // "was_abandoned"
  bool Win = false;                                    // "win"
  friend bool operator==(const RunSave&, const RunSave&) = default;
};

// A loaded run: its content and its identity.
struct Run : RunSave {
  std::string RunId;  // MD5 of the file's bytes, 32 lowercase hex characters
  friend bool operator==(const Run&, const Run&) = default;
};

// The most memory a thread keeps between run files for reading and decoding
// one: far above a run file's usual tens of kilobytes. After an outsized file
// its buffers are given back, so one huge file does not hold its memory for
// the rest of the process.
inline constexpr size_t kRetainedBytes = size_t{8} << 20;

// Decodes one run file. The Run comes back in every case: on a syntax error
// its content is all zero, on a type fault every well-typed field is filled
// and the first fault in document order is returned. RunId is always set.
// The calling thread keeps its decoding workspace for the next call, unless
// bytes were larger than kRetainedBytes.
Result<Run> NewRun(std::string_view bytes);

// As NewRun, for a caller that has computed RunIdOf(bytes) already.
Result<Run> NewRun(std::string_view bytes, std::string run_id);

// The room a buffer holds beyond a run file's end for NewRunInBuffer to
// decode the file where it lies: a reader that leaves that much spare
// capacity in its buffer saves a copy of every file.
inline constexpr size_t kSpareBytes = 64;

// As NewRun(bytes, run_id), into run, which may hold an earlier file's run:
// it comes out as NewRun's would, while its lists and texts keep their
// memory, so that a reader of many files that decodes them into one Run
// allocates little. bytes are not copied when their capacity holds
// kSpareBytes beyond their size.
Error NewRunInBuffer(const std::string& bytes, std::string run_id, Run& run);

// The lowercase hex MD5 of bytes.
std::string RunIdOf(std::string_view bytes);

}  // namespace runsift::model
