// The enrichers: functions that turn a run and its summary into rows.
//
//   "act"             EnrichActs           the act catalogue, each key once per database
//   "version"         EnrichGameVersion    the game-build catalogue, each build once
//   "ancient choice"  EnrichAncients       one row per option offered at an ancient
//   "card choice"     EnrichCardChoice     one row per card offered in a card choice
//   "run end"         EnrichRunEnd         one RunEnd: what ended the run, its seed, mode
//   "player"          EnrichPlayers        per player: RunPlayer, DeckCard, RelicHeld rows
//   "floor"           EnrichFloors         per player and map point: a FloorStat
//   "player choice"   EnrichPlayerChoices  per player and map point: RelicOffer,
//                                          CardTransform, EventChoice, AncientOffer rows
//
// Thread-safety: all may run at once on any threads. The catalogue enrichers
// share the sets of seen keys they are given, each behind its own lock; the others
// read only their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "model/run.hpp"
#include "stats/db.hpp"

namespace runsift::stats {

using Rows = std::vector<Row>;

// The catalogue enrichers offer a key only when seen does not hold it yet,
// and add it there.
Result<Rows> EnrichActs(const model::Run& run, const RunStat& stat, Catalogues& seen);
Result<Rows> EnrichGameVersion(const model::Run& run, const RunStat& stat, Catalogues& seen);
Result<Rows> EnrichAncients(const model::Run& run, const RunStat& stat);
Result<Rows> EnrichCardChoice(const model::Run& run, const RunStat& stat);
Result<Rows> EnrichRunEnd(const model::Run& run, const RunStat& stat);
// steam_id picks the described player (DescribedPlayer).
Result<Rows> EnrichPlayers(const model::Run& run, const RunStat& stat, int64_t steam_id);
Result<Rows> EnrichFloors(const model::Run& run, const RunStat& stat);
Result<Rows> EnrichPlayerChoices(const model::Run& run, const RunStat& stat);

// The part of an act key before its first ".".
std::string_view Label(std::string_view key);

}  // namespace runsift::stats
