#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/watch.hpp"

#if defined(__linux__)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>
#endif

namespace runsift::platform {

#if defined(__linux__)
namespace {

// Everything that adds, removes or rewrites an entry, and the folder's own
// end. IN_MODIFY comes with every write: a file written in pieces keeps
// telling, and the waiter waits for it to settle.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                           IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatch final : public FolderWatch {
 public:
  InotifyWatch(int notify, int wake) : notify_(notify), wake_(wake) {}
  ~InotifyWatch() override {
    close(notify_);
    close(wake_);
  }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  std::vector<Error> Watch(const std::vector<std::string>& folders) override {
    std::vector<Error> errors;
    std::map<int, std::string> named;
    for (const auto& folder : folders) {
      // Adding a watched folder again returns its descriptor; a folder
      // replaced since gets a new one.
      int wd = inotify_add_watch(notify_, folder.c_str(), kMask);
      if (wd < 0) {
        errors.emplace_back(fmt::format("watch {}: {}", folder, std::strerror(errno)));
        continue;
      }
      named.emplace(wd, folder);
    }
    for (const auto& [wd, folder] : watched_) {
      if (!named.contains(wd)) inotify_rm_watch(notify_, wd);
    }
    watched_ = std::move(named);
    return errors;
  }

  Event Wait(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {notify_, POLLIN, 0}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int ready = poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (ready < 0 && errno != EINTR) {
        // Out of kernel memory, say: try again shortly rather than spin.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        (void)!read(wake_, &count, sizeof count);
        return Event::kWoken;
      }
      if ((fds[1].revents & POLLIN) && Drain()) return Event::kChanged;
      if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return Event::kTimeout;
    }
  }

  void Wake() override {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  bool Polling() const override { return false; }

 private:
  // Reads every queued notification; true when one of them is a change
  // (the end of a watch dropped by Watch is not).
  bool Drain() {
    bool changed = false;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = read(notify_, buffer, sizeof buffer);
      if (n <= 0) return changed;  // EAGAIN: drained
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          changed = true;
        } else if (event->mask & IN_IGNORED) {
          // The folder is gone (or was dropped by Watch, then it is no longer
          // listed): the waiter looks again and names what exists now.
          changed |= watched_.erase(event->wd) > 0;
        } else {
          changed |= watched_.contains(event->wd);
        }
      }
    }
  }

  const int notify_;
  const int wake_;
  // Watch descriptor → the folder it watches. The waiter's alone.
  std::map<int, std::string> watched_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> FolderWatch::Start() {
  int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify < 0) return {nullptr, Error(fmt::format("inotify: {}", std::strerror(errno)))};
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error err(fmt::format("eventfd: {}", std::strerror(errno)));
    close(notify);
    return {nullptr, err};
  }
  return {std::make_unique<InotifyWatch>(notify, wake), {}};
}

#else

// No notification this program uses: the watch polls.
Result<std::unique_ptr<FolderWatch>> FolderWatch::Start() { return {StartPolling(), {}}; }

#endif

}  // namespace runsift::platform
