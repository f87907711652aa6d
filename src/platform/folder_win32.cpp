#include "platform/folder_system.hpp"
#include "platform/wide_win32.hpp"

#include <windows.h>
#include <chrono>

#include <algorithm>
#include <cstdint>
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

namespace runsift::platform::folder_system {

namespace {

constexpr std::string_view kLinkOnPath = "symbolic link on the path";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// A FILETIME count (100 ns ticks since 1601) on the system clock.
FileTime FromFileTime(LONGLONG ticks) {
  constexpr LONGLONG kTicksFrom1601To1970 = 116'444'736'000'000'000;
  return FileTime(std::chrono::nanoseconds((ticks - kTicksFrom1601To1970) * 100));
}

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
  std::string cause = SystemErrorText(code);
  if (cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return cause;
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

class WinFile final : public File {
 public:
  WinFile(Handle handle, bool folder) : handle_(std::move(handle)), folder_(folder) {}

  Result<uint64_t> Size() override {
    if (folder_) return {0, Error("is a directory")};
    if (GetFileType(handle_.get()) != FILE_TYPE_DISK) return {0, Error("not a regular file")};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_.get(), &size)) return {0, Error(Cause(GetLastError()))};
    return {static_cast<uint64_t>(size.QuadPart), {}};
  }

  Result<size_t> Read(char* data, size_t size) override {
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_.get(), data, want, &got, nullptr)) {
      return {0, Error(Cause(GetLastError()))};
    }
    return {got, {}};
  }

 private:
  Handle handle_;
  const bool folder_;
};

class WinRoot final : public Root {
 public:
  WinRoot(std::wstring root_path, Handle root)
      : root_path_(std::move(root_path)), root_(std::move(root)) {}

  std::optional<Entry> Examine(const Path& path) const override;
  bool OpensAsFolder(const Path& path) const override {
    Opened entry = OpenBeneath(path.names, FILE_READ_ATTRIBUTES);
    return entry.cause.empty() && entry.kind == EntryKind::kFolder;
  }
  std::string List(const Path& folder, bool sizes,
                   const std::function<void(Entry&& entry)>& each) const override;
  Result<std::unique_ptr<File>> Open(const Path& path) const override;
  Error Close() override;

 private:
  // Opens the entry at names below the root with access; a link is refused
  // at every name, the last included.
  Opened OpenBeneath(const std::vector<std::string>& names, DWORD access) const;

  const std::wstring root_path_;  // final path, "\\?\" form
  // Shared by every access, exclusive in Close.
  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  Handle root_;  // guarded by lock_; kept open so the root cannot be removed
};

Opened WinRoot::OpenBeneath(const std::vector<std::string>& names, DWORD access) const {
  Opened out;
  SharedLock lock(lock_);
  if (!root_) {
    out.cause = std::string(kClosed);
    return out;
  }
  out.path = root_path_;
  std::vector<Handle> held;  // the folders on the way
  for (size_t i = 0; i <= names.size(); ++i) {
    bool last = i == names.size();
    if (i > 0) {
      if (out.path.back() != L'\\') out.path += L'\\';
      out.path += Widen(names[i - 1]);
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

std::optional<Entry> WinRoot::Examine(const Path& path) const {
  std::string name = path.names.empty() ? "." : path.names.back();
  Opened entry = OpenBeneath(path.names, FILE_READ_ATTRIBUTES);
  if (entry.cause.empty()) {
    Entry examined{std::move(name), entry.kind};
    LARGE_INTEGER size{};
    FILE_BASIC_INFO basic{};
    if (entry.kind == EntryKind::kFile && GetFileSizeEx(entry.handle.get(), &size) &&
        GetFileInformationByHandleEx(entry.handle.get(), FileBasicInfo, &basic, sizeof basic)) {
      examined.size = static_cast<uint64_t>(size.QuadPart);
      examined.modified = FromFileTime(basic.LastWriteTime.QuadPart);
    }
    return examined;
  }
  // A link is told apart from other failures by its folder, which opens.
  if (entry.cause != kLinkOnPath || path.names.empty()) return std::nullopt;
  std::vector<std::string> parent(path.names.begin(), path.names.end() - 1);
  if (!OpenBeneath(parent, FILE_READ_ATTRIBUTES).cause.empty()) return std::nullopt;
  return Entry{std::move(name), EntryKind::kOther, true};
}

std::string WinRoot::List(const Path& folder, bool sizes,
                          const std::function<void(Entry&& entry)>& each) const {
  Opened dir = OpenBeneath(folder.names, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
  if (!dir.cause.empty()) return dir.cause;
  if (dir.kind != EntryKind::kFolder) return "";  // replaced since it was listed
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
        Entry entry{Narrow(name), KindOf(info->FileAttributes, info->EaSize),
                    IsLink(info->FileAttributes, info->EaSize)};
        if (sizes && entry.kind == EntryKind::kFile) {
          entry.size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
          entry.modified = FromFileTime(info->LastWriteTime.QuadPart);
        }
        each(std::move(entry));
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
  if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) return Cause(code);
  return "";
}

Result<std::unique_ptr<File>> WinRoot::Open(const Path& path) const {
  Opened file = OpenBeneath(path.names, GENERIC_READ);
  if (!file.cause.empty()) return {nullptr, Error(std::move(file.cause))};
  if (file.kind == EntryKind::kFolder) {
    return {std::make_unique<WinFile>(std::move(file.handle), true), {}};
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(file.handle.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A placeholder (not a link) opened as itself yields no content; open
    // its content and make sure that nothing was swapped in meanwhile.
    Handle content(CreateFileW(file.path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!content) return {nullptr, Error(Cause(GetLastError()))};
    if (!SameFile(file.handle.get(), content.get())) {
      return {nullptr, Error(std::string(kLinkOnPath))};
    }
    file.handle = std::move(content);
  }
  return {std::make_unique<WinFile>(std::move(file.handle), false), {}};
}

Error WinRoot::Close() {
  AcquireSRWLockExclusive(&lock_);
  bool was_open = static_cast<bool>(root_);
  root_ = Handle();
  ReleaseSRWLockExclusive(&lock_);
  if (!was_open) return Error(std::string(kClosed));
  return {};
}

}  // namespace

const std::string_view kSeparators = "/\\";

std::string_view PathCause(std::string_view) { return ""; }

std::string_view NameCause(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return kLeaves;
  if (!Wide(name) || name.find('\0') != std::string_view::npos || name.back() == '.' ||
      name.back() == ' ') {
    return "invalid name";
  }
  return "";
}

Result<std::unique_ptr<Root>> OpenRoot(const std::string& path, Resolution) {
  std::optional<std::wstring> wide = Wide(path);
  if (!wide || path.find('\0') != std::string::npos) return {nullptr, Error("invalid name")};
  // Links on the way to the root are followed. Delete sharing is withheld so
  // that the root is not removed or renamed, which would move our paths.
  Handle root(CreateFileW(wide->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareNoDelete,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root) return {nullptr, Error(Cause(GetLastError()))};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(root.get(), &info)) {
    return {nullptr, Error(Cause(GetLastError()))};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {nullptr, Error("not a directory")};
  }
  DWORD size = GetFinalPathNameByHandleW(root.get(), nullptr, 0, FILE_NAME_NORMALIZED);
  std::wstring final_path(size, L'\0');
  DWORD n = size == 0 ? 0
                      : GetFinalPathNameByHandleW(root.get(), final_path.data(), size,
                                                  FILE_NAME_NORMALIZED);
  if (n == 0 || n >= size) return {nullptr, Error(Cause(GetLastError()))};
  final_path.resize(n);
  return {std::make_unique<WinRoot>(std::move(final_path), std::move(root)), {}};
}

}  // namespace runsift::platform::folder_system
