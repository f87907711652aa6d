// What every endpoint of the dashboard shares: its request parameters, the
// paging of long lists, and its answer.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace runsift::web {

// Request parameters (httplib::Params has this type).
using Params = std::multimap<std::string, std::string>;

// A JSON answer with its HTTP status: 200, 400 for a bad parameter (the
// body then holds {"error": ...}), 404 for something unknown, 500 for an
// engine error.
struct Answer {
  int status = 200;
  std::string json;
};

// The answer {"error": "<err's message>"} with status.
Answer Fail(int status, const Error& err);

// The first value of the parameter key; empty when absent.
std::string Param(const Params& params, const std::string& key);

// The whole number that text is (decimal, an optional minus sign, nothing
// else), or none.
std::optional<int64_t> WholeNumber(std::string_view text);

// A whole number parameter; absent or empty is none, malformed an error
// "<key> is not a whole number".
Result<std::optional<int64_t>> IntParam(const Params& params, const std::string& key);

// One page of a long list (the runs, a table's rows, the figures of cards).
inline constexpr int64_t kRowsPerPage = 50;
inline constexpr int64_t kMaxRowsPerPage = 500;
struct Paging {
  int64_t page = 1;  // 1-based
  int64_t size = kRowsPerPage;
  int64_t offset() const { return (page - 1) * size; }
  // How many pages total rows fill: at least one, which an empty list shows.
  int64_t Pages(int64_t total) const { return total <= 0 ? 1 : (total - 1) / size + 1; }
  // This paging, a page beyond the last of total rows made the last: every
  // list answers a page past its end with its last page.
  Paging Within(int64_t total) const { return {page < Pages(total) ? page : Pages(total), size}; }
};

// The parameters page and size: whole numbers from 1, absent or empty for
// the first page of default_size rows. A larger size than kMaxRowsPerPage
// asks for kMaxRowsPerPage, a page beyond the reach of a 64-bit offset for
// the last it reaches. Anything else is the error "page and size are whole
// numbers from 1".
Result<Paging> ParsePaging(const Params& params, int64_t default_size = kRowsPerPage);

}  // namespace runsift::web
