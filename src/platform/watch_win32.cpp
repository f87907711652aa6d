#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/watch.hpp"
#include "platform/wide_win32.hpp"

namespace runsift::platform {
namespace {

// The completion key of a Wake; every folder's key is its address.
constexpr ULONG_PTR kWakeKey = 1;

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES;

// One watched folder with its read under way. Its buffer and OVERLAPPED
// belong to the system until the read's completion has been taken from the
// port, so a dropped folder lives on until then.
struct Watched {
  std::string path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  bool reading = false;
  bool dropped = false;
  alignas(DWORD) std::array<std::byte, 16384> buffer{};

  ~Watched() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  bool Read() {
    overlapped = {};
    reading = ReadDirectoryChangesW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), FALSE,
                                    kFilter, nullptr, &overlapped, nullptr);
    return reading;
  }
};

class CompletionWatch final : public FolderWatch {
 public:
  explicit CompletionWatch(HANDLE port) : port_(port) {}
  ~CompletionWatch() override {
    for (auto& [path, watched] : folders_) Drop(std::move(watched));
    // Every read cancelled must complete before its buffer is freed.
    while (!dropped_.empty()) {
      if (!Take(1000).has_value()) break;
    }
    CloseHandle(port_);
  }
  CompletionWatch(const CompletionWatch&) = delete;
  CompletionWatch& operator=(const CompletionWatch&) = delete;

  std::vector<Error> Watch(const std::vector<std::string>& folders) override {
    std::vector<Error> errors;
    std::map<std::string, std::unique_ptr<Watched>> next;
    for (const auto& folder : folders) {
      if (auto old = folders_.find(folder); old != folders_.end()) {
        next.insert(folders_.extract(old));
        continue;
      }
      auto watched = std::make_unique<Watched>();
      watched->path = folder;
      watched->handle =
          CreateFileW(Widen(folder).c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
      if (watched->handle == INVALID_HANDLE_VALUE ||
          !CreateIoCompletionPort(watched->handle, port_,
                                  reinterpret_cast<ULONG_PTR>(watched.get()), 0) ||
          !watched->Read()) {
        errors.emplace_back("watch " + folder + ": " + SystemErrorText(GetLastError()));
        continue;
      }
      next.emplace(folder, std::move(watched));
    }
    for (auto& [path, watched] : folders_) Drop(std::move(watched));
    folders_ = std::move(next);
    return errors;
  }

  Event Wait(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto event = Take(static_cast<DWORD>(std::max<int64_t>(0, left.count())));
      if (!event.has_value()) return Event::kTimeout;
      if (*event == Event::kTimeout) continue;  // a dropped folder's read ended
      if (*event == Event::kWoken) return Event::kWoken;
      // Take what else has come, so that one change is reported once.
      while (auto more = Take(0)) {
        if (*more == Event::kWoken) return Event::kWoken;
      }
      return Event::kChanged;
    }
  }

  void Wake() override { PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr); }

  bool Polling() const override { return false; }

 private:
  // Takes one completion: nothing before the timeout (empty), a Wake, a
  // change (the folder's read is started again), or kTimeout for a
  // completion that tells nothing (a dropped folder's cancelled read).
  std::optional<Event> Take(DWORD timeout_ms) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, timeout_ms);
    if (overlapped == nullptr) {
      if (ok && key == kWakeKey) return Event::kWoken;
      return std::nullopt;  // timed out
    }
    auto* watched = reinterpret_cast<Watched*>(key);
    watched->reading = false;
    if (watched->dropped) {
      dropped_.erase(watched);
      return Event::kTimeout;
    }
    // A read that failed (the folder was removed) or overflowed (0 bytes)
    // is a change too; a folder that cannot be read again stays quiet until
    // the waiter names the folders anew.
    (void)watched->Read();
    return Event::kChanged;
  }

  void Drop(std::unique_ptr<Watched> watched) {
    if (!watched) return;
    if (!watched->reading) return;  // nothing of it is with the system
    watched->dropped = true;
    CancelIoEx(watched->handle, &watched->overlapped);
    dropped_.emplace(watched.get(), std::move(watched));
  }

  const HANDLE port_;
  // The waiter's alone.
  std::map<std::string, std::unique_ptr<Watched>> folders_;
  std::map<Watched*, std::unique_ptr<Watched>> dropped_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> FolderWatch::Start() {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr)
    return {nullptr, Error("completion port: " + SystemErrorText(GetLastError()))};
  return {std::make_unique<CompletionWatch>(port), {}};
}

}  // namespace runsift::platform
