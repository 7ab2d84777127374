/*
 * Places the GPU intervals of an exported system trace on the profiling session's own microsecond
 * timeline and sums them up by channel and by family. mergeMetalSystemTrace first finds one offset
 * between the two clocks, then shifts, sorts and totals the intervals. The offset comes from
 * signpostOffset, which pairs phase begins seen on both sides; the trace's start date is the
 * fallback. Results are built in locals and stored under lock_ at the end, so a throw on the way
 * leaves the previous merge in place.
 */
#include <algorithm>
#include <map>

#include "MLXProfiler/ProfilingSession.h"

namespace mlxprofiler {

GPUKernelSummary ProfilingSession::mergeMetalSystemTrace(const std::vector<XCTraceTable>& gpuTables,
                                                         const std::vector<XCTraceTable>& commandBufferTables,
                                                         const std::vector<XCTraceTable>& signposts,
                                                         std::optional<double> traceStart, int32_t pid) {
  // An empty list throws here, which is what makes intervals.front() valid further down.
  const auto raw = MetalSystemTrace::rawGPUIntervals(gpuTables, pid);
  if (raw.empty()) throw MetalSystemTraceError(MetalSystemTraceError::Kind::noGPUIntervals);

  int64_t offsetUs;
  GPUKernelSummary::Alignment alignment;
  if (const auto signposted = signpostOffset(signposts, pid)) {
    offsetUs = signposted->first;
    alignment = {GPUKernelSummary::Alignment::Kind::signposts, signposted->second};
  } else if (traceStart) {
    // Both times are in seconds, so the difference is scaled to microseconds: a trace started 1.5
    // s after the session gives an offset of 1500000. The 0 in the alignment says that no signpost
    // pair backs it.
    offsetUs = static_cast<int64_t>((*traceStart - startTime_) * 1'000'000);
    alignment = {GPUKernelSummary::Alignment::Kind::traceStartDate, 0};
  } else {
    throw MetalSystemTraceError(MetalSystemTraceError::Kind::cannotAlign);
  }

  std::vector<GPUKernelInterval> intervals;
  for (const auto& [startNs, interval] : raw) {
    auto moved = interval;
    const int64_t start = offsetUs + startNs / 1000;
    // An interval that would start before the session is pinned to 0, because the unsigned
    // conversion would turn a negative start into a huge one.
    moved.startUs = start < 0 ? 0 : uint64_t(start);
    intervals.push_back(std::move(moved));
  }
  // Start order makes the first interval the window's start, and the per-channel lists filled
  // below inherit it.
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const GPUKernelInterval& a, const GPUKernelInterval& b) { return a.startUs < b.startUs; });

  std::map<std::string, std::vector<GPUKernelInterval>> byChannel;
  std::map<std::string, GPUKernelSummary::Family> byFamily;
  GPUKernelSummary summary;
  summary.intervalCount = int64_t(intervals.size());
  summary.commandBufferCount = MetalSystemTrace::commandBufferCount(commandBufferTables, pid);
  summary.windowStartUs = intervals.front().startUs;
  for (const auto& interval : intervals) {
    byChannel[interval.channel].push_back(interval);
    auto& family = byFamily[interval.family()];
    family.family = interval.family();
    family.count += 1;
    family.totalUs += interval.durationUs;
    summary.windowEndUs = std::max(summary.windowEndUs, interval.endUs());
    summary.sumOfDurationsUs += interval.durationUs;
  }
  // Overlapping intervals add up in sumOfDurationsUs but count once in busyUs, so the sum can
  // exceed the busy time.
  summary.busyUs = MetalSystemTrace::unionDuration(intervals);
  summary.alignment = alignment;
  for (const auto& [channel, members] : byChannel) {
    summary.byChannel.push_back({channel, int64_t(members.size()), MetalSystemTrace::unionDuration(members)});
  }
  // Busiest channel first; the sort is stable, so ties keep the map's name order. The families
  // below are ordered the same way by total time.
  std::stable_sort(summary.byChannel.begin(), summary.byChannel.end(),
                   [](const auto& a, const auto& b) { return a.busyUs > b.busyUs; });
  for (const auto& [name, family] : byFamily) summary.byFamily.push_back(family);
  std::stable_sort(summary.byFamily.begin(), summary.byFamily.end(),
                   [](const auto& a, const auto& b) { return a.totalUs > b.totalUs; });

  std::lock_guard<std::mutex> guard(lock_);
  gpuKernelIntervals_ = std::move(intervals);
  gpuKernelSummary_ = summary;
  return summary;
}

// Returns the median of session time minus trace time over the matched begins, with the number of
// pairs, or nothing when no pair exists. Session begins 1000 and 5000 against trace begins 400 and
// 4390 give offsets 600 and 610; index 2 / 2 picks 610, the upper of the middle two.
std::optional<std::pair<int64_t, int64_t>> ProfilingSession::signpostOffset(const std::vector<XCTraceTable>& tables,
                                                                            int32_t pid) const {
  std::map<std::string, std::vector<int64_t>> sessionBegins;
  for (const auto& e : getEvents()) {
    if (e.phase == ProfilingPhase::begin) sessionBegins[e.name].push_back(int64_t(e.timestampUs));
  }
  if (sessionBegins.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, times] : sessionBegins) names.push_back(name);
  // A longer name is tried before any shorter name it contains.
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });

  std::map<std::string, std::vector<int64_t>> traceBegins;
  for (const auto& table : tables) {
    if (table.schema != "os-signpost") continue;
    for (const auto& row : table.rows) {
      if (!MetalSystemTrace::belongsTo(table, row, pid)) continue;
      const auto* subsystem = table.value("subsystem", row);
      const auto* name = table.value("name", row);
      const auto* type = table.value("event-type", row);
      const auto* time = table.value("time", row);
      // Only "Phase" begins from the session's own subsystem count. The event type is compared by
      // its formatted text, while the time must parse as an integer.
      if (!subsystem || subsystem->text != signpostSubsystem_ || !name || name->text != "Phase" || !type ||
          type->fmt != std::optional<std::string>("Begin") || !time || !time->integerValue()) {
        continue;
      }
      const auto* messageNode = table.value("message", row);
      const std::string message = messageNode ? messageNode->fmt.value_or(messageNode->text) : "";
      for (const auto& candidate : names) {
        if (message.find(candidate) == std::string::npos) continue;
        traceBegins[candidate].push_back(std::max<int64_t>(*time->integerValue(), 0) / 1000);
        // One signpost counts for one name only. Without the break, a message holding a long name
        // would also be booked under a shorter name inside it.
        break;
      }
    }
  }
  std::vector<int64_t> offsets;
  // Begins of one name are paired by rank, earliest with earliest. Surplus begins on either side
  // are ignored, so one missing at the front shifts that name's later pairs.
  for (auto& [name, traceTimes] : traceBegins) {
    auto sessionTimes = sessionBegins[name];
    std::sort(traceTimes.begin(), traceTimes.end());
    std::sort(sessionTimes.begin(), sessionTimes.end());
    for (size_t k = 0; k < traceTimes.size() && k < sessionTimes.size(); ++k) {
      offsets.push_back(sessionTimes[k] - traceTimes[k]);
    }
  }
  if (offsets.empty()) return std::nullopt;
  // A median keeps a few mismatched pairs from moving the result: offsets 10, 12 and 500 give 12.
  std::sort(offsets.begin(), offsets.end());
  return std::make_pair(offsets[offsets.size() / 2], int64_t(offsets.size()));
}

}  // namespace mlxprofiler
