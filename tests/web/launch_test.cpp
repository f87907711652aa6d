// The launch step as a real process: the interface on 127.0.0.1:4213, the
// browser launcher found through PATH, and --headless.
//
// These tests use the fixed port; ctest runs the tests of this program one
// at a time (RESOURCE_LOCK in tests/CMakeLists.txt).
//
// The browser test (Playwright driving Chromium) is tests/browser/.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "http.hpp"
#include "testutil.hpp"

namespace runsift {
namespace {
namespace fs = std::filesystem;

using testing::HttpGet;
using testing::kHelpers;
using testing::kRunsift;
using testing::Process;
using testing::ReadFile;
using testing::TempDir;

constexpr int kPort = 4213;

// The launcher the program looks for in PATH.
#if defined(_WIN32)
constexpr const char* kLauncher = "explorer";
constexpr const char* kExe = ".exe";
#else
constexpr const char* kLauncher = "xdg-open";
constexpr const char* kExe = "";
#endif

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / "profile" / "saves" / "history");
    fs::create_directories(bin());
  }

  fs::path bin() const { return home_.path() / "bin"; }
  fs::path record() const { return home_.path() / "opened"; }

  // A stand-in for the browser launcher (tests/helpers/launcher_stub.cpp):
  // it records its arguments and ends with STUB_STATUS.
  void InstallLauncher() const {
    fs::copy_file(kHelpers + "launcher_stub" + kExe, Launcher(),
                  fs::copy_options::overwrite_existing);
  }
  fs::path Launcher() const { return bin() / (std::string(kLauncher) + kExe); }

  std::unique_ptr<Process> Start(std::vector<std::string> extra, int launcher_status = 0,
                                 std::map<std::string, std::string> stub = {}) {
    std::vector<std::string> args = {"--database", (home_.path() / "db.sqlite3").string(),
                                     "--profile", (home_.path() / "profile").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    stub.insert({{"PATH", bin().string()},
                 {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                 {"STUB_RECORD", record().string()},
                 {"STUB_STATUS", std::to_string(launcher_status)}});
    return std::make_unique<Process>(kRunsift, args, stub, home_.path());
  }

  // Stops the program; the stop is orderly at any moment.
  void Stop(Process& p) {
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << p.err();
  }

  // Waits until the launcher has recorded its arguments.
  bool WaitForRecord() const {
    for (int i = 0; i < 1500; ++i) {
      if (!ReadFile(record()).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir home_;
};

TEST_F(LaunchTest, ServesOnTheLoopbackAddressAndOpensTheBrowserThere) {
  struct Case {
    bool installed;
    int status;
    const char* warning;  // the second "ui:" warning, if any
  } cases[] = {
      {true, 0, nullptr},
      {true, 3, ": exit status 3\n"},
      {false, 0, ": not found in PATH\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning ? c.warning : "launcher succeeds");
    fs::remove(Launcher());
    fs::remove(record());
    if (c.installed) InstallLauncher();
    auto p = Start({}, c.status);
    ASSERT_TRUE(p->WaitForThread("ui")) << p->err();
    if (c.installed) {
      ASSERT_TRUE(WaitForRecord()) << p->err();
    }
    if (c.warning) {
      EXPECT_TRUE(p->WaitForOutput(std::string("ui: ") + kLauncher + c.warning)) << p->err();
    } else {
      ASSERT_TRUE(p->WaitForOutput("indexed all runs\n")) << p->err();
    }
    EXPECT_EQ(ReadFile(record()), c.installed ? "http://127.0.0.1:4213/\n" : "");
    // The only "ui:" line is the launcher's; no view failed.
    EXPECT_EQ(p->err().find("ui: ") == std::string::npos, c.warning == nullptr) << p->err();
    EXPECT_EQ(p->err().find("view "), std::string::npos) << p->err();

    auto reply = HttpGet("127.0.0.1", kPort, "/api/relations/_Cards_Best", "127.0.0.1:4213");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find(R"("columns":["Card","Act","Wins","Losses","Winrate"])"),
              std::string::npos)
        << reply->body;
    // Bound to 127.0.0.1 only: the rest of the loopback network has no server.
    EXPECT_FALSE(HttpGet("127.0.0.2", kPort, "/", "127.0.0.1:4213").has_value());
    Stop(*p);
  }
}

// The port held by another program: the warning says why the system
// refused it (errno's text, or Winsock's with its number).
TEST_F(LaunchTest, PortTakenGivesTheFirstWarningAndStillOpensTheBrowser) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
#if !defined(_WIN32)
  int yes = 1;  // earlier tests may have left the port in TIME_WAIT
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);

  InstallLauncher();
  auto p = Start({});
  ASSERT_TRUE(WaitForRecord()) << p->err();
  ASSERT_TRUE(p->WaitForOutput("ui: cannot listen")) << p->err();
  Stop(*p);
  close(taken);
#if defined(_WIN32)
  // The system's text, where it has one, and the number.
  const char* why =
      R"(ui: cannot listen on 127\.0\.0\.1:4213: (.+ \()?Winsock error 100(48|13)\)?\n)";
#else
  const char* why = R"(ui: cannot listen on 127\.0\.0\.1:4213: Address already in use\n)";
#endif
  EXPECT_TRUE(testing::Regex(why).FoundIn(p->err())) << p->err();
  EXPECT_EQ(ReadFile(record()), "http://127.0.0.1:4213/\n");
}

// A profile with no runs is not silent: the scan ends as always, and the
// interface names the folder it looked in, for its empty state.
TEST_F(LaunchTest, TheInterfaceNamesTheProfileFolderItLookedIn) {
  InstallLauncher();
  auto p = Start({});
  ASSERT_TRUE(p->WaitForOutput("indexed all runs\n")) << p->err();
  // The scan starts before the interface binds its port, and an empty
  // profile may be done first; the thread "ui" starts once the port is bound.
  ASSERT_TRUE(p->WaitForThread("ui")) << p->err();
  auto reply = HttpGet("127.0.0.1", kPort, "/api/status", "127.0.0.1:4213");
  ASSERT_TRUE(reply.has_value());
  std::string profile = fs::absolute(home_.path() / "profile").lexically_normal().string();
  // As JSON writes it: a backslash (Windows' separator) doubled.
  for (size_t at = 0; (at = profile.find('\\', at)) != std::string::npos; at += 2) {
    profile.insert(at, 1, '\\');
  }
  EXPECT_NE(reply->body.find(R"("done":true)"), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find(R"("stored":0)"), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find(R"("profile":")" + profile + "\""), std::string::npos) << reply->body;
  Stop(*p);
}

// With --debug the console still holds only the program's own lines: the
// interface's requests are listed by the diagnostics endpoint instead.
TEST_F(LaunchTest, RequestLinesGoToTheDiagnosticsEndpointNotTheConsole) {
  InstallLauncher();
  auto p = Start({"--debug"});
  ASSERT_TRUE(p->WaitForThread("ui")) << p->err();
  auto page = HttpGet("127.0.0.1", kPort, "/", "127.0.0.1:4213");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  auto requests = HttpGet("127.0.0.1", 6060, "/debug/pprof/requests", "127.0.0.1:6060");
  ASSERT_TRUE(requests.has_value());
  EXPECT_EQ(requests->status, 200);
  EXPECT_NE(requests->body.find(" ui GET / 200\n"), std::string::npos) << requests->body;
  Stop(*p);
  EXPECT_EQ(p->err().find("GET /"), std::string::npos) << p->err();
}

TEST_F(LaunchTest, HeadlessStartsNoServerAndNoLauncher) {
  InstallLauncher();
  auto p = Start({"--headless"}, 3);
  ASSERT_TRUE(p->WaitForOutput("indexed all runs\n")) << p->err();
  EXPECT_FALSE(HttpGet("127.0.0.1", kPort, "/", "127.0.0.1:4213").has_value());
  Stop(*p);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(p->err().find("ui: "), std::string::npos) << p->err();
  EXPECT_EQ(p->err().find("view "), std::string::npos) << p->err();
}

// What the launcher prints goes nowhere; how it failed is the "ui:" warning.
TEST_F(LaunchTest, TheLaunchersOutputStaysOffTheConsole) {
  InstallLauncher();
  for (int status : {0, 5}) {
    SCOPED_TRACE(status);
    fs::remove(record());
    auto p = Start({}, status, {{"STUB_SAY", "1"}});
    ASSERT_TRUE(WaitForRecord()) << p->err();
    if (status != 0) {
      EXPECT_TRUE(p->WaitForOutput(std::string("ui: ") + kLauncher + ": exit status 5\n"))
          << p->err();
    }
    ASSERT_TRUE(p->WaitForOutput("indexed all runs\n")) << p->err();
    Stop(*p);
    for (const std::string& stream : {p->out(), p->err()}) {
      EXPECT_EQ(stream.find("launcher-says"), std::string::npos) << stream;
    }
  }
}

// A launcher that stays (as one may while the browser runs) neither holds up
// the start nor the stop, and one that ended is reaped at once.
TEST_F(LaunchTest, NobodyWaitsForTheLauncherAndItIsReaped) {
  InstallLauncher();
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    fs::remove(record());
    auto p = Start({}, 1, {{"STUB_STAY", "1"}});
    ASSERT_TRUE(WaitForRecord()) << p->err();
    ASSERT_TRUE(p->WaitForOutput("indexed all runs\n")) << p->err();
    auto begin = std::chrono::steady_clock::now();
    p->Signal(signal_number);
    EXPECT_EQ(p->Wait(), 0) << p->err();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(p->err().find("ui: "), std::string::npos) << p->err();
  }

  // A launcher that has ended leaves no zombie behind (Windows has none).
  fs::remove(record());
  auto p = Start({}, 0);
  ASSERT_TRUE(WaitForRecord()) << p->err();
#if !defined(_WIN32)
  bool zombie = true;
  for (int i = 0; i < 250 && zombie; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zombie = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string stat = ReadFile(entry.path() / "stat");
      size_t close_paren = stat.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream fields(stat.substr(close_paren + 2));
      std::string state;
      int parent = 0;
      fields >> state >> parent;
      if (parent == p->pid() && state == "Z") zombie = true;
    }
  }
  EXPECT_FALSE(zombie);
#endif
  Stop(*p);
}

}  // namespace
}  // namespace runsift
