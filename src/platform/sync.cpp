#include "platform/sync.hpp"

#include <chrono>

namespace runsift::platform {
namespace {

int64_t NanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

}  // namespace

// Both are never inlined and take the waiter's stack themselves, before they
// block, so the stack begins at their caller and the lock's holder is not
// kept waiting by the walk. (Taking it in a function they tail-call would
// lose the caller's frame.)
[[gnu::noinline]] void Mutex::LockContended() {
  uintptr_t frames[profiling::kMaxFrames];
  int depth = profiling::CaptureStack(frames, profiling::kMaxFrames, 1);
  auto start = std::chrono::steady_clock::now();
  mutex_.lock();
  profiling::RecordWait(profiling::WaitKind::kLock, name_, NanosSince(start), frames, depth);
}

[[gnu::noinline]] void CondVar::Wait(Mutex& mu) {
  std::unique_lock<std::mutex> lock(Bound(mu), std::adopt_lock);
#if RUNSIFT_INSTRUMENT
  uintptr_t frames[profiling::kMaxFrames];
  int depth = profiling::CaptureStack(frames, profiling::kMaxFrames, 1);
  auto start = std::chrono::steady_clock::now();
  cv_.wait(lock);
  lock.release();
  profiling::RecordWait(profiling::WaitKind::kCondVar, mu.name_, NanosSince(start), frames, depth);
#else
  cv_.wait(lock);
  lock.release();
#endif
}

}  // namespace runsift::platform
