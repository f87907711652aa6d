// The diagnostics endpoint: profiles of the running program over HTTP on
// 127.0.0.1:6060, in formats the pprof tools read.
//
//   /debug/pprof/               an HTML index of everything below
//   /debug/pprof/cmdline        the program's arguments, NUL-separated
//   /debug/pprof/profile        ?seconds=N (default 30): a CPU profile
//                               (gperftools), one at a time
//   /debug/pprof/symbol         GET: "num_symbols: 1"; POST, or GET with a
//                               query, of '+'-joined hex addresses: one
//                               "0xADDR name" line per known address
//   /debug/pprof/requests       the last requests both servers answered
//   /debug/pprof/trace          ?seconds=N (default 1): the program's spans
//                               (trace/trace.hpp) as Chrome trace JSON
//   /debug/pprof/<name>         threads, heap, allocs, block, mutex,
//                               threadcreate
//
// Same guards as the interface: a Host header other than 127.0.0.1:6060,
// localhost:6060 or [::1]:6060 gets 403, since the command line names the
// player's folder; so does a request that a browser marks as coming from a
// page of another origin (Sec-Fetch-Site, Origin), which could otherwise
// start a profile from an <img> tag. Answers carry
// Cross-Origin-Resource-Policy: same-origin. Paths whose backend the system
// lacks answer 501. Connections are held as http::LocalServer (http/gate.hpp) holds them:
// four workers, at most 32 connections.
//
// Thread-safety: SetCommandLine before StartEndpoint; StartEndpoint once. The server listens
// on the thread "diagnostics" and answers on the workers "diag-<i>".
#pragma once

#include <string_view>

namespace runsift::diagnostics {

inline constexpr std::string_view kEndpointHost = "127.0.0.1";
inline constexpr int kEndpointPort = 6060;

// Keeps the program's arguments for /debug/pprof/cmdline.
void SetCommandLine(int argc, char** argv);

// Starts the server on its own thread and returns at once. When the port
// cannot be taken (another copy of the program holds it), that thread ends
// without a word and the program runs on without the endpoint.
void StartEndpoint();

}  // namespace runsift::diagnostics
