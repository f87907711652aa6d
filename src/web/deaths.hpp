// The Deaths page's data: what ends runs, the HP players bring into each
// act's boss, and where they lose HP, under the shared filters of
// web/filters.hpp, sent as JSON. The database picks the runs; their floors,
// read once per data stamp and held in memory, are counted for each request.
//
// Thread-safety: Deaths may be called from any thread, each call with a
// Reader of its own; the floors held are behind the lock "web.deaths" (a
// leaf: a second request waits while they are read).
#pragma once

#include <cstdint>
#include <string>

#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// A row of fewer fights than this is marked small: its share says little.
inline constexpr int64_t kFewFights = 10;

// GET /api/deaths: over the finished runs under the filters (act= keeps the
// fights, bosses and rooms of that act only):
//   "runs": the finished runs, "ended": those an encounter or event ended;
//   "killers": {"overall": [row], "acts": [{"act", "rows": [row]}]}, a row
//     {"id", "event" (an event, not a fight), "ended" (runs it ended),
//     "fought" (runs that met it, each run once however many players or
//     times), "share" (ended / fought) with its 95% Wilson interval "lower"
//     and "upper", "small" (fewer than kFewFights runs fought it)}, the
//     most runs ended first, then the higher lower end;
//   "hp": the HP each counted player brought into the first boss of each
//     act (their HP after the map point before it), as {"acts",
//     "characters", "ascensions"}: groups of {"act" (and "character", or
//     "low" and "high" of an ascension band of five), "n", "min", "q1",
//     "median", "q3", "max", "maxhp" (the median max HP)};
//   "damage": [{"act", "room", "runs" (counted players' runs that reached
//     the act), "rooms" (rooms of that type they entered), "total", "mean"
//     (damage per run) with its 95% interval "lower" and "upper" (null
//     below two runs)}];
//   "account", "all": whose HP counts: account's by default, every
//   player's with player=all.
// stamp: the DataStamp of what reader reads (web/cache.hpp); empty when
// unknown, and the floors are then read again.
Answer Deaths(Reader& reader, const Params& params, const std::string& stamp = {});

// Reads the floors the Deaths page counts for the data of stamp, unless
// they are held already.
Error ReadFloors(Reader& reader, const std::string& stamp);

}  // namespace runsift::web
