// What wins: the cards, ancient options and relics offered under a filter
// set, counted per run and compared within each map point.
//
// The unit is the run. For every name offered to the player (mine, every
// player with player=all, or mine's co-op partners with player=partner,
// web/filters.hpp) in the finished
// runs under the filters: the runs it was offered in, the runs it was taken
// in (at least once), the runs it was offered in and never taken, the win
// rate of each with its 95% Wilson interval, and the effect of taking it: at
// each map point (act and floor) the runs that took it there against the
// runs that were offered it there and passed, so that both got exactly as
// far, runs that already held it left out, pooled over the map points as a
// Mantel-Haenszel difference with its 95% interval, and that effect read
// together with every other name's (stats/estimate.hpp). Beside them, the baseline: the win rate
// of all those runs. docs/statistics.md explains each figure.
//
// The counting runs over the offers held in memory (web/offers.hpp).
//
// Thread-safety: the functions share no state; each reads the Offers or
// uses the Reader it is given.
#pragma once

#include <string_view>

#include "web/offers.hpp"
#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// GET /api/cards, /api/ancients, /api/relics: {"baseline": {runs, wins,
// winrate, winlower, winupper}, "mine": {all, account, runs, of, how, accounts},
// "shrinkage": {measured, nulls, spread, helps, hurts}, "min", "sort", "dir",
// "page", "pages", "total", "rows": [{name, type, offered, taken, passed,
// taken_wins, passed_wins, pickrate, winrate, lower, upper, passrate,
// passlower, passupper, effect, effect_lower, effect_upper, compared,
// shrunk, shrunk_lower, shrunk_upper, lfsr, clear, small, and key for a name
// too long for an address, the MD5 of its bytes}]}. Rates and effects
// are fractions, exact (the page rounds them); a rate without runs is null.
// effect*: the row on its own; shrunk*: read together with every row under
// the filters (stats::Shrink: the posterior mean and 95% interval), lfsr
// its local false sign rate, clear 1 / -1 when it clearly helps / hurts
// (the interval clears zero), else 0; "nulls" and "spread": the prior's
// weight on doing nothing and its sd. "mine": whose choices count
// (player=mine, the default): the account (account=, else --steamid, else
// the profile's owner), the runs it plays in of the runs with players, and
// the accounts found, most runs first. "small": fewer than min runs
// (min=10 by default) on either side; hide=1 leaves those out (they are
// still read together with the others). sort=effect (the lower bound of
// the effect read together, the default) | shrunk | difference | winrate |
// lower | pickrate | offered | taken | name, dir=desc|asc (effect: ties by
// the chance that it helps); page and size as ParsePaging reads them, 100
// rows a page by default, a page beyond the last answering the last.
Answer Choices(const Offers& offers, const Params& params, ChoiceKind kind);

// GET /api/choice?kind=card|ancient|relic&name=<name>: one name's page under
// the filters: its figures as one row of Choices (read together with every
// other name of its kind), "mine" and "shrinkage" as there, "act" the act
// filtered on (null for every act), the effect (on its own, and read with
// the prior of the page's rows) act by act
// (every act, whatever the act filter), by ascension band and by game build, the win rate by where
// in the act it was taken, and the cards most often picked in the same runs with the pair's win
// rate and lift; for cards, "again": taking one more copy (at each map
// point the runs that held it already and took it again against those
// that skipped the reward): {taken, passed, effect*, shrunk*, lfsr, clear},
// null for the other kinds; "whose": mine against my partners' (unless
// player=all), over the co-op runs mine played in beside another account:
// {runs, "mine": a row, "partner": a row} (rows as the list's, each on its
// own: shrunk* null), null unless both were offered it there.
Answer ChoicePage(const Offers& offers, const Params& params);

// GET /api/cards.csv, /api/ancients.csv, /api/relics.csv: the rows of
// Choices under the same parameters, every page, as CSV (RFC 4180, CRLF):
// a header of the rows' JSON member names, then a line per row with each
// figure as the JSON has it (exact; an empty field for null). On success
// Answer::json holds the CSV text; a refused parameter answers JSON.
Answer ChoicesCsv(const Offers& offers, const Params& params, ChoiceKind kind);

// The same on offers read from reader for this call alone.
Answer Choices(Reader& reader, const Params& params, ChoiceKind kind);
Answer ChoicesCsv(Reader& reader, const Params& params, ChoiceKind kind);
Answer ChoicePage(Reader& reader, const Params& params);

}  // namespace runsift::web
