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

std::vector<double> PriorScales() {
  std::vector<double> scales{0};
  for (double scale = 0.005; scale < 0.65; scale *= std::sqrt(2.0)) scales.push_back(scale);
  return scales;
}

namespace {

// The log density of an estimate measured with variance when the true
// effect is drawn from a normal of sd scale around zero, less the constant
// -log(2 pi) / 2 that every part shares.
double LogMarginal(double estimate, double variance, double scale) {
  const double total = variance + scale * scale;
  return -0.5 * std::log(total) - 0.5 * estimate * estimate / total;
}

// The standard normal distribution function.
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace

Prior FitPrior(std::span<const Effect> effects, std::span<const double> scales) {
  const size_t k = scales.size();
  Prior prior{{scales.begin(), scales.end()}, std::vector<double>(k, 0)};
  // The part of scale 0 (the first, when there is one) carries the penalty.
  std::vector<double> extra(k, 0);
  if (k > 0 && scales[0] == 0) extra[0] = kNullPenalty - 1;
  // Each row's likelihood under each part, relative to its largest (EM needs
  // them only up to a factor per row).
  std::vector<double> likelihood;
  for (const Effect& e : effects) {
    if (e.variance <= 0) continue;
    double most = -INFINITY;
    const size_t at = likelihood.size();
    for (double scale : scales) {
      likelihood.push_back(LogMarginal(e.estimate, e.variance, scale));
      most = std::max(most, likelihood.back());
    }
    for (size_t j = at; j < likelihood.size(); ++j) likelihood[j] = std::exp(likelihood[j] - most);
  }
  if (k == 0) return prior;
  const size_t n = likelihood.size() / k;
  if (n == 0) {
    prior.weights[0] = 1;
    return prior;
  }
  double total_extra = 0;
  for (double x : extra) total_extra += x;
  std::vector<double> weights(k, 1.0 / static_cast<double>(k)), next(k);
  double last = -INFINITY;
  constexpr int kMostSteps = 5000;
  for (int step = 0; step < kMostSteps; ++step) {
    // E: each row's share in each part; M: the weights are the shares
    // summed, plus the penalty's, over the rows plus the penalty's.
    next = extra;
    double objective = 0;
    for (size_t i = 0; i < n; ++i) {
      const double* row = &likelihood[i * k];
      double sum = 0;
      for (size_t j = 0; j < k; ++j) sum += weights[j] * row[j];
      objective += std::log(sum);
      for (size_t j = 0; j < k; ++j) next[j] += weights[j] * row[j] / sum;
    }
    for (size_t j = 0; j < k; ++j) {
      if (extra[j] > 0) objective += extra[j] * std::log(weights[j]);
    }
    for (size_t j = 0; j < k; ++j) weights[j] = next[j] / (static_cast<double>(n) + total_extra);
    // EM never lowers the objective; it has stopped rising.
    if (objective - last < 1e-9) break;
    last = objective;
  }
  prior.weights = weights;
  return prior;
}

Shrunk Posterior(const Prior& prior, double estimate, double variance) {
  // Under part j (weight w_j, sd s_j) the estimate's density is
  // N(estimate; 0, variance + s_j^2); the part's posterior share is w_j times
  // that, normalised, and given the part the effect is normal with mean
  // estimate s_j^2 / (s_j^2 + variance) and variance s_j^2 variance /
  // (s_j^2 + variance) (the point mass: 0).
  const size_t k = prior.scales.size();
  std::vector<double> share(k, 0), mean(k, 0), sd(k, 0);
  double most = -INFINITY;
  for (size_t j = 0; j < k; ++j) {
    if (prior.weights[j] <= 0) continue;
    share[j] = std::log(prior.weights[j]) + LogMarginal(estimate, variance, prior.scales[j]);
    most = std::max(most, share[j]);
  }
  double sum = 0;
  for (size_t j = 0; j < k; ++j) {
    share[j] = prior.weights[j] > 0 ? std::exp(share[j] - most) : 0;
    sum += share[j];
    const double s2 = prior.scales[j] * prior.scales[j];
    mean[j] = estimate * s2 / (s2 + variance);
    sd[j] = std::sqrt(s2 * variance / (s2 + variance));
  }
  Shrunk r;
  r.measured = true;
  double below = 0, at_zero = 0;  // P(effect < 0), P(effect = 0)
  for (size_t j = 0; j < k; ++j) {
    share[j] /= sum;
    r.estimate += share[j] * mean[j];
    if (sd[j] > 0) {
      below += share[j] * Phi(-mean[j] / sd[j]);
    } else {
      at_zero += share[j];
    }
  }
  const double above = std::max(0.0, 1 - below - at_zero);
  r.helps = above;
  r.lfsr = std::min(1.0, std::min(below, above) + at_zero);
  // The distribution function of the posterior, and the point where it
  // reaches p (within [-1, 1]); at zero it jumps by the point mass.
  auto cdf = [&](double x) {
    double f = 0;
    for (size_t j = 0; j < k; ++j) {
      f += share[j] * (sd[j] > 0 ? Phi((x - mean[j]) / sd[j]) : x >= mean[j] ? 1.0 : 0.0);
    }
    return f;
  };
  auto quantile = [&](double p) {
    if (below < p && p <= below + at_zero) return 0.0;
    double lo = -1, hi = 1;
    if (cdf(lo) >= p) return lo;
    if (cdf(hi) < p) return hi;
    for (int i = 0; i < 60; ++i) {
      const double mid = (lo + hi) / 2;
      (cdf(mid) >= p ? hi : lo) = mid;
    }
    return hi;
  };
  r.interval = {quantile(kFalseSign), quantile(1 - kFalseSign)};
  r.clear = below + at_zero < kFalseSign ? 1 : above + at_zero < kFalseSign ? -1 : 0;
  return r;
}

Shrinkage ShrinkWith(const Prior& prior, std::span<const Effect> effects) {
  Shrinkage out;
  out.prior = prior;
  out.rows.resize(effects.size());
  double var = 0;
  out.nulls = 0;
  for (size_t j = 0; j < prior.scales.size(); ++j) {
    var += prior.weights[j] * prior.scales[j] * prior.scales[j];
    if (prior.scales[j] == 0) out.nulls += prior.weights[j];
  }
  out.spread = std::sqrt(var);
  for (size_t i = 0; i < effects.size(); ++i) {
    if (effects[i].variance <= 0) continue;
    ++out.measured;
    out.rows[i] = Posterior(prior, effects[i].estimate, effects[i].variance);
  }
  return out;
}

Shrinkage Shrink(std::span<const Effect> effects) {
  const std::vector<double> scales = PriorScales();
  return ShrinkWith(FitPrior(effects, scales), effects);
}

}  // namespace runsift::stats
