// The whole road on a generated profile: what the generator wrote, counted
// straight from the files' text, is what the tables hold.
#include <sqlite3.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "testutil.hpp"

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
};

// Counts by text; the generator writes one key per line.
Counts CountFiles(const fs::path& history) {
  auto count = [](const std::string& text, const std::regex& re) {
    return static_cast<int64_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
  };
  const std::regex upgrade(R"("current_upgrade_level")"), text_key(R"("TextKey")"),
      chosen(R"("was_chosen": true)"), win(R"(\n\t"win": true)"),
      // A card offer's "was_picked" follows its card object's closing brace.
      picked(R"(\}\s*,\s*"was_picked": true)");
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
  }
  return c;
}

Counts CountTables(const fs::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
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
           one("SELECT count(*) FROM AncientChoice WHERE Chosen = 1")};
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
  ASSERT_TRUE(p.WaitForThread("signals"));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  // Only the scan's own warnings: nothing skipped, nothing failed.
  EXPECT_TRUE(std::regex_match(p.err(), std::regex(
      R"(\[..:..:..\] reindex expected, removing database\n\[..:..:..\] indexed all runs\n)")))
      << p.err();

  Counts got = CountTables(db);
  EXPECT_EQ(got.runs, want.runs);
  EXPECT_EQ(got.wins, want.wins);
  EXPECT_EQ(got.card_offers, want.card_offers);
  EXPECT_EQ(got.cards_picked, want.cards_picked);
  EXPECT_EQ(got.ancient_options, want.ancient_options);
  EXPECT_EQ(got.ancients_chosen, want.ancients_chosen);
  EXPECT_GT(want.card_offers, 0);
  EXPECT_GT(want.ancient_options, 0);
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
  ASSERT_TRUE(p.WaitForThread("signals"));
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0) << p.err();
  ASSERT_TRUE(std::regex_match(p.out(), std::regex(R"(\[..:..:..\] opening sqlite3 database in .*\n)"
                                                   R"(\[..:..:..\] \[[0-9a-f]{4}\] digested run\n)")))
      << p.out();
  const std::string short_id = p.out().substr(p.out().size() - 19, 4);

  const std::regex line(R"(\[([0-9a-f]{4})\] (?:(Starting|Finished) (.+) enrichment|)"
                        R"((Collected|Saved) (.+) entities \((\d+)\)|took (\d+\.\d\d)s))");
  const std::set<std::string> names{"act", "version", "ancient choice", "card choice"};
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
  // A first run has an act, a build and card offers to store.
  for (const char* name : {"act", "version", "card choice"}) {
    EXPECT_EQ(steps[name].back(), "Saved") << name;
  }
}

}  // namespace
}  // namespace runsift
