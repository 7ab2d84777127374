/*
 * Renders a profiling session as a fixed-width text report. The main method takes the events,
 * memory timeline, samples and phase summaries once, then writes the header, the phase table and
 * the step statistics itself. It hands the same copies to the memory section, while the kernel and
 * stall sections fetch their own data. Section builders return an empty string when they have
 * nothing to show, so their results are appended without checks. Times arrive in microseconds or
 * milliseconds and are converted to seconds just before formatting.
 */
#include <algorithm>
#include <cmath>

#include "MLXProfiler/ProfilingSession.h"
#include "MLXProfiler/ReportFormatting.h"

namespace mlxprofiler {

using report::format;
using report::padded;
using report::repeated;
using report::rule;

namespace {

// Picks the categories whose completed events feed the step statistics; a category left out here
// still appears in the phase table if it has a summary.
bool isStepCategory(ProfilingCategory c) {
  using C = ProfilingCategory;
  return c == C::denoisingStep || c == C::semanticCodeGen || c == C::flowMatching || c == C::codecDecode ||
         c == C::generationStep;
}

}  // namespace

std::string ProfilingSession::generateReport() const {
  const auto events = getEvents();
  const auto timeline = getMemoryTimeline();
  const auto samples = getSamples();
  auto summaries = phaseSummaries();

  std::vector<double> stepsMs;
  for (const auto& e : events) {
    // Events without a duration are skipped, since the next line dereferences it. 2,500 us is
    // stored as 2.5 ms.
    if (e.phase == ProfilingPhase::complete && isStepCategory(e.category) && e.durationUs) {
      stepsMs.push_back(double(*e.durationUs) / 1000);
    }
  }
  // The stable sort keeps phases of equal rank in the order phaseSummaries returned them.
  std::stable_sort(summaries.begin(), summaries.end(), [](const PhaseSummary& a, const PhaseSummary& b) {
    return sortOrder(a.category) < sortOrder(b.category);
  });
  // The total is the sum of the phase durations, not elapsed wall time, so time between phases is
  // not in it and overlapping phases each count in full.
  double total = 0;
  for (const auto& s : summaries) total += s.durationMs;
  std::string labels;
  for (const auto& [key, value] : metadata) labels += (labels.empty() ? "" : "  ") + key + ": " + value;

  // The two spaces before the title plus its 64 padded units fill the 66 columns between the
  // corners; change these widths together.
  std::string out = "\n\u256D" + repeated("\u2500", 66) + "\u256E\n\u2502  " + padded(title, 64) + "\u2502\n\u251C" +
                    repeated("\u2500", 66) + "\u2524\n";
  if (!labels.empty()) out += "  " + labels + "\n";
  out += environmentLines(samples.size()) + "\n";
  out += "  PHASE TIMINGS                                GPU%   p50   CPU%\n" + rule() + "\n";
  for (const auto& s : summaries) {
    // The check avoids dividing by zero when no phase took time. A 1,500 ms phase in a 6,000 ms
    // total gets 25%, and 25 * 6 / 100 = 1.5 is cut to one block.
    const double pct = total > 0 ? s.durationMs / total * 100 : 0;
    // One block per sixth of the run, so a whole run fills all six.
    const auto blocks = std::min<size_t>(static_cast<size_t>(pct * 6 / 100), 6);
    const std::string gpuMean = s.gpu ? format("%4.0f%%", s.gpu->mean) : "   -  ";
    const std::string gpuMedian = s.gpu ? format("%4.0f%%", s.gpu->median) : "   -  ";
    const std::string cpu = s.cpuPercent ? format("%5.1f%%", *s.cpuPercent) : "   -  ";
    out += "  " + padded(s.name, 22) + " " + formatDuration(s.durationMs / 1000) + "  " + format("%5.1f", pct) + "% " +
           padded(repeated("\u2588", blocks), 6) + " " + gpuMean + " " + gpuMedian + " " + cpu + "\n";
  }
  out += rule() + "\n  " + padded("TOTAL", 22) + " " + formatDuration(total / 1000) + "  100.0%\n";

  // Without steps the block is skipped, which also keeps the mean from dividing by zero and the
  // minimum and maximum iterators from pointing at the end.
  if (!stepsMs.empty()) {
    const double n = double(stepsMs.size());
    double sum = 0;
    for (double x : stepsMs) sum += x;
    const double mean = sum / n;
    double squares = 0;
    for (double x : stepsMs) squares += (x - mean) * (x - mean);
    // Sample standard deviation, dividing by n - 1; the floor of 1 makes a single step give 0.
    // Steps of 10, 12 and 14 ms have mean 12 and squares summing to 8, so the result is sqrt(8 /
    // 2) = 2 ms.
    const double std = std::sqrt(squares / std::max(n - 1, 1.0));
    const auto [lo, hi] = std::minmax_element(stepsMs.begin(), stepsMs.end());
    out += "\n  STEP STATISTICS\n" + rule() + "\n";
    out += "  Steps: " + std::to_string(stepsMs.size()) + "\n";
    out += "  Average: " + formatDuration(mean / 1000) + "  Std: " + formatDuration(std / 1000) + "\n";
    out += "  Min: " + formatDuration(*lo / 1000) + "  Max: " + formatDuration(*hi / 1000) + "\n";
  }
  out += buildMemorySection(timeline, samples, summaries);
  out += buildGPUKernelSection();
  out += buildStallSection();
  out += "\n\u2570" + repeated("\u2500", 66) + "\u256F\n";
  return out;
}

// The caller passes the sample count so that the figure matches the samples the rest of the report
// is built from.
std::string ProfilingSession::environmentLines(size_t sampleCount) const {
  std::string out =
      "  Device: " + deviceArchitecture_ + "  RAM: " + std::to_string(systemRAMGB_) + "GB  Build: " + "Release";
  if (powerSource_) out += "  Power: " + *powerSource_;
  out += "\n";
  // A null sampler means sampling is off, and the backend may be asked for its name only inside
  // this branch.
  if (sampler_) {
    out += "  Sampler: " + std::to_string(config_.samplingIntervalMs) + " ms, " + rawValue(sampler_->gpuBackend()) +
           ", " + std::to_string(sampleCount) + " samples\n";
  } else {
    out += "  Sampler: off (phase GPU/CPU statistics unavailable)\n";
  }
  if (!powerManagementSettings_.empty()) {
    std::string pairs;
    for (const auto& [key, value] : powerManagementSettings_) pairs += (pairs.empty() ? "" : " ") + key + "=" + value;
    out += "  pmset: " + pairs + (config_.preventIdleSleep ? "  (idle sleep held off)\n" : "\n");
  }
  return out;
}

std::string ProfilingSession::buildMemorySection(const std::vector<MemoryTimelineEntry>& timeline,
                                                 const std::vector<MetricsSample>& samples,
                                                 const std::vector<PhaseSummary>& phases) const {
  // The timeline decides whether the section exists: without an entry, the system-wide peaks and
  // compressor warnings below are left out as well.
  if (timeline.empty()) return "";
  std::string out = "\n  MEMORY\n" + rule() + "\n";
  // Takes a pointer to member so that one lambda serves both memory fields. It dereferences the
  // maximum, which relies on the timeline being non-empty.
  const auto peakLine = [&](const char* label, double MemoryTimelineEntry::*field) {
    const auto peak = std::max_element(timeline.begin(), timeline.end(),
                                       [&](const auto& a, const auto& b) { return a.*field < b.*field; });
    // The first entry that holds the peak value.
    const auto first =
        std::find_if(timeline.begin(), timeline.end(), [&](const auto& e) { return e.*field == (*peak).*field; });
    out +=
        std::string(label) + format("%.1f", (*peak).*field) + " MB  at " + formatTimestamp(first->timestampUs) + "\n";
  };
  peakLine("  Peak MLX Active: ", &MemoryTimelineEntry::mlxActiveMB);
  peakLine("  Peak Process: ", &MemoryTimelineEntry::processFootprintMB);

  std::vector<SystemMemorySnapshot> snapshots;
  for (const auto& s : samples) {
    // Samples may lack a system snapshot; only those that carry one count towards the peaks.
    if (s.systemMemory) snapshots.push_back(*s.systemMemory);
  }
  if (!snapshots.empty()) {
    // Each field's peak is found on its own, so the printed figures can come from different
    // instants and need not add up. Starting from front() requires at least one snapshot.
    const auto peak = [&](int64_t SystemMemorySnapshot::*field) {
      int64_t best = snapshots.front().*field;
      for (const auto& s : snapshots) best = std::max(best, s.*field);
      return double(best) / 1048576.0;
    };
    const double occupied = peak(&SystemMemorySnapshot::compressorOccupiedBytes);
    const double stored = peak(&SystemMemorySnapshot::compressorStoredBytes);
    out += "\n  System-wide (peaks):\n";
    out += "    Anonymous:   " + format("%8.1f", peak(&SystemMemorySnapshot::anonymousBytes)) + " MB" +
           "    Wired: " + format("%8.1f", peak(&SystemMemorySnapshot::wiredBytes)) + " MB\n";
    out += "    File-backed: " + format("%8.1f", peak(&SystemMemorySnapshot::fileBackedBytes)) + " MB" +
           "    Speculative: " + format("%6.1f", peak(&SystemMemorySnapshot::speculativeBytes)) + " MB\n";
    out += "    Compressor:  " + format("%8.1f", occupied) + " MB occupied";
    // The ratio divides one peak by the other and is left out when nothing is occupied. Peaks of
    // 512 MB occupied and 1,536 MB stored print as 3.00x.
    if (occupied > 0) out += ", holding " + format("%.1f", stored) + " MB (" + format("%.2f", stored / occupied) + "x)";
    out += "\n";
    // Swap keeps its highest reading and the level its lowest, as less available memory is the
    // worse case. Either stays empty, and its line is omitted, if no snapshot reported it.
    std::optional<int64_t> swap, level;
    for (const auto& s : snapshots) {
      if (s.swapUsedBytes) swap = std::max(swap.value_or(*s.swapUsedBytes), *s.swapUsedBytes);
      if (s.memoryStatusLevel) level = std::min(level.value_or(*s.memoryStatusLevel), *s.memoryStatusLevel);
    }
    if (swap) out += "    Swap used:   " + format("%8.1f", double(*swap) / 1048576.0) + " MB\n";
    if (level) {
      // The comparison is strict: a lowest level of 19 gets the warning, 20 does not.
      out += "    Lowest kern.memorystatus_level: " + std::to_string(*level) +
             (*level < 20 ? "  \u26A0 jetsam territory\n" : "\n");
    }
  }

  std::string warnings;
  for (const auto& p : phases) {
    // Growth is in MB and must exceed 1024, so exactly 1 GB gives no warning; 1,536 MB is reported
    // as 1.5 GB.
    if (p.compressorGrowthMB && *p.compressorGrowthMB > 1024) {
      warnings += "  \u26A0 Compressor grew " + format("%.1f", *p.compressorGrowthMB / 1024) + " GB during \"" +
                  p.name + "\" - that phase includes compression stalls,\n    not just model work.\n";
    }
  }
  if (!warnings.empty()) out += "\n" + warnings;

  std::string boundaries;
  for (const auto& e : timeline) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. Entries
    // with other contexts count towards the peaks above but are not listed.
    if (e.context.rfind("begin:", 0) == 0 || e.context.rfind("end:", 0) == 0) {
      boundaries += "    " + padded(e.context, 35) + " MLX: " + format("%7.1f", e.mlxActiveMB) + " MB\n";
    }
  }
  if (!boundaries.empty()) out += "\n  Memory Timeline:\n" + boundaries;
  return out;
}

std::string ProfilingSession::buildStallSection() const {
  const auto gaps = getStalls();
  if (gaps.empty()) return "";
  std::string out = "\n  STALLS\n" + rule() + "\n";
  out += "  \u26A0 " + std::to_string(gaps.size()) + " gap(s) of " + format("%.0f", config_.stallThresholdSeconds) +
         "s or more with no sample.\n";
  out += "    The sampler runs at " + std::to_string(config_.samplingIntervalMs) + " ms and does not simply stop:\n";
  out += "    this is a system sleep, a suspended process, or severe starvation.\n";
  // Lists at most ten gaps in the order getStalls returned them, and the line after the loop
  // counts the rest: 13 gaps give ten lines and "... and 3 more".
  for (size_t i = 0; i < gaps.size() && i < 10; ++i) {
    out += "    at " + formatTimestamp(gaps[i].startUs) + " for " + format("%.1f", gaps[i].durationSeconds()) + "s\n";
  }
  if (gaps.size() > 10) out += "    ... and " + std::to_string(gaps.size() - 10) + " more\n";
  return out;
}

std::string ProfilingSession::buildGPUKernelSection() const {
  const auto summary = gpuKernelSummary();
  // Both a session without a kernel summary and a summary without intervals drop the section.
  if (!summary || summary->intervalCount < 1) return "";
  std::string out = "\n  GPU KERNELS (Metal System Trace)\n" + rule() + "\n";
  // The wording depends on how the trace was aligned with the session, because that limits how
  // finely its times can be compared with the phases.
  if (summary->alignment.kind == GPUKernelSummary::Alignment::Kind::traceStartDate) {
    out += "  Aligned on the trace start date - accurate to a few ms;\n";
    out += "  reliable for phases, not for individual kernels.\n";
  } else {
    out += "  Aligned on " + std::to_string(summary->alignment.matched) + " phase signpost(s) - exact.\n";
  }
  out += "  Intervals: " + std::to_string(summary->intervalCount) +
         "   Command buffers: " + std::to_string(summary->commandBufferCount) + "\n";
  out += "  Window: " + format("%.3f", double(summary->windowUs()) / 1'000'000) +
         "s   GPU busy: " + format("%.1f", summary->busyPercent()) + "% (union of intervals, not a sample average)\n";
  // A sum above the union shows that intervals overlap. Two 10 ms intervals sharing 4 ms sum to 20
  // ms but keep the GPU busy for 16 ms.
  if (summary->sumOfDurationsUs > summary->busyUs) {
    out += "  Durations sum to " + format("%.1f", summary->summedPercent()) +
           "% of the window: encoders overlap or nest,\n  so adding them up would overstate GPU busy-ness.\n";
  }
  if (!summary->byChannel.empty()) {
    out += "\n  By channel:\n";
    // Shows the first eight channels in the order the summary holds them; nothing is sorted here.
    for (size_t i = 0; i < summary->byChannel.size() && i < 8; ++i) {
      const auto& c = summary->byChannel[i];
      // The cast matters because a variadic call does not convert its arguments, and %6d requires
      // an int.
      out += "    " + padded(c.channel, 24) + " " + format("%6d", static_cast<int>(c.count)) + " intervals  " +
             format("%5.1f", summary->percentOfWindow(c.busyUs)) + "% of window\n";
    }
  }
  if (!summary->byFamily.empty()) {
    out += "\n  By encoder label:\n";
    for (size_t i = 0; i < summary->byFamily.size() && i < 10; ++i) {
      const auto& f = summary->byFamily[i];
      // The family total is in microseconds, so it is divided by a million for formatDuration,
      // which takes seconds.
      out += "    " + padded(f.family, 24) + " " + format("%6d", static_cast<int>(f.count)) + "  " +
             formatDuration(double(f.totalUs) / 1'000'000) + " total\n";
    }
    out += "\n  These are Metal encoders, not MLX kernels: `xctrace record\n";
    out += "  --template` cannot turn on Shader Timeline, so individual\n";
    out += "  kernels are unnamed. Use captureGPUTrace(phase:) for those.\n";
  }
  return out;
}

}  // namespace mlxprofiler
