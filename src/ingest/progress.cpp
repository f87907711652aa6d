#include "ingest/progress.hpp"

#include <atomic>
#include <utility>

#include "platform/sync.hpp"

namespace runsift::ingest {
namespace {

std::atomic<bool> scan_done{false};
std::atomic<int64_t> digested{0};

struct Progress {
  platform::Mutex mutex{"ingest.progress"};
  // State below is protected by mutex.
  std::string profile GUARDED_BY(mutex);
  std::vector<SkippedFile> skipped GUARDED_BY(mutex);
  std::vector<std::function<void()>> on_done GUARDED_BY(mutex);
};

Progress& Shared() {
  static Progress progress;  // lives until the process ends
  return progress;
}

}  // namespace

void NoteProfileFolder(std::string path) {
  Progress& progress = Shared();
  platform::MutexLock guard(progress.mutex);
  progress.profile = std::move(path);
}

std::string ProfileFolder() {
  Progress& progress = Shared();
  platform::MutexLock guard(progress.mutex);
  return progress.profile;
}

void NoteSkipped(std::string path, std::string reason) {
  Progress& progress = Shared();
  platform::MutexLock guard(progress.mutex);
  progress.skipped.push_back({std::move(path), std::move(reason)});
}

std::vector<SkippedFile> SkippedFiles() {
  Progress& progress = Shared();
  platform::MutexLock guard(progress.mutex);
  return progress.skipped;
}

void NoteDigested() { ++digested; }

int64_t DigestedRuns() { return digested.load(); }

bool ScanDone() { return scan_done.load(std::memory_order_acquire); }

void MarkScanDone() {
  Progress& progress = Shared();
  std::vector<std::function<void()>> calls;
  {
    platform::MutexLock guard(progress.mutex);
    scan_done.store(true, std::memory_order_release);
    calls.swap(progress.on_done);
  }
  for (const auto& call : calls) call();
}

void OnScanDone(std::function<void()> call) {
  Progress& progress = Shared();
  {
    platform::MutexLock guard(progress.mutex);
    if (!ScanDone()) {
      progress.on_done.push_back(std::move(call));
      return;
    }
  }
  call();
}

}  // namespace runsift::ingest
