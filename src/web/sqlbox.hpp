// The query box: one read-only statement of the player's own, on a Reader
// whose authorizer, limits and deadline (web/reader.hpp) bound what it may
// do.
//
// Thread-safety: each call uses the Reader it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/csv.hpp"
#include "web/params.hpp"
#include "web/reader.hpp"

namespace runsift::web {

// POST /api/sql: answers {"columns", "rows", "shown", "total"}: at most cap
// rows, and the count of all rows. Rows stop before the rows text would
// pass byte_cap; the answer then also holds "cut_at_bytes": byte_cap. When
// the deadline passes while the rows beyond those shown are being counted,
// total is null (unknown) and the rows shown are answered. Two statements,
// a statement that writes or that the Reader's authorizer refuses, and one
// that runs past budget (stepping or encoding its rows) get 400. As
// Format::kCsv, the same rows as CSV (RFC 4180, CRLF, as the exports write
// them) under a header of the column names, in Answer::json; errors stay
// JSON.
inline constexpr size_t kSqlAnswerBytes = 4'000'000;
Answer RunSql(Reader& reader, std::string_view sql, std::chrono::milliseconds budget, int64_t cap,
              size_t byte_cap = kSqlAnswerBytes, Format format = Format::kJson);

}  // namespace runsift::web
