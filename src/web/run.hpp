// The run page's data: one run whole, floor by floor for each player, with
// its relics, final decks, ancient options, end, and its neighbours in the
// Runs list, read from the stored tables of stats/db.hpp and sent as JSON.
//
// Thread-safety: the function shares no state; each call uses the Reader it
// is given.
#pragma once

#include <string_view>

#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// GET /api/run/<RunId>, with the Runs list's parameters (its filters,
// result, sort and dir; see Runs in web/runs.hpp):
//   {"run": {id, start, character, ascension, version, win, floors,
//            abandoned, in_progress, killed_by_encounter, killed_by_event,
//            run_time (seconds), game_mode, acts},
//    "players": [{player (0-based position), account (text: the ids pass
//                 2^53), character, described, mine}],
//    "acts": [{act, name}],
//    "floors": [{floor (1-based across the run, the numbering of
//                floor_added), act, act_floor (0-based within the act),
//                type, room, model (encounter, event or ancient), turns,
//                "players": [{player, hp, max_hp, gold, damage, healed,
//                             "cards": [{card, upgrade, picked}],
//                             "relics": [{relic, picked}]}]}],
//    "relics": [{player, relic, floor_added (0: held from the start)}],
//    "deck": [{player, card, enchantment, amount, count, "floors_added"}]:
//            the final deck, cards alike (same card and enchantment) as one
//            row, with the floors their copies were added on,
//    "ancients": [{act, act_floor, player, "options": [{key, type,
//                  chosen}]}]: one row per player and ancient,
//    "list": {position, total, previous, next}: where the run stands in the
//            Runs list under the parameters; all null when it is not in it}.
// 400 for an id that is no RunId (32 hexadecimal digits) or a bad list
// parameter, 404 for an unknown run.
Answer RunPage(Reader& reader, std::string_view run_id, const Params& params);

}  // namespace runsift::web
