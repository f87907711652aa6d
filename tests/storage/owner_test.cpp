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
#include "storage/database_fixture.hpp"
#include "storage/paths.hpp"
#include "storage/sqlite.hpp"
#include "testutil.hpp"

namespace runsift::storage {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class OwnerTest : public DatabaseTest {
 protected:
  void TearDown() override { db_.reset(); }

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
    auto [rows, err] = db_->Query("select count(*) from RunStat");
    EXPECT_EQ(err.message(), "");
    return rows.empty() ? -1 : std::get<int64_t>(rows[0][0]);
  }

  void StoreOneRun() {
    stats::RunStat run{"r1",  {1779473216, 7200}, 10, "v0.99", true, 48, false,
                       false, "CHARACTER.WARDEN"};
    ASSERT_EQ(db_->SaveNow(std::vector<stats::Row>{run}).message(), "");
  }
};

TEST_F(OwnerTest, TheLockFileLivesFromStartToClose) {
  ASSERT_EQ(Open().message(), "");
  EXPECT_TRUE(fs::exists(settings_.db + "-lock"));
  EXPECT_EQ(testing::ReadFile(settings_.db + "-lock"), std::to_string(getpid()));
  StoreOneRun();
  EXPECT_EQ(db_->CloseAndReport().message(), "");
  // The last connection took the log away, and the lock file went.
  EXPECT_EQ(Files(), std::vector<std::string>{"db.sqlite3"});
}

TEST_F(OwnerTest, AnotherOwnerIsNamedAndNothingIsTouched) {
  settings_.reindex = false;
  ASSERT_EQ(Open().message(), "");
  StoreOneRun();
  db_->Close();
#if defined(_WIN32)
  GTEST_SKIP() << "the other owner is made with flock, the POSIX lock; on Windows the "
                  "refusal of a second copy is tested with a second program";
#else
  // Another process's lock: a descriptor of its own, holding the lock and
  // its owner's id.
  int fd = open((settings_.db + "-lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(write(fd, "4242", 4), 4);
  for (bool reindex : {true, false}) {
    settings_.reindex = reindex;
    EXPECT_EQ(Open(), Error("database " + settings_.db +
                            " is in use by another copy of runsift (process 4242)"));
    EXPECT_EQ(db_, nullptr) << "a failed start gives no database";
  }
  close(fd);
  settings_.reindex = false;
  ASSERT_EQ(Open().message(), "");
  EXPECT_EQ(Runs(), 1) << "the database was kept";
#endif
}

TEST_F(OwnerTest, ReindexRefusesADatabaseThatAnotherConnectionHasOpen) {
  ASSERT_EQ(Open().message(), "");
  StoreOneRun();
  db_->Close();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(settings_.db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "select count(*) from RunStat", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_THAT(Open().message(), HasSubstr("database " + settings_.db +
                                          " is open in another program: not removing it"));
  sqlite3_close(other);
  EXPECT_FALSE(DatabaseInUse(settings_.db));
  settings_.reindex = false;
  ASSERT_EQ(Open().message(), "");
  EXPECT_EQ(Runs(), 1) << "the database was kept";
}

// A start never empties or writes a file that runsift did not make: it ends
// naming the file and why, and the file keeps every byte.
TEST_F(OwnerTest, AFileThatRunsiftDidNotMakeIsLeftAsItIs) {
  auto sqlite_file = [this](const std::string& script) {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(settings_.db.c_str(), &other), SQLITE_OK);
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
    fs::remove(settings_.db);
    c.make();
    const std::string before = testing::ReadFile(settings_.db);
    for (bool reindex : {true, false}) {
      settings_.reindex = reindex;
      EXPECT_EQ(Open().message(), "database " + settings_.db + " was not made by runsift (" +
                                      c.why +
                                      "): leaving it as it is; name another file with --database")
          << c.name;
      EXPECT_EQ(db_, nullptr) << "a failed start gives no database";
      EXPECT_EQ(testing::ReadFile(settings_.db), before) << c.name;
      EXPECT_EQ(Files(), std::vector<std::string>{"db.sqlite3"}) << c.name;
    }
  }
}

// Files runsift may use: an empty one, and one of a version from before the
// mark, which the start marks as runsift's.
TEST_F(OwnerTest, AnEmptyFileAndAnUnmarkedEarlierDatabaseAreUsed) {
  dir_.Write("db.sqlite3", "");
  settings_.reindex = false;
  ASSERT_EQ(Open().message(), "");
  StoreOneRun();
  db_->Close();
  ASSERT_EQ(Open().message(), "");
  ASSERT_EQ(db_->Query("PRAGMA application_id = 0").err.message(), "");
  db_->Close();
  ASSERT_EQ(Open().message(), "") << "an unmarked file with the tables of runsift";
  EXPECT_EQ(Runs(), 1);
  auto [mark, err] = db_->Query("PRAGMA application_id");
  ASSERT_EQ(err.message(), "");
  EXPECT_EQ(mark, (Rows{{int64_t{0x52534654}}}));
}

// --reindex empties the file in place: a program that opened it before and
// reads it only afterwards sees the empty database, not the removed one.
TEST_F(OwnerTest, ReindexEmptiesTheFileThatAnotherProgramOpenedButHasNotRead) {
  ASSERT_EQ(Open().message(), "");
  StoreOneRun();
  db_->Close();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(settings_.db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(Open().message(), "");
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

  settings_.db = uri;
  settings_.reindex = false;
  ASSERT_EQ(Open().message(), "");
  EXPECT_TRUE(fs::exists(file + "-lock"));
  StoreOneRun();
  db_->Close();
  settings_.reindex = true;
  ASSERT_EQ(Open().message(), "");
  EXPECT_EQ(Runs(), 0) << "the old database was removed";
  db_->Close();
  EXPECT_FALSE(fs::exists(file + "-lock"));
}

// A wait for another program's lock ends with the file's name and the cause.
TEST_F(OwnerTest, ADatabaseThatStaysLockedEndsTheStartNamingIt) {
  settings_.reindex = false;
  ASSERT_EQ(Open().message(), "");
  db_->Close();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(settings_.db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  settings_.busy_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(Open(), Error("database " + settings_.db +
                          " stayed locked by another program: database is locked"));
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(fs::exists(settings_.db + "-lock"));
}

}  // namespace
}  // namespace runsift::storage
