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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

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

// --- Reading ---

// The deadline of one statement of the dashboard's own, and of each piece
// of an export.
inline constexpr std::chrono::milliseconds kQueryBudget{10'000};

// Prepares the first statement of sql on the reader; the authorizer's
// refusal, a stop at the deadline and the engine's errors come back as the
// error. rest, when given, receives the text after that first statement.
Result<Statement> PrepareStatement(Reader& reader, std::string_view sql,
                                   std::string_view* rest = nullptr);
// The same under a fresh kQueryBudget deadline.
Result<Statement> PrepareQuery(Reader& reader, std::string_view sql);

// Runs one statement under a fresh kQueryBudget deadline with positional
// parameters and hands each row to row as it is read, for reads too large
// to hold as Rows; a deadline that passes gives "query stopped after 10.0 s".
Error ForEachRow(Reader& reader, std::string_view sql,
                 const std::function<void(const Statement&)>& row,
                 const std::vector<storage::Value>& params = {});

// The same, returning all its rows.
Result<storage::Rows> ReadAll(Reader& reader, std::string_view sql,
                              const std::vector<storage::Value>& params = {});

// The deadline's own message in place of the engine's bare "interrupted",
// with the time the statement ran: "query stopped after 5.2 s".
Error ExplainStop(const Reader& reader, Error err);

}  // namespace runsift::web
