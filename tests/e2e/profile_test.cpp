// The whole road on a generated profile: what the generator wrote, counted
// straight from the files' text, is what the tables hold.
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <simdjson.h>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "stats/estimate.hpp"
#include "testutil.hpp"
#include "web/choices.hpp"
#include "web/json.hpp"
#include "web/reader.hpp"

namespace runsift {
namespace {

namespace fs = std::filesystem;
using testing::kRunsift;
using testing::kTools;
using testing::Process;
using testing::Regex;
using testing::RunProgram;
using testing::TempDir;

struct Counts {
  int64_t runs = 0, wins = 0, card_offers = 0, cards_picked = 0, ancient_options = 0,
          ancients_chosen = 0;
  // The rest of the run.
  int64_t players = 0, floor_stats = 0, floors_with_a_room = 0, relic_offers = 0, relics_picked = 0,
          relics_held = 0, deck_cards = 0, enchanted = 0, transforms = 0, events = 0,
          killed_by_event = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

void PrintTo(const Counts& c, std::ostream* out) {
  *out << "runs " << c.runs << " wins " << c.wins << " card offers " << c.card_offers << " picked "
       << c.cards_picked << " ancient options " << c.ancient_options << " chosen "
       << c.ancients_chosen << " players " << c.players << " floor stats " << c.floor_stats
       << " floors with a room " << c.floors_with_a_room << " relic offers " << c.relic_offers
       << " picked " << c.relics_picked << " relics held " << c.relics_held << " deck cards "
       << c.deck_cards << " enchanted " << c.enchanted << " transforms " << c.transforms
       << " events " << c.events << " killed by event " << c.killed_by_event;
}

// Counts by text; the generator writes one key per line.
Counts CountFiles(const fs::path& history) {
  auto count = [](const std::string& text, const Regex& re) {
    return static_cast<int64_t>(re.CountIn(text));
  };
  const Regex upgrade(R"("current_upgrade_level")"), text_key(R"("TextKey")"),
      chosen(R"("was_chosen": true)"), win(R"(\n\t"win": true)"),
      // A card offer's "was_picked" follows its card object's closing brace.
      picked(R"(\}\s*,\s*"was_picked": true)"), player(R"("max_potion_slot_count")"),
      floor_stat(R"("current_gold")"),
      // Every generated map point has one room, with a type.
      room(R"("room_type": "[^"])"), relic_offer(R"("choice")"),
      relic_picked(R"("choice": "[^"]*",\s*"was_picked": true)"),
      relic_held(R"("floor_added_to_deck": \d+,\s*"id": "RELIC\.)"),
      // Deck cards and both sides of a transformation share this form.
      card_item(R"("floor_added_to_deck": \d+,\s*"id": "CARD\.)"), transform(R"("final_card")"),
      enchanted(R"("enchantment")"), event(R"("event_choices")"),
      killed_by_event(R"("killed_by_event": "[^"])");
  Counts c;
  for (const auto& entry : fs::recursive_directory_iterator(history)) {
    if (entry.path().extension() != ".run") continue;
    std::string text = testing::ReadFile(entry.path());
    ++c.runs;
    c.wins += count(text, win);
    c.card_offers += count(text, upgrade);
    c.cards_picked += count(text, picked);
    c.ancient_options += count(text, text_key);
    c.ancients_chosen += count(text, chosen);
    c.players += count(text, player);
    c.floor_stats += count(text, floor_stat);
    c.floors_with_a_room += count(text, room) * (count(text, player));
    c.relic_offers += count(text, relic_offer);
    c.relics_picked += count(text, relic_picked);
    c.relics_held += count(text, relic_held);
    c.transforms += count(text, transform);
    c.deck_cards += count(text, card_item) - 2 * count(text, transform);
    c.enchanted += count(text, enchanted);
    c.events += count(text, event);
    c.killed_by_event += count(text, killed_by_event);
  }
  return c;
}

Counts CountTables(const fs::path& db_path) {
  auto one = [&db_path](const char* sql) { return testing::CountIn(db_path, sql); };
  Counts c{one("SELECT count(*) FROM RunStat"),
           one("SELECT count(*) FROM RunStat WHERE Win = 1"),
           one("SELECT count(*) FROM CardChoice"),
           one("SELECT count(*) FROM CardChoice WHERE Picked = 1"),
           one("SELECT count(*) FROM AncientChoice"),
           one("SELECT count(*) FROM AncientChoice WHERE Chosen = 1"),
           one("SELECT count(*) FROM RunPlayer"),
           one("SELECT count(*) FROM FloorStat"),
           one("SELECT count(*) FROM FloorStat WHERE RoomType <> ''"),
           one("SELECT count(*) FROM RelicOffer"),
           one("SELECT count(*) FROM RelicOffer WHERE Picked = 1"),
           one("SELECT count(*) FROM RelicHeld"),
           one("SELECT sum(Count) FROM DeckCard"),
           one("SELECT sum(Count) FROM DeckCard WHERE Enchantment <> ''"),
           one("SELECT count(*) FROM CardTransform"),
           one("SELECT count(*) FROM EventChoice"),
           one("SELECT count(*) FROM RunEnd WHERE KilledByEvent <> ''")};
  // Whose choices: every player's offers are theirs, the ancient options of
  // AncientOffer are those of AncientChoice, and one player per run is the
  // one its summary describes.
  EXPECT_EQ(one("SELECT count(*) FROM AncientOffer"), c.ancient_options);
  EXPECT_EQ(one("SELECT count(*) FROM RunEnd"), c.runs);
  EXPECT_EQ(one("SELECT count(*) FROM RunPlayer WHERE Described"), c.runs);
  EXPECT_EQ(one("SELECT count(*) FROM CardChoice c LEFT JOIN RunPlayer p "
                "ON p.RunId = c.RunId AND p.PlayerID = c.PlayerID WHERE p.RunId IS NULL"),
            0);
  return c;
}

TEST(ProfileTest, TablesHoldWhatTheGeneratorWrote) {
  TempDir home;
  fs::path profile = home.path() / "profile";
  auto gen =
      RunProgram(kTools + "genprofile", {"--out", profile.string(), "--runs", "60", "--seed", "3"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  Counts want = CountFiles(profile / "saves/history");
  ASSERT_EQ(want.runs, 60);

  fs::path db = home.path() / "db.sqlite3";
  Process p(kRunsift, {"--headless", "--database", db.string(), "--profile", profile.string()},
            {{"XDG_CACHE_HOME", (home.path() / "cache").string()}});
  ASSERT_TRUE(p.WaitForOutput("indexed all runs\n")) << p.err();
  ASSERT_TRUE(p.WaitForStopHandler());
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  // Only the scan's own warnings: nothing skipped, nothing failed.
  EXPECT_TRUE(
      Regex(R"(\[..:..:..\] reindex expected, removing database\n\[..:..:..\] indexed all runs\n)")
          .Matches(p.err()))
      << p.err();

  EXPECT_EQ(CountTables(db), want);
  // The generated profile has some of everything.
  for (int64_t n : {want.card_offers, want.ancient_options, want.relic_offers, want.relics_held,
                    want.enchanted, want.transforms, want.events, want.killed_by_event}) {
    EXPECT_GT(n, 0);
  }
  EXPECT_GT(want.players, want.runs);  // some co-op runs
}

// Folder names hold any letter, on Windows too, where the program reads its
// arguments and environment as wide text: the profile, the database and the
// cache folder all lie below a folder named beyond ASCII, and the cache
// folder is made under its own name, with no second, mis-spelt one beside.
TEST(ProfileTest, FoldersNamedBeyondAsciiAreReadAndWritten) {
  TempDir home;
  const fs::path folder = home.path() / fs::path(u8"J\u00f6rvik \u00c6r\u00f8sk\u00f8bing");
  const fs::path profile = folder / "profile";
  auto gen = RunProgram(kTools + "genprofile",
                        {"--out", testing::Utf8(profile), "--runs", "20", "--seed", "5"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  Counts want = CountFiles(profile / "saves" / "history");
  ASSERT_EQ(want.runs, 20);

  const fs::path db = folder / "db.sqlite3";
  Process p(kRunsift,
            {"--headless", "--database", testing::Utf8(db), "--profile", testing::Utf8(profile)},
            {{"XDG_CACHE_HOME", testing::Utf8(folder / "cache")}});
  ASSERT_TRUE(p.WaitForOutput("indexed all runs\n")) << p.err();
  ASSERT_TRUE(p.WaitForStopHandler());
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.err();

  // Looked at before the count below, whose reading opens the log files.
  EXPECT_TRUE(fs::is_directory(folder / "cache" / "runsift"));
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(folder)) {
    beside.insert(testing::Utf8(entry.path().filename()));
  }
  EXPECT_EQ(beside, (std::set<std::string>{"cache", "db.sqlite3", "profile"}));
  std::set<std::string> at_home;
  for (const auto& entry : fs::directory_iterator(home.path())) {
    at_home.insert(testing::Utf8(entry.path().filename()));
  }
  EXPECT_EQ(at_home, std::set<std::string>{testing::Utf8(folder.filename())});
  EXPECT_EQ(CountTables(db), want);
}

// Every debug line of a run, checked against its format and its place: per
// enricher "Starting", then "Finished" (no rows) or "Collected" and, once
// stored, "Saved" with the same count; "took" last, after "digested run".
TEST(ProfileTest, DebugLinesOfARunFollowTheirFormatsInOrder) {
  TempDir home;
  fs::path profile = home.path() / "profile";
  auto gen =
      RunProgram(kTools + "genprofile", {"--out", profile.string(), "--runs", "1", "--seed", "5"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  fs::path db = home.path() / "db.sqlite3";
  Process p(kRunsift,
            {"--headless", "--debug", "--database", db.string(), "--profile", profile.string()},
            {{"XDG_CACHE_HOME", (home.path() / "cache").string()}});
  ASSERT_TRUE(p.WaitForOutput("indexed all runs\n")) << p.err();
  ASSERT_TRUE(p.WaitForStopHandler());
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0) << p.err();
  ASSERT_TRUE(Regex(R"(\[..:..:..\] opening sqlite3 database in .*\n)"
                    R"(\[..:..:..\] \[[0-9a-f]{4}\] digested run\n)")
                  .Matches(p.out()))
      << p.out();
  const std::string short_id = p.out().substr(p.out().size() - 19, 4);

  const Regex line(R"(\[([0-9a-f]{4})\] (?:(Starting|Finished) (.+) enrichment|)"
                   R"((Collected|Saved) (.+) entities \((\d+)\)|took (\d+\.\d\d)s))");
  const std::set<std::string> names{"act",     "version", "ancient choice", "card choice",
                                    "run end", "player",  "floor",          "player choice"};
  std::map<std::string, std::vector<std::string>> steps;  // per enricher, in order
  std::map<std::string, std::string> counts;              // per enricher: Collected count
  bool took = false;
  std::istringstream err(p.err());
  for (std::string text; std::getline(err, text);) {
    if (text.starts_with("[") && text[3] == ':') continue;  // a warning, not a debug line
    auto match = line.Match(text);
    ASSERT_TRUE(match) << "not a debug format: " << text;
    const Regex::Groups& m = *match;
    EXPECT_EQ(m[1], short_id) << text;
    EXPECT_FALSE(took) << "after the timing line: " << text;
    if (m[7]) {
      took = true;
      continue;
    }
    const std::string step = m[2] ? *m[2] : *m[4];
    const std::string name = m[2] ? *m[3] : *m[5];
    ASSERT_TRUE(names.count(name)) << "no enricher named \"" << name << "\": " << text;
    if (step == "Collected") counts[name] = *m[6];
    if (step == "Saved") {
      EXPECT_EQ(m[6], counts[name]) << text;
    }
    steps[name].push_back(step);
  }
  EXPECT_TRUE(took) << p.err();
  ASSERT_EQ(steps.size(), names.size()) << p.err();
  for (const auto& [name, seen] : steps) {
    const std::vector<std::string> empty{"Starting", "Finished"},
        stored{"Starting", "Collected", "Saved"};
    EXPECT_TRUE(seen == empty || seen == stored) << name << ":\n" << p.err();
  }
  // A first run has an act, a build, card offers and the rest of the run
  // to store.
  for (const char* name : {"act", "version", "card choice", "run end", "player", "floor"}) {
    EXPECT_EQ(steps[name].back(), "Saved") << name;
  }
}

// A generated profile of runs in home (genprofile given extra too), indexed
// by the program into db.
void IndexProfile(const fs::path& home, const fs::path& db, int runs,
                  std::vector<std::string> extra = {}) {
  fs::path profile = home / "profile";
  std::vector<std::string> args = {
      "--out", profile.string(), "--runs", std::to_string(runs), "--seed", "11"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto gen = RunProgram(kTools + "genprofile", args);
  ASSERT_EQ(gen.status, 0) << gen.err;
  Process p(kRunsift, {"--headless", "--database", db.string(), "--profile", profile.string()},
            {{"XDG_CACHE_HOME", (home / "cache").string()}});
  ASSERT_TRUE(p.WaitForOutput("indexed all runs\n", std::chrono::seconds(120))) << p.err();
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0) << p.err();
}

// One name's per-run figures.
struct Figures {
  int64_t offered = 0, taken = 0, taken_wins = 0, passed = 0, passed_wins = 0;
  double effect = NAN;
  friend bool operator==(const Figures& a, const Figures& b) {
    return a.offered == b.offered && a.taken == b.taken && a.taken_wins == b.taken_wins &&
           a.passed == b.passed && a.passed_wins == b.passed_wins &&
           (std::isnan(a.effect) ? std::isnan(b.effect) : a.effect == b.effect);
  }
};

void PrintTo(const Figures& f, std::ostream* out) {
  *out << "offered " << f.offered << " taken " << f.taken << " (" << f.taken_wins << " won) passed "
       << f.passed << " (" << f.passed_wins << " won) effect " << f.effect;
}

// The per-run figures as the database counts them with SQL alone: the
// finished runs that runs_where keeps, the offers that offers_where keeps
// (the offer "o", its player "p") in the act act_where keeps, a run taking
// a name at a map point when any offer there was taken. The effect's
// tables leave out the runs that took the name at an earlier map point (in
// any act) and, for cards and relics, the runs that passed it for another
// of the same reward.
std::map<std::string, Figures> CountedBySql(web::Reader& reader, web::ChoiceKind kind,
                                            const std::string& runs_where,
                                            const std::string& offers_where,
                                            const std::string& act_where = "1") {
  struct Source {
    const char *table, *name, *taken, *player, *point, *joins, *rewarded;
  } const sources[] = {
      {"CardChoice", "o.Card", "o.Picked", "p.PlayerID = o.PlayerID", "''",
       "LEFT JOIN (SELECT RunId, Act, Floor, PlayerID, max(Picked) AS rewarded FROM CardChoice "
       "GROUP BY 1, 2, 3, 4) w ON w.RunId = o.RunId AND w.Act = o.Act AND w.Floor = o.Floor "
       "AND w.PlayerID IS o.PlayerID",
       "w.rewarded"},
      {"AncientOffer", "o.\"Key\"", "o.Chosen", "p.Player = o.Player", "''", "", "0"},
      {"RelicOffer", "o.Relic", "o.Picked", "p.Player = o.Player", "coalesce(f.MapPointType, '')",
       "LEFT JOIN FloorStat f ON f.RunId = o.RunId AND f.Player = o.Player AND f.Act = o.Act "
       "AND f.Floor = o.Floor LEFT JOIN (SELECT RunId, Act, Floor, Player, max(Picked) AS "
       "rewarded FROM RelicOffer GROUP BY 1, 2, 3, 4) w ON w.RunId = o.RunId AND w.Act = o.Act "
       "AND w.Floor = o.Floor AND w.Player IS o.Player",
       "w.rewarded"},
  };
  const Source& s = sources[static_cast<int>(kind)];
  const std::string with = fmt::format(
      "WITH runs AS (SELECT RunId, Win FROM RunStat WHERE InProgress = 0 AND {}), "
      "every_point AS (SELECT {} AS name, o.RunId AS RunId, o.Act AS act, o.Floor AS floor, "
      "{} AS point, max({}) AS taken, max({}) AS rewarded, max({}) AS in_act FROM {} o "
      "JOIN runs r ON r.RunId = o.RunId LEFT JOIN RunPlayer p ON p.RunId = o.RunId AND {} {} "
      "WHERE {} GROUP BY 1, 2, 3, 4, 5), "
      "per_point AS (SELECT *, coalesce(max(taken) OVER (PARTITION BY name, RunId ORDER BY act, "
      "floor, point ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) AS held "
      "FROM every_point) ",
      runs_where, s.name, s.point, s.taken, s.rewarded, act_where, s.table, s.player, s.joins,
      offers_where);
  auto [points, points_err] = web::ReadAll(
      reader, with +
                  "SELECT name, act, floor, point, taken, Win, count(*) FROM per_point "
                  "JOIN runs USING (RunId) WHERE in_act AND NOT held AND (taken OR NOT "
                  "coalesce(rewarded, 0)) GROUP BY 1, 2, 3, 4, 5, 6");
  auto [per_run, runs_err] = web::ReadAll(
      reader, with +
                  "SELECT name, taken, Win, count(*) FROM (SELECT name, RunId, max(taken) "
                  "AS taken FROM per_point WHERE in_act GROUP BY 1, 2) JOIN runs USING (RunId) "
                  "GROUP BY 1, 2, 3");
  EXPECT_EQ(points_err.message(), "");
  EXPECT_EQ(runs_err.message(), "");
  using web::Int;
  using web::Str;
  std::map<std::string, std::map<std::tuple<int64_t, int64_t, std::string>, stats::Stratum>> strata;
  for (const auto& r : points) {
    stats::Stratum& t = strata[Str(r[0])][{Int(r[1]), Int(r[2]), Str(r[3])}];
    (Int(r[4]) ? (Int(r[5]) ? t.taken_won : t.taken_lost)
               : (Int(r[5]) ? t.passed_won : t.passed_lost)) += Int(r[6]);
  }
  std::map<std::string, Figures> out;
  for (const auto& r : per_run) {
    Figures& f = out[Str(r[0])];
    f.offered += Int(r[3]);
    if (Int(r[1])) {
      f.taken += Int(r[3]);
      f.taken_wins += Int(r[2]) ? Int(r[3]) : 0;
    } else {
      f.passed += Int(r[3]);
      f.passed_wins += Int(r[2]) ? Int(r[3]) : 0;
    }
  }
  for (auto& [name, points_of] : strata) {
    std::vector<stats::Stratum> tables;
    for (const auto& [point, t] : points_of) tables.push_back(t);
    stats::Effect e = stats::MantelHaenszelDifference(tables);
    out[name].effect = e.informative ? e.difference : NAN;
  }
  return out;
}

// The figures of a page's rows by name.
std::map<std::string, Figures> Shown(simdjson::dom::element root) {
  std::map<std::string, Figures> shown;
  for (auto row : root["rows"].get_array()) {
    shown[std::string(row["name"].get_string().value())] = {
        row["offered"].get_int64().value(),
        row["taken"].get_int64().value(),
        row["taken_wins"].get_int64().value(),
        row["passed"].get_int64().value(),
        row["passed_wins"].get_int64().value(),
        row["effect"].is_null() ? NAN : row["effect"].get_double().value()};
  }
  return shown;
}

// The figures of the Cards, Ancients and Relics pages equal what SQL counts
// over the tables, for filter sets of every kind.
TEST(ProfileTest, FiguresOfChoicesAreWhatSqlCounts) {
  TempDir home;
  fs::path db = home.path() / "db.sqlite3";
  ASSERT_NO_FATAL_FAILURE(IndexProfile(home.path(), db, 400));
  auto [reader, err] = web::OpenReader(db.string());
  ASSERT_TRUE(err.ok()) << err.message();
  // "Mine": the profile's owner, the account in the most runs.
  const std::string mine =
      "p.PlayerID = (SELECT PlayerID FROM RunPlayer WHERE PlayerID IS NOT NULL GROUP BY 1 "
      "ORDER BY count(DISTINCT RunId) DESC, 1 LIMIT 1)";
  struct Case {
    web::Params params;
    std::string runs_where, offers_where, act_where = "1";
  } const cases[] = {
      {{}, "1", mine},
      {{{"character", "CHARACTER.WARDEN"}},
       "RunId IN (SELECT RunId FROM RunPlayer p WHERE Character = 'CHARACTER.WARDEN' AND " + mine +
           ")",
       mine},
      {{{"character", "CHARACTER.WARDEN"}, {"player", "all"}},
       "RunId IN (SELECT RunId FROM RunPlayer WHERE Character = 'CHARACTER.WARDEN')",
       "p.Character = 'CHARACTER.WARDEN'"},
      {{{"character", "NOBODY"}},
       "RunId IN (SELECT RunId FROM RunPlayer p WHERE Character = 'NOBODY' AND " + mine + ")",
       mine},
      {{{"act", "2"}}, "1", mine, "o.Act = 2"},
      {{{"amin", "3"}, {"amax", "8"}}, "Ascension BETWEEN 3 AND 8", mine},
      {{{"version", "v0.9.0"}}, "Version = 'v0.9.0'", mine},
      {{{"from", "2025-06-01"}, {"to", "2030-12-31"}},
       "StartTime >= '2025-06-01' AND StartTime < '2030-12-31U'",
       mine},
      {{{"mode", "coop"}, {"player", "all"}},
       "RunId IN (SELECT RunId FROM RunEnd WHERE Players > 1)",
       "1"},
      {{{"mode", "solo"}}, "RunId IN (SELECT RunId FROM RunEnd WHERE Players <= 1)", mine},
  };
  for (const Case& c : cases) {
    for (auto kind : {web::ChoiceKind::kCard, web::ChoiceKind::kAncient, web::ChoiceKind::kRelic}) {
      SCOPED_TRACE(::testing::PrintToString(c.params) + " kind " +
                   std::to_string(static_cast<int>(kind)));
      web::Params params = c.params;
      params.emplace("min", "0");
      web::Answer answer = web::Choices(*reader, params, kind);
      ASSERT_EQ(answer.status, 200) << answer.json;
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      ASSERT_EQ(parser.parse(answer.json).get(root), simdjson::SUCCESS);
      const std::map<std::string, Figures> shown = Shown(root);
      EXPECT_EQ(shown, CountedBySql(*reader, kind, c.runs_where, c.offers_where, c.act_where));
      EXPECT_EQ(root["total"].get_int64().value(), static_cast<int64_t>(shown.size()));
    }
  }
}

// The owner plays second in every co-op run (genprofile --plant
// coop-second), and the partner is the run's described player. "Mine" is
// still the owner, the one account of every run, and the Cards page counts
// the owner's picks alone: what SQL counts over the owner's offers.
TEST(ProfileTest, MineIsTheOwnerWhenTheOwnerPlaysSecond) {
  TempDir home;
  fs::path db = home.path() / "db.sqlite3";
  ASSERT_NO_FATAL_FAILURE(
      IndexProfile(home.path(), db, 300, {"--plant", "coop-second", "--coop-share", "0.5"}));
  const std::string owner =
      "(SELECT PlayerID FROM RunPlayer GROUP BY 1 HAVING count(DISTINCT RunId) = 300)";
  EXPECT_GT(testing::CountIn(db,
                             "SELECT count(*) FROM RunPlayer WHERE Player = 1 AND "
                             "PlayerID = " +
                                 owner),
            100);
  auto [reader, err] = web::Reader::Open(db.string());
  ASSERT_TRUE(err.ok()) << err.message();
  web::Answer answer = web::Choices(*reader, {{"min", "0"}}, web::ChoiceKind::kCard);
  ASSERT_EQ(answer.status, 200) << answer.json;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(answer.json).get(root), simdjson::SUCCESS);
  EXPECT_EQ(root["mine"]["how"].get_string().value(), "owner");
  EXPECT_EQ(root["mine"]["runs"].get_int64().value(), 300);
  EXPECT_EQ(root["mine"]["of"].get_int64().value(), 300);
  EXPECT_EQ(std::to_string(testing::CountIn(db, "SELECT " + owner)),
            root["mine"]["account"].get_string().value());
  EXPECT_EQ(Shown(root),
            CountedBySql(*reader, web::ChoiceKind::kCard, "1", "p.PlayerID = " + owner));
}

// A card offered in act 3 alone (genprofile --plant trap) does nothing, but
// the runs that take it got that far: sorted by "won when picked" it comes
// first, far above the baseline. Its effect, compared at its own map points,
// holds zero, is not clear, and the default order does not put it first.
TEST(ProfileTest, AnActThreeTrapLeadsOnlyTheUnadjustedSort) {
  TempDir home;
  fs::path db = home.path() / "db.sqlite3";
  ASSERT_NO_FATAL_FAILURE(IndexProfile(home.path(), db, 1000, {"--plant", "trap"}));
  auto [reader, err] = web::OpenReader(db.string());
  ASSERT_TRUE(err.ok()) << err.message();
  for (const web::Params& params :
       {web::Params{{"sort", "winrate"}, {"dir", "desc"}}, web::Params{}}) {
    web::Answer answer = web::Choices(*reader, params, web::ChoiceKind::kCard);
    ASSERT_EQ(answer.status, 200) << answer.json;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(answer.json).get(root), simdjson::SUCCESS);
    int rank = 0;
    for (auto row : root["rows"].get_array()) {
      ++rank;
      if (row["name"].get_string().value() != "LATE_SNARE") continue;
      EXPECT_EQ(rank == 1, !params.empty()) << "rank " << rank;
      EXPECT_GT(row["winrate"].get_double().value(),
                root["baseline"]["winrate"].get_double().value() + 0.2);
      EXPECT_LE(row["effect_lower"].get_double().value(), 0);
      EXPECT_GE(row["effect_upper"].get_double().value(), 0);
      EXPECT_EQ(row["clear"].get_int64().value(), 0);
      break;
    }
    EXPECT_GT(rank, 0);
  }
}

// In generated runs every pick is random and so is every outcome: no card,
// option or relic has an effect. The adjusted effect's 95% interval holds 0
// for at least 90% of them (the profile is fixed, so this is no lottery).
TEST(ProfileTest, EffectsOfRandomPicksHoldZero) {
  TempDir home;
  fs::path db = home.path() / "db.sqlite3";
  ASSERT_NO_FATAL_FAILURE(IndexProfile(home.path(), db, 2000));

  auto [reader, err] = web::OpenReader(db.string());
  ASSERT_TRUE(err.ok()) << err.message();
  int names = 0, holding = 0;
  for (auto kind : {web::ChoiceKind::kCard, web::ChoiceKind::kAncient, web::ChoiceKind::kRelic}) {
    web::Answer answer = web::Choices(*reader, {{"min", "0"}}, kind);
    ASSERT_EQ(answer.status, 200) << answer.json;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(answer.json).get(root), simdjson::SUCCESS);
    for (auto row : root["rows"].get_array()) {
      if (row["effect"].is_null()) continue;
      ++names;
      holding += row["effect_lower"].get_double().value() <= 0 &&
                 row["effect_upper"].get_double().value() >= 0;
    }
  }
  EXPECT_GE(names, 30);
  EXPECT_GE(holding * 10, names * 9) << holding << " of " << names << " hold 0";
}

}  // namespace
}  // namespace runsift
