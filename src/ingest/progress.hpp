// What the scanner of this process has done so far, for the interface: the
// profile folder it looks in, the run files it passed over as unreadable, and
// whether the scan has ended.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace runsift::ingest {

// A run file that could not be read or decoded.
struct SkippedFile {
  std::string path;    // below the profile folder
  std::string reason;  // the warning's text
};

// The profile folder as a player would look for it (absolute); set once the
// folder is open, empty before.
void NoteProfileFolder(std::string path);
std::string ProfileFolder();

// Records a skipped file; called by the scanner where it warns.
void NoteSkipped(std::string path, std::string reason);

// The files skipped so far, in the order they were met.
std::vector<SkippedFile> SkippedFiles();

// Counts a run the scanner wrote "digested run" for.
void NoteDigested();
// The runs digested by this process so far.
int64_t DigestedRuns();

// True once the scanner has written "indexed all runs".
bool ScanDone();
void MarkScanDone();

// Calls call once the scan is done: from MarkScanDone, on the scanner's
// thread, or at once when it is done already. call must not wait for the
// scan.
void OnScanDone(std::function<void()> call);

}  // namespace runsift::ingest
