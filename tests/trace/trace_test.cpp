// The trace's JSON, whatever the names its spans carry.
#include "trace/trace.hpp"

#include <simdjson.h>

#include <gtest/gtest.h>

namespace runsift::trace {
namespace {

TEST(TraceTest, SpanTextsOfAnyBytesGiveValidJson) {
#if !RUNSIFT_INSTRUMENT
  GTEST_SKIP() << "built without span recording";
#endif
  // Each detail as a file name may carry it, and what the JSON reader reads
  // back: stray bytes become U+FFFD, one per byte; UTF-8 stays as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"saves/history/plain.run", "saves/history/plain.run"},
      {"saves/history/caf\xc3\xa9.run", "saves/history/caf\xc3\xa9.run"},
      {"saves/history/\xff\xfe.run", "saves/history/\xef\xbf\xbd\xef\xbf\xbd.run"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"latin1 \xe9t\xe9", "latin1 \xef\xbf\xbdt\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"quote\" back\\ line\n tab\t", "quote\" back\\ line\n tab\t"},
  };
  ASSERT_TRUE(StartTrace());
  for (const auto& [detail, want] : cases) Span span("ingest", "load run", detail);
  std::string json = StopTrace();

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
  std::vector<std::string> details;
  for (simdjson::dom::element event : doc["traceEvents"].get_array()) {
    if (event["ph"].get_string().value() != "X") continue;
    details.emplace_back(event["args"]["detail"].get_string().value());
  }
  ASSERT_EQ(details.size(), std::size(cases)) << json;
  for (size_t i = 0; i < details.size(); ++i) EXPECT_EQ(details[i], cases[i].second) << i;
}

}  // namespace
}  // namespace runsift::trace
