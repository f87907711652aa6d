/*
 * Guards the scan's notes with one mutex: strings are moved in, readers get copies, and each call
 * awaiting the scan's end runs once, outside the lock.
 */
#include "ingest/progress.hpp"

#include <utility>

namespace runsift::ingest {

void Progress::NoteProfileFolder(std::string path) {
  platform::MutexLock guard(mutex_);
  profile_ = std::move(path);
}

std::string Progress::ProfileFolder() const {
  platform::MutexLock guard(mutex_);
  return profile_;
}

void Progress::NoteSkipped(std::string path, std::string reason) {
  platform::MutexLock guard(mutex_);
  skipped_.push_back({std::move(path), std::move(reason)});
}

std::vector<SkippedFile> Progress::SkippedFiles() const {
  platform::MutexLock guard(mutex_);
  return skipped_;
}

void Progress::MarkScanDone() {
  std::vector<std::function<void()>> calls;
  {
    platform::MutexLock guard(mutex_);
    // Flag and swap share one lock with OnScanDone's check, so a concurrent registration is either
    // taken here or runs at once, never lost.
    scan_done_.store(true, std::memory_order_release);
    calls.swap(on_done_);
  }
  // Unlocked, a call may use this object again without deadlock.
  for (const auto& call : calls) call();
}

void Progress::OnScanDone(std::function<void()> call) {
  {
    platform::MutexLock guard(mutex_);
    if (!ScanDone()) {
      on_done_.push_back(std::move(call));
      return;
    }
  }
  call();
}

}  // namespace runsift::ingest
