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
// together through Shrink, an empirical-Bayes estimate that pulls each
// row's effect toward zero by as much as the spread of all rows' effects
// allows, so that the one row in thirty that clears zero by chance does not
// look real, and a row measured on a few runs cannot rank above one measured
// on many.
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

// One row's effect read together with the others: the estimate pulled
// toward zero, its 95% interval, and whether that interval clears zero
// (+1 above, -1 below, 0 holds it). measured is false for a row without a
// variance (nothing compared): it takes no part and keeps [-1, 1].
//
// A row "clearly" helps or hurts only when that interval clears zero and its
// own estimate is a discovery among all the rows: its Benjamini-Hochberg
// q-value (of the two-sided p-value of estimate / sqrt(variance)) is at most
// 5%. The shrinkage learns one spread for all rows, and one real effect
// widens it for every other row; the q-value keeps the chance findings
// among those others rare all the same.
struct Shrunk {
  double estimate = 0;
  Interval interval{-1, 1};
  bool measured = false;
  double q = 1;  // the Benjamini-Hochberg q-value; 1 when not measured
  int clear = 0;
};

// The false discovery rate the clear rows are held to.
inline constexpr double kFalseDiscoveries = 0.05;

struct Shrinkage {
  std::vector<Shrunk> rows;  // one per effect, in the same order
  int64_t measured = 0;      // rows with a variance
  double spread = 0;         // the estimated spread (sd) of the true effects
};

// Empirical-Bayes shrinkage toward zero (Morris's parametric empirical
// Bayes, shrinking toward a known centre): with k measured rows of estimate
// d_i and variance v_i, the spread of the true effects is
// tau^2 = max(0, (sum d_i^2 / v_i - k) / sum 1 / v_i); each row keeps
// 1 - B_i of its estimate, B_i = (k - 2) / k * v_i / (v_i + tau^2), with the
// variance v_i (1 - B_i) + 2 / (k - 2) * B_i^2 * d_i^2, whose second term is
// the uncertainty of tau^2 itself. With fewer than 3 measured rows there is
// no spread to learn: each keeps its own estimate and interval.
Shrinkage Shrink(std::span<const Effect> effects);

}  // namespace runsift::stats
