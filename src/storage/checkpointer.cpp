/*
 * Runs checkpoints on a background thread steered by three flags under mutex_. Request sets
 * requested_ and wakes Main, which turns it into copying_ for one pass, then clears that and wakes
 * WaitIdle. Stop ends the loop even with a request pending.
 */
#include "storage/checkpointer.hpp"

#include "platform/thread.hpp"
#include "spool/spool.hpp"

namespace runsift::storage {

void Checkpointer::Start() {
  if (thread_.joinable()) return;
  {
    platform::MutexLock lock(mutex_);
    requested_ = false;
    stopping_ = false;
  }
  thread_ = platform::StartThread("checkpoint", [this] { Main(); });
}

void Checkpointer::Request() {
  {
    platform::MutexLock lock(mutex_);
    // Requests made before Main picks one up merge into a single pass.
    if (requested_) return;
    requested_ = true;
  }
  wake_.Signal();
}

void Checkpointer::WaitIdle() {
  platform::MutexLock lock(mutex_);
  while ((requested_ || copying_) && !stopping_ && thread_.joinable()) idle_.Wait(mutex_);
}

void Checkpointer::Stop() {
  if (!thread_.joinable()) return;
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.Signal();
  idle_.SignalAll();
  thread_.join();
}

void Checkpointer::Main() {
  for (;;) {
    {
      platform::MutexLock lock(mutex_);
      copying_ = false;
      idle_.SignalAll();
      while (!requested_ && !stopping_) wake_.Wait(mutex_);
      if (stopping_) return;
      // Cleared before the copy, so a request arriving during it causes another pass.
      requested_ = false;
      copying_ = true;
    }
    auto [lease, err] = pool_.Acquire();
    if (!err) err = lease->CheckpointPassive();
    // A copy that fails leaves the log longer; the next request, or the
    // engine when the last connection closes, copies it.
    if (err && !err.Is(ErrorCode::kClosed)) spool::Debug("checkpoint: {}\n", err.message());
  }
}

}  // namespace runsift::storage
