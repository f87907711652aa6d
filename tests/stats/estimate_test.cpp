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

// The variance the rows are read together with: Sato's, unless the
// variance with no effect (each stratum's runs winning at its pooled rate
// r: sum(n1 n0 / N r (1 - r)) / sum(n1 n0 / N)^2) is larger. A lucky sparse
// table, taken in 3 runs that all won and passed in 10 of which 1 won,
// has Sato's variance 0.0090 (+71 to +100 points) but 4/13 * 9/13 / (30/13)
// = 0.0923 with no effect. Perfect splits and runs that all ended alike get
// a variance only when some run's outcome differs from another's.
TEST(MantelHaenszelTest, TheVarianceOfManyRowsCannotCollapse) {
  struct Case {
    std::vector<Stratum> strata;
    double estimate, variance;
  } cases[] = {
      {{{3, 0, 1, 9}}, 0.9, 4.0 / 13 * 9.0 / 13 / (30.0 / 13)},
      {{{1, 0, 0, 1}}, 1.0, 0.5},  // r = 1/2, n1 n0 / N = 1/2
      {{{3, 0, 2, 0}}, 0.0, 0.0},  // every compared run won
      // 5 of 10 against 81 of 90: Sato's 0.5^2/10 + 0.9 * 0.1/90 = 0.0251 is larger than
      // 0.86 * 0.14 * (1/10 + 1/90) = 0.0134.
      {{{5, 5, 81, 9}}, -0.4, 0.025 + 0.001},
  };
  for (const Case& c : cases) {
    Effect e = MantelHaenszelDifference(c.strata);
    EXPECT_NEAR(e.estimate, c.estimate, 1e-12) << c.estimate;
    EXPECT_NEAR(e.variance, c.variance, 1e-12) << c.estimate;
  }
  const Stratum lucky[] = {{3, 0, 1, 9}};
  Effect e = MantelHaenszelDifference(lucky);
  EXPECT_NEAR(e.interval.lower, 0.9 - kZ95 * std::sqrt(0.009), 1e-9);  // Sato's: +71
}

Effect Measured(double estimate, double variance) {
  Effect e;
  e.estimate = estimate;
  e.variance = variance;
  return e;
}

// Worked by hand (docs/statistics.md): four rows of variance 0.01 with
// estimates +0.3, 0, +0.1, -0.1: sum(d^2 / v) = 11, tau^2 = (11 - 4) / 400 =
// 0.0175, B = 2/4 * 0.01 / 0.0275 = 0.1818; the first keeps 0.8182 of +0.3 =
// 0.2455 with the variance 0.01 * 0.8182 + 2/2 * 0.1818^2 * 0.09 = 0.011157.
// A row without a variance takes no part. A row clears zero only when its
// Benjamini-Hochberg q-value is at most 5% too.
TEST(ShrinkTest, RowsArePulledTowardZeroByTheSpreadOfAll) {
  const Effect rows[] = {Measured(0.3, 0.01), Measured(0, 0.01), Measured(0.1, 0.01),
                         Measured(-0.1, 0.01), Effect{}};
  Shrinkage s = Shrink(rows);
  EXPECT_EQ(s.measured, 4);
  EXPECT_NEAR(s.spread, std::sqrt(0.0175), 1e-12);
  const double b = 0.5 * 0.01 / 0.0275;
  EXPECT_NEAR(s.rows[0].estimate, (1 - b) * 0.3, 1e-12);
  const double half = kZ95 * std::sqrt(0.01 * (1 - b) + b * b * 0.09);
  EXPECT_NEAR(s.rows[0].interval.lower, (1 - b) * 0.3 - half, 1e-12);  // +3.8 points
  EXPECT_EQ(s.rows[0].clear, 1);
  // Its q-value: 3 standard errors out, the least p of four: 4 * p.
  EXPECT_NEAR(s.rows[0].q, 4 * std::erfc(3 / std::sqrt(2.0)), 1e-12);
  EXPECT_EQ(s.rows[1].clear, 0);
  EXPECT_EQ(s.rows[3].clear, 0);
  EXPECT_FALSE(s.rows[4].measured);
  EXPECT_EQ(s.rows[4].interval, (Interval{-1, 1}));
}

// When the estimates spread no more than their variances explain, tau^2 is
// 0 and every row keeps only 1 - (k - 2) / k of its estimate; the interval
// keeps a width from the uncertainty of tau^2. A row 3 standard errors out
// among ten (sum(d^2 / v) = 9 < 10) keeps 0.2 of +0.3, with the variance
// 0.01 * 0.2 + 2/8 * 0.8^2 * 0.09 = 0.0164: +6 (-19 to +31) points. With
// fewer than three rows there is no spread to learn from: each keeps its
// own interval.
TEST(ShrinkTest, NoSpreadMeansNoWinnerAndFewRowsKeepTheirOwn) {
  std::vector<Effect> chance(10, Measured(0, 0.01));
  chance[0] = Measured(0.3, 0.01);
  Shrinkage s = Shrink(chance);
  EXPECT_EQ(s.spread, 0);
  EXPECT_NEAR(s.rows[0].estimate, 0.06, 1e-12);
  EXPECT_NEAR(s.rows[0].interval.lower, 0.06 - kZ95 * std::sqrt(0.0164), 1e-12);
  for (const Shrunk& r : s.rows) EXPECT_EQ(r.clear, 0);

  const Effect flat[] = {Measured(0.1, 0.01), Measured(-0.1, 0.01), Measured(0.05, 0.01)};
  s = Shrink(flat);
  EXPECT_EQ(s.spread, 0);
  // B = 1/3: +0.1 keeps 2/3, with the variance 0.01 * 2/3 + 2/1 * 1/9 * 0.01.
  EXPECT_NEAR(s.rows[0].estimate, 0.2 / 3, 1e-12);
  EXPECT_NEAR(s.rows[0].interval.upper - s.rows[0].estimate,
              kZ95 * std::sqrt(0.01 * 2 / 3 + 2 * (1.0 / 9) * 0.01), 1e-12);

  const Effect two[] = {Measured(0.3, 0.01), Measured(0, 0.01)};
  s = Shrink(two);
  EXPECT_NEAR(s.rows[0].estimate, 0.3, 1e-12);
  EXPECT_NEAR(s.rows[0].interval.lower, 0.3 - kZ95 * 0.1, 1e-12);
  EXPECT_EQ(s.rows[0].clear, 1);
}

}  // namespace
}  // namespace runsift::stats
