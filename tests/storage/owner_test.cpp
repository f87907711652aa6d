// The database file's owner and the names that lead to it: the lock beside
// the file, a "file:" name, a database that another connection holds.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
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
