// What the scanner of this process has done so far, for the interface: the
// profile folder it looks in, the run files it passed over as unreadable,
// the runs it digested, and whether the first scan has ended. The entry owns
// one and lends it to the scanner, which writes it, and to the interface,
// which reads it.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sync.hpp"

namespace runsift::ingest {

// A run file that could not be read or decoded.
struct SkippedFile {
  std::string path;    // below the profile folder
  std::string reason;  // the warning's text
};

class Progress {
 public:
  // The profile folder as a player would look for it (absolute); set once
  // the folder is open, empty before.
  void NoteProfileFolder(std::string path) EXCLUDES(mutex_);
  std::string ProfileFolder() const EXCLUDES(mutex_);

  // Records a skipped file; called by the scanner where it warns.
  void NoteSkipped(std::string path, std::string reason) EXCLUDES(mutex_);
  // The files skipped so far, in the order they were met.
  std::vector<SkippedFile> SkippedFiles() const EXCLUDES(mutex_);

  // Counts a run the scanner wrote "digested run" for.
  void NoteDigested() { digested_.fetch_add(1, std::memory_order_relaxed); }
  // The runs digested so far.
  int64_t DigestedRuns() const { return digested_.load(std::memory_order_relaxed); }

  // True once the scanner has written "indexed all runs".
  bool ScanDone() const { return scan_done_.load(std::memory_order_acquire); }
  // Marks the scan done and makes the calls OnScanDone registered, on the
  // calling thread (the scanner's), with the lock let go.
  void MarkScanDone() EXCLUDES(mutex_);
  // Calls call once the scan is done: from MarkScanDone, or at once when it
  // is done already. call must not wait for the scan.
  void OnScanDone(std::function<void()> call) EXCLUDES(mutex_);

 private:
  std::atomic<bool> scan_done_{false};
  std::atomic<int64_t> digested_{0};

  mutable platform::Mutex mutex_{"ingest.progress"};
  // State below is protected by mutex_.
  std::string profile_ GUARDED_BY(mutex_);
  std::vector<SkippedFile> skipped_ GUARDED_BY(mutex_);
  std::vector<std::function<void()>> on_done_ GUARDED_BY(mutex_);
};

}  // namespace runsift::ingest
