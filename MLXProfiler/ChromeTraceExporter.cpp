/*
 * Writes recorded sessions as Chrome trace JSON, where "pid" and "tid" serve as display groups and
 * rows rather than real processes. exportSession lays one session out in full under pid 1: events,
 * memory, load, GPU kernels, stalls, training counters and a closing info event. exportComparison
 * gives each session a pid of its own and keeps just events and a short memory counter. Both
 * collect events in one JSON array and pass it to serialise as the last step.
 */
#include "MLXProfiler/ChromeTraceExporter.h"

#include <cmath>

#include "MLXProfiler/ReportFormatting.h"

namespace mlxprofiler {

using nlohmann::json;

namespace {

constexpr double mebibyte = 1048576.0;

// Half away from zero, to `places` decimals.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }
// Scales, rounds and scales back: 12.34 becomes 123.4, then 123, then 12.3.
double oneDecimal(double value) { return rounded(value, 10); }

// Phase "M" marks metadata: it labels a row and has no timestamp.
json threadName(int pid, int tid, const char* name) {
  return {{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", {{"name", name}}}};
}

json processName(int pid, const std::string& name) {
  return {{"name", "process_name"}, {"ph", "M"}, {"pid", pid}, {"tid", 0}, {"args", {{"name", name}}}};
}

json sessionEvent(const ProfilingEvent& e, int pid, bool withArgs) {
  json o = {
      {"name", e.name},   {"cat", rawValue(e.category)}, {"ph", rawValue(e.phase)}, {"ts", e.timestampUs}, {"pid", pid},
      {"tid", e.threadId}};
  // A duration belongs to complete events; begin and end events get theirs from being paired by
  // the viewer.
  if (e.phase == ProfilingPhase::complete && e.durationUs) o["dur"] = *e.durationUs;
  // Scope "g" makes an instant event global, drawn across the whole trace rather than on one row.
  if (e.phase == ProfilingPhase::instant) o["s"] = "g";
  if (!withArgs) return o;
  json args = json::object();
  const auto megabytes = [&](const char* key, const std::optional<int64_t>& bytes) {
    // Absent readings add no key, so a missing measurement is not mistaken for zero. The value is
    // stored as formatted text, unlike the counters, which need JSON numbers to be plotted.
    if (bytes) args[key] = report::format("%.1f", double(*bytes) / mebibyte);
  };
  megabytes("mlx_active_mb", e.mlxActiveBytes);
  megabytes("mlx_cache_mb", e.mlxCacheBytes);
  megabytes("mlx_peak_mb", e.mlxPeakBytes);
  megabytes("process_mb", e.processFootprintBytes);
  if (e.stepIndex) args["step"] = *e.stepIndex;
  if (e.totalSteps) args["total_steps"] = *e.totalSteps;
  if (!args.empty()) o["args"] = args;
  return o;
}

// The pid is fixed at 1 for the single-session export; exportComparison overwrites it afterwards.
json counter(const char* name, const char* category, uint64_t ts, int tid, json args) {
  return {{"name", name}, {"cat", category},        {"ph", "C"}, {"ts", ts}, {"pid", 1},
          {"tid", tid},   {"args", std::move(args)}};
}

std::string serialise(json events) {
  try {
    // dump throws on strings that are not valid UTF-8, such as a bad event name. The fallback is
    // still a well-formed trace, but an empty one: a single bad string loses all events.
    return json{{"traceEvents", std::move(events)}}.dump(2);
  } catch (const json::exception&) {
    return "{ \"traceEvents\": [] }";
  }
}

}  // namespace

std::string ChromeTraceExporter::exportSession(const ProfilingSession& session) {
  json events = json::array();
  const auto model = session.metadata.find("model");
  events.push_back(processName(1, model != session.metadata.end() ? model->second : "MLX Pipeline"));
  // Rows named in every export, even if they stay empty. Rows 9 and 11 are named further down,
  // when there is data for them.
  const std::pair<int, const char*> tracks[] = {{1, "Text Encoding"}, {2, "Transformer"},  {3, "Upscaler"},
                                                {4, "VAE"},           {5, "Audio"},        {6, "Post-processing"},
                                                {7, "Memory"},        {8, "eval() Syncs"}, {10, "System Memory"}};
  for (const auto& [tid, name] : tracks) events.push_back(threadName(1, tid, name));
  for (const auto& e : session.getEvents()) events.push_back(sessionEvent(e, 1, true));

  const auto timeline = session.getMemoryTimeline();
  for (const auto& entry : timeline) {
    events.push_back(counter("Memory", "memory", entry.timestampUs, 7,
                             {{"MLX Active (MB)", oneDecimal(entry.mlxActiveMB)},
                              {"MLX Cache (MB)", oneDecimal(entry.mlxCacheMB)},
                              {"Process (MB)", oneDecimal(entry.processFootprintMB)}}));
    // The anonymous figure decides whether the system counter is written at all; the other figures
    // are optional one by one.
    if (!entry.systemAnonymousMB) continue;
    json args = json::object();
    const auto put = [&](const char* key, const std::optional<double>& mb) {
      if (mb) args[key] = oneDecimal(*mb);
    };
    put("Anonymous (MB)", entry.systemAnonymousMB);
    put("Compressor occupied (MB)", entry.systemCompressorOccupiedMB);
    put("Compressor stored (MB)", entry.systemCompressorStoredMB);
    put("Wired (MB)", entry.systemWiredMB);
    put("File-backed (MB)", entry.systemFileBackedMB);
    put("Speculative (MB)", entry.systemSpeculativeMB);
    put("Swap used (MB)", entry.systemSwapUsedMB);
    if (entry.systemMemoryStatusLevel) args["memorystatus_level"] = *entry.systemMemoryStatusLevel;
    events.push_back(counter("System Memory", "memory", entry.timestampUs, 10, std::move(args)));
  }

  // CPU load against the latest entry at least 100 ms older (the reference only moves forward).
  size_t reference = 0;
  // Starts at 1 because load is a difference between two entries, so the first entry yields no
  // point.
  for (size_t j = 1; j < timeline.size(); ++j) {
    while (reference + 1 < j && timeline[j].timestampUs - timeline[reference + 1].timestampUs >= 100'000) ++reference;
    // For entries at 0, 50, 100 and 150 ms, the last is compared with the one at 50 ms, so dt =
    // 0.1 s; 0.2 s of CPU time in that span gives 200 %. Early entries have nothing 100 ms older
    // and fall back to the first one.
    const double dt = double(timeline[j].timestampUs - timeline[reference].timestampUs) / 1'000'000;
    double cpu = 0;
    // Load adds up over threads, so it can pass 100 and is capped at 800. Two entries with the
    // same timestamp report 0 instead of dividing by zero.
    if (dt > 0) cpu = std::min((timeline[j].cpuTimeSeconds - timeline[reference].cpuTimeSeconds) / dt * 100, 800.0);
    events.push_back(counter("Utilization", "utilization", timeline[j].timestampUs, 8,
                             {{"GPU (%)", timeline[j].gpuUtilization}, {"CPU (%, all threads)", oneDecimal(cpu)}}));
  }

  const auto intervals = session.mergedGPUKernelIntervals();
  if (!intervals.empty()) events.push_back(threadName(1, 11, "GPU Kernels"));
  for (const auto& interval : intervals) {
    // The event is named by family, so the full label and channel are kept in the arguments, where
    // they can still be inspected.
    json args = {{"label", interval.label}, {"channel", interval.channel}};
    if (interval.commandBufferId) args["command_buffer"] = *interval.commandBufferId;
    events.push_back({{"name", interval.family()},
                      {"cat", "gpu_kernel"},
                      {"ph", "X"},
                      {"ts", interval.startUs},
                      {"dur", interval.durationUs},
                      {"pid", 1},
                      {"tid", 11},
                      {"args", std::move(args)}});
  }

  // Each gap becomes a block on row 12; its name shows seconds, while "ts" and "dur" stay in
  // microseconds like the rest of the trace.
  for (const auto& gap : session.getStalls()) {
    events.push_back({{"name", "STALL " + report::format("%.1f", gap.durationSeconds()) + "s (no samples)"},
                      {"cat", "stall"},
                      {"ph", "X"},
                      {"ts", gap.startUs},
                      {"dur", gap.endUs - gap.startUs},
                      {"pid", 1},
                      {"tid", 12},
                      {"args", {{"hint", "system sleep, suspended process, or severe starvation"}}}});
  }

  const auto counters = session.getCounterValues();
  for (const auto& value : counters) {
    json args = json::object();
    // A value without a JSON number (not finite) is left out; the rest of the counter stays.
    for (const auto& [key, v] : value.values) {
      // Rounds to four decimals unless the scaling itself overflows: 1e306 times 10000 is
      // infinite, so such a value is written unrounded.
      if (std::isfinite(v)) args[key] = std::isfinite(v * 10000) ? rounded(v, 10000) : v;
    }
    json event = counter(value.name.c_str(), "training", value.timestampUs, 9, std::move(args));
    events.push_back(std::move(event));
  }
  if (!counters.empty()) events.push_back(threadName(1, 9, "Training Metrics"));

  json info = json::object();
  // The session's metadata goes in first, so an entry named "device" or "ram_gb" is replaced by
  // the value set below.
  for (const auto& [key, value] : session.metadata) info[key] = value;
  info["device"] = session.deviceArchitecture();
  info["ram_gb"] = std::to_string(session.systemRAMGB());
  info["session_id"] = session.sessionId();
  info["build_configuration"] = "Release";
  if (session.powerSource()) info["power_source"] = *session.powerSource();
  // The prefix keeps these settings apart from the other keys.
  for (const auto& [key, value] : session.powerManagementSettings()) info["pmset_" + key] = value;
  // The sampling interval is recorded just when a GPU backend was active.
  if (const auto backend = session.activeGPUBackend()) {
    info["gpu_backend"] = rawValue(*backend);
    info["sampling_interval_ms"] = std::to_string(session.config().samplingIntervalMs);
  }
  info["idle_sleep_prevented"] = session.config().preventIdleSleep ? "true" : "false";
  events.push_back({{"name", "Session Info"},
                    {"cat", "metadata"},
                    {"ph", "i"},
                    {"ts", 0},
                    {"pid", 1},
                    {"tid", 0},
                    {"s", "g"},
                    {"args", std::move(info)}});
  return serialise(std::move(events));
}

std::string ChromeTraceExporter::exportComparison(
    const std::vector<std::pair<std::string, std::shared_ptr<ProfilingSession>>>& sessions) {
  json events = json::array();
  for (size_t i = 0; i < sessions.size(); ++i) {
    // Pids start at 1 and follow the input order, so the sessions appear as separate groups in one
    // trace.
    const int pid = int(i) + 1;
    const auto& [label, session] = sessions[i];
    events.push_back(processName(pid, label));
    const std::pair<int, const char*> tracks[] = {{1, "Text Encoding"}, {2, "Transformer"}, {3, "Upscaler"},
                                                  {4, "VAE"},           {5, "Audio"},       {7, "Memory"}};
    for (const auto& [tid, name] : tracks) events.push_back(threadName(pid, tid, name));
    // A null session still keeps its label and named rows, and the following sessions keep their
    // pids.
    if (!session) continue;
    // Arguments are left out here, so per-event memory and step numbers appear in the
    // single-session export alone.
    for (const auto& e : session->getEvents()) events.push_back(sessionEvent(e, pid, false));
    for (const auto& entry : session->getMemoryTimeline()) {
      json c = counter(
          "Memory", "memory", entry.timestampUs, 7,
          {{"MLX Active (MB)", oneDecimal(entry.mlxActiveMB)}, {"Process (MB)", oneDecimal(entry.processFootprintMB)}});
      c["pid"] = pid;
      events.push_back(std::move(c));
    }
  }
  return serialise(std::move(events));
}

}  // namespace mlxprofiler
