#include "platform/owner_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/core.h>

namespace runsift::platform {
namespace {

Error Failure(std::string_view op, const std::string& path, int code) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(code)));
}

// The process id written in the file; 0 when it holds none (yet).
int64_t ReadOwner(int fd) {
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0) return 0;
  return pid;
}

class PosixOwnerLock final : public OwnerLock {
 public:
  PosixOwnerLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixOwnerLock() override {
    // Removed while still locked: whoever opened it meanwhile finds it gone
    // once it gets the lock, and starts over on a new file.
    unlink(path_.c_str());
    close(fd_);
  }
  PosixOwnerLock(const PosixOwnerLock&) = delete;
  PosixOwnerLock& operator=(const PosixOwnerLock&) = delete;

 private:
  const std::string path_;
  const int fd_;
};

}  // namespace

int64_t ProcessId() { return static_cast<int64_t>(getpid()); }

OwnerLockAttempt TakeOwnerLock(const std::string& path) {
  OwnerLockAttempt out;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      out.err = Failure("open", path, errno);
      return out;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int code = errno;
      if (code == EWOULDBLOCK) {
        out.held = true;
        // The owner writes its id right after taking the lock.
        for (int wait = 0; wait < 20 && out.owner == 0; ++wait) {
          out.owner = ReadOwner(fd);
          if (out.owner == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      } else {
        out.err = Failure("lock", path, code);
      }
      close(fd);
      return out;
    }
    // The file may have been removed by its last owner between our open and
    // our lock: then the lock is on a file nobody else will find.
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      close(fd);
      continue;
    }
    std::string pid = std::to_string(getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      out.err = Failure("write", path, errno);
      unlink(path.c_str());
      close(fd);
      return out;
    }
    out.lock = std::make_unique<PosixOwnerLock>(path, fd);
    return out;
  }
  out.err = Error(fmt::format("lock {}: the file keeps being replaced", path));
  return out;
}

}  // namespace runsift::platform
