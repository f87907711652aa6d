// Confined folder access: a folder opened as a root, whose tree can be walked
// and whose files can be read, with every access kept inside it.
//
// Paths below the root are relative, with "/" between names (on Windows "\"
// is taken as a separator too). A path that would leave the root fails: one
// that is absolute or has a ".." name, and one that meets a symbolic link
// whose target is absolute or climbs above the root ("path leaves the
// folder"). Links whose targets stay below the root are followed, on the way
// to a file and to the start of a walk; inside a walk a link is reported as
// an entry of its own and never followed into, so a walk cannot loop.
// Windows refuses every reparse point, junctions included, on the path.
// The root folder itself may be reached through links.
//
// POSIX resolves paths in the kernel (openat2 with RESOLVE_BENEATH) where it
// has that call, else one name at a time with O_NOFOLLOW from the root's
// descriptor, reading each link and checking where it leads.
//
// Thread-safety: all operations may be called from several threads at once.
// Close may come while others are at work: from then on every access fails,
// and an access under way either completes or fails; none ever reaches
// outside the root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace runsift::platform {

// A symbolic link (or reparse point) is kOther, like a device or a pipe.
enum class EntryKind { kFile, kFolder, kOther };

// A file's time of modification, on the system clock.
using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FolderEntry {
  std::string path;  // relative to the root, "/" between names: "saves/history/x.run"
  EntryKind kind = EntryKind::kOther;
  // A file's size and last modification as the walk's listing saw them (0 and
  // none for other kinds), the modification in the system's finest unit
  // (nanoseconds on POSIX, 100 ns on Windows); none where the system did not
  // tell it.
  uint64_t size = 0;
  std::optional<FileTime> modified = std::nullopt;

  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// How POSIX resolves paths below the root. kStepwise skips the kernel's
// resolution even where it exists, so that both ways can be exercised.
// Windows always resolves one name at a time.
enum class Resolution { kBest, kStepwise };

// Far beyond any run file (tens of kilobytes), small enough to hold in memory.
inline constexpr size_t kMaxFileBytes = size_t{256} << 20;

class Folder {
 public:
  virtual ~Folder() = default;

  // Opens the folder at path ("" or "." is the working folder; links on the
  // way to it are followed). Fails when it is missing or not a folder, with
  // an error like "open /x/y: no such file or directory".
  static Result<std::unique_ptr<Folder>> Open(const std::string& path,
                                              Resolution resolution = Resolution::kBest);

  // Walks depth first from start (a relative path; "" or "." is the root):
  // start itself first, each folder before its contents, the entries of one
  // folder in ascending byte order of their names. The start entry carries
  // its path as given, without empty or "." names ("." for the root). Files
  // carry their size and modification as listed. visit returns false to end
  // the walk.
  //
  // The walk itself does not fail: when start is missing, cannot be examined
  // or would leave the root, nothing is visited; an entry that vanishes
  // between listing and examination is passed over. A folder whose listing
  // fails contributes the entries listed before the failure, and unlisted is
  // told why, right after the folder's own visit ("list h/a: permission
  // denied").
  virtual void Walk(std::string_view start, const std::function<bool(const FolderEntry&)>& visit,
                    const std::function<void(const Error&)>& unlisted) const = 0;

  // Reads the whole regular file at relative into buffer. The buffer is
  // cleared first and keeps its capacity, so one buffer per thread can serve
  // many reads. On failure, buffer holds the bytes read before it, if any,
  // and the error names the path and the cause ("open x.run: path leaves the
  // folder", "read x.run: input/output error").
  // A file larger than kMaxFileBytes is refused ("read x.run: file too
  // large") rather than read whole into memory.
  // before_read, when given, is called with the file's size once it is
  // known and before any memory is set aside for its bytes; it may wait.
  virtual Error ReadFile(std::string_view relative, std::string& buffer,
                         const std::function<void(uint64_t size)>& before_read) const = 0;
  Error ReadFile(std::string_view relative, std::string& buffer) const {
    return ReadFile(relative, buffer, {});
  }

  // Releases the root. Every later access fails, as does a second Close.
  virtual Error Close() = 0;
};

}  // namespace runsift::platform
