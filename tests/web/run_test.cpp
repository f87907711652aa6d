// The run page's figures against plain SQL over a generated profile with
// as many co-op runs as solo ones, its place in the Runs list under the
// list's filters, and the ids and parameters it refuses.
#include "web/run.hpp"

#include <signal.h>

#include <simdjson.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "answer.hpp"
#include "testutil.hpp"
#include "web/filters.hpp"
#include "web/runs.hpp"

namespace runsift::web {
namespace {

using testing::Parse;

using testing::kRunsift;
using testing::kTools;

// Gives a JSON value the same text that Sql gives a column, so that both sides compare as strings:
// null is "null", a string loses its quotes, and a number such as 12 is "12". A boolean becomes
// "true" or "false", which callers turn into 1 or 0 where SQLite stores a number. A missing key
// throws when it is converted to an element, so it cannot pass for a null.
std::string Text(simdjson::dom::element e) {
  if (e.is_null()) return "null";
  if (e.is_string()) return std::string(e.get_string().value());
  return simdjson::to_string(e);
}

// Generating and indexing happen once for the suite, and the cases only read the result. Each case
// opens a reader of its own.
class RunPageTest : public ::testing::Test {
 protected:
  // One profile for every case: 30 runs, half of them co-op, indexed by the
  // program itself.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const auto profile = dir_->path() / "profile";
    const auto db = dir_->path() / "db.sqlite3";
    // The fixed seed gives the same profile each time, so a failing run can be found again.
    auto gen = testing::RunProgram(
        kTools + "genprofile",
        {"--out", profile.string(), "--runs", "30", "--seed", "5", "--coop-share", "0.5"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    // The cache directory is moved into the temporary one, so the test neither reads nor fills the
    // cache of the user who runs it.
    testing::Process p(kRunsift,
                       {"--headless", "--database", db.string(), "--profile", profile.string()},
                       {{"XDG_CACHE_HOME", (dir_->path() / "cache").string()}});
    // The order matters: wait for the indexing to end, interrupt the program, then wait for its
    // exit. After that no other process writes to the database while the cases read it.
    ASSERT_TRUE(p.WaitForOutput("indexed all runs\n", std::chrono::seconds(120))) << p.err();
    p.Signal(SIGINT);
    ASSERT_EQ(p.Wait(), 0) << p.err();
    // Set last, so it is non-null only when every step above succeeded. SetUp relies on that to
    // fail each case cleanly.
    path_ = new std::string(db.string());
  }
  // Also correct after a failed set-up, as deleting a null path_ does nothing.
  static void TearDownTestSuite() {
    delete path_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(path_, nullptr);
    auto [reader, err] = OpenReader(*path_);
    ASSERT_EQ(err.message(), "");
    reader_ = std::move(reader);
  }

  // Every row of sql with the run id bound, each row's values as text.
  std::vector<std::vector<std::string>> Sql(const std::string& sql,
                                            const std::vector<storage::Value>& params = {}) {
    auto [rows, err] = ReadAll(*reader_, sql, params);
    EXPECT_EQ(err.message(), "") << sql;
    std::vector<std::vector<std::string>> out;
    for (const auto& row : rows) {
      auto& line = out.emplace_back();
      for (const auto& v : row) {
        // Null is spelled as Text spells it, and integers are written in decimal.
        line.push_back(std::holds_alternative<std::monostate>(v) ? "null"
                       : std::holds_alternative<std::string>(v)  ? Str(v)
                                                                 : std::to_string(Int(v)));
      }
    }
    return out;
  }

  static testing::TempDir* dir_;
  static std::string* path_;
  std::unique_ptr<Reader> reader_;
};
testing::TempDir* RunPageTest::dir_ = nullptr;
std::string* RunPageTest::path_ = nullptr;

using Table = std::vector<std::vector<std::string>>;

// The co-op run is chosen with two different PlayerIDs. CardChoice knows a player only by
// PlayerID, so if both players shared one, the join below would return each card once for each of
// them and the expected rows would be doubled.
TEST_F(RunPageTest, EachPlayersStoryIsTheStoredRowsFloorByFloor) {
  // A co-op run with card choices and ancient options, and a solo one.
  const Table picked =
      Sql("SELECT e.RunId FROM RunEnd e WHERE e.Players = 2 AND EXISTS (SELECT 1 FROM CardChoice c "
          "WHERE c.RunId = e.RunId) AND EXISTS (SELECT 1 FROM AncientOffer a WHERE a.RunId = "
          "e.RunId) AND NOT EXISTS (SELECT 1 FROM RunPlayer p, RunPlayer q WHERE p.RunId = e.RunId "
          "AND q.RunId = e.RunId AND p.Player < q.Player AND p.PlayerID = q.PlayerID) LIMIT 1");
  const Table solo = Sql("SELECT RunId FROM RunEnd WHERE Players = 1 LIMIT 1");
  // Fatal, because [0][0] is read from both tables next.
  ASSERT_EQ(picked.size(), 1u);
  ASSERT_EQ(solo.size(), 1u);
  for (const std::string& id : {picked[0][0], solo[0][0]}) {
    SCOPED_TRACE(id);
    const std::vector<storage::Value> bound = {storage::Value(id)};
    Answer answer = RunPage(*reader_, id, {});
    ASSERT_EQ(answer.status, 200) << answer.json;
    auto json = Parse(answer);
    auto root = json->root;

    Table players;
    for (auto p : root["players"].get_array()) {
      players.push_back({Text(p["player"]), Text(p["account"]), Text(p["character"])});
    }
    // Tables are vectors, so the order of rows counts as well as their values. Each query here
    // therefore spells out the order the page has to answer in.
    EXPECT_EQ(players, Sql("SELECT Player, PlayerID, Character FROM RunPlayer WHERE RunId = ? "
                           "ORDER BY Player",
                           bound));
    const Table end =
        Sql("SELECT KilledByEncounter, KilledByEvent, RunTime FROM RunEnd WHERE RunId = ?", bound);
    // The single row is wrapped in a Table, so that a missing or second RunEnd row fails too.
    EXPECT_EQ((Table{{Text(root["run"]["killed_by_encounter"]),
                      Text(root["run"]["killed_by_event"]), Text(root["run"]["run_time"])}}),
              end);

    // Floor by floor for each player: the map points numbered from 1 across
    // the run (the numbering of the floors cards and relics were added on).
    Table floors, cards, offers;
    // One walk over the floors fills three tables. Cards and relics take act and floor from the
    // floor they hang under, so one listed under the wrong floor or player shows up as a
    // difference.
    for (auto f : root["floors"].get_array()) {
      for (auto p : f["players"].get_array()) {
        floors.push_back({Text(f["floor"]), Text(f["act"]), Text(f["act_floor"]), Text(p["player"]),
                          Text(f["room"]), Text(f["model"]), Text(f["turns"]), Text(p["hp"]),
                          Text(p["max_hp"]), Text(p["gold"]), Text(p["damage"])});
        for (auto c : p["cards"].get_array()) {
          // Picked is a boolean in the answer and 0 or 1 in the database.
          cards.push_back({Text(f["act"]), Text(f["act_floor"]), Text(p["player"]), Text(c["card"]),
                           Text(c["upgrade"]), Text(c["picked"]) == "true" ? "1" : "0"});
        }
        for (auto o : p["relics"].get_array()) {
          offers.push_back({Text(f["act"]), Text(f["act_floor"]), Text(p["player"]),
                            Text(o["relic"]), Text(o["picked"]) == "true" ? "1" : "0"});
        }
      }
    }
    // dense_rank gives both players of a floor the same number and leaves no gap after them: rows
    // for act 1 floor 1 (two players) and act 1 floor 2 get 1, 1, 2. The count runs on into the
    // next act, so if act 1 has 17 floors, act 2 floor 1 is 18.
    EXPECT_EQ(floors, Sql("SELECT dense_rank() OVER (ORDER BY Act, Floor), Act, Floor, Player, "
                          "RoomType, ModelID, TurnsTaken, CurrentHp, MaxHp, CurrentGold, "
                          "DamageTaken FROM FloorStat WHERE RunId = ? ORDER BY Act, Floor, Player",
                          bound));
    // The join turns PlayerID into the player's number, and rowid keeps the cards of one floor in
    // the order they were stored.
    EXPECT_EQ(cards, Sql("SELECT c.Act, c.Floor, p.Player, c.Card, c.Upgrade, c.Picked FROM "
                         "CardChoice c JOIN RunPlayer p ON p.RunId = c.RunId AND p.PlayerID = "
                         "c.PlayerID WHERE c.RunId = ? ORDER BY c.Act, c.Floor, p.Player, c.rowid",
                         bound));
    EXPECT_EQ(offers,
              Sql("SELECT Act, Floor, Player, Relic, Picked FROM RelicOffer WHERE RunId = ? "
                  "ORDER BY Act, Floor, Player, rowid",
                  bound));
    // Two empty tables would be equal, so this makes sure that the floors were compared at all.
    EXPECT_FALSE(floors.empty());

    Table relics;
    for (auto r : root["relics"].get_array()) {
      relics.push_back({Text(r["player"]), Text(r["relic"]), Text(r["floor_added"])});
    }
    EXPECT_EQ(relics, Sql("SELECT Player, Relic, FloorAdded FROM RelicHeld WHERE RunId = ? "
                          "ORDER BY Player, FloorAdded, rowid",
                          bound));

    // The final deck, cards alike as one row: the same cards, and the
    // same deck size per player.
    Table deck;
    for (auto d : root["deck"].get_array()) {
      deck.push_back({Text(d["player"]), Text(d["card"]), Text(d["enchantment"]), Text(d["amount"]),
                      Text(d["count"])});
    }
    // Rows alike in player, card, enchantment and amount are added up: counts of 2 and 1 become
    // one row of 3. GROUP BY puts nulls together, so cards without an enchantment merge as well.
    EXPECT_EQ(deck, Sql("SELECT Player, Card, Enchantment, EnchantmentAmount, sum(Count) FROM "
                        "DeckCard WHERE RunId = ? GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4",
                        bound));

    // Ancient options: one row per player and ancient, each with the one
    // that player chose.
    Table ancients;
    // Offered keys are joined as "A;B;", which checks their order too. Chosen keys are joined with
    // nothing between them, so a second chosen option would change the text.
    for (auto a : root["ancients"].get_array()) {
      std::string chosen, offered;
      for (auto o : a["options"].get_array()) {
        offered += Text(o["key"]) + ";";
        if (o["chosen"].get_bool().value()) chosen += Text(o["key"]);
      }
      ancients.push_back({Text(a["act"]), Text(a["player"]), offered, chosen});
    }
    // The CASE yields null for options not chosen and group_concat skips nulls; coalesce turns a
    // group with none chosen into the empty text that the loop above builds.
    EXPECT_EQ(ancients,
              Sql(R"(SELECT Act, Player, group_concat("Key" || ';', ''), )"
                  R"(coalesce(group_concat(CASE WHEN Chosen THEN "Key" END, ''), '') FROM )"
                  R"((SELECT * FROM AncientOffer WHERE RunId = ? ORDER BY Act, Floor, Player, )"
                  "rowid) GROUP BY Act, Floor, Player ORDER BY Act, Floor, Player",
                  bound));
    EXPECT_EQ(root["players"].get_array().size(), id == picked[0][0] ? 2u : 1u);
  }
}

TEST_F(RunPageTest, PreviousAndNextFollowTheRunsListUnderItsParameters) {
  // Taken from a stored run, so that the character filter matches at least one.
  const std::string character = Sql("SELECT Character FROM RunStat LIMIT 1")[0][0];
  const Params cases[] = {
      {},
      {{"sort", "floors"}, {"dir", "asc"}},
      {{"character", character}, {"sort", "ascension"}},
      {{"result", "win"}, {"mode", "coop"}},
      // Keys that many runs share: the RunId orders them.
      {{"sort", "result"}, {"dir", "asc"}},
      {{"sort", "version"}},
  };
  for (const Params& params : cases) {
    Params all = params;
    // The whole list has to come on one page to be walked: 500 is more than the 30 runs of the
    // profile. RunPage below gets the parameters without this size.
    all.emplace("size", "500");
    auto list = Parse(Runs(*reader_, all));
    std::vector<std::string> ids;
    for (auto r : list->root["rows"].get_array()) ids.emplace_back(Text(r["id"]));
    // With fewer than two runs there would be no neighbours to check.
    ASSERT_GE(ids.size(), 2u);
    // Position counts from 1 and the ends have null neighbours. In a list of three, index 1 is
    // position 2, with ids[0] before it and ids[2] after it.
    for (size_t at = 0; at < ids.size(); ++at) {
      SCOPED_TRACE(fmt::format("{} of {} runs, {} parameters", at + 1, ids.size(), params.size()));
      auto json = Parse(RunPage(*reader_, ids[at], params));
      auto place = json->root["list"];
      EXPECT_EQ(Text(place["position"]), std::to_string(at + 1));
      EXPECT_EQ(Text(place["total"]), std::to_string(ids.size()));
      EXPECT_EQ(Text(place["previous"]), at == 0 ? "null" : ids[at - 1]);
      EXPECT_EQ(Text(place["next"]), at + 1 == ids.size() ? "null" : ids[at + 1]);
    }
  }
  // A run the filters leave out has no place in the list.
  const std::string lost = Sql("SELECT RunId FROM RunStat WHERE Win = 0 LIMIT 1")[0][0];
  // The run exists, so the page still answers; its list object keeps all four keys, each null.
  auto json = Parse(RunPage(*reader_, lost, {{"result", "win"}}));
  EXPECT_EQ(simdjson::to_string(json->root["list"]),
            R"({"position":null,"total":null,"previous":null,"next":null})");
}

TEST_F(RunPageTest, BadIdsAndParametersAreRefusedWithWhatIsWrong) {
  // A stored id, so that in the cases with a bad parameter only the parameter can be the cause.
  // With one digit more it has 33 and is refused for its form.
  const std::string known = Sql("SELECT RunId FROM RunStat LIMIT 1")[0][0];
  struct Case {
    std::string id;
    Params params;
    int status;
    std::string says;
  } const cases[] = {
      {"nope", {}, 400, "is no run id"},
      {known + "0", {}, 400, "32 hexadecimal digits"},
      {"../../etc/passwd", {}, 400, "is no run id"},
      {"' OR 1=1 --", {}, 400, "is no run id"},
      {std::string(32, 'f'), {}, 404, "no run ffffffffffffffffffffffffffffffff"},
      {known, {{"sort", "RunId"}}, 400, "sort is"},
      {known, {{"amin", "x"}}, 400, "amin"},
      {known, {{"mode", "both"}}, 400, "mode is"},
  };
  // A malformed id is a 400, while 32 digits that name no stored run are a 404. The text is
  // checked as well as the status, since most cases share 400 and only the message tells which
  // check refused them.
  for (const Case& c : cases) {
    Answer answer = RunPage(*reader_, c.id, c.params);
    EXPECT_EQ(answer.status, c.status) << c.id << " " << answer.json;
    EXPECT_NE(answer.json.find(c.says), std::string::npos) << c.id << " " << answer.json;
  }
}

}  // namespace
}  // namespace runsift::web
