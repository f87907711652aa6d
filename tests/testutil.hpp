// Helpers shared by the tests: temporary folders, files, and the program run
// as a real process.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runsift::testing {

// A fresh folder, removed with everything below it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder, creating its parent folders.
  std::filesystem::path Write(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);

// The number that a query (its first column of its first row) gives over the
// database file, opened read-only; -1 when the file or the query fails.
int64_t CountIn(const std::filesystem::path& db_path, const std::string& sql);
// Runs sql (any number of statements) on the database file: "" when it
// succeeds, else SQLite's message.
std::string ExecIn(const std::filesystem::path& db_path, const char* sql);
// Makes a symbolic link to a folder; false where links cannot be made (wine
// cannot make them; Windows only with a privilege), kNoLinks saying why.
bool MakeLink(const std::filesystem::path& target, const std::filesystem::path& link);
inline constexpr const char* kNoLinks =
    "symbolic links cannot be made here (wine cannot; Windows needs a privilege)";

// A path as UTF-8 text: path::string() is in the ANSI code page on Windows.
std::string Utf8(const std::filesystem::path& path);
// Sets an environment variable of this process; an empty value removes it.
void SetEnv(const std::string& name, const std::string& value);
// True when permission bits do not bind this process: POSIX's superuser.
// Windows has no permission bits to test.
bool PermissionsDoNotBind();

#if defined(_WIN32)
// The signals the tests send, as testutil_win32.cpp maps them: SIGINT and
// SIGTERM are a Ctrl+C on the child's console, SIGKILL ends it.
#ifndef SIGKILL
#define SIGKILL 9
#endif
#endif

// Sets this process's time zone (TZ) for the life of the object. Only where
// the C library follows TZ: on Windows local time is the system's zone,
// which a process cannot choose, and tests that need a zone of their own
// skip there with kNoZoneOfOurOwn.
#if defined(_WIN32)
inline constexpr bool kZoneOfOurOwn = false;
#else
inline constexpr bool kZoneOfOurOwn = true;
#endif
inline constexpr const char* kNoZoneOfOurOwn =
    "local time on Windows is the system's zone, which a process cannot set for itself";
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// A child process with its standard output and error captured to files.
class Process {
 public:
  // Starts program with args; env entries are added to (or replace) the
  // current environment, an empty value removes the variable.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {},
          const std::filesystem::path& cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int signal_number);
  // Waits for the end and returns the exit status, or 128+signal.
  int Wait();
  // Waits until the text appears on standard output or error; false on timeout.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the process runs a thread of that name; false on timeout.
  bool WaitForThread(std::string_view name,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until a stop request (Signal(SIGINT)) would reach the program's
  // stop queue: its "signals" thread runs (POSIX); on Windows, where the
  // console handler is in place before the program writes anything, it has
  // written something.
  bool WaitForStopHandler();
  int pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

 private:
  int pid_ = -1;
  int status_ = -1;
#if defined(_WIN32)
  void* handle_ = nullptr;  // of the process
#endif
  TempDir files_;
};

// Runs to the end; convenient for short-lived invocations.
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::filesystem::path& cwd = {});

// A regular expression, ECMAScript grammar. std::regex is instantiated in
// testutil.cpp alone: it takes long to compile, and every test file that used
// it paid for it again.
class Regex {
 public:
  explicit Regex(const std::string& pattern);
  // One match: the whole match, then each group; a group that took no part
  // in the match is nullopt.
  using Groups = std::vector<std::optional<std::string>>;
  bool Matches(const std::string& text) const;                  // the whole text
  bool FoundIn(const std::string& text) const;                  // somewhere in the text
  std::optional<Groups> Match(const std::string& text) const;   // the whole text
  std::optional<Groups> Search(const std::string& text) const;  // the first match in it
  std::vector<Groups> FindAll(const std::string& text) const;
  size_t CountIn(const std::string& text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// The runsift program under test, and the folder of test helper programs.
inline const std::string kRunsift = RUNSIFT_BINARY;
inline const std::string kHelpers = std::string(RUNSIFT_BUILD_DIR) + "/helpers/";
inline const std::string kTools = std::string(RUNSIFT_BUILD_DIR) + "/tools/";

}  // namespace runsift::testing
