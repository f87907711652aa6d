// The program's entry sequence.
//
// Start-up initialisation lets every subsystem declare its options and set up
// its process-wide values; then Main parses the command line, starts the
// storage, opens the profile folder, starts the scanner, launches the
// interface and waits for a stop signal.
#pragma once

#include <string>

namespace runsift::options {
class OptionSet;
}

namespace runsift {

// The value of --profile: the player's profile folder.
inline std::string Profile;

// Declares the six options into set, each by the subsystem that owns its
// value. Resolves the default database path (and creates its folder).
void DeclareOptions(options::OptionSet& set);

// Runs the program; returns only through the end of the process: status 0
// after a stop signal, 1 after a fatal report, 2 after a bad command line.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace runsift
