// The stop queue: how an interrupt (Ctrl+C) or a termination request reaches
// the main thread.
//
// POSIX: SIGINT and SIGTERM (SIGKILL cannot be caught). Windows: the console
// control events (Ctrl+C, Ctrl+Break, closing the console, log-off, shutdown).
// No work happens inside a signal handler: a dedicated thread takes the
// signals and pushes them into the queue.
//
// Until RegisterStopSignals has run, the signals keep their default effect.
#pragma once

#include <condition_variable>
#include <mutex>

namespace runsift::platform {

// A queue with room for one stop request; further requests are dropped.
class StopQueue {
 public:
  // Adds a request unless one is waiting already. Safe from any thread.
  void Push();
  // Blocks until a request is there and takes it.
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool pending_ = false;  // guarded by mutex_
};

// True once a stop request has been pushed into any StopQueue. The waits of
// the start-up (a database that another program has locked) look at it, so
// that a stop ends them instead of waiting for them.
bool StopRequested();

// Routes the stop signals of the process to queue, which must live until the
// process ends. Returns without waiting for anything.
void RegisterStopSignals(StopQueue& queue);

}  // namespace runsift::platform
