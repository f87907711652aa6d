#include "web/cache.hpp"

#include <utility>

#include "storage/storage.hpp"
#include "web/json.hpp"

namespace runsift::web {

using storage::Value;

std::string DataStamp(Reader& reader) {
  auto [rows, err] = ReadAll(reader,
                             "SELECT (SELECT max(rowid) FROM CardChoice), "
                             "(SELECT max(rowid) FROM AncientChoice), "
                             "(SELECT max(rowid) FROM RunStat), (SELECT count(*) FROM RunStat)");
  if (err || rows.empty()) return {};
  std::string stamp = reader.FileName();
  for (const Value& v : rows[0]) stamp += "," + JsonValue(v);
  return stamp;
}

std::optional<std::string> FigureCache::Find(const std::string& stamp, const std::string& key) {
  platform::MutexLock guard(mutex_);
  if (stamp != stamp_) return std::nullopt;
  auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void FigureCache::Keep(const std::string& stamp, const std::string& key, std::string json) {
  const size_t size = key.size() + json.size();
  if (size > kMaxBytes / 4) return;
  platform::MutexLock guard(mutex_);
  if (stamp != stamp_ || bytes_ + size > kMaxBytes) {
    answers_.clear();
    bytes_ = 0;
    stamp_ = stamp;
  }
  auto [it, added] = answers_.try_emplace(key);
  if (!added) bytes_ -= key.size() + it->second.size();
  it->second = std::move(json);
  bytes_ += size;
}

std::string FigureKey(std::string_view path, const Params& params) {
  std::string key(path);
  // A multimap keeps its keys in order, and the values of one key in the
  // order they came.
  for (const auto& [name, value] : params) {
    if (value.empty()) continue;
    key += '\n';
    key += name;
    key += '=';
    key += value;
  }
  return key;
}

Error MakeIndexes(storage::Database& db) {
  // Covering indexes: the per-run figures read each kind's offers by name
  // without the table's other columns, and find the offering player by run;
  // a run's page reads its choices by run; the runs list finds the runs
  // that held a relic by the relic. The per-offer indexes of earlier
  // versions are dropped: nothing reads through them any more (the ancient
  // options' held no Type, which took a read of the table per offer).
  static constexpr storage::Index kIndexes[] = {
      {"_web_CardChoice_Offer", "CardChoice", "Card, RunId, Act, Floor, PlayerID, Picked"},
      {"_web_CardChoice_Run", "CardChoice", "RunId"},
      {"_web_AncientChoice_Run", "AncientChoice", "RunId"},
      {"_web_AncientOffer_Typed", "AncientOffer",
       "\"Key\", RunId, Act, Floor, Player, Chosen, Type"},
      {"_web_RelicOffer_Offer", "RelicOffer", "Relic, RunId, Act, Floor, Player, Picked"},
      {"_web_RunPlayer_Run", "RunPlayer", "RunId, PlayerID, Described, Player, Character"},
      {"_web_FloorStat_Point", "FloorStat", "RunId, Player, Act, Floor, MapPointType"},
      // The rest of a run's page, and the account found in the most runs
      // (MineOf), which every list of runs asks for.
      {"_web_RunPlayer_Account", "RunPlayer", "PlayerID, RunId"},
      {"_web_RunEnd_Run", "RunEnd", "RunId"},
      {"_web_RelicOffer_Run", "RelicOffer", "RunId"},
      {"_web_RelicHeld_Run", "RelicHeld", "RunId"},
      {"_web_DeckCard_Run", "DeckCard", "RunId"},
      {"_web_AncientOffer_Run", "AncientOffer", "RunId"},
      {"_web_RelicHeld_Relic", "RelicHeld", "Relic, RunId, PlayerID"},
  };
  static constexpr std::string_view kDropped[] = {
      "_web_CardChoice_Outcome", "_web_CardChoice_Filters", "_web_CardChoice_Character",
      "_web_AncientChoice_Key",  "_web_AncientOffer_Offer",
  };
  return db.EnsureIndexes(kIndexes, kDropped).Wrap("dashboard indexes");
}
}  // namespace runsift::web
