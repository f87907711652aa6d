// The Trends page's data: the win rate over time and per build, by the size
// of the final deck, by the relics held at the end, and the win streaks of
// each character, computed by the database on a Reader and sent as JSON.
//
// The runs counted are the finished runs under the filters of
// web/filters.hpp (act aside), each under the character mine played in it,
// as on the Overview; an abandoned run counts as lost, or is left out with
// abandoned=out. Whose deck and relics count follows player= as on the
// pages of choices: mine by default (the account of MineOf; the described
// player where no run names one), every player's with player=all.
//
// Thread-safety: the function shares no state; each call uses the Reader it
// is given.
#pragma once

#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// GET /api/trends: {"runs", "wins", "winrate", "lower", "upper" (all
// finished runs under the filters), "account" (mine; 0 when no run names
// one), "all" (player=all), "abandoned" ("lost" or "out": how abandoned
// runs count, in the rates and the streaks),
//   "period" ("month", or "year" over long spans), "time" and "versions"
//   (groups of {period or version, runs, wins, winrate, lower, upper}),
//   "decks": {"unit" ("run", or "deck" with player=all: each player's final
//     deck), "counted" (units with a known deck), "bands": [{"band" (its
//     label), "least", "most" (null: no upper end), runs, wins, winrate,
//     lower, upper}] for the bands that hold runs},
//   "relics": {"runs", "wins" (the runs where a counted player held any
//     relic: those compared), "measured", "nulls", "spread" (the prior the
//     rows were read with), "rows": [{"relic", runs, wins, winrate, lower,
//     upper (the runs that held it), "few" (fewer than 10 runs), "effect",
//     "effect_lower", "effect_upper" (the difference in win rate against
//     the runs that reached as far without it; null when nothing compares),
//     "shrunk", "shrunk_lower", "shrunk_upper", "clear", "lfsr" (that
//     difference read together with every other row)}], the largest lower
//     end of the read difference first},
//   "streaks": [{"character", "runs", "longest": {"runs", "from", "to"}
//     (its longest run of wins, the latest of equal ones; the dates of its
//     first and last run), "current": {"won", "runs", "from"}}] (finished
//     runs in start order)}.
// A malformed filter is a 400 naming it.
Answer Trends(Reader& reader, const Params& params);

}  // namespace runsift::web
