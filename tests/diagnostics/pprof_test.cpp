// The diagnostics endpoint of the real program (and of a helper that keeps
// the writer's queue contended), on 127.0.0.1:6060.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "testutil.hpp"
#include "web/http.hpp"

namespace runsift::testing {
namespace {

// Drives a running program over plain sockets and checks the status, body, size and timing of its
// pprof answers. Request and RawRequest open a fresh connection per call, while the Indexing
// fixture generates a profile, starts the program on it and waits until the endpoint answers. The
// contention and second-copy tests start processes of their own. They all share one fixed port, so
// the tests cannot run side by side, and each start is preceded by a check that nobody answers
// there yet. Platform and sanitizer macros pick the expected results at compile time.
constexpr int kPort = 6060;
const std::string kHostHeader = "127.0.0.1:6060";

struct Reply {
  int status = 0;
  std::string body;
};

// One request on its own connection; status 0 when nothing answers.
Reply Request(std::string_view target, std::optional<std::string> host = kHostHeader,
              std::string_view method = "GET", std::string_view body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return {};
  }
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  // An empty optional leaves the Host line out altogether, which is how the status table asks
  // without a host.
  if (host) request += "Host: " + *host + "\r\n";
  // The length is sent for POST alone, so a body passed with another method would go out
  // undeclared.
  if (method == "POST") {
    request +=
        "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n";
  }
  // Asking the server to close is what ends the read loop below; on a connection kept open, recv
  // would go on waiting after the answer.
  request += "Connection: close\r\n\r\n" + std::string(body);
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  // Twelve bytes is the shortest prefix that holds a status, as in "HTTP/1.1 200", whose digits
  // sit at offsets 9 to 11. A cut-off head counts as no answer.
  if (raw.size() < 12 || head_end == std::string::npos) return {};
  // The body is everything after the first blank line, as received, with no transfer coding
  // undone.
  return {std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
}

// Sends raw bytes exactly as given on a new connection and reads to the
// end: the whole answer, head included; empty when nothing answers.
std::string RawRequest(std::string_view raw) {
  // Nothing is added to the bytes here, so the caller's request must itself carry "Connection:
  // close" for the read loop to end.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    (void)send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

#if defined(_WIN32)
using testing::close;
using testing::socket;
// The profiles of the Windows build name no functions (it has no symbol
// table to read them from), its thread list and CPU profile answer 501, and
// a process's peak memory and sockets are read from /proc: those checks are
// Linux's.
constexpr const char* kNoNames =
    "the Windows build has no symbol table: profiles give addresses only";
constexpr int kThreadList = 501;  // read from /proc
// With both readings fixed at 0, the differences the limits test takes are 0 and stay within its
// bounds.
int64_t PeakRss(int) { return 0; }
int Sockets(int) { return 0; }
#else
constexpr int kThreadList = 200;
// A process's peak resident memory, in bytes, and the sockets it holds.
int64_t PeakRss(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is the high-water mark of resident memory, so two readings subtract to the growth of
    // the peak. The kernel prints kB: stoll skips the blanks after the label and stops at the
    // unit, so "2048 kB" becomes 2097152 bytes.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
int Sockets(int pid) {
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    // Socket descriptors link to text such as "socket:[12345]". The error_code overload matters
    // because a descriptor can close between the listing and this read; it then yields an empty
    // path instead of throwing.
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++count;
  }
  return count;
}
#endif

// Waits until the endpoint answers (any status).
bool WaitForEndpoint() {
  // 1500 tries with 20 ms between them give a slow start at least 30 seconds.
  for (int i = 0; i < 1500; ++i) {
    if (Request("/debug/pprof/cmdline").status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool HaveGo() { return std::system("go version > /dev/null 2>&1") == 0; }

// Output of a shell command line.
std::string Shell(const std::string& command) {
  std::string out;
  // Error output is folded into the same text and the exit status is dropped, so callers judge a
  // command by what it printed. If popen fails the result is empty.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (pipe) pclose(pipe);
  return out;
}

// The "#\t0xADDR\tname" comment lines of a text profile, as (address, name).
std::vector<std::pair<std::string, std::string>> NamedFrames(const std::string& profile) {
  std::vector<std::pair<std::string, std::string>> out;
  // A line naming runsift::Main at 0x4a1b becomes ("0x4a1b", "runsift::Main"). Frames stay in the
  // order of the text, which the contention test relies on to find the waiter.
  for (const auto& m : Regex(R"(#\t(0x[0-9a-f]+)\t(.+))").FindAll(profile)) {
    out.emplace_back(*m[1], *m[2]);
  }
  return out;
}

// Enough runs to keep the program indexing for the seconds a profile or a
// trace takes; sanitizer builds index several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kBusyRuns = 2000;
#else
constexpr int kBusyRuns = 10000;
#endif

// The program indexing a generated profile of many runs, so that it is
// still at work while a test asks for profiles.
class Indexing : public ::testing::Test {
 protected:
  void Start(int runs, std::vector<std::string> extra = {},
             std::map<std::string, std::string> more_env = {}) {
    // The fixed seed gives the same runs each time, so only the count passed in varies the load.
    auto made = RunProgram(kTools + "genprofile", {"--out", profile_.path().string(), "--runs",
                                                   std::to_string(runs), "--seed", "8"});
    ASSERT_EQ(made.status, 0) << made.err;
    // This must come before the launch: an endpoint already there would satisfy WaitForEndpoint
    // and the test would question the wrong process.
    ASSERT_EQ(Request("/debug/pprof/").status, 0) << "something else holds port 6060";
    // Kept in a member because the cmdline test rebuilds the expected command line from it.
    args_ = {"--headless", "--database", (files_.path() / "db.sqlite3").string(), "--profile",
             profile_.path().string()};
    args_.insert(args_.end(), extra.begin(), extra.end());
    // tcmalloc reads this variable to decide how often it samples allocations for heap profiles.
    std::map<std::string, std::string> env = {{"TCMALLOC_SAMPLE_PARAMETER", "524288"}};
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Heap profiles come from tcmalloc, loaded on request; the sanitizers
    // bring allocators of their own.
    env["LD_PRELOAD"] = "libtcmalloc.so.4";
#endif
    // map::insert keeps keys that are already present, so more_env can add variables but not
    // replace those set above.
    env.insert(more_env.begin(), more_env.end());
    program_.emplace(kRunsift, args_, env);
    ASSERT_TRUE(WaitForEndpoint()) << program_->err();
  }

  // Members are destroyed in reverse order, so program_ goes before the folders it works in. Keep
  // it declared after them.
  TempDir profile_, files_;
  std::vector<std::string> args_;
  std::optional<Process> program_;
};

TEST_F(Indexing, IndexListsProfilesAndCmdlineRoundTrips) {
  // The extra arguments hold a space and non-ASCII letters, to show that cmdline returns each
  // argument byte for byte.
  Start(50, {"plain argument", "ünïcode"});
  Reply index = Request("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  for (const char* name : {"threads", "heap", "allocs", "block", "mutex", "threadcreate", "cmdline",
                           "profile", "symbol", "trace"}) {
    // Matching the link text with its tags means a mere mention of the name on the page does not
    // count.
    EXPECT_NE(index.body.find(std::string(">") + name + "</a>"), std::string::npos) << name;
  }
  EXPECT_NE(index.body.find("TCMALLOC_SAMPLE_PARAMETER"), std::string::npos);

  std::string expected = kRunsift;
  // Arguments are separated by NUL with none at the end. Adding the character '\0' to the string
  // keeps it; the literal "\0" would append nothing.
  for (const auto& a : args_) expected += '\0' + a;
  EXPECT_EQ(Request("/debug/pprof/cmdline").body, expected);
}

TEST_F(Indexing, HostMethodAndPathDecideTheStatus) {
  Start(20);
  struct Case {
    std::optional<std::string> host;
    std::string method, target;
    int status;
  } cases[] = {
      {"127.0.0.1:6060", "GET", "/debug/pprof/", 200},
      {"localhost:6060", "GET", "/debug/pprof/", 200},
      {"LocalHost:6060", "GET", "/debug/pprof/", 200},
      {"[::1]:6060", "GET", "/debug/pprof/", 200},
      {"127.0.0.1", "GET", "/debug/pprof/", 403},
      {"localhost:4213", "GET", "/debug/pprof/", 403},
      {"attacker.example:6060", "GET", "/debug/pprof/cmdline", 403},
      {std::nullopt, "GET", "/debug/pprof/cmdline", 403},
      {"127.0.0.1:6060", "DELETE", "/debug/pprof/", 405},
      {"127.0.0.1:6060", "POST", "/debug/pprof/cmdline", 405},
      {"127.0.0.1:6060", "GET", "/", 404},
      {"127.0.0.1:6060", "GET", "/debug/pprof/nothing", 404},
      {"127.0.0.1:6060", "GET", "/debug/pprof/profile?seconds=0", 400},
      {"127.0.0.1:6060", "GET", "/debug/pprof/profile?seconds=301", 400},
      {"127.0.0.1:6060", "GET", "/debug/pprof/trace?seconds=x", 400},
      {"127.0.0.1:6060", "GET", "/debug/pprof/threads", kThreadList},
      {"127.0.0.1:6060", "GET", "/debug/pprof/threadcreate", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Request(c.target, c.host, c.method).status, c.status)
        << c.method << " " << c.target << " Host: " << c.host.value_or("(none)");
  }
}

TEST_F(Indexing, NamedProfilesDescribeTheProgram) {
#if defined(_WIN32)
  GTEST_SKIP() << kNoNames;
#endif
  Start(200);
  // Waiting for the end of the indexing means the workers have been started and have had work
  // before the lists are read.
  ASSERT_TRUE(program_->WaitForOutput("indexed all runs"));
  Reply threads = Request("/debug/pprof/threads");
  ASSERT_EQ(threads.status, 200);
  // The leading space and the newline pin a whole thread name at the end of a line, so "
  // worker-0\n" is not matched by a longer name such as worker-01.
  for (const char* name : {" main\n", " diagnostics\n", " worker-0\n", "sleeping"}) {
    EXPECT_NE(threads.body.find(name), std::string::npos) << name << "\n" << threads.body;
  }

  Reply created = Request("/debug/pprof/threadcreate");
  EXPECT_TRUE(created.body.starts_with("threadcreate profile: total ")) << created.body;
  EXPECT_NE(created.body.find("# threads: scanner"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find("runsift::Main"), std::string::npos);

  // On tcmalloc (the fixture loads it outside sanitizer builds) with
  // sampling on, a heap sample; on the system allocator, 501.
  Reply heap = Request("/debug/pprof/heap");
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(heap.status, 200) << heap.body;
  EXPECT_TRUE(heap.body.starts_with("heap profile:")) << heap.body.substr(0, 200);
#else
  EXPECT_EQ(heap.status, 501) << heap.body;
#endif
}

TEST_F(Indexing, SymbolAnswersKnownAddressesOnly) {
#if defined(_WIN32)
  GTEST_SKIP() << kNoNames;
#endif
  Start(200);
  ASSERT_TRUE(program_->WaitForOutput("indexed all runs"));
  // Names the program gave its own waits, static functions among them.
  auto frames = NamedFrames(Request("/debug/pprof/block").body);
  std::string known, known_name, hidden, hidden_name;
  for (const auto& [address, name] : frames) {
    if (name.find("runsift::") == std::string::npos) continue;
    // Functions in an anonymous namespace have internal linkage and are absent from the dynamic
    // symbol table, so they are looked up as a case apart. The last frame of each kind wins; any
    // would do.
    if (name.find("(anonymous namespace)") != std::string::npos) {
      hidden = address, hidden_name = name;
    } else {
      known = address, known_name = name;
    }
  }
  ASSERT_FALSE(known.empty());
  ASSERT_FALSE(hidden.empty()) << "no static function among the waiters";
  // The profile names the call (the address before the return address).
  auto before = [](const std::string& hex) {
    char out[32];
    // A return address points past the call and can already belong to the next function. Stepping
    // back one byte lands inside the call: "0x4011a6" becomes "0x4011a5", with the prefix written
    // by the # flag.
    std::snprintf(out, sizeof out, "%#llx", std::stoull(hex, nullptr, 16) - 1);
    return std::string(out);
  };
  // The first line is the same in every answer, also with no name or two names after it, so it
  // does not count the results. Addresses are joined by "+"; unknown and malformed ones are
  // dropped, and the rest keep the order of the query.
  struct Case {
    std::string query, answer;
  } cases[] = {
      {"", "num_symbols: 1\n"},
      {before(known), "num_symbols: 1\n" + before(known) + " " + known_name + "\n"},
      {before(hidden), "num_symbols: 1\n" + before(hidden) + " " + hidden_name + "\n"},
      {"0x1", "num_symbols: 1\n"},
      {"0x1+" + before(known) + "+nonsense+" + before(hidden),
       "num_symbols: 1\n" + before(known) + " " + known_name + "\n" + before(hidden) + " " +
           hidden_name + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Request("/debug/pprof/symbol", kHostHeader, "POST", c.query).body, c.answer)
        << "POST " << c.query;
    // GET carries the same list in the query string and must give the same answer as POST; an
    // empty list is sent without the question mark.
    std::string target = "/debug/pprof/symbol" + (c.query.empty() ? "" : "?" + c.query);
    EXPECT_EQ(Request(target).body, c.answer) << "GET " << target;
  }
}

TEST_F(Indexing, CpuProfileIsReadByPprofOneAtATime) {
  if (!HaveGo()) GTEST_SKIP() << "go is not installed (tools/setup.sh installs golang-go)";
  Start(kBusyRuns);
  // Remote symbolizing makes pprof ask the symbol endpoint for names, so a "runsift::" in the
  // table covers both endpoints. PPROF_TMPDIR keeps the copy pprof saves out of the user's home.
  std::string top = Shell(
      "PPROF_TMPDIR=$(mktemp -d) go tool pprof -symbolize=remote -top "
      "'http://127.0.0.1:6060/debug/pprof/profile?seconds=1'");
  EXPECT_NE(top.find("Type: cpu"), std::string::npos) << top;
  EXPECT_NE(top.find("runsift::"), std::string::npos) << top;

  // Two at once: one profile is taken, the other refused.
  auto first = std::async(std::launch::async,
                          [] { return Request("/debug/pprof/profile?seconds=1").status; });
  int second = Request("/debug/pprof/profile?seconds=1").status;
  // Either request may reach the program first, so the statuses are compared as a multiset,
  // without saying which of the two was refused.
  EXPECT_EQ(std::multiset<int>({first.get(), second}), std::multiset<int>({200, 409}));
}

// The profiler's own note ("PROFILE: interrupts/evictions/bytes = ...")
// stays off the console, and a profile leaves no file behind, even when the
// program is stopped while it is taken.
TEST_F(Indexing, CpuProfileWritesNothingToTheConsoleAndLeavesNoFile) {
  TempDir tmp;
  // Pointing TMPDIR at a folder of the test's own makes a leftover visible: the folder starts
  // empty and must end so.
  Start(kBusyRuns, {}, {{"TMPDIR", tmp.path().string()}});
  Reply profile = Request("/debug/pprof/profile?seconds=1");
  if (profile.status == 501) GTEST_SKIP() << profile.body;
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_FALSE(profile.body.empty());
  auto during = std::async(std::launch::async,
                           [] { return Request("/debug/pprof/profile?seconds=5").status; });
  // One second into a five-second profile, the signal arrives while it is still being taken.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  program_->Signal(SIGINT);
  EXPECT_EQ(program_->Wait(), 0) << program_->err();
  // The status is ignored, since stopping the program may cut this request off; the call just
  // waits for the thread to end.
  during.get();
  EXPECT_EQ(program_->err().find("PROFILE"), std::string::npos) << program_->err();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Each row: a request that asks too much or comes from another site, and
// the status it gets; the program's memory stays within bounds, and so do
// its connections, while a normal request is still answered at once.
TEST_F(Indexing, LimitsAndCrossSiteGuardsHold) {
  Start(20);
  const std::string host = "Host: " + kHostHeader + "\r\n";
  // Extra headers go between Host and Connection, so each one passed in must end with its own line
  // break.
  auto get = [&](std::string target, std::string headers = "") {
    return "GET " + target + " HTTP/1.1\r\n" + host + headers + "Connection: close\r\n\r\n";
  };
  std::string many_headers;
  // The lines run from "X-H0: v" to "X-H19999: v" and come to 248,890 bytes with their line
  // breaks.
  for (int i = 0; i < 20'000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  std::string ranges = "Range: bytes=0-0";
  // Builds "0-0,1-1" and so on up to "499-499". Answering each range as its own part would
  // multiply the part headers; the table expects the plain page with 200 instead.
  for (int i = 1; i < 500; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
  std::string symbols(2'000'000, '1');
  // The page's own size is the yardstick for full answers; the 1024 bytes added in the table leave
  // room for the response head.
  size_t index = Request("/debug/pprof/").body.size();
  struct Case {
    const char* what;
    std::string request;
    int status;
    size_t max_answer;
  } cases[] = {
      {"an <img> of another site asks for a profile",
       get("/debug/pprof/profile?seconds=25",
           "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n"),
       403, 1024},
      {"a page of the interface's port",
       get("/debug/pprof/trace?seconds=5", "Sec-Fetch-Site: same-site\r\n"), 403, 1024},
      {"a foreign Origin", get("/debug/pprof/trace?seconds=5", "Origin: http://evil.example\r\n"),
       403, 1024},
      {"an address typed into the browser", get("/debug/pprof/", "Sec-Fetch-Site: none\r\n"), 200,
       index + 1024},
      {"a tool that sends neither header", get("/debug/pprof/"), 200, index + 1024},
      {"20,000 header lines", get("/debug/pprof/", many_headers), 431, 1024},
      {"500 ranges", get("/debug/pprof/", ranges + "\r\n"), 200, index + 1024},
      {"a 2 MB symbol request",
       "POST /debug/pprof/symbol HTTP/1.1\r\n" + host + "Content-Length: " +
           std::to_string(symbols.size()) + "\r\nConnection: close\r\n\r\n" + symbols,
       413, 1024},
  };
  // Read after the program has started and served a page, so only growth caused by the rows below
  // is measured.
  int64_t peak = PeakRss(program_->pid());
  for (const Case& c : cases) {
    std::string answer = RawRequest(c.request);
    // Guards the substr and stoi below, which need the status digits at offsets 9 to 11.
    ASSERT_GT(answer.size(), 12u) << c.what;
    EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.status) << c.what << "\n" << answer.substr(0, 300);
    EXPECT_LE(answer.size(), c.max_answer) << c.what;
    if (c.status == 200) {
      EXPECT_NE(answer.find("Cross-Origin-Resource-Policy: same-origin\r\n"), std::string::npos)
          << c.what;
    }
  }
  // The shift gives 67,108,864 bytes, so all rows together may raise the peak by at most 64 MiB.
  EXPECT_LE(PeakRss(program_->pid()) - peak, 64 << 20);

  // Connections that send nothing: no thread each, and no more than the cap.
  int before = Sockets(program_->pid());
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The kernel completes the handshake from the listen queue, so connect can succeed before the
    // program accepts, even for connections beyond its cap.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    idle.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Request("/debug/pprof/cmdline").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Gives the program a moment to accept or drop what is still queued before its sockets are
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(Sockets(program_->pid()) - before, 32);
  // Closed only now, because the timed request and the socket count must both see all 100
  // connections held open.
  for (int fd : idle) close(fd);
}

TEST_F(Indexing, TraceHoldsEnricherSpans) {
  Start(kBusyRuns);
  Reply trace = Request("/debug/pprof/trace?seconds=2");
  ASSERT_EQ(trace.status, 200) << trace.body;
  // The parser owns the memory behind doc and the string views taken from it, so it must outlive
  // the loop; the sets keep copies of their own.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(trace.body).get(doc), simdjson::SUCCESS) << trace.body.substr(0, 500);
  std::set<std::string> enrichers, categories;
  for (simdjson::dom::element event : doc["traceEvents"].get_array()) {
    std::string_view phase = event["ph"].get_string().value();
    // In the trace event format "X" marks a complete event, the kind that carries a duration.
    // Others are passed over, as "dur" is read below.
    if (phase != "X") continue;
    std::string_view category = event["cat"].get_string().value();
    categories.emplace(category);
    if (category == "enrich") enrichers.emplace(event["name"].get_string().value());
    EXPECT_GE(event["dur"].get_int64().value(), 0);
  }
  // The sets must be equal, so an enricher that is added, renamed or left without a span in these
  // two seconds fails the test.
  EXPECT_EQ(enrichers, (std::set<std::string>{"act", "version", "ancient choice", "card choice",
                                              "run end", "player", "floor", "player choice"}));
  EXPECT_TRUE(categories.count("ingest"));
}

TEST(Contention, MutexProfileNamesTheWriterQueuesWaiter) {
#if defined(_WIN32)
  GTEST_SKIP() << kNoNames;
#endif
  ASSERT_EQ(Request("/debug/pprof/").status, 0) << "something else holds port 6060";
  TempDir dir;
  Process helper(kHelpers + "diag_contention", {(dir.path() / "db.sqlite3").string()});
  ASSERT_TRUE(helper.WaitForOutput("inserting")) << helper.err();
  ASSERT_TRUE(WaitForEndpoint());
  // The waiter of one of the lock's entries is an inserting call (another
  // entry may be the writer thread itself, taking its queue).
  auto inserter_waits = [](const std::string& profile) {
    const std::string lock_line = "# lock \"storage.writer\"";
    for (size_t at = profile.find(lock_line); at != std::string::npos;
         at = profile.find(lock_line, at + 1)) {
      // An entry runs from its lock line to the next line that starts with 0. For the last entry
      // find returns npos, and substr clamps the huge length to the end of the text.
      auto frames = NamedFrames(profile.substr(at, profile.find("\n0", at) - at));
      // Unoptimised builds keep the lock's own frames (Mutex::Lock and its
      // slow path) above the waiter.
      auto waiter = std::find_if(frames.begin(), frames.end(), [](const auto& frame) {
        return !frame.second.starts_with("runsift::platform::");
      });
      // An entry with no frame outside the platform layer, or whose first such frame is not
      // storage code, is skipped and the search moves to the next entry.
      if (waiter == frames.end() || !waiter->second.starts_with("runsift::storage::")) continue;
      // The search starts at the waiter and goes on through its callers, so the insert call may
      // sit several frames further down.
      if (std::any_of(waiter, frames.end(), [](const auto& frame) {
            return frame.second.find("runsift::storage::Database::SaveNow") != std::string::npos ||
                   frame.second.find("runsift::storage::Writer::Save") != std::string::npos;
          })) {
        return true;
      }
    }
    return false;
  };
  std::string profile;
  // Contention takes time to show up, so the profile is fetched up to 300 times, 100 ms apart, for
  // about 30 seconds. The last one is kept for the checks and messages below.
  for (int i = 0; i < 300; ++i) {
    profile = Request("/debug/pprof/mutex").body;
    if (inserter_waits(profile)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A rate of 1000000000 cycles per second makes one cycle one nanosecond, so the delays in the
  // profile read as nanoseconds.
  ASSERT_TRUE(profile.starts_with("--- mutex:\ncycles/second=1000000000\n")) << profile;
  EXPECT_TRUE(inserter_waits(profile)) << profile;

  // Without Go only this part is left out; the checks above have already run.
  if (HaveGo()) {
    std::string top = Shell(
        "PPROF_TMPDIR=$(mktemp -d) go tool pprof -symbolize=remote -top "
        "http://127.0.0.1:6060/debug/pprof/mutex");
    EXPECT_NE(top.find("Type: delay"), std::string::npos) << top;
    EXPECT_NE(top.find("runsift::storage::"), std::string::npos) << top;
  }
}

TEST(SecondCopy, RunsOnWithoutTheEndpoint) {
  ASSERT_EQ(Request("/debug/pprof/").status, 0) << "something else holds port 6060";
  TempDir first_dir, second_dir, profile;
  ASSERT_EQ(RunProgram(kTools + "genprofile",
                       {"--out", profile.path().string(), "--runs", "20", "--seed", "3"})
                .status,
            0);
  // Both copies index the same profile but write to separate databases, so the port is what they
  // compete for.
  auto args = [&](const TempDir& dir) {
    return std::vector<std::string>{"--headless", "--database",
                                    (dir.path() / "db.sqlite3").string(), "--profile",
                                    profile.path().string()};
  };
  Process first(kRunsift, args(first_dir));
  // The first copy must be answering before the second starts, or either of them might take the
  // port.
  ASSERT_TRUE(WaitForEndpoint());
  Process second(kRunsift, args(second_dir));
  EXPECT_TRUE(second.WaitForOutput("indexed all runs")) << second.err();
  // The second copy has to finish its indexing without mentioning the port in its error output.
  EXPECT_EQ(second.err().find("6060"), std::string::npos) << second.err();
  // The endpoint is still the first copy's.
  EXPECT_NE(Request("/debug/pprof/cmdline").body.find(first_dir.path().string()),
            std::string::npos);
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(), 0);
}

}  // namespace
}  // namespace runsift::testing
