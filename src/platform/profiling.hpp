// Records that the diagnostics endpoint reads: every wait on a project lock or
// condition variable (with the waiter's stack), and where each thread was
// started.
//
// Recording happens on the slow paths only: a Mutex records nothing unless
// its try_lock fails, so an uncontended lock costs what it did before. Each
// record is one entry per (kind, lock name, stack) with a count and the total
// wait, kept in a process-wide table behind its own plain std::mutex, so the
// table never records itself.
//
// With RUNSIFT_INSTRUMENT set to 0 (the CMake option RUNSIFT_INSTRUMENTATION)
// locks and thread starts record nothing: the baseline for measuring what
// recording costs.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifndef RUNSIFT_INSTRUMENT
#define RUNSIFT_INSTRUMENT 1
#endif

namespace runsift::platform::profiling {

enum class WaitKind {
  kLock,     // a Mutex that was held by another thread
  kCondVar,  // a CondVar wait, until woken and holding its mutex again
};

// At most this many frames of a stack are kept.
inline constexpr int kMaxFrames = 32;

// Adds one wait of nanos nanoseconds on the lock named lock (a string that
// lives as long as the process, like every Mutex name), by the waiter whose
// stack (from CaptureStack) is frames[0..depth).
void RecordWait(WaitKind kind, const char* lock, int64_t nanos, const uintptr_t* frames, int depth);

struct WaitRecord {
  WaitKind kind;
  const char* lock;
  std::vector<uintptr_t> stack;  // return addresses, innermost first
  int64_t count = 0;
  int64_t nanos = 0;
};

// Every wait recorded so far, one entry per kind, lock and stack.
std::vector<WaitRecord> Waits();

// Notes that the calling thread starts a thread named name, with its stack.
void RecordThreadStart(const std::string& name);

struct ThreadStart {
  std::vector<uintptr_t> stack;    // return addresses, innermost first
  int64_t count = 0;               // threads started from this stack
  std::vector<std::string> names;  // their distinct names, the first kMaxNames
};
inline constexpr size_t kMaxNames = 8;

// Every thread start recorded so far, one entry per stack, in the order the
// stacks first started a thread.
std::vector<ThreadStart> ThreadStarts();

// Fills frames with up to max return addresses of the calling thread,
// leaving out the innermost skip frames besides this function's own. Returns
// the count; 0 where the platform cannot walk the stack.
int CaptureStack(uintptr_t* frames, int max, int skip);

}  // namespace runsift::platform::profiling
