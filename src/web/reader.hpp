// The interface's own read-only connections to the database file.
//
// The interface never reads through the storage's connections: each Reader
// is opened read-only, with "PRAGMA query_only", an authorizer that lets a
// statement only read (select, read a column, recursive common table
// expressions, and call the functions of an allow-list: the core, aggregate,
// window, date, mathematical and JSON functions), no attached databases,
// bounds on what one statement may build (a string or blob of at most
// kMaxValueBytes, 100 result columns, a LIKE or GLOB pattern of at most
// kMaxLikePattern bytes, a replace, instr or trim whose text and pattern
// are at most kMaxPairBytes long together, multiplied), and a deadline that
// interrupts a statement running too long.
// With the file in WAL mode, readers and the indexer never wait for each other.
//
// Thread-safety: a Reader is used by one thread at a time; ReaderPool may be
// used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/sync.hpp"

struct sqlite3;

namespace runsift::web {

// The longest string or blob a statement of a Reader may make or read.
inline constexpr int kMaxValueBytes = 1'000'000;
// The longest pattern of LIKE or GLOB.
inline constexpr int kMaxLikePattern = 100;
// The most that replace(X, Y, Z), instr(X, Y) and trim(X, Y) (and ltrim,
// rtrim) may be asked to compare in one call: the bytes of X times those of
// Y. Each compares its pattern at every position of its text, inside one
// call that the deadline cannot interrupt.
inline constexpr int64_t kMaxPairBytes = 20'000'000;

class Reader {
 public:
  // Opens the database at path (a file name or a "file:" URI) read-only.
  // Fails with the engine's error, for example "unable to open database file".
  static Result<std::unique_ptr<Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Statements run from now on are interrupted once budget has passed; the
  // step that is interrupted fails with the engine's "interrupted".
  void SetDeadline(std::chrono::milliseconds budget);
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  // True once the deadline has passed; the Reader then counts as timed out,
  // for work done between statements (encoding an answer).
  bool Expired();
  // The time since the deadline was last set.
  std::chrono::milliseconds Elapsed() const;
  // True when the last interruption came from the deadline.
  bool timed_out() const { return timed_out_; }

  sqlite3* handle() const { return db_; }

 private:
  explicit Reader(sqlite3* db) : db_(db) {}
  static int OnProgress(void* self);

  sqlite3* db_ = nullptr;
  // A private connection in memory that runs the engine's own replace,
  // instr and trim for the bounded functions of db_, which hide them.
  sqlite3* builtins_ = nullptr;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timed_out_ = false;
};

// Opens Readers when needed and keeps the idle ones.
class ReaderPool {
 public:
  explicit ReaderPool(std::string path) : path_(std::move(path)) {}
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // A Reader for the caller alone. It goes back to the pool when the last
  // copy of the pointer goes, which must be before the pool itself goes.
  Result<std::shared_ptr<Reader>> Acquire();

 private:
  void Release(std::unique_ptr<Reader> reader);

  const std::string path_;
  platform::Mutex mutex_{"web.readers"};
  // State below is protected by mutex_.
  std::vector<std::unique_ptr<Reader>> idle_ GUARDED_BY(mutex_);
};

}  // namespace runsift::web
