// The dashboard's data requests on a database of 10,000 generated runs:
// the 50th and 95th percentile and the slowest answer per endpoint, through
// HTTP as the page asks, over the varied filters a player sets.
//
//   build/bench/dashboard_bench [database]
//
// Without a database, one is made once at build/bench-data/dashboard10k.sqlite3
// from a generated profile (genprofile, then runsift --headless until
// "indexed all runs"). The target is a 95th percentile under 100 ms.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "ingest/progress.hpp"
#include "stats/db.hpp"
#include "storage/storage.hpp"
#include "web/cache.hpp"
#include "web/server.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 10'000;
constexpr int kRequestsPerEndpoint = 60;

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Indexes a generated profile into path; false on failure.
bool MakeDatabase(const fs::path& path) {
  fs::path dir = path.parent_path();
  fs::create_directories(dir);
  fs::path profile = dir / "profile10k";
  if (!fs::exists(profile / "saves")) {
    if (!Run(fmt::format("'{}' --out '{}' --runs {} --seed 11", RUNSIFT_GENPROFILE,
                         profile.string(), kRuns))) {
      return false;
    }
  }
  fs::path log = dir / "index.log";
  std::fprintf(stderr, "indexing %d generated runs into %s\n", kRuns, path.c_str());
  pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen(log.c_str(), "w", stderr);
    FILE* quiet = std::freopen("/dev/null", "w", stdout);  // a line per run
    (void)out;
    (void)quiet;
    execl(RUNSIFT_PROGRAM, RUNSIFT_PROGRAM, "--headless", "--profile", profile.c_str(),
          "--database", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ifstream in(log);
    bool done = false;
    for (std::string line; !done && std::getline(in, line);) {
      done = line.find("indexed all runs") != std::string::npos;
    }
    if (done) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
  }
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
  return true;
}

double Percentile(std::vector<double> ms, double p) {
  std::sort(ms.begin(), ms.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[std::min(at, ms.size() - 1)];
}

struct Endpoint {
  std::string name;
  std::vector<std::string> targets;  // GET targets, or SQL texts for the query box
  bool post = false;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path database = argc > 1
                          ? fs::path(argv[1])
                          : fs::path(RUNSIFT_BUILD_DIR) / "bench-data" / "dashboard10k.sqlite3";
  if (!fs::exists(database) && !MakeDatabase(database)) {
    std::fprintf(stderr, "cannot make the database %s\n", database.c_str());
    return 1;
  }
  // The indexes, as the program makes them once its scan is done: through
  // the storage's writer. Opening and closing the storage are timed apart.
  auto millis = [](Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  };
  auto started = Clock::now();
  runsift::storage::Settings settings;
  settings.db = database.string();
  settings.reindex = false;
  auto [db, indexed] = runsift::storage::Open(settings, runsift::stats::Types);
  std::printf("storage opened in %.0f ms\n", millis(started));
  started = Clock::now();
  if (!indexed) indexed = runsift::web::MakeIndexes(*db);
  std::printf("indexes ready in %.0f ms\n", millis(started));
  started = Clock::now();
  if (db) {
    if (runsift::Error closing = db->CloseAndReport(); !indexed) indexed = closing;
  }
  std::printf("storage closed in %.0f ms\n", millis(started));
  if (indexed) {
    std::fprintf(stderr, "%s\n", indexed.message().c_str());
    return 1;
  }

  const runsift::ingest::Progress progress;  // of no scan
  runsift::web::Server server(database.string(), progress);
  if (auto err = server.Bind("127.0.0.1", 0)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  // As the program does once its scan is done.
  started = Clock::now();
  if (auto err = server.ReadOffers()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("offers read in %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  std::thread serving([&] { server.Serve(); });
  httplib::Client client("127.0.0.1", server.port());
  httplib::Headers headers = {{"Host", fmt::format("127.0.0.1:{}", server.port())}};

  // Run ids for the run pages, from the runs list itself.
  std::vector<std::string> run_pages;
  if (auto res = client.Get("/api/runs?size=100&sort=floors", headers)) {
    for (size_t at = res->body.find("\"id\":\""); at != std::string::npos;
         at = res->body.find("\"id\":\"", at + 1)) {
      run_pages.push_back("/api/run/" + res->body.substr(at + 6, 32));
    }
  }
  // The most offered name of each kind, for the pages of one card, option
  // and relic.
  auto most_offered = [&](const std::string& api) {
    std::string name;
    if (auto res = client.Get("/api/" + api + "?sort=offered", headers)) {
      size_t at = res->body.find("\"name\":\"");
      if (at != std::string::npos) {
        at += 8;
        name = res->body.substr(at, res->body.find('"', at) - at);
      }
    }
    return httplib::detail::encode_query_param(name);
  };
  const std::string card = most_offered("cards"), option = most_offered("ancients"),
                    relic = most_offered("relics");
  std::string character = "character=CHARACTER.WARDEN";
  std::vector<std::string> filters = {
      "",
      character,
      character + "&act=2",
      "amin=3&amax=8",
      "version=v0.11.1",
      "from=2030-01-01&to=2040-12-31",
      character + "&amin=5&from=2025-01-01",
      "act=3&amin=9",
  };
  // A run's page answers its place in the Runs list under the list's
  // parameters too.
  const std::string lists[] = {"", "?sort=floors&dir=asc", "?" + character + "&sort=character",
                               "?mode=coop&result=win&sort=ascension"};
  for (size_t i = 0; i < run_pages.size(); ++i) run_pages[i] += lists[i % std::size(lists)];
  auto with = [&](const std::string& path, const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (const auto& f : filters) {
      for (const auto& e : extra) {
        std::string q = f + (f.empty() || e.empty() ? "" : "&") + e;
        out.push_back(path + (q.empty() ? "" : "?" + q));
      }
    }
    return out;
  };
  std::vector<Endpoint> endpoints = {
      {"status", {"/api/status"}},
      {"filters", {"/api/filters"}},
      {"overview", with("/api/overview", {""})},
      {"deaths", with("/api/deaths", {"", "player=all&mode=coop"})},
      {"cards", with("/api/cards", {"", "sort=winrate&dir=asc", "min=50&hide=1", "player=all"})},
      {"ancients", with("/api/ancients", {"", "sort=pickrate", "min=50&hide=1"})},
      {"relics", with("/api/relics", {"", "sort=winrate", "player=all&mode=coop"})},
      {"choice", with("/api/choice", {"kind=card&name=" + card, "kind=ancient&name=" + option,
                                      "kind=relic&name=" + relic + "&player=all"})},
      {"runs", with("/api/runs", {"", "page=7&sort=floors", "result=win&sort=ascension&dir=asc"})},
      {"runs held",
       with("/api/runs", {"card=" + card, "card=" + card + "&result=won&player=partner",
                          "relic=" + relic + "&sort=floors"})},
      {"partner", with("/api/cards", {"player=partner"})},
      {"partner 1", with("/api/choice", {"kind=card&name=" + card + "&player=partner"})},
      {"run", run_pages},
      {"trends", with("/api/trends", {"", "player=all&abandoned=out"})},
      {"tables",
       {"/api/relations/FloorStat?has.ModelID=BOSS&min.DamageTaken=20",
        "/api/relations/CardChoice?eq.Picked=1&max.Ascension=4&sort=Card",
        "/api/relations/RunStat?has.Character=WARDEN&min.Ascension=5&sort=StartTime&dir=desc"}},
      {"sql",
       {"SELECT Character, count(*) AS runs, sum(Win) AS wins FROM RunStat GROUP BY Character",
        "SELECT Card, count(*) FROM CardChoice WHERE Picked GROUP BY Card ORDER BY 2 DESC",
        "SELECT * FROM RunStat ORDER BY FloorsClimbed DESC"},
       true},
  };

  // "first": the first request of each distinct target, before the server
  // keeps its answer; "all": every request, the first ones included.
  std::printf("%-10s %9s %9s %9s %9s %9s %9s\n", "endpoint", "first p50", "first p95", "first max",
              "all p50", "all p95", "requests");
  bool all_fast = true;
  for (const Endpoint& e : endpoints) {
    if (e.targets.empty()) continue;
    std::vector<double> ms, first;
    int requests = std::max(kRequestsPerEndpoint, static_cast<int>(e.targets.size()));
    for (int i = 0; i < requests; ++i) {
      const std::string& target = e.targets[static_cast<size_t>(i) % e.targets.size()];
      auto begin = Clock::now();
      httplib::Result res = e.post ? client.Post("/api/sql", headers,
                                                 "{\"sql\":\"" + target + "\"}", "application/json")
                                   : client.Get(target, headers);
      double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      if (!res || res->status != 200) {
        std::fprintf(stderr, "%s: %s\n", target.c_str(), res ? res->body.c_str() : "no answer");
        return 1;
      }
      ms.push_back(took);
      if (static_cast<size_t>(i) < e.targets.size()) first.push_back(took);
    }
    double p95 = Percentile(ms, 0.95);
    all_fast = all_fast && p95 < 100 && Percentile(first, 0.95) < 100;
    std::printf("%-10s %9.1f %9.1f %9.1f %9.1f %9.1f %9zu\n", e.name.c_str(),
                Percentile(first, 0.5), Percentile(first, 0.95),
                *std::max_element(first.begin(), first.end()), Percentile(ms, 0.5), p95, ms.size());
  }
  std::printf("%s\n", all_fast ? "every endpoint under 100 ms at the 95th percentile"
                               : "SLOW: some endpoint at or over 100 ms at the 95th percentile");
  server.Stop();
  serving.join();
  return 0;
}
