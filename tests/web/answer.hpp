// An endpoint's JSON answer, parsed for a test to read.
#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "web/params.hpp"

namespace runsift::testing {

// A parsed answer; the document lives as long as this.
struct ParsedAnswer {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
};

// answer's JSON, parsed; a test failure when it does not parse.
inline std::unique_ptr<ParsedAnswer> Parse(const web::Answer& answer) {
  auto parsed = std::make_unique<ParsedAnswer>();
  EXPECT_EQ(parsed->parser.parse(answer.json).get(parsed->root), simdjson::SUCCESS) << answer.json;
  return parsed;
}

}  // namespace runsift::testing
