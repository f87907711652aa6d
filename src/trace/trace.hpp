// Spans of the program's own work, for the diagnostics endpoint's trace.
//
// A Span marks one piece of work from its construction to its destruction:
//
//   trace::Span span("enrich", name, short_id);
//
// While no trace runs, a Span costs one relaxed atomic load and copies
// nothing. While a trace runs (StartTrace to StopTrace), each span that began
// during it is kept with its thread, start and duration; the texts are copied
// then, so they need only live as long as the constructor call.
//
// Categories in use: "ingest" (the folder walk, one run file), "enrich" (one
// enricher on one run), "storage" (one insert transaction).
//
// Thread-safety: Spans may be made on any thread; StartTrace and StopTrace
// from any thread, one trace at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/profiling.hpp"

namespace runsift::trace {

// Whether a trace is running: read by every Span.
inline std::atomic<bool> tracing{false};

class Span {
 public:
  // category and name label the span; detail (a run id, a path) goes into
  // its arguments.
  Span(std::string_view category, std::string_view name, std::string_view detail = {}) {
#if RUNSIFT_INSTRUMENT
    if (tracing.load(std::memory_order_relaxed)) Begin(category, name, detail);
#else
    (void)category, (void)name, (void)detail;
#endif
  }
  ~Span() {
    if (session_ != 0) End();
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  void Begin(std::string_view category, std::string_view name, std::string_view detail);
  void End();

  uint64_t session_ = 0;  // the trace this span belongs to; 0: none
  int64_t start_us_ = 0;
  std::string category_, name_, detail_;
};

// Starts keeping spans. False when a trace is running already.
bool StartTrace();

// Stops keeping spans and returns those kept, in the Chrome trace-event JSON
// format (an object with "traceEvents": one complete event per span, and the
// names of the threads they ran on), which chrome://tracing and Perfetto
// open. At most kMaxSpans are kept; the count of any beyond that is in
// "otherData".
std::string StopTrace();

inline constexpr size_t kMaxSpans = 1'000'000;

}  // namespace runsift::trace
