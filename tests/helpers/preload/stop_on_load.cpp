// A library that, as it is loaded, sends its own process the stop signal
// named by RUNSIFT_STOP_ON_LOAD ("INT" or "TERM"). Preloaded into the
// program, it is a stop that arrives while the shared libraries are set up,
// before any initialiser of the program itself has run.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

[[gnu::constructor]] void StopOnLoad() {
  const char* name = std::getenv("RUNSIFT_STOP_ON_LOAD");
  if (name == nullptr) return;
  kill(getpid(), std::string_view(name) == "TERM" ? SIGTERM : SIGINT);
}

}  // namespace
