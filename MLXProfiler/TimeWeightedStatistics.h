#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace mlxprofiler {

// Which stretch of time a sample stands for: the time since the sample before it (a reading
// that covers an interval), or the time around it, halfway to each neighbour (a point reading).
enum class SampleCoverage { trailing, midpoint };

struct SampleAggregate {
  int64_t count = 0;  // points that contributed
  double mean = 0;
  double median = 0;
  double p10 = 0;
  double p90 = 0;
  double minimum = 0;
  double maximum = 0;
};

struct TimedValue {
  uint64_t timestampUs = 0;
  double value = 0;
};

// Statistics of a sampled series over a window, each point weighted by the part of its stretch
// that lies inside the window.
struct TimeWeightedStatistics {
  // None for an empty window, no points, or no point with weight inside the window.
  static std::optional<SampleAggregate> aggregate(std::vector<TimedValue> points, uint64_t startUs, uint64_t endUs,
                                                  SampleCoverage coverage);

 private:
  static double weightedPercentile(std::vector<std::pair<double, double>> valueWeights, double fraction);
};

}  // namespace mlxprofiler
