#include "platform/tasks.hpp"

#include <atomic>

#include "platform/thread.hpp"

namespace runsift::platform {

TaskPool::TaskPool(const std::string& name, size_t workers, Priority priority) {
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
    threads_.push_back(StartThread(name + "-" + std::to_string(i), [this, priority] {
      if (priority == Priority::kLower) LowerThisThreadsPriority();
      WorkerMain();
    }));
  }
}

TaskPool::~TaskPool() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  ready_.SignalAll();
  for (auto& t : threads_) t.join();
}

void TaskPool::Submit(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.Signal();
}

void TaskPool::WorkerMain() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && queue_.empty()) ready_.Wait(mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

TaskPool& SharedPool() {
  // Never destroyed: workers may still run when the process ends.
  static TaskPool* pool = new TaskPool("worker", std::max(2u, std::thread::hardware_concurrency()),
                                       TaskPool::Priority::kLower);
  return *pool;
}

// A task runs once, on whichever thread claims it first: a worker, or the
// thread waiting for its group.
struct TaskGroup::Task {
  std::function<void()> fn;
  std::atomic<bool> claimed{false};
};

struct TaskGroup::State {
  Mutex mutex{"task group"};
  CondVar done{&mutex};
  size_t pending GUARDED_BY(mutex) = 0;

  void Start() {
    MutexLock lock(mutex);
    ++pending;
  }
  void Finish() {
    {
      MutexLock lock(mutex);
      --pending;
    }
    done.SignalAll();
  }
  void WaitAll() {
    MutexLock lock(mutex);
    while (pending != 0) done.Wait(mutex);
  }
};

TaskGroup::TaskGroup(TaskPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Run(std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  state_->Start();
  tasks_.push_back(task);
  pool_.Submit([task, state = state_] {
    if (task->claimed.exchange(true)) return;
    task->fn();
    state->Finish();
  });
}

void TaskGroup::Wait() {
  for (auto& task : tasks_) {
    if (task->claimed.exchange(true)) continue;
    task->fn();
    state_->Finish();
  }
  tasks_.clear();
  state_->WaitAll();
}

void InFlight::Add() {
  MutexLock lock(mutex_);
  if (count_ >= limit_) {
    ++waiters_;
    while (count_ > limit_ / 2) changed_.Wait(mutex_);
    --waiters_;
  }
  ++count_;
}

void InFlight::Done() {
  // Signal under the lock: the moment the count reaches zero, a waiter may
  // return and destroy this object. Both kinds of waiter wait for a count
  // at or below half the limit.
  MutexLock lock(mutex_);
  --count_;
  if (waiters_ > 0 && count_ <= limit_ / 2) changed_.SignalAll();
}

void InFlight::Wait() {
  MutexLock lock(mutex_);
  ++waiters_;
  while (count_ != 0) changed_.Wait(mutex_);
  --waiters_;
}

ByteBudget::Lease ByteBudget::Acquire(uint64_t bytes) {
  MutexLock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  while (ticket != serving_ || (held_ != 0 && held_ + bytes > limit_)) changed_.Wait(mutex_);
  held_ += bytes;
  ++serving_;
  changed_.SignalAll();  // the next in line may fit too
  return Lease(this, bytes);
}

void ByteBudget::Release(uint64_t bytes) {
  MutexLock lock(mutex_);
  held_ -= bytes;
  changed_.SignalAll();
}

}  // namespace runsift::platform
