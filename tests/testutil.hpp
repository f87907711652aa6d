// Helpers shared by the tests: temporary folders, files, and the program run
// as a real process.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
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

#if defined(_WIN32)
// The signals the tests send, as testutil_win32.cpp maps them: SIGINT is a
// Ctrl+C and SIGTERM a Ctrl+Break on the child's console, SIGKILL ends it.
#ifndef SIGKILL
#define SIGKILL 9
#endif
#endif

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

// The runsift program under test, and the folder of test helper programs.
inline const std::string kRunsift = RUNSIFT_BINARY;
inline const std::string kHelpers = std::string(RUNSIFT_BUILD_DIR) + "/helpers/";
inline const std::string kTools = std::string(RUNSIFT_BUILD_DIR) + "/tools/";

}  // namespace runsift::testing
