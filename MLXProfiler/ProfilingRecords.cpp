/*
 * Keeps the tables behind the text forms of categories and phases, and converts events and memory
 * timeline entries to and from JSON. Both tables are indexed by the enumerators' ordinals, so
 * their order is part of the code's correctness. Writing and reading repeat the key names
 * separately, and a key changed on one side has to change on the other. Reading yields a whole
 * record or nothing: a missing required value or a refused optional one discards the record.
 */
#include "MLXProfiler/ProfilingRecords.h"

#include <array>

#include "MLXProfiler/RecordJson.h"

namespace mlxprofiler {

namespace {

using C = ProfilingCategory;

// In declaration order; the order is the category's ordinal.
constexpr std::array<ProfilingCategoryInfo, 36> categories{{
    {"model_load", 0, 1, "Model"},
    {"model_unload", 22, 1, "Model"},
    {"text_encoder_load", 1, 1, "Text Encoding"},
    {"text_encoding", 3, 1, "Text Encoding"},
    {"text_encoder_unload", 4, 1, "Text Encoding"},
    {"vlm_interpretation", 5, 1, "Text Encoding"},
    {"tokenization", 2, 1, "Text Encoding"},
    {"transformer_load", 6, 2, "Transformer"},
    {"denoising_loop", 8, 2, "Transformer"},
    {"denoising_step", 9, 2, "Transformer"},
    {"transformer_unload", 10, 2, "Transformer"},
    {"upscaler", 11, 3, "Upscaler"},
    {"vae_load", 12, 4, "VAE"},
    {"vae_decode", 13, 4, "VAE"},
    {"audio_load", 14, 5, "Audio"},
    {"audio_denoise", 15, 5, "Audio"},
    {"frame_conversion", 17, 6, "Post-processing"},
    {"video_write", 18, 6, "Post-processing"},
    {"mel_spectrogram", 14, 5, "Audio"},
    {"audio_feature_extract", 14, 5, "Audio"},
    {"semantic_code_gen", 8, 2, "Inference"},
    {"flow_matching", 9, 2, "Inference"},
    {"codec_decode", 16, 5, "Audio"},
    {"voice_embedding", 15, 5, "Audio"},
    {"audio_write", 18, 6, "Post-processing"},
    {"prefill", 7, 2, "Inference"},
    {"generation", 8, 2, "Inference"},
    {"generation_step", 9, 2, "Inference"},
    {"decoding", 10, 2, "Inference"},
    {"kv_cache", 10, 2, "Inference"},
    {"vision_encode", 5, 5, "Vision"},
    {"audio_encode", 14, 5, "Audio"},
    {"post_process", 19, 6, "Post-processing"},
    {"eval_sync", 20, 8, "eval() Syncs"},
    {"memory_op", 21, 7, "Memory"},
    {"custom", 23, 9, "Other"},
}};
// Relies on custom being the last enumerator: its ordinal 35 plus 1 equals the 36 rows. A category
// inserted before it without enlarging the table stops the build. The order of the rows is not
// checked, so a new row must go at the position of its enumerator.
static_assert(static_cast<size_t>(C::custom) + 1 == categories.size());

// Indexed by the phase's ordinal, so a new phase needs its text at the matching position. The
// letters are phase codes of the Chrome trace event format.
constexpr std::array<const char*, 6> phases{"B", "E", "X", "i", "C", "M"};

// The MB figures of the timeline count 1048576 bytes each, the same unit that MetricsSample uses.
constexpr double mebibyte = 1048576.0;

}  // namespace

// The reference points into a constant table and stays valid for the whole run. The index is not
// checked, so the value has to be a real enumerator.
const ProfilingCategoryInfo& info(ProfilingCategory category) { return categories[static_cast<size_t>(category)]; }

// The position of the matching row is itself the enumerator's value: "tokenization" is found at
// index 6 and becomes category 6. The comparison is exact, so different case or surrounding spaces
// give no result.
std::optional<ProfilingCategory> profilingCategory(const std::string& raw) {
  for (size_t i = 0; i < categories.size(); ++i) {
    if (raw == categories[i].rawValue) return static_cast<ProfilingCategory>(i);
  }
  return std::nullopt;
}

std::string rawValue(ProfilingPhase phase) { return phases[static_cast<size_t>(phase)]; }

// Exact match as well: "B" is found at index 0, while "b" gives no result.
std::optional<ProfilingPhase> profilingPhase(const std::string& raw) {
  for (size_t i = 0; i < phases.size(); ++i) {
    if (raw == phases[i]) return static_cast<ProfilingPhase>(i);
  }
  return std::nullopt;
}

// The lane comes from the category, not from the thread that calls. Memory and step fields keep
// their defaults for the caller to fill in.
ProfilingEvent ProfilingEvent::make(std::string name, ProfilingCategory category, ProfilingPhase phase,
                                    uint64_t timestampUs, std::optional<uint64_t> durationUs) {
  ProfilingEvent e;
  e.name = std::move(name);
  e.category = category;
  e.phase = phase;
  e.timestampUs = timestampUs;
  e.durationUs = durationUs;
  // The qualified name is needed because the member threadId hides the function of that name here.
  e.threadId = mlxprofiler::threadId(category);
  return e;
}

// Category and phase are written as text rather than ordinals, so records already written keep
// their meaning if the enumerators are reordered.
nlohmann::json ProfilingEvent::toJson() const {
  nlohmann::json o = {{"name", name},
                      {"category", rawValue(category)},
                      {"phase", rawValue(phase)},
                      {"timestampUs", timestampUs},
                      {"threadId", threadId}};
  // Fields that may be empty go through putOptional, while the keys in the literal above are
  // written for each event.
  json::putOptional(o, "durationUs", durationUs);
  json::putOptional(o, "mlxActiveBytes", mlxActiveBytes);
  json::putOptional(o, "mlxCacheBytes", mlxCacheBytes);
  json::putOptional(o, "mlxPeakBytes", mlxPeakBytes);
  json::putOptional(o, "processFootprintBytes", processFootprintBytes);
  json::putOptional(o, "stepIndex", stepIndex);
  json::putOptional(o, "totalSteps", totalSteps);
  return o;
}

std::optional<ProfilingEvent> ProfilingEvent::fromJson(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  ProfilingEvent e;
  const auto categoryText = json::required<std::string>(o, "category");
  const auto phaseText = json::required<std::string>(o, "phase");
  // The text is dereferenced only if it was read. A missing text and an unknown one both end as an
  // empty category, and the check below refuses either; the phase works the same way.
  const auto category = categoryText ? profilingCategory(*categoryText) : std::nullopt;
  const auto phase = phaseText ? profilingPhase(*phaseText) : std::nullopt;
  const auto name = json::required<std::string>(o, "name");
  const auto timestamp = json::required<uint64_t>(o, "timestampUs");
  // The lane is taken from the record, not derived again from the category, so an event keeps the
  // lane it was written with.
  const auto lane = json::required<int64_t>(o, "threadId");
  if (!category || !phase || !name || !timestamp || !lane) return std::nullopt;
  e.name = *name;
  e.category = *category;
  e.phase = *phase;
  e.timestampUs = *timestamp;
  e.threadId = *lane;
  // The chain stops at the first field that is refused. The event may be partly filled by then,
  // but it is local and is dropped by the return below.
  const bool ok =
      json::optional(o, "durationUs", e.durationUs) && json::optional(o, "mlxActiveBytes", e.mlxActiveBytes) &&
      json::optional(o, "mlxCacheBytes", e.mlxCacheBytes) && json::optional(o, "mlxPeakBytes", e.mlxPeakBytes) &&
      json::optional(o, "processFootprintBytes", e.processFootprintBytes) &&
      json::optional(o, "stepIndex", e.stepIndex) && json::optional(o, "totalSteps", e.totalSteps);
  if (!ok) return std::nullopt;
  return e;
}

// The plain figures arrive in MB already, while the snapshot supplies bytes that are converted
// here. Five doubles stand in a row, so the compiler cannot notice two of them being swapped by a
// caller.
MemoryTimelineEntry MemoryTimelineEntry::make(uint64_t timestampUs, std::string context, double mlxActiveMB,
                                              double mlxCacheMB, double mlxPeakMB, double processFootprintMB,
                                              double cpuTimeSeconds, int64_t gpuUtilization,
                                              const std::optional<SystemMemorySnapshot>& system) {
  MemoryTimelineEntry e;
  e.timestampUs = timestampUs;
  e.context = std::move(context);
  e.mlxActiveMB = mlxActiveMB;
  e.mlxCacheMB = mlxCacheMB;
  e.mlxPeakMB = mlxPeakMB;
  e.processFootprintMB = processFootprintMB;
  e.cpuTimeSeconds = cpuTimeSeconds;
  e.gpuUtilization = gpuUtilization;
  // Without a snapshot the system fields keep their defaults. With one, 3145728 bytes become 3.0
  // MB; the swap figure comes from the snapshot's own conversion, and the status level is copied
  // without scaling.
  if (system) {
    e.systemAnonymousMB = double(system->anonymousBytes) / mebibyte;
    e.systemCompressorOccupiedMB = double(system->compressorOccupiedBytes) / mebibyte;
    e.systemCompressorStoredMB = double(system->compressorStoredBytes) / mebibyte;
    e.systemWiredMB = double(system->wiredBytes) / mebibyte;
    e.systemFileBackedMB = double(system->fileBackedBytes) / mebibyte;
    e.systemSpeculativeMB = double(system->speculativeBytes) / mebibyte;
    e.systemSwapUsedMB = system->swapUsedMB();
    e.systemMemoryStatusLevel = system->memoryStatusLevel;
  }
  return e;
}

// The figures are written in MB, as they are held, so reading them back needs no conversion.
nlohmann::json MemoryTimelineEntry::toJson() const {
  nlohmann::json o = {{"timestampUs", timestampUs},       {"context", context},
                      {"mlxActiveMB", mlxActiveMB},       {"mlxCacheMB", mlxCacheMB},
                      {"mlxPeakMB", mlxPeakMB},           {"processFootprintMB", processFootprintMB},
                      {"cpuTimeSeconds", cpuTimeSeconds}, {"gpuUtilization", gpuUtilization}};
  json::putOptional(o, "systemAnonymousMB", systemAnonymousMB);
  json::putOptional(o, "systemCompressorOccupiedMB", systemCompressorOccupiedMB);
  json::putOptional(o, "systemCompressorStoredMB", systemCompressorStoredMB);
  json::putOptional(o, "systemWiredMB", systemWiredMB);
  json::putOptional(o, "systemFileBackedMB", systemFileBackedMB);
  json::putOptional(o, "systemSpeculativeMB", systemSpeculativeMB);
  json::putOptional(o, "systemSwapUsedMB", systemSwapUsedMB);
  json::putOptional(o, "systemMemoryStatusLevel", systemMemoryStatusLevel);
  return o;
}

std::optional<MemoryTimelineEntry> MemoryTimelineEntry::fromJson(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  const auto timestamp = json::required<uint64_t>(o, "timestampUs");
  const auto context = json::required<std::string>(o, "context");
  const auto active = json::required<double>(o, "mlxActiveMB");
  const auto cache = json::required<double>(o, "mlxCacheMB");
  const auto peak = json::required<double>(o, "mlxPeakMB");
  const auto footprint = json::required<double>(o, "processFootprintMB");
  const auto cpu = json::required<double>(o, "cpuTimeSeconds");
  const auto gpu = json::required<int64_t>(o, "gpuUtilization");
  // One missing value is enough to refuse the entry. This check also has to precede the call
  // below, which dereferences all eight.
  if (!timestamp || !context || !active || !cache || !peak || !footprint || !cpu || !gpu) return std::nullopt;
  // No snapshot is passed, because the record holds MB figures and not the byte counts that make
  // would convert. The system fields are read straight into the entry afterwards.
  auto e = make(*timestamp, *context, *active, *cache, *peak, *footprint, *cpu, *gpu, std::nullopt);
  const bool ok = json::optional(o, "systemAnonymousMB", e.systemAnonymousMB) &&
                  json::optional(o, "systemCompressorOccupiedMB", e.systemCompressorOccupiedMB) &&
                  json::optional(o, "systemCompressorStoredMB", e.systemCompressorStoredMB) &&
                  json::optional(o, "systemWiredMB", e.systemWiredMB) &&
                  json::optional(o, "systemFileBackedMB", e.systemFileBackedMB) &&
                  json::optional(o, "systemSpeculativeMB", e.systemSpeculativeMB) &&
                  json::optional(o, "systemSwapUsedMB", e.systemSwapUsedMB) &&
                  json::optional(o, "systemMemoryStatusLevel", e.systemMemoryStatusLevel);
  // An entry with a refused system field is dropped whole, even though its required values were
  // read.
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace mlxprofiler
