// The offers of cards, ancient options and relics, held in memory for the
// per-run figures of the Cards, Ancients and Relics pages.
//
// Those figures group every offer of the filtered runs by name, run and map
// point. Asked of the database, that grouping reads and sorts every offer
// anew for each filter set (about 60 card offers per run and player): some
// seconds on 10,000 runs, and a table of map points grouped ahead of time
// would hold nearly as many rows again. So the offers are read once for the
// data as it stands, packed, sorted by name, run and map point, and each
// request counts them in one pass, keeping the runs its filters keep.
//
// Thread-safety: an Offers is not changed once loaded and may be read from
// any thread; OffersCache may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "platform/sync.hpp"
#include "web/cache.hpp"
#include "web/filters.hpp"
#include "web/reader.hpp"

namespace runsift::web {

enum class ChoiceKind { kCard, kAncient, kRelic };

// A map point: the act, the floor within it, and its kind where it matters
// (for relics, the map point's type; empty for cards and ancient options).
using Point = std::tuple<int64_t, int64_t, std::string>;

struct Offers {
  // A character or build that is NULL in the database, and one that no run
  // has: neither equals any other id.
  static constexpr int32_t kNull = -1;
  static constexpr int32_t kAbsent = -2;

  // A run (RunStat, with RunEnd's players and RunPlayer's characters) as the
  // filters see it.
  struct Run {
    int32_t character = kNull;  // in texts
    int32_t version = kNull;    // in texts
    std::optional<int64_t> ascension;
    std::optional<std::string> start;
    bool finished = false;  // InProgress = 0
    bool won = false;
    bool abandoned = false;
    bool solo = false, coop = false;         // RunEnd's players: at most one, more
    std::vector<int32_t> player_characters;  // of its RunPlayer rows, kNull too
    std::vector<int64_t> player_accounts;    // of the same rows, 0 when unknown
  };

  // One offer to one player, found among the run's players by account id
  // (cards) or position (the others); a card offer whose id is no account of
  // the run is looked for as a position. An offer that names no player of
  // the run is nobody's (account 0, not described); in a run without player
  // rows it is the described player's, of no known character.
  struct Offer {
    uint32_t name = 0;   // in Kind::names
    uint32_t run = 0;    // in runs
    uint32_t point = 0;  // in points
    int32_t character = kNull;
    int64_t account = 0;  // the player's account id, 0 when unknown
    bool taken = false;
    bool described = true;  // offered to the player the run's summary describes
    // Cards: something of the same reward (run, map point and player) was
    // taken, this card or another; false when the reward was skipped.
    bool rewarded = false;
  };

  // An account id and the number of runs it plays in.
  struct Account {
    int64_t id = 0;
    int64_t runs = 0;
  };

  struct Kind {
    std::vector<std::string> names;  // in byte order
    std::vector<Offer> offers;       // by name, run and map point
    std::vector<size_t> first;       // name i's offers: [first[i], first[i + 1])
    // Ancient options: the option's table, "mixed" when it has several.
    std::map<std::string, std::string> types;
  };

  std::vector<Run> runs;
  std::vector<std::string> run_ids;  // each run's RunId: runs are numbered in RunId order
  std::vector<std::string> texts;    // characters and builds, in byte order
  std::vector<Point> points;         // in order
  Kind kinds[3];                     // by ChoiceKind
  // Every account id of the runs' players, by the runs it plays in, most
  // first (ties by id): the first is the profile's owner. Co-op partners
  // change; the owner plays every run.
  std::vector<Account> accounts;
  int64_t runs_with_players = 0;  // runs with a player row

  const Kind& of(ChoiceKind kind) const { return kinds[static_cast<int>(kind)]; }
  // The id of a character or build, kAbsent when no run has it.
  int32_t Find(std::string_view text) const;
  // Whether the character or build id is the one a filter chose: for an
  // empty choice, an empty or NULL one.
  bool Chosen(int32_t id, const std::string& choice) const;
  // The name's index in kind, none when it was never offered.
  std::optional<uint32_t> Name(ChoiceKind kind, std::string_view name) const;

  // Which runs the filters keep (act aside: acts select offers, not runs),
  // finished runs only. by_player_character: the character filter keeps the
  // runs that any player played it in, not the runs whose summary has it;
  // else, with an account, the runs that account played it in (a run
  // without player rows: its summary's character).
  std::vector<char> Kept(const Filters& filters, bool by_player_character,
                         int64_t account = 0) const;

  // Reads every run and offer of the database.
  static Result<std::shared_ptr<const Offers>> Load(Reader& reader);
  // The same, given what was read before: when the stored runs have only
  // grown since (each run held is still stored, as when the indexer adds
  // runs), held with the rows of the new runs read and merged in; held
  // itself when no run is new; else, or without held, Load. A stored run's
  // rows do not change: a changed file is another run (its RunId is the
  // MD5 of the file), which replaces the old one.
  static Result<std::shared_ptr<const Offers>> Grow(Reader& reader,
                                                    const std::shared_ptr<const Offers>& held);

  // The most new runs Grow reads by their RunIds; more are read by Load.
  static constexpr size_t kMaxGrown = 1000;

 private:
  // Reads the runs named in only (their RunIds, in order), or every run.
  static Result<std::shared_ptr<Offers>> Read(Reader& reader, const std::vector<std::string>* only);
  // The offers of the runs of a and those of b, which share none.
  static std::shared_ptr<Offers> Merge(const Offers& a, const Offers& b);
};

// The Offers of the data as it stands (web/cache.hpp), under the lock
// "web.offers".
class OffersCache : public StampedCache<Offers> {
 public:
  OffersCache() : StampedCache("web.offers", &Offers::Load, &Offers::Grow) {}
};

}  // namespace runsift::web
