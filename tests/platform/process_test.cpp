#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include "testutil.hpp"
#endif

// Outside any namespace and not inlined: its frame is the trace's first.
[[gnu::noinline]] std::string TraceFromHere() {
  std::string trace = runsift::platform::StackTrace();
  asm volatile("");  // keeps the call from becoming a tail call
  return trace;
}

namespace runsift::platform {
namespace {

TEST(StackTraceTest, FramesLeadBackToTheCaller) {
  std::string trace = TraceFromHere();
  EXPECT_TRUE(trace.starts_with("thread ")) << trace;
#if defined(_WIN32)
  // Each frame as module+offset, so that addr2line can name it: the return
  // address in TraceFromHere lies a little past that function's start.
  auto base = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
  uintptr_t start = reinterpret_cast<uintptr_t>(&TraceFromHere) - base;
  bool found = false;
  for (const auto& m : testing::Regex(R"(\n  platform_test\.exe\+0x([0-9a-f]+))").FindAll(trace)) {
    uintptr_t offset = std::stoull(*m[1], nullptr, 16);
    found = found || (offset > start && offset < start + 256);
  }
  EXPECT_TRUE(found) << "TraceFromHere begins at +0x" << std::hex << start << "\n" << trace;
#else
  EXPECT_NE(trace.find("TraceFromHere"), std::string::npos) << trace;
#endif
}

}  // namespace
}  // namespace runsift::platform
