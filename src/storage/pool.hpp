// A pool of connections to the one database file: the storage's own
// (storage::Database's), and the readers' pools of the layers above, whose
// connections are opened their own way (sqlite::Connection::OpenReadOnly).
//
// A connection is opened when a user needs one and none is idle; it goes
// back to the pool when its Lease ends, and is reused most-recently-first so
// that its cached statements stay warm. Close shuts the idle connections at
// once and every leased one when its lease ends; after Close, Acquire returns
// ErrClosed until the pool is opened again.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/sync.hpp"
#include "storage/sqlite.hpp"

namespace runsift::storage {

class Pool;

// One connection lent by the pool, given back when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<sqlite::Connection> conn, uint64_t generation)
      : pool_(pool), conn_(std::move(conn)), generation_(generation) {}
  ~Lease();
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  sqlite::Connection* operator->() const { return conn_.get(); }
  sqlite::Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  void GiveBack();

  Pool* pool_ = nullptr;
  std::unique_ptr<sqlite::Connection> conn_;
  uint64_t generation_ = 0;
};

class Pool {
 public:
  // What opens a connection to path.
  using Opener = Result<std::unique_ptr<sqlite::Connection>> (*)(const std::string& path);

  // Connections opened read-write (sqlite::Connection::Open, waiting for
  // another program's lock as Open is told), every idle one kept.
  Pool() = default;
  // Connections opened with open, at most max_idle idle ones kept; name
  // names the pool's lock in the diagnostics.
  Pool(const char* name, Opener open, size_t max_idle)
      : mutex_(name), open_connection_(open), max_idle_(max_idle) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Points the pool at path; no connection is opened yet.
  void Open(std::string path, sqlite::BusyWait wait = {});

  // Lends an idle connection or opens a new one. Returns the engine's error
  // when the file cannot be opened, ErrClosed when the pool is not open.
  Result<Lease> Acquire();

  // Closes the idle connections and marks the pool closed. Returns the
  // first error met while closing.
  Error Close();

 private:
  friend class Lease;
  void Release(std::unique_ptr<sqlite::Connection> conn, uint64_t generation);

  platform::Mutex mutex_{"storage.pool"};
  const Opener open_connection_ = nullptr;  // none: read-write, with wait_
  const size_t max_idle_ = SIZE_MAX;
  // State below is protected by mutex_.
  std::string path_ GUARDED_BY(mutex_);
  sqlite::BusyWait wait_ GUARDED_BY(mutex_);
  bool open_ GUARDED_BY(mutex_) = false;
  // Counts openings, so that a connection of an earlier opening is closed
  // rather than pooled when its lease ends.
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_ GUARDED_BY(mutex_);
};

}  // namespace runsift::storage
