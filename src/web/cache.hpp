// What keeps the dashboard's figures quick: the stamp of the data as it
// stands, the answers of the aggregate endpoints kept for one stamp, and
// the indexes the figures read through.
//
// Thread-safety: DataStamp uses the Reader it is given; FigureCache and
// MakeIndexes may be used from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/sync.hpp"
#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::storage {
class Database;
}

namespace runsift::web {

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

// Has the writer of db create, when missing, the indexes the
// dashboard's queries read through (Database::EnsureIndexes), and returns
// once they are committed. Without them the per-card figures read every
// column of every card choice. Call once the scan has stored its runs: the
// indexes would slow its inserts.
Error MakeIndexes(storage::Database& db);

}  // namespace runsift::web
