/*
 * Lends connections through leases that hand them back on destruction, keeping idle ones in a
 * stack. Connections are opened and closed outside mutex_, so slow file work does not hold up
 * other users. A lease keeps a plain pointer to its pool, which must outlive it.
 */
#include "storage/pool.hpp"

#include <utility>

namespace runsift::storage {

Lease::~Lease() { GiveBack(); }

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    GiveBack();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
    generation_ = other.generation_;
  }
  return *this;
}

void Lease::GiveBack() {
  // Move construction leaves the source's pool_ set, so its null conn_ is what prevents a second
  // release.
  if (pool_ != nullptr && conn_ != nullptr) pool_->Release(std::move(conn_), generation_);
  conn_.reset();
}

void Pool::Open(std::string path, sqlite::BusyWait wait) {
  std::vector<std::unique_ptr<sqlite::Connection>> stale;
  {
    platform::MutexLock guard(mutex_);
    stale.swap(idle_);
    path_ = std::move(path);
    wait_ = std::move(wait);
    open_ = true;
    ++generation_;
  }
  // stale connections (of an earlier opening) close here, outside the lock.
}

Result<Lease> Pool::Acquire() {
  std::string path;
  sqlite::BusyWait wait;
  uint64_t generation = 0;
  {
    platform::MutexLock guard(mutex_);
    if (!open_) return {{}, ErrClosed};
    // Read under the same lock as path_, so a connection to an old path is never pooled after a
    // reopening.
    generation = generation_;
    if (!idle_.empty()) {
      auto conn_out = std::move(idle_.back());
      idle_.pop_back();
      return {Lease(this, std::move(conn_out), generation), {}};
    }
    path = path_;
    wait = wait_;
  }
  // Opening touches the file and may wait on its locks: not under mutex_.
  auto [opened, err] =
      open_connection_ != nullptr ? open_connection_(path) : sqlite::Connection::Open(path, wait);
  if (err) return {{}, err};
  return {Lease(this, std::move(opened), generation), {}};
}

void Pool::Release(std::unique_ptr<sqlite::Connection> conn_in, uint64_t generation) {
  {
    platform::MutexLock guard(mutex_);
    // A connection lent at generation 1 and returned after a reopening made it 2 is closed.
    if (open_ && generation == generation_ && idle_.size() < max_idle_) {
      idle_.push_back(std::move(conn_in));
      return;
    }
  }
  // Closed or reopened since the lease began, or enough kept: this
  // connection goes.
  (void)conn_in->Close();
}

Error Pool::Close() {
  std::vector<std::unique_ptr<sqlite::Connection>> closing;
  {
    platform::MutexLock guard(mutex_);
    if (!open_) return {};
    open_ = false;
    closing.swap(idle_);
  }
  Error first;
  for (auto& c : closing) {
    Error err = c->Close();
    // Later errors are dropped, but the remaining connections are still closed.
    if (first.ok()) first = err;
  }
  return first;
}

}  // namespace runsift::storage
