#include "stats/estimate.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace runsift::stats {
namespace {

TEST(WilsonTest, KnownIntervals) {
  struct Case {
    int64_t wins, n;
    double lower, upper;
  } cases[] = {
      {0, 0, 0, 1},
      // 2 of 2 won: a perfect rate, yet a low bound; 14 of 20 ranks above it.
      {2, 2, 0.3424, 1},
      {14, 20, 0.4810, 0.8545},
      {0, 10, 0, 0.2775},
      {10, 10, 0.7225, 1},
      {183, 490, 0.33178, 0.41713},
      {458, 825, 0.52106, 0.58873},
  };
  for (const Case& c : cases) {
    Interval got = Wilson(c.wins, c.n);
    EXPECT_NEAR(got.lower, c.lower, 5e-5) << c.wins << "/" << c.n;
    EXPECT_NEAR(got.upper, c.upper, 5e-5) << c.wins << "/" << c.n;
  }
}

// With one stratum the pooled difference is the plain one, and its variance
// the usual p1(1-p1)/n1 + p0(1-p0)/n0.
TEST(MantelHaenszelTest, OneStratumIsThePlainDifference) {
  const Stratum one[] = {{60, 40, 80, 120}};
  Effect e = MantelHaenszelDifference(one);
  ASSERT_TRUE(e.informative);
  EXPECT_NEAR(e.difference, 0.2, 1e-12);
  const double half = kZ95 * std::sqrt(0.6 * 0.4 / 100 + 0.4 * 0.6 / 200);
  EXPECT_NEAR(e.interval.lower, 0.2 - half, 1e-12);
  EXPECT_NEAR(e.interval.upper, 0.2 + half, 1e-12);
  EXPECT_EQ(e.taken, 100);
  EXPECT_EQ(e.passed, 200);
}

// The worked example of docs/statistics.md: one map point taken 3 won / 1
// lost, passed 2 / 4; another taken 2 / 0, passed 1 / 1; a third where the
// card was only taken adds runs but no comparison.
TEST(MantelHaenszelTest, TheWorkedExample) {
  const Stratum acts[] = {{3, 1, 2, 4}, {2, 0, 1, 1}, {5, 0, 0, 0}};
  Effect e = MantelHaenszelDifference(acts);
  ASSERT_TRUE(e.informative);
  EXPECT_NEAR(e.difference, 1.5 / 3.4, 1e-12);  // 0.4412
  EXPECT_NEAR(e.interval.lower, -0.0092, 5e-5);
  EXPECT_NEAR(e.interval.upper, 0.8915, 5e-5);
  EXPECT_EQ(e.taken, 11);
  EXPECT_EQ(e.passed, 8);
}

TEST(MantelHaenszelTest, NothingToCompare) {
  for (const std::vector<Stratum>& strata :
       {std::vector<Stratum>{}, {{4, 2, 0, 0}}, {{0, 0, 3, 3}, {2, 2, 0, 0}}}) {
    Effect e = MantelHaenszelDifference(strata);
    EXPECT_FALSE(e.informative);
    EXPECT_EQ(e.interval, (Interval{-1, 1}));
  }
}

// An interval never leaves [-1, 1], even on tiny samples.
TEST(MantelHaenszelTest, IntervalsStayWithinTheirRange) {
  const Stratum steep[] = {{5, 0, 1, 4}};
  Effect e = MantelHaenszelDifference(steep);
  ASSERT_TRUE(e.informative);
  EXPECT_NEAR(e.difference, 0.8, 1e-12);
  EXPECT_GE(e.interval.lower, -1.0);
  EXPECT_EQ(e.interval.upper, 1.0);
}

// Comparisons whose variance comes out as zero would show an interval
// without width: they are not informative.
TEST(MantelHaenszelTest, ComparisonsWithoutSpreadAreNotInformative) {
  const std::vector<std::vector<Stratum>> cases = {
      {{1, 0, 0, 1}},                // one run each, a perfect split
      {{1, 0, 0, 1}, {2, 0, 0, 3}},  // perfect splits in every stratum
      {{3, 0, 2, 0}},                // every compared run won
      {{0, 2, 0, 5}, {0, 1, 0, 1}},  // every compared run lost
  };
  for (const auto& strata : cases) {
    Effect e = MantelHaenszelDifference(strata);
    EXPECT_FALSE(e.informative) << ::testing::PrintToString(strata.size());
    EXPECT_EQ(e.interval, (Interval{-1, 1}));
    EXPECT_GT(e.taken + e.passed, 0);
  }
}

}  // namespace
}  // namespace runsift::stats
