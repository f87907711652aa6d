// The last requests that the program's HTTP servers answered, recorded by
// their gate (http/gate.hpp) and read by the diagnostics endpoint
// (/debug/pprof/requests). The console holds only the
// program's own messages; this is where a developer looks for requests.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runsift::http {

// Requests kept; an older one makes room for a newer.
inline constexpr size_t kMaxRequests = 1000;
// Of a request's target, this many bytes are kept.
inline constexpr size_t kMaxTargetBytes = 256;

// Notes one answered request of the server called server ("ui", "diag").
void RecordRequest(std::string_view server, std::string_view method, std::string_view target,
                   int status);

// The kept requests, oldest first, one line each: "<seconds since start>
// <server> <method> <target> <status>". Bytes of the target outside
// printable ASCII are written as \xHH.
std::string RecentRequests();

}  // namespace runsift::http
