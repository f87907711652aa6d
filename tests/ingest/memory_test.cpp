// The scanner's memory as a real process sees it: outsized run files are not
// decoded side by side, and none keeps its buffers for the rest of the
// process.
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

TEST(ScannerMemoryTest, OutsizedRunFilesAreDecodedOneAtATimeAndGiveTheirMemoryBack) {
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

  struct Memory {
    int64_t peak, idle;  // KiB
  };
  auto index = [&home, &profile]() -> Memory {
    Process p(kRunsift,
              {"--headless", "--database", (home.path() / "db.sqlite3").string(), "--profile",
               profile.string()},
              {{"XDG_CACHE_HOME", (home.path() / "cache").string()}});
    EXPECT_TRUE(p.WaitForOutput("indexed all runs\n", std::chrono::minutes(3))) << p.err();
    Memory m{StatusKiB(p.pid(), "VmHWM"), StatusKiB(p.pid(), "VmRSS")};
    EXPECT_TRUE(p.WaitForStopHandler());
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << p.err();
    EXPECT_EQ(p.out().find("skipping"), std::string::npos) << p.out();
    return m;
  };
  const Memory one = index();

  // The big file was read whole and decoded (its bytes, their padded copy
  // and the parser's tape at once)...
  EXPECT_GT(one.peak, 2 * kBigMiB * kMiB) << "peak " << one.peak << " KiB";
  // ...and once the scan is done the process holds little more than after a
  // profile of usual runs: its own state and the database's page cache
  // (under 40 MiB; it held about 175 MiB when workers kept their buffers).
  EXPECT_LT(one.idle, kBigMiB * kMiB) << "idle " << one.idle << " KiB, peak " << one.peak << " KiB";

  // Three such files, each of its own identity, are decoded one after the
  // other however many workers there are: the peak stays that of one (two
  // at once reached nearly twice its excess over the idle process).
  const fs::path big = profile / "saves/history/outsized.run";
  for (char copy : {'2', '3'}) {
    std::ofstream out(big.string() + copy + ".run", std::ios::binary);
    out << std::ifstream(big, std::ios::binary).rdbuf() << ' ';
  }
  const Memory three = index();
  EXPECT_LT(three.peak - one.idle, (one.peak - one.idle) * 3 / 2)
      << "peak " << three.peak << " KiB with three big files, " << one.peak << " KiB with one";
}

}  // namespace
}  // namespace runsift::ingest
