#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MLXProfiler/ProfilingSession.h"

namespace mlxprofiler {

// Profiling sessions as a Trace Event Format document (the JSON object form, keys sorted) that
// a trace viewer opens. Writing it to a file is the caller's business.
struct ChromeTraceExporter {
  // Phases, steps, memory and utilisation counters, GPU intervals, stalls, training counters
  // and the session's description.
  static std::string exportSession(const ProfilingSession& session);
  // Several labelled sessions side by side, one trace process each, with fewer tracks.
  static std::string exportComparison(
      const std::vector<std::pair<std::string, std::shared_ptr<ProfilingSession>>>& sessions);
};

}  // namespace mlxprofiler
