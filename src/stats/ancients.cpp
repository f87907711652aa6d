#include "stats/enrichers.hpp"

namespace runsift::stats {

Result<Rows> EnrichAncients(const model::Run& run, const RunStat& /*stat*/) {
  size_t count = 0;  // rows are large: the list is sized once
  for (const auto& points : run.MapPointHistory) {
    for (const model::MapPoint& point : points) {
      if (point.MapPointType != "ancient") continue;
      for (const model::PlayerStats& player : point.PlayerStats)
        count += player.AncientChoice.size();
    }
  }
  Rows rows;
  rows.reserve(count);
  for (size_t act = 0; act < run.MapPointHistory.size(); ++act) {
    // An act beyond the run's list of acts has no name to give.
    const std::string_view act_name = act < run.Acts.size() ? std::string_view(run.Acts[act]) : "";
    for (const model::MapPoint& point : run.MapPointHistory[act]) {
      if (point.MapPointType != "ancient") continue;
      for (const model::PlayerStats& player : point.PlayerStats) {
        for (const model::AncientOffer& offer : player.AncientChoice) {
          rows.emplace_back(AncientChoice{
              .Option = {.Key = offer.TextKey, .Type = offer.OptionTitle.Table},
              .ActIndex = static_cast<int64_t>(act),
              .ActName = act_name,
              .Chosen = offer.WasChosen,
          });
        }
      }
    }
  }
  return {std::move(rows), {}};
}

}  // namespace runsift::stats
