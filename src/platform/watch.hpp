// Change notification for a set of folders.
//
// A FolderWatch tells its one waiter that something may have changed in the
// folders it watches: an entry added, removed, renamed, written or closed
// after writing, or the folder itself removed or moved. It says only that,
// not what changed: the waiter looks at the folders again, which is right
// even when the system dropped notifications (its queue overflowed) or when
// a folder was replaced by another. Each folder is watched alone, not its
// subfolders: the waiter names every folder it wants watched, typically the
// folders its last walk found, and names them again after each walk.
//
// Linux uses inotify, Windows ReadDirectoryChangesW on an I/O completion
// port; elsewhere (and from StartPolling), Wait returns kChanged every
// kPollInterval (Polling() says so), so that a waiter that looks again then
// still sees every change.
//
// Thread-safety: Watch and Wait are called by one thread, the waiter; Wake
// may be called from any thread, at any time until the watch is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace runsift::platform {

class FolderWatch {
 public:
  enum class Event {
    kChanged,  // something in a watched folder may have changed
    kTimeout,  // nothing changed before the timeout
    kWoken,    // Wake was called
  };

  // How often a watch without the system's notification reports a change:
  // the waiter then reads the folders again, which should cost little.
  static constexpr std::chrono::milliseconds kPollInterval{10000};

  virtual ~FolderWatch() = default;

  // A watch of no folder yet; fails only when the system refuses the
  // notification handle itself (too many inotify instances, say).
  static Result<std::unique_ptr<FolderWatch>> Start();

  // A watch that polls every interval, for systems without notification
  // or a Start that failed.
  static std::unique_ptr<FolderWatch> StartPolling(
      std::chrono::milliseconds interval = kPollInterval);

  // Watches exactly these folders (paths as the system takes them; links
  // to a folder are followed) from now on: folders no longer named are
  // dropped. A folder that cannot be watched (missing, not a folder, out of
  // watches) is left out, and its error returned ("watch /p/saves: no such
  // file or directory"); the others are watched all the same.
  virtual std::vector<Error> Watch(const std::vector<std::string>& folders) = 0;

  // Waits until a change, the timeout or a Wake. A change that came since
  // the last Wait returned is reported at once; the notifications it
  // consists of are consumed, so that the next Wait waits for a new one.
  virtual Event Wait(std::chrono::milliseconds timeout) = 0;

  // Ends the current or the next Wait with kWoken.
  virtual void Wake() = 0;

  // True when changes are not notified but polled for.
  virtual bool Polling() const = 0;
};

}  // namespace runsift::platform
