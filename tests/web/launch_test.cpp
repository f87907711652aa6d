// The launch step as a real process: the interface on 127.0.0.1:4213, the
// browser launcher found through PATH, and --headless.
//
// These tests use the fixed port; ctest runs the tests of this program one
// at a time (RESOURCE_LOCK in tests/CMakeLists.txt).
//
// The browser test (Playwright driving Chromium) is tests/browser/.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "http.hpp"
#include "testutil.hpp"

namespace runsift {
namespace {
namespace fs = std::filesystem;

using testing::HttpGet;
using testing::kRunsift;
using testing::Process;
using testing::ReadFile;
using testing::TempDir;

constexpr int kPort = 4213;

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / "profile" / "saves" / "history");
    fs::create_directories(bin());
  }

  fs::path bin() const { return home_.path() / "bin"; }
  fs::path record() const { return home_.path() / "opened"; }

  // A stand-in for the browser launcher: it records its arguments and ends
  // with STUB_STATUS.
  void InstallLauncher() const {
    fs::path stub = home_.Write("bin/xdg-open",
                                "#!/bin/sh\n"
                                "printf '%s\\n' \"$@\" >> \"$STUB_RECORD\"\n"
                                "exit \"${STUB_STATUS:-0}\"\n");
    fs::permissions(stub, fs::perms::owner_all);
  }

  std::unique_ptr<Process> Start(std::vector<std::string> extra, int launcher_status = 0) {
    std::vector<std::string> args = {"--database", (home_.path() / "db.sqlite3").string(),
                                     "--profile", (home_.path() / "profile").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(
        kRunsift, args,
        std::map<std::string, std::string>{{"PATH", bin().string()},
                                           {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                           {"STUB_RECORD", record().string()},
                                           {"STUB_STATUS", std::to_string(launcher_status)}},
        home_.path());
  }

  // Waits for the end of the launch step (the stop signals are taken only
  // afterwards), then stops the program.
  void Stop(Process& p) {
    ASSERT_TRUE(p.WaitForThread("signals")) << p.err();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << p.err();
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
      {true, 3, "ui: xdg-open: exit status 3\n"},
      {false, 0, "ui: xdg-open: not found in PATH\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning ? c.warning : "launcher succeeds");
    fs::remove(bin() / "xdg-open");
    fs::remove(record());
    if (c.installed) InstallLauncher();
    auto p = Start({}, c.status);
    ASSERT_TRUE(p->WaitForThread("signals")) << p->err();

    EXPECT_EQ(ReadFile(record()), c.installed ? "http://127.0.0.1:4213/\n" : "");
    if (c.warning) {
      EXPECT_NE(p->err().find(c.warning), std::string::npos) << p->err();
    }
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

TEST_F(LaunchTest, PortTakenGivesTheFirstWarningAndStillOpensTheBrowser) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;  // earlier tests may have left the port in TIME_WAIT
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);

  InstallLauncher();
  auto p = Start({});
  Stop(*p);
  close(taken);
  EXPECT_NE(p->err().find("ui: cannot listen on 127.0.0.1:4213: Address already in use\n"),
            std::string::npos)
      << p->err();
  EXPECT_EQ(ReadFile(record()), "http://127.0.0.1:4213/\n");
}

// With --debug the console still holds only the program's own lines: the
// interface's requests are listed by the diagnostics endpoint instead.
TEST_F(LaunchTest, RequestLinesGoToTheDiagnosticsEndpointNotTheConsole) {
  InstallLauncher();
  auto p = Start({"--debug"});
  ASSERT_TRUE(p->WaitForThread("signals")) << p->err();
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
  ASSERT_TRUE(p->WaitForThread("signals")) << p->err();
  EXPECT_FALSE(HttpGet("127.0.0.1", kPort, "/", "127.0.0.1:4213").has_value());
  Stop(*p);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(p->err().find("ui: "), std::string::npos) << p->err();
  EXPECT_EQ(p->err().find("view "), std::string::npos) << p->err();
}

}  // namespace
}  // namespace runsift
