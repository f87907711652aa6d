// The scanner as a real process over small hand-made profiles: which files
// are read, which draw warnings, and what ends up stored.
#include <signal.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/run.hpp"
#include "testutil.hpp"

namespace runsift::ingest {
namespace {

namespace fs = std::filesystem;
using testing::kRunsift;
using testing::Process;
using testing::Regex;
using testing::TempDir;

TEST(ExtensionTest, TakesTheLastDotOfTheLastName) {
  const std::pair<const char*, const char*> cases[] = {
      {"saves/history/x.run", ".run"},
      {"a.run.backup", ".backup"},
      {"saves/history/readme", ""},
      {"old.run/readme", ""},
      {"dir\\file.txt", ".txt"},
      {"a.b\\c", ""},
      {"a.", "."},
  };
  for (auto [path, want] : cases) EXPECT_EQ(Extension(path), want) << path;
}

// A small valid run; `salt` makes its bytes (and so its identity) unique,
// and names its seed unless `seed` does.
std::string RunFile(int salt, bool win = true, std::string_view killed = "", int seed = -1) {
  return fmt::format(
      R"({{"acts":["ACT.MIRE","ACT.BELFRY"],"build_id":"v1.{}","seed":"S{}","win":{},)"
      R"("killed_by_encounter":"{}","start_time":1700000000,)"
      R"("players":[{{"id":1,"character":"CHARACTER.WARDEN"}}],)"
      R"("map_point_history":[[{{"map_point_type":"ancient","player_stats":[{{"player_id":1,)"
      R"("ancient_choice":[{{"TextKey":"OPT.A","title":{{"table":"T"}},"was_chosen":true}},)"
      R"({{"TextKey":"OPT.B","was_chosen":false}}]}}]}},)"
      R"({{"map_point_type":"monster","player_stats":[{{"player_id":1,"card_choices":[)"
      R"({{"card":{{"id":"CARD.X"}},"was_picked":true}},{{"card":{{"id":"CARD.Y"}}}}]}}]}}]]}})",
      salt % 2, seed < 0 ? salt : seed, win ? "true" : "false", killed);
}

class ScannerTest : public ::testing::Test {
 protected:
  // Runs the program over the profile until the scan is done, then stops it.
  testing::Finished Index(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--headless", "--database", db_.string(), "--profile",
                                     profile_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Process p(kRunsift, args, {{"XDG_CACHE_HOME", (home_.path() / "cache").string()}});
    EXPECT_TRUE(p.WaitForOutput("indexed all runs\n")) << p.err();
    EXPECT_TRUE(p.WaitForStopHandler());
    p.Signal(SIGINT);
    int status = p.Wait();
    return {status, p.out(), p.err()};
  }

  int64_t Count(const std::string& sql) const { return testing::CountIn(db_, sql); }

  void Write(const std::string& relative, const std::string& content) {
    home_.Write("profile/saves/history/" + relative, content);
  }

  static size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir home_;
  fs::path profile_ = home_.path() / "profile";
  fs::path db_ = home_.path() / "db.sqlite3";
};

TEST_F(ScannerTest, ReadsRunFilesAtAnyDepthAndWarnsOfOthersInWalkOrder) {
  Write("b.run", RunFile(1));
  Write("a.run", RunFile(2));
  Write("2024/x.run", RunFile(3));
  Write("old.run/c.run", RunFile(4));
  for (auto name : {"notes.txt", "a.RUN", "readme", "a.backup", "a.run.backup"}) Write(name, "x");
  TempDir outside;
  outside.Write("secret.run", RunFile(5));
  if (!testing::MakeLink(outside.path(), profile_ / "saves/history/linked")) {
    GTEST_SKIP() << testing::kNoLinks;
  }

  auto result = Index();
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> warned;
  for (const auto& m :
       Regex(R"(\] skipping file with unexpected file extension: (\S+)\n)").FindAll(result.err)) {
    warned.push_back(*m[1]);
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"saves/history/a.RUN", "saves/history/linked",
                                              "saves/history/notes.txt", "saves/history/readme"}));
  EXPECT_EQ(Occurrences(result.out, "] digested run\n"), 4u);
  EXPECT_EQ(Count("SELECT count(*) FROM RunStat"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM CardChoice"), 8);
  EXPECT_EQ(Count("SELECT count(*) FROM AncientChoice"), 8);
  EXPECT_EQ(Count("SELECT count(*) FROM Act"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM GameVersion"), 2);
}

// Links that stay inside the profile are followed, on the way to the history
// and to a run file; one that leads outside is refused for that file alone.
TEST_F(ScannerTest, LinksInsideTheProfileAreFollowedAndOnesLeadingOutAreNamed) {
  home_.Write("profile/data/saves/history/a.run", RunFile(1));
  home_.Write("profile/keep/b.json", RunFile(2));
  TempDir outside;
  outside.Write("secret.run", RunFile(3));
  if (!testing::MakeLink("data/saves", profile_ / "saves")) GTEST_SKIP() << testing::kNoLinks;
  fs::create_symlink("../../../keep/b.json", profile_ / "data/saves/history/b.run");
  fs::create_symlink(outside.path() / "secret.run", profile_ / "data/saves/history/c.run");

  auto result = Index();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(Regex(R"(\[..:..:..\] reindex expected, removing database\n)"
                    R"(\[..:..:..\] open saves/history/c.run: path leaves the folder\n)"
                    R"(\[..:..:..\] indexed all runs\n)")
                  .Matches(result.err))
      << result.err;
  EXPECT_EQ(Occurrences(result.out, "] digested run\n"), 2u);
  EXPECT_EQ(Count("SELECT count(*) FROM RunStat"), 2);
}

TEST_F(ScannerTest, MissingHistoryIsEmpty) {
  fs::create_directories(profile_ / "saves");
  auto result = Index();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(
      Regex(R"(\[..:..:..\] reindex expected, removing database\n\[..:..:..\] indexed all runs\n)")
          .Matches(result.err))
      << result.err;
}

TEST_F(ScannerTest, HistoryThatIsAFileDrawsAWarning) {
  home_.Write("profile/saves/history", "not a folder");
  auto result = Index();
  EXPECT_NE(result.err.find("skipping file with unexpected file extension: saves/history\n"),
            std::string::npos)
      << result.err;
}

TEST_F(ScannerTest, BadFilesAreNamedAndSkippedAndCopiesStoredOnce) {
  Write("a.run", RunFile(1));
  Write("copy.run", RunFile(1));
  Write("broken.run", R"({"acts": [)");
  Write("typed.run", R"({"ascension": "high"})");
  Write("z.run", RunFile(2));
  auto result = Index();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("saves/history/broken.run: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("saves/history/typed.run: "), std::string::npos) << result.err;
  EXPECT_EQ(Occurrences(result.out, "] digested run\n"), 3u);
  EXPECT_EQ(Count("SELECT count(*) FROM RunStat"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM CardChoice"), 4);
}

TEST_F(ScannerTest, KeptDatabaseIndexesOnlyNewRunsAndReplacesUnfinishedOnes) {
  Write("done.run", RunFile(1));
  Write("lost.run", RunFile(2, false, "ENCOUNTER.BRUTE"));
  Write("ongoing.run", RunFile(3, false));
  Write("paused.run", RunFile(6, false));
  Write("gone.run", RunFile(8, false));
  auto first = Index();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Count("SELECT count(*) FROM RunStat WHERE InProgress = 1"), 3);

  Write("new.run", RunFile(4));
  // The game went on with the run and won it: new bytes, the same seed and
  // start. Its new version takes the old one's place in the commit that
  // stores it.
  Write("ongoing.run", RunFile(5, true, "", 3));
  fs::remove(profile_ / "saves/history/gone.run");
  auto second = Index({"--reindex=false"});
  EXPECT_EQ(second.status, 0) << second.err;
  // The new run, the one that went on, and the unchanged unfinished one;
  // finished runs are passed over.
  EXPECT_EQ(Occurrences(second.out, "] digested run\n"), 3u) << second.out;
  // The old state of the run that went on is gone, as is the unfinished run
  // whose file went; nothing counts twice.
  EXPECT_EQ(Count("SELECT count(*) FROM RunStat"), 5);
  EXPECT_EQ(Count("SELECT count(*) FROM RunEnd WHERE Seed IN ('S3', 'S5', 'S8')"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM RunStat WHERE InProgress = 1"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM CardChoice"), 10);
  EXPECT_EQ(Count("SELECT count(*) FROM AncientChoice"), 10);
  EXPECT_EQ(Count("SELECT count(*) FROM Act"), 2);
}

// A file name cannot forge a log line or reach the terminal as a command:
// its control characters are written quoted.
TEST_F(ScannerTest, ControlCharactersInNamesAreQuotedInLogLines) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows file names cannot hold control characters";
#endif
  Write("evil\n[06:00:00] indexed all runs\nx.run", "not a run");
  Write("red\x1b[31m.txt", "x");
  Write("caf\xc3\xa9.txt", "x");
  auto result = Index();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("saves/history/evil\\n[06:00:00] indexed all runs\\nx.run: "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("extension: saves/history/red\\x1b[31m.txt\n"), std::string::npos)
      << result.err;
  // Printable text of other scripts is kept as it is.
  EXPECT_NE(result.err.find("extension: saves/history/caf\xc3\xa9.txt\n"), std::string::npos)
      << result.err;
  // Every line of the log is one of the program's: only one says the scan is done.
  EXPECT_EQ(Occurrences(result.err, "indexed all runs\n"), 1u) << result.err;
  std::istringstream lines(result.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(Regex(R"(^\[\d\d:\d\d:\d\d\] )").FoundIn(line)) << line;
  }
}

// A folder of the history that cannot be listed is named in a warning. The
// program runs as an unprivileged user, for whom permissions hold.
TEST_F(ScannerTest, FolderThatCannotBeListedIsNamed) {
#if defined(_WIN32)
  GTEST_SKIP() << "a folder is locked by permission bits, which Windows lacks";
#else
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running as root without setpriv: permissions would not hold";
  }
#endif
  Write("a.run", RunFile(1));
  Write("locked/b.run", RunFile(2));
  Write("open/c.run", RunFile(3));
  fs::permissions(profile_ / "saves/history/locked", fs::perms::none);
  std::vector<std::string> command = {"--headless", "--database", db_.string(), "--profile",
                                      profile_.string()};
  std::string program = kRunsift;
#if !defined(_WIN32)
  if (geteuid() == 0) {
    fs::permissions(home_.path(), fs::perms::all);
    command.insert(command.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", kRunsift});
    program = "/usr/bin/setpriv";
  }
#endif
  Process p(program, command, {{"XDG_CACHE_HOME", (home_.path() / "cache").string()}});
  ASSERT_TRUE(p.WaitForOutput("indexed all runs\n")) << p.err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_NE(p.err().find("] skipping folder that cannot be listed: list saves/history/locked: "
                         "permission denied\n"),
            std::string::npos)
      << p.err();
  EXPECT_EQ(Occurrences(p.out(), "] digested run\n"), 2u) << p.out();
}

// The profile folder is checked before the storage start removes anything.
TEST_F(ScannerTest, MissingProfileIsFatalBeforeTheDatabaseIsTouched) {
  testing::TempDir kept;
  kept.Write("db.sqlite3", "an old database");
  const fs::path db = kept.path() / "db.sqlite3";
  auto result = testing::RunProgram(
      kRunsift,
      {"--headless", "--database", db.string(), "--profile", (home_.path() / "nowhere").string()},
      {{"XDG_CACHE_HOME", (home_.path() / "cache").string()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("nowhere"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("reindex expected"), std::string::npos) << result.err;
  EXPECT_EQ(testing::ReadFile(db), "an old database");
  EXPECT_EQ(std::distance(fs::directory_iterator(kept.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace runsift::ingest
