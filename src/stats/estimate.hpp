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
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <span>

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
};

Effect MantelHaenszelDifference(std::span<const Stratum> strata);

}  // namespace runsift::stats
