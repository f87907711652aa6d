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

TEST(CodePointTest, DecodesEachLength) {
  const std::pair<std::string_view, char32_t> cases[] = {
      {"a", U'a'},
      {"\xc2\x85", U'\u0085'},
      {"\xe2\x80\xae", U'\u202e'},
      {"\xf0\x9f\x99\x82", U'\U0001f642'},
      {"\xf4\x8f\xbf\xbf", U'\U0010ffff'},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CodePoint(text), want) << uint32_t(want);
}

TEST(IsHiddenControlTest, HoldsFormatCharactersAndSeparatorsNotTheirNeighbours) {
  const std::pair<char32_t, bool> cases[] = {
      {0x7f, false},     {0x80, true},    {0x9f, true},       {0xa0, false},   {0xad, true},
      {0x61c, true},     {0x200a, false}, {0x200b, true},     {0x200e, true},  {0x200f, true},
      {0x2010, false},   {0x2027, false}, {0x2028, true},     {0x2029, true},  {0x202a, true},
      {0x202e, true},    {0x202f, false}, {0x2064, true},     {0x2065, false}, {0x2066, true},
      {0x2069, true},    {0x206f, true},  {0x2070, false},    {0xfeff, true},  {0xfffc, false},
      {0x1d17a, true},   {0xe0001, true}, {0xe0002, false},   {0xe007f, true}, {0xe0080, false},
      {0x10ffff, false}, {U'a', false},   {U'\u00e9', false},
  };
  for (const auto& [c, want] : cases)
    EXPECT_EQ(IsHiddenControl(c), want) << std::hex << uint32_t(c);
}

}  // namespace
}  // namespace runsift::text
