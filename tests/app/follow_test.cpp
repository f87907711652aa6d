// After its scan the program follows the history folder: what the game adds
// later is indexed as a scan indexes it, whatever way it arrives.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testutil.hpp"

namespace runsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CountIn;
using testing::kRunsift;
using testing::kTools;
using testing::Process;
using testing::RunProgram;
using testing::TempDir;

// Rows of table in one database and not in the other, both ways; -1 when
// the query fails.
int64_t Differing(const std::string& db_path, const std::string& other, const std::string& table) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, ("ATTACH '" + other + "' AS other").c_str(), nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
    const std::string sql = "SELECT (SELECT count(*) FROM (SELECT * FROM main." + table +
                            " EXCEPT SELECT * FROM other." + table +
                            ")) + (SELECT count(*) FROM (SELECT * FROM other." + table +
                            " EXCEPT SELECT * FROM main." + table + "))";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [folder, runs, seed] : {std::tuple{"profile", "20", "1"}, {"more", "40", "2"}}) {
      auto gen = RunProgram(kTools + "genprofile", {"--out", (home_.path() / folder).string(),
                                                    "--runs", runs, "--seed", seed});
      ASSERT_EQ(gen.status, 0) << gen.err;
    }
    for (const auto& entry :
         fs::recursive_directory_iterator(home_.path() / "more/saves/history")) {
      if (entry.is_regular_file() && entry.path().extension() == ".run")
        more_.push_back(entry.path());
    }
    std::sort(more_.begin(), more_.end());
  }

  std::map<std::string, std::string> env() const {
    return {{"XDG_CACHE_HOME", (home_.path() / "cache").string()}};
  }
  fs::path History() const { return home_.path() / "profile/saves/history"; }
  // The program's arguments to index the profile into the database db.
  std::vector<std::string> Args(const std::string& db) const {
    return {"--headless", "--database", db, "--profile", (home_.path() / "profile").string()};
  }
  int64_t Runs(const std::string& db) const { return CountIn(db, "SELECT count(*) FROM RunStat"); }
  // The name an added file takes: apart from the profile's own.
  static std::string NameOf(const fs::path& file) { return "added-" + file.filename().string(); }
  // Waits until the database holds runs runs; false after a generous while.
  bool WaitForRuns(const std::string& db, int64_t runs) const {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (Runs(db) == runs) return true;
    }
    return false;
  }

  TempDir home_;
  std::vector<fs::path> more_;  // run files of another profile, to add
};

TEST_F(FollowTest, RunsAddedAfterTheScanAreIndexedOnceAsAFreshScanWouldIndexThem) {
  const std::string live = (home_.path() / "live.sqlite3").string();
  Process p(kRunsift, Args(live), env());
  ASSERT_TRUE(p.WaitForOutput("indexed all runs")) << p.err();
  ASSERT_EQ(Runs(live), 20);

  // Written in two pieces, a second apart: never read half.
  {
    std::string bytes = testing::ReadFile(more_[0]);
    std::ofstream out(History() / NameOf(more_[0]), std::ios::binary);
    out << bytes.substr(0, bytes.size() / 2) << std::flush;
    std::this_thread::sleep_for(1s);
    out << bytes.substr(bytes.size() / 2);
  }
  ASSERT_TRUE(WaitForRuns(live, 21)) << p.err();
  // Written elsewhere and renamed into place; in a folder made later.
  fs::copy_file(more_[1], home_.path() / "profile/saves/partial.tmp");
  fs::rename(home_.path() / "profile/saves/partial.tmp", History() / NameOf(more_[1]));
  fs::create_directory(History() / "later");
  fs::copy_file(more_[2], History() / "later" / NameOf(more_[2]));
  // A file that never decodes is named once, when it has stayed as it is.
  std::ofstream(History() / "broken.run") << "{bad";
  // A stray file, touched twice, is named once.
  std::ofstream(History() / "notes.txt") << "mine";
  ASSERT_TRUE(WaitForRuns(live, 23)) << p.err();
  std::ofstream(History() / "notes.txt", std::ios::app) << " again";
  // A burst; the last two files are kept for the link.
  const int64_t all = 20 + static_cast<int64_t>(more_.size()) - 1;
  for (size_t i = 3; i + 2 < more_.size(); ++i) {
    fs::copy_file(more_[i], History() / NameOf(more_[i]));
  }
  ASSERT_TRUE(WaitForRuns(live, all - 1)) << p.err();
  ASSERT_TRUE(p.WaitForOutput("broken.run")) << p.err();
  // The folder "later" swapped for a link that leads out of the profile: the
  // link is named once, as a scan names it, what lies behind it is not read,
  // and a run added beside it afterwards is indexed.
  const fs::path outside = home_.path() / "outside";
  fs::create_directory(outside);
  fs::copy_file(more_.back(), outside / NameOf(more_.back()));
  fs::remove_all(History() / "later");
  const bool linked = testing::MakeLink(outside, History() / "later");
  if (linked) {
    ASSERT_TRUE(p.WaitForOutput("extension: saves/history/later\n")) << p.err();
  }
  fs::copy_file(more_[more_.size() - 2], History() / NameOf(more_[more_.size() - 2]));
  ASSERT_TRUE(WaitForRuns(live, all)) << p.err();
  // A removed file keeps its rows.
  fs::remove(History() / NameOf(more_[0]));
  std::this_thread::sleep_for(1s);
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0) << p.err();
  EXPECT_EQ(Runs(live), all);

  const std::string err = p.out() + p.err();
  EXPECT_EQ(testing::Regex("digested run").CountIn(err), static_cast<size_t>(all)) << err;
  EXPECT_EQ(testing::Regex("notes.txt").CountIn(err), 1u) << err;
  EXPECT_EQ(testing::Regex("extension: saves/history/later\n").CountIn(err), linked ? 1u : 0u)
      << err;
  EXPECT_EQ(testing::Regex("broken.run").CountIn(err), 1u) << err;
  EXPECT_EQ(testing::Regex("added-[^ ]*: ").CountIn(err), 0u) << "a half file was read:\n" << err;

  // The same files, with the removed ones back, indexed afresh: the same rows.
  fs::remove(History() / "broken.run");
  fs::copy_file(more_[0], History() / NameOf(more_[0]));
  fs::copy_file(more_[2], History() / NameOf(more_[2]));
  const std::string fresh = (home_.path() / "fresh.sqlite3").string();
  Process again(kRunsift, Args(fresh), env());
  ASSERT_TRUE(again.WaitForOutput("indexed all runs")) << again.err();
  again.Signal(SIGINT);
  ASSERT_EQ(again.Wait(), 0) << again.err();
  for (const char* table : {"RunStat", "CardChoice", "AncientChoice", "FloorStat", "DeckCard",
                            "RelicHeld", "RunPlayer", "RunEnd"}) {
    EXPECT_EQ(Differing(live, fresh, table), 0) << table;
    EXPECT_EQ(CountIn(live, std::string("SELECT count(*) FROM ") + table),
              CountIn(fresh, std::string("SELECT count(*) FROM ") + table))
        << table;
  }
}

// A pass reads only the run files that are new or listed otherwise than when
// their run was found stored, the first scan's among them. Each fixture file
// is rewritten in place as another game run (its seed changed, so as many
// bytes): read, it would be a run of its own. An unfinished run's file is
// read at every pass, which keeps its run: a pass removes a stored
// unfinished run whose file it did not meet. A file changed just before its
// read is read again at the next pass even when listed as it was, as a file
// system that keeps times in steps of seconds lists a second change.
TEST_F(FollowTest, PassesReadOnlyTheFilesThatChanged) {
  std::vector<fs::path> stored;
  for (const auto& entry : fs::directory_iterator(History())) stored.push_back(entry.path());
  std::sort(stored.begin(), stored.end());
  ASSERT_GE(stored.size(), 5u);
  // As the game leaves them: written long before the program starts.
  for (const fs::path& file : stored) {
    if (fs::is_regular_file(file)) fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
  }
  {
    // Another profile's run, with nothing yet ending it.
    std::string unfinished = testing::ReadFile(more_[1]);
    for (auto [from, to] : {std::pair{"\"win\": true", "\"win\": false"},
                            {"\"was_abandoned\": true", "\"was_abandoned\": false"}}) {
      if (size_t at = unfinished.find(from); at != std::string::npos) {
        unfinished.replace(at, std::string_view(from).size(), to);
      }
    }
    for (std::string_view field : {"\"killed_by_encounter\": \"", "\"killed_by_event\": \""}) {
      const size_t at = unfinished.find(field) + field.size();
      unfinished.erase(at, unfinished.find('"', at) - at);
    }
    std::ofstream(History() / "unfinished.run", std::ios::binary) << unfinished;
  }
  const std::string live = (home_.path() / "live.sqlite3").string();
  Process p(kRunsift, Args(live), env());
  ASSERT_TRUE(p.WaitForOutput("indexed all runs")) << p.err();
  ASSERT_EQ(Runs(live), 21);
  const std::string unfinished = "SELECT count(*) FROM RunStat WHERE InProgress <> 0";
  ASSERT_EQ(CountIn(live, unfinished), 1);
  // The file's bytes with another seed, and the seed.
  auto reseeded = [](const fs::path& file) {
    std::string bytes = testing::ReadFile(file);
    const size_t at = bytes.find("\"seed\": \"") + 9;
    bytes[at] = bytes[at] == 'Z' ? 'Y' : 'Z';
    return std::pair{bytes, bytes.substr(at, bytes.find('"', at) - at)};
  };
  auto rewrite = [](const fs::path& file, const std::string& bytes, fs::file_time_type modified) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    fs::last_write_time(file, modified);
  };
  auto seeded = [&live](const std::string& seed) {
    return CountIn(live, "SELECT count(*) FROM RunEnd WHERE Seed = '" + seed + "'");
  };

  struct Case {
    const char* what;
    fs::path file;
    bool same_size;
    std::chrono::seconds moved;  // how far its modification moves
    bool read;
  } cases[] = {
      {"as many bytes, the modification kept", stored[0], true, 0s, false},
      {"as many bytes, the modification moved", stored[1], true, 1s, true},
      {"other bytes, the modification kept", stored[2], false, 0s, true},
  };
  std::vector<std::string> seeds;
  for (const Case& c : cases) {
    const auto modified = fs::last_write_time(c.file);
    auto [bytes, seed] = reseeded(c.file);
    if (!c.same_size) bytes += "\n";
    rewrite(c.file, bytes, modified + c.moved);
    seeds.push_back(seed);
  }
  // Changed now; after a pass changed again, listed at the same time.
  const fs::path fresh = stored[4];
  const auto fresh_modified = fs::file_time_type::clock::now();
  auto [first_change, first_seed] = reseeded(fresh);
  rewrite(fresh, first_change, fresh_modified);
  // Removed; after a pass another file, listed as it was, is renamed into
  // its place.
  const fs::path gone = stored[3];
  const auto gone_modified = fs::last_write_time(gone);
  auto [renamed, renamed_seed] = reseeded(gone);
  fs::remove(gone);
  ASSERT_TRUE(WaitForRuns(live, 24)) << p.err();
  auto [second_change, second_seed] = reseeded(fresh);
  rewrite(fresh, second_change, fresh_modified);
  const fs::path partial = home_.path() / "profile/saves/partial.tmp";
  rewrite(partial, renamed, gone_modified);
  fs::rename(partial, gone);
  ASSERT_TRUE(WaitForRuns(live, 26)) << p.err();
  // One pass more, which reads the added file and the unfinished run's.
  fs::copy_file(more_[0], History() / NameOf(more_[0]));
  ASSERT_TRUE(WaitForRuns(live, 27)) << p.err();
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0) << p.err();

  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seeded(seeds[i]), cases[i].read ? 1 : 0) << cases[i].what;
  }
  EXPECT_EQ(seeded(renamed_seed), 1) << "renamed into a removed file's place";
  EXPECT_EQ(seeded(first_seed), 1) << "changed just before the read";
  EXPECT_EQ(seeded(second_seed), 1) << "changed again, listed at the same time";
  EXPECT_EQ(Runs(live), 27);
  EXPECT_EQ(CountIn(live, unfinished), 1);
}

}  // namespace
}  // namespace runsift
