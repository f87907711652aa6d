#include "web/launch.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ingest/progress.hpp"
#include "platform/launch.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"
#include "spool/spool.hpp"
#include "storage/storage.hpp"
#include "web/cache.hpp"
#include "web/server.hpp"

namespace runsift::web {
namespace {

// The interface of this process, from UI to Close. Only the main thread
// starts and closes it.
struct Interface {
  std::unique_ptr<Server> server;
  std::thread serving;
  std::thread indexing;

  platform::Mutex mutex{"web.interface"};
  platform::CondVar changed{&mutex};
  // State below is protected by mutex.
  bool closing GUARDED_BY(mutex) = false;
  bool served GUARDED_BY(mutex) = false;  // Serve has returned
};

Interface& Running() {
  static Interface* running = new Interface();  // lives until the process ends
  return *running;
}

}  // namespace

Error UI(storage::Database& db, ingest::Progress& progress) {
  Interface& ui = Running();
  auto server = std::make_unique<Server>(db.path(), progress);
  if (Error err = server->Bind(std::string(kHost), kPort)) return err;
  ui.server = std::move(server);
  ui.serving = platform::StartThread("ui", [&ui, server = ui.server.get()] {
    server->Serve();
    platform::MutexLock guard(ui.mutex);
    ui.served = true;
    ui.changed.SignalAll();
  });
  // The dashboard's indexes would slow every insert of the scan; they are
  // built once it is done (instantly when the file kept them from before),
  // by the storage's writer, which makes every change to the file.
  // Then the offers are read for the figures, before the first page asks.
  // The scan's end wakes the thread: taking the mutex first, it cannot
  // signal between the thread's look at ScanDone and its wait.
  progress.OnScanDone([&ui] {
    platform::MutexLock guard(ui.mutex);
    ui.changed.SignalAll();
  });
  ui.indexing =
      platform::StartThread("ui-indexes", [&ui, &db, &progress, server = ui.server.get()] {
        {
          platform::MutexLock guard(ui.mutex);
          while (!ui.closing && !progress.ScanDone()) ui.changed.Wait(ui.mutex);
          if (ui.closing) return;
        }
        if (Error err = MakeIndexes(db)) spool::Warn("ui: {}\n", err.message());
        if (Error err = server->ReadOffers()) spool::Warn("ui: {}\n", err.message());
      });
  return {};
}

void Launch(storage::Database& db, ingest::Progress& progress) {
  if (Error err = UI(db, progress)) spool::Warn("ui: {}\n", err.message());
  // The browser opens even without a server: the address is where the
  // interface of another instance of the program may already be. Nobody
  // waits for the launcher, which may stay as long as the browser runs.
  Error err = platform::OpenBrowser(std::string(kAddress), [](const Error& ended) {
    if (ended) spool::Warn("ui: {}\n", ended.message());
  });
  if (err) spool::Warn("ui: {}\n", err.message());
}

void Close() {
  Interface& ui = Running();
  {
    platform::MutexLock guard(ui.mutex);
    ui.closing = true;
  }
  ui.changed.SignalAll();
  // Requests under way finish before Serve returns; the indexes under way
  // are finished too, so that no connection of the interface stays open. A
  // stop that comes before Serve has begun to listen is not seen: ask again.
  if (ui.serving.joinable()) {
    platform::MutexLock guard(ui.mutex);
    while (!ui.served) {
      ui.server->Stop();
      (void)ui.changed.WaitFor(ui.mutex, std::chrono::milliseconds(50));
    }
  }
  if (ui.serving.joinable()) ui.serving.join();
  if (ui.indexing.joinable()) ui.indexing.join();
  ui.server.reset();  // closes the readers
}

}  // namespace runsift::web
