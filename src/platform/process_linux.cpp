#include "platform/process.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace runsift::platform {

void WriteAll(StdStream stream, std::string_view text) {
  int fd = stream == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void ExitNow(int status) { ::_exit(status); }

std::string ThreadName() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  if (getpid() == gettid()) return "main";
  return name;
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed memory in its arenas; trimming returns the free pages
  // of every arena, not only those at the top of the main heap.
  malloc_trim(0);
#endif
}

namespace {

std::string Demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : symbol;
}

}  // namespace

std::string StackTrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::string out = fmt::format("thread {} [{}]:\n", gettid(), ThreadName());
  // Frame 0 is this function; callers want to see from their own frame on.
  for (int i = 1; i < count; ++i) {
    Dl_info info{};
    // A return address points after the call; look up the call itself.
    auto* pc = static_cast<char*>(frames[i]) - 1;
    if (dladdr(pc, &info) != 0 && info.dli_sname != nullptr) {
      auto offset = pc + 1 - static_cast<char*>(info.dli_saddr);
      out += fmt::format("  {}\n      +{:#x} {}\n", Demangle(info.dli_sname), offset,
                         info.dli_fname ? info.dli_fname : "?");
    } else if (info.dli_fname != nullptr) {
      auto offset = pc + 1 - static_cast<char*>(info.dli_fbase);
      out += fmt::format("  ??\n      +{:#x} {}\n", offset, info.dli_fname);
    } else {
      out += fmt::format("  ?? {}\n", frames[i]);
    }
  }
  return out;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace runsift::platform
