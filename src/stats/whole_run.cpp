// The enrichers that store the rest of a run: its players and their decks,
// every floor, the choices each player made, and how the run ended.
#include "stats/enrichers.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <tuple>
#include <utility>

#include "stats/enrich.hpp"

namespace runsift::stats {
namespace {

// The place of a map point: Act from 1, Floor from 0 within the act.
RoomStat Place(size_t act, size_t floor) {
  return {.Act = static_cast<int64_t>(act) + 1, .Floor = static_cast<int64_t>(floor)};
}

// The position of the player that a map point's entry belongs to: the first
// player with the entry's id, else the entry's own position in the list.
int64_t PlayerOf(const model::Run& run, const model::PlayerStats& entry, size_t index) {
  for (size_t i = 0; i < run.Players.size(); ++i) {
    if (run.Players[i].ID == entry.Stat.PlayerID) return static_cast<int64_t>(i);
  }
  return static_cast<int64_t>(index);
}

// What makes deck cards alike: card, enchantment and its amount, floor added.
using AlikeKey = std::tuple<std::string_view, std::string_view, int64_t, int64_t>;

// Calls visit(place, point) for every map point, in the order of the file.
template <class Visit>
void ForEachPoint(const model::Run& run, Visit&& visit) {
  for (size_t act = 0; act < run.MapPointHistory.size(); ++act) {
    const auto& points = run.MapPointHistory[act];
    for (size_t floor = 0; floor < points.size(); ++floor) visit(Place(act, floor), points[floor]);
  }
}

}  // namespace

Result<Rows> EnrichRunEnd(const model::Run& run, const RunStat& /*stat*/) {
  Rows rows;
  rows.emplace_back(RunEnd{
      .KilledByEncounter = run.KilledByEncounter,
      .KilledByEvent = run.KilledByEvent,
      .RunTime = run.RunTime,
      .Seed = run.Seed,
      .GameMode = run.GameMode,
      .Players = static_cast<int64_t>(run.Players.size()),
      .Acts = static_cast<int64_t>(run.MapPointHistory.size()),
  });
  return {std::move(rows), {}};
}

Result<Rows> EnrichPlayers(const model::Run& run, const RunStat& /*stat*/, int64_t steam_id) {
  const int64_t described = DescribedPlayer(steam_id, run);
  size_t count = 0;  // rows are large: the list is sized once
  for (const model::Player& player : run.Players) {
    count += 1 + player.Deck.size() + player.Relics.size();
  }
  Rows rows;
  rows.reserve(count);
  for (size_t i = 0; i < run.Players.size(); ++i) {
    const model::Player& player = run.Players[i];
    const auto position = static_cast<int64_t>(i);
    rows.emplace_back(RunPlayer{.Player = position,
                                .PlayerID = player.ID,
                                .Character = player.Character,
                                .Described = position == described});
    // Alike cards (a deck starts with several copies of a few) share a row,
    // at the place of the first of them. The deck's positions sorted by
    // what makes cards alike (and then by position) group them; a search of
    // the rows so far would take quadratic time on an outsized deck.
    const std::vector<model::DeckCard>& deck = player.Deck;
    auto alike = [&deck](size_t at) {
      const model::DeckCard& card = deck[at];
      return AlikeKey{card.ID, card.Enchant.ID, card.Enchant.Amount, card.FloorAddedToDeck};
    };
    std::vector<size_t> order(deck.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&alike](size_t a, size_t b) {
      return std::pair(alike(a), a) < std::pair(alike(b), b);
    });
    std::vector<int64_t> copies(deck.size(), 0);  // at the first card of each kind
    for (size_t first = 0, end = 0; first < order.size(); first = end) {
      for (end = first + 1; end < order.size() && alike(order[end]) == alike(order[first]);) ++end;
      copies[order[first]] = static_cast<int64_t>(end - first);
    }
    for (size_t at = 0; at < deck.size(); ++at) {
      if (copies[at] == 0) continue;
      const model::DeckCard& card = deck[at];
      rows.emplace_back(DeckCard{.Player = position,
                                 .PlayerID = player.ID,
                                 .Card = card.ID,
                                 .Enchantment = card.Enchant.ID,
                                 .EnchantmentAmount = card.Enchant.Amount,
                                 .FloorAdded = card.FloorAddedToDeck,
                                 .Count = copies[at]});
    }
    for (const model::FloorItem& relic : player.Relics) {
      rows.emplace_back(RelicHeld{.Player = position,
                                  .PlayerID = player.ID,
                                  .Relic = relic.ID,
                                  .FloorAdded = relic.FloorAddedToDeck});
    }
  }
  return {std::move(rows), {}};
}

Result<Rows> EnrichFloors(const model::Run& run, const RunStat& /*stat*/) {
  size_t count = 0;
  ForEachPoint(run, [&count](const RoomStat&, const model::MapPoint& point) {
    count += point.PlayerStats.size();
  });
  Rows rows;
  rows.reserve(count);
  ForEachPoint(run, [&](const RoomStat& place, const model::MapPoint& point) {
    int64_t turns = 0;
    for (const model::Room& room : point.Rooms) turns += room.TurnsTaken;
    static const model::Room kNoRoom;
    const model::Room& last = point.Rooms.empty() ? kNoRoom : point.Rooms.back();
    for (size_t i = 0; i < point.PlayerStats.size(); ++i) {
      const model::PlayerStats& entry = point.PlayerStats[i];
      rows.emplace_back(FloorStat{.Player = PlayerOf(run, entry, i),
                                  .Room = place,
                                  .MapPointType = point.MapPointType,
                                  .RoomType = last.RoomType,
                                  .ModelID = last.ModelID,
                                  .TurnsTaken = turns,
                                  .Stat = entry.Stat});
    }
  });
  return {std::move(rows), {}};
}

Result<Rows> EnrichPlayerChoices(const model::Run& run, const RunStat& /*stat*/) {
  size_t count = 0;
  ForEachPoint(run, [&count](const RoomStat&, const model::MapPoint& point) {
    for (const model::PlayerStats& entry : point.PlayerStats) {
      count += entry.RelicChoices.size() + entry.CardsTransformed.size() +
               entry.EventChoices.size() + entry.AncientChoice.size();
    }
  });
  Rows rows;
  rows.reserve(count);
  ForEachPoint(run, [&](const RoomStat& place, const model::MapPoint& point) {
    for (size_t i = 0; i < point.PlayerStats.size(); ++i) {
      const model::PlayerStats& entry = point.PlayerStats[i];
      const int64_t player = PlayerOf(run, entry, i);
      const int64_t id = entry.Stat.PlayerID;
      for (const model::RelicChoice& relic : entry.RelicChoices) {
        rows.emplace_back(RelicOffer{.Player = player,
                                     .PlayerID = id,
                                     .Room = place,
                                     .Relic = relic.Choice,
                                     .Picked = relic.WasPicked});
      }
      for (const model::CardTransform& change : entry.CardsTransformed) {
        rows.emplace_back(CardTransform{.Player = player,
                                        .PlayerID = id,
                                        .Room = place,
                                        .OriginalCard = change.OriginalCard.ID,
                                        .FinalCard = change.FinalCard.ID});
      }
      for (const model::EventChoice& event : entry.EventChoices) {
        rows.emplace_back(EventChoice{.Player = player,
                                      .PlayerID = id,
                                      .Room = place,
                                      .TitleKey = event.EventTitle.Key,
                                      .TitleTable = event.EventTitle.Table});
      }
      // Ancient options count only at ancient map points, as in AncientChoice.
      if (point.MapPointType != "ancient") continue;
      for (const model::AncientOffer& offer : entry.AncientChoice) {
        rows.emplace_back(
            AncientOffer{.Player = player,
                         .PlayerID = id,
                         .Room = place,
                         .Option = {.Key = offer.TextKey, .Type = offer.OptionTitle.Table},
                         .Chosen = offer.WasChosen});
      }
    }
  });
  return {std::move(rows), {}};
}

}  // namespace runsift::stats
