// What wins, on a small database whose figures are worked out by hand: per
// offer, per run and adjusted for the act give different answers here.
#include "web/choices.hpp"

#include <simdjson.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/md5.hpp"
#include "stats/estimate.hpp"
#include "testutil.hpp"

namespace runsift::web {
namespace {

// Finished runs (r6 is still being played and counts nowhere):
//   run  character  ascension  build  won  players
//   r1   A          5          v1     yes  1
//   r2   A          5          v1     no   1
//   r3   A          10         v2     yes  1
//   r4   B          0          v2     no   2: B (id 1, described), C (id 2)
//   r5   A          0          v2     no   1
// Cards (act / floor: picked or passed). The effect compares the runs that
// were offered a card at the same map point:
//   TWICE  1/2: r1 picked (and again at 1/5), r5 picked, r2 and r3 passed.
//          Per offer 3 picks, 2 won (67%); per run 2 runs, 1 won; effect 0.
//   LATE   only at 3/1: r1 picked (won), r3 passed (won): 100% when
//          picked, and no effect at all.
//   MIXED  1/3: r1 picked (won), r2 passed (lost); 2/3: r3 picked (won), r5
//          passed (lost), r1 passed (won); 2/9: r3 passed, alone there. Per
//          run 2 of 2 won against 0 of 2; at the map points +1 and +1/2,
//          pooled 5/7.
//   COOP   r4: C picked it, B passed it; r2 picked (lost).
// Ancient options (act 1): r1 K1 chosen; r2 K2 chosen, K1 passed; r4: B
//   chose K1 and passed K2, C chose K2 and passed K1.
// Relics (act 1): R1 r1 picked, r2 passed.
constexpr const char* kSchema = R"(
CREATE TABLE RunStat (RunId, StartTime, Ascension, Version, Win, FloorsClimbed, Abandoned,
  InProgress, Character);
CREATE TABLE RunEnd (RunId, Players);
CREATE TABLE RunPlayer (RunId, Player, PlayerID, Character, Described);
CREATE TABLE CardChoice (RunId, StartTime, Ascension, Version, Win, FloorsClimbed, Abandoned,
  InProgress, Character, PlayerID, Act, Floor, Card, Upgrade, Picked);
CREATE TABLE AncientOffer (RunId, Player, PlayerID, Act, Floor, "Key", Type, Chosen);
CREATE TABLE RelicOffer (RunId, Player, PlayerID, Act, Floor, Relic, Picked);
CREATE TABLE FloorStat (RunId, Player, Act, Floor, MapPointType);
INSERT INTO FloorStat VALUES ('r1', 0, 1, 4, 'elite'), ('r2', 0, 1, 4, 'elite');
INSERT INTO RunStat VALUES
  ('r1', '2024-01-10T10:00:00Z', 5, 'v1', 1, 40, 0, 0, 'A'),
  ('r2', '2024-01-20T10:00:00Z', 5, 'v1', 0, 20, 0, 0, 'A'),
  ('r3', '2024-02-05T10:00:00Z', 10, 'v2', 1, 45, 0, 0, 'A'),
  ('r4', '2024-03-01T08:00:00Z', 0, 'v2', 0, 20, 0, 0, 'B'),
  ('r5', '2024-03-02T08:00:00Z', 0, 'v2', 0, 30, 0, 0, 'A'),
  ('r6', '2024-03-03T08:00:00Z', 0, 'v2', 0, 10, 0, 1, 'A');
INSERT INTO RunEnd VALUES ('r1', 1), ('r2', 1), ('r3', 1), ('r4', 2), ('r5', 1), ('r6', 1);
INSERT INTO RunPlayer VALUES ('r1', 0, 1, 'A', 1), ('r2', 0, 1, 'A', 1), ('r3', 0, 1, 'A', 1),
  ('r4', 0, 1, 'B', 1), ('r4', 1, 2, 'C', 0), ('r5', 0, 1, 'A', 1), ('r6', 0, 1, 'A', 1);
CREATE TABLE Offer (RunId, PlayerID, Act, Floor, Card, Picked);
INSERT INTO Offer VALUES
  ('r1', 1, 1, 2, 'TWICE', 1), ('r1', 1, 1, 5, 'TWICE', 1), ('r2', 1, 1, 2, 'TWICE', 0),
  ('r3', 1, 1, 2, 'TWICE', 0), ('r5', 1, 1, 2, 'TWICE', 1),
  ('r1', 1, 3, 1, 'LATE', 1), ('r3', 1, 3, 1, 'LATE', 0),
  ('r1', 1, 1, 3, 'MIXED', 1), ('r2', 1, 1, 3, 'MIXED', 0), ('r3', 1, 2, 3, 'MIXED', 1),
  ('r5', 1, 2, 3, 'MIXED', 0), ('r1', 1, 2, 3, 'MIXED', 0), ('r3', 1, 2, 9, 'MIXED', 0),
  ('r4', 2, 1, 1, 'COOP', 1), ('r4', 1, 1, 1, 'COOP', 0), ('r2', 1, 1, 1, 'COOP', 1),
  ('r6', 1, 1, 1, 'TWICE', 1);
INSERT INTO CardChoice SELECT s.RunId, StartTime, Ascension, Version, Win, FloorsClimbed,
  Abandoned, InProgress, Character, o.PlayerID, o.Act, o.Floor, o.Card, 0, o.Picked
  FROM Offer o JOIN RunStat s USING (RunId);
DROP TABLE Offer;
INSERT INTO AncientOffer VALUES ('r1', 0, 1, 1, 0, 'K1', 'relics', 1),
  ('r2', 0, 1, 1, 0, 'K1', 'relics', 0), ('r2', 0, 1, 1, 0, 'K2', 'cards', 1),
  ('r4', 0, 1, 1, 0, 'K1', 'relics', 1), ('r4', 0, 1, 1, 0, 'K2', 'cards', 0),
  ('r4', 1, 2, 1, 0, 'K1', 'relics', 0), ('r4', 1, 2, 1, 0, 'K2', 'cards', 1);
INSERT INTO RelicOffer VALUES ('r1', 0, 1, 1, 4, 'R1', 1), ('r2', 0, 1, 1, 4, 'R1', 0);
)";

struct Row {
  int64_t offered = 0, taken = 0, taken_wins = 0, passed = 0, passed_wins = 0;
  double effect = NAN, effect_lower = NAN, effect_upper = NAN;
  friend bool operator==(const Row& a, const Row& b) {
    auto same = [](double x, double y) {
      return (std::isnan(x) && std::isnan(y)) || std::abs(x - y) < 1e-9;
    };
    return a.offered == b.offered && a.taken == b.taken && a.taken_wins == b.taken_wins &&
           a.passed == b.passed && a.passed_wins == b.passed_wins && same(a.effect, b.effect);
  }
};

void PrintTo(const Row& r, std::ostream* out) {
  *out << "offered " << r.offered << " taken " << r.taken << " (" << r.taken_wins << " won) passed "
       << r.passed << " (" << r.passed_wins << " won) effect " << r.effect;
}

double Number(simdjson::dom::element e) { return e.is_null() ? NAN : e.get_double().value(); }

class ChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "db.sqlite3").string();
    ASSERT_NO_FATAL_FAILURE(Exec(kSchema));
    auto [reader, err] = OpenReader(path_);
    ASSERT_EQ(err.message(), "");
    reader_ = std::move(reader);
  }

  // Runs sql on the test's database.
  void Exec(const char* sql) { ASSERT_EQ(testing::ExecIn(path_, sql), ""); }

  // The rows of an answer by name, in the answer's order.
  std::vector<std::pair<std::string, Row>> Rows(ChoiceKind kind, const Params& params = {}) {
    Answer answer = Choices(*reader_, params, kind);
    EXPECT_EQ(answer.status, 200) << answer.json;
    last_ = answer.json;
    EXPECT_EQ(parser_.parse(last_).get(root_), simdjson::SUCCESS) << answer.json;
    std::vector<std::pair<std::string, Row>> out;
    for (auto r : root_["rows"].get_array()) {
      out.emplace_back(std::string(r["name"].get_string().value()),
                       Row{r["offered"].get_int64().value(), r["taken"].get_int64().value(),
                           r["taken_wins"].get_int64().value(), r["passed"].get_int64().value(),
                           r["passed_wins"].get_int64().value(), Number(r["effect"]),
                           Number(r["effect_lower"]), Number(r["effect_upper"])});
    }
    return out;
  }

  Row Named(const std::vector<std::pair<std::string, Row>>& rows, const std::string& name) {
    for (const auto& [n, r] : rows) {
      if (n == name) return r;
    }
    ADD_FAILURE() << "no row " << name << " in " << last_;
    return {};
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Reader> reader_;
  simdjson::dom::parser parser_;
  simdjson::dom::element root_;
  std::string last_;
};

TEST_F(ChoicesTest, TheRunIsTheUnitAndTheEffectIsComparedWhereTheRunsWere) {
  auto rows = Rows(ChoiceKind::kCard);
  // A card picked twice in one run counts that run once; an unfinished run
  // counts nowhere.
  EXPECT_EQ(Named(rows, "TWICE"), (Row{4, 2, 1, 2, 1, 0.0}));
  // Offered only in act 3: the run that took it won, and so did the one
  // that passed. Two runs that ended alike show no spread to measure: the
  // effect is not given.
  EXPECT_EQ(Named(rows, "LATE"), (Row{2, 1, 1, 1, 1}));
  // 2 of 2 against 0 of 2 over the runs. At the map points r1, which took
  // it at 1/3, is left out at 2/3 where it passed it again (it held it):
  // +1 at 1/3 and +1 at 2/3, two perfect splits with no spread of their own
  // (counted as a run without it, r1 would make it 5/7).
  Row mixed = Named(rows, "MIXED");
  EXPECT_EQ(mixed, (Row{4, 2, 2, 2, 0}));
  // Read with the other rows: MIXED (+1, with the variance of no effect
  // 2 * (1/2 * 1/4) / 1^2 = 1/4: 2 standard errors) and TWICE (0, variance
  // 1/4) are the measured rows. Moving weight from "nothing" to a normal of
  // any sd raises the penalised likelihood only if the rows' Bayes factors
  // for that normal sum to more than 2 + 9; MIXED's is at most
  // 0.5 e^1.5 = 2.24 and TWICE's at most 1. So the prior is all on nothing
  // and MIXED reads 0 (0 to 0): two standard errors on four runs are no
  // evidence against the prior.
  simdjson::dom::element m;
  for (auto r : root_["rows"].get_array()) {
    if (r["name"].get_string().value() == "MIXED") m = r;
  }
  EXPECT_NEAR(Number(m["shrunk"]), 0, 1e-9);
  EXPECT_EQ(Number(m["shrunk_lower"]), 0);
  EXPECT_EQ(Number(m["shrunk_upper"]), 0);
  EXPECT_NEAR(Number(m["lfsr"]), 1, 1e-9);
  EXPECT_EQ(m["clear"].get_int64().value(), 0);
  EXPECT_NEAR(Number(root_["shrinkage"]["nulls"]), 1, 1e-9);
  EXPECT_EQ(root_["shrinkage"]["measured"].get_int64().value(), 2);
  EXPECT_EQ(root_["shrinkage"]["helps"].get_int64().value(), 0);
  // Only the described player's choices: in r4, B passed COOP.
  EXPECT_EQ(Named(rows, "COOP"), (Row{2, 1, 0, 1, 0}));
  // The baseline: the finished runs under the filters.
  EXPECT_EQ(root_["baseline"]["runs"].get_int64().value(), 5);
  EXPECT_EQ(root_["baseline"]["wins"].get_int64().value(), 2);
  EXPECT_DOUBLE_EQ(root_["baseline"]["winrate"].get_double().value(), 0.4);
  // Ranked by the lower end of the effect read together (0 for both measured
  // rows), then by the chance that it helps, however small: MIXED first.
  EXPECT_EQ(rows.front().first, "MIXED");
}

TEST_F(ChoicesTest, WhoseChoicesAndWhichRunsCount) {
  struct Case {
    Params params;
    ChoiceKind kind;
    std::string name;
    Row want;
  } cases[] = {
      // Every player: in r4 someone took COOP; nobody passed it in a run
      // that nobody took it in.
      {{{"player", "all"}}, ChoiceKind::kCard, "COOP", {2, 2, 0, 0, 0}},
      // Ancient options per player: B chose K1 in r4, C chose K2.
      {{}, ChoiceKind::kAncient, "K1", {3, 2, 1, 1, 0, 0.5}},
      {{}, ChoiceKind::kAncient, "K2", {2, 1, 0, 1, 0}},
      {{{"player", "all"}}, ChoiceKind::kAncient, "K2", {2, 2, 0, 0, 0}},
      {{{"mode", "coop"}}, ChoiceKind::kAncient, "K1", {1, 1, 0, 0, 0}},
      {{{"mode", "solo"}}, ChoiceKind::kCard, "TWICE", {4, 2, 1, 2, 1, 0.0}},
      // The character of the choosing player, with every player counted.
      {{{"player", "all"}, {"character", "C"}}, ChoiceKind::kCard, "COOP", {1, 1, 0, 0, 0}},
      // r1 took it at 1/3 and holds it at 2/3: r3 there is alone on its side.
      {{{"character", "A"}, {"amin", "5"}}, ChoiceKind::kCard, "MIXED", {3, 2, 2, 1, 0}},
      // r1 held it from act 1: at 2/3 r3 (won) against r5 (lost) alone.
      {{{"act", "2"}}, ChoiceKind::kCard, "MIXED", {3, 1, 1, 2, 1}},
      {{{"version", "v1"}, {"from", "2024-01-15"}}, ChoiceKind::kRelic, "R1", {1, 0, 0, 1, 0}},
      // One run that took it and won against one that passed and lost: a
      // perfect split of two runs is no measure of an effect.
      {{}, ChoiceKind::kRelic, "R1", {2, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    auto rows = Rows(c.kind, c.params);
    EXPECT_EQ(Named(rows, c.name), c.want) << c.name << " " << ::testing::PrintToString(c.params);
  }
}

// "Mine" is the profile's owner, the account in the most runs (id 1, in
// all 7), not the player a run's summary describes: in r7 the partner (id 3,
// first and described) took OWNED and the owner, second, passed it. A card
// offer whose id names no player of r2 (99) is nobody's: counted only with
// every player. account= chooses another account.
TEST_F(ChoicesTest, MineIsTheOwnerAndAnOfferOfNobodyIsNotTheDescribedPlayers) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, R"(
    INSERT INTO RunStat VALUES ('r7', '2024-03-04T08:00:00Z', 0, 'v2', 1, 40, 0, 0, 'B');
    INSERT INTO RunEnd VALUES ('r7', 2);
    INSERT INTO RunPlayer VALUES ('r7', 0, 3, 'B', 1), ('r7', 1, 1, 'A', 0);
    INSERT INTO CardChoice (RunId, InProgress, PlayerID, Act, Floor, Card, Picked) VALUES
      ('r7', 0, 3, 1, 1, 'OWNED', 1), ('r7', 0, 1, 1, 1, 'OWNED', 0),
      ('r1', 0, 1, 1, 1, 'OWNED', 1), ('r2', 0, 99, 1, 1, 'OWNED', 1);
  )",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  struct Case {
    Params params;
    Row want;
  } cases[] = {
      {{}, {2, 1, 1, 1, 1}},                   // r1 took it and won, r7 passed it and won
      {{{"player", "all"}}, {3, 3, 2, 0, 0}},  // r1, r2 and r7 took it
      {{{"account", "3"}}, {1, 1, 1, 0, 0}},   // the partner took it in r7
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Named(Rows(ChoiceKind::kCard, c.params), "OWNED"), c.want)
        << ::testing::PrintToString(c.params);
  }
  // The character filter is the owner's character: A in r7, whose summary
  // shows the partner's B.
  EXPECT_EQ(Named(Rows(ChoiceKind::kCard, {{"character", "A"}}), "OWNED"), (Row{2, 1, 1, 1, 1}));
  Rows(ChoiceKind::kCard);
  EXPECT_EQ(root_["mine"]["account"].get_string().value(), "1");
  EXPECT_EQ(root_["mine"]["runs"].get_int64().value(), 7);
  EXPECT_EQ(root_["mine"]["of"].get_int64().value(), 7);
  EXPECT_EQ(root_["mine"]["how"].get_string().value(), "owner");
  EXPECT_EQ(root_["mine"]["accounts"].at(0)["id"].get_string().value(), "1");
}

// A card is compared with skipping the reward: at 2/5, r1 took PEBBLE and
// won; r2 passed it for LANCE and lost, r3 and r5 skipped the reward (r3
// won). The effect compares r1 with r3 and r5: 1 - 1/2; with r2 as a run
// without it, it would be 1 - 1/3. The runs passed count r2 all the same.
// A boss's relics alike: at 1/9 r1 (won) and r5 (lost) took R2, r3 (won)
// passed it for R3, r2 (lost) took none. R2 compares r1 and r5 with r2:
// 1/2 - 0 (against every run that passed it, r3 too: 1/2 - 1/2).
TEST_F(ChoicesTest, ACardOrARelicIsComparedWithSkippingTheReward) {
  ASSERT_NO_FATAL_FAILURE(Exec(R"(
    INSERT INTO CardChoice (RunId, InProgress, PlayerID, Act, Floor, Card, Picked) VALUES
      ('r1', 0, 1, 2, 5, 'PEBBLE', 1), ('r2', 0, 1, 2, 5, 'PEBBLE', 0),
      ('r2', 0, 1, 2, 5, 'LANCE', 1), ('r3', 0, 1, 2, 5, 'PEBBLE', 0),
      ('r5', 0, 1, 2, 5, 'PEBBLE', 0);
    INSERT INTO FloorStat VALUES ('r1', 0, 1, 9, 'boss'), ('r2', 0, 1, 9, 'boss'),
      ('r3', 0, 1, 9, 'boss'), ('r5', 0, 1, 9, 'boss');
    INSERT INTO RelicOffer VALUES ('r1', 0, 1, 1, 9, 'R2', 1), ('r1', 0, 1, 1, 9, 'R3', 0),
      ('r5', 0, 1, 1, 9, 'R2', 1), ('r5', 0, 1, 1, 9, 'R3', 0),
      ('r3', 0, 1, 1, 9, 'R2', 0), ('r3', 0, 1, 1, 9, 'R3', 1),
      ('r2', 0, 1, 1, 9, 'R2', 0), ('r2', 0, 1, 1, 9, 'R3', 0);
  )"));
  EXPECT_EQ(Named(Rows(ChoiceKind::kCard), "PEBBLE"), (Row{4, 1, 1, 3, 1, 0.5}));
  EXPECT_EQ(Named(Rows(ChoiceKind::kRelic), "R2"), (Row{4, 2, 1, 2, 1, 0.5}));
}

// Taking one more copy is a figure of its own. r1, r2, r3 and r5 all took
// STACK at 1/2 (no run passed it there: no first-take comparison). At 2/2,
// holding it, r1 and r3 (both won) and r5 (lost) took another copy, r2
// (lost) skipped the reward: a = 2, b = 1, c = 0, d = 1, n1 = 3, n0 = 1,
// N = 4. RD = (2 * 1 - 0) / 4 / (3 / 4) = 2/3; Sato: P = (0 - 2 + 3 * -2 / 2)
// / 16 = -5/16, Q = (2 * 1 + 0) / 8 = 1/4, Var = (2/3 * -5/16 + 1/4) /
// (3/4)^2 = 2/27: +0.667 (+0.133 to +1). Relics are not taken twice.
TEST_F(ChoicesTest, TakingOneMoreCopyIsAFigureOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Exec(R"(
    INSERT INTO CardChoice (RunId, InProgress, PlayerID, Act, Floor, Card, Picked) VALUES
      ('r1', 0, 1, 1, 2, 'STACK', 1), ('r2', 0, 1, 1, 2, 'STACK', 1),
      ('r3', 0, 1, 1, 2, 'STACK', 1), ('r5', 0, 1, 1, 2, 'STACK', 1),
      ('r1', 0, 1, 2, 2, 'STACK', 1), ('r3', 0, 1, 2, 2, 'STACK', 1),
      ('r5', 0, 1, 2, 2, 'STACK', 1), ('r2', 0, 1, 2, 2, 'STACK', 0);
  )"));
  Answer answer = ChoicePage(*reader_, {{"kind", "card"}, {"name", "STACK"}});
  ASSERT_EQ(answer.status, 200) << answer.json;
  simdjson::dom::element page;
  ASSERT_EQ(parser_.parse(answer.json).get(page), simdjson::SUCCESS);
  EXPECT_TRUE(page["row"]["effect"].is_null());
  auto again = page["again"];
  EXPECT_EQ(again["taken"].get_int64().value(), 3);
  EXPECT_EQ(again["passed"].get_int64().value(), 1);
  EXPECT_NEAR(Number(again["effect"]), 2.0 / 3, 1e-12);
  EXPECT_NEAR(Number(again["effect_lower"]), 2.0 / 3 - stats::kZ95 * std::sqrt(2.0 / 27), 1e-12);
  EXPECT_EQ(Number(again["effect_upper"]), 1.0);
  answer = ChoicePage(*reader_, {{"kind", "relic"}, {"name", "R1"}});
  ASSERT_EQ(parser_.parse(answer.json).get(page), simdjson::SUCCESS);
  EXPECT_TRUE(page["again"].is_null());
}

// A run of no character: "—" counts it alone; no character filter counts
// every run.
TEST_F(ChoicesTest, AnEmptyCharacterIsAChoiceOfItsOwn) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE RunStat SET Character = '' WHERE RunId = 'r5';"
                         "UPDATE RunPlayer SET Character = '' WHERE RunId = 'r5'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto rows = Rows(ChoiceKind::kCard, {{"character", "\u2014"}});
  EXPECT_EQ(root_["baseline"]["runs"].get_int64().value(), 1);
  EXPECT_EQ(Named(rows, "TWICE"), (Row{1, 1, 0, 0, 0}));
  EXPECT_EQ(Named(rows, "MIXED"), (Row{1, 0, 0, 1, 0}));
  Rows(ChoiceKind::kCard, {{"character", ""}});
  EXPECT_EQ(root_["baseline"]["runs"].get_int64().value(), 5);
}

// Splits CSV text (RFC 4180) into its records and fields.
std::vector<std::vector<std::string>> ReadCsv(std::string_view text) {
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& field = records.back().back();
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      records.emplace_back(1);
      ++i;
    } else {
      field += c;
    }
  }
  if (records.back() == std::vector<std::string>(1)) records.pop_back();
  return records;
}

// The CSV file of a page holds every row of its JSON, in the same order,
// each figure as the JSON writes it; a name with a comma, quotes and a line
// break is quoted.
TEST_F(ChoicesTest, TheCsvFileHoldsTheFiguresOfTheJson) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE CardChoice SET Card = 'Odd, \"quoted\"' || char(10) || 'card' "
                         "WHERE Card = 'LATE'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (const Params& params : {Params{}, Params{{"sort", "name"}, {"dir", "asc"}},
                               Params{{"character", "A"}, {"min", "2"}, {"hide", "1"}}}) {
    for (ChoiceKind kind : {ChoiceKind::kCard, ChoiceKind::kAncient, ChoiceKind::kRelic}) {
      SCOPED_TRACE(::testing::PrintToString(params));
      Answer csv = ChoicesCsv(*reader_, params, kind);
      ASSERT_EQ(csv.status, 200) << csv.json;
      Rows(kind, params);
      auto records = ReadCsv(csv.json);
      auto rows = root_["rows"].get_array();
      ASSERT_EQ(records.size(), rows.size() + 1) << csv.json;
      size_t at = 1;
      for (auto row : rows) {
        auto object = row.get_object();
        ASSERT_EQ(records[at].size(), object.size());
        size_t column = 0;
        for (auto [key, value] : object) {
          EXPECT_EQ(records[0][column], key);
          std::string want = value.is_string() ? std::string(value.get_string().value())
                             : value.is_null() ? ""
                                               : simdjson::to_string(value);
          EXPECT_EQ(records[at][column], want) << key;
          ++column;
        }
        ++at;
      }
    }
  }
  EXPECT_NE(ChoicesCsv(*reader_, {{"sort", "name"}}, ChoiceKind::kCard)
                .json.find("\r\n\"Odd, \"\"quoted\"\"\ncard\","),
            std::string::npos);
  EXPECT_EQ(ChoicesCsv(*reader_, {{"sort", "nope"}}, ChoiceKind::kCard).status, 400);
}

// r5 (lost; it picked TWICE at 1/2 and passed MIXED at 2/3) is marked
// abandoned. Counted as lost, the default, nothing changes. Left out:
//   TWICE  r1 picked (won) against r2 (lost) and r3 (won), who skipped the
//          reward: 1 of 1 against 1 of 2, effect at 1/2 1 - 1/2 = +1/2.
//   MIXED  r1 and r3 picked (both won), r2 passed (lost).
// The baseline: r1..r4, 2 of 4 won.
TEST_F(ChoicesTest, AbandonedRunsCountAsLostOrAreLeftOut) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE RunStat SET Abandoned = 1 WHERE RunId = 'r5'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  struct Case {
    Params params;
    std::string name;
    Row want;
    int64_t runs, wins;
  } cases[] = {
      {{}, "TWICE", {4, 2, 1, 2, 1, 0.0}, 5, 2},
      {{{"abandoned", "lost"}}, "TWICE", {4, 2, 1, 2, 1, 0.0}, 5, 2},
      {{{"abandoned", "lost"}}, "MIXED", {4, 2, 2, 2, 0}, 5, 2},
      {{{"abandoned", "out"}}, "TWICE", {3, 1, 1, 2, 1, 0.5}, 4, 2},
      {{{"abandoned", "out"}}, "MIXED", {3, 2, 2, 1, 0}, 4, 2},
  };
  for (const Case& c : cases) {
    auto rows = Rows(ChoiceKind::kCard, c.params);
    EXPECT_EQ(Named(rows, c.name), c.want) << c.name << " " << ::testing::PrintToString(c.params);
    EXPECT_EQ(root_["baseline"]["runs"].get_int64().value(), c.runs);
    EXPECT_EQ(root_["baseline"]["wins"].get_int64().value(), c.wins);
  }
  // The card's own page leaves them out alike.
  Answer page = ChoicePage(*reader_, {{"kind", "card"}, {"name", "TWICE"}, {"abandoned", "out"}});
  ASSERT_EQ(page.status, 200) << page.json;
  simdjson::dom::element root;
  ASSERT_EQ(parser_.parse(page.json).get(root), simdjson::SUCCESS);
  EXPECT_EQ(root["row"]["offered"].get_int64().value(), 3);
  EXPECT_EQ(root["baseline"]["runs"].get_int64().value(), 4);
}

// The page of a name keeps the filters it was opened with: under act=2 its
// row is the list's row under act=2 (MIXED: r3 took it at 2/3 and won, r5
// passed it and lost, r1 is counted as a run offered it but held it), and
// only the table by act shows both acts.
TEST_F(ChoicesTest, AChoicesPageKeepsItsFiltersAndItsActTableShowsEveryAct) {
  struct Case {
    Params filters;
    Row want;
    int64_t acts;  // rows of the table by act
    std::string act;
  } cases[] = {
      {{}, {4, 2, 2, 2, 0}, 2, "null"},
      {{{"act", "2"}}, {3, 1, 1, 2, 1}, 2, "2"},
      {{{"act", "1"}}, {2, 1, 1, 1, 0}, 2, "1"},
      {{{"act", "2"}, {"amin", "5"}}, {2, 1, 1, 1, 1}, 2, "2"},
  };
  for (const Case& c : cases) {
    Row listed = Named(Rows(ChoiceKind::kCard, c.filters), "MIXED");
    EXPECT_EQ(listed, c.want) << ::testing::PrintToString(c.filters);
    Params params = c.filters;
    params.emplace("kind", "card");
    params.emplace("name", "MIXED");
    Answer answer = ChoicePage(*reader_, params);
    ASSERT_EQ(answer.status, 200) << answer.json;
    simdjson::dom::element page;
    ASSERT_EQ(parser_.parse(answer.json).get(page), simdjson::SUCCESS);
    auto r = page["row"];
    EXPECT_EQ((Row{r["offered"].get_int64().value(), r["taken"].get_int64().value(),
                   r["taken_wins"].get_int64().value(), r["passed"].get_int64().value(),
                   r["passed_wins"].get_int64().value(), Number(r["effect"])}),
              c.want)
        << ::testing::PrintToString(c.filters);
    EXPECT_EQ(page["act"].is_null() ? "null" : std::to_string(page["act"].get_int64().value()),
              c.act);
    EXPECT_EQ(static_cast<int64_t>(page["acts"].get_array().size()), c.acts);
  }
  // Not offered in act 3 under these filters: no page.
  EXPECT_EQ(ChoicePage(*reader_, {{"kind", "card"}, {"name", "MIXED"}, {"act", "3"}}).status, 404);
}

TEST_F(ChoicesTest, BadParametersAreRefusedAndPagesClamp) {
  for (Params bad :
       {Params{{"act", "0"}}, Params{{"act", "-9223372036854775808"}}, Params{{"act", "x"}},
        Params{{"from", "2024-13-45"}}, Params{{"to", "2023-02-29"}}, Params{{"sort", "nope"}},
        Params{{"dir", "up"}}, Params{{"mode", "duo"}}, Params{{"player", "you"}},
        Params{{"min", "1e3"}}, Params{{"abandoned", "yes"}}}) {
    EXPECT_EQ(Choices(*reader_, bad, ChoiceKind::kCard).status, 400)
        << ::testing::PrintToString(bad);
  }
  EXPECT_EQ(Choices(*reader_, {{"to", "2024-02-29"}}, ChoiceKind::kCard).status, 200);
  Rows(ChoiceKind::kCard, {{"page", "9"}});
  EXPECT_EQ(root_["page"].get_int64().value(), 1);
  EXPECT_EQ(root_["pages"].get_int64().value(), 1);
  EXPECT_EQ(root_["total"].get_int64().value(), 4);
}

TEST_F(ChoicesTest, AChoicesPageByActAndWithTheCardsPickedAlongside) {
  Answer answer = ChoicePage(*reader_, {{"kind", "card"}, {"name", "MIXED"}});
  ASSERT_EQ(answer.status, 200) << answer.json;
  simdjson::dom::element page;
  ASSERT_EQ(parser_.parse(answer.json).get(page), simdjson::SUCCESS);
  auto acts = page["acts"].get_array();
  ASSERT_EQ(acts.size(), 2u);
  // Each act compares one run with one (r1, which holds it in act 2, is left
  // out there): not informative on its own.
  EXPECT_TRUE(acts.at(0)["effect"].is_null());
  EXPECT_TRUE(acts.at(1)["effect"].is_null());
  // Read with the prior of the page's cards (all on nothing, see the first
  // test), as the row itself is: 0 (0 to 0).
  EXPECT_NEAR(acts.at(0)["shrunk"].get_double().value(), 0, 1e-9);
  EXPECT_EQ(acts.at(0)["shrunk_upper"].get_double().value(), 0);
  EXPECT_NEAR(page["row"]["shrunk"].get_double().value(), 0, 1e-9);
  EXPECT_EQ(page["shrinkage"]["measured"].get_int64().value(), 2);
  EXPECT_EQ(page["mine"]["how"].get_string().value(), "owner");
  // MIXED was taken in r1 and r3; r1 also took TWICE and LATE. TWICE was
  // taken in 2 of the 5 runs: expected together 2 * 2 / 5, seen once.
  auto alongside = page["alongside"].get_array();
  ASSERT_EQ(alongside.size(), 2u);
  EXPECT_EQ(alongside.at(0)["name"].get_string().value(), "LATE");
  EXPECT_EQ(alongside.at(1)["name"].get_string().value(), "TWICE");
  EXPECT_DOUBLE_EQ(alongside.at(1)["lift"].get_double().value(), 1.25);
  EXPECT_EQ(alongside.at(1)["wins"].get_int64().value(), 1);

  EXPECT_EQ(ChoicePage(*reader_, {{"kind", "card"}, {"name", "NOPE"}}).status, 404);
  EXPECT_EQ(ChoicePage(*reader_, {{"kind", "potion"}, {"name", "MIXED"}}).status, 400);
}

// A name too long for an address (70,000 characters) is addressed by its
// key, the MD5 of the name, which its rows carry; other names by themselves.
TEST_F(ChoicesTest, AVeryLongNameIsAddressedByItsKey) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(testing::Utf8(path_).c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TEMP TABLE t AS SELECT * FROM CardChoice WHERE Card = 'MIXED';"
                         "UPDATE t SET Card = printf('%.*c', 70000, 'L');"
                         "INSERT INTO CardChoice SELECT * FROM t;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string name(70000, 'L');
  const std::string key = platform::Md5Hex(name);
  ASSERT_EQ(key.size(), 32u);

  Rows(ChoiceKind::kCard);
  for (auto r : root_["rows"].get_array()) {
    const bool long_name = r["name"].get_string().value() == name;
    std::string_view got;
    EXPECT_EQ(r["key"].get_string().get(got) == simdjson::SUCCESS, long_name);
    if (long_name) {
      EXPECT_EQ(got, key);
    }
  }
  Answer page = ChoicePage(*reader_, {{"kind", "card"}, {"key", key}});
  ASSERT_EQ(page.status, 200) << page.json.substr(0, 200);
  simdjson::dom::element root;
  ASSERT_EQ(parser_.parse(page.json).get(root), simdjson::SUCCESS);
  EXPECT_EQ(root["row"]["name"].get_string().value(), name);
  EXPECT_EQ(ChoicePage(*reader_, {{"kind", "card"}, {"key", std::string(32, '0')}}).status, 404);
}

}  // namespace
}  // namespace runsift::web
