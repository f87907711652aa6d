#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "platform/signals.hpp"
#include "platform/signals_posix.hpp"
#include "platform/thread.hpp"

namespace runsift::platform {
namespace {

// Constant-initialised: HoldStopSignals runs before any initialiser.
constinit std::atomic<bool> noted{false};
constinit std::atomic<bool> interrupt_ignored{false};

}  // namespace

bool InterruptIgnored() { return interrupt_ignored.load(std::memory_order_acquire); }

void HoldStopSignals() {
  if (!noted.exchange(true, std::memory_order_acq_rel)) {
    // Only the ignored and the default action survive an exec: an ignored
    // SIGINT is the starter's choice. A blocked signal would be queued even
    // while ignored, so it must not be blocked then.
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      interrupt_ignored.store(true, std::memory_order_release);
    }
  }
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void RegisterStopSignals(StopQueue& queue) {
  // Every other thread has the signals blocked already; once the caller has
  // too, a signal stays pending until the waiter below takes it.
  HoldStopSignals();
  sigset_t stop = StopSignals();
  StartThread("signals", [&queue, stop] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&stop, &signal_number) == 0) queue.Push();
    }
  }).detach();
}

}  // namespace runsift::platform
