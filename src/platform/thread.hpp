// Where the program starts its threads.
//
// Every thread of the program is started here, under a name that shows in
// fatal traces, debuggers and diagnostics. Threads started here never take
// the stop signals: those reach only the thread that waits for them, so no
// other thread is ever interrupted by an orderly stop. Each start is recorded
// with its stack for the diagnostics endpoint (platform/profiling.hpp).
//
// Thread-safety: may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace runsift::platform {

// Starts fn on a new thread named name (at most 15 characters are kept).
std::thread StartThread(std::string name, std::function<void()> fn);

// Lowers the calling thread's scheduling priority below that of the
// program's other threads and of the user's other programs: for bulk work
// whose results one thread of normal priority takes in turn (the scan's
// workers, whose runs the database's writer stores), so that the one
// thread is not kept waiting for a core by the many, and the game played
// beside the scan is not slowed by it. Does nothing where the system has no
// priority per thread (macOS).
void LowerThisThreadsPriority();

}  // namespace runsift::platform
