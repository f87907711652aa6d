// The filters of the dashboard's pages: read from the request parameters,
// and as SQL conditions.
//
// Filters (URL parameters; all optional):
//   character=<Character>  act=<1..99>  amin=<n>  amax=<n>  version=<build>
//   (character=— and version=—, the dash the page shows, choose the runs
//   whose character or build is empty or unknown)
//   from=YYYY-MM-DD  to=YYYY-MM-DD (both inclusive, on the local date of the
//   run's start)  mode=solo|coop  player=mine|partner|all (whose choices
//   count: mine, by default; partner: the other players of the co-op runs
//   mine played in, only those runs; or every player's)
//   abandoned=lost|out (lost, the default: an abandoned run
//   counts as a run that was lost; out: abandoned runs are left out, since
//   a player who quit to try something else did not lose to the game)
// The Runs page adds what its runs hold: result=, card=, relic=, killer=
// (web/runs.hpp).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/storage.hpp"
#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

enum class Mode { kAll, kSolo, kCoop };

// The parameter value that chooses an empty character or build.
inline constexpr std::string_view kEmptyChoice = "\u2014";

struct Filters {
  // None: any; empty: the runs whose value is empty or NULL.
  std::optional<std::string> character;
  std::optional<int64_t> act;  // 1-based
  std::optional<int64_t> ascension_min, ascension_max;
  std::optional<std::string> version;
  std::string from, to;
  Mode mode = Mode::kAll;
  bool all_players = false;        // every player's choices, not only the described one's
  bool partner = false;            // player=partner: the choices of mine's co-op partners
  bool without_abandoned = false;  // abandoned=out: abandoned runs are left out
  // player=mine: the account whose choices count (account=); none: the one
  // of --steamid, else the profile's owner (web/offers.hpp).
  std::optional<int64_t> account;
};

// The filters of params; an error names the parameter that is malformed or
// out of range (an act beyond 1..99, a date that is no calendar date).
Result<Filters> ParseFilters(const Params& params);

// The act column of a table and the number its first act has there.
struct ActColumn {
  std::string_view name;  // empty: the table has no act
  int64_t first = 1;
};

// The WHERE clause of the filters and its parameters.
struct Where {
  std::string sql;
  std::vector<storage::Value> params;

  void Add(std::string_view condition, storage::Value value);
  void Add(std::string_view condition);
};

// The condition that column holds value: none for no value, "empty or NULL"
// for an empty one.
void AddChoice(Where& w, std::string_view column, const std::optional<std::string>& value);

// The filters (all but player) as conditions on a table with the summary's
// columns (RunStat, CardChoice, AncientChoice); character, the column (or
// expression) the character filter compares.
Where FilterWhere(const Filters& f, ActColumn act, std::string_view character = "Character");

// The account asked to be "mine": account=, else --steamid; none when
// "mine" is the profile's owner, the account found in the most runs.
std::optional<int64_t> AskedMine(const Filters& f);

// The account whose runs are "mine": the one asked for, else the profile's
// owner (the smaller id of a tie, as the offers rank them); 0 when no run
// names an account.
Result<int64_t> MineOf(Reader& reader, const Filters& f);

// The character mine played in the RunStat row at hand, as SQL: in a co-op
// run the summary may describe the partner. The summary's own where mine
// did not play, or no account is known.
std::string MyCharacter(int64_t mine);

// The condition that a row of a table with the columns RunId and PlayerID
// (CardChoice, RelicHeld) is of a player whose choices count: mine (in a
// run without player rows, any: the described player's), mine's partners
// in the runs mine played, or anyone. mine as MineOf answers it.
std::string WhoseRow(const Filters& f, int64_t mine, std::string_view table);

// --- Values of a row ---

int64_t Int(const storage::Value& value);
std::string Str(const storage::Value& value);
const char* Bool(bool b);

}  // namespace runsift::web
