// The program as a real process: exit statuses of help, bad options, fatal
// starts and orderly stops, from the first moment on.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/owner_lock.hpp"
#include "testutil.hpp"

namespace runsift {
namespace {

using testing::CountIn;
using testing::kRunsift;
using testing::kTools;
using testing::Process;
using testing::Regex;
using testing::RunProgram;
using testing::TempDir;

class AppTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"XDG_CACHE_HOME", (home_.path() / "cache").string()}};
  }
  std::string database() const { return (home_.path() / "db.sqlite3").string(); }

  TempDir home_;
};

TEST_F(AppTest, HelpPrintsTheListingAndEndsWithZero) {
  auto result = RunProgram(kRunsift, {"--help"}, env());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Usage of " + kRunsift + ":\n")) << result.err;
  EXPECT_NE(result.err.find("  -r, --reindex           reindex all runs (default true)\n"),
            std::string::npos);
}

TEST_F(AppTest, BadOptionEndsWithTwoBeforeAnyWork) {
  auto result = RunProgram(kRunsift, {"--database", database(), "--HELP"}, env());
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.err.ends_with("unknown flag: --HELP\n")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(database()));
}

// What the user can mend ends the start with its line alone and status 1:
// the trace that follows a fault of the program would tell them nothing.
TEST_F(AppTest, UserErrorsEndWithTheirLineAloneAndOne) {
  auto no_folder = (home_.path() / "no" / "such" / "db.sqlite3").string();
  auto no_profile = (home_.path() / "no-profile").string();
  auto held = platform::TakeOwnerLock(database() + "-lock");
  ASSERT_TRUE(held.lock) << held.err.message();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--database", no_folder}, "unable to open database file"},
      {{"--database", database(), "--profile", no_profile}, no_profile},
      {{"--database", database()},
       "database " + database() + " is in use by another copy of runsift (process " +
           std::to_string(platform::ProcessId()) + ")"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = RunProgram(kRunsift, args, env(), home_.path());
    EXPECT_EQ(result.status, 1) << c.says;
    // Log lines only, the last one saying what is wrong.
    EXPECT_TRUE(Regex(R"((\[\d\d:\d\d:\d\d\] [^\n]*\n)+)").Matches(result.err)) << result.err;
    auto last = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    EXPECT_NE(last.find(c.says), std::string::npos) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "no"));
}

TEST_F(AppTest, InterruptAndTerminateStopWithZero) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    Process p(kRunsift, {"--headless", "--database", database()}, env(), home_.path());
    // The stop signals are taken once the signal thread runs.
    ASSERT_TRUE(p.WaitForStopHandler()) << p.err();
    p.Signal(signal_number);
    EXPECT_EQ(p.Wait(), 0) << "signal " << signal_number << "\n" << p.err();
  }
}

#if !defined(_WIN32)
// A stop that arrives while the shared libraries are set up, before any
// initialiser of the program has run, is orderly too: the signals are held
// from before the first initialiser, and the signal thread takes the one
// that waits. While the command line is read, --help and a bad option end
// as they always do. The stop comes from a preloaded library, at a known
// moment rather than after a guessed delay.
TEST_F(AppTest, AStopBeforeTheFirstInitialiserIsOrderly) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--headless", "--database", database()}, 0},
      {{"--help"}, 0},
      {{"--database", database(), "--HELP"}, 2},
  };
  std::map<std::string, std::string> with = env();
  with["LD_PRELOAD"] = testing::kHelpers + "libstop_on_load.so";
  // The address sanitizer's runtime wants to be loaded first; the library
  // is not instrumented and may come before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  with["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  for (const char* signal_name : {"INT", "TERM"}) {
    with["RUNSIFT_STOP_ON_LOAD"] = signal_name;
    for (const Case& c : cases) {
      auto result = RunProgram(kRunsift, c.args, with, home_.path());
      EXPECT_EQ(result.status, c.status) << "SIG" << signal_name << ", " << c.args.back() << "\n"
                                         << result.err;
    }
  }
}

// A job that a shell starts in the background comes in with SIGINT ignored,
// so that the terminal's Ctrl+C leaves it alone: it stays ignored, and
// SIGTERM still stops the job in order.
TEST_F(AppTest, AnInterruptIgnoredFromTheStartStaysIgnored) {
  Process p(
      "/bin/sh",
      {"-c", R"(trap '' INT; exec "$0" "$@")", kRunsift, "--headless", "--database", database()},
      env(), home_.path());
  ASSERT_TRUE(p.WaitForStopHandler()) << p.err();
  p.Signal(SIGINT);
  // Far longer than an orderly stop takes here.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string stat = testing::ReadFile("/proc/" + std::to_string(p.pid()) + "/stat");
  ASSERT_NE(stat.rfind(") "), std::string::npos) << stat;
  EXPECT_NE(stat[stat.rfind(") ") + 2], 'Z') << "SIGINT ended the job\n" << p.err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
}
#endif

// A stop in the middle of a scan closes the profile folder under the
// workers; the files it keeps from them are neither warned about nor
// counted as skipped, and only whole runs stay stored.
TEST_F(AppTest, StopDuringTheScanIsQuiet) {
  constexpr int kRuns = 4000;
  auto profile = home_.path() / "profile";
  auto gen = RunProgram(kTools + "genprofile",
                        {"--out", profile.string(), "--runs", std::to_string(kRuns)});
  ASSERT_EQ(gen.status, 0) << gen.err;
  for (int signal_number : {SIGINT, SIGTERM}) {
    Process p(kRunsift, {"--headless", "--database", database(), "--profile", profile.string()},
              env());
    ASSERT_TRUE(p.WaitForStopHandler()) << p.err();
    ASSERT_TRUE(p.WaitForOutput("digested run")) << p.err();
    p.Signal(signal_number);
    ASSERT_EQ(p.Wait(), 0) << p.err();
    EXPECT_TRUE(Regex(R"(\[..:..:..\] reindex expected, removing database\n)").Matches(p.err()))
        << "signal " << signal_number << ":\n"
        << p.err().substr(0, 2000);
    const int64_t stored = CountIn(database(), "SELECT count(*) FROM RunStat");
    EXPECT_GT(stored, 0);
    EXPECT_LT(stored, kRuns) << "the scan ended before the stop; the test needs more runs";
    EXPECT_EQ(CountIn(database(),
                      "SELECT count(DISTINCT RunId) FROM CardChoice WHERE RunId NOT IN "
                      "(SELECT RunId FROM RunStat)"),
              0);
  }
}

}  // namespace
}  // namespace runsift
