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

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Worked by hand (docs/statistics.md): the prior 0.9 on "does nothing" and
// 0.1 on a normal of sd 0.2 (20 points). A row +0.3 with variance v: the
// estimate's density is N(0.3; 0, v) under nothing and N(0.3; 0, v + 0.04)
// under the normal, which gives the posterior share of nothing; under the
// normal the effect is N(0.3 * 0.04 / (0.04 + v), 0.04 v / (0.04 + v)).
//   v = 0.01:   shares 0.3548 / 0.6452, N(0.24, 0.0894^2): mean 0.1549,
//               P(< 0) = 0.0024, so the 2.5% point is 0 itself and the
//               97.5% point solves 0.3548 + 0.6452 Phi((x - 0.24) / 0.0894)
//               = 0.975: x = 0.3979. Not clear: a 36% chance of nothing.
//   v = 0.0025: nothing keeps 1.6e-6; N(0.2824, 0.0485^2): clear.
//   the lucky table (+0.9, v = 0.0923): nothing keeps 0.7409; mean 0.0705,
//               0 to 0.4896.
// The mirror image of a row reads as its mirror image.
TEST(PosteriorTest, ARowIsReadAgainstThePrior) {
  const Prior prior{{0, 0.2}, {0.9, 0.1}};
  struct Case {
    double estimate, variance;
    double mean, lower, upper, lfsr;
    int clear;
  } cases[] = {
      {0.3, 0.01, 0.154851, 0, 0.397904, 0.357140, 0},
      {0.3, 0.0025, 0.282352, 0.282353 - kZ95 * 0.0485071, 0.282353 + kZ95 * 0.0485071, 1.6e-6, 1},
      {-0.3, 0.0025, -0.282352, -0.282353 - kZ95 * 0.0485071, -0.282353 + kZ95 * 0.0485071, 1.6e-6,
       -1},
      {0.9, 0.0923, 0.070506, 0, 0.489585, 0.754277, 0},
  };
  for (const Case& c : cases) {
    Shrunk r = Posterior(prior, c.estimate, c.variance);
    EXPECT_TRUE(r.measured);
    EXPECT_NEAR(r.estimate, c.mean, 1e-6) << c.estimate << " " << c.variance;
    EXPECT_NEAR(r.interval.lower, c.lower, 1e-5) << c.estimate << " " << c.variance;
    EXPECT_NEAR(r.interval.upper, c.upper, 1e-5) << c.estimate << " " << c.variance;
    EXPECT_NEAR(r.lfsr, c.lfsr, 1e-6) << c.estimate << " " << c.variance;
    EXPECT_EQ(r.clear, c.clear) << c.estimate << " " << c.variance;
  }
  // The first row's chance of helping: the normal's share above zero.
  EXPECT_NEAR(Posterior(prior, 0.3, 0.01).helps, 0.645212 * Phi(0.24 / 0.0894427), 1e-6);
}

// The fit maximises the penalised likelihood. One row (+0.3, variance 0.01)
// and two parts, nothing and a normal of variance 0.03: the row is
// BF = N(0.3; 0, 0.04) / N(0.3; 0, 0.01) = 0.5 e^3.375 = 14.61 times as
// likely under the normal; with w the weight of nothing, the penalised log
// likelihood log(w + (1 - w) BF) + 9 log w (up to a constant) is largest at
// w = 9 BF / (10 (BF - 1)) = 0.9661. Rows that all read 0 are likeliest
// with everything on nothing; no row at all puts everything there too.
TEST(FitPriorTest, TheWeightsMaximiseThePenalisedLikelihood) {
  const double scales[] = {0, std::sqrt(0.03)};
  const Effect one[] = {Measured(0.3, 0.01)};
  const double bf = 0.5 * std::exp(3.375);
  Prior prior = FitPrior(one, scales);
  EXPECT_NEAR(prior.weights[0], 9 * bf / (10 * (bf - 1)), 1e-5);
  EXPECT_NEAR(prior.weights[0] + prior.weights[1], 1, 1e-12);

  const std::vector<double> grid = PriorScales();
  const Effect zeros[] = {Measured(0, 0.01), Measured(0, 0.0004), Measured(0, 0.04), Effect{}};
  EXPECT_NEAR(FitPrior(zeros, grid).weights[0], 1, 1e-5);
  EXPECT_EQ(FitPrior(std::span<const Effect>{}, grid).weights[0], 1);
  // The scales: nothing, then 0.5 points to 64 points by sqrt(2).
  ASSERT_EQ(grid.size(), 16u);
  EXPECT_EQ(grid[0], 0);
  EXPECT_NEAR(grid[1], 0.005, 1e-15);
  EXPECT_NEAR(grid.back(), 0.64, 1e-12);
}

// Read together: on 30 rows of chance (estimates within two standard errors
// of 0) nothing is clear and the prior puts nearly all on nothing; a
// strong row among them (+0.2, standard error 0.03: 6.7 of them) keeps
// nearly all of its size and is clear, where a single normal fitted to all
// 31 rows would pull it far toward zero; the lucky table, +0.9 on a few
// runs, stays near zero and below the strong row. A row without a
// variance takes no part.
TEST(ShrinkTest, OneStrongRowAmongChanceKeepsItsSizeAndChanceStaysAtZero) {
  std::vector<Effect> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(Measured(0.03 * ((i % 5) - 2) / 2.0, 0.0009));
  Shrinkage s = Shrink(rows);
  EXPECT_EQ(s.measured, 30);
  EXPECT_GT(s.nulls, 0.9);
  for (const Shrunk& r : s.rows) EXPECT_EQ(r.clear, 0);

  rows.push_back(Measured(0.2, 0.0009));
  rows.push_back(Measured(0.9, 0.0923));
  rows.push_back(Effect{});
  s = Shrink(rows);
  EXPECT_EQ(s.measured, 32);
  const Shrunk& strong = s.rows[30];
  EXPECT_EQ(strong.clear, 1);
  EXPECT_GT(strong.estimate, 0.19);
  EXPECT_GT(strong.interval.lower, 0.13);
  const Shrunk& lucky = s.rows[31];
  EXPECT_EQ(lucky.clear, 0);
  EXPECT_LT(lucky.estimate, 0.1);
  EXPECT_LT(lucky.interval.lower, strong.interval.lower);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(s.rows[i].clear, 0) << i;
  EXPECT_FALSE(s.rows[32].measured);
  EXPECT_EQ(s.rows[32].interval, (Interval{-1, 1}));
}

}  // namespace
}  // namespace runsift::stats
