// The browser interface: the program's own HTTP server on 127.0.0.1:4213,
// and the user's browser opened there.
//
// Thread-safety: UI, Launch and Close run once each, on the main thread,
// UI and Launch after the storage start; the server answers on threads of
// its own ("ui", "ui-<i>") until Close.
#pragma once

#include <string_view>

#include "error.hpp"

namespace runsift::storage {
class Database;
}
namespace runsift::ingest {
class Progress;
}

namespace runsift::web {

inline constexpr std::string_view kHost = "127.0.0.1";
inline constexpr int kPort = 4213;
inline constexpr std::string_view kAddress = "http://127.0.0.1:4213/";

// Starts the interface server over the database db, showing the scan's
// progress (both outlive Close), bound to 127.0.0.1:4213 only, on the
// thread "ui". Returns once it accepts connections, or the reason it cannot
// (the port is taken, for example).
Error UI(storage::Database& db, ingest::Progress& progress);

// The launch step of the entry sequence: UI, then the browser launcher
// (platform::BrowserLauncher) with kAddress. Returns once the launcher has
// started; a thread reaps it. Each failure, also the launcher's end with a
// status other than 0, is the warning "ui: <reason>"; none stops the program.
void Launch(storage::Database& db, ingest::Progress& progress);

// Stops the server, waiting for the requests under way, and closes its
// read-only connections, so that the storage's own close is the last one on
// the database file (which then takes its write-ahead log away). Waits for
// the dashboard's indexes if they are being made. Does nothing when UI has
// not started a server.
void Close();

}  // namespace runsift::web
