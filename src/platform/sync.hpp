// The project's mutex and lock guard, annotated for Clang's thread-safety
// analysis (-Wthread-safety). With g++ the annotations expand to nothing.
//
// Guarded data is declared beside its lock with GUARDED_BY(mutex_); helpers
// that expect the lock held say so with REQUIRES(mutex_). `make tsa` checks
// the annotations with clang++ -Wthread-safety.
//
// Every lock that has to wait, and every condition-variable wait, is recorded
// for the diagnostics endpoint's mutex and block profiles under the lock's
// name with the waiter's stack (platform/profiling.hpp). A lock taken at the
// first try records nothing and costs one try_lock.
#pragma once

#include <cassert>
#include <condition_variable>
#include <mutex>

#include "platform/profiling.hpp"

#if defined(__clang__)
#define RUNSIFT_TSA(x) __attribute__((x))
#else
#define RUNSIFT_TSA(x)
#endif

#define CAPABILITY(x) RUNSIFT_TSA(capability(x))
#define SCOPED_CAPABILITY RUNSIFT_TSA(scoped_lockable)
#define GUARDED_BY(x) RUNSIFT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) RUNSIFT_TSA(pt_guarded_by(x))
#define REQUIRES(...) RUNSIFT_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) RUNSIFT_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) RUNSIFT_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RUNSIFT_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RUNSIFT_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) RUNSIFT_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS RUNSIFT_TSA(no_thread_safety_analysis)

// mingw's std::mutex (over winpthreads) has no constexpr constructor, so a
// Mutex can be constant-initialised only elsewhere.
#if defined(_WIN32)
#define RUNSIFT_MUTEX_CONSTEXPR
#else
#define RUNSIFT_MUTEX_CONSTEXPR constexpr
#endif

namespace runsift::platform {

// A named mutual-exclusion lock. The name identifies the lock in diagnostics.
class CAPABILITY("mutex") Mutex {
 public:
  explicit RUNSIFT_MUTEX_CONSTEXPR Mutex(const char* name = "mutex") : name_(name) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
#if RUNSIFT_INSTRUMENT
    if (!mutex_.try_lock()) LockContended();
#else
    mutex_.lock();
#endif
  }
  // Takes the lock only if it is free; records nothing.
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis that the lock is held here (the caller's contract);
  // checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  const char* name() const { return name_; }

 private:
  friend class CondVar;
  // Waits for the lock held by another thread, and records the wait.
  void LockContended();

  const char* name_;
  std::mutex mutex_;
};

// A condition variable bound to one Mutex, which callers hold while waiting.
// Each wait names that mutex, so that the analysis can check it is held: the
// binding alone is invisible to it.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mu (the bound mutex) while blocked; holds it again on return.
  // The time until it holds the mutex again is recorded as one wait.
  void Wait(Mutex& mu) REQUIRES(mu);
  // As Wait, but gives up after timeout; false when it timed out.
  template <class Duration>
  bool WaitFor(Mutex& mu, Duration timeout) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(Bound(mu), std::adopt_lock);
    bool signalled = cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  // The bound mutex's own lock; mu must be the bound mutex.
  std::mutex& Bound(Mutex& mu) {
    assert(&mu == mu_);
    return mu.mutex_;
  }

  Mutex* const mu_;
  std::condition_variable cv_;
};

// Holds a Mutex for the lifetime of the guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace runsift::platform
