// The Runs page's data: the runs under the filters a page at a time,
// computed by the database on a Reader and sent as JSON.
//
// Thread-safety: the functions share no state; each call uses the Reader it
// is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/filters.hpp"
#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// GET /api/runs: one page of the runs under the filters of web/filters.hpp
// and what the runs hold:
//   result=won|lost|abandoned|unfinished (four apart; unfinished: still
//   being played; finished: the other three, which the figures count; win
//   and loss, of earlier addresses: won, and finished but not won)  card=<card id> (taken at a card
//   choice by a player whose choices count, player=)  relic=<relic id> (held at the end by such a
//   player, RelicHeld)  killer=<encounter or event id> (that ended the run:
//   RunEnd.KilledByEncounter or KilledByEvent),
// paged as ParsePaging reads it (a page beyond the last answers the last),
// sort=start|character|ascension|version|result|floors, dir=desc|asc:
// {"total", "page", "size", "rows": [{id, start, character, ascension,
// version, win, floors, abandoned, in_progress}]}.
Answer Runs(Reader& reader, const Params& params);

// The runs of the Runs list under params (its filters, what the runs hold,
// sort and dir): the WHERE clause on RunStat, the key they are sorted by (then by
// RunId, ascending), and the character each run shows, as SQL; mine, the
// account whose character that is. None when a parameter is bad (failed
// holds the 400) or the engine fails (the 500).
struct RunList {
  Where where;
  std::string key;
  bool descending = true;
  std::string character;
  int64_t mine = 0;
  // The ORDER BY of the list, or of the list read backwards.
  std::string Order(bool backwards = false) const;
};
std::optional<RunList> RunListOrFail(Reader& reader, const Params& params, Answer& failed);

}  // namespace runsift::web
