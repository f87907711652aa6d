// What the process does with its standard streams, its end, its call stack
// and its free memory, which differs between Windows (process_win32.cpp) and
// Linux (process_linux.cpp: thread ids, thread names and the allocator are
// glibc's and Linux's own).
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace runsift::platform {

enum class StdStream { kOut, kErr };

// Hands text to the stream in as few writes as the system allows (one for
// any line the log writes), retrying interrupted writes. Failures are ignored.
void WriteAll(StdStream stream, std::string_view text);

// Ends the process at once with status: no destructors, no exit handlers.
[[noreturn]] void ExitNow(int status);

// A readable trace of the calling thread's calls, innermost first, one frame
// per line with demangled function names, headed by the thread's name.
std::string StackTrace();

// The calling thread's name ("main" for the first thread).
std::string ThreadName();

// Hands memory the allocator holds free back to the system, as far as the
// allocator allows: after an outsized piece of work, so that the process's
// footprint returns to its usual size. Costs milliseconds on a large heap.
void ReleaseFreeMemory();

}  // namespace runsift::platform
