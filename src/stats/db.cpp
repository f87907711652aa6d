/*
 * Derives a run's summary from the run itself, with DescribedPlayer choosing the character and
 * InProgress judging whether it has ended.
 */
#include "stats/db.hpp"

namespace runsift::stats {

int64_t DescribedPlayer(int64_t player_id, const model::Run& run) {
  int64_t chosen = run.Players.empty() ? -1 : 0;
  for (size_t i = 0; i < run.Players.size(); ++i) {
    // No break here, so a later match wins: IDs 7, 9, 7 give 2 for player 7, and 0 for an unknown
    // player 5.
    if (run.Players[i].ID == player_id) chosen = static_cast<int64_t>(i);
  }
  return chosen;
}

bool InProgress(const model::Run& run) {
  return !run.Win && !run.WasAbandoned && run.KilledByEncounter.empty() &&
         run.KilledByEvent.empty();
}

RunStat NewRunStat(int64_t player_id, const model::Run& run) {
  const int64_t described = DescribedPlayer(player_id, run);
  // Stays null for a run without players, which leaves Character empty below.
  const model::Player* chosen =
      described < 0 ? nullptr : &run.Players[static_cast<size_t>(described)];
  int64_t floors = 0;
  for (const auto& act : run.MapPointHistory) floors += static_cast<int64_t>(act.size());

  return RunStat{
      .RunId = run.RunId,
      .StartTime = ToLocalTime(run.StartTime),
      .Ascension = run.Ascension,
      .Version = run.BuildID,
      .Win = run.Win,
      .FloorsClimbed = floors,
      .Abandoned = run.WasAbandoned,
      .InProgress = InProgress(run),
      .Character = chosen != nullptr ? std::string_view(chosen->Character) : "",
  };
}

}  // namespace runsift::stats
