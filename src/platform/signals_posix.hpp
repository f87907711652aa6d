// The stop signals on POSIX systems, shared by the signal thread and by
// StartThread, which keeps them from every other thread. Internal to
// platform.
#pragma once

#include <signal.h>

namespace runsift::platform {

// SIGINT and SIGTERM: the signals that start an orderly stop.
inline sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace runsift::platform
