// Row records: what the enrichers make of a run and what storage turns into
// tables, one table per record kind.
//
// Each kind lists its fields once, in column order, in VisitFields beside the
// struct. Storage derives table names, column names, SQL types, key marks and
// bindings from that one list. An embedded record (a RoomStat) is visited
// through VisitEmbedded, so its columns stand in its place and storage knows
// they came from an embedded record.
//
// The columns of a run's summary that other tables repeat (RunId in every
// table of a run, the whole summary at the head of a choice row) are not
// fields of their rows: the field list names them through VisitRunId and
// VisitRunColumns, and storage binds their values from the run's summary,
// once per run, so that no row carries a copy of them.
//
// A record's texts are views of the run it was made from (model::Run): the
// run must outlive its rows, and whoever hands rows on hands their run along
// (RunParts::run). Making a row allocates nothing.
//
// Thread-safety: plain values. NewRunStat reads only its arguments and the
// process's time zone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/run.hpp"
#include "platform/sync.hpp"

namespace runsift::stats {

// A point in time with one-second resolution, with the offset from UTC of the
// zone it is expressed in.
struct LocalTime {
  int64_t UnixSeconds = 0;
  int32_t UtcOffsetSeconds = 0;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// How a field describes its column.
enum class Key { kNone, kPrimary };
struct Field {
  std::string_view name;
  Key key = Key::kNone;
  bool embedded = false;  // the field comes from an embedded record
  // The column holds the run's own value, the field of its summary (RunStat)
  // of the same name, which every row of the run shares.
  bool from_run = false;
};

// The per-run summary, made once per run; the choice tables repeat its columns.
struct RunStat {
  static constexpr std::string_view kTable = "RunStat";
  std::string_view RunId;
  LocalTime StartTime;
  int64_t Ascension = 0;
  std::string_view Version;
  bool Win = false;
  int64_t FloorsClimbed = 0;
  bool Abandoned = false;
  bool InProgress = false;
  std::string_view Character;
  friend bool operator==(const RunStat&, const RunStat&) = default;
};

// One entry of the act catalogue.
struct Act {
  static constexpr std::string_view kTable = "Act";
  int64_t Index = 0;
  std::string_view Label;
  std::string_view Key;
  friend bool operator==(const Act&, const Act&) = default;
};

// One entry of the game-build catalogue.
struct GameVersion {
  static constexpr std::string_view kTable = "GameVersion";
  std::string_view Version;
  friend bool operator==(const GameVersion&, const GameVersion&) = default;
};

// The identity of an option offered at an ancient map point (embedded only).
struct AncientOption {
  std::string_view Key;
  std::string_view Type;
  friend bool operator==(const AncientOption&, const AncientOption&) = default;
};

// A position on the run's map (embedded only).
struct RoomStat {
  int64_t Act = 0;    // 1-based act
  int64_t Floor = 0;  // 0-based map point within the act
  friend bool operator==(const RoomStat&, const RoomStat&) = default;
};

// One option offered at an ancient map point.
struct AncientChoice {
  static constexpr std::string_view kTable = "AncientChoice";
  AncientOption Option;
  int64_t ActIndex = 0;  // 0-based act
  std::string_view ActName;
  bool Chosen = false;
  friend bool operator==(const AncientChoice&, const AncientChoice&) = default;
};

// One card offered in a card choice.
struct CardChoice {
  static constexpr std::string_view kTable = "CardChoice";
  model::PlayerStat Stat;
  RoomStat Room;
  std::string_view Card;
  int64_t Upgrade = 0;
  bool Picked = false;
  friend bool operator==(const CardChoice&, const CardChoice&) = default;
};

// --- The whole run: players, floors, relics, decks, events and its end ---
//
// Each table has its run's RunId (from the run's summary, see VisitRunId) and
// joins RunStat on it; none repeats the rest of the summary. Player is the player's 0-based
// position in the run's list of players, the key of every co-op question; PlayerID is the account
// id the file gives. Act counts from 1 and Floor from 0 within its act, as in CardChoice, so
// CardChoice rows (which name their player by PlayerID) join these on RunId, PlayerID, Act and
// Floor.

// One player of a run.
struct RunPlayer {
  static constexpr std::string_view kTable = "RunPlayer";
  int64_t Player = 0;
  int64_t PlayerID = 0;
  std::string_view Character;
  bool Described = false;  // the player whose Character the run's summary shows
  friend bool operator==(const RunPlayer&, const RunPlayer&) = default;
};

// How a run ended.
struct RunEnd {
  static constexpr std::string_view kTable = "RunEnd";
  std::string_view KilledByEncounter;
  std::string_view KilledByEvent;
  int64_t RunTime = 0;  // seconds played
  std::string_view Seed;
  std::string_view GameMode;
  int64_t Players = 0;  // how many played it
  int64_t Acts = 0;     // acts reached: the last one is where the run ended
  friend bool operator==(const RunEnd&, const RunEnd&) = default;
};

// One player's state after one map point, and what the map point held: the
// room it led to (a map point may lead from one room to another, as an event
// that turns into a fight: RoomType and ModelID are those of its last room,
// TurnsTaken counts the turns of all its rooms).
struct FloorStat {
  static constexpr std::string_view kTable = "FloorStat";
  int64_t Player = 0;
  RoomStat Room;
  std::string_view MapPointType;
  std::string_view RoomType;
  std::string_view ModelID;  // the encounter, event or ancient met there
  int64_t TurnsTaken = 0;
  model::PlayerStat Stat;
  friend bool operator==(const FloorStat&, const FloorStat&) = default;
};

// A relic offered to a player at a map point.
struct RelicOffer {
  static constexpr std::string_view kTable = "RelicOffer";
  int64_t Player = 0;
  int64_t PlayerID = 0;
  RoomStat Room;
  std::string_view Relic;
  bool Picked = false;
  friend bool operator==(const RelicOffer&, const RelicOffer&) = default;
};

// A relic a player held at the end of the run.
struct RelicHeld {
  static constexpr std::string_view kTable = "RelicHeld";
  int64_t Player = 0;
  int64_t PlayerID = 0;
  std::string_view Relic;
  int64_t FloorAdded = 0;
  friend bool operator==(const RelicHeld&, const RelicHeld&) = default;
};

// Cards of a player's final deck that are alike: the same card with the same
// enchantment, added on the same floor. The deck's size is the sum of Count.
struct DeckCard {
  static constexpr std::string_view kTable = "DeckCard";
  int64_t Player = 0;
  int64_t PlayerID = 0;
  std::string_view Card;
  std::string_view Enchantment;  // empty when the card has none
  int64_t EnchantmentAmount = 0;
  int64_t FloorAdded = 0;
  int64_t Count = 0;
  friend bool operator==(const DeckCard&, const DeckCard&) = default;
};

// A card a player transformed into another at a map point.
struct CardTransform {
  static constexpr std::string_view kTable = "CardTransform";
  int64_t Player = 0;
  int64_t PlayerID = 0;
  RoomStat Room;
  std::string_view OriginalCard;
  std::string_view FinalCard;
  friend bool operator==(const CardTransform&, const CardTransform&) = default;
};

// A choice a player made in an event.
struct EventChoice {
  static constexpr std::string_view kTable = "EventChoice";
  int64_t Player = 0;
  int64_t PlayerID = 0;
  RoomStat Room;
  std::string_view TitleKey;
  std::string_view TitleTable;
  friend bool operator==(const EventChoice&, const EventChoice&) = default;
};

// An option offered to one player at an ancient map point (AncientChoice
// holds the same options without their player).
struct AncientOffer {
  static constexpr std::string_view kTable = "AncientOffer";
  int64_t Player = 0;
  int64_t PlayerID = 0;
  RoomStat Room;
  AncientOption Option;
  bool Chosen = false;
  friend bool operator==(const AncientOffer&, const AncientOffer&) = default;
};

// --- Field lists, in column order ---

template <class F>
void VisitFields(const RunStat& r, F&& f) {
  f(Field{"RunId"}, r.RunId);
  f(Field{"StartTime"}, r.StartTime);
  f(Field{"Ascension"}, r.Ascension);
  f(Field{"Version"}, r.Version);
  f(Field{"Win"}, r.Win);
  f(Field{"FloorsClimbed"}, r.FloorsClimbed);
  f(Field{"Abandoned"}, r.Abandoned);
  f(Field{"InProgress"}, r.InProgress);
  f(Field{"Character"}, r.Character);
}

template <class F>
void VisitFields(const Act& r, F&& f) {
  f(Field{"Index"}, r.Index);
  f(Field{"Label"}, r.Label);
  f(Field{"Key", Key::kPrimary}, r.Key);
}

template <class F>
void VisitFields(const GameVersion& r, F&& f) {
  f(Field{"Version", Key::kPrimary}, r.Version);
}

template <class F>
void VisitFields(const AncientOption& r, F&& f) {
  f(Field{"Key"}, r.Key);
  f(Field{"Type"}, r.Type);
}

template <class F>
void VisitFields(const RoomStat& r, F&& f) {
  f(Field{"Act"}, r.Act);
  f(Field{"Floor"}, r.Floor);
}

template <class F>
void VisitFields(const model::PlayerStat& r, F&& f) {
  f(Field{"CurrentGold"}, r.CurrentGold);
  f(Field{"CurrentHp"}, r.CurrentHp);
  f(Field{"DamageTaken"}, r.DamageTaken);
  f(Field{"GoldGained"}, r.GoldGained);
  f(Field{"GoldLost"}, r.GoldLost);
  f(Field{"GoldSpent"}, r.GoldSpent);
  f(Field{"GoldStolen"}, r.GoldStolen);
  f(Field{"HpHealed"}, r.HpHealed);
  f(Field{"MaxHp"}, r.MaxHp);
  f(Field{"MaxHpGained"}, r.MaxHpGained);
  f(Field{"MaxHpLost"}, r.MaxHpLost);
  f(Field{"PlayerID"}, r.PlayerID);
}

// Visits the fields of an embedded record, marking them as embedded.
template <class R, class F>
void VisitEmbedded(const R& r, F&& f) {
  VisitFields(r, [&f](Field field, const auto& value) {
    field.embedded = true;
    f(field, value);
  });
}

// The summary whose fields VisitRunColumns and VisitRunId visit: its values
// are never stored, only its field list and value types are read.
inline const RunStat kRunColumns{};

// Visits the columns that repeat the run's summary, all of its fields, as
// embedded fields that come from the run.
template <class F>
void VisitRunColumns(F&& f) {
  VisitFields(kRunColumns, [&f](Field field, const auto& value) {
    field.embedded = true;
    field.from_run = true;
    f(field, value);
  });
}

// Visits the run's RunId column, which comes from the run.
template <class F>
void VisitRunId(F&& f) {
  f(Field{.name = "RunId", .from_run = true}, kRunColumns.RunId);
}

template <class F>
void VisitFields(const AncientChoice& r, F&& f) {
  VisitRunColumns(f);
  VisitEmbedded(r.Option, f);
  f(Field{"ActIndex"}, r.ActIndex);
  f(Field{"ActName"}, r.ActName);
  f(Field{"Chosen"}, r.Chosen);
}

template <class F>
void VisitFields(const CardChoice& r, F&& f) {
  VisitRunColumns(f);
  VisitEmbedded(r.Stat, f);
  VisitEmbedded(r.Room, f);
  f(Field{"Card"}, r.Card);
  f(Field{"Upgrade"}, r.Upgrade);
  f(Field{"Picked"}, r.Picked);
}

template <class F>
void VisitFields(const RunPlayer& r, F&& f) {
  VisitRunId(f);
  f(Field{"Player"}, r.Player);
  f(Field{"PlayerID"}, r.PlayerID);
  f(Field{"Character"}, r.Character);
  f(Field{"Described"}, r.Described);
}

template <class F>
void VisitFields(const RunEnd& r, F&& f) {
  VisitRunId(f);
  f(Field{"KilledByEncounter"}, r.KilledByEncounter);
  f(Field{"KilledByEvent"}, r.KilledByEvent);
  f(Field{"RunTime"}, r.RunTime);
  f(Field{"Seed"}, r.Seed);
  f(Field{"GameMode"}, r.GameMode);
  f(Field{"Players"}, r.Players);
  f(Field{"Acts"}, r.Acts);
}

template <class F>
void VisitFields(const FloorStat& r, F&& f) {
  VisitRunId(f);
  f(Field{"Player"}, r.Player);
  VisitEmbedded(r.Room, f);
  f(Field{"MapPointType"}, r.MapPointType);
  f(Field{"RoomType"}, r.RoomType);
  f(Field{"ModelID"}, r.ModelID);
  f(Field{"TurnsTaken"}, r.TurnsTaken);
  VisitEmbedded(r.Stat, f);
}

template <class F>
void VisitFields(const RelicOffer& r, F&& f) {
  VisitRunId(f);
  f(Field{"Player"}, r.Player);
  f(Field{"PlayerID"}, r.PlayerID);
  VisitEmbedded(r.Room, f);
  f(Field{"Relic"}, r.Relic);
  f(Field{"Picked"}, r.Picked);
}

template <class F>
void VisitFields(const RelicHeld& r, F&& f) {
  VisitRunId(f);
  f(Field{"Player"}, r.Player);
  f(Field{"PlayerID"}, r.PlayerID);
  f(Field{"Relic"}, r.Relic);
  f(Field{"FloorAdded"}, r.FloorAdded);
}

template <class F>
void VisitFields(const DeckCard& r, F&& f) {
  VisitRunId(f);
  f(Field{"Player"}, r.Player);
  f(Field{"PlayerID"}, r.PlayerID);
  f(Field{"Card"}, r.Card);
  f(Field{"Enchantment"}, r.Enchantment);
  f(Field{"EnchantmentAmount"}, r.EnchantmentAmount);
  f(Field{"FloorAdded"}, r.FloorAdded);
  f(Field{"Count"}, r.Count);
}

template <class F>
void VisitFields(const CardTransform& r, F&& f) {
  VisitRunId(f);
  f(Field{"Player"}, r.Player);
  f(Field{"PlayerID"}, r.PlayerID);
  VisitEmbedded(r.Room, f);
  f(Field{"OriginalCard"}, r.OriginalCard);
  f(Field{"FinalCard"}, r.FinalCard);
}

template <class F>
void VisitFields(const EventChoice& r, F&& f) {
  VisitRunId(f);
  f(Field{"Player"}, r.Player);
  f(Field{"PlayerID"}, r.PlayerID);
  VisitEmbedded(r.Room, f);
  f(Field{"TitleKey"}, r.TitleKey);
  f(Field{"TitleTable"}, r.TitleTable);
}

template <class F>
void VisitFields(const AncientOffer& r, F&& f) {
  VisitRunId(f);
  f(Field{"Player"}, r.Player);
  f(Field{"PlayerID"}, r.PlayerID);
  VisitEmbedded(r.Room, f);
  VisitEmbedded(r.Option, f);
  f(Field{"Chosen"}, r.Chosen);
}

// One row of any kind that has a table.
using Row =
    std::variant<Act, GameVersion, AncientChoice, CardChoice, RunStat, RunPlayer, RunEnd, FloorStat,
                 RelicOffer, RelicHeld, DeckCard, CardTransform, EventChoice, AncientOffer>;

// The rows of one run: its summary, and the rows of each enricher in parts.
struct RunParts {
  struct Part {
    std::string_view name;  // what made the rows, for messages: "card choice"
    std::vector<Row> rows;
  };
  RunStat summary;
  std::vector<Part> parts;
  // The run whose texts the summary and rows view, when they are handed on:
  // whoever holds the rows holds the run.
  std::shared_ptr<const model::Run> run;
};

// The record kinds that become tables, as empty records, in the order their
// tables are registered and created: the catalogues, the choices and the
// summary, then the rest of the run.
inline const std::array<Row, 14> Types = {
    Act{},       GameVersion{},   AncientChoice{}, CardChoice{},  RunStat{},
    RunPlayer{}, RunEnd{},        FloorStat{},     RelicOffer{},  RelicHeld{},
    DeckCard{},  CardTransform{}, EventChoice{},   AncientOffer{}};

// A set of keys that only grows, compared byte for byte. The sets stay small
// (the game's acts, one entry per build), so a list searched from the start
// is all they need. Safe from any thread.
class SeenKeys {
 public:
  explicit SeenKeys(const char* name) : mutex_(name) {}
  // Adds key; true when it was not there yet. Test and addition are one step.
  bool Insert(std::string_view key) EXCLUDES(mutex_);

 private:
  platform::Mutex mutex_;
  std::vector<std::string> keys_ GUARDED_BY(mutex_);
};

// The catalogue rows (Act, GameVersion) that the database holds or was
// handed: each key is offered once. The open database owns them
// (storage::Database), the enrichers of the catalogues fill them.
struct Catalogues {
  SeenKeys acts{"seen act keys"};
  SeenKeys versions{"seen versions"};
};

// Converts Unix seconds to an instant in the machine's local time zone.
LocalTime ToLocalTime(int64_t unix_seconds);

// The position of the player a run's summary describes: the player whose ID
// equals player_id (the last of several that match), else the first; -1 for
// a run without players.
int64_t DescribedPlayer(int64_t player_id, const model::Run& run);

// Whether a run is still being played (RunStat::InProgress): nothing ended
// it, it is not won, not abandoned, and nothing is named as what killed the
// player.
bool InProgress(const model::Run& run);

// Summarises a run; the player DescribedPlayer chooses gives the Character.
RunStat NewRunStat(int64_t player_id, const model::Run& run);

}  // namespace runsift::stats
