/*
 * Checks how record kinds become SQL tables: the create and insert texts, the numbering of
 * parameters, the binding of values and the text form of times. The first two tests compare
 * generated strings and the order in which a registry keeps its tables. The next two run the
 * generated SQL in an in-memory SQLite database and read the rows back, so that column order and
 * binding order are checked against each other. The last sets a time zone, converts Unix seconds
 * to a local time and compares its formatted text.
 */
#include "storage/table_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "stats/db.hpp"
#include "storage/sqlite.hpp"
#include "testutil.hpp"

namespace runsift::storage {
namespace {

TEST(TableMapTest, CreationAndInsertTextsOfAllTables) {
  // The nine columns of a run, which open the per-run tables below and are the whole of RunStat.
  // The text has no trailing comma, so a kind with columns of its own adds ", " first.
  const std::string run = R"("RunId" varchar(255), "StartTime" datetime, "Ascension" integer, )"
                          R"("Version" varchar(255), "Win" integer, "FloorsClimbed" integer, )"
                          R"("Abandoned" integer, "InProgress" integer, "Character" varchar(255))";
  // The cases must stand in the order of the first entries of stats::Types, because the loop below
  // uses the index of a case as the position of its table.
  struct Case {
    stats::Row kind;
    std::string create;
  } cases[] = {
      {stats::Act{}, R"(create table if not exists "Act" ("Index" integer, "Label" varchar(255), )"
                     R"("Key" varchar(255) not null primary key) ;)"},
      {stats::GameVersion{}, R"(create table if not exists "GameVersion" )"
                             R"(("Version" varchar(255) not null primary key) ;)"},
      {stats::AncientChoice{},
       R"(create table if not exists "AncientChoice" ()" + run +
           R"(, "Key" varchar(255), "Type" varchar(255), "ActIndex" integer, )"
           R"("ActName" varchar(255), "Chosen" integer) ;)"},
      {stats::CardChoice{},
       R"(create table if not exists "CardChoice" ()" + run +
           R"(, "CurrentGold" integer, "CurrentHp" integer, "DamageTaken" integer, )"
           R"("GoldGained" integer, "GoldLost" integer, "GoldSpent" integer, )"
           R"("GoldStolen" integer, "HpHealed" integer, "MaxHp" integer, )"
           R"("MaxHpGained" integer, "MaxHpLost" integer, "PlayerID" integer, )"
           R"("Act" integer, "Floor" integer, "Card" varchar(255), "Upgrade" integer, )"
           R"("Picked" integer) ;)"},
      {stats::RunStat{}, R"(create table if not exists "RunStat" ()" + run + ") ;"},
  };
  TableRegistry registry;
  registry.Register(stats::Types);
  // The tables of the rest of the run follow these five; their columns are
  // checked in the database (storage_test).
  ASSERT_EQ(registry.tables().size(), stats::Types.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TableMap* table = registry.Find(cases[i].kind);
    ASSERT_NE(table, nullptr);
    // Compares addresses, not contents: Find must return the registry's own element, and that
    // element must sit where registration put it.
    EXPECT_EQ(table, &registry.tables()[i]) << "registration order";
    EXPECT_EQ(table->create_sql, cases[i].create);
  }
  EXPECT_EQ(registry.Find(stats::Act{})->insert_sql,
            R"(insert into "Act" ("Index","Label","Key") values (?1,?2,?3);)");
  EXPECT_EQ(registry.Find(stats::GameVersion{})->insert_sql,
            R"(insert into "GameVersion" ("Version") values (?1);)");
  // The run's columns take the first parameters, shared by every row.
  EXPECT_EQ(InsertText(*registry.Find(stats::RelicHeld{}), 2),
            R"(insert into "RelicHeld" ("RunId","Player","PlayerID","Relic","FloorAdded") )"
            R"(values (?1,?2,?3,?4,?5),(?1,?6,?7,?8,?9);)");
  // GameVersion has no run columns, so each row takes one new parameter: two rows end in "values
  // (?1),(?2);".
  for (size_t rows : {size_t{2}, kRowsPerInsert}) {
    std::string many = R"(insert into "GameVersion" ("Version") values (?1))";
    for (size_t i = 1; i < rows; ++i) many += ",(?" + std::to_string(i + 1) + ")";
    EXPECT_EQ(InsertText(*registry.Find(stats::GameVersion{}), rows), many + ";");
    const std::string cards = InsertText(*registry.Find(stats::CardChoice{}), rows);
    // Counts placeholders, not distinct parameters. Each CardChoice row writes 9 run and 17 own
    // columns, so two rows hold 52 placeholders but only 9 + 2 * 17 = 43 different numbers.
    EXPECT_EQ(std::count(cards.begin(), cards.end(), '?'), 26 * rows);
    // One parenthesis opens the column list and one opens each row of values.
    EXPECT_EQ(std::count(cards.begin(), cards.end(), '('), 1 + rows);
  }
  const std::string& card = registry.Find(stats::CardChoice{})->insert_sql;
  EXPECT_EQ(std::count(card.begin(), card.end(), '?'), 26);
  EXPECT_TRUE(card.starts_with(R"(insert into "CardChoice" ("RunId","StartTime",)"));
  EXPECT_TRUE(card.ends_with(R"("Card","Upgrade","Picked") values (?1,?2,?3,?4,?5,?6,?7,?8,?9,)"
                             R"(?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,)"
                             R"(?25,?26);)"));
}

TEST(TableMapTest, RegisteringAKindAgainKeepsItsTable) {
  TableRegistry registry;
  registry.Register(std::array<stats::Row, 2>{stats::RunStat{}, stats::Act{}});
  // Act and RunStat come up again here and must neither move nor be added twice. The first kind of
  // the list that is still new is GameVersion, which therefore lands at index 2.
  registry.Register(stats::Types);
  ASSERT_EQ(registry.tables().size(), stats::Types.size());
  EXPECT_EQ(registry.tables()[0].name, "RunStat");
  EXPECT_EQ(registry.tables()[1].name, "Act");
  EXPECT_EQ(registry.tables()[2].name, "GameVersion");
}

// A kind whose own field shares its name with a field of the record it
// embeds: the embedded one gets no column and no parameter.
struct Tagged {
  static constexpr std::string_view kTable = "Tagged";
  std::string Version;
  stats::RunStat Run;
};
// The visiting order sets the column order. Version is visited before the embedded run, so the
// outer field claims the name and the run's Version is the one dropped.
template <class F>
void VisitFields(const Tagged& r, F&& f) {
  f(stats::Field{"Version"}, r.Version);
  stats::VisitEmbedded(r.Run, f);
}

TEST(TableMapTest, EmbeddedColumnWithATakenNameIsSkippedInTableAndBinding) {
  TableMap table = Describe(Tagged{});
  EXPECT_EQ(table.create_sql, R"(create table if not exists "Tagged" ("Version" varchar(255), )"
                              R"("RunId" varchar(255), "StartTime" datetime, "Ascension" integer, )"
                              R"("Win" integer, "FloorsClimbed" integer, "Abandoned" integer, )"
                              R"("InProgress" integer, "Character" varchar(255)) ;)");

  auto [db, open_err] = sqlite::Connection::Open(":memory:");
  ASSERT_TRUE(open_err.ok()) << open_err.message();
  ASSERT_TRUE(db->Exec(table.create_sql).ok());
  // The two versions differ, "outer" and "inner", so the row read back shows which one was stored.
  Tagged row{"outer", {"id", {60, 0}, 3, "inner", true, 40, false, true, "hero"}};
  auto [stmt, err] = db->Cached(table.insert_sql);
  ASSERT_TRUE(err.ok()) << err.message();
  // Binding must skip the same field as the table text does. If it still bound "inner", the values
  // after Ascension would each move on by one parameter.
  ASSERT_TRUE(BindRow(row, table, *stmt).ok());
  ASSERT_TRUE(stmt->Run().ok());
  stmt->Reset();

  // The star yields the columns in the order of the create text, so the expected values below
  // follow that order too.
  auto [select, select_err] = sqlite::Statement::Prepare(db->handle(), "select * from Tagged");
  ASSERT_TRUE(select_err.ok());
  ASSERT_TRUE(select.Step().value);
  std::vector<Value> got;
  for (int i = 0; i < select.ColumnCount(); ++i) got.push_back(select.Column(i));
  // Nine values for ten fields, as "inner" is missing between 3 and 1. Booleans come back as
  // integers, and 60 seconds at offset 0 reads as one minute past midnight with a Z.
  std::vector<Value> want = {"outer",    "id",       "1970-01-01T00:01:00Z",
                             int64_t{3}, int64_t{1}, int64_t{40},
                             int64_t{0}, int64_t{1}, "hero"};
  EXPECT_EQ(got, want);
}

// The run's columns are bound once and stay while the statement runs again
// with other rows, until another run's are bound.
TEST(TableMapTest, RunColumnsStayBoundAcrossRowsOfTheirRun) {
  TableMap table = Describe(stats::AncientChoice{});
  EXPECT_EQ(table.run_columns, 9);
  EXPECT_EQ(table.row_columns, 5);
  auto [db, open_err] = sqlite::Connection::Open(":memory:");
  ASSERT_TRUE(open_err.ok()) << open_err.message();
  ASSERT_TRUE(db->Exec(table.create_sql).ok());
  auto [stmt, err] = db->Cached(InsertText(table, 2));
  ASSERT_TRUE(err.ok()) << err.message();
  // The asserts return from the lambda only, so after a failure in here the test body still goes
  // on.
  auto insert = [&table, stmt = stmt](const stats::AncientChoice& a,
                                      const stats::AncientChoice& b) {
    ASSERT_TRUE(BindRow(a, table, *stmt).ok());
    // The second row starts after the run's 9 parameters and the first row's 5, at 9 + 5 + 1 = 15.
    // The first row fills ?10 to ?14.
    ASSERT_TRUE(BindRow(b, table, *stmt, table.run_columns + table.row_columns + 1).ok());
    ASSERT_TRUE(stmt->Run().ok());
    // Readies the statement for its next run and has to leave the bindings in place, since the
    // next call binds row columns only.
    stmt->Rewind();
  };
  const stats::RunStat first{"r1", {60, 0}, 3, "v1", true, 40, false, false, "hero"};
  const stats::RunStat second{"r2", {120, 3600}, 5, "v2", false, 7, true, false, "rogue"};
  ASSERT_TRUE(BindRunColumns(first, table, *stmt).ok());
  insert({{"K1", "T"}, 0, "A", true}, {{"K2", "T"}, 0, "A", false});
  insert({{"K3", "T"}, 1, "B", false}, {{"K4", "T"}, 1, "B", true});
  // Replaces ?1 to ?9 before the next rows. Without this call K5 and K6 would be stored under
  // "r1".
  ASSERT_TRUE(BindRunColumns(second, table, *stmt).ok());
  insert({{"K5", "T"}, 2, "C", true}, {{"K6", "T"}, 2, "C", false});

  // There is no "order by": the comparison relies on SQLite scanning the table by rowid, which
  // here is the order of insertion.
  auto [select, select_err] = sqlite::Statement::Prepare(
      db->handle(), "select RunId, StartTime, Character, Key, ActName from AncientChoice");
  ASSERT_TRUE(select_err.ok());
  std::vector<std::vector<Value>> got;
  while (select.Step().value) {
    auto& row = got.emplace_back();
    for (int i = 0; i < select.ColumnCount(); ++i) row.push_back(select.Column(i));
  }
  // The second run starts at 120 seconds with an offset of 3600, so its clock reads 01:02:00 and
  // the text ends in +01:00.
  const std::vector<std::vector<Value>> want = {
      {"r1", "1970-01-01T00:01:00Z", "hero", "K1", "A"},
      {"r1", "1970-01-01T00:01:00Z", "hero", "K2", "A"},
      {"r1", "1970-01-01T00:01:00Z", "hero", "K3", "B"},
      {"r1", "1970-01-01T00:01:00Z", "hero", "K4", "B"},
      {"r2", "1970-01-01T01:02:00+01:00", "rogue", "K5", "C"},
      {"r2", "1970-01-01T01:02:00+01:00", "rogue", "K6", "C"}};
  EXPECT_EQ(got, want);
}

using testing::ScopedTz;

// POSIX zone rules, so that the cases need no zone database.
TEST(TimeEncodingTest, LocalOffsetOrZ) {
  if (!testing::kZoneOfOurOwn) GTEST_SKIP() << testing::kNoZoneOfOurOwn;
  // In POSIX rules the sign counts westward, so CET-1 is one hour ahead of UTC and NST3:30 is
  // three and a half hours behind. M3.5.0 means the last Sunday of March, and a change without a
  // stated hour happens at 02:00.
  const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";
  const char* kNewfoundland = "NST3:30NDT,M3.2.0,M11.1.0";
  struct Case {
    const char* tz;
    int64_t unix_seconds;
    const char* want;
  } cases[] = {
      {"UTC0", 1779473216, "2026-05-22T18:06:56Z"},
      {"UTC0", -1, "1969-12-31T23:59:59Z"},
      {kCet, 1779473216, "2026-05-22T20:06:56+02:00"},  // summer time
      {kCet, 1768478400, "2026-01-15T13:00:00+01:00"},
      {"IST-5:30", 1779473216, "2026-05-22T23:36:56+05:30"},
      {kNewfoundland, 1768478400, "2026-01-15T08:30:00-03:30"},
      // Across the changes of daylight-saving time, one second apart.
      {kCet, 1774745999, "2026-03-29T01:59:59+01:00"},
      {kCet, 1774746000, "2026-03-29T03:00:00+02:00"},
      {kNewfoundland, 1793507399, "2026-11-01T01:59:59-02:30"},
      {kNewfoundland, 1793507400, "2026-11-01T01:00:00-03:30"},
      {kNewfoundland, 0, "1969-12-31T20:30:00-03:30"},
  };
  // At the spring change the clock jumps from 01:59:59 to 03:00:00. At the autumn one it falls
  // back from 01:59:59 to 01:00:00, and only the offset, -02:30 and then -03:30, tells the
  // repeated hour apart.
  for (const Case& c : cases) {
    // The zone must be in place before the conversion, which looks up the offset for that instant.
    ScopedTz tz(c.tz);
    stats::LocalTime local = stats::ToLocalTime(c.unix_seconds);
    EXPECT_EQ(local.UnixSeconds, c.unix_seconds);
    EXPECT_EQ(FormatTime(local), c.want) << c.tz << " " << c.unix_seconds;
  }
}

}  // namespace
}  // namespace runsift::storage
