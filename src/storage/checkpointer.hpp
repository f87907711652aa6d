// Copies the write-ahead log back into the database file on a thread of its
// own.
//
// The writer's commits then only append to the log: copying it back (and the
// syncs that go with it) happens beside the inserts instead of inside the
// commit, where every run waiting to be stored would wait for it too. The
// engine starts the log anew only when a write begins after it was copied
// whole, which a busy writer seldom allows by chance: a writer whose log has
// grown past its cap waits for the copy under way (WaitIdle) before it
// begins its next transaction.
//
// Thread-safety: Request may be called from any thread; Start and Stop are
// called by the owner (the storage's writer, see writer.hpp). The thread
// takes a connection of its own from the pool and never waits for the writer.
#pragma once

#include <thread>

#include "platform/sync.hpp"
#include "storage/pool.hpp"

namespace runsift::storage {

class Checkpointer {
 public:
  explicit Checkpointer(Pool& pool) : pool_(pool) {}
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Starts the thread, unless it runs already.
  void Start();
  // Asks for a copy of the log; cheap, returns at once.
  void Request() EXCLUDES(mutex_);
  // Returns once no copy is asked for or under way.
  void WaitIdle() EXCLUDES(mutex_);
  // Waits for a copy under way and ends the thread.
  void Stop();

 private:
  void Main() EXCLUDES(mutex_);

  Pool& pool_;
  std::thread thread_;  // started and joined by the owner only

  platform::Mutex mutex_{"storage.checkpoint"};
  platform::CondVar wake_{&mutex_};
  platform::CondVar idle_{&mutex_};
  bool requested_ GUARDED_BY(mutex_) = false;
  bool copying_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace runsift::storage
