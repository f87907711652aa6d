// The whole road on a generated profile: what the generator wrote, counted
// straight from the files' text, is what the tables hold.
#include <sqlite3.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <simdjson.h>

#include <gtest/gtest.h>

#include "testutil.hpp"
#include "web/choices.hpp"
#include "web/reader.hpp"

namespace runsift {
namespace {

namespace fs = std::filesystem;
using testing::kRunsift;
using testing::kTools;
using testing::Process;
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
  *out << "runs " << c.runs << " wins " << c.wins << " card offers " << c.card_offers
       << " picked " << c.cards_picked << " ancient options " << c.ancient_options << " chosen "
       << c.ancients_chosen << " players " << c.players << " floor stats " << c.floor_stats
       << " floors with a room " << c.floors_with_a_room << " relic offers " << c.relic_offers << " picked "
       << c.relics_picked << " relics held " << c.relics_held << " deck cards " << c.deck_cards
       << " enchanted " << c.enchanted << " transforms " << c.transforms << " events "
       << c.events << " killed by event " << c.killed_by_event;
}

// Counts by text; the generator writes one key per line.
Counts CountFiles(const fs::path& history) {
  auto count = [](const std::string& text, const std::regex& re) {
    return static_cast<int64_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
  };
  const std::regex upgrade(R"("current_upgrade_level")"), text_key(R"("TextKey")"),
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
  sqlite3* db = nullptr;
  sqlite3_open_v2(testing::Utf8(db_path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  auto one = [db](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return n;
  };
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
  sqlite3_close(db);
  return c;
}

TEST(ProfileTest, TablesHoldWhatTheGeneratorWrote) {
  TempDir home;
  fs::path profile = home.path() / "profile";
  auto gen = RunProgram(kTools + "genprofile",
                        {"--out", profile.string(), "--runs", "60", "--seed", "3"});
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
  EXPECT_TRUE(std::regex_match(p.err(), std::regex(
      R"(\[..:..:..\] reindex expected, removing database\n\[..:..:..\] indexed all runs\n)")))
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
  auto gen = RunProgram(kTools + "genprofile",
                        {"--out", profile.string(), "--runs", "1", "--seed", "5"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  fs::path db = home.path() / "db.sqlite3";
  Process p(kRunsift,
            {"--headless", "--debug", "--database", db.string(), "--profile", profile.string()},
            {{"XDG_CACHE_HOME", (home.path() / "cache").string()}});
  ASSERT_TRUE(p.WaitForOutput("indexed all runs\n")) << p.err();
  ASSERT_TRUE(p.WaitForStopHandler());
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0) << p.err();
  ASSERT_TRUE(std::regex_match(p.out(), std::regex(R"(\[..:..:..\] opening sqlite3 database in .*\n)"
                                                   R"(\[..:..:..\] \[[0-9a-f]{4}\] digested run\n)")))
      << p.out();
  const std::string short_id = p.out().substr(p.out().size() - 19, 4);

  const std::regex line(R"(\[([0-9a-f]{4})\] (?:(Starting|Finished) (.+) enrichment|)"
                        R"((Collected|Saved) (.+) entities \((\d+)\)|took (\d+\.\d\d)s))");
  const std::set<std::string> names{"act",     "version", "ancient choice", "card choice",
                                    "run end", "player",  "floor",          "player choice"};
  std::map<std::string, std::vector<std::string>> steps;  // per enricher, in order
  std::map<std::string, std::string> counts;              // per enricher: Collected count
  bool took = false;
  std::istringstream err(p.err());
  for (std::string text; std::getline(err, text);) {
    if (text.starts_with("[") && text[3] == ':') continue;  // a warning, not a debug line
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << "not a debug format: " << text;
    EXPECT_EQ(m[1], short_id) << text;
    EXPECT_FALSE(took) << "after the timing line: " << text;
    if (m[7].matched) {
      took = true;
      continue;
    }
    const std::string step = m[2].matched ? m[2].str() : m[4].str();
    const std::string name = m[2].matched ? m[3].str() : m[5].str();
    ASSERT_TRUE(names.count(name)) << "no enricher named \"" << name << "\": " << text;
    if (step == "Collected") counts[name] = m[6];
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

// In generated runs every pick is random and so is every outcome: no card,
// option or relic has an effect. The adjusted effect's 95% interval holds 0
// for at least 90% of them (the profile is fixed, so this is no lottery).
TEST(ProfileTest, EffectsOfRandomPicksHoldZero) {
  TempDir home;
  fs::path profile = home.path() / "profile";
  auto gen = RunProgram(kTools + "genprofile",
                        {"--out", profile.string(), "--runs", "2000", "--seed", "11"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  fs::path db = home.path() / "db.sqlite3";
  Process p(kRunsift, {"--headless", "--database", db.string(), "--profile", profile.string()},
            {{"XDG_CACHE_HOME", (home.path() / "cache").string()}});
  ASSERT_TRUE(p.WaitForOutput("indexed all runs\n", std::chrono::seconds(120))) << p.err();
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0) << p.err();

  auto [reader, err] = web::Reader::Open(db.string());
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
