/*
 * Pairs begin and end events into completed phases, gives each one CPU, GPU and memory figures
 * from the samples, and derives a category from a phase name. Samples are first split into one
 * time series per quantity, then the events are walked once in their given order. Summaries
 * therefore come out in the order the phases ended, with a nested phase before the one around it.
 * CPU load and compressor growth are interpolated at the phase's edges, while the peaks use only
 * samples taken inside it.
 */
#include <algorithm>
#include <map>

#include "MLXProfiler/ProfilingSession.h"
#include "Platform/Text/UnicodeScalars.h"

namespace mlxprofiler {

namespace {

using Series = std::vector<TimedValue>;

// Linear interpolation within the series, its end values outside it. A series whose times go
// backwards somewhere (the wall clock set back) still gives a value from inside the series.
std::optional<double> interpolate(const Series& series, uint64_t t) {
  if (series.empty()) return std::nullopt;
  if (series.front().timestampUs >= t) return series.front().value;
  if (t >= series.back().timestampUs) return series.back().value;
  size_t lo = 0, hi = series.size() - 1;
  // Keeps series[lo] at or before t and series[hi] after it, so the search ends on two neighbours
  // with t between them.
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (t < series[mid].timestampUs) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  const auto& a = series[lo];
  const auto& b = series[hi];
  if (a.timestampUs >= b.timestampUs || t < a.timestampUs || t > b.timestampUs) return a.value;
  // With 10 at time 1000 and 20 at time 3000, time 1500 gives 10 + 10 * 500 / 2000 = 12.5.
  return a.value + (b.value - a.value) * double(t - a.timestampUs) / double(b.timestampUs - a.timestampUs);
}

// The series holds CPU seconds used so far, so the difference between the edges is the time spent
// in the window. Going from 1.0 to 2.5 over one second gives 150 percent. An empty window has no
// result, which also avoids dividing by zero.
std::optional<double> cpuPercent(const Series& series, uint64_t startUs, uint64_t endUs) {
  if (startUs >= endUs) return std::nullopt;
  const auto a = interpolate(series, startUs);
  const auto b = interpolate(series, endUs);
  if (!a || !b) return std::nullopt;
  const double seconds = double(endUs - startUs) / 1'000'000;
  return (*b - *a) / seconds * 100;
}

}  // namespace

std::vector<PhaseSummary> ProfilingSession::phaseSummaries() const {
  const auto events = getEvents();
  const auto samples = getSamples();
  // Without a sampler the GPU readings are treated as points in time.
  const SampleCoverage coverage = sampler_ ? sampler_->gpuCoverage() : SampleCoverage::midpoint;

  Series gpuSeries, cpuSeries, compressorSeries;
  for (const auto& s : samples) {
    gpuSeries.push_back({s.timestampUs, double(s.gpuUtilization)});
    cpuSeries.push_back({s.timestampUs, s.cpuTimeSeconds});
    // Only some samples carry system memory, so this series is sparser than the others;
    // interpolation bridges the distance.
    if (s.systemMemory) compressorSeries.push_back({s.timestampUs, s.systemMemory->compressorOccupiedMB()});
  }

  // One stack of open begins per name, so phases of the same name can nest. Begins at 0 and 10
  // followed by ends at 20 and 30 give 10-20 first and then 0-30.
  std::map<std::string, std::vector<std::pair<uint64_t, ProfilingCategory>>> open;
  std::vector<PhaseSummary> summaries;
  for (const auto& e : events) {
    if (e.phase == ProfilingPhase::begin) {
      open[e.name].emplace_back(e.timestampUs, e.category);
      continue;
    }
    if (e.phase != ProfilingPhase::end) continue;
    const auto it = open.find(e.name);
    // An end without an open begin is skipped. A begin that is never ended stays on its stack and
    // gives no summary.
    if (it == open.end() || it->second.empty()) continue;
    // Copied rather than referenced, because the next statement removes the element. The category
    // comes from the begin event; that of the end event is not used.
    const auto [start, category] = it->second.back();
    it->second.pop_back();
    // An end stamped before its begin gives a phase of length 0 instead of a wrapped unsigned
    // difference.
    const uint64_t end = std::max(e.timestampUs, start);

    PhaseSummary p;
    p.name = e.name;
    p.category = category;
    p.startUs = start;
    p.endUs = end;
    p.durationMs = double(end - start) / 1000;
    p.cpuPercent = cpuPercent(cpuSeries, start, end);
    p.gpu = TimeWeightedStatistics::aggregate(gpuSeries, start, end, coverage);
    const auto compressorStart = interpolate(compressorSeries, start);
    const auto compressorEnd = interpolate(compressorSeries, end);
    if (compressorStart && compressorEnd) p.compressorGrowthMB = *compressorEnd - *compressorStart;
    // Both edges are inclusive. The first sample inside seeds each peak, and a phase too short to
    // contain a sample leaves the peaks empty though its interpolated figures may exist.
    for (const auto& s : samples) {
      if (s.timestampUs < start || s.timestampUs > end) continue;
      p.peakMLXActiveMB = std::max(p.peakMLXActiveMB.value_or(s.mlxActiveMB()), s.mlxActiveMB());
      p.peakProcessMB = std::max(p.peakProcessMB.value_or(s.processFootprintMB()), s.processFootprintMB());
    }
    summaries.push_back(std::move(p));
  }
  return summaries;
}

ProfilingCategory ProfilingSession::inferCategory(const std::string& name) {
  using C = ProfilingCategory;
  // The first matching rule wins, so a longer text has to precede any shorter one it contains:
  // "unload text" stands before "load text", "audio denois" before "denois" and "vae decode"
  // before "decod". The texts must be lower case, because the name is lowercased before the
  // search, and they may match anywhere in it.
  static const std::pair<const char*, C> rules[] = {
      {"unload text", C::textEncoderUnload},
      {"unload gemma", C::textEncoderUnload},
      {"unload transformer", C::transformerUnload},
      {"load text", C::textEncoderLoad},
      {"load gemma", C::textEncoderLoad},
      {"vlm", C::vlmInterpretation},
      {"prompt enhancement", C::vlmInterpretation},
      {"tokeniz", C::tokenization},
      {"text encod", C::textEncoding},
      {"load transformer", C::transformerLoad},
      {"load vae", C::vaeLoad},
      {"load audio", C::audioLoad},
      {"audio model", C::audioLoad},
      {"audio denois", C::audioDenoise},
      {"mel", C::melSpectrogram},
      {"spectrogram", C::melSpectrogram},
      {"audio feature", C::audioFeatureExtract},
      {"feature extract", C::audioFeatureExtract},
      {"semantic code", C::semanticCodeGen},
      {"semantic gen", C::semanticCodeGen},
      {"flow match", C::flowMatching},
      {"codec", C::codecDecode},
      {"waveform decode", C::codecDecode},
      {"voice embed", C::voiceEmbedding},
      {"audio write", C::audioWrite},
      {"wav write", C::audioWrite},
      {"upscal", C::upscaler},
      {"denois", C::denoisingLoop},
      {"vae decode", C::vaeDecode},
      {"vae forward", C::vaeDecode},
      {"frame conver", C::frameConversion},
      {"video write", C::videoWrite},
      {"prefill", C::prefill},
      {"decod", C::decoding},
      {"generat", C::generation},
      {"vision", C::visionEncode},
      {"audio encod", C::audioEncode},
      {"post", C::postProcess},
      {"export", C::postProcess},
  };
  const std::string lower = platform::text::lowercased(name);
  for (const auto& [text, category] : rules) {
    if (lower.find(text) != std::string::npos) return category;
  }
  return C::custom;
}

}  // namespace mlxprofiler
