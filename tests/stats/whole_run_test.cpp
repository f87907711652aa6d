// The enrichers of the rest of a run, on small hand-made runs whose rows are
// written out in full.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "stats/enrich.hpp"
#include "stats/enrichers.hpp"

namespace runsift::stats {
namespace {

// A co-op run killed by an event. The two players list their entries at the
// ancient in the other order than "players", and choose differently there;
// the first player meets the event, the second transforms a card.
constexpr const char* kCoop = R"({
  "acts": ["ACT.ONE", "ACT.TWO"], "killed_by_event": "EVENT.PIT", "run_time": 1234,
  "seed": "SEED7", "game_mode": "standard",
  "players": [
    {"id": 11, "character": "CHARACTER.A",
     "deck": [{"floor_added_to_deck": 0, "id": "CARD.S"},
              {"floor_added_to_deck": 3, "id": "CARD.X",
               "enchantment": {"amount": 2, "id": "ENCHANT.E"}},
              {"floor_added_to_deck": 0, "id": "CARD.S"},
              {"floor_added_to_deck": 3, "id": "CARD.X"},
              {"floor_added_to_deck": 0, "id": "CARD.S"}],
     "relics": [{"floor_added_to_deck": 0, "id": "RELIC.R"}]},
    {"id": 22, "character": "CHARACTER.B", "deck": [{"floor_added_to_deck": 1, "id": "CARD.T"}]}],
  "map_point_history": [
    [{"map_point_type": "ancient",
      "player_stats": [
        {"player_id": 22, "current_hp": 50,
         "ancient_choice": [{"TextKey": "K1", "title": {"table": "relics"}, "was_chosen": true},
                            {"TextKey": "K2", "title": {"table": "cards"}}]},
        {"player_id": 11, "current_hp": 60,
         "ancient_choice": [{"TextKey": "K1", "title": {"table": "relics"}},
                            {"TextKey": "K2", "title": {"table": "cards"}, "was_chosen": true}]}],
      "rooms": [{"model_id": "ANCIENT.A", "room_type": "ancient"}]}],
    [{"map_point_type": "monster", "rooms": [
        {"model_id": "ENC.A", "room_type": "monster", "turns_taken": 3},
        {"model_id": "ENC.B", "room_type": "elite", "turns_taken": 5}]},
     {"map_point_type": "event",
      "player_stats": [
        {"player_id": 11, "damage_taken": 9,
         "event_choices": [{"title": {"key": "EVENT.PIT.o1", "table": "events"}}],
         "relic_choices": [{"choice": "RELIC.Q", "was_picked": true}, {"choice": "RELIC.W"}]},
        {"player_id": 22,
         "cards_transformed": [{"final_card": {"id": "CARD.F"},
                                "original_card": {"id": "CARD.T"}}]}],
      "rooms": [{"model_id": "EVENT.PIT", "room_type": "event"}]}]]
})";

// Rows of one kind, in the order the enricher made them.
template <class Kind>
std::vector<Kind> Only(const Rows& rows) {
  std::vector<Kind> out;
  for (const Row& row : rows) {
    if (const auto* r = std::get_if<Kind>(&row)) out.push_back(*r);
  }
  return out;
}

class WholeRunTest : public ::testing::Test {
 protected:
  Rows Enrich(Result<Rows> (*enricher)(const model::Run&, const RunStat&), const char* json) {
    const model::Run& run = Decode(json);
    auto [rows, enrich_err] = enricher(run, NewRunStat(0, run));
    EXPECT_TRUE(enrich_err.ok());
    return rows;
  }
  Rows Players(const char* json, int64_t steam_id) {
    const model::Run& run = Decode(json);
    auto [rows, enrich_err] = EnrichPlayers(run, NewRunStat(steam_id, run), steam_id);
    EXPECT_TRUE(enrich_err.ok());
    return rows;
  }

 private:
  // The run of json, kept for the test: its rows view it.
  const model::Run& Decode(const char* json) {
    auto [run, err] = model::NewRun(json);
    EXPECT_TRUE(err.ok()) << err.message();
    return runs_.emplace_back(std::move(run));
  }
  std::deque<model::Run> runs_;
};

TEST_F(WholeRunTest, PlayersAndWhoTheSummaryDescribes) {
  // Without --steamid the first player is described; with it, its player.
  for (int64_t steam_id : {0, 22}) {
    Rows rows = Players(kCoop, steam_id);
    EXPECT_EQ(Only<RunPlayer>(rows),
              (std::vector<RunPlayer>{{0, 11, "CHARACTER.A", steam_id == 0},
                                      {1, 22, "CHARACTER.B", steam_id == 22}}));
    // Alike cards share a row: an enchanted copy is not alike.
    EXPECT_EQ(Only<DeckCard>(rows), (std::vector<DeckCard>{{0, 11, "CARD.S", "", 0, 0, 3},
                                                           {0, 11, "CARD.X", "ENCHANT.E", 2, 3, 1},
                                                           {0, 11, "CARD.X", "", 0, 3, 1},
                                                           {1, 22, "CARD.T", "", 0, 1, 1}}));
    EXPECT_EQ(Only<RelicHeld>(rows), (std::vector<RelicHeld>{{0, 11, "RELIC.R", 0}}));
  }
}

TEST_F(WholeRunTest, EachPlayersChoicesAreTheirOwn) {
  Rows rows = Enrich(EnrichPlayerChoices, kCoop);
  // At the ancient, the entry of id 22 comes first but belongs to player 1.
  EXPECT_EQ(Only<AncientOffer>(rows),
            (std::vector<AncientOffer>{{1, 22, {1, 0}, {"K1", "relics"}, true},
                                       {1, 22, {1, 0}, {"K2", "cards"}, false},
                                       {0, 11, {1, 0}, {"K1", "relics"}, false},
                                       {0, 11, {1, 0}, {"K2", "cards"}, true}}));
  EXPECT_EQ(Only<RelicOffer>(rows), (std::vector<RelicOffer>{{0, 11, {2, 1}, "RELIC.Q", true},
                                                             {0, 11, {2, 1}, "RELIC.W", false}}));
  EXPECT_EQ(Only<EventChoice>(rows),
            (std::vector<EventChoice>{{0, 11, {2, 1}, "EVENT.PIT.o1", "events"}}));
  EXPECT_EQ(Only<CardTransform>(rows),
            (std::vector<CardTransform>{{1, 22, {2, 1}, "CARD.T", "CARD.F"}}));
}

TEST_F(WholeRunTest, FloorsPerPlayerWithTheRoomsTheyLedTo) {
  Rows rows = Enrich(EnrichFloors, kCoop);
  model::PlayerStat at_ancient_b{.CurrentHp = 50, .PlayerID = 22};
  model::PlayerStat at_ancient_a{.CurrentHp = 60, .PlayerID = 11};
  model::PlayerStat at_event_a{.DamageTaken = 9, .PlayerID = 11};
  model::PlayerStat at_event_b{.PlayerID = 22};
  // The monster point has no players' entries, so no rows.
  EXPECT_EQ(Only<FloorStat>(rows),
            (std::vector<FloorStat>{{1, {1, 0}, "ancient", "ancient", "ANCIENT.A", 0, at_ancient_b},
                                    {0, {1, 0}, "ancient", "ancient", "ANCIENT.A", 0, at_ancient_a},
                                    {0, {2, 1}, "event", "event", "EVENT.PIT", 0, at_event_a},
                                    {1, {2, 1}, "event", "event", "EVENT.PIT", 0, at_event_b}}));
  // A map point that led from one room to another: its last room, and the
  // turns of both.
  const char* two_rooms = R"({"map_point_history": [[{"map_point_type": "unknown",
      "player_stats": [{"player_id": 1}],
      "rooms": [{"model_id": "EVENT.AMBUSH", "room_type": "event", "turns_taken": 0},
                {"model_id": "ENC.B", "room_type": "monster", "turns_taken": 5},
                {"model_id": "ENC.C", "room_type": "elite", "turns_taken": 4}]}]]})";
  rows = Enrich(EnrichFloors, two_rooms);
  EXPECT_EQ(Only<FloorStat>(rows),
            (std::vector<FloorStat>{
                {0, {1, 0}, "unknown", "elite", "ENC.C", 9, model::PlayerStat{.PlayerID = 1}}}));
}

TEST_F(WholeRunTest, TheRunsEnd) {
  struct Case {
    const char* json;
    RunEnd want;
  } cases[] = {
      {kCoop, {"", "EVENT.PIT", 1234, "SEED7", "standard", 2, 2}},
      {R"({"killed_by_encounter": "ENC.BRUTE", "players": [{"id": 1}],
           "map_point_history": [[], [], []]})",
       {"ENC.BRUTE", "", 0, "", "", 1, 3}},
      // Abandoned: nothing killed it.
      {R"({"was_abandoned": true, "players": [{"id": 1}], "map_point_history": [[]]})",
       {"", "", 0, "", "", 1, 1}},
      {"{}", {"", "", 0, "", "", 0, 0}},
  };
  for (Case& c : cases) {
    Rows rows = Enrich(EnrichRunEnd, c.json);
    EXPECT_EQ(Only<RunEnd>(rows), std::vector<RunEnd>{c.want}) << c.json;
  }
}

// A run without players: its entries belong to the player at their own
// position, and no player is described.
TEST_F(WholeRunTest, ARunWithoutPlayers) {
  const char* json = R"({"map_point_history": [[{"map_point_type": "elite",
      "player_stats": [{"player_id": 5, "relic_choices": [{"choice": "RELIC.Q"}]}]}]]})";
  EXPECT_TRUE(Players(json, 0).empty());
  EXPECT_EQ(Only<RelicOffer>(Enrich(EnrichPlayerChoices, json)),
            (std::vector<RelicOffer>{{0, 5, {1, 0}, "RELIC.Q", false}}));
  EXPECT_EQ(Only<FloorStat>(Enrich(EnrichFloors, json)).size(), 1u);
}

}  // namespace
}  // namespace runsift::stats
