// Tasks: a fixed pool of worker threads, groups of tasks that a starter waits
// on, and a counter that bounds how much work is in flight.
//
// The pool never grows: however many runs a profile holds, the program uses
// as many workers as the machine has cores. A TaskGroup's Wait runs the
// group's tasks that no worker has started yet on the waiting thread itself,
// so a task that waits for the tasks it started never holds them back, even
// when every worker is busy waiting.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sync.hpp"

namespace runsift::platform {

class TaskPool {
 public:
  // How the workers are scheduled: as the program's other threads, or below
  // them (LowerThisThreadsPriority).
  enum class Priority { kNormal, kLower };

  // Starts `workers` threads named "<name>-<i>".
  TaskPool(const std::string& name, size_t workers, Priority priority = Priority::kNormal);
  // Finishes the queued tasks, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);
  size_t workers() const { return threads_.size(); }

 private:
  void WorkerMain();

  Mutex mutex_{"task pool queue"};
  CondVar ready_{&mutex_};
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

// The process-wide pool, sized to the machine, of lower priority (its tasks
// are the scan's, whose runs the database's one writer stores); started on
// first use.
TaskPool& SharedPool();

// Tasks started together and waited for together. Not copyable; Wait before
// the group goes away.
class TaskGroup {
 public:
  explicit TaskGroup(TaskPool& pool);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on the pool.
  void Run(std::function<void()> fn);
  // Returns when every task started with Run has ended, running those that
  // have not started yet on this thread.
  void Wait();

 private:
  struct Task;
  struct State;

  TaskPool& pool_;
  std::shared_ptr<State> state_;
  std::vector<std::shared_ptr<Task>> tasks_;  // used by the owning thread only
};

// Counts work in flight. Add blocks once the count is at its limit, until
// half of it has drained, so that a starter adds work in batches instead of
// waking for every piece that ends; Wait blocks until the count is zero.
class InFlight {
 public:
  explicit InFlight(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}
  void Add();
  void Done();
  void Wait();

 private:
  const size_t limit_;
  Mutex mutex_{"in-flight counter"};
  CondVar changed_{&mutex_};
  size_t count_ GUARDED_BY(mutex_) = 0;
  size_t waiters_ GUARDED_BY(mutex_) = 0;
};

// Bytes of work in flight across threads, held under a limit. Acquire waits,
// in the order callers came, until the bytes fit beside those held already;
// a piece larger than the limit waits until it is alone. So the bytes held
// never exceed the larger of the limit and the largest single piece.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t limit) : limit_(limit) {}

  // Holds its bytes until it is destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (budget_ != nullptr) budget_->Release(bytes_);
    }

   private:
    friend class ByteBudget;
    Lease(ByteBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_;
    uint64_t bytes_;
  };

  Lease Acquire(uint64_t bytes);

 private:
  void Release(uint64_t bytes);

  const uint64_t limit_;
  Mutex mutex_{"byte budget"};
  CondVar changed_{&mutex_};
  uint64_t held_ GUARDED_BY(mutex_) = 0;
  uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;  // the ticket of the next caller
  uint64_t serving_ GUARDED_BY(mutex_) = 0;      // the ticket whose turn it is
};

}  // namespace runsift::platform
