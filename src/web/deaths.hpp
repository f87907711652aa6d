// The Deaths page's data: what ends runs, the HP players bring into each
// act's boss, and where they lose HP, under the shared filters of
// web/filters.hpp, sent as JSON. The database picks the runs; their floors,
// read once per data stamp and held in memory, are counted for each request.
//
// Thread-safety: Deaths may be called from any thread, each call with a
// Reader of its own; a FloorsCache may be used from any thread, its floors
// behind the lock "web.deaths" (a leaf: a second request waits while they
// are read).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "error.hpp"
#include "web/cache.hpp"
#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// Every stored run's end and each player's floors, as the page counts them.
struct Floors;

// Reads every stored run's end and each player's floors.
Result<std::shared_ptr<const Floors>> LoadFloors(Reader& reader);

// The Floors of the data as it stands (web/cache.hpp), under the lock
// "web.deaths".
class FloorsCache : public StampedCache<Floors> {
 public:
  FloorsCache() : StampedCache("web.deaths", &LoadFloors) {}
};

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
// The floors come from held, for the data of stamp.
Answer Deaths(FloorsCache& held, Reader& reader, const Params& params, const std::string& stamp);

// The same with the floors read for this call alone.
Answer Deaths(Reader& reader, const Params& params);

}  // namespace runsift::web
