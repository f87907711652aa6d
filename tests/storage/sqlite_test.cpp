// The connection layer over the engine: the files it creates.
#include "storage/sqlite.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "testutil.hpp"

namespace runsift::storage::sqlite {
namespace {

#if !defined(_WIN32)
mode_t Mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}
#endif

// The engine's options are set before anything else of the process uses it
// (these tests come first in their process): accepted, with their effect
// seen, the engine then counting no memory; a second call changes nothing.
TEST(EngineTest, OptionsSetBeforeAnyUseAreTakenAndCountNoMemory) {
  if (sqlite3_memory_highwater(0) > 0) GTEST_SKIP() << "an earlier test here used the engine";
  ASSERT_EQ(ConfigureEngine().message(), "");
  EXPECT_EQ(ConfigureEngine().message(), "");
  testing::TempDir dir;
  auto [conn, err] = Connection::Open((dir.path() / "counted.sqlite3").string());
  ASSERT_EQ(err.message(), "");
  ASSERT_EQ(conn->Exec("CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(100000));").message(),
            "");
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

// Options set after the engine's first use are refused, and the refusal is
// told, not lost: the engine goes on counting its memory.
TEST(EngineTest, OptionsSetAfterAFirstUseAreRefused) {
  testing::TempDir dir;
  auto [conn, err] = Connection::Open((dir.path() / "first.sqlite3").string());
  ASSERT_EQ(err.message(), "");
  if (sqlite3_memory_used() == 0) GTEST_SKIP() << "an earlier test here set the options";
  EXPECT_EQ(ConfigureEngine().message(),
            "the database engine was in use before its options were set (bad parameter or other "
            "API misuse)");
  EXPECT_GT(sqlite3_memory_used(), 0);
}

// The engine pauses for as long as it asks: a reader that retries while a
// checkpoint holds the log waits microseconds, not a whole second (as an
// engine built without usleep would).
TEST(EngineTest, SleepsShorterThanASecond) { EXPECT_EQ(sqlite3_sleep(1), 1); }

// The database and its -wal and -shm files hold the player's runs: only
// their owner may read them, whatever the umask lets others read.
TEST(ConnectionTest, CreatesTheDatabaseAndItsLogFilesForTheOwnerAlone) {
#if defined(_WIN32)
  GTEST_SKIP() << "permission bits are POSIX's; on Windows a new file takes the folder's access";
#else
  testing::TempDir dir;
  mode_t old_mask = ::umask(022);
  struct Case {
    std::string name;
  } cases[] = {{(dir.path() / "plain.sqlite3").string()},
               {"file:" + (dir.path() / "uri.sqlite3").string() + "?cache=private"}};
  for (const Case& c : cases) {
    auto [conn, err] = Connection::Open(c.name);
    ASSERT_EQ(err.message(), "") << c.name;
    ASSERT_EQ(conn->Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);").message(), "");
    std::string file =
        c.name.starts_with("file:") ? c.name.substr(5, c.name.find('?') - 5) : c.name;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(Mode(file + suffix), 0600u) << file << suffix;
    }
    EXPECT_EQ(conn->Close().message(), "");
  }
  // A file that holds data keeps the mode its owner gave it.
  std::string kept = (dir.path() / "plain.sqlite3").string();
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  auto [again, err] = Connection::Open(kept);
  ASSERT_EQ(err.message(), "");
  EXPECT_EQ(Mode(kept), 0640u);
  ::umask(old_mask);
#endif
}

// A text without a statement is told apart by its code, whatever its message;
// the rest of the text comes back for the caller to look at.
TEST(StatementTest, TextWithoutAStatementHasItsOwnCode) {
  testing::TempDir dir;
  auto [conn, err] = Connection::Open((dir.path() / "db.sqlite3").string());
  ASSERT_EQ(err.message(), "");
  struct Case {
    std::string sql;
    ErrorCode want;
    std::string rest;
  } cases[] = {
      {"", ErrorCode::kEmptyStatement, ""},
      {"  -- nothing here\n", ErrorCode::kEmptyStatement, ""},
      {"; ;", ErrorCode::kEmptyStatement, ""},
      {"select 1; ", ErrorCode::kNone, " "},
      {"selec 1", ErrorCode::kOther, ""},
  };
  for (const Case& c : cases) {
    std::string_view rest;
    auto [stmt, prepare_err] = Statement::Prepare(conn->handle(), c.sql, &rest);
    EXPECT_EQ(prepare_err.code(), c.want) << c.sql << ": " << prepare_err.message();
    if (c.want == ErrorCode::kEmptyStatement) {
      EXPECT_EQ(prepare_err.message(), "empty statement") << c.sql;
      EXPECT_EQ(rest, c.rest) << c.sql;
    }
  }
}

}  // namespace
}  // namespace runsift::storage::sqlite
