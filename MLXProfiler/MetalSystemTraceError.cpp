/*
 * Supplies the fixed text of each error kind, which the public constructor passes to
 * std::runtime_error.
 */
#include "MLXProfiler/MetalSystemTraceError.h"

namespace mlxprofiler {

std::string MetalSystemTraceError::description(Kind kind) {
  switch (kind) {
    case Kind::noGPUIntervals:
      return "The trace has no metal-gpu-intervals rows for this process. Either no Metal work ran inside the "
             "recording window, or the recording did not attach in time \u2014 call waitUntilRecording() before "
             "starting the work.";
    case Kind::cannotAlign:
      return "Could not align the trace clock to the session clock: no matching profiler signposts in the trace, and "
             "no usable start date in its table of contents.";
    case Kind::malformedXML:
      return "Could not parse xctrace export";
  }
  // Reached only with a value outside the enumeration, since each case above returns.
  return "";
}

}  // namespace mlxprofiler
