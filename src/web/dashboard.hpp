// The dashboard's data: the figures behind its pages, each computed by the
// database on a Reader and sent as JSON. Whole tables never leave the
// server: the cards and ancient options come as one aggregate row each, the
// runs a page at a time, and the query box stops at a row cap.
//
// Filters shared by the pages (URL parameters; all optional):
//   character=<Character>  act=<1-based act>  amin=<n>  amax=<n>
//   version=<build>        from=YYYY-MM-DD    to=YYYY-MM-DD (both inclusive,
//                          on the local date of the run's start)
//
// Thread-safety: the functions share no state apart from the ingest
// progress they read; each call uses the Reader it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/sync.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// Request parameters (httplib::Params has this type).
using Params = std::multimap<std::string, std::string>;

// A JSON answer with its HTTP status: 200, 400 for a bad parameter (the
// body then holds {"error": ...}), 404 for an unknown run, 500 for an engine
// error.
struct Answer {
  int status = 200;
  std::string json;
};

// The bounds of the 95% Wilson score interval of wins out of n; 0 and 1 for
// n = 0. The lower bound ranks win rates: few games give a wide interval
// and so a low bound, whatever their rate.
double WilsonLower(int64_t wins, int64_t n);
double WilsonUpper(int64_t wins, int64_t n);

// GET /api/status: {"digested", "done", "skipped"}: the runs this process
// has digested, whether its scan has ended, and how many files it skipped.
Answer Status();

// GET /api/filters: what the filter controls offer: characters, builds,
// acts, the ascension range and the date range of the stored runs.
Answer FilterOptions(Reader& reader);

// GET /api/overview: runs, wins and win rate under the filters (act aside),
// per character, per ascension, over time (by month, or by year over long
// spans), per game build, and the skipped files with their reasons.
Answer Overview(Reader& reader, const Params& params);

// GET /api/cards: one row per card under the filters: times offered and
// picked, pick rate, wins when picked and when passed over, the win rate
// when picked with its Wilson interval, and "small" when picked fewer than
// min times (min=10 by default; hide=1 leaves those out). Sorted by
// sort=lower|winrate|passrate|delta|pickrate|offered|picked|card,
// dir=desc|asc; by default the lower bound, descending.
Answer Cards(Reader& reader, const Params& params);

// GET /api/ancients: the same per ancient option: chosen and passed over.
Answer Ancients(Reader& reader, const Params& params);

// GET /api/runs: one page of the runs under the filters (result=win|loss
// too), page=1&size=50, sort=start|character|ascension|version|result|floors.
Answer Runs(Reader& reader, const Params& params);

// GET /api/run/<RunId>: one run act by act: its ancient options with the
// one chosen, and floor by floor the cards offered with the one picked.
Answer RunDetail(Reader& reader, std::string_view run_id);

// POST /api/sql: one read-only statement of the player's own. Answers
// {"columns", "rows", "shown", "total"}: at most cap rows, and the count of
// all rows. Rows stop before the rows text would pass byte_cap; the answer
// then also holds "cut_at_bytes": byte_cap. When the deadline passes while
// the rows beyond those shown are being counted, total is null (unknown)
// and the rows shown are answered. Two statements, a statement that writes
// or that the Reader's authorizer refuses, and one that runs past budget
// (stepping or encoding its rows) get 400.
inline constexpr size_t kSqlAnswerBytes = 4'000'000;
Answer RunSql(Reader& reader, std::string_view sql, std::chrono::milliseconds budget,
              int64_t cap, size_t byte_cap = kSqlAnswerBytes);

// What identifies the stored data as it stands: the last rows of the tables
// and the number of runs. Changes whenever the indexer stores or replaces a
// run; empty when it cannot be read.
std::string DataStamp(Reader& reader);

// The answers of the aggregate endpoints for the data of one DataStamp, so
// that returning to a page, or the back button, answers at once. A new stamp
// empties it; so does a full cache.
//
// Thread-safety: may be used from any thread.
class FigureCache {
 public:
  // The answer kept for key (the request's path and query), if its stamp
  // is the current one.
  std::optional<std::string> Find(const std::string& stamp, const std::string& key);
  void Keep(const std::string& stamp, const std::string& key, std::string json);

 private:
  static constexpr size_t kMaxEntries = 256;
  platform::Mutex mutex_{"web.figures"};
  // State below is protected by mutex_.
  std::string stamp_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> answers_ GUARDED_BY(mutex_);
};

// Creates, when missing, the indexes the dashboard's queries read through,
// on a read-write connection of its own to database. Without them the
// per-card figures read every column of every card choice.
Error PrepareIndexes(const std::string& database);

}  // namespace runsift::web
