/*
 * Turns raw request parameters into checked values in layers: text lookup, strict integer parse,
 * then paging limits, with failures returned as errors, not thrown.
 */
#include "web/params.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "web/json.hpp"

namespace runsift::web {

Answer Fail(int status, const Error& err) {
  return {status, std::move(Json().Object().Key("error").String(err.message()).End()).Text()};
}

std::string Param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::optional<int64_t> WholeNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only the end
  // check rejects it; ec catches overflow.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::optional<int64_t>> IntParam(const Params& params, const std::string& key) {
  std::string text = Param(params, key);
  if (text.empty()) return {std::nullopt, {}};
  std::optional<int64_t> value = WholeNumber(text);
  if (!value) return {std::nullopt, Error(key + " is not a whole number")};
  return {value, {}};
}

Result<Paging> ParsePaging(const Params& params, int64_t default_size) {
  auto [page, page_err] = IntParam(params, "page");
  auto [size, size_err] = IntParam(params, "size");
  // An absent value counts as 1 here, so only a given number below 1 fails.
  if (page_err || size_err || page.value_or(1) < 1 || size.value_or(1) < 1) {
    return {{}, Error("page and size are whole numbers from 1")};
  }
  Paging paging;
  paging.size = std::min(size.value_or(default_size), kMaxRowsPerPage);
  // Dividing by the largest size keeps (page - 1) * size within int64_t whatever size was chosen.
  paging.page = std::min(page.value_or(1), INT64_MAX / kMaxRowsPerPage);
  return {paging, {}};
}

}  // namespace runsift::web
