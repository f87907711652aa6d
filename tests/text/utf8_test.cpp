#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace runsift::text {
namespace {

TEST(Utf8LengthTest, MeasuresWellFormedSequencesAndRefusesTheRest) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0},
      {"a", 1},
      {"\x7f", 1},
      {"\xc3\xa9z", 2},         // é
      {"\xe2\x82\xac", 3},      // €
      {"\xf0\x9f\x99\x82", 4},  // an emoji, beyond the basic plane
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF, the last code point
      {"\x80", 0},              // a continuation byte alone
      {"\xc3", 0},              // cut short
      {"\xc3z", 0},             // a lead byte followed by no continuation
      {"\xc0\xaf", 0},          // overlong "/"
      {"\xe0\x80\xaf", 0},      // overlong "/" in three bytes
      {"\xf0\x80\x80\xaf", 0},  // overlong "/" in four bytes
      {"\xed\xa0\x80", 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xff", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Utf8Length(text), want) << ::testing::PrintToString(std::string(text));
  }
}

TEST(WellFormedTest, ReplacesEveryStrayByteWithTheReplacementCharacter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain \xc3\xa9\xf0\x9f\x99\x82", "plain \xc3\xa9\xf0\x9f\x99\x82"},
      {"a\x80z", "a\xef\xbf\xbdz"},
      // A surrogate as the engine's char(55296) writes it: three stray bytes.
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(WellFormed(text), want) << ::testing::PrintToString(std::string(text));
  }
}

}  // namespace
}  // namespace runsift::text
