// The Deaths page's figures: on a small database worked out by hand (a
// co-op run, a run still being played, filters that leave no death and no
// run), and on a generated profile against what plain SQL counts.
#include "web/deaths.hpp"

#include <simdjson.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "answer.hpp"
#include "testutil.hpp"
#include "web/filters.hpp"
#include "web/json.hpp"

namespace runsift::web {
namespace {

// The answer, which must be a 200, parsed.
std::unique_ptr<testing::ParsedAnswer> Parse(const Answer& answer) {
  EXPECT_EQ(answer.status, 200) << answer.json;
  return testing::Parse(answer);
}

namespace fs = std::filesystem;

// Four runs of account 7 (the owner: in the most runs):
//   s1  solo, A, ascension 3, lost in act 1 to ENC.SLIME (met it twice)
//   s2  solo, A, ascension 7, won; SLIME, a rest, BOSS.KING at floor 2
//   c1  co-op: account 9 (B, described) and 7 (A), ascension 12; SLIME,
//       a rest (9 leaves it with 55 HP, 7 with 66), BOSS.KING ends it
//   u1  still being played, A: met SLIME; counted nowhere
constexpr const char* kSchema = R"(
CREATE TABLE RunStat (RunId, StartTime, Ascension, Version, Win, FloorsClimbed, Abandoned,
  InProgress, Character);
CREATE TABLE RunEnd (RunId, KilledByEncounter, KilledByEvent, RunTime, Seed, GameMode, Players,
  Acts);
CREATE TABLE RunPlayer (RunId, Player, PlayerID, Character, Described);
CREATE TABLE FloorStat (RunId, Player, Act, Floor, MapPointType, RoomType, ModelID, CurrentHp,
  DamageTaken, MaxHp, PlayerID);
INSERT INTO RunStat VALUES
  ('s1', '2024-01-01T10:00:00Z', 3, 'v1', 0, 2, 0, 0, 'A'),
  ('s2', '2024-01-02T10:00:00Z', 7, 'v2', 1, 3, 0, 0, 'A'),
  ('c1', '2024-01-03T10:00:00Z', 12, 'v1', 0, 3, 0, 0, 'B'),
  ('u1', '2024-01-04T10:00:00Z', 1, 'v1', 0, 1, 0, 1, 'A');
INSERT INTO RunEnd VALUES ('s1', 'ENC.SLIME', '', 0, '', '', 1, 1),
  ('s2', '', '', 0, '', '', 1, 1), ('c1', 'BOSS.KING', '', 0, '', '', 2, 1),
  ('u1', '', '', 0, '', '', 1, 1);
INSERT INTO RunPlayer VALUES ('s1', 0, 7, 'A', 1), ('s2', 0, 7, 'A', 1), ('c1', 0, 9, 'B', 1),
  ('c1', 1, 7, 'A', 0), ('u1', 0, 7, 'A', 1);
INSERT INTO FloorStat VALUES
  ('s1', 0, 1, 0, 'monster', 'monster', 'ENC.SLIME', 60, 10, 70, 7),
  ('s1', 0, 1, 1, 'monster', 'monster', 'ENC.SLIME', 0, 60, 70, 7),
  ('s2', 0, 1, 0, 'monster', 'monster', 'ENC.SLIME', 65, 5, 70, 7),
  ('s2', 0, 1, 1, 'rest_site', 'rest_site', '', 70, 0, 70, 7),
  ('s2', 0, 1, 2, 'boss', 'boss', 'BOSS.KING', 50, 20, 70, 7),
  ('c1', 0, 1, 0, 'monster', 'monster', 'ENC.SLIME', 40, 30, 80, 9),
  ('c1', 1, 1, 0, 'monster', 'monster', 'ENC.SLIME', 62, 8, 70, 7),
  ('c1', 0, 1, 1, 'rest_site', 'rest_site', '', 55, 0, 80, 9),
  ('c1', 1, 1, 1, 'rest_site', 'rest_site', '', 66, 0, 70, 7),
  ('c1', 0, 1, 2, 'boss', 'boss', 'BOSS.KING', 0, 55, 80, 9),
  ('c1', 1, 1, 2, 'boss', 'boss', 'BOSS.KING', 0, 70, 70, 7),
  ('u1', 0, 1, 0, 'monster', 'monster', 'ENC.SLIME', 50, 20, 70, 7);
)";

std::string Text(simdjson::dom::element e) { return simdjson::to_string(e); }

// Killer rows as "id ended/fought", in their order.
std::string Killers(simdjson::dom::array rows) {
  std::string out;
  for (auto r : rows) {
    out += fmt::format("{} {}/{}{}; ", std::string_view(r["id"]), int64_t(r["ended"]),
                       int64_t(r["fought"]), bool(r["small"]) ? " small" : "");
  }
  return out;
}

// HP groups as "act:<label> n min q1 median q3 max".
std::string Spreads(simdjson::dom::array groups, const char* label = nullptr) {
  std::string out;
  for (auto g : groups) {
    out += fmt::format("{}:{} {} {} {} {} {} {}; ", int64_t(g["act"]), label ? Text(g[label]) : "",
                       int64_t(g["n"]), int64_t(g["min"]), double(g["q1"]), double(g["median"]),
                       double(g["q3"]), int64_t(g["max"]));
  }
  return out;
}

class DeathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = (dir_.path() / "db.sqlite3").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(testing::Utf8(path).c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, kSchema, nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
    sqlite3_close(db);
    auto [reader, err] = OpenReader(path);
    ASSERT_EQ(err.message(), "");
    reader_ = std::move(reader);
  }

  testing::TempDir dir_;
  std::unique_ptr<Reader> reader_;
};

TEST_F(DeathsTest, EndsAreCountedPerRunAndFightsOncePerRun) {
  auto all = Parse(Deaths(*reader_, {}));
  EXPECT_EQ(int64_t(all->root["runs"]), 3);  // u1 is still being played
  EXPECT_EQ(int64_t(all->root["ended"]), 2);
  EXPECT_EQ(int64_t(all->root["account"]), 7);
  // SLIME: met in s1 (twice), s2 and c1 (by both players): 3 runs, 1 ended.
  // Both ended one run; KING's share of 1 in 2 has the higher lower end.
  EXPECT_EQ(Killers(all->root["killers"]["overall"]), "BOSS.KING 1/2 small; ENC.SLIME 1/3 small; ");
  auto king = all->root["killers"]["overall"].at(0);
  EXPECT_DOUBLE_EQ(double(king["share"]), 0.5);
  EXPECT_NEAR(double(king["lower"]), 0.0945, 1e-4);
  EXPECT_NEAR(double(king["upper"]), 0.9055, 1e-4);
  auto acts = all->root["killers"]["acts"].at(0);
  EXPECT_EQ(int64_t(acts["act"]), 1);
  EXPECT_EQ(Killers(acts["rows"]), "BOSS.KING 1/2 small; ENC.SLIME 1/3 small; ");

  // A co-op run: one run that met SLIME, however many players fought it.
  auto coop = Parse(Deaths(*reader_, {{"mode", "coop"}}));
  EXPECT_EQ(Killers(coop->root["killers"]["overall"]),
            "BOSS.KING 1/1 small; ENC.SLIME 0/1 small; ");

  // No death: s2 alone, won; what it met ended nothing.
  auto won = Parse(Deaths(*reader_, {{"version", "v2"}}));
  EXPECT_EQ(int64_t(won->root["ended"]), 0);
  EXPECT_EQ(Killers(won->root["killers"]["overall"]), "BOSS.KING 0/1 small; ENC.SLIME 0/1 small; ");
  EXPECT_EQ(double(won->root["killers"]["overall"].at(0)["lower"]), 0.0);
}

TEST_F(DeathsTest, BossHpIsMinePerActUnlessEveryPlayerIsAsked) {
  // Mine (account 7): 70 in s2, 66 in c1 (not the partner's 55); s1 never
  // reached its boss.
  auto mine = Parse(Deaths(*reader_, {}));
  EXPECT_EQ(Spreads(mine->root["hp"]["acts"]), "1: 2 66 67 68 69 70; ");
  EXPECT_EQ(Spreads(mine->root["hp"]["characters"], "character"), "1:\"A\" 2 66 67 68 69 70; ");
  // Bands named by the ascensions seen: 7 alone in 5 to 9, 12 in 10 to 14.
  auto bands = mine->root["hp"]["ascensions"];
  EXPECT_EQ(Spreads(bands, "low"), "1:5 1 70 70 70 70 70; 1:10 1 66 66 66 66 66; ");
  EXPECT_EQ(int64_t(bands.at(0)["high"]), 7);
  EXPECT_EQ(int64_t(bands.at(1)["high"]), 12);

  auto everyone = Parse(Deaths(*reader_, {{"player", "all"}}));
  EXPECT_EQ(Spreads(everyone->root["hp"]["acts"]), "1: 3 55 60.5 66 68 70; ");
  EXPECT_EQ(Spreads(everyone->root["hp"]["characters"], "character"),
            "1:\"A\" 2 66 67 68 69 70; 1:\"B\" 1 55 55 55 55 55; ");
  // Every player's, of one character: B played only in c1.
  auto b = Parse(Deaths(*reader_, {{"player", "all"}, {"character", "B"}}));
  EXPECT_EQ(int64_t(b->root["runs"]), 1);
  EXPECT_EQ(Spreads(b->root["hp"]["acts"]), "1: 1 55 55 55 55 55; ");
  // My partners': B in c1, the one co-op run mine played; the character
  // filter names the partner's character, none of which played A.
  auto partner = Parse(Deaths(*reader_, {{"player", "partner"}}));
  EXPECT_EQ(int64_t(partner->root["runs"]), 1);
  EXPECT_EQ(Spreads(partner->root["hp"]["acts"]), "1: 1 55 55 55 55 55; ");
  EXPECT_EQ(
      int64_t(Parse(Deaths(*reader_, {{"player", "partner"}, {"character", "A"}}))->root["runs"]),
      0);
}

TEST_F(DeathsTest, DamageIsPerRunThatReachedTheAct) {
  auto mine = Parse(Deaths(*reader_, {}));
  // Mine reached act 1 in s1, s2, c1. Monsters: 70 + 5 + 8; boss: 20 + 70.
  std::string rows;
  for (auto r : mine->root["damage"].get_array()) {
    rows += fmt::format("{} {} {}/{} rooms {}; ", int64_t(r["act"]), std::string_view(r["room"]),
                        int64_t(r["total"]), int64_t(r["runs"]), int64_t(r["rooms"]));
  }
  EXPECT_EQ(rows, "1 boss 90/3 rooms 2; 1 monster 83/3 rooms 4; 1 rest_site 0/3 rooms 2; ");
  auto monster = mine->root["damage"].at(1);
  EXPECT_NEAR(double(monster["mean"]), 83.0 / 3, 1e-9);
  // sd of (70, 5, 8) is 36.69: 27.67 +- 1.96 * 36.69 / sqrt(3), cut at 0.
  EXPECT_NEAR(double(monster["upper"]), 83.0 / 3 + 41.52, 0.01);
  EXPECT_EQ(double(monster["lower"]), 0.0);
}

TEST_F(DeathsTest, FiltersThatLeaveNothingAndBadValues) {
  auto none = Parse(Deaths(*reader_, {{"character", "Z"}}));
  EXPECT_EQ(int64_t(none->root["runs"]), 0);
  EXPECT_EQ(Text(none->root["killers"]), R"({"overall":[],"acts":[]})");
  EXPECT_EQ(Text(none->root["hp"]), R"({"acts":[],"characters":[],"ascensions":[]})");
  EXPECT_EQ(Text(none->root["damage"]), "[]");
  // act=2: no fight, boss or room there.
  auto act2 = Parse(Deaths(*reader_, {{"act", "2"}}));
  EXPECT_EQ(int64_t(act2->root["runs"]), 3);
  EXPECT_EQ(Text(act2->root["killers"]), R"({"overall":[],"acts":[]})");
  for (const auto& [key, value, says] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"act", "0", "act is a number from 1 to 99"},
           {"player", "x'; DROP TABLE RunStat; --", "player is mine, partner or all"},
           {"amin", "three", "amin is not a whole number"}}) {
    const Answer bad = Deaths(*reader_, {{key, value}});
    EXPECT_EQ(bad.status, 400) << key;
    EXPECT_NE(bad.json.find(says), std::string::npos) << bad.json;
  }
}

// --- On a generated profile, against plain SQL ---

class DeathsProfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const fs::path profile = dir_->path() / "profile", db = dir_->path() / "db.sqlite3";
    auto gen = testing::RunProgram(
        testing::kTools + "genprofile",
        {"--out", profile.string(), "--runs", "150", "--seed", "5", "--coop-share", "0.4"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    testing::Process p(testing::kRunsift,
                       {"--headless", "--database", db.string(), "--profile", profile.string()},
                       {{"XDG_CACHE_HOME", (dir_->path() / "cache").string()}});
    ASSERT_TRUE(p.WaitForOutput("indexed all runs\n", std::chrono::seconds(120))) << p.err();
    p.Signal(SIGINT);
    ASSERT_EQ(p.Wait(), 0) << p.err();
    path_ = db.string();
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    auto [reader, err] = OpenReader(path_);
    ASSERT_EQ(err.message(), "");
    reader_ = std::move(reader);
  }

  // column 0 of the rows as text, column 1 onward as numbers.
  std::map<std::string, std::vector<int64_t>> Read(const std::string& sql,
                                                   std::vector<storage::Value> params = {}) {
    auto [rows, err] = ReadAll(*reader_, sql, params);
    EXPECT_EQ(err.message(), "") << sql;
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& r : rows) {
      auto& values = out[JsonValue(r[0])];
      for (size_t i = 1; i < r.size(); ++i) values.push_back(Int(r[i]));
    }
    return out;
  }

  static testing::TempDir* dir_;
  static std::string path_;
  std::unique_ptr<Reader> reader_;
};

testing::TempDir* DeathsProfileTest::dir_ = nullptr;
std::string DeathsProfileTest::path_;

TEST_F(DeathsProfileTest, FiguresAreWhatSqlCounts) {
  auto doc = Parse(Deaths(*reader_, {}));
  const int64_t mine = int64_t(doc->root["account"]);
  ASSERT_NE(mine, 0);
  // Runs ended and runs that met each killer, over all acts.
  auto ended = Read(
      "SELECT k, count(*) FROM (SELECT RunId, iif(KilledByEncounter <> '', KilledByEncounter, "
      "KilledByEvent) AS k FROM RunEnd) JOIN RunStat USING (RunId) WHERE InProgress = 0 AND k <> "
      "'' GROUP BY k");
  ASSERT_FALSE(ended.empty()) << "the generated profile has no death";
  auto met = Read(
      "SELECT m.ModelID, (SELECT count(*) FROM RunStat r WHERE r.InProgress = 0 AND (EXISTS "
      "(SELECT 1 FROM FloorStat f WHERE f.RunId = r.RunId AND f.ModelID = m.ModelID AND "
      "f.RoomType IN ('monster', 'elite', 'boss', 'event')) OR EXISTS (SELECT 1 FROM RunEnd e "
      "WHERE e.RunId = r.RunId AND m.ModelID IN (e.KilledByEncounter, e.KilledByEvent)))) FROM "
      "(SELECT DISTINCT ModelID FROM FloorStat WHERE RoomType IN ('monster', 'elite', 'boss', "
      "'event') AND ModelID <> '') m");
  size_t rows = 0;
  for (auto r : doc->root["killers"]["overall"].get_array()) {
    const std::string id = Text(r["id"]);
    EXPECT_EQ(int64_t(r["ended"]), ended.count(id) ? ended[id][0] : 0) << id;
    ASSERT_TRUE(met.count(id)) << id;
    EXPECT_EQ(int64_t(r["fought"]), met[id][0]) << id;
    ++rows;
  }
  EXPECT_EQ(rows, met.size());

  // HP entering each act's first boss, mine and everyone's: the HP of the
  // map point before it, found by position.
  for (const bool all : {false, true}) {
    auto asked = all ? Parse(Deaths(*reader_, {{"player", "all"}})) : Parse(Deaths(*reader_, {}));
    auto hp = Read(fmt::format(
        "SELECT Act, prev FROM (SELECT f.RunId, f.Player, f.Act, f.Floor, f.MapPointType, "
        "lag(f.CurrentHp) OVER w AS prev, lag(f.Floor) OVER w AS prev_floor, "
        "sum(f.MapPointType = 'boss') OVER w AS bosses FROM FloorStat f WINDOW w AS (PARTITION "
        "BY f.RunId, f.Player, f.Act ORDER BY f.Floor)) b JOIN RunStat r ON r.RunId = b.RunId "
        "JOIN RunPlayer p ON p.RunId = b.RunId AND p.Player = b.Player WHERE r.InProgress = 0 "
        "AND b.MapPointType = 'boss' AND bosses = 1 AND prev_floor = b.Floor - 1 AND {} "
        "ORDER BY Act, prev",
        all ? "1" : fmt::format("p.PlayerID = {}", mine)));
    auto spread = asked->root["hp"]["acts"].get_array();
    ASSERT_EQ(spread.size(), hp.size()) << all;
    for (auto g : spread) {
      const auto& values = hp[std::to_string(int64_t(g["act"]))];
      ASSERT_FALSE(values.empty());
      const size_t n = values.size();
      EXPECT_EQ(int64_t(g["n"]), static_cast<int64_t>(n));
      EXPECT_EQ(int64_t(g["min"]), values.front());
      EXPECT_EQ(int64_t(g["max"]), values.back());
      EXPECT_DOUBLE_EQ(double(g["median"]),
                       (static_cast<double>(values[(n - 1) / 2]) + values[n / 2]) / 2);
    }
  }

  // Damage by act and room type, mine: totals and the runs that reached
  // the act.
  auto damage = Read(
      "SELECT f.Act || ' ' || f.RoomType, sum(f.DamageTaken), count(*) FROM FloorStat f JOIN "
      "RunStat r ON r.RunId = f.RunId AND r.InProgress = 0 JOIN RunPlayer p ON p.RunId = f.RunId "
      "AND p.Player = f.Player AND p.PlayerID = ? GROUP BY f.Act, f.RoomType",
      {mine});
  auto reached = Read(
      "SELECT f.Act, count(DISTINCT f.RunId) FROM FloorStat f JOIN RunStat r ON r.RunId = "
      "f.RunId AND r.InProgress = 0 JOIN RunPlayer p ON p.RunId = f.RunId AND p.Player = "
      "f.Player AND p.PlayerID = ? GROUP BY f.Act",
      {mine});
  auto rooms = doc->root["damage"].get_array();
  ASSERT_EQ(rooms.size(), damage.size());
  for (auto r : rooms) {
    const std::string key =
        fmt::format("\"{} {}\"", int64_t(r["act"]), std::string_view(r["room"]));
    ASSERT_TRUE(damage.count(key)) << key;
    EXPECT_EQ(int64_t(r["total"]), damage[key][0]) << key;
    EXPECT_EQ(int64_t(r["rooms"]), damage[key][1]) << key;
    EXPECT_EQ(int64_t(r["runs"]), reached[std::to_string(int64_t(r["act"]))][0]) << key;
  }
}

}  // namespace
}  // namespace runsift::web
