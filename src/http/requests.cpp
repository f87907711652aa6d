#include "http/requests.hpp"

#include <chrono>
#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace runsift::http {
namespace {

using Clock = std::chrono::steady_clock;

// Plain std::mutex: a lock of the project's own would record its waits, and
// requests to the endpoint would then show up in its own profiles.
struct Log {
  std::mutex mutex;
  std::deque<std::string> lines;
  const Clock::time_point start = Clock::now();
};

Log& Shared() {
  static Log* log = new Log;  // never destroyed: servers may answer while the process ends
  return *log;
}

std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxTargetBytes)) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  if (text.size() > kMaxTargetBytes) out += "...";
  return out;
}

}  // namespace

void RecordRequest(std::string_view server, std::string_view method, std::string_view target,
                   int status) {
  Log& log = Shared();
  double seconds = std::chrono::duration<double>(Clock::now() - log.start).count();
  std::string line = fmt::format("{:.3f} {} {} {} {}\n", seconds, Printable(server),
                                 Printable(method), Printable(target), status);
  std::lock_guard<std::mutex> guard(log.mutex);
  if (log.lines.size() >= kMaxRequests) log.lines.pop_front();
  log.lines.push_back(std::move(line));
}

std::string RecentRequests() {
  Log& log = Shared();
  std::lock_guard<std::mutex> guard(log.mutex);
  std::string out;
  for (const std::string& line : log.lines) out += line;
  return out;
}

}  // namespace runsift::http
