/*
 * Checks how a run in memory becomes rows for the stats database, without opening one. Small
 * helpers build the runs; NewRunStat sums a run up, and the enrichers take the run together with
 * such a summary. Those of acts and builds also share a Catalogues, which remembers the keys
 * already given out, so the order of calls on one Catalogues decides which of them yield rows. The
 * last test runs Enrich and compares its summary and two of its parts with direct calls.
 */
#include "stats/enrichers.hpp"
#include "stats/enrich.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "stats/db.hpp"
#include "testutil.hpp"

namespace runsift::stats {
namespace {

model::Player PlayerWith(int64_t id, std::string character) {
  model::Player p;
  p.ID = id;
  p.Character = std::move(character);
  return p;
}

TEST(NewRunStatTest, ChoosesTheLastMatchingPlayerElseTheFirst) {
  struct Case {
    std::vector<std::pair<int64_t, std::string>> players;
    int64_t id;
    std::string want;
  };
  // A match beats the fallback, and the last match beats earlier ones: id 7 in 7, 3, 7 gives C. Id
  // 0 is looked up like another id, so it finds the player whose ID is 0 and falls back to the
  // first player only when there is none. A run without players gives an empty character.
  const Case cases[] = {
      {{{5, "A"}, {7, "B"}}, 7, "B"},
      {{{7, "A"}, {3, "B"}, {7, "C"}}, 7, "C"},
      {{{5, "A"}, {7, "B"}}, 0, "A"},
      {{{5, "A"}, {0, "B"}}, 0, "B"},
      {{}, 7, ""},
  };
  for (const auto& c : cases) {
    model::Run run;
    for (const auto& [id, character] : c.players) run.Players.push_back(PlayerWith(id, character));
    EXPECT_EQ(NewRunStat(c.id, run).Character, c.want) << "id " << c.id;
  }
}

TEST(NewRunStatTest, InProgressOnlyWhenNothingEndedTheRun) {
  struct Case {
    bool win, abandoned;
    std::string encounter, event;
    bool want;
  };
  // A win, an abandoned run, a killing encounter or a killing event is each enough on its own to
  // end the run; only the row with none of them is in progress.
  const Case cases[] = {
      {true, false, "", "", false},           {false, false, "", "", true},
      {false, true, "", "", false},           {false, false, "ENC.BRUTE", "", false},
      {true, false, "", "EVENT.TRAP", false}, {false, false, "", "EVENT.TRAP", false},
  };
  for (const auto& c : cases) {
    model::Run run;
    run.Win = c.win;
    run.WasAbandoned = c.abandoned;
    run.KilledByEncounter = c.encounter;
    run.KilledByEvent = c.event;
    EXPECT_EQ(NewRunStat(0, run).InProgress, c.want)
        << c.win << c.abandoned << c.encounter << c.event;
  }
}

TEST(NewRunStatTest, CopiesTheRunAndCountsFloors) {
  if (!testing::kZoneOfOurOwn) GTEST_SKIP() << testing::kNoZoneOfOurOwn;
  // Set before NewRunStat, which records the local offset of the start time. The rule puts summer
  // time between the last Sundays of March and October, so a start in May is two hours ahead of
  // UTC: the 7200 in the expected row.
  testing::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  model::Run run;
  run.RunId = "0123456789abcdef0123456789abcdef";
  run.StartTime = 1779473216;  // 2026-05-22 18:06:56 UTC, summer time
  run.Ascension = 4;
  run.BuildID = "v0.9.2";
  run.Win = true;
  run.WasAbandoned = false;
  run.MapPointHistory.resize(2);
  run.MapPointHistory[0].resize(17);
  run.MapPointHistory[1].resize(16);
  run.Players.push_back(PlayerWith(1, "CHARACTER.WARDEN"));
  // The 33 floors are the 17 map points of the first act plus the 16 of the second.
  RunStat want{run.RunId, {1779473216, 7200}, 4, "v0.9.2", true, 33, false,
               false,     "CHARACTER.WARDEN"};
  EXPECT_EQ(NewRunStat(0, run), want);
}

model::Run RunWithActs(std::vector<std::string> acts, std::string build = "b1") {
  model::Run run;
  run.Acts = std::move(acts);
  run.BuildID = std::move(build);
  return run;
}

TEST(CatalogueTest, EachActKeyAndBuildOncePerDatabase) {
  Catalogues seen;
  // Named so that it outlives the rows in first, whose texts view the run. An act's number is its
  // position in this list, so the repeated ACT.ONE at 2 gives no row and leaves a gap: 0, 1, 3, 4.
  // The prefix ends at the first dot, is the whole key when there is no dot, and is empty for
  // .hidden.
  const model::Run run = RunWithActs({"ACT.ONE", "act.two.x", "ACT.ONE", "NODOT", ".hidden"});
  auto first = EnrichActs(run, {}, seen);
  Rows want = {Act{0, "ACT", "ACT.ONE"}, Act{1, "act", "act.two.x"}, Act{3, "NODOT", "NODOT"},
               Act{4, "", ".hidden"}};
  EXPECT_EQ(first.value, want);
  EXPECT_TRUE(EnrichActs(RunWithActs({"ACT.ONE", "NODOT"}), {}, seen).value.empty());
  // Keys differ by case: act.one is new although ACT.ONE was already given out.
  EXPECT_EQ(EnrichActs(RunWithActs({"act.one"}), {}, seen).value, (Rows{Act{0, "act", "act.one"}}));

  // An empty build is a key like another: it gives one row the first time and none the second.
  EXPECT_EQ(EnrichGameVersion(RunWithActs({}, ""), {}, seen).value, Rows{GameVersion{""}});
  EXPECT_TRUE(EnrichGameVersion(RunWithActs({}, ""), {}, seen).value.empty());
  EXPECT_EQ(EnrichGameVersion(RunWithActs({}, "b1"), {}, seen).value, Rows{GameVersion{"b1"}});
}

TEST(CatalogueTest, ConcurrentRunsEmitANewKeyOnce) {
  // Shared by all eight threads. Looking a key up and recording it must be one step, or two
  // threads could both find ACT.SHARED new and the total would exceed 1.
  Catalogues seen;
  std::vector<std::thread> threads;
  std::atomic<int> rows{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      rows += static_cast<int>(EnrichActs(RunWithActs({"ACT.SHARED"}), {}, seen).value.size());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rows, 1);
}

model::PlayerStats Entry(int64_t player_id) {
  model::PlayerStats e;
  // The values before the id are all different, so a field copied into the wrong place shows.
  // Entries of one player are equal, which lets the expected rows below be written as
  // Entry(11).Stat.
  e.Stat = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, player_id};
  return e;
}

// Two acts: act 0 has an ancient point (two players) and a plain point with a
// card choice; act 1 has "Ancient" (not an ancient point), then a point with
// a card choice at floor 2; act 2 (beyond the act list) has an ancient point.
model::Run ChoiceRun() {
  model::Run run;
  run.Acts = {"ACT.FIRST", "ACT.SECOND"};
  run.MapPointHistory.resize(3);
  auto& act0 = run.MapPointHistory[0];
  act0.resize(2);
  act0[0].MapPointType = "ancient";
  act0[0].PlayerStats = {Entry(11), Entry(22)};
  act0[0].PlayerStats[0].AncientChoice = {{"OPT.A", {"k", "TABLE.X"}, true},
                                          {"OPT.B", {"k", "TABLE.Y"}, false}};
  act0[0].PlayerStats[1].AncientChoice = {{"OPT.C", {"k", "TABLE.Z"}, false}};
  act0[0].PlayerStats[1].CardChoices = {{{"CARD.AT_ANCIENT", 0}, false}};
  act0[1].MapPointType = "monster";
  act0[1].PlayerStats = {Entry(11)};
  // Two offers of the same card that differ only in the last flag: each must keep its own row.
  act0[1].PlayerStats[0].CardChoices = {{{"CARD.X", 1}, true}, {{"CARD.X", 1}, false}};
  auto& act1 = run.MapPointHistory[1];
  // Point 1 stays without entries, so the offer at point 2 shows that a floor is the position
  // within the act and that points without entries still count.
  act1.resize(3);
  act1[0].MapPointType = "Ancient";
  act1[0].PlayerStats = {Entry(11)};
  act1[0].PlayerStats[0].AncientChoice = {{"OPT.IGNORED", {}, true}};
  act1[2].PlayerStats = {Entry(11)};
  act1[2].PlayerStats[0].CardChoices = {{{"CARD.Y", 2}, false}};
  auto& act2 = run.MapPointHistory[2];
  act2.resize(1);
  act2[0].MapPointType = "ancient";
  act2[0].PlayerStats = {Entry(11)};
  act2[0].PlayerStats[0].AncientChoice = {{"OPT.LATE", {"k", "TABLE.L"}, true}};
  return run;
}

TEST(ChoiceTest, AncientOptionsOnlyAtAncientPoints) {
  RunStat stat;
  stat.RunId = "run";
  const model::Run run = ChoiceRun();
  auto rows = EnrichAncients(run, stat).value;
  // Acts are numbered from zero here. The third act has no name in the list, so its row carries 2
  // and an empty name. OPT.IGNORED is missing because the point type is compared with its case,
  // and of each title only the table reaches the row, not the key k.
  Rows want = {
      AncientChoice{{"OPT.A", "TABLE.X"}, 0, "ACT.FIRST", true},
      AncientChoice{{"OPT.B", "TABLE.Y"}, 0, "ACT.FIRST", false},
      AncientChoice{{"OPT.C", "TABLE.Z"}, 0, "ACT.FIRST", false},
      AncientChoice{{"OPT.LATE", "TABLE.L"}, 2, "", true},
  };
  EXPECT_EQ(rows, want);
}

TEST(ChoiceTest, CardOffersAtEveryPointWithActFromOneAndFloorFromZero) {
  RunStat stat;
  stat.RunId = "run";
  const model::Run run = ChoiceRun();
  auto rows = EnrichCardChoice(run, stat).value;
  // Here acts count from one and floors from zero, starting again in each act: CARD.Y, at act
  // index 1 and point index 2, becomes {2, 2}. The first row shows that an ancient point's card
  // offers count too.
  Rows want = {
      CardChoice{Entry(22).Stat, {1, 0}, "CARD.AT_ANCIENT", 0, false},
      CardChoice{Entry(11).Stat, {1, 1}, "CARD.X", 1, true},
      CardChoice{Entry(11).Stat, {1, 1}, "CARD.X", 1, false},
      CardChoice{Entry(11).Stat, {2, 2}, "CARD.Y", 2, false},
  };
  EXPECT_EQ(rows, want);
}

TEST(ChoiceTest, EmptyRunYieldsNoRows) {
  model::Run run;
  EXPECT_TRUE(EnrichAncients(run, {}).value.empty());
  EXPECT_TRUE(EnrichCardChoice(run, {}).value.empty());
}

// Enrich stores nothing: it gives the run's summary and one part per
// enricher, in the order of the table.
TEST(EnrichTest, GivesTheSummaryAndOnePartPerEnricherInOrder) {
  Catalogues seen;
  auto source = std::make_shared<model::Run>(ChoiceRun());
  source->RunId = "0123456789abcdef0123456789abcdef";
  const model::Run& run = *source;
  auto [got, err] = Enrich(source, 0, seen);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got.summary, NewRunStat(0, run));
  EXPECT_EQ(got.run, source) << "the parts hold the run their texts view";
  std::vector<std::string_view> names;
  for (const auto& part : got.parts) names.push_back(part.name);
  // The checks below pick parts by index, so a change in this order moves them too: 0 is act, 2
  // card choice, 6 run end.
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"act", "ancient choice", "card choice", "floor",
                                           "player", "player choice", "run end", "version"}));
  EXPECT_EQ(got.parts[0].rows.size(), 2u) << "the run's two acts, new to the catalogue";
  // These enrichers take no Catalogues, so calling them again gives the same rows. A second
  // EnrichActs on seen would give none, which is why the act part is checked by its size.
  EXPECT_EQ(got.parts[2].rows, EnrichCardChoice(run, got.summary).value);
  EXPECT_EQ(got.parts[6].rows, EnrichRunEnd(run, got.summary).value);
}

}  // namespace
}  // namespace runsift::stats
