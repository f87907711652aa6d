#include "stats/estimate.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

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
  double numerator = 0, weights = 0, sum_p = 0, sum_q = 0, sum_null = 0;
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
    // With no effect both sides win at the stratum's pooled rate r, and
    // (n1 n0 / N)(a / n1 - c / n0) has the variance (n1 n0 / N) r (1 - r).
    const double rate = (a + c) / n;
    sum_null += n1 * n0 / n * rate * (1 - rate);
  }
  if (weights == 0) return effect;
  const double difference = numerator / weights;
  const double variance = (difference * sum_p + sum_q) / (weights * weights);
  effect.estimate = difference;
  const double honest = std::max(variance, sum_null / (weights * weights));
  effect.variance = honest > 1e-12 ? honest : 0;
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

Shrinkage Shrink(std::span<const Effect> effects) {
  Shrinkage out;
  out.rows.resize(effects.size());
  double sum_w = 0, q = 0;
  for (const Effect& e : effects) {
    if (e.variance <= 0) continue;
    ++out.measured;
    sum_w += 1 / e.variance;
    q += e.estimate * e.estimate / e.variance;
  }
  const auto k = static_cast<double>(out.measured);
  const double tau2 = out.measured >= 3 ? std::max(0.0, (q - k) / sum_w) : 0;
  out.spread = std::sqrt(tau2);
  for (size_t i = 0; i < effects.size(); ++i) {
    const Effect& e = effects[i];
    if (e.variance <= 0) continue;
    Shrunk& r = out.rows[i];
    r.measured = true;
    double estimate = e.estimate, variance = e.variance;
    if (out.measured >= 3) {
      const double b = (k - 2) / k * e.variance / (e.variance + tau2);
      estimate = (1 - b) * e.estimate;
      variance = e.variance * (1 - b) + 2 / (k - 2) * b * b * e.estimate * e.estimate;
    }
    const double half = kZ95 * std::sqrt(variance);
    r.estimate = estimate;
    r.interval = {std::max(-1.0, estimate - half), std::min(1.0, estimate + half)};
    r.clear = estimate - half > 0 ? 1 : estimate + half < 0 ? -1 : 0;
  }
  // Benjamini-Hochberg: with the m p-values in ascending order, the i-th has
  // q = min over j >= i of p_(j) m / j.
  std::vector<std::pair<double, size_t>> p;
  for (size_t i = 0; i < effects.size(); ++i) {
    if (effects[i].variance <= 0) continue;
    p.emplace_back(std::erfc(std::abs(effects[i].estimate) / std::sqrt(2 * effects[i].variance)),
                   i);
  }
  std::sort(p.begin(), p.end());
  double least = 1;
  for (size_t j = p.size(); j-- > 0;) {
    least =
        std::min(least, p[j].first * static_cast<double>(p.size()) / static_cast<double>(j + 1));
    Shrunk& r = out.rows[p[j].second];
    r.q = least;
    if (least > kFalseDiscoveries) r.clear = 0;
  }
  return out;
}

}  // namespace runsift::stats
