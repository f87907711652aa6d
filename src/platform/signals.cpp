#include "platform/signals.hpp"

#include <atomic>

namespace runsift::platform {
namespace {

std::atomic<bool> stop_requested{false};

}  // namespace

bool StopRequested() { return stop_requested.load(std::memory_order_acquire); }

void StopQueue::Push() {
  stop_requested.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    if (pending_) return;
    pending_ = true;
  }
  ready_.notify_one();
}

void StopQueue::Wait() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return pending_; });
  pending_ = false;
}

}  // namespace runsift::platform
