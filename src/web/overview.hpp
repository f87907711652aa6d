// The Overview page's data and the header's: the scan's progress, what the
// filter controls offer, and the finished runs under the filters with their
// wins, computed by the database on a Reader and sent as JSON.
//
// Thread-safety: the functions share no state; each call uses the Reader
// it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/progress.hpp"
#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// GET /api/status: {"digested", "done", "skipped", "profile", "stored"}: the
// runs this process has digested, whether its scan has ended, how many
// files it skipped, the profile folder it looks in, and the runs stored in
// the database (null when they cannot be counted).
Answer Status(Reader& reader, const ingest::Progress& progress);

// GET /api/filters: what the filter controls offer: {"characters",
// "versions" (builds in the order people read them), "acts": [{act, name}],
// "ascension": [least, most], "dates": [first, last]} of the stored runs.
Answer FilterOptions(Reader& reader);

// GET /api/overview: the finished runs under the filters of
// web/filters.hpp (act aside): {"runs", "wins", "winrate", "abandoned",
// "unfinished" (the runs under the filters still being played, which no
// figure counts), "floors" (the mean floors climbed), "characters",
// "ascensions", "versions" and "time" (groups of {<key>, runs, wins,
// winrate, lower, upper}, by character, ascension, build, and month or, over
// long spans, year as "period" says), "skipped" (the files skipped, with
// their reasons), "streak" {won, runs}, "recent" (per character, the win
// rate of its last 25, 50 and 100 runs), "ends" (what ended the lost runs:
// {deaths, killers, rows: [{by, event, runs, share, lower, upper}]}, the
// ten that ended the most, their share of the deaths with its interval)}.
Answer Overview(Reader& reader, const Params& params, const ingest::Progress& progress);

// --- What the pages of win rates share ---

class Json;
struct Where;

// The runs of w (a WHERE clause on RunStat) grouped by column as rows of
// (value, runs, wins), in the order of the values.
Result<storage::Rows> RunsBy(Reader& reader, const Where& w, std::string_view column);

// The same by the month the runs started or, over more than 48 months, by
// year; period is set to "month" or "year".
Result<storage::Rows> RunsByPeriod(Reader& reader, const Where& w, std::string& period);

// rows ordered by their first column, builds as people read them: "v0.9.4"
// before "v0.10.0".
void SortNaturally(storage::Rows& rows);

// The members "runs", "wins", "winrate" and the 95% Wilson interval of the
// win rate, "lower" and "upper" (null without runs).
void WinRate(Json& json, int64_t wins, int64_t runs);

// rows of (label, runs, wins) as [{"<key>": label, "runs", "wins",
// "winrate", "lower", "upper"}].
void Groups(Json& json, const storage::Rows& rows, std::string_view key);

}  // namespace runsift::web
