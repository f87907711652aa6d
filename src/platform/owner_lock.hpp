// One owner per file: an exclusive lock that a process holds for as long as
// it lives, kept in a small file of its own beside what it guards.
//
// The lock is the system's own (flock on POSIX, LockFileEx on Windows), so it
// ends with the process however the process ends; the lock file may then
// stay behind and is simply taken again by the next owner. The file holds the
// owner's process id as decimal text, for the message a second process shows.
// Releasing removes the file while the lock is still held; a process that
// finds the file gone or replaced after taking its lock starts over, so two
// processes never both believe they own a path.
//
// Thread-safety: TakeOwnerLock may be called from any thread; an OwnerLock is
// released by its destructor, on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "error.hpp"

namespace runsift::platform {

class OwnerLock {
 public:
  virtual ~OwnerLock() = default;  // removes the lock file and lets go
};

struct OwnerLockAttempt {
  std::unique_ptr<OwnerLock> lock;  // set when this process is the owner now
  bool held = false;                // another process owns the path
  int64_t owner = 0;                // that process's id; 0 when it cannot be read
  Error err;                        // the lock file could not be made or locked
};

// Takes the lock kept in the file at path (created, mode 0600, when
// missing) without waiting. Exactly one of: lock set; held set (with owner);
// err set, naming the path and the cause.
OwnerLockAttempt TakeOwnerLock(const std::string& path);

// This process's id.
int64_t ProcessId();

}  // namespace runsift::platform
