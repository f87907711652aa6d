/*
 * Checks the spool's text rules in process and its streams and exit in a child. The first two
 * tests call TimePrefix and QuoteControls on tables of inputs and exact results. The other two run
 * the helper program spool_probe and check its captured stdout, stderr and exit status. Their
 * patterns start with kStamp, which accepts whatever time of day the child printed.
 */
#include "spool/spool.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testutil.hpp"

namespace runsift::spool {
namespace {

using runsift::testing::kHelpers;
using runsift::testing::Regex;
using runsift::testing::RunProgram;

TEST(TimePrefixTest, RendersLocalTimeOfDay) {
  if (!testing::kZoneOfOurOwn) GTEST_SKIP() << testing::kNoZoneOfOurOwn;
  struct Case {
    const char* tz;
    std::time_t t;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so IST-5:30 lies east and time 0 reads 05:30:00,
  // while EST5 turns 01:00 UTC into 20:00 of the day before.
  const Case cases[] = {
      {"UTC0", 13 * 3600 + 4 * 60 + 5, "[13:04:05] "},
      {"UTC0", 0, "[00:00:00] "},
      {"UTC0", 86399, "[23:59:59] "},
      {"IST-5:30", 0, "[05:30:00] "},
      {"EST5", 3600, "[20:00:00] "},
  };
  for (const auto& c : cases) {
    testing::ScopedTz tz(c.tz);
    EXPECT_EQ(TimePrefix(c.t), c.want) << c.tz << " " << c.t;
  }
}

TEST(QuoteControlsTest, QuotesControlsAndStrayBytesKeepsPrintableText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain line\n", "plain line\n"},
      {"no break", "no break"},
      {"a\nb\n", "a\\nb\n"},
      {"two breaks\n\n", "two breaks\\n\n"},
      {"tab\there\r\n", "tab\\there\\r\n"},
      {"esc \x1b[31mred\n", "esc \\x1b[31mred\n"},
      {"bell\x07 del\x7f nul" + std::string(1, '\0') + "\n", "bell\\x07 del\\x7f nul\\x00\n"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
      {"c1 \xc2\x9b"
       "31m\n",
       "c1 \\u009b31m\n"},
      {"stray \xff\xc3(\n", "stray \\xff\\xc3(\n"},
      {"overlong \xc0\xaf \xe0\x80\xaf\n", "overlong \\xc0\\xaf \\xe0\\x80\\xaf\n"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      // Format characters, which reorder or hide what follows them, and the
      // line and paragraph separators.
      {"run-\u202egpj.run\n", "run-\\u202egpj.run\n"},
      {"a\u2028b\u2029c\n", "a\\u2028b\\u2029c\n"},
      {"\u200e\u200f\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069\n",
       "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069\n"},
      {"\u200b\ufeff\u00ad\u061c\n", "\\u200b\\ufeff\\u00ad\\u061c\n"},
      {"tag \U000e0041\n", "tag \\U000e0041\n"},
      // Their printable neighbours stay.
      {"\u00a0\u2027\u202f\u2030\u2070\n", "\u00a0\u2027\u202f\u2030\u2070\n"},
  };
  for (const auto& [message, want] : cases) EXPECT_EQ(QuoteControls(message), want) << want;
}

const std::string kStamp = R"(\[\d\d:\d\d:\d\d\] )";

TEST(SpoolProcessTest, InfoToStdoutWarnToStderrDebugOnlyWhenAsked) {
  auto quiet = RunProgram(kHelpers + "spool_probe", {});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(Regex(kStamp + "info 1\n" + kStamp + "no placeholders\n").Matches(quiet.out))
      << quiet.out;
  EXPECT_TRUE(Regex(kStamp + "warn 2\n").Matches(quiet.err)) << quiet.err;

  auto loud = RunProgram(kHelpers + "spool_probe", {"--debug"});
  // The debug line is expected without a stamp of its own, unlike the warning before it.
  EXPECT_TRUE(Regex(kStamp + "warn 2\ndebug 3\n").Matches(loud.err)) << loud.err;
}

TEST(SpoolProcessTest, PanicFromAThreadEndsTheProcessWithItsTrace) {
  auto result = RunProgram(kHelpers + "spool_probe", {"--panic"});
  EXPECT_EQ(result.status, 1);
  // Searched for within stderr, because the trace is printed there along with the message.
  EXPECT_TRUE(Regex(kStamp + "worker failed: 7\n").FoundIn(result.err)) << result.err;
  EXPECT_NE(result.err.find("[worker]"), std::string::npos) << result.err;
#if defined(_WIN32)
  // Frames as module+offset, for addr2line: the Windows build reads no
  // function names (tests/platform/process_test.cpp checks the offsets).
  EXPECT_TRUE(Regex(R"(\n  spool_probe\.exe\+0x[0-9a-f]+)").FoundIn(result.err)) << result.err;
#else
  EXPECT_NE(result.err.find("ProbeWorkerFails(int)"), std::string::npos) << result.err;
#endif
}

}  // namespace
}  // namespace runsift::spool
