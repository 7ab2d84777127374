#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MLXProfiler/MetalSystemTraceError.h"
#include "MLXProfiler/XCTraceExport.h"

namespace mlxprofiler {

// One span of GPU work read from a recorded system trace.
struct GPUKernelInterval {
  uint64_t startUs = 0;  // on the session clock once merged; 0 as read
  uint64_t durationUs = 0;
  std::string label;
  std::string channel = "unknown";
  std::optional<std::string> commandBufferId;

  uint64_t endUs() const { return startUs + durationUs; }
  std::string family() const;
  bool operator==(const GPUKernelInterval&) const = default;
};

// The GPU work of a merged trace, condensed.
struct GPUKernelSummary {
  struct Alignment {
    enum class Kind { signposts, traceStartDate };
    Kind kind = Kind::traceStartDate;
    int64_t matched = 0;  // signpost pairings
    bool operator==(const Alignment&) const = default;
  };
  struct Channel {
    std::string channel;
    int64_t count = 0;
    uint64_t busyUs = 0;
    bool operator==(const Channel&) const = default;
  };
  struct Family {
    std::string family;
    int64_t count = 0;
    uint64_t totalUs = 0;
    bool operator==(const Family&) const = default;
  };

  int64_t intervalCount = 0;
  int64_t commandBufferCount = 0;
  uint64_t windowStartUs = 0;
  uint64_t windowEndUs = 0;
  uint64_t busyUs = 0;
  uint64_t sumOfDurationsUs = 0;
  Alignment alignment;
  std::vector<Channel> byChannel;  // largest busy time first
  std::vector<Family> byFamily;    // largest total first

  uint64_t windowUs() const { return windowEndUs >= windowStartUs ? windowEndUs - windowStartUs : 0; }
  double busyPercent() const { return percentOfWindow(busyUs); }
  double summedPercent() const { return percentOfWindow(sumOfDurationsUs); }
  double percentOfWindow(uint64_t us) const {
    return windowEndUs > windowStartUs ? double(us) / double(windowEndUs - windowStartUs) * 100 : 0;
  }
};

// Reading the GPU work of a system trace from its exported tables. Recording a trace needs the
// platform's trace tool, which this system does not have; the readers work on exported data.
struct MetalSystemTrace {
  // The process's rows of "metal-gpu-intervals" tables: (start on the trace clock in ns, interval).
  static std::vector<std::pair<int64_t, GPUKernelInterval>> rawGPUIntervals(const std::vector<XCTraceTable>& tables,
                                                                            int32_t pid);
  // Rows of "metal-application-command-buffer-submissions" tables that belong to the process.
  static int64_t commandBufferCount(const std::vector<XCTraceTable>& tables, int32_t pid);
  // The "<start-date>" of a table-of-contents document, as seconds since the Unix epoch.
  static std::optional<double> traceStartDate(const std::string& tocDocument);
  // Length of the union of the intervals.
  static uint64_t unionDuration(std::vector<GPUKernelInterval> intervals);
  // The readable core of an encoder label: "Pass: Blur 3x3 (2)" gives "Blur 3x3".
  static std::string family(const std::string& label);
  // Whether a row's "process" value holds this pid.
  static bool belongsTo(const XCTraceTable& table, const XCTraceRow& row, int32_t pid);
};

}  // namespace mlxprofiler
