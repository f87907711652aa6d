// The database file's owner and the names that lead to it: the lock beside
// the file, a "file:" name, a database that another connection holds.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/owner_lock.hpp"
#include "storage/paths.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "testutil.hpp"

namespace runsift::storage {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Db = PathText(dir_.path() / "db.sqlite3");
    Cache.clear();
    CacheErr = {};
    Reset = true;
  }
  void TearDown() override {
    Close();
    sqlite::SetBusyTimeout(std::chrono::minutes(1));
  }

  // The names in the database's folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  int64_t Runs() {
    auto [rows, err] = Query("select count(*) from RunStat");
    EXPECT_EQ(err.message(), "");
    return rows.empty() ? -1 : std::get<int64_t>(rows[0][0]);
  }

  void StoreOneRun() {
    stats::RunStat run{"r1",  {1779473216, 7200}, 10, "v0.99", true, 48, false,
                       false, "CHARACTER.WARDEN"};
    ASSERT_EQ(SaveNow(std::vector<stats::Row>{run}).message(), "");
  }

  testing::TempDir dir_;
};

TEST_F(OwnerTest, TheLockFileLivesFromStartToClose) {
  ASSERT_EQ(Init(stats::Types).message(), "");
  EXPECT_TRUE(fs::exists(Db + "-lock"));
  EXPECT_EQ(testing::ReadFile(Db + "-lock"), std::to_string(getpid()));
  StoreOneRun();
  EXPECT_EQ(CloseAndReport().message(), "");
  // The last connection took the log away, and the lock file went.
  EXPECT_EQ(Files(), std::vector<std::string>{"db.sqlite3"});
}

TEST_F(OwnerTest, AnotherOwnerIsNamedAndNothingIsTouched) {
  Reset = false;
  ASSERT_EQ(Init(stats::Types).message(), "");
  StoreOneRun();
  Close();
#if defined(_WIN32)
  GTEST_SKIP() << "the other owner is made with flock, the POSIX lock; on Windows the "
                  "refusal of a second copy is tested with a second program";
#else
  // Another process's lock: a descriptor of its own, holding the lock and
  // its owner's id.
  int fd = open((Db + "-lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(write(fd, "4242", 4), 4);
  for (bool reindex : {true, false}) {
    Reset = reindex;
    EXPECT_EQ(Init(stats::Types),
              Error("database " + Db + " is in use by another copy of runsift (process 4242)"));
    EXPECT_EQ(SaveNow({}), ErrClosed);
  }
  close(fd);
  Reset = false;
  ASSERT_EQ(Init(stats::Types).message(), "");
  EXPECT_EQ(Runs(), 1) << "the database was kept";
#endif
}

TEST_F(OwnerTest, ReindexRefusesADatabaseThatAnotherConnectionHasOpen) {
  ASSERT_EQ(Init(stats::Types).message(), "");
  StoreOneRun();
  Close();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "select count(*) from RunStat", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_THAT(Init(stats::Types).message(),
              HasSubstr("database " + Db + " is open in another program: not removing it"));
  sqlite3_close(other);
  EXPECT_FALSE(DatabaseInUse(Db));
  Reset = false;
  ASSERT_EQ(Init(stats::Types).message(), "");
  EXPECT_EQ(Runs(), 1) << "the database was kept";
}

// A start never empties or writes a file that runsift did not make: it ends
// naming the file and why, and the file keeps every byte.
TEST_F(OwnerTest, AFileThatRunsiftDidNotMakeIsLeftAsItIs) {
  auto sqlite_file = [this](const std::string& script) {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(Db.c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  };
  const std::string five_tables =
      "create table Act (x); create table GameVersion (x); create table AncientChoice (x); "
      "create table CardChoice (x); create table RunStat (x);";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"notes", [this] { dir_.Write("db.sqlite3", "shopping: bread; milk\n"); },
       "it is no SQLite database: file is not a database"},
      {"another program's tables",
       [&] {
         sqlite_file("create table accounts (name text); insert into accounts values ('x');");
       },
       "its tables: accounts"},
      {"another program's mark", [&] { sqlite_file("PRAGMA application_id = 42;" + five_tables); },
       "it belongs to the program with application id 0x2a"},
      {"no tables", [&] { sqlite_file("PRAGMA user_version = 3;"); },
       "it holds no tables of runsift"},
  };
  for (const Case& c : cases) {
    fs::remove(Db);
    c.make();
    const std::string before = testing::ReadFile(Db);
    for (bool reindex : {true, false}) {
      Reset = reindex;
      EXPECT_EQ(Init(stats::Types).message(),
                "database " + Db + " was not made by runsift (" + c.why +
                    "): leaving it as it is; name another file with --database")
          << c.name;
      EXPECT_EQ(SaveNow({}), ErrClosed);
      EXPECT_EQ(testing::ReadFile(Db), before) << c.name;
      EXPECT_EQ(Files(), std::vector<std::string>{"db.sqlite3"}) << c.name;
    }
  }
}

// Files runsift may use: an empty one, and one of a version from before the
// mark, which the start marks as runsift's.
TEST_F(OwnerTest, AnEmptyFileAndAnUnmarkedEarlierDatabaseAreUsed) {
  dir_.Write("db.sqlite3", "");
  Reset = false;
  ASSERT_EQ(Init(stats::Types).message(), "");
  StoreOneRun();
  Close();
  ASSERT_EQ(Init(stats::Types).message(), "");
  ASSERT_EQ(Query("PRAGMA application_id = 0").err.message(), "");
  Close();
  ASSERT_EQ(Init(stats::Types).message(), "") << "an unmarked file with the tables of runsift";
  EXPECT_EQ(Runs(), 1);
  auto [mark, err] = Query("PRAGMA application_id");
  ASSERT_EQ(err.message(), "");
  EXPECT_EQ(mark, (Rows{{int64_t{0x52534654}}}));
}

// --reindex empties the file in place: a program that opened it before and
// reads it only afterwards sees the empty database, not the removed one.
TEST_F(OwnerTest, ReindexEmptiesTheFileThatAnotherProgramOpenedButHasNotRead) {
  ASSERT_EQ(Init(stats::Types).message(), "");
  StoreOneRun();
  Close();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(Init(stats::Types).message(), "");
  EXPECT_EQ(Runs(), 0);
  StoreOneRun();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "select RunId from RunStat", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "r1");
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << "one run: the one stored after the start";
  sqlite3_finalize(stmt);
  sqlite3_close(other);
}

// A "file:" name: the file it names is the one removed, locked and used.
TEST_F(OwnerTest, ReindexRemovesTheFileThatAUriNames) {
  const std::string file = PathText(dir_.path() / "uri db.sqlite3");
  const std::string uri = "file:" + PathText(dir_.path()) + "/uri%20db.sqlite3?cache=private";
  EXPECT_EQ(DatabaseFile(uri).value, file);
  EXPECT_EQ(DatabaseFile(":memory:").value, "");
  EXPECT_THAT(DatabaseFile("file://elsewhere/x.db").err.message(), HasSubstr("authority"));

  Db = uri;
  Reset = false;
  ASSERT_EQ(Init(stats::Types).message(), "");
  EXPECT_TRUE(fs::exists(file + "-lock"));
  StoreOneRun();
  Close();
  Reset = true;
  ASSERT_EQ(Init(stats::Types).message(), "");
  EXPECT_EQ(Runs(), 0) << "the old database was removed";
  Close();
  EXPECT_FALSE(fs::exists(file + "-lock"));
}

// A wait for another program's lock ends with the file's name and the cause.
TEST_F(OwnerTest, ADatabaseThatStaysLockedEndsTheStartNamingIt) {
  Reset = false;
  ASSERT_EQ(Init(stats::Types).message(), "");
  Close();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite::SetBusyTimeout(std::chrono::milliseconds(300));
  EXPECT_EQ(Init(stats::Types),
            Error("database " + Db + " stayed locked by another program: database is locked"));
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(fs::exists(Db + "-lock"));
}

}  // namespace
}  // namespace runsift::storage
