/*
 * Folds the event logs of several runs into timing statistics and prints them as a text report.
 * aggregate pairs begin and end events within each session, pools the durations by phase name
 * across sessions, and passes each pool to computeStats. generateReport then works from the
 * finished result alone and needs no session.
 */
#include "MLXProfiler/BenchmarkAggregator.h"

#include <algorithm>
#include <cmath>

#include "MLXProfiler/ReportFormatting.h"

namespace mlxprofiler {

using Stats = BenchmarkResult::PhaseStats;

Stats BenchmarkAggregator::computeStats(const std::string& name, ProfilingCategory category,
                                        const std::vector<double>& values) {
  Stats s{name, category, 0, 0, 0, 0, 0};
  // With no values the result keeps its name and category with zeros, so no division by zero or
  // minimum of an empty range occurs.
  if (values.empty()) return s;
  const double n = double(values.size());
  double sum = 0;
  for (double v : values) sum += v;
  s.meanMs = sum / n;
  double squares = 0;
  for (double v : values) squares += (v - s.meanMs) * (v - s.meanMs);
  // The values 10 and 14 have mean 12 and squares summing to 8, so the result is sqrt(8 / 1) =
  // 2.83; a single value gives 0 through the divisor's lower bound.
  s.stdMs = std::sqrt(squares / std::max(n - 1, 1.0));
  s.minMs = *std::min_element(values.begin(), values.end());
  s.maxMs = *std::max_element(values.begin(), values.end());
  s.count = int64_t(values.size());
  return s;
}

BenchmarkResult BenchmarkAggregator::aggregate(const std::vector<std::shared_ptr<ProfilingSession>>& sessions,
                                               int64_t warmupCount) {
  BenchmarkResult result;
  result.warmupRuns = warmupCount;
  result.measuredRuns = int64_t(sessions.size());
  // Names the total row before the early return, which leaves stepStats unset and avoids calling
  // front() on an empty list further down.
  result.totalStats = computeStats("TOTAL", ProfilingCategory::custom, {});
  if (sessions.empty()) return result;

  // Phase names in the order first seen, each with the category of its first begin.
  std::vector<std::string> order;
  std::map<std::string, std::pair<ProfilingCategory, std::vector<double>>> phases;
  std::vector<double> steps, totals;
  for (const auto& session : sessions) {
    // Begun phases are tracked per session, so a begin left open in one run cannot pair with an
    // end in the next. Within a run the name is the key: a second begin of the same name before
    // its end replaces the first start time.
    std::map<std::string, std::pair<uint64_t, ProfilingCategory>> open;
    double total = 0;
    for (const auto& e : session->getEvents()) {
      if (e.phase == ProfilingPhase::begin) {
        open[e.name] = {e.timestampUs, e.category};
      } else if (e.phase == ProfilingPhase::end) {
        const auto it = open.find(e.name);
        if (it == open.end()) continue;
        const auto [begun, category] = it->second;
        // Erased before the clock check, so a rejected pair does not leave its begin open for a
        // later end.
        open.erase(it);
        // An end before its begin (the wall clock set back) is no measurement.
        if (e.timestampUs < begun) continue;
        const double ms = double(e.timestampUs - begun) / 1000;
        auto [entry, fresh] = phases.try_emplace(e.name, category, std::vector<double>{});
        if (fresh) order.push_back(e.name);
        entry->second.second.push_back(ms);
        // The total sums phase durations and is not elapsed time: a 30 ms phase nested in a 100 ms
        // one makes 130 ms.
        total += ms;
      } else if (e.phase == ProfilingPhase::complete && e.durationUs &&
                 (e.category == ProfilingCategory::denoisingStep || e.category == ProfilingCategory::generationStep)) {
        // Steps come from complete events, which carry their own duration; they count towards
        // neither the phases nor the total.
        steps.push_back(double(*e.durationUs) / 1000);
      }
    }
    // Each run adds one total, even 0 when no phase was paired, so the count matches measuredRuns.
    totals.push_back(total);
    for (const auto& entry : session->getMemoryTimeline()) {
      result.peakMLXActiveMB = std::max(result.peakMLXActiveMB, entry.mlxActiveMB);
      result.peakProcessMB = std::max(result.peakProcessMB, entry.processFootprintMB);
    }
  }
  for (const auto& name : order) {
    const auto& [category, values] = phases[name];
    result.phaseStats.push_back(computeStats(name, category, values));
  }
  // Stability matters here: phases whose categories rank equal keep the order in which they were
  // first seen.
  std::stable_sort(result.phaseStats.begin(), result.phaseStats.end(),
                   [](const Stats& a, const Stats& b) { return sortOrder(a.category) < sortOrder(b.category); });
  if (!steps.empty()) result.stepStats = computeStats("Step", ProfilingCategory::denoisingStep, steps);
  result.totalStats = computeStats("TOTAL", ProfilingCategory::custom, totals);
  result.metadata = sessions.front()->metadata;
  return result;
}

std::string BenchmarkResult::generateReport() const {
  using report::format;
  using report::padded;
  // The statistics are in milliseconds while formatDuration is given seconds, so values are
  // converted on the way in.
  const auto d = [](double ms) { return formatDuration(ms / 1000); };
  const std::string rule = report::repeated("\u2500", 66);
  std::string out = "\n\u256D" + rule + "\u256E\n\u2502" + padded("  MLX BENCHMARK REPORT", 66) + "\u2502\n\u251C" +
                    rule + "\u2524\n";
  if (!metadata.empty()) {
    std::string labels;
    for (const auto& [key, value] : metadata) labels += (labels.empty() ? "" : "  ") + key + ": " + value;
    out += "  " + labels + "\n";
  }
  out += "  Warm-up: " + std::to_string(warmupRuns) + "  Measured runs: " + std::to_string(measuredRuns) + "\n\n";
  out += "  PHASE TIMINGS (mean \u00B1 std)\n  " + rule + "\n";
  for (const auto& p : phaseStats) {
    out += "  " + padded(p.name, 25) + " " + d(p.meanMs) + " \u00B1 " + d(p.stdMs) + "  [" + d(p.minMs) + " - " +
           d(p.maxMs) + "]\n";
  }
  out +=
      "  " + rule + "\n  " + padded("TOTAL", 25) + " " + d(totalStats.meanMs) + " \u00B1 " + d(totalStats.stdMs) + "\n";
  if (stepStats) {
    out += "\n  STEP\n  " + rule + "\n  Average per step: " + d(stepStats->meanMs) + " \u00B1 " + d(stepStats->stdMs) +
           "\n";
  }
  out += "\n  MEMORY\n  " + rule + "\n";
  out += "  Peak MLX Active: " + format("%.1f", peakMLXActiveMB) + " MB\n";
  out += "  Peak Process: " + format("%.1f", peakProcessMB) + " MB\n";
  out += "\n\u2570" + rule + "\u256F\n";
  return out;
}

}  // namespace mlxprofiler
