/*
 * Flattens a run's map history into one row per card offered, in order of act, map point, player
 * and offer.
 */
#include "stats/enrichers.hpp"

namespace runsift::stats {

Result<Rows> EnrichCardChoice(const model::Run& run, const RunStat& /*stat*/) {
  // Rows are large: count them first so that the list is never moved.
  size_t count = 0;
  for (const auto& points : run.MapPointHistory) {
    for (const model::MapPoint& point : points) {
      // Must match the nesting of the loops below; a count too low would bring back reallocation.
      for (const model::PlayerStats& player : point.PlayerStats) count += player.CardChoices.size();
    }
  }
  Rows rows;
  rows.reserve(count);
  for (size_t act = 0; act < run.MapPointHistory.size(); ++act) {
    const auto& points = run.MapPointHistory[act];
    for (size_t floor = 0; floor < points.size(); ++floor) {
      for (const model::PlayerStats& player : points[floor].PlayerStats) {
        for (const model::CardOffer& offer : player.CardChoices) {
          // Act is shifted to count from 1 while Floor stays 0-based: the first map point of the
          // second act gives Act 2, Floor 0.
          rows.emplace_back(CardChoice{
              .Stat = player.Stat,
              .Room = {.Act = static_cast<int64_t>(act) + 1, .Floor = static_cast<int64_t>(floor)},
              .Card = offer.Card.Id,
              .Upgrade = offer.Card.CurrentUpgradeLevel,
              .Picked = offer.WasPicked,
          });
        }
      }
    }
  }
  return {std::move(rows), {}};
}

}  // namespace runsift::stats
