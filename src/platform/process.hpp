// What the process does with its standard streams, its end, its call stack
// and its free memory, which differs between Windows (process_win32.cpp) and
// Linux (process_linux.cpp: thread ids, thread names and the allocator are
// glibc's and Linux's own).
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runsift::platform {

enum class StdStream { kOut, kErr };

// Hands text to the stream in as few writes as the system allows (one for
// any line the log writes), retrying interrupted writes. Failures are ignored.
void WriteAll(StdStream stream, std::string_view text);

// Ends the process at once with status: no destructors, no exit handlers.
[[noreturn]] void ExitNow(int status);

// The program's arguments as UTF-8, the program's name first: argv as given
// on POSIX systems; on Windows the wide command line (the C runtime's argv
// is in the ANSI code page), converted.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// A readable trace of the calling thread's calls, innermost first, one frame
// per line, headed by the thread's name: with demangled function names on
// Linux; on Windows as module+offset (with the name where the system's
// symbol reader finds one), for addr2line.
std::string StackTrace();

// The calling thread's name ("main" for the first thread).
std::string ThreadName();

// Hands memory the allocator holds free back to the system, as far as the
// allocator allows: after an outsized piece of work, so that the process's
// footprint returns to its usual size. Costs milliseconds on a large heap.
void ReleaseFreeMemory();

}  // namespace runsift::platform
