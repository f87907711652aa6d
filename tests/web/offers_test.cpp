// The offers held for the Cards, Ancients and Relics pages: grown by the
// runs stored since they were read, they equal a fresh read of every run.
#include "web/offers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../../tools/sample_run.hpp"
#include "model/run.hpp"
#include "stats/enrich.hpp"
#include "storage/storage.hpp"
#include "testutil.hpp"

namespace runsift::web {
namespace {

// Owner id of every generated run, so one account runs through all of them while the other player
// ids vary by run.
constexpr int64_t kOwner = 76561190000000042;

// Runs generated and stored through the storage's writer, as the indexer
// stores them: a third co-op, some with offers to player ids of nobody.
class OffersGrowTest : public ::testing::Test {
 protected:
  // The writer opens first: the directory is new, so there is a database file for the reader to
  // open only once storage::Open has run. Each ASSERT returns from here at once, which leaves the
  // later members null.
  void SetUp() override {
    path_ = (dir_.path() / "db.sqlite3").string();
    storage::Settings settings;
    settings.db = path_;
    auto [db, err] = storage::Open(settings, stats::Types);
    ASSERT_EQ(err.message(), "");
    db_ = std::move(db);
    auto [reader, reader_err] = OpenReader(path_);
    ASSERT_EQ(reader_err.message(), "");
    reader_ = std::move(reader);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when db_ may still be null.
    if (db_) {
      EXPECT_EQ(db_->CloseAndReport().message(), "");
    }
  }

  // Stores the runs of seeds [from, to).
  void Store(uint64_t from, uint64_t to) {
    // The seed alone decides the shape of a run. Store(1000, 1004) makes four: 1002 divides by 3
    // and is the co-op one, 1000 divides by 4 and gets the unknown ids.
    for (uint64_t seed = from; seed < to; ++seed) {
      sample::Options options;
      options.owner_id = kOwner;
      options.players = seed % 3 == 0 ? 2 : 1;
      options.unknown_ids = seed % 4 == 0;
      auto [run, err] = model::NewRun(sample::MakeRunJson(seed, options));
      EXPECT_EQ(err.message(), "");
      auto [parts, enrich_err] =
          stats::Enrich(std::make_shared<const model::Run>(std::move(run)), 0, db_->catalogues());
      EXPECT_EQ(enrich_err.message(), "");
      storage::RunRows rows;
      // Assigns only the RunParts base of rows; what RunRows adds to it keeps its defaults.
      static_cast<stats::RunParts&>(rows) = std::move(parts);
      EXPECT_EQ(db_->StoreRun(std::move(rows)).message(), "");
    }
    // The tests read through reader_, a connection of its own that sees committed rows only, so
    // everything has to be written before Store returns.
    EXPECT_EQ(db_->Flush().message(), "");
  }

  std::shared_ptr<const Offers> Load() {
    auto [read, err] = Offers::Load(*reader_);
    EXPECT_EQ(err.message(), "");
    return read;
  }
  // Takes the shared pointer itself and not a reference to the offers, so that Grow can hand the
  // same object back when there is nothing to add.
  std::shared_ptr<const Offers> Grow(const std::shared_ptr<const Offers>& held) {
    auto [grown, err] = Offers::Grow(*reader_, held);
    EXPECT_EQ(err.message(), "");
    return grown;
  }

  // Declared first and so destroyed last: the directory goes after the reader and the database in
  // it are closed.
  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<storage::Database> db_;
  std::unique_ptr<Reader> reader_;
};

// A tuple of references into r, to be compared while r lives. A field left out of this list is not
// compared by any test here.
auto RunFields(const Offers::Run& r) {
  return std::tie(r.character, r.version, r.ascension, r.start, r.finished, r.won, r.abandoned,
                  r.solo, r.coop, r.player_characters, r.player_accounts);
}

auto OfferFields(const Offers::Offer& o) {
  return std::tie(o.name, o.run, o.point, o.character, o.account, o.taken, o.described, o.rewarded);
}

// Every field of got equals want's, the ids of texts included.
void ExpectSame(const Offers& got, const Offers& want) {
  // Ids are compared before the runs, because the loop below names a run by its place in
  // want.run_ids.
  EXPECT_EQ(got.run_ids, want.run_ids);
  // Fatal, since the loop indexes both vectors by want's size. It ends this helper only; the
  // calling test goes on.
  ASSERT_EQ(got.runs.size(), want.runs.size());
  for (size_t i = 0; i < want.runs.size(); ++i) {
    EXPECT_TRUE(RunFields(got.runs[i]) == RunFields(want.runs[i])) << "run " << want.run_ids[i];
  }
  EXPECT_EQ(got.texts, want.texts);
  // Equal texts do not prove equal lookups: Find has to give the same answer for each text after
  // growing as after a full read.
  for (const std::string& text : want.texts) EXPECT_EQ(got.Find(text), want.Find(text)) << text;
  EXPECT_EQ(got.points, want.points);
  for (int k = 0; k < 3; ++k) {
    const Offers::Kind &g = got.kinds[k], &w = want.kinds[k];
    EXPECT_EQ(g.names, w.names) << "kind " << k;
    EXPECT_EQ(g.first, w.first) << "kind " << k;
    EXPECT_EQ(g.types, w.types) << "kind " << k;
    ASSERT_EQ(g.offers.size(), w.offers.size()) << "kind " << k;
    for (size_t i = 0; i < w.offers.size(); ++i) {
      // Fatal, so that one offer out of place reports once and not again for each offer after it.
      ASSERT_TRUE(OfferFields(g.offers[i]) == OfferFields(w.offers[i]))
          << "kind " << k << ", offer " << i << " of " << w.names[w.offers[i].name];
    }
  }
  ASSERT_EQ(got.accounts.size(), want.accounts.size());
  for (size_t i = 0; i < want.accounts.size(); ++i) {
    EXPECT_EQ(std::tie(got.accounts[i].id, got.accounts[i].runs),
              std::tie(want.accounts[i].id, want.accounts[i].runs));
  }
  EXPECT_EQ(got.runs_with_players, want.runs_with_players);
}

TEST_F(OffersGrowTest, RunsAddedAreMergedAsAFullReadWouldNumberThem) {
  Store(1000, 1004);
  const std::shared_ptr<const Offers> held = Load();
  ASSERT_EQ(held->runs.size(), 4u);
  // Nothing new: the offers held stay.
  EXPECT_EQ(Grow(held).get(), held.get());

  // New runs fall among the held ones in RunId order, with builds, names
  // and map points the held runs did not have.
  Store(2000, 2010);
  // Four held and ten added make 14. The ASSERT_GT lines below prove that the new runs really
  // brought new texts, points and accounts; without them the comparison could pass with no number
  // ever having to move.
  const std::shared_ptr<const Offers> grown = Grow(held), full = Load();
  ASSERT_EQ(full->runs.size(), 14u);
  ASSERT_GT(full->texts.size(), held->texts.size());
  ASSERT_GT(full->points.size(), held->points.size());
  ASSERT_GT(full->accounts.size(), held->accounts.size());
  ExpectSame(*grown, *full);
  // And again from the grown ones.
  Store(3000, 3001);
  ExpectSame(*Grow(grown), *Load());
}

TEST_F(OffersGrowTest, TheRunsHeldAreNotReadAgain) {
  Store(1000, 1006);
  // The copy is made to disagree with the database in one held run. If Grow read that run again,
  // the stored result would replace the flipped one and the last check would fail.
  auto changed = std::make_shared<Offers>(*Load());
  changed->runs[2].won = !changed->runs[2].won;
  Store(2000, 2002);
  const std::shared_ptr<const Offers> grown = Grow(changed);
  ASSERT_EQ(grown->runs.size(), 8u);
  // The added runs may sort before this one, so its index can differ from 2 and it is looked up by
  // id. An id not found gives runs.size(), which the next ASSERT catches.
  const size_t at = static_cast<size_t>(
      std::find(grown->run_ids.begin(), grown->run_ids.end(), changed->run_ids[2]) -
      grown->run_ids.begin());
  ASSERT_LT(at, grown->runs.size());
  EXPECT_EQ(grown->runs[at].won, changed->runs[2].won);
}

TEST_F(OffersGrowTest, ARunRemovedMeansEverythingIsReadAgain) {
  Store(1000, 1008);
  const std::shared_ptr<const Offers> held = Load();
  // One between others in RunId order.
  ASSERT_EQ(db_->DeleteRun(held->run_ids[3]).message(), "");
  Store(2000, 2003);
  const std::shared_ptr<const Offers> grown = Grow(held);
  // 8 stored, 1 deleted and 3 added make 10. The total still rises from 8, so a growing count
  // alone does not show that a held run is gone.
  ASSERT_EQ(grown->runs.size(), 10u);
  ExpectSame(*grown, *Load());
}

// An ancient option offered from one table in the runs held and from
// another in a run added is of several tables.
TEST(OffersGrow, AnOptionOfTwoTablesIsMixedOnceARunAddsTheOther) {
  testing::TempDir dir;
  const auto path = dir.path() / "db.sqlite3";
  // The tables are written by hand, because the case needs exact option keys and types. Those left
  // empty are there for the reads that name them.
  ASSERT_EQ(testing::ExecIn(path, R"(
    CREATE TABLE RunStat (RunId, Character, Ascension, Version, StartTime, InProgress, Win,
      Abandoned);
    CREATE TABLE RunEnd (RunId, Players);
    CREATE TABLE RunPlayer (RunId, Player, PlayerID, Character, Described);
    CREATE TABLE CardChoice (Card, RunId, Act, Floor, PlayerID, Picked);
    CREATE TABLE AncientOffer ("Key", RunId, Act, Floor, Player, Chosen, Type);
    CREATE TABLE RelicOffer (Relic, RunId, Act, Floor, Player, Picked);
    CREATE TABLE FloorStat (RunId, Player, Act, Floor, MapPointType);
    INSERT INTO RunStat VALUES ('a', 'A', 1, 'v1', '2024-01-01', 0, 1, 0),
      ('c', 'B', 2, 'v2', '2024-01-03', 0, 0, 0);
    INSERT INTO AncientOffer VALUES ('K.ONE', 'a', 1, 1, 0, 1, 'relics'),
      ('K.TWO', 'a', 1, 1, 0, 0, 'cards'), ('K.ONE', 'c', 1, 1, 0, 0, 'relics');
  )"),
            "");
  auto [reader, err] = OpenReader(path.string());
  ASSERT_EQ(err.message(), "");
  const std::shared_ptr<const Offers> held = Offers::Load(*reader).value;
  // Both held offers of K.ONE, in runs a and c, have the type relics, so the option starts out
  // with a single table.
  ASSERT_EQ(held->of(ChoiceKind::kAncient).types.at("K.ONE"), "relics");
  // Run b sorts between a and c and has a version below both. It offers K.ONE from cards, K.TWO
  // from cards as before, and K.NEW, which sorts ahead of the held keys.
  ASSERT_EQ(testing::ExecIn(path, R"(
    INSERT INTO RunStat VALUES ('b', 'C', 3, 'v0', '2024-01-02', 0, 1, 0);
    INSERT INTO AncientOffer VALUES ('K.ONE', 'b', 2, 1, 0, 1, 'cards'),
      ('K.TWO', 'b', 2, 1, 0, 0, 'cards'), ('K.NEW', 'b', 2, 1, 0, 0, 'potions');
  )"),
            "");
  const std::shared_ptr<const Offers> grown = Offers::Grow(*reader, held).value;
  const std::shared_ptr<const Offers> full = Offers::Load(*reader).value;
  ExpectSame(*grown, *full);
  // The types are also spelled out, since ExpectSame would pass if growing and loading were wrong
  // in the same way.
  EXPECT_EQ(grown->of(ChoiceKind::kAncient).types,
            (std::map<std::string, std::string>{
                {"K.NEW", "potions"}, {"K.ONE", "mixed"}, {"K.TWO", "cards"}}));
}

}  // namespace
}  // namespace runsift::web
