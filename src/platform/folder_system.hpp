// The system's side of Folder: a root folder held open, and what is done
// below it one step at a time: examine one entry, list one folder, open one
// file and read it. folder.cpp builds the walk and the whole-file read on
// these, the same on every system; the steps also suit a watcher of the tree,
// which learns which names of a folder changed and looks at them again.
// Implemented by folder_posix.cpp and folder_win32.cpp; included by them and
// by folder.cpp only.
//
// Links are resolved as folder.hpp says, each system its own way: POSIX
// follows links that stay below the root on the way to an entry; Windows
// refuses every link on the way.
//
// Thread-safety: as Folder's: every call may come from several threads at
// once, Close included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/folder.hpp"

namespace runsift::platform::folder_system {

inline constexpr std::string_view kLeaves = "path leaves the folder";
inline constexpr std::string_view kClosed = "folder is closed";

// What separates names in a relative path: "/", on Windows "\" too.
extern const std::string_view kSeparators;

// Why the system refuses a whole relative path before its names are looked
// at ("" when it does not): POSIX refuses a NUL byte anywhere.
std::string_view PathCause(std::string_view relative);
// Why the system refuses one name of a relative path (never "", "." or
// ".."), or "": Windows refuses a drive or stream (":"), a name it would trim
// (trailing "." or blank), a NUL byte and invalid UTF-8.
std::string_view NameCause(std::string_view name);

// A relative path below the root, checked: its names, and its text with "/"
// between them ("." for the root itself, which has no names).
struct Path {
  std::vector<std::string> names;
  std::string text;
};

// One entry as the system tells it, a link not followed.
struct Entry {
  std::string name;                    // UTF-8
  EntryKind kind = EntryKind::kOther;  // a link is kOther, as a device or a pipe
  bool link = false;                   // a symbolic link; on Windows any name surrogate
  uint64_t size = 0;                   // a file's size in bytes, where told; else 0
  // A file's last modification where told, as FolderEntry::modified.
  std::optional<FileTime> modified = std::nullopt;
};

// A file opened for reading; closed when destroyed. Failures carry the
// system's cause alone.
class File {
 public:
  virtual ~File() = default;
  // The file's size, or why it cannot be read as a regular file ("is a
  // directory", "not a regular file").
  virtual Result<uint64_t> Size() = 0;
  // Reads up to size bytes into data from where the last read ended: the
  // count read, 0 at the end.
  virtual Result<size_t> Read(char* data, size_t size) = 0;
};

class Root {
 public:
  virtual ~Root() = default;

  // The entry at path itself, a link not followed, with its size and
  // modification when it is a file; nullopt when it cannot be examined. POSIX takes the root for a
  // folder without looking; Windows looks, and fails once the root is closed.
  virtual std::optional<Entry> Examine(const Path& path) const = 0;
  // Whether path, links on the way resolved, opens as a folder.
  virtual bool OpensAsFolder(const Path& path) const = 0;
  // Calls each with every entry of the folder at path but "." and "..", in
  // the system's order, a file with its size and modification when sizes is
  // set. Returns why the
  // listing failed ("" when it came to its end): the entries before the
  // failure have been passed to each.
  virtual std::string List(const Path& folder, bool sizes,
                           const std::function<void(Entry&& entry)>& each) const = 0;
  // Opens the file at path for reading; the error is the cause alone.
  virtual Result<std::unique_ptr<File>> Open(const Path& path) const = 0;
  // Releases the root; every later access fails with kClosed, as does a
  // second Close. The error is the cause alone.
  virtual Error Close() = 0;
};

// Opens the folder at path (not empty; links on the way followed) as a
// root. The error is the cause alone ("no such file or directory").
Result<std::unique_ptr<Root>> OpenRoot(const std::string& path, Resolution resolution);

}  // namespace runsift::platform::folder_system
