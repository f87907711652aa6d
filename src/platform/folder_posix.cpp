#include "platform/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#if defined(SYS_openat2)
#define RUNSIFT_HAVE_OPENAT2 1
#endif
#endif

namespace runsift::platform {

namespace {

constexpr std::string_view kRoot = ".";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK keeps a pipe from blocking the open; it is refused right after.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Links followed on one path at most, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// An owned descriptor, or the errno of the call that failed to make one.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd_or_minus_errno) : fd_(fd_or_minus_errno) {}
  static Fd From(int result) { return Fd(result >= 0 ? result : -errno); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -EBADF)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -EBADF);
    }
    return *this;
  }
  ~Fd() { Reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int error() const { return -fd_; }
  int release() { return std::exchange(fd_, -EBADF); }

 private:
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -EBADF;
  }
  int fd_ = -EBADF;
};

template <class Call>
int RetryEintr(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

std::string Cause(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The cause of a failed open below the root.
std::string BeneathCause(int err) {
  switch (err) {
    case EXDEV:
      return "path leaves the folder";
    case EBADF:
      return "folder is closed";
    default:
      return Cause(err);
  }
}

Error OpError(std::string_view op, std::string_view path, std::string_view cause) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += cause;
  return Error(std::move(text));
}

// relative without empty and "." names ("." for the root itself); an error
// (its cause alone) for an absolute path, a ".." name or a NUL byte.
Result<std::string> Clean(std::string_view relative) {
  if (relative.starts_with('/')) return {"", Error("path leaves the folder")};
  if (relative.find('\0') != std::string_view::npos) return {"", Error("invalid name")};
  std::string clean;
  while (!relative.empty()) {
    size_t slash = relative.find('/');
    std::string_view name = relative.substr(0, slash);
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return {"", Error("path leaves the folder")};
    if (!clean.empty()) clean += '/';
    clean += name;
  }
  if (clean.empty()) return {std::string(kRoot), {}};
  return {std::move(clean), {}};
}

std::string Join(const std::string& folder, std::string_view name) {
  if (folder == kRoot) return std::string(name);
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

EntryKind KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  return EntryKind::kOther;
}

#ifdef RUNSIFT_HAVE_OPENAT2
// openat2 confined to dir: links are followed while they stay below it (an
// absolute target, or one whose ".." climbs above dir, fails with EXDEV);
// -1 with errno.
int OpenAt2(int dir, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int result;
  int attempts = 0;
  do {
    result = static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
    // EAGAIN: a rename raced with the lookup, which the kernel asks to retry.
  } while (result < 0 && (errno == EINTR || (errno == EAGAIN && ++attempts < 8)));
  return result;
}
#endif

// Whether the kernel confines lookups below root; a kernel without openat2,
// or a sandbox that refuses it, gets the name-by-name walk.
bool KernelResolves([[maybe_unused]] int root) {
#ifdef RUNSIFT_HAVE_OPENAT2
  Fd probe = Fd::From(OpenAt2(root, ".", kFolderFlags));
  return static_cast<bool>(probe);
#else
  return false;
#endif
}

// The names of a relative path, in order; empty and "." names dropped.
std::vector<std::string> Names(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (!name.empty() && name != ".") names.emplace_back(name);
  }
  return names;
}

// The target of the link name in at, or nullopt when name is no link.
std::optional<std::string> LinkTarget(int at, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(at, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // it may have been cut short
  }
}

// Opens clean below root one name at a time, as openat2 with RESOLVE_BENEATH
// does: a link is followed by putting its target's names in its place,
// relative to the folder that holds it; an absolute target, a ".." above the
// root and a chain of more than kMaxLinks links fail. Every name is opened
// with O_NOFOLLOW, so a link swapped in between looking and opening fails
// rather than being followed unchecked.
Fd OpenStepwise(int root, const std::string& clean, int flags) {
  std::vector<Fd> folders;  // below root, the one the next name is in at the back
  std::vector<std::string> names = Names(clean);
  std::reverse(names.begin(), names.end());  // the next name at the back
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.back());
    names.pop_back();
    if (name == "..") {
      if (folders.empty()) return Fd(-EXDEV);
      folders.pop_back();
      continue;
    }
    const int at = folders.empty() ? root : folders.back().get();
    const bool last = names.empty();
    Fd next = Fd::From(RetryEintr(
        [&] { return openat(at, name.c_str(), (last ? flags : kFolderFlags) | O_NOFOLLOW); }));
    // O_NOFOLLOW meets a link as ELOOP, or with O_DIRECTORY as "not a folder".
    if (!next && (next.error() == ELOOP || next.error() == ENOTDIR)) {
      if (std::optional<std::string> target = LinkTarget(at, name)) {
        if (target->starts_with('/')) return Fd(-EXDEV);
        if (++links > kMaxLinks) return Fd(-ELOOP);
        std::vector<std::string> spliced = Names(*target);
        names.insert(names.end(), spliced.rbegin(), spliced.rend());
        continue;
      }
    }
    if (!next || last) return next;
    folders.push_back(std::move(next));
  }
  // The path ended on a folder reached through ".." or a link ("." or "a/..").
  const int at = folders.empty() ? root : folders.back().get();
  return Fd::From(RetryEintr([&] { return openat(at, ".", flags); }));
}

class PosixFolder final : public Folder {
 public:
  PosixFolder(std::string path, int root, bool kernel)
      : path_(std::move(path)), kernel_(kernel), root_(root) {}
  ~PosixFolder() override {
    if (root_ >= 0) close(root_);
  }
  PosixFolder(const PosixFolder&) = delete;
  PosixFolder& operator=(const PosixFolder&) = delete;

  void Walk(std::string_view start, const std::function<bool(const FolderEntry&)>& visit,
            const std::function<void(const Error&)>& unlisted) const override;
  using Folder::ReadFile;
  Error ReadFile(std::string_view relative, std::string& buffer,
                 const std::function<void(uint64_t size)>& before_read) const override;
  Error Close() override;

 private:
  // Opens a cleaned path below the root.
  Fd OpenBeneath(const std::string& clean, int flags) const;
  // The kind of the entry at a cleaned path, a link not followed.
  std::optional<EntryKind> Examine(const std::string& clean) const;
  // The entries of the folder at a cleaned path, in byte order of names, and
  // why the listing failed, if it did: the entries are those listed before.
  std::vector<FolderEntry> List(const std::string& clean, Error& failed) const;

  const std::string path_;
  const bool kernel_;
  // Shared by every access that starts from root_, exclusive in Close, so the
  // descriptor number is never used after it was closed and perhaps reused.
  mutable std::shared_mutex mutex_;
  int root_;  // guarded by mutex_; -1 once closed
};

Fd PosixFolder::OpenBeneath(const std::string& clean, int flags) const {
  std::shared_lock lock(mutex_);
  if (root_ < 0) return Fd(-EBADF);
#ifdef RUNSIFT_HAVE_OPENAT2
  if (kernel_) return Fd::From(OpenAt2(root_, clean.c_str(), flags));
#endif
  return OpenStepwise(root_, clean, flags);
}

std::optional<EntryKind> PosixFolder::Examine(const std::string& clean) const {
  size_t slash = clean.rfind('/');
  std::string parent = slash == std::string::npos ? std::string(kRoot) : clean.substr(0, slash);
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  Fd dir = OpenBeneath(parent, kFolderFlags);
  struct stat st;
  if (!dir || fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return KindOf(st);
}

std::vector<FolderEntry> PosixFolder::List(const std::string& clean, Error& failed) const {
  std::vector<FolderEntry> entries;
  Fd fd = OpenBeneath(clean, kFolderFlags);
  if (!fd) {
    failed = OpError("list", clean, BeneathCause(fd.error()));
    return entries;
  }
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) {
    failed = OpError("list", clean, Cause(errno));
    return entries;
  }
  fd.release();
  for (;;) {
    errno = 0;
    const dirent* ent = readdir(dir);
    if (ent == nullptr) {
      // The end, or a failure: keep what came before.
      if (errno != 0) failed = OpError("list", clean, Cause(errno));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Most file systems tell the kind in the listing; the others are asked.
    EntryKind kind = EntryKind::kOther;
    switch (ent->d_type) {
      case DT_REG:
        kind = EntryKind::kFile;
        break;
      case DT_DIR:
        kind = EntryKind::kFolder;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = KindOf(st);
        break;
      }
      default:
        break;  // links, devices, sockets, pipes
    }
    entries.push_back({Join(clean, name), kind});
  }
  closedir(dir);
  // Siblings share their folder's prefix, so path order is name order.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.path < b.path; });
  return entries;
}

void PosixFolder::Walk(std::string_view start, const std::function<bool(const FolderEntry&)>& visit,
                       const std::function<void(const Error&)>& unlisted) const {
  auto [clean, err] = Clean(start);
  if (err) return;
  std::optional<EntryKind> kind = clean == kRoot ? EntryKind::kFolder : Examine(clean);
  if (!kind) return;
  // The start itself may be a link to a folder below the root.
  if (*kind == EntryKind::kOther && OpenBeneath(clean, kFolderFlags)) kind = EntryKind::kFolder;
  // Entries still to visit, the next one at the back.
  std::vector<FolderEntry> pending{{std::move(clean), *kind}};
  while (!pending.empty()) {
    FolderEntry entry = std::move(pending.back());
    pending.pop_back();
    if (!visit(entry)) return;
    if (entry.kind != EntryKind::kFolder) continue;
    Error failed;
    std::vector<FolderEntry> children = List(entry.path, failed);
    if (failed) unlisted(failed);
    std::move(children.rbegin(), children.rend(), std::back_inserter(pending));
  }
}

Error PosixFolder::ReadFile(std::string_view relative, std::string& buffer,
                            const std::function<void(uint64_t size)>& before_read) const {
  buffer.clear();
  auto [clean, err] = Clean(relative);
  if (err) return OpError("open", relative, err.message());
  Fd file = OpenBeneath(clean, kFileFlags);
  if (!file) return OpError("open", relative, BeneathCause(file.error()));
  struct stat st;
  if (fstat(file.get(), &st) != 0) return OpError("read", relative, Cause(errno));
  if (S_ISDIR(st.st_mode)) return OpError("read", relative, Cause(EISDIR));
  if (!S_ISREG(st.st_mode)) return OpError("read", relative, "not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    return OpError("read", relative, "file too large");
  }
  if (before_read) before_read(static_cast<uint64_t>(st.st_size));

  // One byte beyond the size lets the read that meets the end do so without
  // growing the buffer; a file that grew meanwhile is read to its new end.
  const auto expected = static_cast<size_t>(st.st_size);
  buffer.resize(expected + 1);
  size_t filled = 0;
  for (;;) {
    if (filled > kMaxFileBytes) {
      buffer.resize(filled);
      return OpError("read", relative, "file too large");
    }
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = read(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int read_errno = errno;
      buffer.resize(filled);
      return OpError("read", relative, Cause(read_errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    // A read that stops at the size the file had when opened has met its
    // end: had the file grown, the byte to spare would have been filled.
    if (filled == expected && filled < buffer.size()) break;
  }
  buffer.resize(filled);
  return {};
}

Error PosixFolder::Close() {
  std::unique_lock lock(mutex_);
  if (root_ < 0) return OpError("close", path_, BeneathCause(EBADF));
  if (close(std::exchange(root_, -1)) != 0 && errno != EINTR) {
    return OpError("close", path_, Cause(errno));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Folder>> Folder::Open(const std::string& path, Resolution resolution) {
  std::string shown = path.empty() ? std::string(kRoot) : path;
  if (path.find('\0') != std::string::npos)
    return {nullptr, OpError("open", shown, "invalid name")};
  int fd = RetryEintr([&] { return open(shown.c_str(), kFolderFlags); });
  if (fd < 0) return {nullptr, OpError("open", shown, Cause(errno))};
  bool kernel = resolution == Resolution::kBest && KernelResolves(fd);
  return {std::make_unique<PosixFolder>(std::move(shown), fd, kernel), {}};
}

}  // namespace runsift::platform
