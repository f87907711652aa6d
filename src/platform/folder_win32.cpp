#include "platform/folder.hpp"
#include "platform/wide_win32.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

// Windows has no open relative to a folder handle in its documented API, so
// paths below the root are opened by full path, one name at a time, each
// with FILE_FLAG_OPEN_REPARSE_POINT so that a link is opened itself, never
// followed. A name that is a link (a name-surrogate reparse point: symbolic
// link, junction, mount point) is refused. Other reparse points, such as
// cloud-storage placeholders, are ordinary files and folders. The folders on
// the way are held open without delete sharing while a path is resolved, so
// none of them can be swapped for a link in between. The root is known by
// its final path from the moment it was opened.

namespace runsift::platform {

namespace {

constexpr std::string_view kRoot = ".";
constexpr std::string_view kLinkOnPath = "symbolic link on the path";
constexpr std::string_view kLeaves = "path leaves the folder";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~Handle() { Reset(); }

  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  void Reset() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The system's text for a Windows error code, as one lower-case clause.
std::string Cause(DWORD code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  std::string cause(text, n);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == ' ' ||
                            cause.back() == '.')) {
    cause.pop_back();
  }
  if (cause.empty()) return "error " + std::to_string(code);
  if (cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return cause;
}

Error OpError(std::string_view op, std::string_view path, std::string_view cause) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += cause;
  return Error(std::move(text));
}

std::optional<std::wstring> Wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int size = static_cast<int>(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), n);
  return wide;
}

// A relative path taken apart: its names for the system, and its text with
// "/" between names ("." for the root itself).
struct Cleaned {
  std::vector<std::wstring> names;
  std::string path;
};

// Refuses what would leave the root or what Windows would read otherwise
// than as one plain name: "..", a drive or stream (":"), a name that the
// system would trim (trailing "." or blank), a NUL byte or invalid UTF-8.
Result<Cleaned> Clean(std::string_view relative) {
  Cleaned out;
  if (relative.starts_with('/') || relative.starts_with('\\'))
    return {{}, Error(std::string(kLeaves))};
  while (!relative.empty()) {
    size_t cut = relative.find_first_of("/\\");
    std::string_view name = relative.substr(0, cut);
    relative.remove_prefix(cut == std::string_view::npos ? relative.size() : cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == ".." || name.find(':') != std::string_view::npos) {
      return {{}, Error(std::string(kLeaves))};
    }
    std::optional<std::wstring> wide = Wide(name);
    if (!wide || name.find('\0') != std::string_view::npos || name.back() == '.' ||
        name.back() == ' ') {
      return {{}, Error("invalid name")};
    }
    out.names.push_back(std::move(*wide));
    if (!out.path.empty()) out.path += '/';
    out.path += name;
  }
  if (out.path.empty()) out.path = std::string(kRoot);
  return {std::move(out), {}};
}

std::string Join(const std::string& folder, std::string_view name) {
  if (folder == kRoot) return std::string(name);
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

bool IsLink(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

EntryKind KindOf(DWORD attributes, DWORD tag) {
  if (IsLink(attributes, tag)) return EntryKind::kOther;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kFolder;
  return EntryKind::kFile;
}

std::optional<EntryKind> KindOf(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  return KindOf(info.FileAttributes, info.ReparseTag);
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// An entry opened below the root, or the cause of the failure.
struct Opened {
  Handle handle;
  std::wstring path;
  EntryKind kind = EntryKind::kOther;
  std::string cause;  // empty on success
};

class SharedLock {
 public:
  explicit SharedLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
  ~SharedLock() { ReleaseSRWLockShared(&lock_); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SRWLOCK& lock_;
};

class WinFolder final : public Folder {
 public:
  WinFolder(std::string path, std::wstring root_path, Handle root)
      : path_(std::move(path)), root_path_(std::move(root_path)), root_(std::move(root)) {}

  void Walk(std::string_view start, const std::function<bool(const FolderEntry&)>& visit,
            const std::function<void(const Error&)>& unlisted) const override;
  using Folder::ReadFile;
  Error ReadFile(std::string_view relative, std::string& buffer,
                 const std::function<void(uint64_t size)>& before_read) const override;
  Error Close() override;

 private:
  // Opens the entry at names below the root with access; a link is refused
  // at every name, the last included.
  Opened OpenBeneath(const std::vector<std::wstring>& names, DWORD access) const;
  // The entries of a folder, in byte order of names, and why the listing
  // failed, if it did: the entries are those listed before.
  std::vector<FolderEntry> List(const Cleaned& folder, Error& failed) const;

  const std::string path_;
  const std::wstring root_path_;  // final path, "\\?\" form
  // Shared by every access, exclusive in Close.
  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  Handle root_;  // guarded by lock_; kept open so the root cannot be removed
};

Opened WinFolder::OpenBeneath(const std::vector<std::wstring>& names, DWORD access) const {
  Opened out;
  SharedLock lock(lock_);
  if (!root_) {
    out.cause = "folder is closed";
    return out;
  }
  out.path = root_path_;
  std::vector<Handle> held;  // the folders on the way
  for (size_t i = 0; i <= names.size(); ++i) {
    bool last = i == names.size();
    if (i > 0) {
      if (out.path.back() != L'\\') out.path += L'\\';
      out.path += names[i - 1];
    }
    Handle handle(CreateFileW(out.path.c_str(), last ? access : FILE_READ_ATTRIBUTES,
                              last ? kShareAll : kShareNoDelete, nullptr, OPEN_EXISTING, kOpenFlags,
                              nullptr));
    if (!handle) {
      out.cause = Cause(GetLastError());
      return out;
    }
    std::optional<EntryKind> kind = KindOf(handle.get());
    if (!kind) {
      out.cause = Cause(GetLastError());
      return out;
    }
    if (*kind == EntryKind::kOther) {
      out.cause = std::string(kLinkOnPath);
      return out;
    }
    if (last) {
      out.handle = std::move(handle);
      out.kind = *kind;
      return out;
    }
    if (*kind != EntryKind::kFolder) {
      out.cause = "not a directory";
      return out;
    }
    held.push_back(std::move(handle));
  }
  return out;
}

std::vector<FolderEntry> WinFolder::List(const Cleaned& folder, Error& failed) const {
  std::vector<FolderEntry> entries;
  Opened dir = OpenBeneath(folder.names, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
  if (!dir.cause.empty()) {
    failed = OpError("list", folder.path, dir.cause);
    return entries;
  }
  if (dir.kind != EntryKind::kFolder) return entries;  // replaced since it was listed
  std::vector<std::uint64_t> chunk(64 * 1024 / sizeof(std::uint64_t));  // aligned for the records
  auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
  FILE_INFO_BY_HANDLE_CLASS request = FileFullDirectoryRestartInfo;
  // A failure ends the listing with what came before; ERROR_NO_MORE_FILES is
  // its end.
  while (GetFileInformationByHandleEx(dir.handle.get(), request, chunk.data(),
                                      static_cast<DWORD>(chunk.size() * sizeof(chunk[0])))) {
    request = FileFullDirectoryInfo;
    for (size_t offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + offset);
      std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") {
        // For a reparse point EaSize holds its tag.
        entries.push_back(
            {Join(folder.path, Narrow(name)), KindOf(info->FileAttributes, info->EaSize)});
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
  if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) {
    failed = OpError("list", folder.path, Cause(code));
  }
  // Siblings share their folder's prefix, so path order is name order.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.path < b.path; });
  return entries;
}

void WinFolder::Walk(std::string_view start, const std::function<bool(const FolderEntry&)>& visit,
                     const std::function<void(const Error&)>& unlisted) const {
  auto [clean, err] = Clean(start);
  if (err) return;
  Opened first = OpenBeneath(clean.names, FILE_READ_ATTRIBUTES);
  // A link as the start is shown, not followed; any other failure shows nothing.
  EntryKind kind = first.kind;
  if (!first.cause.empty()) {
    if (first.cause != kLinkOnPath || clean.names.empty()) return;
    clean.names.pop_back();
    if (!OpenBeneath(clean.names, FILE_READ_ATTRIBUTES).cause.empty()) return;
    kind = EntryKind::kOther;
  }
  std::vector<FolderEntry> pending{{clean.path, kind}};
  while (!pending.empty()) {
    FolderEntry entry = std::move(pending.back());
    pending.pop_back();
    if (!visit(entry)) return;
    if (entry.kind != EntryKind::kFolder) continue;
    auto [folder, folder_err] = Clean(entry.path);
    if (folder_err) continue;
    Error failed;
    std::vector<FolderEntry> children = List(folder, failed);
    if (failed) unlisted(failed);
    std::move(children.rbegin(), children.rend(), std::back_inserter(pending));
  }
}

Error WinFolder::ReadFile(std::string_view relative, std::string& buffer,
                          const std::function<void(uint64_t size)>& before_read) const {
  buffer.clear();
  auto [clean, err] = Clean(relative);
  if (err) return OpError("open", relative, err.message());
  Opened file = OpenBeneath(clean.names, GENERIC_READ);
  if (!file.cause.empty()) return OpError("open", relative, file.cause);
  if (file.kind == EntryKind::kFolder) return OpError("read", relative, "is a directory");

  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(file.handle.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A placeholder (not a link) opened as itself yields no content; open
    // its content and make sure that nothing was swapped in meanwhile.
    Handle content(CreateFileW(file.path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!content) return OpError("open", relative, Cause(GetLastError()));
    if (!SameFile(file.handle.get(), content.get())) {
      return OpError("open", relative, kLinkOnPath);
    }
    file.handle = std::move(content);
  }
  if (GetFileType(file.handle.get()) != FILE_TYPE_DISK) {
    return OpError("read", relative, "not a regular file");
  }

  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.handle.get(), &size)) {
    return OpError("read", relative, Cause(GetLastError()));
  }
  if (static_cast<uint64_t>(size.QuadPart) > kMaxFileBytes) {
    return OpError("read", relative, "file too large");
  }
  if (before_read) before_read(static_cast<uint64_t>(size.QuadPart));
  // One byte beyond the size lets the read that meets the end do so without
  // growing the buffer; a file that grew meanwhile is read to its new end.
  buffer.resize(static_cast<size_t>(size.QuadPart) + 1);
  size_t filled = 0;
  for (;;) {
    if (filled > kMaxFileBytes) {
      buffer.resize(filled);
      return OpError("read", relative, "file too large");
    }
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size() - filled, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file.handle.get(), buffer.data() + filled, want, &got, nullptr)) {
      DWORD code = GetLastError();
      buffer.resize(filled);
      return OpError("read", relative, Cause(code));
    }
    if (got == 0) break;
    filled += got;
  }
  buffer.resize(filled);
  return {};
}

Error WinFolder::Close() {
  AcquireSRWLockExclusive(&lock_);
  bool was_open = static_cast<bool>(root_);
  root_ = Handle();
  ReleaseSRWLockExclusive(&lock_);
  if (!was_open) return OpError("close", path_, "folder is closed");
  return {};
}

}  // namespace

Result<std::unique_ptr<Folder>> Folder::Open(const std::string& path, Resolution) {
  std::string shown = path.empty() ? std::string(kRoot) : path;
  std::optional<std::wstring> wide = Wide(shown);
  if (!wide || shown.find('\0') != std::string::npos) {
    return {nullptr, OpError("open", shown, "invalid name")};
  }
  // Links on the way to the root are followed. Delete sharing is withheld so
  // that the root is not removed or renamed, which would move our paths.
  Handle root(CreateFileW(wide->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareNoDelete,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root) return {nullptr, OpError("open", shown, Cause(GetLastError()))};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(root.get(), &info)) {
    return {nullptr, OpError("open", shown, Cause(GetLastError()))};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {nullptr, OpError("open", shown, "not a directory")};
  }
  DWORD size = GetFinalPathNameByHandleW(root.get(), nullptr, 0, FILE_NAME_NORMALIZED);
  std::wstring final_path(size, L'\0');
  DWORD n = size == 0 ? 0
                      : GetFinalPathNameByHandleW(root.get(), final_path.data(), size,
                                                  FILE_NAME_NORMALIZED);
  if (n == 0 || n >= size) return {nullptr, OpError("open", shown, Cause(GetLastError()))};
  final_path.resize(n);
  return {std::make_unique<WinFolder>(std::move(shown), std::move(final_path), std::move(root)),
          {}};
}

}  // namespace runsift::platform
