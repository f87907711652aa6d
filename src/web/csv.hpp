// The CSV form of the interface's answers and exports (RFC 4180).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/storage.hpp"
#include "web/reader.hpp"

namespace runsift::web {

enum class Format { kCsv, kJson };

// One CSV field: a number exact, NULL empty, text with every byte that is
// not UTF-8 as U+FFFD (as JsonString has it). Text is quoted when it holds
// a quote, a line break or the list separator of any common locale (comma,
// semicolon, tab); text that begins with =, +, -, @, a tab or a carriage
// return is preceded by ' and quoted, so that no spreadsheet reads it as a
// formula.
std::string CsvField(const storage::Value& value);
// One CSV line, ending in CRLF: of texts (a header of column names), or of
// the statement's current row, whose fields stop once the line passes
// byte_cap.
std::string CsvLine(const std::vector<std::string>& texts);
std::string CsvLine(const Statement& stmt, size_t byte_cap = SIZE_MAX);

}  // namespace runsift::web
