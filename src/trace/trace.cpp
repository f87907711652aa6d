#include "trace/trace.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace runsift::trace {
namespace {

struct Event {
  std::string category, name, detail;
  uint64_t thread;
  int64_t start_us, duration_us;
};

// Plain std::mutex: spans are recorded from inside the project's locks.
struct Recorder {
  std::mutex mutex;
  uint64_t session = 0;  // the running trace, 0 when none
  uint64_t last_session = 0;
  std::vector<Event> events;
  size_t dropped = 0;
  std::map<uint64_t, std::string> thread_names;
};

Recorder& Shared() {
  static Recorder* recorder = new Recorder;  // never destroyed
  return *recorder;
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A small number per thread: Chrome's viewer orders threads by it.
uint64_t ThreadNumber() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t number = next++;
  return number;
}

// text as a JSON string. Names from the file system need not be UTF-8: a
// byte that does not belong to a well-formed sequence becomes U+FFFD, so
// the trace stays valid JSON, and control characters are \u escapes.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    size_t length = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += text[0];
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if ((length = text::Utf8Length(text)) == 0) {
      length = 1;
      out += "\\ufffd";
    } else {
      out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

}  // namespace

void Span::Begin(std::string_view category, std::string_view name, std::string_view detail) {
  Recorder& recorder = Shared();
  {
    std::lock_guard<std::mutex> guard(recorder.mutex);
    session_ = recorder.session;
    if (session_ == 0) return;
    uint64_t thread = ThreadNumber();
    if (!recorder.thread_names.count(thread)) {
      recorder.thread_names[thread] = platform::ThreadName();
    }
  }
  category_ = category;
  name_ = name;
  detail_ = detail;
  start_us_ = NowMicros();
}

void Span::End() {
  int64_t end_us = NowMicros();
  Recorder& recorder = Shared();
  std::lock_guard<std::mutex> guard(recorder.mutex);
  // A span that outlives its trace is dropped with it.
  if (recorder.session != session_) return;
  if (recorder.events.size() >= kMaxSpans) {
    ++recorder.dropped;
    return;
  }
  recorder.events.push_back({std::move(category_), std::move(name_), std::move(detail_),
                             ThreadNumber(), start_us_, end_us - start_us_});
}

bool StartTrace() {
  Recorder& recorder = Shared();
  std::lock_guard<std::mutex> guard(recorder.mutex);
  if (recorder.session != 0) return false;
  recorder.session = ++recorder.last_session;
  recorder.events.clear();
  recorder.dropped = 0;
  tracing.store(true, std::memory_order_relaxed);
  return true;
}

std::string StopTrace() {
  std::vector<Event> events;
  std::map<uint64_t, std::string> names;
  size_t dropped = 0;
  {
    Recorder& recorder = Shared();
    std::lock_guard<std::mutex> guard(recorder.mutex);
    tracing.store(false, std::memory_order_relaxed);
    recorder.session = 0;
    events.swap(recorder.events);
    names = recorder.thread_names;
    dropped = recorder.dropped;
  }
  // One process per trace: its number only has to be the same throughout.
  constexpr int pid = 1;
  std::string out = fmt::format(
      "{{\"traceEvents\":[\n{{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":{},"
      "\"args\":{{\"name\":\"runsift\"}}}}",
      pid);
  bool first = false;
  auto separator = [&first] { return std::exchange(first, false) ? "" : ",\n"; };
  for (const auto& [thread, name] : names) {
    out += fmt::format(
        "{}{{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":{},\"tid\":{},\"args\":{{\"name\":{}}}}"
        "}",
        separator(), pid, thread, JsonString(name));
  }
  for (const Event& e : events) {
    out += fmt::format(
        "{}{{\"ph\":\"X\",\"cat\":{},\"name\":{},\"pid\":{},\"tid\":{},\"ts\":{},\"dur\":{},"
        "\"args\":{{\"detail\":{}}}}}",
        separator(), JsonString(e.category), JsonString(e.name), pid, e.thread, e.start_us,
        e.duration_us, JsonString(e.detail));
  }
  out += fmt::format("\n],\"displayTimeUnit\":\"ms\",\"otherData\":{{\"dropped_spans\":{}}}}}\n",
                     dropped);
  return out;
}

}  // namespace runsift::trace
