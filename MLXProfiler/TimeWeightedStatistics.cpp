/*
 * Summarises a sampled series over a time window, weighting each value by how long it stands for.
 * Points are sorted by time, given a stretch according to the coverage mode and clipped to the
 * window; the surviving value and weight pairs feed the mean, extremes and percentiles.
 */
#include "MLXProfiler/TimeWeightedStatistics.h"

#include <algorithm>

namespace mlxprofiler {

std::optional<SampleAggregate> TimeWeightedStatistics::aggregate(std::vector<TimedValue> points, uint64_t startUs,
                                                                 uint64_t endUs, SampleCoverage coverage) {
  if (startUs >= endUs || points.empty()) return std::nullopt;
  std::stable_sort(points.begin(), points.end(),
                   [](const TimedValue& a, const TimedValue& b) { return a.timestampUs < b.timestampUs; });
  const size_t n = points.size();
  const double windowStart = double(startUs), windowEnd = double(endUs);
  std::vector<std::pair<double, double>> contributing;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(points[i].timestampUs);
    double lo, hi;
    // Points at 0, 100 and 300 give the middle one the stretch 50 to 200. The first and last reach
    // only inwards, and a zero-width stretch is widened to 1 us so a lone point still counts.
    if (coverage == SampleCoverage::midpoint) {
      lo = i == 0 ? t : (double(points[i - 1].timestampUs) + t) * 0.5;
      hi = i + 1 == n ? t : (double(points[i + 1].timestampUs) + t) * 0.5;
      if (lo == hi) lo = t - 0.5, hi = t + 0.5;
    } else {
      hi = t;
      if (i > 0) {
        lo = double(points[i - 1].timestampUs);
      } else {
        // The first point borrows the gap to the next: times 100 and 150 give it 50 to 100. A lone
        // point gets no width and drops out.
        lo = n > 1 ? t - (double(points[1].timestampUs) - t) : t;
      }
    }
    // Negative or zero when the stretch misses the window.
    const double weight = std::min(hi, windowEnd) - std::max(lo, windowStart);
    if (weight > 0) contributing.emplace_back(points[i].value, weight);
  }
  if (contributing.empty()) return std::nullopt;

  SampleAggregate a;
  a.count = static_cast<int64_t>(contributing.size());
  double weighted = 0, weights = 0;
  a.minimum = a.maximum = contributing.front().first;
  for (const auto& [value, weight] : contributing) {
    weighted += value * weight;
    weights += weight;
    a.minimum = std::min(a.minimum, value);
    a.maximum = std::max(a.maximum, value);
  }
  a.mean = weighted / weights;
  a.median = weightedPercentile(contributing, 0.5);
  a.p10 = weightedPercentile(contributing, 0.1);
  a.p90 = weightedPercentile(contributing, 0.9);
  return a;
}

double TimeWeightedStatistics::weightedPercentile(std::vector<std::pair<double, double>> pairs, double fraction) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (pairs.empty()) return 0;
  double total = 0;
  for (const auto& p : pairs) total += p.second;
  if (!(total > 0)) return pairs.front().first;
  double running = 0;
  for (const auto& [value, weight] : pairs) {
    running += weight;
    // Returns the first value whose running weight reaches the target, without interpolating.
    // Values 10, 20, 30 with weights 1, 1, 2 have the median target 2, giving 20.
    if (running >= fraction * total) return value;
  }
  return pairs.back().first;
}

}  // namespace mlxprofiler
