#include "platform/thread.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/profiling.hpp"
#include "platform/signals_posix.hpp"

namespace runsift::platform {
namespace {

// Names the calling thread; the system keeps at most 15 characters.
void NameThisThread(const std::string& name) {
  const std::string shown = name.substr(0, 15);
#if defined(__APPLE__)
  pthread_setname_np(shown.c_str());
#else
  pthread_setname_np(pthread_self(), shown.c_str());
#endif
}

}  // namespace

std::thread StartThread(std::string name, std::function<void()> fn) {
#if RUNSIFT_INSTRUMENT
  profiling::RecordThreadStart(name);
#endif
  // The new thread inherits the mask in force while it is created: block the
  // stop signals for it, then restore the caller's mask.
  sigset_t stop = StopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  std::thread thread([name = std::move(name), fn = std::move(fn)] {
    NameThisThread(name);
    fn();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

void LowerThisThreadsPriority() {
#if defined(__linux__)
  // A Linux thread has a nice value of its own, which anyone may raise.
  // Ten steps give it about a tenth of the share of a thread of normal
  // priority when both want a core. (With five, a third, the writer of a
  // 10,000-run scan still waited 0.35-0.40 s for a core; with ten,
  // 0.18-0.23 s.)
  constexpr int kNicer = 10;
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)setpriority(PRIO_PROCESS, self, nice + kNicer);
#endif
}

}  // namespace runsift::platform
