// The stop queue: how an interrupt (Ctrl+C) or a termination request reaches
// the main thread.
//
// POSIX: SIGINT and SIGTERM (SIGKILL cannot be caught). Windows: the console
// control events (Ctrl+C, Ctrl+Break, closing the console, log-off, shutdown).
// No work happens inside a signal handler: a dedicated thread takes the
// signals and pushes them into the queue.
//
// The program holds the stop signals before any initialiser runs
// (HoldStopSignals, from main.cpp); one that arrives before
// RegisterStopSignals waits for it and then reaches the queue. An interrupt
// that the process was started with ignored (a job that a shell started in
// the background) stays ignored: only the termination request stops such a
// job, as the terminal's Ctrl+C is meant for the foreground.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace runsift::platform {

// A queue with room for one stop request; further requests are dropped.
class StopQueue {
 public:
  // Adds a request unless one is waiting already. Safe from any thread.
  void Push();
  // Blocks until a request is there and takes it.
  void Wait();
  // Stopped from the first request on: the stop that the waits of the
  // program (a database that another program has locked, the scan) are
  // given, so that a stop ends them instead of waiting for them.
  std::stop_token token() const { return stopped_.get_token(); }

 private:
  std::stop_source stopped_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool pending_ = false;  // guarded by mutex_
};

// Keeps the stop signals from ending the process until RegisterStopSignals
// routes them: POSIX blocks them in the calling thread (the first one, whose
// mask every later thread inherits), noting first whether SIGINT came in
// ignored; Windows installs the console handler, which keeps a request for
// the queue. Uses nothing that needs initialising, so the program calls it
// before any initialiser of its own or of a shared library runs. Calling it
// again does no harm; RegisterStopSignals calls it for programs that do not.
void HoldStopSignals();

// Routes the stop signals of the process to queue, which must live until the
// process ends, including one that arrived while they were held. Returns
// without waiting for anything.
void RegisterStopSignals(StopQueue& queue);

}  // namespace runsift::platform
