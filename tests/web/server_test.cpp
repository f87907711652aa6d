// The interface server in this process, on a free port, over a small
// database: its guards, its pages and its exports, and the read-only
// connection under it.
#include "web/server.hpp"
#include "ingest/progress.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "http.hpp"
#include "http/gate.hpp"
#include "testutil.hpp"
#include "web/cache.hpp"
#include "web/json.hpp"
#include "web/reader.hpp"
#include "web/sqlbox.hpp"
#include "web/tables.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The limits test bounds the server's peak memory. Blocks the address
// sanitizer holds in quarantine after they were freed (256 MB by default)
// would count as the server's; a smaller quarantine still catches a use
// after a recent free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }
#endif

namespace runsift::web {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::HttpGet;
using testing::ReadToEnd;
#if defined(_WIN32)
using testing::close;
using testing::MSG_NOSIGNAL;
#endif
using testing::Reply;
using testing::SendRaw;
using testing::SlowReader;

constexpr const char* kView = R"(Odd "quoted" view)";

// Numbers: 120 rows n = 0..119, label "n<n>", grp = n % 3.
// Notes: text that CSV has to quote, and a NULL.
// The view: the odd numbers below 10.
void MakeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(testing::Utf8(path).c_str(), &db), SQLITE_OK);
  std::string sql =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE Numbers (n integer, label text, grp integer);"
      "WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 119) "
      "INSERT INTO Numbers SELECT n, 'n' || n, n % 3 FROM k;"
      "CREATE TABLE Notes (id integer, note text, score real);"
      "INSERT INTO Notes VALUES (1, 'plain', 0.5), (2, 'a, b', NULL), "
      "(3, 'say \"hi\"', 2.25), (4, 'two' || char(10) || 'lines', -1.0);"
      R"(CREATE VIEW "Odd ""quoted"" view" AS SELECT n, label FROM Numbers )"
      "WHERE n % 2 = 1 AND n < 10;";
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
  sqlite3_free(message);
  sqlite3_close(db);
}

std::string Encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool plain = std::isalnum(c) || c == '_' || c == '-' || c == '.';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

// The first number of each row line of a page answer.
std::vector<int64_t> FirstColumn(const std::string& json) {
  std::vector<int64_t> out;
  for (size_t at = json.find("\n["); at != std::string::npos; at = json.find("\n[", at + 1)) {
    out.push_back(std::stoll(json.substr(at + 2)));
  }
  return out;
}

#if defined(_WIN32)
// Windows keeps no peak that can be reset: the memory bounds below are
// checked on Linux only.
int64_t PeakRss() { return 0; }
void ResetPeak() {}
#else
// This process's peak resident memory since the last ResetPeak, in bytes.
int64_t PeakRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The sockets this process holds open, both ends of every connection.
int OpenSockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++count;
  }
  return count;
}
#endif

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "db.sqlite3").string();
    MakeDatabase(path_);
    server_ = std::make_unique<Server>(path_, progress_);
    ASSERT_EQ(server_->Bind("127.0.0.1", 0).message(), "");
    serving_ = std::thread([this] { server_->Serve(); });
    // Once an answer came, Serve is in its loop and Stop will end it.
    ASSERT_EQ(Get("/").status, 200);
  }
  void TearDown() override {
    server_->Stop();
    serving_.join();
  }

  std::string Host() const { return fmt::format("127.0.0.1:{}", server_->port()); }

  // Runs sql on the database, beside the server's read-only connections.
  void Execute(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(testing::Utf8(path_).c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
    sqlite3_close(db);
  }

  Reply Get(std::string_view target, std::string_view method = "GET") {
    auto reply = HttpGet("127.0.0.1", server_->port(), target, Host(), method);
    EXPECT_TRUE(reply.has_value()) << target;
    return reply.value_or(Reply{});
  }

  testing::TempDir dir_;
  std::string path_;
  ingest::Progress progress_;  // of no scan; outlives the server
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(ServerTest, AnswersOnlyUnderItsOwnHostAndAlwaysWithTheSafetyHeaders) {
  int port = server_->port();
  struct Case {
    std::optional<std::string> host;
    int status;
  } cases[] = {
      {fmt::format("127.0.0.1:{}", port), 200},
      {fmt::format("localhost:{}", port), 200},
      {fmt::format("LocalHost:{}", port), 200},
      {fmt::format("[::1]:{}", port), 200},
      {fmt::format("evil.example:{}", port), 403},  // a rebound name
      {fmt::format("127.0.0.2:{}", port), 403},
      {fmt::format("127.0.0.1:{}", port + 1), 403},
      {"127.0.0.1", 403},
      {"", 403},
      {std::nullopt, 403},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/", "/api/relations", "/export/Numbers.csv"}) {
      auto reply = HttpGet("127.0.0.1", port, target, c.host);
      ASSERT_TRUE(reply.has_value());
      SCOPED_TRACE(fmt::format("Host {} {}", c.host.value_or("(none)"), target));
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->headers["x-content-type-options"], "nosniff");
      EXPECT_TRUE(reply->headers["content-security-policy"].starts_with("default-src 'self';"));
      for (const auto& [name, value] : reply->headers) {
        EXPECT_FALSE(name.starts_with("access-control-")) << name;
      }
    }
  }
}

TEST_F(ServerTest, RefusesOtherMethodsAndCrossSiteDataRequests) {
  EXPECT_EQ(Get("/api/relations", "POST").status, 405);
  EXPECT_EQ(Get("/api/relations", "DELETE").status, 405);
  auto cross = HttpGet("127.0.0.1", server_->port(), "/api/relations", Host(), "GET",
                       "Sec-Fetch-Site: cross-site\r\n");
  ASSERT_TRUE(cross.has_value());
  EXPECT_EQ(cross->status, 403);
}

TEST_F(ServerTest, ServesThePageAndItsAssets) {
  struct Case {
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/missing.js", 404, "application/json"},
      {"/../views/Cards/Best.sql", 404, "application/json"},
  };
  for (const Case& c : cases) {
    Reply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.headers["content-type"], c.type) << c.target;
  }
  // Nothing the page loads comes from elsewhere.
  std::string page = Get("/").body;
  EXPECT_EQ(page.find("http"), std::string::npos) << page;
}

TEST_F(ServerTest, ListsEveryTableAndViewWithItsRowCount) {
  Reply reply = Get("/api/relations");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"relations\":[\n"
            R"({"name":"Notes","type":"table","rows":4,"columns":["id","note","score"]},)"
            "\n"
            R"({"name":"Numbers","type":"table","rows":120,"columns":["n","label","grp"]},)"
            "\n"
            R"({"name":"Odd \"quoted\" view","type":"view","rows":5,"columns":["n","label"]})"
            "\n]}\n");
  // The names alone, for the query box: no view is run to count its rows.
  Reply names = Get("/api/relations?rows=no");
  EXPECT_EQ(names.body.find("\"rows\""), std::string::npos) << names.body;
  EXPECT_NE(names.body.find(R"({"name":"Notes","type":"table","columns":["id","note","score"]})"),
            std::string::npos)
      << names.body;
  EXPECT_EQ(Get("/api/relations?rows=maybe").status, 400);
}

TEST_F(ServerTest, PagesAndSortsOnTheServer) {
  struct Case {
    std::string query;
    std::vector<int64_t> first_column;
  } cases[] = {
      {"size=4", {0, 1, 2, 3}},
      {"page=2&size=4", {4, 5, 6, 7}},
      {"page=30&size=4", {116, 117, 118, 119}},
      {"page=31&size=4", {116, 117, 118, 119}},  // past the end: the last page
      {"sort=n&dir=desc&size=3", {119, 118, 117}},
      {"sort=label&size=4", {0, 1, 10, 100}},  // text order
      // Equal sort values go by the other columns, so pages meet exactly.
      {"sort=grp&dir=desc&size=3", {2, 5, 8}},
      {"sort=grp&dir=desc&page=2&size=3", {11, 14, 17}},
  };
  for (const Case& c : cases) {
    Reply reply = Get("/api/relations/Numbers?" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query << reply.body;
    EXPECT_EQ(FirstColumn(reply.body), c.first_column) << c.query;
    EXPECT_NE(reply.body.find("\"total\":120,"), std::string::npos) << reply.body;
  }
  // Pages never exceed the largest size, whatever is asked.
  EXPECT_EQ(FirstColumn(Get("/api/relations/Numbers?size=100000").body).size(), 120u);
  EXPECT_NE(Get("/api/relations/Numbers?size=100000").body.find("\"size\":500,"),
            std::string::npos);

  Reply view = Get("/api/relations/" + Encode(kView) + "?sort=n&dir=desc");
  EXPECT_EQ(FirstColumn(view.body), (std::vector<int64_t>{9, 7, 5, 3, 1}));
  EXPECT_NE(view.body.find(R"("columns":["n","label"])"), std::string::npos) << view.body;
}

TEST_F(ServerTest, RefusesUnknownNamesAndBadParameters) {
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/api/relations/Nothing", 404},
      {"/api/relations/" + Encode("Numbers\"; DROP TABLE Numbers; --"), 404},
      {"/api/relations/sqlite_schema", 404},
      {"/api/relations/Numbers?sort=nope", 400},
      {"/api/relations/Numbers?sort=" + Encode("n\" DESC, \"label"), 400},
      {"/api/relations/Numbers?page=0", 400},
      {"/api/relations/Numbers?size=x", 400},
      {"/api/relations/Numbers?dir=up", 400},
      {"/export/Nothing.csv", 404},
      {"/export/Numbers.xml", 404},
      {"/export/Numbers", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.target).status, c.status) << c.target;
  EXPECT_NE(Get("/api/relations").body.find("\"rows\":120"), std::string::npos);
}

// Facets filter a page, its total and its export, with AND; a value is
// bound, never read as SQL, and names come from the relation's columns.
TEST_F(ServerTest, FiltersRowsByColumnFacets) {
  struct Case {
    std::string relation;
    std::string query;
    std::vector<int64_t> first_column;
    int64_t total;
  } cases[] = {
      {"Numbers", "has.label=11", {11, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119}, 11},
      {"Numbers", "has.label=N11", {11, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119}, 11},
      {"Numbers", "eq.label=n11", {11}, 1},
      {"Numbers", "eq.n=7", {7}, 1},  // a number matches its text
      {"Numbers", "min.n=100&max.n=103", {100, 101, 102, 103}, 4},
      {"Numbers", "min.n=117.5", {118, 119}, 2},
      {"Numbers", "eq.grp=2&max.n=10", {2, 5, 8}, 3},
      {"Numbers", "max.n=20&sort=n&dir=desc&size=3&page=2", {17, 16, 15}, 21},
      {"Numbers", "has.label=&size=2", {0, 1}, 120},   // an empty box filters nothing
      {"Numbers", "has.label=" + Encode("%"), {}, 0},  // LIKE's wildcards stand for themselves
      {"Numbers", "has.label=" + Encode("_1"), {}, 0},
      {"Numbers", "eq.label=" + Encode("n1' OR '1'='1"), {}, 0},
      {"Numbers", "has.label=" + Encode("\\"), {}, 0},
      {"Numbers", "min.label=0", {}, 0},    // text is no number
      {"Notes", "min.score=0", {1, 3}, 2},  // NULL passes no facet
      {Encode(kView), "min.n=5", {5, 7, 9}, 3},
  };
  for (const Case& c : cases) {
    Reply reply = Get("/api/relations/" + c.relation + "?" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query << reply.body;
    EXPECT_EQ(FirstColumn(reply.body), c.first_column) << c.query;
    EXPECT_NE(reply.body.find(fmt::format("\"total\":{},", c.total)), std::string::npos)
        << c.query << reply.body;
  }
  EXPECT_EQ(Get("/export/Numbers.csv?min.n=118").body,
            "n,label,grp\r\n118,n118,1\r\n119,n119,2\r\n");
  EXPECT_EQ(Get("/export/Notes.json?eq.id=2").body,
            "[\n"
            R"({"id":2,"note":"a, b","score":null})"
            "\n]\n");

  // A bad facet is a 400 that names its parameter.
  struct Bad {
    std::string target;
    std::string parameter;
  } bad[] = {
      {"/api/relations/Numbers?eq.nope=1", "eq.nope"},
      {"/api/relations/Numbers?min.n=abc", "min.n"},
      {"/api/relations/Numbers?max.n=1e999", "max.n"},
      {"/api/relations/Numbers?eq." + Encode("n\" OR 1=1 --") + "=1", "eq.n\\\" OR 1=1 --"},
      {"/api/relations/" + Encode(kView) + "?has.grp=1", "has.grp"},
      {"/export/Numbers.csv?min.n=x", "min.n"},
  };
  for (const Bad& b : bad) {
    Reply reply = Get(b.target);
    EXPECT_EQ(reply.status, 400) << b.target;
    EXPECT_NE(reply.body.find("parameter " + b.parameter + ":"), std::string::npos)
        << b.target << reply.body;
  }
}

TEST_F(ServerTest, ExportsEveryRowAsCsvAndJson) {
  Reply view = Get("/export/" + Encode(kView) + ".csv");
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(view.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(view.headers["content-disposition"], R"(attachment; filename="Odd__quoted__view.csv")");
  EXPECT_EQ(view.body, "n,label\r\n1,n1\r\n3,n3\r\n5,n5\r\n7,n7\r\n9,n9\r\n");

  EXPECT_EQ(Get("/export/Notes.csv").body,
            "id,note,score\r\n"
            "1,plain,0.5\r\n"
            "2,\"a, b\",\r\n"
            "3,\"say \"\"hi\"\"\",2.25\r\n"
            "4,\"two\nlines\",-1\r\n");
  Reply json = Get("/export/Notes.json");
  EXPECT_EQ(json.headers["content-type"], "application/json");
  EXPECT_EQ(json.body,
            "[\n"
            R"({"id":1,"note":"plain","score":0.5},)"
            "\n"
            R"({"id":2,"note":"a, b","score":null},)"
            "\n"
            R"({"id":3,"note":"say \"hi\"","score":2.25},)"
            "\n"
            R"({"id":4,"note":"two\u000alines","score":-1})"
            "\n"
            "]\n");

  // All rows, beyond any page size and across the pieces of the stream.
  std::string all = Get("/export/Numbers.csv").body;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 121);
  EXPECT_TRUE(all.ends_with("119,n119,2\r\n"));
}

// Each row: a request that asks too much, the status it gets, and bounds on
// the answer's size and on how much the server's peak memory may grow.
TEST_F(ServerTest, LimitsBoundEveryRequestAndItsAnswer) {
  std::string host = "Host: " + Host() + "\r\n";
  auto sql = [&](std::string statement) {
    std::string body = "{\"sql\":" + JsonString(statement) + "}";
    return "POST /api/sql HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nConnection: close\r\n" +
           fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
  };
  std::string many_headers = "GET / HTTP/1.1\r\n" + host;
  for (int i = 0; i < 20'000; ++i) many_headers += fmt::format("X-H{}: v\r\n", i);
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 700; ++i) ranges += fmt::format(",{}-{}", i, i);
  size_t script = Get("/app.js").body.size();
  ASSERT_GT(script, 10'000u);

  constexpr size_t kSmall = 1024;
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    std::string request;
    int status;
    size_t max_answer;
    const char* body_has;
  } cases[] = {
    {"20,000 header lines", many_headers + "\r\n", 431, kSmall, ""},
    {"a 100 KB header",
     "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(100'000, 'a') + "\r\n\r\n", 431, kSmall,
     ""},
    {"a chunked body",
     "POST /api/sql HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
     411, kSmall, ""},
    {"a 100 KB statement", sql("SELECT '" + std::string(100'000, 'x') + "'"), 413, kSmall, ""},
    {"700 ranges",
     "GET /app.js HTTP/1.1\r\n" + host + "Range: " + ranges + "\r\nConnection: close\r\n\r\n", 200,
     script + 2048, ""},
    {"a 100 MB string", sql("SELECT printf('%100000000d', 1)"), 200, kSmall, "[null]"},
    {"a 100 MB blob", sql("SELECT zeroblob(100000000)"), 400, kSmall, "not authorized"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Near the length limit the engine grows an aggregate's text by one
    // value at a time; glibc's realloc extends the block in place, a
    // sanitizer's allocator copies it whole every time (about 4 GB of
    // copying, over the deadline and, in the address sanitizer's
    // quarantine, over the memory bound). Release builds test this row.
    {"group_concat of 500,000 x 100 characters",
     sql("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 500000) "
         "SELECT group_concat(printf('%100d', n)) FROM k"),
     400, kSmall, "string or blob too big"},
#endif
    {"1,000 rows of 900 KB",
     sql("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 1000) "
         "SELECT printf('%900000d', n) FROM k"),
     200, kSqlAnswerBytes + 4096, "\"cut_at_bytes\":4000000,"},
    {"200 columns of 900 KB",
     sql("SELECT " +
         [] {
           std::string columns = "printf('%900000d', 0)";
           for (int i = 1; i < 200; ++i) columns += fmt::format(", printf('%900000d', {})", i);
           return columns;
         }()),
     400, kSmall, "too many columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPeak();
    int64_t before = PeakRss();
    size_t raw_size = 0;
    auto reply = SendRaw(server_->port(), c.request, &raw_size);
    ASSERT_TRUE(reply.has_value());
    int64_t growth = PeakRss() - before;
    EXPECT_EQ(reply->status, c.status) << reply->body.substr(0, 300);
    EXPECT_LE(raw_size, c.max_answer);
    EXPECT_NE(reply->body.find(c.body_has), std::string::npos) << reply->body.substr(0, 300);
    EXPECT_LE(growth, 160 * kMiB) << growth / kMiB << " MiB";
    std::printf("%-40s status %d, answer %zu bytes, peak +%lld MiB\n", c.what, reply->status,
                raw_size, static_cast<long long>(growth / kMiB));
  }
  // The server still answers.
  EXPECT_EQ(Get("/api/relations").status, 200);
}

// Clients that send their requests a line at a time hold no worker: a
// normal request is answered at once beside 50 of them, and each of them is
// ended at the request deadline.
TEST_F(ServerTest, ANormalRequestIsAnsweredBesideFiftySlowClients) {
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    int fd = Connect(server_->port());
    ASSERT_GE(fd, 0);
    std::string start = "GET / HTTP/1.1\r\nHost: " + Host() + "\r\n";
    ASSERT_GT(send(fd, start.data(), start.size(), MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  auto worst = 0ms;
  for (int round = 0; round < 12; ++round) {
    for (int fd : slow) (void)send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("/api/relations").status, 200);
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start));
    std::this_thread::sleep_for(500ms);
  }
  std::printf("slowest normal answer beside 50 slow clients: %lld ms\n",
              static_cast<long long>(worst.count()));
  EXPECT_LT(worst, 1s);
  for (int fd : slow) {
    testing::SetReceiveTimeout(fd, 20);
    EXPECT_EQ(testing::ParseReply(ReadToEnd(fd)).status, 408);
    close(fd);
  }
}

// Requests sent one behind the other on a connection are answered in turn,
// each exactly once, even when the first is refused before its body is read.
TEST_F(ServerTest, AnswersRequestsSentBackToBackInTurn) {
  std::string body = R"({"sql":"SELECT 1"})";
  std::string requests = "POST /api/sql HTTP/1.1\r\nHost: " + Host() +
                         "\r\nContent-Type: application/json\r\nSec-Fetch-Site: cross-site\r\n" +
                         fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body +
                         "GET /api/relations HTTP/1.1\r\nHost: " + Host() +
                         "\r\nConnection: close\r\n\r\n";
  int fd = Connect(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_GT(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), 0);
  std::string raw = ReadToEnd(fd);
  close(fd);
  size_t second = raw.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << raw;
  EXPECT_EQ(testing::ParseReply(raw.substr(0, second)).status, 403) << raw;
  Reply relations = testing::ParseReply(raw.substr(second));
  EXPECT_EQ(relations.status, 200) << raw;
  EXPECT_EQ(raw.find("HTTP/1.1 ", second + 1), std::string::npos) << raw;
}

// The queue of connections not yet accepted is the system's longest: with
// the library's five, a burst of connections (as below) fills it, and the
// kernel drops the next client's first packet, which then waits a second
// for its retry.
TEST_F(ServerTest, ListensWithTheSystemsLongestQueue) {
#if defined(_WIN32)
  GTEST_SKIP() << "the queue is read with ss and /proc: Linux";
#else
  // ss shows a listening socket's queue length as its Send-Q.
  std::string command = fmt::format("ss -Hltn 'sport = :{}'", server_->port());
  std::unique_ptr<FILE, int (*)(FILE*)> ss(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(ss, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, ss.get()), nullptr) << "ss (iproute2) lists nothing";
  std::istringstream fields(line);
  std::string state;
  int64_t received = -1, queue = -1;
  fields >> state >> received >> queue;
  int64_t longest = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> longest;
  EXPECT_EQ(queue, std::min<int64_t>(longest, SOMAXCONN)) << line;
#endif
}

// Connections that open and send nothing are held up to the server's limit;
// beyond it the oldest are closed, and a new client is still answered.
TEST_F(ServerTest, HoldsNoMoreThanItsConnectionLimit) {
#if defined(_WIN32)
  GTEST_SKIP() << "open sockets are counted in /proc: Linux";
#else
  int before = OpenSockets();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(server_->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_EQ(Get("/api/relations").status, 200);
  std::this_thread::sleep_for(200ms);
  // Our 200 ends, and the server's ends of those it still holds.
  int held = OpenSockets() - before - 200;
  EXPECT_LE(held, static_cast<int>(http::ConnectionLimits{}.max_connections)) << held;
  // The first ones were closed by the server.
  testing::SetReceiveTimeout(idle[0], 5);
  EXPECT_EQ(ReadToEnd(idle[0]), "");
  for (int fd : idle) close(fd);
#endif
}

// Formulas are neutralised and every cell that holds a list separator of a
// common locale is quoted; text that is not UTF-8 is U+FFFD in CSV and JSON.
TEST_F(ServerTest, CsvExportsNeutraliseFormulasAndJsonKeepsThemExact) {
  Execute(
      "CREATE TABLE Cells (v);"
      "INSERT INTO Cells VALUES ('=HYPERLINK(\"x\")'), ('+1'), ('-2'), ('@SUM(A1)'), "
      "(char(9) || 'tab'), (char(13) || 'cr'), ('plain'), ('a=b'), (-3), (1.5), (';=1'), "
      "('a;b'), ('a' || char(9) || 'b'), ('x' || char(55296));");
  EXPECT_EQ(Get("/export/Cells.csv").body,
            "v\r\n\"'=HYPERLINK(\"\"x\"\")\"\r\n\"'+1\"\r\n\"'-2\"\r\n\"'@SUM(A1)\"\r\n"
            "\"'\ttab\"\r\n\"'\rcr\"\r\nplain\r\na=b\r\n-3\r\n1.5\r\n\";=1\"\r\n\"a;b\"\r\n"
            "\"a\tb\"\r\nx\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\r\n");
  std::string json = Get("/export/Cells.json").body;
  for (const char* exact : {R"j("=HYPERLINK(\"x\")")j", R"j("+1")j", R"j("-2")j", R"j("@SUM(A1)")j",
                            R"j("\u0009tab")j", R"j("\u000dcr")j", R"j(:-3})j", R"j(";=1")j",
                            "\"x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}) {
    EXPECT_NE(json.find(exact), std::string::npos) << exact << "\n" << json;
  }
}

// Eight clients that ask for a large export and read nothing hold no more
// than the export places: the others get 503 with Retry-After, and a plain
// request is answered at once beside them.
TEST_F(ServerTest, SlowExportReadersLeaveWorkersForThePage) {
  Execute(
      "CREATE TABLE Big AS WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k "
      "WHERE n < 100000) SELECT n, printf('%200d', n) AS t FROM k;");
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    int fd = SlowReader(server_->port(), "/export/Big.csv", Host());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // every export has begun or been refused
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/api/relations").status, 200);
  auto took = std::chrono::steady_clock::now() - start;
  std::printf(
      "plain request beside 8 slow export readers: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 2s);
  int refused = 0;
  for (int fd : slow) {
    testing::SetReceiveTimeout(fd, 2);
    char buffer[1024] = {};
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    std::string head(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    Reply reply = testing::ParseReply(head.substr(0, head.find("\r\n\r\n") + 4));
    if (reply.status == 503) {
      ++refused;
      EXPECT_EQ(reply.headers["retry-after"], "5");
    } else {
      EXPECT_EQ(reply.status, 200);
    }
    close(fd);
  }
  EXPECT_EQ(refused, 4);
}

TEST(ReaderTest, ReadsAndNothingElse) {
  testing::TempDir dir;
  std::string path = (dir.path() / "db.sqlite3").string();
  MakeDatabase(path);
  auto [reader, err] = OpenReader(path);
  ASSERT_EQ(err.message(), "");

  auto run = [&](const std::string& sql) {
    auto [stmt, prepare_err] = PrepareStatement(*reader, sql);
    if (prepare_err) return prepare_err;
    for (;;) {
      auto [row, step_err] = stmt.Step();
      if (step_err || !row) return step_err;
    }
  };
  reader->SetDeadline(kQueryBudget);
  EXPECT_EQ(run("SELECT count(*) FROM Numbers JOIN Notes ON Notes.id = Numbers.n").message(), "");
  EXPECT_EQ(run("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 10) "
                "SELECT * FROM k")
                .message(),
            "");
  // The functions an analysis needs, in any case.
  for (const char* allowed : {
           "SELECT count(*), sum(n), avg(n), total(n), min(n), max(n), group_concat(label) "
           "FROM Numbers",
           "SELECT round(1.5), abs(-1), coalesce(NULL, 1), iif(1, 2, 3), IFNULL(NULL, 1), "
           "substr('abc', 2), lower('A'), length('x'), printf('%d', 1), typeof(1)",
           "SELECT date('now'), strftime('%Y', 'now'), julianday('now'), unixepoch()",
           "SELECT json_extract('{\"a\":1}', '$.a'), '{\"a\":1}' ->> 'a', sqrt(4), log(10)",
           "SELECT n, row_number() OVER (ORDER BY n), lag(n) OVER (ORDER BY n) FROM Numbers",
           "SELECT label FROM Numbers WHERE label LIKE 'n1%' OR label GLOB 'n2*'",
           R"(SELECT * FROM "Odd ""quoted"" view")",
       }) {
    EXPECT_EQ(run(allowed).message(), "") << allowed;
  }
  for (const char* refused : {
           "INSERT INTO Notes VALUES (5, 'x', 0)",
           "DELETE FROM Numbers",
           "CREATE TABLE t (x)",
           "DROP VIEW \"Odd \"\"quoted\"\" view\"",
           "PRAGMA journal_mode = DELETE",
           "PRAGMA query_only = 0",
           "ATTACH DATABASE ':memory:' AS other",
           "SELECT load_extension('libc.so.6')",
           // Functions outside the allow-list: fts3_tokenizer hands out a
           // library address and installs a pointer it is given.
           "SELECT hex(fts3_tokenizer('simple'))",
           "SELECT fts3_tokenizer('mine', x'4141414141414141')",
           "SELECT zeroblob(10)",
           "SELECT randomblob(10)",
           "SELECT sqlite_compileoption_get(0)",
           "SELECT sqlite_offset(n) FROM Numbers",
           "BEGIN IMMEDIATE",
           "VACUUM",
       }) {
    EXPECT_NE(run(refused).message(), "") << refused;
  }
  // A statement that would never end is stopped at the deadline.
  reader->SetDeadline(std::chrono::milliseconds(50));
  Error runaway =
      run("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k) "
          "SELECT count(*) FROM k");
  EXPECT_EQ(runaway.message(), "interrupted");
  EXPECT_TRUE(reader->timed_out());
}

}  // namespace
}  // namespace runsift::web
