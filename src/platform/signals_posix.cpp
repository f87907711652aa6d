#include <pthread.h>
#include <signal.h>

#include "platform/signals.hpp"
#include "platform/signals_posix.hpp"
#include "platform/thread.hpp"

namespace runsift::platform {

void RegisterStopSignals(StopQueue& queue) {
  // Every other thread has the signals blocked already; once the caller has
  // too, a signal stays pending until the waiter below takes it.
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  StartThread("signals", [&queue, stop] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&stop, &signal_number) == 0) queue.Push();
    }
  }).detach();
}

}  // namespace runsift::platform
