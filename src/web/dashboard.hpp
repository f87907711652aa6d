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
#include "web/api.hpp"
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

// GET /api/status: {"digested", "done", "skipped", "profile", "stored"}: the
// runs this process has digested, whether its scan has ended, how many
// files it skipped, the profile folder it looks in, and the runs stored in
// the database (null when they cannot be counted).
Answer Status(Reader& reader);

// GET /api/filters: what the filter controls offer: characters, builds,
// acts, the ascension range and the date range of the stored runs.
Answer FilterOptions(Reader& reader);

// GET /api/overview: the finished runs under the filters (act aside), their
// wins and win rate, per character, per ascension, over time (by month, or
// by year over long spans), per game build; "unfinished", the runs under the
// filters still being played, which no figure counts; and the skipped files
// with their reasons.
Answer Overview(Reader& reader, const Params& params);

// GET /api/cards, /api/ancients, /api/relics and /api/choice: web/choices.hpp.

// GET /api/runs: one page of the runs under the filters (result=win|loss
// too), page=1&size=50 (a page beyond the last answers the last),
// sort=start|character|ascension|version|result|floors.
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
// (stepping or encoding its rows) get 400. As Format::kCsv, the same rows
// as CSV (RFC 4180, CRLF, as the exports write them) under a header of the
// column names, in Answer::json; errors stay JSON.
inline constexpr size_t kSqlAnswerBytes = 4'000'000;
Answer RunSql(Reader& reader, std::string_view sql, std::chrono::milliseconds budget, int64_t cap,
              size_t byte_cap = kSqlAnswerBytes, Format format = Format::kJson);

// What identifies the stored data as it stands: the last rows of the tables
// and the number of runs. Changes whenever the indexer stores or replaces a
// run; empty when it cannot be read.
std::string DataStamp(Reader& reader);

// The key of an aggregate request in the cache: its path and its non-empty
// parameters in order, so that the same question asked in another order or
// with empty parameters finds the same answer.
std::string FigureKey(std::string_view path, const Params& params);

// The answers of the aggregate endpoints for the data of one DataStamp, so
// that returning to a page, or the back button, answers at once. A new stamp
// empties it; so does an answer that would take it past kMaxBytes, and an
// answer larger than a quarter of that is not kept.
//
// Thread-safety: may be used from any thread.
class FigureCache {
 public:
  static constexpr size_t kMaxBytes = size_t{32} << 20;

  // The answer kept for key, if its stamp is the current one.
  std::optional<std::string> Find(const std::string& stamp, const std::string& key);
  void Keep(const std::string& stamp, const std::string& key, std::string json);

 private:
  platform::Mutex mutex_{"web.figures"};
  // State below is protected by mutex_.
  std::string stamp_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> answers_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;  // of keys and answers
};

// Has the storage's writer create, when missing, the indexes the
// dashboard's queries read through (storage::EnsureIndexes), and returns
// once they are committed. Without them the per-card figures read every
// column of every card choice. Call once the scan has stored its runs: the
// indexes would slow its inserts.
Error MakeIndexes();

}  // namespace runsift::web
