// The Trends page's figures: on runs generated and stored as the program
// stores them, against plain SQL over the same tables; and the win streaks
// on a few runs whose answers are worked out by hand.
#include "web/trends.hpp"

#include <simdjson.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "../../tools/sample_run.hpp"
#include "model/run.hpp"
#include "stats/enrich.hpp"
#include "stats/estimate.hpp"
#include "storage/storage.hpp"
#include "testutil.hpp"
#include "web/filters.hpp"

namespace runsift::web {
namespace {

constexpr int64_t kOwner = 76561190000000042;

struct Parsed {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
};

std::unique_ptr<Parsed> Ask(Reader& reader, const Params& params) {
  const Answer answer = Trends(reader, params);
  EXPECT_EQ(answer.status, 200) << answer.json;
  auto json = std::make_unique<Parsed>();
  EXPECT_EQ(json->parser.parse(answer.json).get(json->root), simdjson::SUCCESS) << answer.json;
  return json;
}

// (label, runs, wins) of a group list of the answer, keyed by label.
using Counts = std::map<std::string, std::pair<int64_t, int64_t>>;

Counts GroupsOf(simdjson::dom::array groups, const char* key) {
  Counts out;
  for (auto g : groups) {
    std::string label(g[key].get_string().value());
    out[label] = {g["runs"].get_int64().value(), g["wins"].get_int64().value()};
    // Every group carries the Wilson interval of its own counts.
    const stats::Interval i = stats::Wilson(out[label].second, out[label].first);
    EXPECT_DOUBLE_EQ(g["lower"].get_double().value(), i.lower) << label;
    EXPECT_DOUBLE_EQ(g["upper"].get_double().value(), i.upper) << label;
  }
  return out;
}

Counts Sql(Reader& reader, const std::string& sql) {
  auto [rows, err] = ReadAll(reader, sql);
  EXPECT_EQ(err.message(), "") << sql;
  Counts out;
  for (const auto& r : rows) out[Str(r[0])] = {Int(r[1]), Int(r[2])};
  return out;
}

// 400 generated runs, a third of them co-op (the owner plays every run,
// first or second), a run every two days, stored through the storage's
// writer as the scanner stores them.
class TrendsOnGeneratedRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    path_ = (dir_->path() / "db.sqlite3").string();
    storage::Settings settings;
    settings.db = path_;
    auto [db, open_err] = storage::Open(settings, stats::Types);
    ASSERT_EQ(open_err.message(), "");
    for (int i = 0; i < 400; ++i) {
      sample::Options options;
      options.owner_id = kOwner;
      options.players = i % 3 == 0 ? 2 : 1;
      options.start_time = 1700000000 + int64_t{i} * 2 * 86400;
      auto [run, err] =
          model::NewRun(sample::MakeRunJson(1000 + static_cast<uint64_t>(i), options));
      ASSERT_EQ(err.message(), "");
      auto [parts, enrich_err] =
          stats::Enrich(std::make_shared<const model::Run>(std::move(run)), 0, db->catalogues());
      ASSERT_EQ(enrich_err.message(), "");
      storage::RunRows rows;
      static_cast<stats::RunParts&>(rows) = std::move(parts);
      ASSERT_EQ(db->StoreRun(std::move(rows)).message(), "");
    }
    ASSERT_EQ(db->Flush().message(), "");
    ASSERT_EQ(db->CloseAndReport().message(), "");
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    auto [reader, err] = OpenReader(path_);
    ASSERT_EQ(err.message(), "");
    reader_ = std::move(reader);
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string path_;
  std::unique_ptr<Reader> reader_;
};

// The counted runs as SQL: finished, and without the abandoned ones when
// asked.
std::string Finished(bool without_abandoned) {
  return fmt::format("FROM RunStat WHERE InProgress = 0{}",
                     without_abandoned ? " AND Abandoned = 0" : "");
}

TEST_F(TrendsOnGeneratedRuns, RatesOverTimeAndBuildsAreThoseOfTheFinishedRuns) {
  for (bool out : {false, true}) {
    SCOPED_TRACE(out ? "abandoned=out" : "abandoned=lost");
    auto json = Ask(*reader_, out ? Params{{"abandoned", "out"}} : Params{});
    const std::string runs = Finished(out);
    const Counts all = Sql(*reader_, "SELECT 'all', count(*), sum(Win) " + runs);
    EXPECT_EQ(json->root["runs"].get_int64().value(), all.at("all").first);
    EXPECT_EQ(json->root["wins"].get_int64().value(), all.at("all").second);
    EXPECT_EQ(json->root["period"].get_string().value(), "month");
    EXPECT_EQ(GroupsOf(json->root["time"].get_array(), "period"),
              Sql(*reader_,
                  "SELECT substr(StartTime, 1, 7), count(*), sum(Win) " + runs + " GROUP BY 1"));
    EXPECT_EQ(GroupsOf(json->root["versions"].get_array(), "version"),
              Sql(*reader_, "SELECT Version, count(*), sum(Win) " + runs + " GROUP BY 1"));
  }
}

// The deck bands and the relics held, for mine (the owner, in every run)
// and for every player (each player's deck; a relic once per run).
TEST_F(TrendsOnGeneratedRuns, DecksAndRelicsCountThePlayersWhoseChoicesCount) {
  const std::string bands =
      "CASE WHEN size <= 15 THEN '\u226415' WHEN size <= 20 THEN '16\u201320' "
      "WHEN size <= 25 THEN '21\u201325' WHEN size <= 30 THEN '26\u201330' "
      "WHEN size <= 40 THEN '31\u201340' ELSE '>40' END";
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "player=all" : "player=mine");
    auto json = Ask(*reader_, all ? Params{{"player", "all"}} : Params{});
    const std::string whose = all ? "" : fmt::format(" AND PlayerID = {}", kOwner);
    const std::string decks = fmt::format(
        "SELECT d.RunId, sum(d.Count) AS size, s.Win FROM DeckCard d JOIN RunStat s USING (RunId) "
        "WHERE s.InProgress = 0{} GROUP BY d.RunId, d.Player",
        whose);
    const Counts want_bands = Sql(
        *reader_, fmt::format("SELECT {}, count(*), sum(Win) FROM ({}) GROUP BY 1", bands, decks));
    auto d = json->root["decks"];
    EXPECT_EQ(GroupsOf(d["bands"].get_array(), "band"), want_bands);
    EXPECT_EQ(d["unit"].get_string().value(), all ? "deck" : "run");
    int64_t decks_counted = 0;
    for (const auto& [band, c] : want_bands) decks_counted += c.first;
    EXPECT_EQ(d["counted"].get_int64().value(), decks_counted);
    if (!all) {
      // Mine plays every run: one deck a finished run.
      EXPECT_EQ(decks_counted, json->root["runs"].get_int64().value());
    }

    const Counts want_relics =
        Sql(*reader_, fmt::format("SELECT h.Relic, count(DISTINCT h.RunId), count(DISTINCT "
                                  "iif(s.Win, h.RunId, NULL)) FROM RelicHeld h JOIN RunStat s "
                                  "USING (RunId) WHERE s.InProgress = 0{} GROUP BY 1",
                                  whose));
    auto relics = json->root["relics"];
    EXPECT_EQ(GroupsOf(relics["rows"].get_array(), "relic"), want_relics);
    // Rows rank by the lower end of their difference read together; a few
    // runs' relic is marked.
    double last = 2;
    for (auto row : relics["rows"].get_array()) {
      const double lower =
          row["shrunk_lower"].is_null() ? -1 : row["shrunk_lower"].get_double().value();
      EXPECT_LE(lower, last);
      last = lower;
      EXPECT_EQ(row["few"].get_bool().value(), row["runs"].get_int64().value() < 10);
    }
  }
}

TEST_F(TrendsOnGeneratedRuns, LongestWinStreaksAreThoseOfPlainSql) {
  // Islands of wins: a run's place among the character's runs less its
  // place among its runs of the same outcome is constant along a streak.
  const std::string character = fmt::format(
      "coalesce((SELECT p.Character FROM RunPlayer p WHERE p.RunId = s.RunId AND p.PlayerID = "
      "{}), s.Character)",
      kOwner);
  const Counts want = Sql(
      *reader_,
      fmt::format("WITH o AS (SELECT {0} AS c, Win, row_number() OVER (PARTITION BY {0} ORDER BY "
                  "StartTime, RunId) - row_number() OVER (PARTITION BY {0}, Win ORDER BY "
                  "StartTime, RunId) AS island FROM RunStat s WHERE InProgress = 0) "
                  "SELECT c, (SELECT count(*) FROM o WHERE o.c = g.c), "
                  "coalesce(max(iif(Win, n, 0)), 0) FROM (SELECT c, Win, count(*) AS n FROM o "
                  "GROUP BY c, Win, island) g GROUP BY c",
                  character));
  auto json = Ask(*reader_, {});
  Counts got;
  for (auto s : json->root["streaks"].get_array()) {
    got[std::string(s["character"].get_string().value())] = {
        s["runs"].get_int64().value(), s["longest"]["runs"].get_int64().value()};
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(want.size(), 1u);
}

TEST_F(TrendsOnGeneratedRuns, AMalformedFilterIsRefusedByName) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"abandoned", "maybe"}, {"player", "them"}, {"from", "2024-13-01"}}) {
    const Answer answer = Trends(*reader_, {{key, value}});
    EXPECT_EQ(answer.status, 400) << key;
    EXPECT_NE(answer.json.find(key), std::string::npos) << answer.json;
  }
}

// Runs of three characters, one a day in this order (W won, L lost, A
// abandoned, P still being played):
//   A: W W A W W P W L W   B: L L   C: W L W
// With abandoned runs counted as lost, A's longest streak is the three
// after the abandoned run (the run being played breaks nothing); left out,
// the abandoned run breaks nothing and the streak is five. C's two streaks
// of one: the latest is named.
constexpr const char* kStreaks = R"(
CREATE TABLE RunStat (RunId, StartTime, Ascension, Version, Win, FloorsClimbed, Abandoned,
  InProgress, Character);
CREATE TABLE RunPlayer (RunId, Player, PlayerID, Character, Described);
CREATE TABLE RunEnd (RunId, Acts);
CREATE TABLE DeckCard (RunId, Player, PlayerID, Count);
CREATE TABLE RelicHeld (RunId, Player, PlayerID, Relic);
WITH plan(n, c, o) AS (VALUES (1, 'A', 'W'), (2, 'A', 'W'), (3, 'A', 'A'), (4, 'A', 'W'),
  (5, 'A', 'W'), (6, 'A', 'P'), (7, 'A', 'W'), (8, 'A', 'L'), (9, 'A', 'W'), (10, 'B', 'L'),
  (11, 'B', 'L'), (12, 'C', 'W'), (13, 'C', 'L'), (14, 'C', 'W'))
INSERT INTO RunStat SELECT 'r' || n, printf('2024-01-%02dT10:00:00Z', n), 0, 'v1', o = 'W', 10,
  o = 'A', o = 'P', c FROM plan;
INSERT INTO RunPlayer VALUES ('r1', 0, 0, 'A', 1), ('r1', 1, 0, 'D', 0);
INSERT INTO DeckCard VALUES ('r1', 0, 0, 12), ('r1', 0, 0, 2), ('r1', 1, 0, 30);
INSERT INTO RelicHeld VALUES ('r1', 1, 0, 'RELIC.HERS');
)";

std::unique_ptr<Reader> HandMade(const testing::TempDir& dir) {
  const std::string path = (dir.path() / "db.sqlite3").string();
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(testing::Utf8(path).c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, kStreaks, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto [reader, err] = OpenReader(path);
  EXPECT_EQ(err.message(), "");
  return std::move(reader);
}

TEST(TrendsStreaks, AbandonedRunsBreakAStreakOnlyWhenTheyCountAsLost) {
  testing::TempDir dir;
  auto reader = HandMade(dir);
  ASSERT_TRUE(reader);
  struct Want {
    const char* character;
    int64_t runs, longest;
    const char *from, *to;
    bool won;
    int64_t current;
  };
  const std::tuple<const char*, std::vector<Want>> cases[] = {
      {"lost",
       {{"A", 8, 3, "2024-01-04", "2024-01-07", true, 1},
        {"B", 2, 0, nullptr, nullptr, false, 2},
        {"C", 3, 1, "2024-01-14", "2024-01-14", true, 1}}},
      {"out",
       {{"A", 7, 5, "2024-01-01", "2024-01-07", true, 1},
        {"B", 2, 0, nullptr, nullptr, false, 2},
        {"C", 3, 1, "2024-01-14", "2024-01-14", true, 1}}},
  };
  for (const auto& [abandoned, wants] : cases) {
    SCOPED_TRACE(abandoned);
    auto json = Ask(*reader, {{"abandoned", abandoned}});
    auto streaks = json->root["streaks"].get_array();
    ASSERT_EQ(streaks.size(), wants.size());
    size_t i = 0;
    for (auto s : streaks) {
      const Want& want = wants[i++];
      EXPECT_EQ(s["character"].get_string().value(), want.character);
      EXPECT_EQ(s["runs"].get_int64().value(), want.runs);
      EXPECT_EQ(s["longest"]["runs"].get_int64().value(), want.longest);
      if (want.from) {
        EXPECT_EQ(s["longest"]["from"].get_string().value(), want.from);
        EXPECT_EQ(s["longest"]["to"].get_string().value(), want.to);
      }
      EXPECT_EQ(s["current"]["won"].get_bool().value(), want.won);
      EXPECT_EQ(s["current"]["runs"].get_int64().value(), want.current);
    }
  }
}

// Where no run names an account, the player each run describes is mine:
// r1's partner's deck of 30 and relic count with player=all only.
TEST(TrendsStreaks, WithoutAccountsTheDescribedPlayersDeckCounts) {
  testing::TempDir dir;
  auto reader = HandMade(dir);
  ASSERT_TRUE(reader);
  const Counts mine = {{"\u226415", {1, 1}}};
  const Counts everyone = {{"\u226415", {1, 1}}, {"26\u201330", {1, 1}}};
  for (bool all : {false, true}) {
    auto json = Ask(*reader, all ? Params{{"player", "all"}} : Params{});
    auto decks = json->root["decks"];
    EXPECT_EQ(decks["counted"].get_int64().value(), all ? 2 : 1);
    EXPECT_EQ(GroupsOf(decks["bands"].get_array(), "band"), all ? everyone : mine);
    EXPECT_EQ(json->root["relics"]["rows"].get_array().size(), all ? 1u : 0u);
  }
}

}  // namespace
}  // namespace runsift::web
