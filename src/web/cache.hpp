// What keeps the dashboard's figures quick: the stamp of the data as it
// stands, the answers of the aggregate endpoints kept for one stamp, what
// is read of the whole database for one stamp (StampedCache), and the
// indexes the figures read through.
//
// Thread-safety: DataStamp uses the Reader it is given; FigureCache,
// StampedCache and MakeIndexes may be used from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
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

// What is read of the whole database for one DataStamp and counted anew by
// each request (the offers, the floors): read again when the data has
// changed since the last call, else the one read before. A call that finds
// it being read waits for it, under the cache's lock, which names it in the
// diagnostics. With a reload, what was read before is handed to it, which
// may read no more than what changed.
template <class T>
class StampedCache {
 public:
  using Load = Result<std::shared_ptr<const T>> (*)(Reader& reader);
  using Reload = Result<std::shared_ptr<const T>> (*)(Reader& reader,
                                                      const std::shared_ptr<const T>& held);
  StampedCache(const char* lock, Load load, Reload reload = nullptr)
      : mutex_(lock), load_(load), reload_(reload) {}

  // stamp: the DataStamp of what reader reads; empty when unknown, and the
  // data is then read again.
  Result<std::shared_ptr<const T>> For(Reader& reader, const std::string& stamp) EXCLUDES(mutex_) {
    platform::MutexLock guard(mutex_);
    if (!stamp.empty() && stamp == stamp_ && held_) return {held_, {}};
    auto [read, err] = held_ && reload_ ? reload_(reader, held_) : load_(reader);
    if (err) return {{}, err};
    stamp_ = stamp;
    held_ = read;
    return {std::move(read), {}};
  }

 private:
  platform::Mutex mutex_;
  const Load load_;
  const Reload reload_;
  // State below is protected by mutex_.
  std::string stamp_ GUARDED_BY(mutex_);
  std::shared_ptr<const T> held_ GUARDED_BY(mutex_);
};

// Has the writer of db create, when missing, the indexes the
// dashboard's queries read through (Database::EnsureIndexes), and returns
// once they are committed. Without them the per-card figures read every
// column of every card choice. Call once the scan has stored its runs: the
// indexes would slow its inserts.
Error MakeIndexes(storage::Database& db);

}  // namespace runsift::web
