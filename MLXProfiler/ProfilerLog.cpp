/*
 * Defines the profiler's environment logger, which writes to the shared channel.
 */
#include "MLXProfiler/ProfilerLog.h"

namespace mlxprofiler {

const platform::logging::Logger ProfilerLog::environment{ProfilerLog::channel, "MLXProfiler", "environment"};

}  // namespace mlxprofiler
