// The runs list filtered by what the runs hold, and the choices of mine's
// co-op partners, against what plain SQL finds on a generated co-op profile
// in which the owner plays second (the partner is the described player).
#include "web/choices.hpp"
#include "web/runs.hpp"

#include <signal.h>

#include <simdjson.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "testutil.hpp"
#include "web/filters.hpp"
#include "web/reader.hpp"

namespace runsift::web {
namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 200;

class HeldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir;
    const fs::path profile = home_->path() / "profile";
    db_ = home_->path() / "db.sqlite3";
    auto gen =
        testing::RunProgram(testing::kTools + "genprofile",
                            {"--out", profile.string(), "--runs", std::to_string(kRuns), "--seed",
                             "5", "--coop-share", "0.5", "--plant", "coop-second"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    // Three lost runs as they stood before their end: nothing ended them
    // yet, so they are still being played.
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(profile / "saves" / "history")) {
      if (e.path().extension() == ".run") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    int unfinished = 0;
    const std::string ended = "\"killed_by_encounter\": \"";
    for (const fs::path& file : files) {
      std::string text = testing::ReadFile(file);
      const size_t at = text.find(ended);
      if (unfinished == 3 || at == std::string::npos || text[at + ended.size()] == '"' ||
          text.find("\"was_abandoned\": false") == std::string::npos) {
        continue;
      }
      text.erase(at + ended.size(), text.find('"', at + ended.size()) - at - ended.size());
      std::ofstream(file, std::ios::binary) << text;
      ++unfinished;
    }
    ASSERT_EQ(unfinished, 3);
    testing::Process p(testing::kRunsift,
                       {"--headless", "--database", db_.string(), "--profile", profile.string()},
                       {{"XDG_CACHE_HOME", (home_->path() / "cache").string()}});
    ASSERT_TRUE(p.WaitForOutput("indexed all runs\n", std::chrono::seconds(120))) << p.err();
    p.Signal(SIGINT);
    ASSERT_EQ(p.Wait(), 0) << p.err();
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(db_));
    auto [reader, err] = OpenReader(db_.string());
    ASSERT_TRUE(err.ok()) << err.message();
    reader_ = std::move(reader);
    owner_ = std::to_string(testing::CountIn(
        db_, "SELECT PlayerID FROM RunPlayer GROUP BY 1 HAVING count(DISTINCT RunId) = " +
                 std::to_string(kRuns)));
  }

  // The first value of sql, as text.
  std::string First(const std::string& sql) {
    auto [rows, err] = ReadAll(*reader_, sql);
    EXPECT_TRUE(err.ok()) << err.message();
    return rows.empty() ? std::string() : Str(rows[0][0]);
  }

  // The RunIds that sql selects.
  std::set<std::string> Ids(const std::string& sql) {
    auto [rows, err] = ReadAll(*reader_, sql);
    EXPECT_TRUE(err.ok()) << err.message() << "\n" << sql;
    std::set<std::string> ids;
    for (const auto& r : rows) ids.insert(Str(r[0]));
    return ids;
  }

  static testing::TempDir* home_;
  static fs::path db_;
  std::unique_ptr<Reader> reader_;
  std::string owner_;
};

testing::TempDir* HeldTest::home_ = nullptr;
fs::path HeldTest::db_;

// The RunIds the runs list shows, every run on one page.
std::set<std::string> Listed(Reader& reader, Params params) {
  params.emplace("size", "500");
  Answer answer = Runs(reader, params);
  EXPECT_EQ(answer.status, 200) << answer.json;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::set<std::string> ids;
  if (parser.parse(answer.json).get(root) != simdjson::SUCCESS) return ids;
  for (auto row : root["rows"].get_array()) ids.emplace(row["id"].get_string().value());
  EXPECT_EQ(root["total"].get_int64().value(), static_cast<int64_t>(ids.size()));
  return ids;
}

TEST_F(HeldTest, TheRunsListKeepsTheRunsThatHoldWhatItAsks) {
  // A card and a relic that both the owner and the partners took, and the
  // encounter that ended the most runs.
  const std::string partners = fmt::format(
      "PlayerID NOT IN (0, {0}) AND RunId IN (SELECT RunId FROM RunPlayer WHERE "
      "PlayerID = {0})",
      owner_);
  const std::string card = First(
      "SELECT Card FROM CardChoice WHERE Picked = 1 GROUP BY 1 HAVING count(DISTINCT RunId) "
      "BETWEEN 10 AND 100 ORDER BY count(*) DESC, 1 LIMIT 1");
  const std::string relic = First(
      "SELECT Relic FROM RelicHeld GROUP BY 1 HAVING count(DISTINCT RunId) < 150 ORDER BY "
      "count(*) DESC, 1 LIMIT 1");
  const std::string killer = First(
      "SELECT KilledByEncounter FROM RunEnd WHERE KilledByEncounter <> '' GROUP BY 1 ORDER BY "
      "count(*) DESC, 1 LIMIT 1");
  ASSERT_FALSE(card.empty() || relic.empty() || killer.empty());
  const std::string took =
      "RunId IN (SELECT RunId FROM CardChoice WHERE Card = '" + card + "' AND Picked = 1 AND ";
  const std::string held =
      "RunId IN (SELECT RunId FROM RelicHeld WHERE Relic = '" + relic + "' AND ";
  struct Case {
    Params params;
    std::string where;
  } const cases[] = {
      {{{"card", card}}, took + "PlayerID = " + owner_ + ")"},
      {{{"card", card}, {"player", "partner"}}, took + partners + ")"},
      {{{"card", card}, {"player", "all"}}, took + "1)"},
      {{{"relic", relic}}, held + "PlayerID = " + owner_ + ")"},
      {{{"relic", relic}, {"player", "partner"}}, held + partners + ")"},
      {{{"killer", killer}},
       "RunId IN (SELECT RunId FROM RunEnd WHERE KilledByEncounter = '" + killer + "')"},
      {{{"result", "won"}}, "InProgress = 0 AND Win = 1"},
      {{{"result", "lost"}}, "InProgress = 0 AND Win = 0 AND Abandoned = 0"},
      {{{"result", "abandoned"}}, "InProgress = 0 AND Abandoned = 1"},
      {{{"result", "unfinished"}}, "InProgress = 1"},
      // The value of earlier addresses: finished and not won.
      {{{"result", "loss"}}, "InProgress = 0 AND Win = 0"},
      // What the figures count, which their links list.
      {{{"result", "finished"}}, "InProgress = 0"},
      {{{"card", card}, {"result", "won"}, {"mode", "coop"}},
       took + "PlayerID = " + owner_ +
           ") AND Win = 1 AND InProgress = 0 AND RunId IN (SELECT RunId FROM RunEnd WHERE "
           "Players > 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    const std::set<std::string> expected = Ids("SELECT RunId FROM RunStat WHERE " + c.where);
    EXPECT_FALSE(expected.empty()) << "the profile holds no such run: the case tells nothing";
    EXPECT_EQ(Listed(*reader_, c.params), expected);
  }
  // Whose choices count makes a difference here, and the four results are
  // apart and cover every run.
  EXPECT_NE(Ids("SELECT RunId FROM RunStat WHERE " + cases[0].where),
            Ids("SELECT RunId FROM RunStat WHERE " + cases[1].where));
  size_t results = 0;
  for (int i = 6; i < 10; ++i) results += Listed(*reader_, cases[i].params).size();
  EXPECT_EQ(results, static_cast<size_t>(kRuns));
}

TEST_F(HeldTest, AnUnknownResultIsRefusedByName) {
  for (const char* bad : {"draw", "WON", "won'--"}) {
    Answer answer = Runs(*reader_, {{"result", bad}});
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_NE(answer.json.find("result is won, lost, abandoned, unfinished or finished"),
              std::string::npos)
        << answer.json;
  }
  // A card id is a bound value, never SQL: a quote finds nothing.
  EXPECT_TRUE(Listed(*reader_, {{"card", "X' OR 1=1 OR '"}}).empty());
  Answer player = Runs(*reader_, {{"player", "friend"}});
  EXPECT_EQ(player.status, 400);
  EXPECT_NE(player.json.find("player is mine, partner or all"), std::string::npos);
}

// Per run, the runs offered a name, taken and passed and their wins.
struct Row {
  int64_t offered = 0, taken = 0, taken_wins = 0, passed_wins = 0;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* out) {
  *out << "offered " << r.offered << " taken " << r.taken << " (" << r.taken_wins
       << " won), passed ones won " << r.passed_wins;
}

Row RowOf(simdjson::dom::element row) {
  return {row["offered"].get_int64().value(), row["taken"].get_int64().value(),
          row["taken_wins"].get_int64().value(), row["passed_wins"].get_int64().value()};
}

// The per-run figures of every card or relic SQL counts over the offers
// (the offer "o", its player "pl") that players keeps, in the finished co-op
// runs the owner played beside another account. A card offer names its
// player by account, a relic offer by position.
std::map<std::string, Row> BySql(Reader& reader, ChoiceKind kind, const std::string& owner,
                                 const std::string& players) {
  const bool card = kind == ChoiceKind::kCard;
  auto [rows, err] = ReadAll(
      reader, fmt::format("WITH runs AS (SELECT RunId, Win FROM RunStat WHERE InProgress = 0 AND "
                          "RunId IN (SELECT RunId FROM RunPlayer WHERE PlayerID = {0}) AND "
                          "RunId IN (SELECT RunId FROM RunPlayer WHERE PlayerID NOT IN (0, {0}))), "
                          "per_run AS (SELECT o.{1} AS name, r.RunId, max(o.Picked) AS taken, "
                          "r.Win AS won FROM {2} o JOIN runs r USING (RunId) JOIN RunPlayer pl ON "
                          "pl.RunId = o.RunId AND {3} WHERE {4} GROUP BY 1, 2) "
                          "SELECT name, count(*), sum(taken), sum(taken AND won), "
                          "sum(NOT taken AND won) FROM per_run GROUP BY 1",
                          owner, card ? "Card" : "Relic", card ? "CardChoice" : "RelicOffer",
                          card ? "pl.PlayerID = o.PlayerID" : "pl.Player = o.Player", players));
  EXPECT_TRUE(err.ok()) << err.message();
  std::map<std::string, Row> out;
  for (const auto& r : rows) out[Str(r[0])] = {Int(r[1]), Int(r[2]), Int(r[3]), Int(r[4])};
  return out;
}

TEST_F(HeldTest, MyPartnersChoicesAreTheOtherPlayersOfMyCoopRuns) {
  const std::string partners = "pl.PlayerID NOT IN (0, " + owner_ + ")";
  const std::string character = First("SELECT Character FROM RunPlayer GROUP BY 1 ORDER BY 1");
  struct Case {
    ChoiceKind kind;
    Params params;
    std::string players;
  } const cases[] = {
      {ChoiceKind::kCard, {}, partners},
      {ChoiceKind::kRelic, {}, partners},
      // The character filter chooses the partner's character.
      {ChoiceKind::kCard,
       {{"character", character}},
       partners + " AND pl.Character = '" + character + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params) + " kind " +
                 std::to_string(static_cast<int>(c.kind)));
    const std::map<std::string, Row> theirs = BySql(*reader_, c.kind, owner_, c.players);
    ASSERT_FALSE(theirs.empty());
    Params params = c.params;
    params.insert({{"player", "partner"}, {"min", "0"}});
    Answer answer = Choices(*reader_, params, c.kind);
    ASSERT_EQ(answer.status, 200) << answer.json;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(answer.json).get(root), simdjson::SUCCESS);
    EXPECT_TRUE(root["mine"]["partner"].get_bool().value());
    std::map<std::string, Row> shown;
    for (auto row : root["rows"].get_array()) {
      shown[std::string(row["name"].get_string().value())] = RowOf(row);
    }
    EXPECT_EQ(shown, theirs);
  }

  const std::map<std::string, Row> theirs = BySql(*reader_, ChoiceKind::kCard, owner_, partners);
  const std::map<std::string, Row> mine =
      BySql(*reader_, ChoiceKind::kCard, owner_, "pl.PlayerID = " + owner_);
  ASSERT_NE(theirs, mine);
  // A card's page sets mine against my partners' over the same runs.
  const auto both = std::find_if(theirs.begin(), theirs.end(), [&](const auto& t) {
    auto m = mine.find(t.first);
    return t.second.taken > 0 && m != mine.end() && m->second.taken > 0;
  });
  ASSERT_NE(both, theirs.end());
  for (const char* player : {"mine", "partner"}) {
    SCOPED_TRACE(player);
    Answer page =
        ChoicePage(*reader_, {{"kind", "card"}, {"name", both->first}, {"player", player}});
    ASSERT_EQ(page.status, 200) << page.json;
    simdjson::dom::parser page_parser;
    simdjson::dom::element whose;
    ASSERT_EQ(page_parser.parse(page.json).at_key("whose").get(whose), simdjson::SUCCESS);
    EXPECT_EQ(RowOf(whose["mine"]), mine.at(both->first));
    EXPECT_EQ(RowOf(whose["partner"]), both->second);
  }
}

}  // namespace
}  // namespace runsift::web
