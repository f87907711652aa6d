// The stop signals on POSIX systems, shared by the signal thread and by
// StartThread, which keeps them from every other thread. Internal to
// platform.
#pragma once

#include <signal.h>

namespace runsift::platform {

// True when SIGINT was ignored as the process started (a shell's background
// job): it then stays ignored and is no stop signal. Noted by the first
// HoldStopSignals.
bool InterruptIgnored();

// The signals that start an orderly stop: SIGTERM, and SIGINT unless it came
// in ignored.
inline sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  if (!InterruptIgnored()) sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace runsift::platform
