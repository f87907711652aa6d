#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <charconv>
#include <string>
#include <string_view>

#include "platform/owner_lock.hpp"
#include "platform/wide_win32.hpp"

namespace runsift::platform {
namespace {

// The lock covers one byte far beyond the file's text, so that others can
// still read the owner's id: Windows locks keep readers out of the range.
constexpr DWORD kLockOffset = 0x40000000;

Error Failure(std::string_view op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " + SystemErrorText(code));
}

int64_t ReadOwner(HANDLE file) {
  char text[32] = {};
  OVERLAPPED at{};
  DWORD got = 0;
  if (!ReadFile(file, text, sizeof text - 1, &got, &at) || got == 0) return 0;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text, text + got, pid);
  if (ec != std::errc() || pid <= 0) return 0;
  return pid;
}

bool DeletePending(HANDLE file) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) &&
         info.DeletePending;
}

class WinOwnerLock final : public OwnerLock {
 public:
  explicit WinOwnerLock(HANDLE file) : file_(file) {}
  ~WinOwnerLock() override {
    // Marked for removal while still locked: whoever opened it meanwhile
    // sees the mark once it gets the lock, and starts over on a new file.
    FILE_DISPOSITION_INFO remove{};
    remove.DeleteFile = TRUE;
    SetFileInformationByHandle(file_, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(file_);
  }
  WinOwnerLock(const WinOwnerLock&) = delete;
  WinOwnerLock& operator=(const WinOwnerLock&) = delete;

 private:
  const HANDLE file_;
};

}  // namespace

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

OwnerLockAttempt TakeOwnerLock(const std::string& path) {
  OwnerLockAttempt out;
  const std::wstring wide = Widen(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      // A file marked for removal refuses new openers until its last handle
      // goes; that is a moment.
      if (code == ERROR_ACCESS_DENIED && attempt + 1 < 100) {
        Sleep(10);
        continue;
      }
      out.err = Failure("open", path, code);
      return out;
    }
    OVERLAPPED at{};
    at.Offset = kLockOffset;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      DWORD code = GetLastError();
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
        out.held = true;
        for (int wait = 0; wait < 20 && out.owner == 0; ++wait) {
          out.owner = ReadOwner(file);
          if (out.owner == 0) Sleep(10);
        }
      } else {
        out.err = Failure("lock", path, code);
      }
      CloseHandle(file);
      return out;
    }
    if (DeletePending(file)) {
      CloseHandle(file);
      continue;
    }
    std::string pid = std::to_string(GetCurrentProcessId());
    OVERLAPPED start{};
    DWORD written = 0;
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file) ||
        !WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &start)) {
      out.err = Failure("write", path, GetLastError());
      CloseHandle(file);
      return out;
    }
    out.lock = std::make_unique<WinOwnerLock>(file);
    return out;
  }
  out.err = Error("lock " + path + ": the file keeps being replaced");
  return out;
}

}  // namespace runsift::platform
