// Starting another program without waiting for it: how the interface opens
// the user's browser.
//
// A browser launcher may stay until the browser it started ends, so nobody
// waits for it in the foreground: a thread of its own ("launcher") waits for
// its end, reaps it and reports how it ended. Its standard input and output
// are the null device, so nothing it prints lands among the program's log
// lines; how it failed is told through the report.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "error.hpp"

namespace runsift::platform {

// Called once a started program has ended: none when it ended with status 0,
// otherwise an error that names the program ("xdg-open: exit status 3",
// "xdg-open: killed by signal 9").
using ProgramEnded = std::function<void(const Error& err)>;

// Starts program, found through the executable search path (PATH), with
// args, and returns once it runs. Returns the failure to start it, naming
// the program ("xdg-open: not found in PATH"); ended is then not called.
Error StartProgram(const std::string& program, const std::vector<std::string>& args,
                   ProgramEnded ended);

// The program that opens an address in the user's browser on this system:
// "explorer" on Windows, "open" on macOS, "xdg-open" elsewhere.
const char* BrowserLauncher();

// Opens address with BrowserLauncher, as StartProgram does. "explorer",
// which ends with status 1 even when it has opened the address, counts as
// successful then.
Error OpenBrowser(const std::string& address, ProgramEnded ended);

}  // namespace runsift::platform
