/*
 * Formats array statistics and memory counters as text and hands finished lines to the platform's
 * diagnostic writer. Neither line nor memory tests a switch, so callers ask environment or active
 * first, which also spares them the statistics, each a reduction over a whole array.
 */
#include "FluxTextEncoders/VLM/VLMDebug.h"

#include <cstdio>
#include <cstdlib>

#include "MLXProfiler/MLXProfiler.h"
#include "MLXProfiler/SystemMetrics.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

namespace {

Array f32(const Array& a) { return tensor::astype(a, tensor::float32); }

}  // namespace

bool VLMDebug::environment() {
  // Set on the first call, so later changes to the environment go unseen. Presence alone counts:
  // VLM_DEBUG=0 also switches it on.
  static const bool on = std::getenv("VLM_DEBUG") != nullptr;
  return on;
}

bool VLMDebug::active() {
  return mlxprofiler::MLXProfiler::shared().isEnabled() || std::getenv("VLM_DEBUG") != nullptr;
}

void VLMDebug::line(const std::string& text) { platform::logging::outputDiagnostic(text + "\n"); }

std::string VLMDebug::shape(const Array& a) {
  std::string s = "[";
  for (int i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + "]";
}

float VLMDebug::mean(const Array& a) { return tensor::mean(f32(a)).item<float>(); }
float VLMDebug::std(const Array& a) {
  const Array x = f32(a);
  // Divides by the element count: the values 1 and 3 have mean 2, squared deviations 1 and 1, and
  // give 1.
  return tensor::sqrt(tensor::mean(tensor::square(x - tensor::mean(x)))).item<float>();
}
float VLMDebug::min(const Array& a) { return tensor::min(f32(a)).item<float>(); }
float VLMDebug::max(const Array& a) { return tensor::max(f32(a)).item<float>(); }
float VLMDebug::maxAbs(const Array& a) { return tensor::max(tensor::abs(f32(a))).item<float>(); }

void VLMDebug::memory(const std::string& prefix, const std::string& label) {
  char text[160];
  // Just the two figures pass through the fixed buffer; prefix and label may have any length.
  std::snprintf(text, sizeof text, ": MLX=%.1fMB, Process=%.1fMB", double(tensor::memory::activeMemory()) / 1048576.0,
                double(mlxprofiler::SystemMetrics::processFootprint()) / 1048576.0);
  line(prefix + label + text);
}

}  // namespace fluxtext
