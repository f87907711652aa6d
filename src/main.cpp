#include <string>
#include <vector>

#include "app.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace {

// The stop signals are held before the initialisers of the shared libraries
// and of the program itself run: a stop that arrives while they run waits
// for the signal thread instead of ending the process. Only the dynamic
// loader runs earlier (a few milliseconds of mapping the libraries, in which
// a stop still has its default effect). Only the program does this; the
// library it shares with the tests leaves their signals alone.
void HoldStopSignalsFirst() { runsift::platform::HoldStopSignals(); }

#if defined(__ELF__)
// The executable's .preinit_array runs before every initialiser, those of
// the shared libraries included.
[[gnu::used,
  gnu::section(".preinit_array")]] void (*const hold_stop_signals)() = &HoldStopSignalsFirst;
#else
// Elsewhere the first of the program's own initialisers (the libraries are
// linked in statically on Windows).
[[gnu::constructor(101)]] void HoldStopSignalsEarly() { HoldStopSignalsFirst(); }
#endif

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 arguments on every system; they live until the process ends.
  static std::vector<std::string> args = runsift::platform::CommandLineArguments(argc, argv);
  static std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  runsift::Main(static_cast<int>(args.size()), pointers.data());
}
