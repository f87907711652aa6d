// The analysis views: their names, their replacement at each start, and
// their figures over a small database whose answers are known by hand.
#include "storage/views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats/db.hpp"
#include "storage/database_fixture.hpp"
#include "storage/paths.hpp"
#include "storage/pool.hpp"
#include "testutil.hpp"

namespace runsift::storage {
namespace {

TEST(ViewNameTest, FollowsThePathBelowTheViewsFolder) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"views/Ancients/Best.sql", "Ancients_Best"},
      {"views/Cards/Worst.sql", "Cards_Worst"},
      {"views/Top.sql", "Top"},
      {"views/a.b.sql", "a.b"},  // only the last extension goes
      {"views/a.b/c", "a.b_c"},  // a dot in a folder name is no extension
      {"views/x/y/z.sql", "x_y_z"},
  };
  for (const Case& c : cases) EXPECT_EQ(ViewName(c.path), c.name) << c.path;
}

// The texts are literals: the rows view them.
stats::RunStat MakeRun(std::string_view id, bool win, std::string_view character = "WARDEN") {
  return {id, {1779473216, 7200}, 0, "v0.99", win, 20, false, false, character};
}

// A row and the run whose columns it repeats.
struct RunRow {
  stats::RunStat run;
  stats::Row row;
};

RunRow Ancient(stats::RunStat run, std::string_view key, int64_t act_index,
               std::string_view act_name, bool chosen) {
  return {run, stats::AncientChoice{{key, "RELIC"}, act_index, act_name, chosen}};
}

RunRow Card(stats::RunStat run, int64_t act, std::string_view card, bool picked) {
  stats::CardChoice c;
  c.Room = {act, 3};
  c.Card = card;
  c.Picked = picked;
  return {std::move(run), std::move(c)};
}

Error Save(Database& db, const std::vector<RunRow>& rows) {
  for (const RunRow& r : rows) {
    if (Error err = db.SaveNow(r.run, std::span(&r.row, 1))) return err;
  }
  return {};
}

class ViewsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Open().message(), "");
    views_.Open(settings_.db);
  }

  Rows Select(const std::string& sql) {
    auto [rows, err] = db_->Query(sql);
    EXPECT_EQ(err.message(), "") << sql;
    return rows;
  }

  // Connections of the test's own to the database file, for AddView.
  Pool views_;
};

TEST_F(ViewsTest, AncientViewsCountChosenAndPassedOverOptions) {
  auto won = MakeRun("w1", true), won2 = MakeRun("w2", true), lost = MakeRun("l1", false);
  auto silent = MakeRun("s1", true, "TIDECALLER");
  std::vector<RunRow> rows = {
      // Chosen: OPT.A won twice in three (0.67), OPT.B never won.
      Ancient(won, "OPT.A", 0, "Sunken Vault", true),
      Ancient(lost, "OPT.A", 0, "Sunken Vault", true),
      Ancient(won2, "OPT.A", 0, "Sunken Vault", true),
      Ancient(lost, "OPT.B", 1, "Thorn Marches", true),
      Ancient(silent, "OPT.A", 0, "Sunken Vault", true),  // another character, its own group
      // Passed over.
      Ancient(won, "OPT.C", 0, "Sunken Vault", false),
      Ancient(won2, "OPT.C", 0, "Sunken Vault", false),
      Ancient(lost, "OPT.C", 0, "Sunken Vault", false),
      Ancient(lost, "OPT.D", 1, "Thorn Marches", false),
      Ancient(silent, "OPT.C", 0, "Sunken Vault", false),
  };
  ASSERT_EQ(Save(*db_, rows).message(), "");

  // Act, Character, Key, Amount, Wins, Losses, Winrate; by Wins ascending.
  EXPECT_EQ(Select("SELECT * FROM _Ancients_Best"),
            (Rows{{2.0, "WARDEN", "OPT.B", int64_t{1}, int64_t{0}, int64_t{1}, 0.0},
                  {1.0, "TIDECALLER", "OPT.A", int64_t{1}, int64_t{1}, int64_t{0}, 1.0},
                  {1.0, "WARDEN", "OPT.A", int64_t{3}, int64_t{2}, int64_t{1}, 0.67}}));
  // Act, Character, Key, Wins, Losses, Winrate; by Wins times Winrate, descending.
  EXPECT_EQ(Select("SELECT * FROM _Ancients_BestSkips"),
            (Rows{{1.0, "WARDEN", "OPT.C", int64_t{2}, int64_t{1}, 0.67},
                  {1.0, "TIDECALLER", "OPT.C", int64_t{1}, int64_t{0}, 1.0},
                  {2.0, "WARDEN", "OPT.D", int64_t{0}, int64_t{1}, 0.0}}));
}

TEST_F(ViewsTest, CardViewGivesOneFigurePerCardAndAct) {
  auto won = MakeRun("w1", true), lost = MakeRun("l1", false), lost2 = MakeRun("l2", false);
  std::vector<RunRow> rows = {
      Card(won, 1, "CARD.X", true),   Card(lost, 1, "CARD.X", true),
      Card(lost2, 1, "CARD.X", true), Card(won, 2, "CARD.X", true),
      Card(lost, 1, "CARD.Y", true),  Card(won, 1, "CARD.Z", false),  // not picked
  };
  ASSERT_EQ(Save(*db_, rows).message(), "");
  // Card, Act, Wins, Losses, Winrate.
  EXPECT_EQ(Select("SELECT * FROM _Cards_Best ORDER BY Card, Act"),
            (Rows{{"CARD.X", int64_t{1}, int64_t{1}, int64_t{2}, 0.33},
                  {"CARD.X", int64_t{2}, int64_t{1}, int64_t{0}, 1.0},
                  {"CARD.Y", int64_t{1}, int64_t{0}, int64_t{1}, 0.0}}));
}

TEST_F(ViewsTest, EveryStartReplacesTheViews) {
  auto names = [&] {
    return Select("SELECT name FROM sqlite_schema WHERE type = 'view' ORDER BY name");
  };
  Rows built_in = {{"_Ancients_Best"}, {"_Ancients_BestSkips"}, {"_Cards_Best"}};
  EXPECT_EQ(names(), built_in);

  // A stale text of a built-in view, as an older program would have left it.
  ASSERT_EQ(AddView(views_, "Cards_Best", "SELECT 1 AS Old").message(), "");
  db_->Close();
  settings_.reindex = false;
  ASSERT_EQ(Open().message(), "");
  EXPECT_EQ(names(), built_in);
  EXPECT_EQ(Select("SELECT count(*) FROM pragma_table_info('_Cards_Best')"), (Rows{{int64_t{5}}}));
}

TEST_F(ViewsTest, AddViewKeepsTheEarlierViewWhenTheNewTextFails) {
  ASSERT_EQ(AddView(views_, "a.b", "SELECT 1 AS x").message(), "");
  Error err = AddView(views_, "a.b", "SELECT x FROM nowhere");
  EXPECT_EQ(err.message(), "no such table: main.nowhere");
  // The name is one identifier, dot and all, and the view survived.
  EXPECT_EQ(Select(R"(SELECT * FROM "_a.b")"), (Rows{{int64_t{1}}}));
  // The failed attempt left no transaction open behind it.
  ASSERT_EQ(AddView(views_, "c", "SELECT 2 AS y").message(), "");
  EXPECT_EQ(Select("SELECT * FROM _c"), (Rows{{int64_t{2}}}));
}

}  // namespace
}  // namespace runsift::storage
