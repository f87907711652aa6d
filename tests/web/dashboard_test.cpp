// The dashboard's figures over a small database whose answers are worked
// out by hand, the query box's guard, and its POST guard over HTTP.
#include "ingest/progress.hpp"
#include "web/cache.hpp"
#include "web/overview.hpp"
#include "web/runs.hpp"
#include "web/sqlbox.hpp"

#include <simdjson.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "answer.hpp"
#include "http.hpp"
#include "testutil.hpp"
#include "web/server.hpp"

namespace runsift::web {
namespace {

using testing::Parse;

using namespace std::chrono_literals;

// Five runs:            character ascension build  won  start
//   r1                  A         5         v1     yes  2024-01-10
//   r2                  A         5         v1     yes  2024-01-20
//   r3                  A         10        v2     no   2024-02-05
//   r4                  B         0         v2     no   2024-03-01
//   r5                  B         0         v2     yes  2024-03-02
// Cards (act 1 unless said):
//   Steady  picked/passed  r1 7/2, r2 4/2, r5 3/1, r3 4/3, r4 2/2:
//           offered 30, picked 20 (14 in won runs), passed 10 (5 won)
//   Lucky   picked in r1 and r2, act 2: 2 of 2 won
//   Never   offered in r1 (act 1), r3 (act 3), r4 (act 1), never picked
// Ancient options (ActIndex 0 unless said):
//   r1: K1 chosen, K2 passed;  r3: K1 chosen, K2 passed;
//   r4 (ActIndex 1): K2 chosen, K1 passed
constexpr const char* kSchema = R"(
CREATE TABLE Act ("Index" integer, Label varchar(255), "Key" varchar(255) not null primary key);
CREATE TABLE RunEnd (RunId, KilledByEncounter, KilledByEvent, RunTime, Seed, GameMode, Players,
  Acts);
INSERT INTO RunEnd VALUES ('r1', '', '', 0, '', '', 1, 3), ('r2', '', '', 0, '', '', 1, 3),
  ('r3', '', '', 0, '', '', 1, 1), ('r4', 'ENC.BRUTE', '', 0, '', '', 1, 2),
  ('r5', '', '', 0, '', '', 1, 3);
CREATE TABLE RunStat (RunId varchar(255), StartTime datetime, Ascension integer,
  Version varchar(255), Win integer, FloorsClimbed integer, Abandoned integer,
  InProgress integer, Character varchar(255));
CREATE TABLE CardChoice (RunId varchar(255), StartTime datetime, Ascension integer,
  Version varchar(255), Win integer, FloorsClimbed integer, Abandoned integer,
  InProgress integer, Character varchar(255), PlayerID integer, Act integer, Floor integer,
  Card varchar(255), Upgrade integer, Picked integer);
CREATE TABLE AncientChoice (RunId varchar(255), StartTime datetime, Ascension integer,
  Version varchar(255), Win integer, FloorsClimbed integer, Abandoned integer,
  InProgress integer, Character varchar(255), "Key" varchar(255), Type varchar(255),
  ActIndex integer, ActName varchar(255), Chosen integer);
INSERT INTO Act VALUES (0, 'ACT', 'ACT.FIRST'), (1, 'ACT', 'ACT.SECOND'), (2, 'ACT', 'ACT.THIRD');
INSERT INTO RunStat VALUES
  ('r1', '2024-01-10T10:00:00+02:00', 5, 'v1', 1, 40, 0, 0, 'A'),
  ('r2', '2024-01-20T10:00:00+02:00', 5, 'v1', 1, 41, 0, 0, 'A'),
  ('r3', '2024-02-05T23:30:00-05:00', 10, 'v2', 0, 12, 1, 0, 'A'),
  ('r4', '2024-03-01T08:00:00Z', 0, 'v2', 0, 20, 0, 0, 'B'),
  ('r5', '2024-03-02T08:00:00Z', 0, 'v2', 1, 45, 0, 0, 'B');
CREATE TABLE RunPlayer (RunId, Player, PlayerID, Character, Described);
CREATE TABLE Plan (RunId, Picked, Times);
INSERT INTO Plan VALUES ('r1', 1, 7), ('r1', 0, 2), ('r2', 1, 4), ('r2', 0, 2),
  ('r5', 1, 3), ('r5', 0, 1), ('r3', 1, 4), ('r3', 0, 3), ('r4', 1, 2), ('r4', 0, 2);
WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 10)
INSERT INTO CardChoice SELECT r.RunId, r.StartTime, r.Ascension, r.Version, r.Win,
  r.FloorsClimbed, r.Abandoned, r.InProgress, r.Character, 1, 1, k.n, 'CARD.STEADY', 0, p.Picked
  FROM Plan p JOIN RunStat r USING (RunId) JOIN k ON k.n <= p.Times;
DROP TABLE Plan;
INSERT INTO CardChoice SELECT RunId, StartTime, Ascension, Version, Win, FloorsClimbed,
  Abandoned, InProgress, Character, 1, c.act, c.floor, c.card, c.up, c.picked FROM RunStat
  JOIN (SELECT 'r1' AS id, 2 AS act, 3 AS floor, 'CARD.LUCKY' AS card, 1 AS up, 1 AS picked
        UNION ALL SELECT 'r2', 2, 5, 'CARD.LUCKY', 0, 1
        UNION ALL SELECT 'r1', 1, 1, 'CARD.NEVER', 0, 0
        UNION ALL SELECT 'r3', 3, 2, 'CARD.NEVER', 0, 0
        UNION ALL SELECT 'r4', 1, 4, 'CARD.NEVER', 0, 0) c ON c.id = RunId;
INSERT INTO AncientChoice SELECT RunId, StartTime, Ascension, Version, Win, FloorsClimbed,
  Abandoned, InProgress, Character, a.k, a.t, a.ix, a.name, a.chosen FROM RunStat
  JOIN (SELECT 'r1' AS id, 'K1' AS k, 'relics' AS t, 0 AS ix, 'ACT.FIRST' AS name, 1 AS chosen
        UNION ALL SELECT 'r1', 'K2', 'cards', 0, 'ACT.FIRST', 0
        UNION ALL SELECT 'r3', 'K1', 'relics', 0, 'ACT.FIRST', 1
        UNION ALL SELECT 'r3', 'K2', 'cards', 0, 'ACT.FIRST', 0
        UNION ALL SELECT 'r4', 'K2', 'cards', 1, 'ACT.SECOND', 1
        UNION ALL SELECT 'r4', 'K1', 'relics', 1, 'ACT.SECOND', 0) a ON a.id = RunId;
)";

void Execute(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(testing::Utf8(path).c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << message;
  sqlite3_free(message);
  sqlite3_close(db);
}

void MakeDatabase(const std::string& path) { Execute(path, kSchema); }

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "db.sqlite3").string();
    MakeDatabase(path_);
    auto [reader, err] = OpenReader(path_);
    ASSERT_EQ(err.message(), "");
    reader_ = std::move(reader);
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Reader> reader_;
  ingest::Progress progress_;  // of no scan
};

TEST_F(DashboardTest, OverviewCountsRunsPerGroupAndPeriod) {
  auto all = Parse(Overview(*reader_, {}, progress_));
  EXPECT_EQ(all->root["runs"].get_int64().value(), 5);
  EXPECT_EQ(all->root["wins"].get_int64().value(), 3);
  EXPECT_EQ(all->root["winrate"].get_double().value(), 0.6);
  EXPECT_EQ(all->root["abandoned"].get_int64().value(), 1);
  // Per group: runs, wins, the exact rate and its Wilson interval.
  auto groups = [](simdjson::dom::element list, const char* key) {
    std::string out;
    for (auto g : list.get_array()) {
      out += fmt::format("{} {}/{}={:.4f} [{:.4f},{:.4f}]; ", simdjson::to_string(g[key]),
                         g["wins"].get_int64().value(), g["runs"].get_int64().value(),
                         g["winrate"].get_double().value(), g["lower"].get_double().value(),
                         g["upper"].get_double().value());
    }
    return out;
  };
  EXPECT_EQ(groups(all->root["characters"], "character"),
            R"("A" 2/3=0.6667 [0.2077,0.9385]; "B" 1/2=0.5000 [0.0945,0.9055]; )");
  EXPECT_EQ(groups(all->root["time"], "period"),
            R"("2024-01" 2/2=1.0000 [0.3424,1.0000]; "2024-02" 0/1=0.0000 [0.0000,0.7935]; )"
            R"("2024-03" 1/2=0.5000 [0.0945,0.9055]; )");
  EXPECT_EQ(std::string(all->root["period"].get_string().value()), "month");
  EXPECT_EQ(groups(all->root["versions"], "version"),
            R"("v1" 2/2=1.0000 [0.3424,1.0000]; "v2" 1/3=0.3333 [0.0615,0.7923]; )");
  // The newest run (r5) was won, the one before it lost: a streak of one.
  EXPECT_EQ(simdjson::to_string(all->root["streak"]), R"({"won":true,"runs":1})");
  auto recent = all->root["recent"].at(0);
  EXPECT_EQ(recent["character"].get_string().value(), "A");
  EXPECT_EQ(recent["windows"].at(0)["runs"].get_int64().value(), 3);
  EXPECT_EQ(recent["windows"].at(0)["wins"].get_int64().value(), 2);
  // What ended the lost runs: r4, killed in act 2; r3 was abandoned.
  EXPECT_EQ(simdjson::to_string(all->root["ends"]),
            R"({"deaths":1,"killers":1,"rows":[{"by":"ENC.BRUTE","event":false,"runs":1,)"
            R"("share":1,"lower":0.20654931437723742,"upper":1}]})");

  auto filtered = Parse(Overview(*reader_, {{"character", "B"}, {"version", "v2"}}, progress_));
  EXPECT_EQ(filtered->root["runs"].get_int64().value(), 2);
  EXPECT_EQ(filtered->root["wins"].get_int64().value(), 1);
  // Abandoned runs left out: r3 (A, lost) goes, and A's runs are 2 of 2 won.
  auto kept = Parse(Overview(*reader_, {{"abandoned", "out"}}, progress_));
  EXPECT_EQ(kept->root["runs"].get_int64().value(), 4);
  EXPECT_EQ(kept->root["wins"].get_int64().value(), 3);
  EXPECT_EQ(kept->root["abandoned"].get_int64().value(), 0);
  EXPECT_EQ(groups(kept->root["characters"], "character"),
            R"("A" 2/2=1.0000 [0.3424,1.0000]; "B" 1/2=0.5000 [0.0945,0.9055]; )");
  auto none = Parse(Overview(*reader_, {{"character", "nobody"}}, progress_));
  EXPECT_EQ(none->root["runs"].get_int64().value(), 0);
  EXPECT_TRUE(none->root["winrate"].is_null());
}

// In a co-op run the summary may describe the partner: the Overview and the
// Runs page count each run under the character the profile's owner played
// (the account in the most runs, else the one asked for).
TEST_F(DashboardTest, RunsCountUnderTheCharacterTheOwnerPlayed) {
  // Owner 7 plays every run; in r5 (summary: B) the owner played A beside
  // partner 9, who played B.
  Execute(path_,
          "INSERT INTO RunPlayer VALUES ('r1', 0, 7, 'A', 1), ('r2', 0, 7, 'A', 1), "
          "('r3', 0, 7, 'A', 1), ('r4', 0, 7, 'B', 1), ('r5', 0, 9, 'B', 1), "
          "('r5', 1, 7, 'A', 0)");
  auto characters = [](const Answer& answer) {
    std::string out;
    auto json = Parse(answer);
    for (auto g : json->root["characters"].get_array()) {
      out += fmt::format("{} {}/{}; ", g["character"].get_string().value(),
                         g["wins"].get_int64().value(), g["runs"].get_int64().value());
    }
    return out;
  };
  EXPECT_EQ(characters(Overview(*reader_, {}, progress_)), "A 3/4; B 0/1; ");
  EXPECT_EQ(Parse(Overview(*reader_, {}, progress_))->root["account"].get_int64().value(), 7);
  EXPECT_EQ(
      Parse(Overview(*reader_, {{"character", "A"}}, progress_))->root["runs"].get_int64().value(),
      4);
  // The partner's view, asked for: r5 under B; the runs 9 did not play
  // keep their summary's character.
  EXPECT_EQ(characters(Overview(*reader_, {{"account", "9"}}, progress_)), "A 2/3; B 1/2; ");

  Answer runs = Runs(*reader_, {{"character", "A"}, {"result", "win"}});
  std::string shown;
  auto json = Parse(runs);
  for (auto row : json->root["rows"].get_array()) {
    shown += fmt::format("{} {}; ", row["id"].get_string().value(),
                         row["character"].get_string().value());
  }
  EXPECT_EQ(shown, "r5 A; r2 A; r1 A; ");
}

// A run still being played has no outcome: no rate of the overview counts
// it, as a loss or at all; it is counted apart.
TEST_F(DashboardTest, OverviewRatesCountFinishedRunsOnly) {
  Execute(path_,
          "INSERT INTO RunStat VALUES "
          "('r6', '2024-03-05T08:00:00Z', 5, 'v1', 0, 3, 0, 1, 'A')");
  auto all = Parse(Overview(*reader_, {}, progress_));
  EXPECT_EQ(all->root["runs"].get_int64().value(), 5);
  EXPECT_EQ(all->root["wins"].get_int64().value(), 3);
  EXPECT_EQ(all->root["winrate"].get_double().value(), 0.6);
  EXPECT_EQ(all->root["unfinished"].get_int64().value(), 1);
  auto group = [](simdjson::dom::element list, const char* key, std::string_view value) {
    for (auto g : list.get_array()) {
      if (simdjson::to_string(g[key]) == value) {
        return fmt::format("{}/{}", g["wins"].get_int64().value(), g["runs"].get_int64().value());
      }
    }
    return std::string("none");
  };
  struct Case {
    const char* list;
    const char* key;
    std::string_view value, want;
  } const cases[] = {
      {"characters", "character", R"("A")", "2/3"},
      {"ascensions", "ascension", "5", "2/2"},
      {"versions", "version", R"("v1")", "2/2"},
      {"time", "period", R"("2024-03")", "1/2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group(all->root[c.list], c.key, c.value), c.want) << c.list;
  }
  // The newest finished run, r5, was won.
  EXPECT_EQ(simdjson::to_string(all->root["streak"]), R"({"won":true,"runs":1})");
  for (auto [character, unfinished] : {std::pair{"A", 1}, std::pair{"B", 0}}) {
    auto one = Parse(Overview(*reader_, {{"character", character}}, progress_));
    EXPECT_EQ(one->root["unfinished"].get_int64().value(), unfinished) << character;
  }
}

// A run of no character and of an unknown build: "—" chooses it and only
// it, and the filter controls offer it once.
TEST_F(DashboardTest, AnEmptyCharacterOrBuildIsAChoiceOfItsOwn) {
  Execute(path_,
          "INSERT INTO RunStat VALUES "
          "('r6', '2024-03-05T08:00:00Z', 5, NULL, 0, 3, 0, 0, ''),"
          "('r7', '2024-03-06T08:00:00Z', 5, '', 1, 3, 0, 0, NULL)");
  struct Case {
    Params params;
    int64_t overview_runs;
    std::string runs_total;
  } const cases[] = {
      {{}, 7, "7"},
      {{{"character", "\u2014"}}, 2, "2"},
      {{{"version", "\u2014"}}, 2, "2"},
      {{{"character", "\u2014"}, {"version", "v1"}}, 0, "0"},
      {{{"character", "A"}}, 3, "3"},
      {{{"character", ""}}, 7, "7"},
  };
  for (const Case& c : cases) {
    auto overview = Parse(Overview(*reader_, c.params, progress_));
    EXPECT_EQ(overview->root["runs"].get_int64().value(), c.overview_runs)
        << ::testing::PrintToString(c.params);
    auto runs = Parse(Runs(*reader_, c.params));
    EXPECT_EQ(simdjson::to_string(runs->root["total"]), c.runs_total)
        << ::testing::PrintToString(c.params);
  }
  auto options = Parse(FilterOptions(*reader_));
  EXPECT_EQ(simdjson::to_string(options->root["characters"]), R"(["","A","B"])");
  EXPECT_EQ(simdjson::to_string(options->root["versions"]), R"(["","v1","v2"])");
}

// The act catalogue holds a row per act the game named, and the first act
// comes in variants: the act filter offers each act number once, with every
// name it had.
TEST_F(DashboardTest, TheActFilterOffersEachActOnceWithAllItsNames) {
  Execute(path_, "INSERT INTO Act VALUES (0, 'ACT', 'ACT.AFIRST')");
  auto options = Parse(FilterOptions(*reader_));
  EXPECT_EQ(simdjson::to_string(options->root["acts"]),
            R"([{"act":1,"name":"ACT.AFIRST","names":["ACT.AFIRST","ACT.FIRST"]},)"
            R"({"act":2,"name":"ACT.SECOND","names":["ACT.SECOND"]},)"
            R"({"act":3,"name":"ACT.THIRD","names":["ACT.THIRD"]}])");
}

TEST_F(DashboardTest, RunsArePagedSortedAndFiltered) {
  auto ids = [&](const Params& params) {
    Answer answer = Runs(*reader_, params);
    EXPECT_EQ(answer.status, 200) << answer.json;
    auto json = Parse(answer);
    std::vector<std::string> out;
    for (auto row : json->root["rows"].get_array()) {
      out.emplace_back(row["id"].get_string().value());
    }
    out.push_back(fmt::format("total {}", json->root["total"].get_int64().value()));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"r5", "r4", "r3", "r2", "r1", "total 5"}));
  EXPECT_EQ(ids({{"result", "win"}}), (V{"r5", "r2", "r1", "total 3"}));
  EXPECT_EQ(ids({{"sort", "ascension"}, {"dir", "asc"}, {"size", "2"}}),
            (V{"r4", "r5", "total 5"}));
  EXPECT_EQ(ids({{"sort", "ascension"}, {"dir", "asc"}, {"size", "2"}, {"page", "2"}}),
            (V{"r1", "r2", "total 5"}));
  EXPECT_EQ(ids({{"character", "A"}, {"result", "loss"}}), (V{"r3", "total 1"}));
  // A page beyond the last answers the last, and says which it is.
  EXPECT_EQ(ids({{"size", "2"}, {"page", "9"}}), (V{"r1", "total 5"}));
  EXPECT_EQ(Parse(Runs(*reader_, {{"size", "2"}, {"page", "9"}}))->root["page"].get_int64().value(),
            3);
  EXPECT_EQ(ids({{"character", "nobody"}, {"page", "2"}}), (V{"total 0"}));
  EXPECT_EQ(Runs(*reader_, {{"sort", "RunId"}}).status, 400);
  EXPECT_EQ(Runs(*reader_, {{"page", "0"}}).status, 400);
}

TEST_F(DashboardTest, TheQueryBoxRunsOneReadingStatement) {
  struct Case {
    const char* sql;
    int status;
    const char* error;  // the start of the error; empty when it passes
  } cases[] = {
      {"SELECT count(*) FROM RunStat", 200, ""},
      {"SELECT 1; -- a note", 200, ""},
      {"  select RunId from RunStat where Win ;  ", 200, ""},
      {"SELECT 1; SELECT 2", 400, "one statement only"},
      {"SELECT 1; DROP TABLE RunStat", 400, "one statement only"},
      {"INSERT INTO RunStat (RunId) VALUES ('x')", 400, "not authorized"},
      {"DELETE FROM CardChoice", 400, "not authorized"},
      {"ATTACH DATABASE ':memory:' AS other", 400, "not authorized"},
      {"PRAGMA query_only = 0", 400, "not authorized"},
      {"PRAGMA journal_mode = DELETE", 400, "not authorized"},
      // The engine is built without extension loading.
      {"SELECT load_extension('libc.so.6')", 400, "no such function: load_extension"},
      {"CREATE TEMP TABLE t (x)", 400, "not authorized"},
      {"WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k) SELECT count(*) FROM k",
       400, "query stopped after "},
      // A LIKE or GLOB pattern longer than the bound is refused: its one
      // call would outlive the deadline.
      {"SELECT like('%' || printf('%40000s', '') || 'b', printf('%900000s', ''))", 400,
       "LIKE or GLOB pattern too complex"},
      {"SELECT printf('%900000s', '') GLOB '*' || printf('%200s', '') || 'b'", 400,
       "LIKE or GLOB pattern too complex"},
      // So is a replace, instr or trim whose text and pattern multiply past
      // the bound; within it they are the engine's own.
      {"SELECT trim(printf('%999000s', ''), printf('%.*c', 1000, 'b'))", 400,
       "trim: text and pattern too long together (999000 × 1000 bytes; at most 20000000 "
       "multiplied)"},
      {"SELECT replace(printf('%900000s', ''), printf('%100000s', ''), 'x')", 400,
       "replace: text and pattern too long together"},
      {"SELECT instr(printf('%900000s', ''), printf('%100000s', '') || 'b')", 400,
       "instr: text and pattern too long together"},
      {"SELECT rtrim(printf('%20000s', ''), printf('%.*c', 999, 'b'))", 200, ""},
      {"", 400, "empty statement"},
  };
  for (const Case& c : cases) {
    Answer answer = RunSql(*reader_, c.sql, 50ms, 100);
    EXPECT_EQ(answer.status, c.status) << c.sql << ": " << answer.json;
    if (c.status != 200) {
      EXPECT_TRUE(answer.json.starts_with(fmt::format("{{\"error\":\"{}", c.error)))
          << c.sql << ": " << answer.json;
    }
  }
  EXPECT_EQ(
      RunSql(*reader_,
             "SELECT replace('a-b-c', '-', '+'), instr('kelp', 'lp'), ltrim('xxyz', 'x'), "
             "trim('  a  '), replace(NULL, 'a', 'b'), instr(x'0102', x'02')",
             1s, 100)
          .json,
      "{\"columns\":[\"replace('a-b-c', '-', '+')\",\"instr('kelp', 'lp')\",\"ltrim('xxyz', "
      "'x')\",\"trim('  a  ')\",\"replace(NULL, 'a', 'b')\",\"instr(x'0102', "
      "x'02')\"],\"shown\":1,\"total\":1,\"rows\":[\n[\"a+b+c\",3,\"yz\",\"a\",null,2]\n]}\n");
  // The longest pattern still runs.
  EXPECT_EQ(
      RunSql(*reader_,
             fmt::format("SELECT 'x' LIKE '%' || printf('%{}s', '')", kMaxLikePattern - 1), 1s, 100)
          .status,
      200);
  // The stop names the time the statement ran: a row of single calls that
  // together run far past a 1 ms budget.
  const std::string slow_call = fmt::format(
      "like('%' || printf('%{}s', '') || 'b', printf('%900000s', ''))", kMaxLikePattern - 2);
  Answer stopped = RunSql(*reader_,
                          fmt::format("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
                                      "FROM k WHERE n < 5) SELECT {} FROM k",
                                      slow_call),
                          1ms, 100);
  auto ms = testing::Regex(R"(\{"error":"query stopped after (\d+) ms"\}\n)").Match(stopped.json);
  ASSERT_TRUE(ms.has_value()) << stopped.json;
  EXPECT_GE(std::stoi(*(*ms)[1]), 10) << stopped.json;
  EXPECT_EQ(RunSql(*reader_, "SELECT RunId, Win FROM RunStat ORDER BY RunId LIMIT 2", 1s, 100).json,
            "{\"columns\":[\"RunId\",\"Win\"],\"shown\":2,\"total\":2,\"rows\":[\n"
            "[\"r1\",1],\n[\"r2\",1]\n]}\n");
  // Past the cap rows are counted, not sent: "showing 10 of 25".
  auto capped = Parse(RunSql(*reader_,
                             "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE "
                             "n < 25) SELECT n FROM k",
                             1s, 10));
  EXPECT_EQ(capped->root["shown"].get_int64().value(), 10);
  EXPECT_EQ(capped->root["total"].get_int64().value(), 25);
  EXPECT_EQ(capped->root["rows"].get_array().size(), 10u);
}

// The query box's rows as CSV: RFC 4180 quoting of names and values, NULL
// as an empty field, numbers exact, formulas kept as text, CRLF lines.
TEST_F(DashboardTest, TheQueryBoxAnswersCsv) {
  Answer csv = RunSql(*reader_,
                      "SELECT 'a,b' AS \"x,y\", 'say \"hi\"' AS \"q\"\"\", 'two' || char(10) || "
                      "'lines' AS n, NULL AS none, 0.1 + 0.2 AS sum, 7 AS i, '=1+1' AS f, "
                      "';=1' AS s, char(55296) AS u",
                      1s, 100, kSqlAnswerBytes, Format::kCsv);
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.json,
            "\"x,y\",\"q\"\"\",n,none,sum,i,f,s,u\r\n"
            "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",,0.30000000000000004,7,\"'=1+1\",\";=1\","
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\r\n");
  // The same text in the JSON answer.
  EXPECT_NE(RunSql(*reader_, "SELECT char(55296)", 1s, 100)
                .json.find("[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]"),
            std::string::npos);
  // The same cap as the page: the rows shown.
  Answer capped = RunSql(*reader_, "SELECT RunId FROM RunStat ORDER BY RunId", 1s, 2,
                         kSqlAnswerBytes, Format::kCsv);
  EXPECT_EQ(capped.json, "RunId\r\nr1\r\nr2\r\n");
  EXPECT_EQ(RunSql(*reader_, "DELETE FROM RunStat", 1s, 2, kSqlAnswerBytes, Format::kCsv).status,
            400);
}

// Over HTTP: only the page itself may post to the query box; the other
// routes answer.
TEST_F(DashboardTest, TheServerGuardsTheQueryBoxAndServesTheFigures) {
  Server server(path_, progress_);
  ASSERT_EQ(server.Bind("127.0.0.1", 0).message(), "");
  std::thread serving([&] { server.Serve(); });
  std::string host = fmt::format("127.0.0.1:{}", server.port());
  struct Case {
    const char* method;
    std::string headers;
    const char* body;
    int status;
  } cases[] = {
      {"POST",
       "Content-Type: application/json\r\nSec-Fetch-Site: same-origin\r\n"
       "Origin: http://" +
           host + "\r\n",
       R"({"sql":"SELECT 1"})", 200},
      {"POST", "Content-Type: application/json\r\n", R"({"sql":"SELECT 1"})", 200},
      {"POST", "Content-Type: application/json\r\nSec-Fetch-Site: cross-site\r\n",
       R"({"sql":"SELECT 1"})", 403},
      {"POST", "Content-Type: application/json\r\nSec-Fetch-Site: same-site\r\n",
       R"({"sql":"SELECT 1"})", 403},
      {"POST", "Content-Type: application/json\r\nOrigin: http://evil.example\r\n",
       R"({"sql":"SELECT 1"})", 403},
      {"POST", "Content-Type: text/plain\r\n", R"({"sql":"SELECT 1"})", 415},
      {"POST", "Content-Type: application/x-www-form-urlencoded\r\n", "sql=SELECT+1", 415},
      {"POST", "Content-Type: application/json\r\n", R"({"query":"SELECT 1"})", 400},
      {"POST", "Content-Type: application/json\r\n", R"({"sql":"DELETE FROM RunStat"})", 400},
      {"POST", "Content-Type: application/json\r\n", R"({"sql":"SELECT 1","format":"csv"})", 200},
      {"POST", "Content-Type: application/json\r\n", R"({"sql":"SELECT 1","format":"xls"})", 400},
      {"POST", "Content-Type: application/json\r\n", R"({"sql":"SELECT 1","format":1})", 400},
      {"GET", "", "", 405},
  };
  for (const Case& c : cases) {
    std::string head = c.headers + fmt::format("Content-Length: {}\r\n", std::strlen(c.body));
    auto reply =
        testing::HttpGet("127.0.0.1", server.port(), "/api/sql", host, c.method, head, c.body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.headers << c.body << "\n"
                                       << reply->body;
  }
  // Answers go uncompressed whatever the browser accepts: compressing the
  // script took the library about a second.
  auto script = testing::HttpGet("127.0.0.1", server.port(), "/app.js", host, "GET",
                                 "Accept-Encoding: gzip, deflate, br\r\n");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->headers.count("content-encoding"), 0u);
  EXPECT_GT(script->body.size(), 10'000u);  // the bundle, Chart.js inside

  // The figures' routes answer under their paths.
  auto overview = testing::HttpGet("127.0.0.1", server.port(), "/api/overview?character=B", host);
  ASSERT_TRUE(overview.has_value());
  EXPECT_EQ(overview->status, 200);
  EXPECT_TRUE(overview->body.starts_with(R"({"runs":2,"wins":1,)")) << overview->body;
  // The figures and the query box's rows as files. The figures read the
  // tables of the whole run too.
  Execute(path_,
          "CREATE TABLE AncientOffer (RunId, Player, PlayerID, Act, Floor, \"Key\", Type, "
          "Chosen);"
          "CREATE TABLE RelicOffer (RunId, Player, PlayerID, Act, Floor, Relic, Picked);"
          "CREATE TABLE FloorStat (RunId, Player, Act, Floor, MapPointType);");
  auto cards = testing::HttpGet("127.0.0.1", server.port(), "/api/cards.csv?character=B", host);
  ASSERT_TRUE(cards.has_value());
  EXPECT_EQ(cards->status, 200) << cards->body;
  EXPECT_EQ(cards->headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(cards->headers["content-disposition"], R"(attachment; filename="cards.csv")");
  EXPECT_TRUE(cards->body.starts_with("name,type,offered,")) << cards->body;
  auto refused = testing::HttpGet("127.0.0.1", server.port(), "/api/relics.csv?act=0", host);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  const char* body = R"({"sql":"SELECT 1 AS one","format":"csv"})";
  auto rows = testing::HttpGet(
      "127.0.0.1", server.port(), "/api/sql", host, "POST",
      fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", std::strlen(body)),
      body);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->body, "one\r\n1\r\n");
  EXPECT_EQ(rows->headers["content-disposition"], R"(attachment; filename="result.csv")");
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace runsift::web
