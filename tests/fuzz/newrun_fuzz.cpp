// libFuzzer target for NewRun: any bytes must give a Run and at most an
// error, never a crash, a hang or a sanitizer report. Beyond that it checks
// the promises callers rely on, and that simdjson and CheckSyntax agree on
// what is well-formed JSON (a disagreement would decode a malformed file or
// refuse a well-formed one), and that a file decoded where it was read, into
// the Run of the file before it, comes out as a new decoding does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "model/json_syntax.hpp"
#include "model/run.hpp"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace runsift::model;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto [run, err] = NewRun(bytes);

  Require(run.RunId.size() == 32);
  const std::string_view message = err.message();
  Require(message.find("simdjson") == std::string_view::npos);  // never a parser failure
  const bool syntax_error = message.starts_with("syntax error");
  if (syntax_error) Require(static_cast<const RunSave&>(run) == RunSave{});
  Require(err.ok() || syntax_error || message.starts_with("type fault"));

  // The workers' way: in the read buffer, into the Run of the input before.
  static Run reused;
  std::string buffer;
  buffer.reserve(size + kSpareBytes);
  buffer.assign(bytes);
  Require(NewRunInBuffer(buffer, run.RunId, reused) == err);
  Require(reused == run);

  // simdjson accepting a text means it is well-formed.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(simdjson::padded_string(bytes)).get(root) == simdjson::SUCCESS) {
    Require(json::CheckSyntax(bytes).ok());
  }
  return 0;
}
