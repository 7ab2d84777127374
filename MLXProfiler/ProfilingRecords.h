#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "MLXProfiler/SystemMemorySnapshot.h"

namespace mlxprofiler {

// What a profiled phase is about; decides its place in reports and its lane in a trace.
enum class ProfilingCategory {
  modelLoad,
  modelUnload,
  textEncoderLoad,
  textEncoding,
  textEncoderUnload,
  vlmInterpretation,
  tokenization,
  transformerLoad,
  denoisingLoop,
  denoisingStep,
  transformerUnload,
  upscaler,
  vaeLoad,
  vaeDecode,
  audioLoad,
  audioDenoise,
  frameConversion,
  videoWrite,
  melSpectrogram,
  audioFeatureExtract,
  semanticCodeGen,
  flowMatching,
  codecDecode,
  voiceEmbedding,
  audioWrite,
  prefill,
  generation,
  generationStep,
  decoding,
  kvCache,
  visionEncode,
  audioEncode,
  postProcess,
  evalSync,
  memoryOp,
  custom,
};

struct ProfilingCategoryInfo {
  const char* rawValue;
  int sortOrder;     // report order, lower first
  int64_t threadId;  // trace lane
  const char* threadName;
};

const ProfilingCategoryInfo& info(ProfilingCategory category);
inline std::string rawValue(ProfilingCategory c) { return info(c).rawValue; }
inline int sortOrder(ProfilingCategory c) { return info(c).sortOrder; }
inline int64_t threadId(ProfilingCategory c) { return info(c).threadId; }
inline std::string threadName(ProfilingCategory c) { return info(c).threadName; }
// Exact, case-sensitive match of a raw value.
std::optional<ProfilingCategory> profilingCategory(const std::string& rawValue);

// The kind of a trace event, as its one-letter trace code.
enum class ProfilingPhase { begin, end, complete, instant, counter, metadata };

std::string rawValue(ProfilingPhase phase);
std::optional<ProfilingPhase> profilingPhase(const std::string& rawValue);

struct ProfilingEvent {
  std::string name;
  ProfilingCategory category = ProfilingCategory::custom;
  ProfilingPhase phase = ProfilingPhase::instant;
  uint64_t timestampUs = 0;  // since the session started
  std::optional<uint64_t> durationUs;
  int64_t threadId = 0;
  std::optional<int64_t> mlxActiveBytes;
  std::optional<int64_t> mlxCacheBytes;
  std::optional<int64_t> mlxPeakBytes;
  std::optional<int64_t> processFootprintBytes;
  std::optional<int64_t> stepIndex;
  std::optional<int64_t> totalSteps;

  // The lane is the category's.
  static ProfilingEvent make(std::string name, ProfilingCategory category, ProfilingPhase phase, uint64_t timestampUs,
                             std::optional<uint64_t> durationUs = std::nullopt);

  // Absent fields are left out of the object; reading requires the five plain fields.
  nlohmann::json toJson() const;
  static std::optional<ProfilingEvent> fromJson(const nlohmann::json& object);
  bool operator==(const ProfilingEvent&) const = default;
};

// One point of the memory timeline; memory in MiB.
struct MemoryTimelineEntry {
  uint64_t timestampUs = 0;
  std::string context;
  double mlxActiveMB = 0;
  double mlxCacheMB = 0;
  double mlxPeakMB = 0;
  double processFootprintMB = 0;
  double cpuTimeSeconds = 0;
  int64_t gpuUtilization = 0;
  std::optional<double> systemAnonymousMB;
  std::optional<double> systemCompressorOccupiedMB;
  std::optional<double> systemCompressorStoredMB;
  std::optional<double> systemWiredMB;
  std::optional<double> systemFileBackedMB;
  std::optional<double> systemSpeculativeMB;
  std::optional<double> systemSwapUsedMB;
  std::optional<int64_t> systemMemoryStatusLevel;

  // The system fields come from the snapshot when one is given (its free and swap-total
  // figures are not kept).
  static MemoryTimelineEntry make(uint64_t timestampUs, std::string context, double mlxActiveMB, double mlxCacheMB,
                                  double mlxPeakMB, double processFootprintMB, double cpuTimeSeconds,
                                  int64_t gpuUtilization, const std::optional<SystemMemorySnapshot>& system);

  nlohmann::json toJson() const;
  static std::optional<MemoryTimelineEntry> fromJson(const nlohmann::json& object);
  bool operator==(const MemoryTimelineEntry&) const = default;
};

}  // namespace mlxprofiler
