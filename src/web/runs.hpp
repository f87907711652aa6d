// The Runs page's data: the runs under the filters a page at a time, and
// one run act by act, computed by the database on a Reader and sent as JSON.
//
// Thread-safety: the functions share no state; each call uses the Reader it
// is given.
#pragma once

#include <string_view>

#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// GET /api/runs: one page of the runs under the filters of web/filters.hpp
// and what the runs hold:
//   result=won|lost|abandoned|unfinished (four apart; unfinished: still
//   being played; win and loss, of earlier addresses: won, and finished
//   but not won)  card=<card id> (taken at a card choice by a player whose
//   choices count, player=)  relic=<relic id> (held at the end by such a
//   player, RelicHeld)  killer=<encounter or event id> (that ended the run:
//   RunEnd.KilledByEncounter or KilledByEvent),
// paged as ParsePaging reads it (a page beyond the last answers the last),
// sort=start|character|ascension|version|result|floors, dir=desc|asc:
// {"total", "page", "size", "rows": [{id, start, character, ascension,
// version, win, floors, abandoned, in_progress}]}.
Answer Runs(Reader& reader, const Params& params);

// GET /api/run/<RunId>: one run act by act: {"run": {the members of a row
// of Runs, in_progress}, "players", "acts": [{act, name, "ancients": [{key,
// type, chosen}], "floors": [{floor, player, "cards": [{card, upgrade,
// picked}]}]}]}: its ancient options with the one chosen, and floor by
// floor the cards offered to each player with the one picked. 404 for an
// unknown run.
Answer RunDetail(Reader& reader, std::string_view run_id);

}  // namespace runsift::web
