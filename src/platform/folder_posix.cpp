#include "platform/folder_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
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

namespace runsift::platform::folder_system {

namespace {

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
      return std::string(kLeaves);
    case EBADF:
      return std::string(kClosed);
    default:
      return Cause(err);
  }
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

// The kind of an entry from its status, a link not followed.
Entry EntryOf(std::string name, const struct stat& st) {
  Entry entry{std::move(name), KindOf(st), S_ISLNK(st.st_mode)};
  if (S_ISREG(st.st_mode)) {
    entry.size = static_cast<uint64_t>(st.st_size);
    entry.modified = FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  return entry;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(Fd fd) : fd_(std::move(fd)) {}

  Result<uint64_t> Size() override {
    struct stat st;
    if (fstat(fd_.get(), &st) != 0) return {0, Error(Cause(errno))};
    if (S_ISDIR(st.st_mode)) return {0, Error(Cause(EISDIR))};
    if (!S_ISREG(st.st_mode)) return {0, Error("not a regular file")};
    return {static_cast<uint64_t>(st.st_size), {}};
  }

  Result<size_t> Read(char* data, size_t size) override {
    ssize_t n;
    do {
      n = read(fd_.get(), data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {0, Error(Cause(errno))};
    return {static_cast<size_t>(n), {}};
  }

 private:
  Fd fd_;
};

class PosixRoot final : public Root {
 public:
  PosixRoot(int root, bool kernel) : kernel_(kernel), root_(root) {}
  ~PosixRoot() override {
    if (root_ >= 0) close(root_);
  }
  PosixRoot(const PosixRoot&) = delete;
  PosixRoot& operator=(const PosixRoot&) = delete;

  std::optional<Entry> Examine(const Path& path) const override;
  bool OpensAsFolder(const Path& path) const override {
    return static_cast<bool>(OpenBeneath(path.text, kFolderFlags));
  }
  std::string List(const Path& folder, bool sizes,
                   const std::function<void(Entry&& entry)>& each) const override;
  Result<std::unique_ptr<File>> Open(const Path& path) const override;
  Error Close() override;

 private:
  // Opens a checked path ("." for the root) below the root.
  Fd OpenBeneath(const std::string& path, int flags) const;

  const bool kernel_;
  // Shared by every access that starts from root_, exclusive in Close, so the
  // descriptor number is never used after it was closed and perhaps reused.
  mutable std::shared_mutex mutex_;
  int root_;  // guarded by mutex_; -1 once closed
};

Fd PosixRoot::OpenBeneath(const std::string& path, int flags) const {
  std::shared_lock lock(mutex_);
  if (root_ < 0) return Fd(-EBADF);
#ifdef RUNSIFT_HAVE_OPENAT2
  if (kernel_) return Fd::From(OpenAt2(root_, path.c_str(), flags));
#endif
  return OpenStepwise(root_, path, flags);
}

std::optional<Entry> PosixRoot::Examine(const Path& path) const {
  if (path.names.empty()) return Entry{".", EntryKind::kFolder};
  size_t slash = path.text.rfind('/');
  std::string parent = slash == std::string::npos ? std::string(".") : path.text.substr(0, slash);
  Fd dir = OpenBeneath(parent, kFolderFlags);
  struct stat st;
  if (!dir || fstatat(dir.get(), path.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return EntryOf(path.names.back(), st);
}

std::string PosixRoot::List(const Path& folder, bool sizes,
                            const std::function<void(Entry&& entry)>& each) const {
  Fd fd = OpenBeneath(folder.text, kFolderFlags);
  if (!fd) return BeneathCause(fd.error());
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return Cause(errno);
  fd.release();
  std::string cause;
  for (;;) {
    errno = 0;
    const dirent* ent = readdir(dir);
    if (ent == nullptr) {
      // The end, or a failure: what came before has been passed on.
      if (errno != 0) cause = Cause(errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Most file systems tell the kind in the listing; the others are asked,
    // as are files for their size when it is wanted.
    Entry entry{std::string(name)};
    switch (ent->d_type) {
      case DT_REG:
        entry.kind = EntryKind::kFile;
        break;
      case DT_DIR:
        entry.kind = EntryKind::kFolder;
        break;
      case DT_LNK:
        entry.link = true;
        break;
      default:
        break;  // devices, sockets, pipes
    }
    if (ent->d_type == DT_UNKNOWN || (sizes && ent->d_type == DT_REG)) {
      struct stat st;
      if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      entry = EntryOf(std::move(entry.name), st);
    }
    each(std::move(entry));
  }
  closedir(dir);
  return cause;
}

Result<std::unique_ptr<File>> PosixRoot::Open(const Path& path) const {
  Fd file = OpenBeneath(path.text, kFileFlags);
  if (!file) return {nullptr, Error(BeneathCause(file.error()))};
  return {std::make_unique<PosixFile>(std::move(file)), {}};
}

Error PosixRoot::Close() {
  std::unique_lock lock(mutex_);
  if (root_ < 0) return Error(BeneathCause(EBADF));
  if (close(std::exchange(root_, -1)) != 0 && errno != EINTR) return Error(Cause(errno));
  return {};
}

}  // namespace

const std::string_view kSeparators = "/";

std::string_view PathCause(std::string_view relative) {
  return relative.find('\0') != std::string_view::npos ? "invalid name" : "";
}

std::string_view NameCause(std::string_view) { return ""; }

Result<std::unique_ptr<Root>> OpenRoot(const std::string& path, Resolution resolution) {
  if (path.find('\0') != std::string::npos) return {nullptr, Error("invalid name")};
  int fd = RetryEintr([&] { return open(path.c_str(), kFolderFlags); });
  if (fd < 0) return {nullptr, Error(Cause(errno))};
  bool kernel = resolution == Resolution::kBest && KernelResolves(fd);
  return {std::make_unique<PosixRoot>(fd, kernel), {}};
}

}  // namespace runsift::platform::folder_system
