// The interface's own read-only connections to the database file.
//
// The interface reads through storage's interface for readers
// (storage/sqlite.hpp), never through the storage's own connections: each
// Reader is opened read-only, with "PRAGMA query_only", an authorizer that
// lets a statement only read (select, read a column, recursive common table
// expressions, and call the functions of an allow-list: the core, aggregate,
// window, date, mathematical and JSON functions), no attached databases,
// bounds on what one statement may build (a string or blob of at most
// kMaxValueBytes, 100 result columns, a LIKE or GLOB pattern of at most
// kMaxLikePattern bytes, a replace, instr or trim whose text and pattern
// are at most kMaxPairBytes long together, multiplied), and a deadline that
// interrupts a statement running too long (Reader::SetDeadline).
// With the file in WAL mode, readers and the indexer never wait for each other.
//
// Thread-safety: a Reader is used by one thread at a time; a ReaderPool may
// be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"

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

// A read-only connection of the interface, and a statement prepared on it.
using Reader = storage::sqlite::Connection;
using Statement = storage::sqlite::Statement;

// Opens a Reader on the database at path (a file name or a "file:" URI).
// Fails with the engine's error, for example "unable to open database file".
Result<std::unique_ptr<Reader>> OpenReader(const std::string& path);

// The Readers of one database: opened when needed, the idle ones kept (at
// most kIdleReaders). A lease (a storage::Lease) holds one for its user alone.
inline constexpr size_t kIdleReaders = 8;
class ReaderPool : public storage::Pool {
 public:
  explicit ReaderPool(std::string path) : storage::Pool("web.readers", OpenReader, kIdleReaders) {
    Open(std::move(path));
  }
};

}  // namespace runsift::web
