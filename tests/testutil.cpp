/*
 * Gives the tests temporary folders, file reading, SQLite access from outside the program, and
 * regular expressions. A Process has its child's output in files of its own temporary folder, so
 * waiting for output and collecting it afterwards both come down to reading those files again.
 * Each SQLite helper opens a connection of its own and closes it before returning. The Regex
 * methods that return text copy it out through one shared function.
 */
#include "testutil.hpp"

#include <sqlite3.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace runsift::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate =
        fs::temp_directory_path() / ("runsift-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // A name already taken makes create_directory return false, so the loop draws another name and
    // never shares a folder.
    if (fs::create_directory(candidate, ec)) {
      // Resolves symbolic links, so path_ is a real path even where the system's temporary folder
      // is reached through a link.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so a test that removed permissions
  // does not leave its folder behind.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The error_code form keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(std::string_view relative, std::string_view content) const {
  // Going through u8string has the name read as UTF-8 on every platform.
  fs::path p = path_ / fs::path(std::u8string(relative.begin(), relative.end()));
  fs::create_directories(p.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // path is returned. Binary mode keeps line ends as given.
  std::ofstream(p, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

#if !defined(_WIN32)  // testutil_win32.cpp reads with every sharing mode
// A file that cannot be opened reads as "", like an empty one, so a Process can be polled before
// its child has created its files.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
#endif

int64_t CountIn(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // Stays -1 when any step of the chain below fails, and also when the query gives no row.
  int64_t n = -1;
  if (sqlite3_open_v2(Utf8(db_path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    n = sqlite3_column_int64(stmt, 0);
  }
  // The statement goes first: sqlite3_close refuses a connection that still has one. Both calls
  // accept null.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

std::string ExecIn(const fs::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  char* message = nullptr;
  std::string out;
  // Unlike CountIn, this creates a missing database file.
  if (sqlite3_open(Utf8(db_path).c_str(), &db) != SQLITE_OK) {
    // Copied into out before the close, which ends the life of SQLite's text.
    out = sqlite3_errmsg(db);
  } else if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    out = message != nullptr ? message : "failed";
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return out;
}

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reads both files whole each time, so text that arrives in several writes is still found.
    if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Process::out() const { return ReadFile(files_.path() / "out"); }
std::string Process::err() const { return ReadFile(files_.path() / "err"); }

bool MakeLink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}

std::string Utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Finished RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const fs::path& cwd) {
  Process p(program, args, env, cwd);
  // Waiting first means the files hold all that the process wrote.
  int status = p.Wait();
  return {status, p.out(), p.err()};
}

struct Regex::Compiled {
  std::regex re;
};

Regex::Regex(const std::string& pattern)
    : compiled_(std::make_shared<const Compiled>(Compiled{std::regex(pattern)})) {}

namespace {

// Copies the groups, since an smatch only points into the searched text. For (a)|(b) over "b" the
// result is "b", nullopt, "b".
Regex::Groups GroupsOf(const std::smatch& m) {
  Regex::Groups groups;
  for (const auto& group : m) {
    groups.push_back(group.matched ? std::optional<std::string>(group.str()) : std::nullopt);
  }
  return groups;
}

}  // namespace

bool Regex::Matches(const std::string& text) const { return std::regex_match(text, compiled_->re); }

bool Regex::FoundIn(const std::string& text) const {
  return std::regex_search(text, compiled_->re);
}

std::optional<Regex::Groups> Regex::Match(const std::string& text) const {
  std::smatch m;
  if (!std::regex_match(text, m, compiled_->re)) return std::nullopt;
  return GroupsOf(m);
}

std::optional<Regex::Groups> Regex::Search(const std::string& text) const {
  std::smatch m;
  if (!std::regex_search(text, m, compiled_->re)) return std::nullopt;
  return GroupsOf(m);
}

std::vector<Regex::Groups> Regex::FindAll(const std::string& text) const {
  std::vector<Groups> all;
  // Matches do not overlap: "aa" over "aaaa" gives two. CountIn makes the same walk without
  // copying.
  for (std::sregex_iterator it(text.begin(), text.end(), compiled_->re), end; it != end; ++it) {
    all.push_back(GroupsOf(*it));
  }
  return all;
}

size_t Regex::CountIn(const std::string& text) const {
  return static_cast<size_t>(std::distance(
      std::sregex_iterator(text.begin(), text.end(), compiled_->re), std::sregex_iterator()));
}

}  // namespace runsift::testing
