#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/signals.hpp"
#include "platform/thread.hpp"

namespace runsift::platform {
namespace {

std::atomic<StopQueue*> stop_queue{nullptr};

// Runs on a thread the system creates for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (StopQueue* queue = stop_queue.load()) {
        queue->Push();
        // Returning lets the system end the process for close, log-off and
        // shutdown; give the main thread time for its orderly stop first.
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
  StartThread("signals", [] { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }).detach();
}

}  // namespace runsift::platform
