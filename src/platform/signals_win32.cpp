#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "platform/signals.hpp"

namespace runsift::platform {
namespace {

// Constant-initialised: HoldStopSignals runs before any initialiser.
constinit std::atomic<StopQueue*> stop_queue{nullptr};
// A request that came before the queue was there; RegisterStopSignals hands
// it on.
constinit std::atomic<bool> held_request{false};
constinit std::atomic<bool> installed{false};

// Runs on a thread the system creates for the event; it only hands the
// request to the queue, whose waiter does the work. The flag is set before
// the queue is read, and RegisterStopSignals sets the queue before it reads
// the flag: one of the two pushes the request (twice is harmless).
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      held_request.store(true);
      if (StopQueue* queue = stop_queue.load()) queue->Push();
      // Returning from close, log-off and shutdown lets the system end the
      // process: the main thread has this long for its orderly stop.
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void HoldStopSignals() {
  // A Ctrl+C that the process was started to ignore (SetConsoleCtrlHandler
  // with no handler, inherited) reaches no handler: it stays ignored.
  if (!installed.exchange(true)) SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RegisterStopSignals(StopQueue& queue) {
  // Installed on the caller's thread at the latest, so that a Ctrl+C that
  // comes right after the return finds the handler in place.
  HoldStopSignals();
  stop_queue.store(&queue);
  if (held_request.load()) queue.Push();
}

}  // namespace runsift::platform
