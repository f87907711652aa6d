#include "stats/estimate.hpp"

#include <algorithm>
#include <cmath>

namespace runsift::stats {

Interval Wilson(int64_t wins, int64_t n) {
  if (n <= 0) return {0, 1};
  const double nn = static_cast<double>(n), p = static_cast<double>(wins) / nn;
  const double z2 = kZ95 * kZ95;
  const double centre = p + z2 / (2 * nn);
  const double spread = kZ95 * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn));
  const double scale = 1 + z2 / nn;
  return {std::max(0.0, (centre - spread) / scale), std::min(1.0, (centre + spread) / scale)};
}

Effect MantelHaenszelDifference(std::span<const Stratum> strata) {
  // With n1 taken and n0 passed runs of N in a stratum, a taken and c passed
  // runs won: the difference is sum((a n0 - c n1) / N) / sum(n1 n0 / N);
  // Sato's variance is (RD sum(P) + sum(Q)) / sum(n1 n0 / N)^2 with
  // P = (n1^2 c - n0^2 a + n1 n0 (n0 - n1) / 2) / N^2 and
  // Q = (a (n0 - c) + c (n1 - a)) / (2 N).
  double numerator = 0, weights = 0, sum_p = 0, sum_q = 0;
  Effect effect;
  for (const Stratum& s : strata) {
    const double a = static_cast<double>(s.taken_won), c = static_cast<double>(s.passed_won);
    const double n1 = a + static_cast<double>(s.taken_lost);
    const double n0 = c + static_cast<double>(s.passed_lost);
    const double n = n1 + n0;
    effect.taken += s.taken_won + s.taken_lost;
    effect.passed += s.passed_won + s.passed_lost;
    if (n1 == 0 || n0 == 0) continue;  // one side only: no comparison in it
    numerator += (a * n0 - c * n1) / n;
    weights += n1 * n0 / n;
    sum_p += (n1 * n1 * c - n0 * n0 * a + n1 * n0 * (n0 - n1) / 2) / (n * n);
    sum_q += (a * (n0 - c) + c * (n1 - a)) / (2 * n);
  }
  if (weights == 0) return effect;
  const double difference = numerator / weights;
  const double variance = (difference * sum_p + sum_q) / (weights * weights);
  // A variance of zero (every compared run ended alike, or each stratum
  // split perfectly) says nothing about the spread: an interval without
  // width would look like certainty. Such a comparison is not informative.
  if (!(variance > 1e-12)) return effect;
  effect.informative = true;
  effect.difference = difference;
  const double half = kZ95 * std::sqrt(variance);
  effect.interval = {std::max(-1.0, effect.difference - half),
                     std::min(1.0, effect.difference + half)};
  return effect;
}

}  // namespace runsift::stats
