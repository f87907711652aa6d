/*
 * Makes one catalogue row for each act key of a run that the shared set has not seen yet.
 */
#include <algorithm>

#include "stats/enrichers.hpp"

namespace runsift::stats {

bool SeenKeys::Insert(std::string_view key) {
  platform::MutexLock lock(mutex_);
  if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
  keys_.emplace_back(key);
  return true;
}

// Without a dot, find returns npos and the whole key is kept; "A.B" gives "A".
std::string_view Label(std::string_view key) { return key.substr(0, key.find('.')); }

Result<Rows> EnrichActs(const model::Run& run, const RunStat& /*stat*/, Catalogues& seen) {
  Rows rows;
  for (size_t i = 0; i < run.Acts.size(); ++i) {
    const std::string& key = run.Acts[i];
    if (!seen.acts.Insert(key)) continue;
    // Index is the position in the run's list, skipped keys included.
    rows.emplace_back(Act{.Index = static_cast<int64_t>(i), .Label = Label(key), .Key = key});
  }
  return {std::move(rows), {}};
}

}  // namespace runsift::stats
