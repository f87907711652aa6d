#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace runsift::platform {
namespace {

// Whatever the machine's zone, the calendar fields are those of the instant
// moved by the zone's offset, and the offset is one a zone can have: before
// 1970 too, where the C runtime of Windows gives nothing.
TEST(LocalTimeTest, FieldsAreTheInstantMovedByItsOffset) {
  using namespace std::chrono;
  for (std::time_t t : {std::time_t{-946'771'200}, std::time_t{-1}, std::time_t{0},
                        std::time_t{1'711'846'800}, std::time_t{1'779'473'216}}) {
    SCOPED_TRACE(t);
    LocalTm local = LocalTimeOf(t);
    EXPECT_LE(std::labs(local.utc_offset_seconds), 14 * 3600);
    sys_seconds shifted{seconds{static_cast<long long>(t) + local.utc_offset_seconds}};
    sys_days day = floor<days>(shifted);
    year_month_day date{day};
    hh_mm_ss time{shifted - day};
    EXPECT_EQ(local.fields.tm_year + 1900, static_cast<int>(date.year()));
    EXPECT_EQ(local.fields.tm_mon + 1, static_cast<int>(static_cast<unsigned>(date.month())));
    EXPECT_EQ(local.fields.tm_mday, static_cast<int>(static_cast<unsigned>(date.day())));
    EXPECT_EQ(local.fields.tm_hour, time.hours().count());
    EXPECT_EQ(local.fields.tm_min, time.minutes().count());
    EXPECT_EQ(local.fields.tm_sec, time.seconds().count());
    EXPECT_EQ(local.fields.tm_wday, static_cast<int>(weekday{day}.c_encoding()));
    EXPECT_EQ(local.fields.tm_yday, (day - sys_days{date.year() / January / 1}).count());
  }
}

}  // namespace
}  // namespace runsift::platform
