/*
 * Checks the program's command line: what each way of writing an option stores, what text and
 * status a fault gives, and how the usage listing looks. Parsing writes to variables that live in
 * several modules, such as storage::Db and stats::SteamId, so the tests read the results there and
 * not from the parser. Because these variables outlast a case, the loops call SetUp before each
 * one and rely on the new declaration to restore the defaults.
 */
#include "options.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "app.hpp"
#include "spool/spool.hpp"
#include "stats/enrich.hpp"
#include "storage/storage.hpp"
#include "testutil.hpp"

namespace runsift::options {
namespace {

using Action = OptionSet::Outcome::Action;

// The six options as the program declares them, with the cache folder in a
// temporary folder so the database default is known.
class OptionsTest : public ::testing::Test {
 protected:
  // Also called by hand between cases. The variable must be set before DeclareOptions, as the
  // default database path depends on it, and emplace discards the previous set so that no option
  // is declared twice in one set.
  void SetUp() override {
    testing::SetEnv("XDG_CACHE_HOME", testing::Utf8(cache_.path()));
    set_.emplace("runsift");
    DeclareOptions(*set_);
  }
  std::string database() const { return (cache_.path() / "runsift" / "db.sqlite3").string(); }

  testing::TempDir cache_;
  // Optional because the set is first built in SetUp and is replaced there for each case.
  std::optional<OptionSet> set_;
};

// The defaults of the options, so a case names just what its arguments change. Designated
// initializers must follow the order of these members.
struct Values {
  std::string profile = ".";
  bool debug = false;
  bool reindex = true;
  bool headless = false;
  std::optional<std::string> database = std::nullopt;  // the default when empty
  int64_t steamid = 0;
};

struct ParseCase {
  std::vector<std::string> args;
  Values want;
};

TEST_F(OptionsTest, ParsesValues) {
  // A truth value is taken only after an equals sign, so in "--reindex false" the second word is a
  // plain argument and reindex stays true. A string option takes the next argument even if it
  // looks like an option. Prefixes set the base: 0x10 is 16, 0b101 is 5, and both 0o17 and 017 are
  // 15. In "-dp=" nothing follows the equals sign, so the sign itself becomes the profile.
  const ParseCase cases[] = {
      {{}, {}},
      {{"-h"}, {.headless = true}},
      {{"-dh"}, {.debug = true, .headless = true}},
      {{"--reindex", "false"}, {}},
      {{"--reindex=false"}, {.reindex = false}},
      {{"-r=0"}, {.reindex = false}},
      {{"-r=F", "-d=True"}, {.debug = true, .reindex = false}},
      {{"--steamid", "0x10"}, {.steamid = 16}},
      {{"--steamid", "-5"}, {.steamid = -5}},
      {{"-s0b101"}, {.steamid = 5}},
      {{"-s=0o17"}, {.steamid = 15}},
      {{"-s", "017"}, {.steamid = 15}},
      {{"--steamid=1_000_000"}, {.steamid = 1000000}},
      {{"--steamid=0x_FF"}, {.steamid = 255}},
      {{"--steamid=-9223372036854775808"}, {.steamid = INT64_MIN}},
      {{"--steamid=76561198000000001"}, {.steamid = 76561198000000001}},
      {{"--profile", "--debug"}, {.profile = "--debug"}},
      {{"--profile="}, {.profile = ""}},
      {{"-p", "one", "-p", "two"}, {.profile = "two"}},
      {{"-pone"}, {.profile = "one"}},
      {{"-dp="}, {.profile = "=", .debug = true}},
      {{"--database", "x.db"}, {.database = "x.db"}},
      {{"plain", "-", "-d", "other"}, {.debug = true}},
      {{"--", "-d", "--bogus"}, {}},
      {{"-hs", "7"}, {.headless = true, .steamid = 7}},
  };
  for (const auto& c : cases) {
    SetUp();
    auto outcome = set_->Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // Stops at the first refused case, since the variables compared below would not hold a full
    // parse.
    ASSERT_EQ(outcome.action, Action::kRun) << label << "\n" << outcome.error_text;
    EXPECT_EQ(Profile, c.want.profile) << label;
    EXPECT_EQ(spool::DebugFlag, c.want.debug) << label;
    EXPECT_EQ(storage::Reset, c.want.reindex) << label;
    EXPECT_EQ(storage::Headless, c.want.headless) << label;
    // The default path lies in the temporary folder and is known only at run time, so a case
    // without a database of its own falls back to it here.
    EXPECT_EQ(storage::Db, c.want.database.value_or(database())) << label;
    EXPECT_EQ(stats::SteamId, c.want.steamid) << label;
  }
}

struct FaultCase {
  std::vector<std::string> args;
  int status;
  std::string message;  // the line after the listing; empty for help
};

TEST_F(OptionsTest, ReportsFaultsAfterTheListing) {
  // Help ends parsing at once, so the --bogus after it is not reported. In a group of short
  // options the message shows what is left: -help first takes h as headless, then fails at e with
  // "-elp". For numbers, 9223372036854775808 is well formed but one too large, hence out of range,
  // while 08 is bad syntax because 8 is no octal digit.
  const FaultCase cases[] = {
      {{"--help"}, 0, ""},
      {{"-d", "--help", "--bogus"}, 0, ""},
      {{"--HELP"}, 2, "unknown flag: --HELP"},
      {{"--prof"}, 2, "unknown flag: --prof"},
      {{"--bogus=1"}, 2, "unknown flag: --bogus"},
      {{"-help"}, 2, "unknown shorthand flag: 'e' in -elp"},
      {{"-dx"}, 2, "unknown shorthand flag: 'x' in -x"},
      {{"-r="}, 2, "unknown shorthand flag: '=' in -="},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      {{"--steamid"}, 2, "flag needs an argument: --steamid"},
      {{"-s"}, 2, "flag needs an argument: 's' in -s"},
      {{"-ds"}, 2, "flag needs an argument: 's' in -s"},
      {{"--steamid=abc"},
       2,
       R"(invalid argument "abc" for "-s, --steamid" flag: parsing "abc": invalid syntax)"},
      {{"--steamid=9223372036854775808"},
       2,
       R"(invalid argument "9223372036854775808" for "-s, --steamid" flag: parsing "9223372036854775808": value out of range)"},
      {{"-s", "1__0"},
       2,
       R"(invalid argument "1__0" for "-s, --steamid" flag: parsing "1__0": invalid syntax)"},
      {{"-s", "08"},
       2,
       R"(invalid argument "08" for "-s, --steamid" flag: parsing "08": invalid syntax)"},
      // A base prefix without digits is no number.
      {{"--steamid=0o"},
       2,
       R"(invalid argument "0o" for "-s, --steamid" flag: parsing "0o": invalid syntax)"},
      {{"--steamid=0O"},
       2,
       R"(invalid argument "0O" for "-s, --steamid" flag: parsing "0O": invalid syntax)"},
      {{"--steamid=-0o"},
       2,
       R"(invalid argument "-0o" for "-s, --steamid" flag: parsing "-0o": invalid syntax)"},
      {{"--steamid=+0o"},
       2,
       R"(invalid argument "+0o" for "-s, --steamid" flag: parsing "+0o": invalid syntax)"},
      {{"--steamid=0x"},
       2,
       R"(invalid argument "0x" for "-s, --steamid" flag: parsing "0x": invalid syntax)"},
      {{"--steamid=1.5"},
       2,
       R"(invalid argument "1.5" for "-s, --steamid" flag: parsing "1.5": invalid syntax)"},
      {{"--reindex=no"},
       2,
       R"(invalid argument "no" for "-r, --reindex" flag: parsing "no": invalid syntax)"},
      {{"-r=yes"},
       2,
       R"(invalid argument "yes" for "-r, --reindex" flag: parsing "yes": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto outcome = set_->Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // Help and faults both end the program; the status tells them apart, 0 for help and 2 for a
    // fault.
    ASSERT_EQ(outcome.action, Action::kExit) << label;
    EXPECT_EQ(outcome.status, c.status) << label;
    std::string want = set_->Usage() + (c.message.empty() ? "" : c.message + "\n");
    EXPECT_EQ(outcome.error_text, want) << label;
  }
}

TEST_F(OptionsTest, UsageListingAlignsHelpAndQuotesDefaults) {
  // Lines are in order of the long names, and --database, which has no short form, is indented to
  // line up with the others. Defaults that are false or 0 are not shown. The expected path goes
  // through Quote, so a path with backslashes matches too; QuoteTest checks Quote itself.
  std::string want =
      "Usage of runsift:\n"
      "      --database string   file path for database (default " +
      Quote(database()) +
      ")\n"
      "  -d, --debug             show debug output\n"
      "  -h, --headless          do not open ui\n"
      "  -p, --profile string    kelvaro profile folder (default \".\")\n"
      "  -r, --reindex           reindex all runs (default true)\n"
      "  -s, --steamid int       steamid to match players to\n";
  EXPECT_EQ(set_->Usage(), want);
}

TEST(QuoteTest, EscapesLikeADoubleQuotedLiteral) {
  EXPECT_EQ(Quote(R"(C:\Users\Ann "A" Lee)"), R"("C:\\Users\\Ann \"A\" Lee")");
  EXPECT_EQ(Quote("tab\there\n"), R"("tab\there\n")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // The expected text is a raw literal: the single byte FF comes out as the four characters \xff,
  // whereas the well-formed é above is kept.
  EXPECT_EQ(Quote("bad\xff"), R"("bad\xff")");
  // A surrogate encoded in UTF-8 is not well formed: each byte is escaped.
  EXPECT_EQ(Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")");
  EXPECT_EQ(Quote("\x01"), R"("\x01")");
}

}  // namespace
}  // namespace runsift::options
