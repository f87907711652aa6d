// The scanner's memory as a real process sees it: one outsized run file must
// not keep its buffers for the rest of the process.
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model/run.hpp"
#include "testutil.hpp"

namespace runsift::ingest {
namespace {

namespace fs = std::filesystem;
using testing::kRunsift;
using testing::kTools;
using testing::Process;
using testing::RunProgram;
using testing::TempDir;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
int64_t StatusKiB(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

constexpr int64_t kMiB = 1024;  // in KiB

TEST(ScannerMemoryTest, AnOutsizedRunFileGivesItsMemoryBack) {
#if defined(_WIN32)
  GTEST_SKIP() << "the program's memory is read from /proc: Linux";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime keeps freed memory (quarantine, shadow), so the "
                  "resident size says nothing about the program's own";
#endif
  TempDir home;
  fs::path profile = home.path() / "profile";
  // Eight times the size a worker may keep, so that a kept buffer, parser or
  // run shows plainly above the bound.
  constexpr int64_t kBigMiB = 64;
  static_assert(kBigMiB << 20 == 8 * int64_t{model::kRetainedBytes});
  auto gen = RunProgram(kTools + "genprofile", {"--out", profile.string(), "--runs", "20",
                                                "--big-mib", std::to_string(kBigMiB)});
  ASSERT_EQ(gen.status, 0) << gen.err;

  Process p(kRunsift,
            {"--headless", "--database", (home.path() / "db.sqlite3").string(), "--profile",
             profile.string()},
            {{"XDG_CACHE_HOME", (home.path() / "cache").string()}});
  ASSERT_TRUE(p.WaitForOutput("indexed all runs\n", std::chrono::minutes(3))) << p.err();
  const int64_t peak = StatusKiB(p.pid(), "VmHWM");
  const int64_t idle = StatusKiB(p.pid(), "VmRSS");
  ASSERT_TRUE(p.WaitForStopHandler());
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_EQ(p.out().find("skipping"), std::string::npos) << p.out();

  // The big file was read whole and decoded (its bytes, their padded copy
  // and the parser's tape at once)...
  EXPECT_GT(peak, 2 * kBigMiB * kMiB) << "peak " << peak << " KiB";
  // ...and once the scan is done the process holds little more than after a
  // profile of usual runs: its own state and the database's page cache
  // (under 40 MiB; it held about 175 MiB when workers kept their buffers).
  EXPECT_LT(idle, kBigMiB * kMiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

}  // namespace
}  // namespace runsift::ingest
