// One owner per database, and the stops of a real process: two copies at
// once, a database another program holds, a last commit on a full disk, and
// what stays beside the database after an orderly stop.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testutil.hpp"
#include "web/http.hpp"

namespace runsift {
namespace {

namespace fs = std::filesystem;
using testing::kRunsift;
using testing::kTools;
using testing::Process;
using testing::Regex;
using testing::RunProgram;
using testing::TempDir;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int64_t CountRuns(const fs::path& db_path) {
  return testing::CountIn(db_path, "SELECT count(*) FROM RunStat");
}

class OwnerProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    profile_home_ = new TempDir();
    auto gen = RunProgram(kTools + "genprofile",
                          {"--out", Profile().string(), "--runs", std::to_string(kRuns)});
    ASSERT_EQ(gen.status, 0) << gen.err;
  }
  static void TearDownTestSuite() {
    delete profile_home_;
    profile_home_ = nullptr;
  }
  static fs::path Profile() { return profile_home_->path() / "profile"; }

  void SetUp() override {
    fs::create_directories(db_dir());
    // A browser launcher that opens nothing and ends at once.
    fs::path stub = home_.Write("bin/xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(stub, fs::perms::owner_all);
  }

  fs::path db_dir() const { return home_.path() / "data"; }
  fs::path db() const { return db_dir() / "db.sqlite3"; }

  std::unique_ptr<Process> Start(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--database", db().string(), "--profile", Profile().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(
        kRunsift, args,
        std::map<std::string, std::string>{{"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                           {"PATH", (home_.path() / "bin").string()}});
  }

  std::vector<std::string> DbFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(db_dir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr int kRuns = 1500;
  static TempDir* profile_home_;
  TempDir home_;
};

TempDir* OwnerProcessTest::profile_home_ = nullptr;

// Two copies started at the same instant: one indexes, the other ends at
// once naming the owner, and no run is stored twice.
TEST_F(OwnerProcessTest, TwoCopiesAtOnceStoreEveryRunOnce) {
  for (const char* reindex : {"--reindex=false", "--reindex=true"}) {
    SCOPED_TRACE(reindex);
    fs::remove_all(db_dir());
    fs::create_directories(db_dir());
    auto a = Start({"--headless", reindex});
    auto b = Start({"--headless", reindex});
    // Whichever lost ends by itself; the other indexes.
    Process* loser = nullptr;
    Process* owner = nullptr;
    for (int i = 0; i < 1500 && loser == nullptr; ++i) {
      for (auto [p, other] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
        if (p->err().find("is in use by another copy") != std::string::npos) {
          loser = p;
          owner = other;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(loser, nullptr) << a->err() << b->err();
    EXPECT_EQ(loser->Wait(), 1);
    EXPECT_NE(loser->err().find("database " + db().string() +
                                " is in use by another copy of runsift (process " +
                                std::to_string(owner->pid()) + ")\n"),
              std::string::npos)
        << loser->err();
    EXPECT_EQ(loser->err().find("reindex expected"), std::string::npos) << loser->err();
    ASSERT_TRUE(owner->WaitForOutput("indexed all runs\n", std::chrono::seconds(120)))
        << owner->err();
    owner->Signal(SIGINT);
    EXPECT_EQ(owner->Wait(), 0) << owner->err();
    EXPECT_EQ(CountRuns(db()), kRuns);
  }
}

// After an orderly stop, at any moment and whether or not the dashboard has
// read, only the database file stays, and every run reported is in it.
TEST_F(OwnerProcessTest, OnlyTheDatabaseFileStaysAfterAnOrderlyStop) {
  struct Case {
    const char* name;
    bool headless;
    bool mid_scan;
  } cases[] = {
      {"headless, scan done", true, false},
      {"headless, mid-scan", true, true},
      {"dashboard read, scan done", false, false},
      {"dashboard read, mid-scan", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_dir());
    fs::create_directories(db_dir());
    auto p =
        Start(c.headless ? std::vector<std::string>{"--headless"} : std::vector<std::string>{});
    if (c.mid_scan) {
      ASSERT_TRUE(p->WaitForOutput("] digested run\n")) << p->err();
    } else {
      ASSERT_TRUE(p->WaitForOutput("indexed all runs\n", std::chrono::seconds(120))) << p->err();
    }
    if (!c.headless) {
      ASSERT_TRUE(p->WaitForThread("ui")) << p->err();
      for (const char* target : {"/api/overview", "/api/cards", "/api/relations"}) {
        auto reply = testing::HttpGet("127.0.0.1", 4213, target, "127.0.0.1:4213");
        ASSERT_TRUE(reply.has_value()) << target;
        EXPECT_EQ(reply->status, 200) << target << reply->body;
      }
    }
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->err();
    EXPECT_EQ(DbFiles(), std::vector<std::string>{"db.sqlite3"});
    EXPECT_EQ(CountRuns(db()), static_cast<int64_t>(Occurrences(p->out(), "] digested run\n")));
  }
}

// A database that another program holds locked: the start says so within a
// second or two, and a stop then ends the wait, and the process, in order.
TEST_F(OwnerProcessTest, ABusyDatabaseIsToldAndAStopEndsTheWait) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(testing::Utf8(db()).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "CREATE TABLE kept (x); BEGIN EXCLUSIVE; INSERT INTO kept VALUES (1);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    auto p = Start({"--headless", "--reindex=false"});
    const std::string told =
        "] database is busy: " + db().string() + " is locked by another program; waiting\n";
    EXPECT_TRUE(p->WaitForOutput(told, std::chrono::seconds(5))) << p->err();
    auto begin = std::chrono::steady_clock::now();
    p->Signal(signal_number);
    EXPECT_EQ(p->Wait(), 0) << p->err();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(Occurrences(p->err(), "\n"), 1u) << p->err();
    EXPECT_FALSE(fs::exists(db().string() + "-lock"));
  }
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

// A disk that fills before the stop: the last commit fails, a fatal line
// names its cause, the status is 1, and every run reported as digested is in
// the file. The database lies on a small tmpfs in a mount namespace of the
// program's own. The program is held still (SIGSTOP) from its first report
// until the disk is full and the stop is sent, so that its scan cannot end
// first, however fast it indexes or however loaded the machine is: the runs
// it holds then meet the full disk.
TEST_F(OwnerProcessTest, ALastCommitOnAFullDiskIsFatalAndLosesNoReportedRun) {
#if defined(_WIN32)
  GTEST_SKIP() << "a small disk is made with a Linux mount namespace";
#else
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
      RunProgram("/usr/bin/unshare", {"--mount", "true"}).status != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here to mount a small tmpfs";
  }
  fs::path shown = home_.path() / "shown";  // the program's database, copied at its end
  fs::create_directories(shown);
  const std::string script =
      "mount -t tmpfs -o size=48m tmpfs \"$1\" || exit 99\n"
      "\"$2\" --headless --database \"$1/db.sqlite3\" --profile \"$3\" &\n"
      "echo $! > \"$4/pid\"\n"
      "wait $!\n"
      "status=$?\n"
      "cp \"$1\"/db.sqlite3* \"$4/\"\n"
      "exit $status\n";
  Process sh("/usr/bin/unshare",
             {"--mount", "--propagation", "private", "sh", "-c", script, "sh", db_dir().string(),
              kRunsift, Profile().string(), shown.string()},
             {{"XDG_CACHE_HOME", (home_.path() / "cache").string()}});
  ASSERT_TRUE(sh.WaitForOutput("] digested run\n")) << sh.err();
  int pid = std::stoi(testing::ReadFile(shown / "pid"));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Fill the program's tmpfs (seen through its root), then stop it.
  fs::path filler =
      fs::path("/proc") / std::to_string(pid) / "root" / db_dir().relative_path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    std::string block(1 << 16, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // SIGTERM: the shell started the program in the background, with SIGINT
  // ignored. It waits while the program is held, and arrives as it goes on.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(sh.Wait(), 1) << sh.err();
  std::string err = sh.err();
  EXPECT_TRUE(Regex(R"(\] during commit: database or disk is full\n)").Search(err)) << err;
  EXPECT_EQ(CountRuns(shown / "db.sqlite3"),
            static_cast<int64_t>(Occurrences(sh.out(), "] digested run\n")))
      << err;
#endif
}

}  // namespace
}  // namespace runsift
