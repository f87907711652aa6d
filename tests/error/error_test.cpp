#include "error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace runsift {
namespace {

// What a code says survives wrapping; two errors are equal only in both code
// and message, so a message alike by chance is not mistaken for a kind.
TEST(ErrorTest, CodesSurviveWrappingAndTellErrorsApart) {
  struct Case {
    Error err;
    ErrorCode want;
    bool ok;
  } cases[] = {
      {Error(), ErrorCode::kNone, true},
      {Error(""), ErrorCode::kNone, true},
      {Error("disk full"), ErrorCode::kOther, false},
      {Error(ErrorCode::kClosed, "storage closed"), ErrorCode::kClosed, false},
      {Error(ErrorCode::kClosed, "storage closed").Wrap("saves/x.run"), ErrorCode::kClosed, false},
      {Error().Wrap("saves/x.run"), ErrorCode::kNone, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.code(), c.want) << c.err.message();
    EXPECT_EQ(c.err.ok(), c.ok) << c.err.message();
    EXPECT_TRUE(c.err.Is(c.want)) << c.err.message();
  }
  EXPECT_EQ(Error(ErrorCode::kClosed, "storage closed").Wrap("scan").message(),
            "scan: storage closed");
  EXPECT_NE(Error("storage closed"), Error(ErrorCode::kClosed, "storage closed"));
  EXPECT_EQ(Error(ErrorCode::kClosed, "storage closed"),
            Error(ErrorCode::kClosed, "storage closed"));
}

}  // namespace
}  // namespace runsift
