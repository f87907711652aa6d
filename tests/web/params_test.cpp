#include "web/params.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace runsift::web {
namespace {

TEST(ParsePagingTest, ReadsPageAndSizeAndClampsOnlyWhatIsTooLarge) {
  struct Case {
    Params params;
    int64_t page, size;
  };
  const Case cases[] = {
      {{}, 1, kRowsPerPage},
      {{{"page", ""}, {"size", ""}}, 1, kRowsPerPage},
      {{{"page", "3"}, {"size", "20"}}, 3, 20},
      {{{"size", "100000"}}, 1, kMaxRowsPerPage},
      // A page whose offset a 64-bit integer cannot hold asks for the last it can.
      {{{"page", "9223372036854775807"}}, INT64_MAX / kMaxRowsPerPage, kRowsPerPage},
  };
  for (const Case& c : cases) {
    auto [paging, err] = ParsePaging(c.params);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(paging.page, c.page);
    EXPECT_EQ(paging.size, c.size);
    EXPECT_GE(paging.offset(), 0);  // the offset never overflows
  }
}

TEST(ParsePagingTest, RefusesWhatIsNoWholeNumberFromOne) {
  for (const char* key : {"page", "size"}) {
    for (const char* bad : {"0", "-1", "x", "1.5", " 1", "1 ", "+1", "99999999999999999999"}) {
      auto [paging, err] = ParsePaging({{key, bad}});
      EXPECT_EQ(err.message(), "page and size are whole numbers from 1") << key << "=" << bad;
    }
  }
}

// Every list answers a page past its end with its last page.
TEST(ParsePagingTest, APageBeyondTheLastIsTheLast) {
  struct Case {
    int64_t page, size, total, answered, pages;
  };
  const Case cases[] = {
      {1, 50, 0, 1, 1},   {9, 50, 0, 1, 1},   {9, 50, 120, 3, 3},
      {2, 50, 120, 2, 3}, {3, 50, 100, 2, 2}, {1, 500, 501, 1, 2},
  };
  for (const Case& c : cases) {
    const Paging asked{c.page, c.size};
    EXPECT_EQ(asked.Pages(c.total), c.pages) << c.total << " rows by " << c.size;
    EXPECT_EQ(asked.Within(c.total).page, c.answered) << "page " << c.page << " of " << c.total;
  }
}

}  // namespace
}  // namespace runsift::web
