#include "storage/database_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "stats/db.hpp"
#include "storage/paths.hpp"
#include "storage/sqlite.hpp"
#include "testutil.hpp"

namespace runsift {
// Shows an Error by its message in test failures.
static void PrintTo(const Error& err, std::ostream* os) {
  *os << "Error(\"" << err.message() << "\")";
}
}  // namespace runsift

namespace runsift::storage {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

stats::RunStat MakeRun(std::string_view id, bool in_progress = false) {
  return {id, {1779473216, 7200}, 10, "v0.99", true, 48, false, in_progress, "WARDEN"};
}

// Each test starts with its own database file and no cache error.
class StorageTest : public DatabaseTest {
 protected:
  void Start() { ASSERT_EQ(Open().message(), ""); }

  Rows Select(std::string_view sql, std::vector<Value> params = {}) {
    auto [rows, err] = db_->Query(sql, params);
    EXPECT_EQ(err, Error()) << sql;
    return rows;
  }

  // Closes once `done` reaches `at_least` (the threads are busy by then),
  // waits for the threads, and starts again on the kept file.
  void CloseWhileBusy(std::vector<std::thread>& threads, const std::atomic<int>& done,
                      int at_least) {
    while (done < at_least) std::this_thread::yield();
    db_->Close();
    for (auto& t : threads) t.join();
    settings_.reindex = false;
    Start();
  }

  int64_t Count(std::string_view table) {
    Rows rows = Select("select count(*) from \"" + std::string(table) + "\"");
    return rows.empty() ? -1 : std::get<int64_t>(rows[0][0]);
  }
};

TEST_F(StorageTest, FreshFileHoldsEveryTable) {
  Start();
  auto columns = [](std::vector<std::string> list) {
    Rows rows;
    for (const std::string& entry : list) {
      std::string name = entry.substr(0, entry.find(' '));
      std::string type = entry.substr(entry.find(' ') + 1);
      bool key = type.ends_with(" key");
      if (key) type = type.substr(0, type.find(' '));
      // The engine spells the types it knows in capitals.
      std::transform(type.begin(), type.end(), type.begin(), ::toupper);
      rows.push_back({name, type, int64_t{key}, int64_t{key}});
    }
    return rows;
  };
  std::vector<std::string> run = {
      "RunId varchar(255)",   "StartTime datetime", "Ascension integer",
      "Version varchar(255)", "Win integer",        "FloorsClimbed integer",
      "Abandoned integer",    "InProgress integer", "Character varchar(255)"};
  auto join = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> stat = {
      "CurrentGold integer", "CurrentHp integer",   "DamageTaken integer", "GoldGained integer",
      "GoldLost integer",    "GoldSpent integer",   "GoldStolen integer",  "HpHealed integer",
      "MaxHp integer",       "MaxHpGained integer", "MaxHpLost integer",   "PlayerID integer"};
  const std::vector<std::string> player = {"RunId varchar(255)", "Player integer",
                                           "PlayerID integer"};
  std::vector<std::pair<std::string, Rows>> want = {
      {"Act", columns({"Index integer", "Label varchar(255)", "Key varchar(255) key"})},
      {"GameVersion", columns({"Version varchar(255) key"})},
      {"AncientChoice",
       columns(join(run, {"Key varchar(255)", "Type varchar(255)", "ActIndex integer",
                          "ActName varchar(255)", "Chosen integer"}))},
      {"CardChoice",
       columns(join(join(run, stat), {"Act integer", "Floor integer", "Card varchar(255)",
                                      "Upgrade integer", "Picked integer"}))},
      {"RunStat", columns(run)},
      {"RunPlayer", columns({"RunId varchar(255)", "Player integer", "PlayerID integer",
                             "Character varchar(255)", "Described integer"})},
      {"RunEnd", columns({"RunId varchar(255)", "KilledByEncounter varchar(255)",
                          "KilledByEvent varchar(255)", "RunTime integer", "Seed varchar(255)",
                          "GameMode varchar(255)", "Players integer", "Acts integer"})},
      {"FloorStat",
       columns(join({"RunId varchar(255)", "Player integer", "Act integer", "Floor integer",
                     "MapPointType varchar(255)", "RoomType varchar(255)", "ModelID varchar(255)",
                     "TurnsTaken integer"},
                    stat))},
      {"RelicOffer", columns(join(player, {"Act integer", "Floor integer", "Relic varchar(255)",
                                           "Picked integer"}))},
      {"RelicHeld", columns(join(player, {"Relic varchar(255)", "FloorAdded integer"}))},
      {"DeckCard",
       columns(join(player, {"Card varchar(255)", "Enchantment varchar(255)",
                             "EnchantmentAmount integer", "FloorAdded integer", "Count integer"}))},
      {"CardTransform",
       columns(join(player, {"Act integer", "Floor integer", "OriginalCard varchar(255)",
                             "FinalCard varchar(255)"}))},
      {"EventChoice", columns(join(player, {"Act integer", "Floor integer", "TitleKey varchar(255)",
                                            "TitleTable varchar(255)"}))},
      {"AncientOffer", columns(join(player, {"Act integer", "Floor integer", "Key varchar(255)",
                                             "Type varchar(255)", "Chosen integer"}))},
  };
  Rows tables = Select("select name from sqlite_schema where type = 'table' order by rowid");
  Rows want_tables;
  for (const auto& [name, cols] : want) want_tables.push_back({name});
  EXPECT_EQ(tables, want_tables);
  for (const auto& [name, cols] : want) {
    const char* sql = R"(select name, upper(type), "notnull", pk from pragma_table_info(?))";
    EXPECT_EQ(Select(sql, {name}), cols) << name;
  }
}

TEST_F(StorageTest, StartWithoutReindexKeepsRowsAndSchema) {
  Start();
  ASSERT_EQ(db_->SaveNow(std::vector<stats::Row>{MakeRun("a")}), Error());
  Rows schema = Select("select type, name, sql from sqlite_schema order by name");
  db_->Close();

  settings_.reindex = false;
  Start();
  EXPECT_EQ(Select("select type, name, sql from sqlite_schema order by name"), schema);
  EXPECT_EQ(Count("RunStat"), 1);

  db_->Close();
  settings_.reindex = true;  // the default: a new, empty file
  Start();
  EXPECT_EQ(Count("RunStat"), 0);
}

TEST_F(StorageTest, KeptTableOfAnotherVersionIsRefusedAndLeftAlone) {
  {
    auto [db, err] = sqlite::Connection::Open(settings_.db);
    ASSERT_EQ(err, Error());
    ASSERT_EQ(
        db->Exec(R"(create table "Act" ("Other" text); insert into "Act" values ('x');)"
                 R"(create table "CardChoice" ("RunId" text); create table "GameVersion" (x);)"
                 R"(create table "AncientChoice" (x); create table "RunStat" ("RunId");)"),
        Error());
  }
  settings_.reindex = false;
  // The start ends before anything is written: no insert fails part-way.
  EXPECT_EQ(Open(),
            Error("table Act was made by another version of runsift (no column Index, Label, "
                  "Key): start with --reindex to build the database anew"));
  EXPECT_EQ(db_, nullptr) << "a failed start gives no database";
  auto [db, err] = sqlite::Connection::Open(settings_.db);
  ASSERT_EQ(err, Error());
  auto [stmt, prepare_err] = db->Cached(
      "select (select group_concat(name) from pragma_table_info('Act')), (select count(*) from "
      "Act), (select count(*) from sqlite_master where name = 'CardChoice')");
  ASSERT_EQ(prepare_err, Error());
  ASSERT_TRUE(stmt->Step().value);
  EXPECT_EQ(stmt->Column(0), Value(std::string("Other")));
  EXPECT_EQ(stmt->Column(1), Value(int64_t{1}));
  EXPECT_EQ(stmt->Column(2), Value(int64_t{1}));
  stmt->Reset();
}

// A database of the version before alike deck cards shared a row and a
// floor held its room: the columns are added, and filled with what the old
// rows meant (one card a row; the map point's last room, the turns of all).
TEST_F(StorageTest, KeptDatabaseOfTheEarlierVersionIsUpgradedInPlace) {
  Start();
  db_->Close();
  {
    auto [db, err] = sqlite::Connection::Open(settings_.db);
    ASSERT_EQ(err, Error());
    ASSERT_EQ(db->Exec(R"(
      alter table "DeckCard" drop column "Count";
      insert into "DeckCard" ("RunId", "Card") values ('r', 'STRIKE'), ('r', 'STRIKE');
      alter table "FloorStat" drop column "RoomType";
      alter table "FloorStat" drop column "ModelID";
      alter table "FloorStat" drop column "TurnsTaken";
      insert into "FloorStat" ("RunId", "Player", "Act", "Floor", "MapPointType", "CurrentHp")
        values ('r', 0, 1, 0, 'monster', 70), ('r', 0, 1, 1, 'shop', 60);
      create table "MapRoom" ("RunId" text, "Act" integer, "Floor" integer, "Position" integer,
        "RoomType" text, "ModelID" text, "TurnsTaken" integer);
      insert into "MapRoom" values ('r', 1, 0, 0, 'event', 'EVENT.AMBUSH', 1),
                                   ('r', 1, 0, 1, 'monster', 'ENCOUNTER.SLIMES', 4);)"),
              Error());
  }
  settings_.reindex = false;
  Start();
  EXPECT_EQ(Select(R"(select "Card", "Count" from "DeckCard")"),
            (Rows{{std::string("STRIKE"), int64_t{1}}, {std::string("STRIKE"), int64_t{1}}}));
  EXPECT_EQ(Select(R"(select "Floor", "RoomType", "ModelID", "TurnsTaken", "CurrentHp"
                      from "FloorStat" order by "Floor")"),
            (Rows{{int64_t{0}, std::string("monster"), std::string("ENCOUNTER.SLIMES"), int64_t{5},
                   int64_t{70}},
                  {int64_t{1}, std::string(""), std::string(""), int64_t{0}, int64_t{60}}}));
  // New rows go in beside the old ones.
  stats::DeckCard card;
  card.Card = "DEFEND";
  card.Count = 3;
  ASSERT_EQ(db_->SaveNow(MakeRun("n"), std::vector<stats::Row>{card}), Error());
  EXPECT_EQ(Select(R"(select sum("Count") from "DeckCard")"), (Rows{{int64_t{5}}}));
  EXPECT_EQ(Count("MapRoom"), 2) << "the old table is kept";
}

TEST_F(StorageTest, FailingRowKeepsTheRowsBeforeItAndStopsTheCall) {
  Start();
  ASSERT_EQ(db_->SaveNow(std::vector<stats::Row>{stats::Act{0, "Sunken Vault", "k1"}}), Error());
  std::vector<stats::Row> rows = {stats::Act{1, "Thorn Marches", "k2"},
                                  stats::Act{2, "Again", "k1"},
                                  stats::Act{3, "Hollow Belfry", "k3"}};
  EXPECT_EQ(db_->SaveNow(rows), Error("UNIQUE constraint failed: Act.Key"));
  EXPECT_EQ(Select(R"(select "Index", Label, Key from Act order by Key)"),
            (Rows{{int64_t{0}, "Sunken Vault", "k1"}, {int64_t{1}, "Thorn Marches", "k2"}}));
  // The storage goes on working after the failure.
  EXPECT_EQ(db_->SaveNow(std::vector<stats::Row>{stats::Act{3, "Hollow Belfry", "k3"}}), Error());
  EXPECT_EQ(Count("Act"), 3);
}

TEST_F(StorageTest, RowOfAnUnregisteredKindStopsTheCall) {
  ASSERT_EQ(Open(std::array<stats::Row, 1>{stats::RunStat{}}), Error());
  std::vector<stats::Row> rows = {MakeRun("a"), stats::GameVersion{"v1"}, MakeRun("b")};
  EXPECT_EQ(db_->SaveNow(rows), Error("no table for GameVersion"));
  EXPECT_EQ(Select("select RunId from RunStat"), Rows{{"a"}});
}

TEST_F(StorageTest, RowsRoundTripWithTheirEncodings) {
  Start();
  stats::CardChoice card;
  card.Stat = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 76561198000000000};
  card.Room = {2, 14};
  const std::string long_card = std::string(300, 'x') + "é";  // longer than the declared 255
  card.Card = long_card;
  card.Upgrade = 1;
  card.Picked = false;
  // Two identical rows in a table without a key are both kept; the list
  // mixes kinds.
  std::vector<stats::Row> rows = {card, card, stats::GameVersion{"v0.99"}};
  ASSERT_EQ(db_->SaveNow(MakeRun("0123456789abcdef0123456789abcdef"), rows), Error());
  ASSERT_EQ(db_->SaveNow({}), Error());
  // Rows whose table repeats the run's columns are refused without a run.
  EXPECT_EQ(db_->SaveNow(std::vector<stats::Row>{card}), Error("CardChoice rows need their run"));

  Rows got = Select("select * from CardChoice");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  std::vector<Value> want = {"0123456789abcdef0123456789abcdef",
                             "2026-05-22T20:06:56+02:00",
                             int64_t{10},
                             "v0.99",
                             int64_t{1},
                             int64_t{48},
                             int64_t{0},
                             int64_t{0},
                             "WARDEN"};
  for (int64_t v : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) want.push_back(v);
  want.insert(want.end(), {int64_t{76561198000000000}, int64_t{2}, int64_t{14},
                           std::string(card.Card), int64_t{1}, int64_t{0}});
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(Select("select typeof(StartTime), length(Card) from CardChoice limit 1"),
            (Rows{{"text", int64_t{301}}}));
  EXPECT_EQ(Select("select * from GameVersion"), Rows{{"v0.99"}});
}

TEST_F(StorageTest, ScannerQueryFindsFinishedRuns) {
  Start();
  ASSERT_EQ(db_->SaveNow(std::vector<stats::Row>{MakeRun("done"), MakeRun("open", true)}), Error());
  EXPECT_EQ(Select("SELECT RunId FROM RunStat WHERE InProgress = 0"), Rows{{"done"}});
}

TEST_F(StorageTest, DeleteRunRemovesTheRowsOfOneRun) {
  Start();
  std::vector<stats::Row> rows = {MakeRun("a"), stats::CardChoice{}, MakeRun("b"),
                                  stats::GameVersion{"a"}};
  ASSERT_EQ(db_->SaveNow(MakeRun("a"), rows), Error());
  EXPECT_EQ(db_->DeleteRun("a"), Error());
  EXPECT_EQ(Select("select RunId from RunStat"), Rows{{"b"}});
  EXPECT_EQ(Count("CardChoice"), 0);
  EXPECT_EQ(Count("GameVersion"), 1);
  db_->Close();
  EXPECT_EQ(db_->DeleteRun("b"), ErrClosed);
}

// The readers' indexes are made by the writer, in the file it writes.
TEST_F(StorageTest, EnsureIndexesMakesAndDropsIndexesThroughTheWriter) {
  Start();
  const Index old_index[] = {{"old_index", "CardChoice", "Card"}};
  ASSERT_EQ(db_->EnsureIndexes(old_index), Error());
  const Index wanted[] = {{"by_run", "CardChoice", "RunId, Act"}};
  const std::string_view dropped[] = {"old_index"};
  ASSERT_EQ(db_->EnsureIndexes(wanted, dropped), Error());
  ASSERT_EQ(db_->EnsureIndexes(wanted, dropped), Error());  // again: nothing to do
  EXPECT_EQ(Select("select name from sqlite_master where type = 'index' and name in "
                   "('old_index', 'by_run')"),
            Rows{{"by_run"}});
  const Index missing[] = {{"nowhere", "NoSuchTable", "x"}};
  EXPECT_NE(db_->EnsureIndexes(missing), Error());
  db_->Close();
  EXPECT_EQ(db_->EnsureIndexes(wanted), ErrClosed);
}

TEST_F(StorageTest, AfterCloseNothingIsWrittenOrRead) {
  Start();
  db_->Close();
  EXPECT_EQ(db_->SaveNow(std::vector<stats::Row>{MakeRun("late")}), ErrClosed);
  EXPECT_EQ(db_->SaveNow({}), ErrClosed);
  EXPECT_EQ(db_->Query("select 1").err, ErrClosed);
  db_->Close();

  settings_.reindex = false;
  Start();
  EXPECT_EQ(Count("RunStat"), 0);
}

// A file that an earlier version marked after a failed insert committed part
// of a run: the next start that keeps the file removes the rows of runs that
// have no summary.
TEST_F(StorageTest, RowsOfARunCutShortAreRemovedAtTheNextStart) {
  Start();
  const stats::Row done[] = {stats::CardChoice{{}, {1, 0}, "CARD.X", 0, true}, MakeRun("done")};
  const stats::Row cut[] = {stats::CardChoice{{}, {1, 0}, "CARD.Z", 0, true}};
  ASSERT_EQ(db_->SaveNow(MakeRun("done"), done), Error());
  ASSERT_EQ(db_->SaveNow(MakeRun("cut"), cut), Error());
  db_->Close();
  {
    auto [db, err] = sqlite::Connection::Open(settings_.db);
    ASSERT_EQ(err, Error());
    ASSERT_EQ(db->Exec("PRAGMA user_version = 1;"), Error());
  }
  settings_.reindex = false;
  Start();
  EXPECT_EQ(Select("select RunId from CardChoice"), (Rows{{std::string("done")}}));
  EXPECT_EQ(Select("PRAGMA user_version"), (Rows{{int64_t{0}}}));
}

TEST_F(StorageTest, DatabaseInAMissingFolderFailsWithoutCreatingIt) {
  settings_.db = PathText(dir_.path() / "missing" / "deeper" / "db.sqlite3");
  EXPECT_EQ(Open(), Error("unable to open database file"));
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  EXPECT_EQ(db_, nullptr) << "a failed start gives no database";
}

TEST_F(StorageTest, UriNamesReachTheEngine) {
  settings_.db = "file:" + PathText(dir_.path() / "uri.sqlite3") + "?cache=private";
  Start();
  EXPECT_TRUE(fs::exists(dir_.path() / "uri.sqlite3"));
}

TEST_F(StorageTest, CacheErrorEndsTheStartOnlyWithoutADatabasePath) {
  const Error cache_err("could not create any of the following paths: [/nowhere/runsift]");
  struct Case {
    bool database_given;
    Error want;
  } cases[] = {{false, cache_err}, {true, Error()}};
  const std::string db = settings_.db;
  for (const Case& c : cases) {
    settings_.cache_err = cache_err;
    settings_.db = c.database_given ? db : "";
    EXPECT_EQ(Open(), c.want) << c.database_given;
    EXPECT_EQ(db_ != nullptr, c.want.ok()) << c.database_given;
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "db.sqlite3"));
}

TEST_F(StorageTest, ReindexRemovesTheFileAndItsSideFiles) {
  const std::vector<std::string> suffixes = {"", "-wal", "-shm", "-journal"};
  for (bool with_side_files : {false, true}) {
    for (const std::string& s : suffixes) {
      if (s.empty() || with_side_files) dir_.Write("db.sqlite3" + s, "old");
    }
    EXPECT_EQ(RemoveDatabase(settings_.db), Error());
    for (const std::string& s : suffixes) {
      EXPECT_FALSE(fs::exists(settings_.db + s)) << s << " " << with_side_files;
    }
  }
  EXPECT_EQ(RemoveDatabase(settings_.db), Error()) << "nothing to remove";

  // A start with reindexing does the same; a removal that fails ends it.
  dir_.Write("db.sqlite3-journal", "old");
  Start();
  EXPECT_FALSE(fs::exists(settings_.db + "-journal"));
  db_->Close();
  fs::remove_all(settings_.db);
  dir_.Write("db.sqlite3/blocker", "");
  EXPECT_THAT(Open().message(), HasSubstr("remove " + settings_.db + ": "));
}

// New files, and files emptied for --reindex, get pages of sqlite::kPageSize
// with WAL journalling; a kept file keeps its page size and its rows.
TEST_F(StorageTest, NewAndEmptiedFilesGetLargePagesAndKeptOnesKeepTheirs) {
  struct Case {
    int before;  // page size of the runsift file there before; 0: no file
    bool reindex;
    int64_t want;
  } cases[] = {{0, true, sqlite::kPageSize},
               {0, false, sqlite::kPageSize},
               {4096, true, sqlite::kPageSize},
               {65536, true, sqlite::kPageSize},
               {4096, false, 4096}};
  for (const Case& c : cases) {
    ASSERT_EQ(RemoveDatabase(settings_.db), Error());
    if (c.before != 0) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(settings_.db.c_str(), &db), SQLITE_OK);
      const std::string make = "PRAGMA page_size=" + std::to_string(c.before) +
                               "; PRAGMA journal_mode=WAL; PRAGMA application_id=1381189204; "
                               "CREATE TABLE kept (x); INSERT INTO kept VALUES (1);";
      EXPECT_EQ(sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    settings_.reindex = c.reindex;
    Start();
    const std::string where = std::to_string(c.before) + (c.reindex ? " reindexed" : " kept");
    EXPECT_EQ(Select("PRAGMA page_size"), Rows{{c.want}}) << where;
    EXPECT_EQ(Select("PRAGMA journal_mode"), Rows{{std::string("wal")}}) << where;
    EXPECT_EQ(Select("select count(*) from sqlite_schema where name = 'kept'"),
              Rows{{int64_t{c.before != 0 && !c.reindex}}})
        << where;
    ASSERT_EQ(db_->SaveNow(std::vector<stats::Row>{MakeRun("p")}), Error()) << where;
    EXPECT_EQ(Count("RunStat"), 1) << where;
    db_->Close();
  }
}

// Many writers and a reader at once; Close meets writers in flight.
TEST_F(StorageTest, ConcurrentSaveNowAndQuery) {
  Start();
  constexpr int kWriters = 8;
  constexpr int kCalls = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    int64_t last = 0;
    while (writing) {
      auto [rows, err] = db_->Query("select count(*) from RunStat");
      ASSERT_EQ(err, Error());
      int64_t now = std::get<int64_t>(rows[0][0]);
      EXPECT_GE(now, last);
      EXPECT_EQ(now % 2, 0) << "a call's rows are seen together";
      last = now;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, db = db_.get()] {
      for (int i = 0; i < kCalls; ++i) {
        std::string id = std::to_string(w) + "-" + std::to_string(i);
        std::vector<stats::Row> rows = {MakeRun(id), MakeRun(id), stats::GameVersion{id}};
        EXPECT_EQ(db->SaveNow(rows), Error());
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Count("RunStat"), 2 * kWriters * kCalls);
  EXPECT_EQ(Count("GameVersion"), kWriters * kCalls);

  // Close while writers are busy: each call either completes or is refused.
  std::atomic<int> saved{0};
  writers.clear();
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &saved, db = db_.get()] {
      for (int i = 0;; ++i) {
        std::string id = "late-" + std::to_string(w) + "-" + std::to_string(i);
        Error err = db->SaveNow(std::vector<stats::Row>{MakeRun(id), stats::GameVersion{id}});
        if (err == ErrClosed) return;
        ASSERT_EQ(err, Error());
        ++saved;
      }
    });
  }
  CloseWhileBusy(writers, saved, kWriters);
  EXPECT_EQ(Count("GameVersion"), kWriters * kCalls + saved);
}

// A run handed over with StoreRun: the rows of its two cards, then its
// summary, whose RunId is the text of the run it holds. `told` collects what
// its owner is told, as "what: error" ("" when stored).
RunRows HandOver(const std::string& id, std::vector<std::string>* told, bool replace = false) {
  RunRows run;
  auto source = std::make_shared<model::Run>();
  source->RunId = id;
  run.summary = MakeRun(source->RunId);
  run.run = std::move(source);
  if (replace) run.replaces = {id};
  run.parts.push_back({"card choice",
                       {stats::CardChoice{{}, {1, 0}, "CARD.X", 0, true},
                        stats::CardChoice{{}, {1, 0}, "CARD.Y", 0, false}}});
  if (told != nullptr) {
    run.done = [told](const Error& err, std::string_view what) {
      told->push_back(err ? std::string(what) + ": " + err.message() : "");
    };
  }
  return run;
}

TEST_F(StorageTest, HandedOverRunsAreStoredWholeAndTheirOwnersTold) {
  Start();
  std::vector<std::string> told;  // written by the writer thread, read after Flush
  // The owner is told once the run is committed, at Flush at the latest.
  ASSERT_EQ(db_->StoreRun(HandOver("a", &told)), Error());
  ASSERT_EQ(db_->Flush(), Error());
  EXPECT_EQ(told, std::vector<std::string>{""});
  EXPECT_EQ(Count("CardChoice"), 2);
  EXPECT_EQ(Count("RunStat"), 1);

  // Replacing: what was stored of the run goes first.
  const stats::Row stale[] = {stats::CardChoice{{}, {1, 0}, "CARD.OLD", 0, true},
                              MakeRun("b", true)};
  ASSERT_EQ(db_->SaveNow(MakeRun("b"), stale), Error());
  ASSERT_EQ(db_->StoreRun(HandOver("b", &told, true)), Error());
  ASSERT_EQ(db_->Flush(), Error());
  EXPECT_EQ(Select("select Card from CardChoice where RunId = 'b' order by Card"),
            (Rows{{std::string("CARD.X")}, {std::string("CARD.Y")}}));
  EXPECT_EQ(Select("select InProgress from RunStat where RunId = 'b'"), Rows{{int64_t{0}}});

  // A failing part is named, and nothing of its run is stored; the runs
  // around it are.
  ASSERT_EQ(db_->SaveNow(std::vector<stats::Row>{stats::Act{0, "ACT", "ACT.ONE"}}), Error());
  RunRows cut = HandOver("cut", &told);
  cut.parts.insert(cut.parts.begin() + 1, {"act", {stats::Act{0, "ACT", "ACT.ONE"}}});
  ASSERT_EQ(db_->StoreRun(std::move(cut)), Error());
  ASSERT_EQ(db_->StoreRun(HandOver("c", &told)), Error());
  ASSERT_EQ(db_->Flush(), Error());
  EXPECT_EQ(told, (std::vector<std::string>{"", "", "act: UNIQUE constraint failed: Act.Key", ""}));
  // The storage keeps the first failure for the caller to decide on.
  EXPECT_EQ(db_->Failure(), Error("during act: UNIQUE constraint failed: Act.Key"));
  EXPECT_EQ(Select("select distinct RunId from CardChoice order by RunId"),
            (Rows{{std::string("a")}, {std::string("b")}, {std::string("c")}}));

  // A replacing run that fails leaves the stored version as it was.
  RunRows bad = HandOver("b", &told, true);
  bad.parts.insert(bad.parts.begin() + 1, {"act", {stats::Act{0, "ACT", "ACT.ONE"}}});
  ASSERT_EQ(db_->StoreRun(std::move(bad)), Error());
  ASSERT_EQ(db_->Flush(), Error());
  EXPECT_EQ(told.back(), "act: UNIQUE constraint failed: Act.Key");
  EXPECT_EQ(Select("select count(*) from CardChoice where RunId = 'b'"), Rows{{int64_t{2}}});
  bad = HandOver("d", &told);
  bad.parts.insert(bad.parts.begin(), {"card choice", {stats::Act{0, "ACT", "ACT.ONE"}}});
  ASSERT_EQ(db_->StoreRun(std::move(bad)), Error());
  ASSERT_EQ(db_->Flush(), Error());
  EXPECT_EQ(db_->Failure(), Error("during act: UNIQUE constraint failed: Act.Key")) << "the first";
  told.pop_back();
  EXPECT_EQ(Count("RunStat"), 3);
  told.pop_back();
  db_->Close();
  EXPECT_EQ(db_->StoreRun(HandOver("late", &told)), ErrClosed);
  EXPECT_EQ(told.size(), 4u);
  settings_.reindex = false;
  Start();
  EXPECT_EQ(db_->Failure(), Error()) << "a start forgets the failures of the one before";
  EXPECT_EQ(Select("select distinct RunId from CardChoice order by RunId"),
            (Rows{{std::string("a")}, {std::string("b")}, {std::string("c")}}));
}

// Threads hand runs over while the writer is busy; every run is stored
// whole, and a reader never sees part of one.
TEST_F(StorageTest, RunsHandedOverAtOnceAreAllStoredWhole) {
  Start();
  constexpr int kThreads = 8;
  constexpr int kRuns = 40;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      auto [rows, err] =
          db_->Query("select (select count(*) from CardChoice), (select count(*) from RunStat)");
      ASSERT_EQ(err, Error());
      EXPECT_EQ(std::get<int64_t>(rows[0][0]), 2 * std::get<int64_t>(rows[0][1]));
    }
  });
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &stored, db = db_.get()] {
      for (int i = 0; i < kRuns; ++i) {
        RunRows run = HandOver(std::to_string(t) + "-" + std::to_string(i), nullptr);
        run.done = [&stored](const Error& err, std::string_view) {
          EXPECT_EQ(err, Error());
          ++stored;
        };
        EXPECT_EQ(db->StoreRun(std::move(run)), Error());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(db_->Flush(), Error());
  writing = false;
  reader.join();
  EXPECT_EQ(stored.load(), kThreads * kRuns);
  EXPECT_EQ(Count("RunStat"), kThreads * kRuns);
  EXPECT_EQ(Count("CardChoice"), 2 * kThreads * kRuns);

  // Close while runs are handed over: a run is in the file exactly when its
  // owner was told it was stored.
  std::atomic<int> late{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &late, db = db_.get()] {
      for (int i = 0;; ++i) {
        RunRows run = HandOver("late-" + std::to_string(t) + "-" + std::to_string(i), nullptr);
        run.done = [&late](const Error& err, std::string_view) {
          if (err.ok()) ++late;
        };
        if (db->StoreRun(std::move(run)) == ErrClosed) return;
      }
    });
  }
  CloseWhileBusy(threads, late, kThreads);
  EXPECT_EQ(Count("RunStat"), kThreads * kRuns + late);
  EXPECT_EQ(Count("CardChoice"), 2 * (kThreads * kRuns + late));
}

// Close stores and commits every run it accepted, even those still queued,
// and tells their owners; a run handed over after it is refused untold.
TEST_F(StorageTest, CloseCommitsEveryAcceptedRunAndRefusesLaterOnes) {
  Start();
  constexpr int kRuns = 3 * 64;  // more than the queue holds: some wait for room
  std::atomic<int> told_stored{0};
  for (int i = 0; i < kRuns; ++i) {
    RunRows run = HandOver("r" + std::to_string(i), nullptr);
    run.done = [&told_stored](const Error& err, std::string_view) {
      EXPECT_EQ(err, Error());
      ++told_stored;
    };
    ASSERT_EQ(db_->StoreRun(std::move(run)), Error());
  }
  db_->Close();
  EXPECT_EQ(told_stored.load(), kRuns);
  std::vector<std::string> told;
  EXPECT_EQ(db_->StoreRun(HandOver("late", &told)), ErrClosed);
  EXPECT_EQ(db_->Flush(), ErrClosed);
  EXPECT_EQ(db_->DeleteRun("r0"), ErrClosed);
  EXPECT_TRUE(told.empty());
  settings_.reindex = false;
  Start();
  EXPECT_EQ(Count("RunStat"), kRuns);
  EXPECT_EQ(Count("CardChoice"), 2 * kRuns);
}

// Multi-row inserts: a list longer than one statement holds, of mixed kinds,
// goes in whole and in order; a failing row in the middle of a statement
// keeps the rows before it, as one statement per row would.
TEST_F(StorageTest, LongListsOfMixedKindsGoInInOrder) {
  Start();
  struct Case {
    int acts;   // rows before the failing one
    bool fail;  // then a row whose key is taken, and one more row
  } cases[] = {{1, false},  {31, false}, {32, false}, {33, false},
               {70, false}, {0, true},   {5, true},   {40, true}};
  int64_t next = 0;  // the Index of the next row that is to be stored
  for (const Case& c : cases) {
    std::vector<stats::Row> rows;
    for (int i = 0; i < c.acts; ++i) {
      const std::string_view key = Keep("K" + std::to_string(next));
      rows.push_back(stats::Act{next++, "A", key});
      if (i % 10 == 9) rows.push_back(stats::GameVersion{key});
    }
    if (c.fail) rows.push_back(stats::Act{-1, "A", "K0"});
    rows.push_back(stats::Act{c.fail ? -2 : next++, "A", Keep("AFTER" + std::to_string(next))});
    EXPECT_EQ(db_->SaveNow(rows).ok(), !c.fail) << c.acts;
    EXPECT_EQ(Count("Act"), next) << c.acts;
  }
  Rows got = Select(R"(select "Index" from Act order by rowid)");
  ASSERT_EQ(got.size(), static_cast<size_t>(next));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i][0], Value(int64_t(i))) << i;
}

// The rows of a run go in with statements of kRowsPerInsert rows where a
// part holds as many of one kind, also when it mixes kinds: every row is
// stored, each with its own values, each table's rows in the order of its
// list; a row that fails in the middle of such a statement leaves no row of
// its run, and the runs around it are stored.
TEST_F(StorageTest, LongPartsOfARunGoInWholeAndInOrder) {
  Start();
  struct Case {
    size_t cards;  // card choices of the run, one kind in a row
    size_t acts;   // then catalogue rows
    int taken;     // the catalogue row whose key is taken already, or -1
  } cases[] = {{1, 0, -1},  {15, 1, -1}, {16, 16, -1}, {17, 33, -1},
               {40, 0, -1}, {16, 20, 5}, {33, 17, 16}, {3, 40, 31}};
  std::vector<std::string> told;
  int64_t stored_cards = 0;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    const bool fail = c.taken >= 0;
    const std::string id = "many-" + std::to_string(n);
    RunRows run = HandOver(id, &told);
    std::vector<stats::Row>& cards = run.parts.front().rows;
    cards.clear();
    for (size_t i = 0; i < c.cards; ++i) {
      cards.push_back(stats::CardChoice{{},
                                        {static_cast<int64_t>(i / 7), 0},
                                        Keep("CARD." + std::to_string(i)),
                                        static_cast<int64_t>(i),
                                        i % 3 == 0});
    }
    std::vector<stats::Row> acts;
    for (size_t i = 0; i < c.acts; ++i) {
      const bool taken = static_cast<int>(i) == c.taken;
      acts.push_back(stats::Act{static_cast<int64_t>(i), id,
                                taken ? "many-0.0" : Keep(id + "." + std::to_string(i))});
    }
    if (n == 0) acts.push_back(stats::Act{0, id, "many-0.0"});  // the key the failing rows take
    run.parts.insert(run.parts.begin() + 1, {"act", std::move(acts)});
    // A part that mixes two kinds, one row of each in turn.
    std::vector<stats::Row> mixed;
    for (size_t i = 0; i < c.cards; ++i) {
      mixed.push_back(stats::RelicOffer{
          0, 7, {1, static_cast<int64_t>(i)}, Keep("RELIC." + std::to_string(i)), i % 2 == 0});
      mixed.push_back(stats::EventChoice{
          1, 8, {2, static_cast<int64_t>(i)}, Keep("EVENT." + std::to_string(i)), "events"});
    }
    run.parts.insert(run.parts.begin() + 1, {"player choice", std::move(mixed)});
    ASSERT_EQ(db_->StoreRun(std::move(run)), Error());
    ASSERT_EQ(db_->Flush(), Error());
    ASSERT_EQ(told.size(), n + 1);
    if (fail) {
      EXPECT_EQ(told.back(), "act: UNIQUE constraint failed: Act.Key") << id;
      EXPECT_EQ(Select("select count(*) from CardChoice where RunId = ?", {id}),
                Rows{{int64_t{0}}});
      EXPECT_EQ(Select("select count(*) from RunStat where RunId = ?", {id}), Rows{{int64_t{0}}});
      EXPECT_EQ(Select("select count(*) from RelicOffer where RunId = ?", {id}),
                Rows{{int64_t{0}}});
      continue;
    }
    EXPECT_EQ(told.back(), "") << id;
    stored_cards += static_cast<int64_t>(c.cards);
    Rows got = Select(
        "select Act, Card, Upgrade, Picked from CardChoice where RunId = ? order by rowid", {id});
    ASSERT_EQ(got.size(), c.cards) << id;
    for (size_t i = 0; i < c.cards; ++i) {
      EXPECT_EQ(got[i], (std::vector<Value>{int64_t(i / 7), "CARD." + std::to_string(i), int64_t(i),
                                            int64_t{i % 3 == 0}}))
          << id << " row " << i;
    }
    Rows relics =
        Select("select Floor, Relic from RelicOffer where RunId = ? order by rowid", {id});
    Rows events =
        Select("select Floor, TitleKey from EventChoice where RunId = ? order by rowid", {id});
    ASSERT_EQ(relics.size(), c.cards) << id;
    ASSERT_EQ(events.size(), c.cards) << id;
    for (size_t i = 0; i < c.cards; ++i) {
      EXPECT_EQ(relics[i], (std::vector<Value>{int64_t(i), "RELIC." + std::to_string(i)})) << id;
      EXPECT_EQ(events[i], (std::vector<Value>{int64_t(i), "EVENT." + std::to_string(i)})) << id;
    }
    Rows keys = Select(R"(select "Index", Key from Act where Label = ? order by rowid)", {id});
    ASSERT_EQ(keys.size(), c.acts + (n == 0 ? 1 : 0)) << id;
    for (size_t i = 0; i < c.acts; ++i) {
      EXPECT_EQ(keys[i], (std::vector<Value>{int64_t(i), id + "." + std::to_string(i)})) << id;
    }
  }
  EXPECT_EQ(Count("CardChoice"), stored_cards);
}

}  // namespace
}  // namespace runsift::storage
