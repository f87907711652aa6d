#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "platform/signals.hpp"

namespace runsift::platform {
namespace {

std::atomic<StopQueue*> stop_queue{nullptr};

// Runs on a thread the system creates for the event; it only hands the
// request to the queue, whose waiter does the work.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (StopQueue* queue = stop_queue.load()) {
        queue->Push();
        // Returning from close, log-off and shutdown lets the system end
        // the process: the main thread has this long for its orderly stop.
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(5000);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void RegisterStopSignals(StopQueue& queue) {
  stop_queue.store(&queue);
  // Registered here, on the caller's thread, so that a Ctrl+C that comes
  // right after the return finds the handler in place.
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace runsift::platform
