// Estimates a player reads: a win rate with its 95% Wilson interval, and the
// effect of a choice on the win rate, adjusted for how far the run got.
//
// The effect compares, within each stratum (a map point, where every run
// got equally far), the runs that took an offer there with the runs that
// were offered it there and passed, and pools the strata with the
// Mantel-Haenszel risk difference; its variance is the one of
// Greenland-Robins and Sato, which holds both for many small strata and for
// few large ones. docs/statistics.md gives the formulas with a worked
// example.
//
// Many rows side by side: the effects of all names on a page are read
// together through Shrink, an empirical-Bayes estimate: the rows' effects
// are taken to come from a prior that most likely puts them at zero and
// otherwise spreads them around it, its weights learnt from the rows
// themselves, and each row is read by its posterior. The one row in thirty
// that clears zero by chance stays near zero, a row measured on a few runs
// cannot rank above one measured on many, and one strong effect among many
// null ones keeps most of its size.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace runsift::stats {

// The normal quantile of a two-sided 95% interval.
inline constexpr double kZ95 = 1.959963984540054;

struct Interval {
  double lower = 0;
  double upper = 1;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// The 95% Wilson score interval of wins out of n; [0, 1] when n is 0.
Interval Wilson(int64_t wins, int64_t n);

// One stratum of a comparison: runs that took the offer and won or lost,
// runs that passed it and won or lost.
struct Stratum {
  int64_t taken_won = 0;
  int64_t taken_lost = 0;
  int64_t passed_won = 0;
  int64_t passed_lost = 0;
};

// The pooled difference in win rate between taking and passing (taken minus
// passed, as a fraction), with its 95% interval. informative is false when no
// stratum has runs on both sides, or when the compared runs show no spread
// to measure (every one ended alike, or each stratum split perfectly, so the
// variance comes out as zero): then the difference is 0 with the interval
// [-1, 1].
struct Effect {
  double difference = 0;
  Interval interval{-1, 1};
  bool informative = false;
  int64_t taken = 0;   // runs on the taking side, summed over strata
  int64_t passed = 0;  // runs on the passing side, summed over strata
  // For the reading of many rows together (Shrink): the pooled difference
  // whenever some stratum compares (also when informative is false), and a
  // variance that cannot collapse on a few lopsided tables: the larger of
  // Sato's and the variance the difference would have if taking it changed
  // nothing (each stratum's runs winning at their pooled rate). 0 when
  // nothing is compared or every compared run ended alike.
  double estimate = 0;
  double variance = 0;
};

Effect MantelHaenszelDifference(std::span<const Stratum> strata);

// One row's effect read together with the others (Shrink): the mean of
// its posterior, the 95% interval of that posterior (its 2.5% and 97.5%
// points), the local false sign rate, and whether the interval clears zero
// (+1 above, -1 below, 0 holds it). measured is false for a row without a
// variance (nothing compared): it takes no part and keeps [-1, 1].
//
// The local false sign rate is the posterior probability that the true
// effect is zero or of the other sign than the estimate:
// min(P(effect <= 0), P(effect >= 0)). The interval clears zero exactly
// when it is below 2.5%, so the rows a page calls clear are wrong about the
// sign, on average, less than one time in forty.
struct Shrunk {
  double estimate = 0;
  Interval interval{-1, 1};
  bool measured = false;
  double lfsr = 1;   // 1 when not measured
  double helps = 0;  // P(effect > 0)
  int clear = 0;
};

// The share of the posterior that must lie on one side of zero for a row to
// be clear: 97.5%, the interval's own.
inline constexpr double kFalseSign = 0.025;

// What the true effects of a page's rows are believed to be before their
// own runs are read: a mixture of a point mass at zero (scale 0: does
// nothing) and normals around zero of growing spread, with weights fitted
// to the rows.
struct Prior {
  std::vector<double> scales;   // the sd of each part, ascending; 0 is the point mass
  std::vector<double> weights;  // summing to 1
};

// The scales a prior is fitted over: 0, then 0.5 points to 64 points in
// steps of sqrt(2), fine enough that the fit need not be told how large
// effects are.
std::vector<double> PriorScales();

// The weight of the point mass counted as this many rows more (a Dirichlet
// penalty on the null part): without runs that say otherwise, a choice is
// taken to change nothing.
inline constexpr double kNullPenalty = 10;

// The weights that maximise the likelihood of the measured rows' estimates
// (each normal around its true effect with its variance), penalised by
// (kNullPenalty - 1) log(weight of the point mass), found by EM (the
// objective is concave in the weights). No measured row: all on the point
// mass.
Prior FitPrior(std::span<const Effect> effects, std::span<const double> scales);

// The posterior of one effect measured as estimate with variance under
// prior: a mixture of the point mass and one normal per scale.
Shrunk Posterior(const Prior& prior, double estimate, double variance);

struct Shrinkage {
  std::vector<Shrunk> rows;  // one per effect, in the same order
  int64_t measured = 0;      // rows with a variance
  Prior prior;               // as fitted to the rows
  double nulls = 1;          // the prior's weight on doing nothing
  double spread = 0;         // the prior's sd of the true effects
};

// Adaptive empirical-Bayes shrinkage: fits the prior to every measured row
// (FitPrior over PriorScales) and reads each row by its posterior.
Shrinkage Shrink(std::span<const Effect> effects);

// Reads effects with a prior fitted elsewhere (a card's acts with the prior
// of the page of cards): nulls and spread are the prior's.
Shrinkage ShrinkWith(const Prior& prior, std::span<const Effect> effects);

}  // namespace runsift::stats
