#pragma once

#include <string>

#include "Tensor/Array.h"

namespace fluxtext {

// The vision-language diagnostics: lines on standard output, flushed at once, printed only while
// VLM_DEBUG is in the environment (the Mistral model's also while the profiler is enabled).
struct VLMDebug {
  // VLM_DEBUG present, read once per process (the encoders' and the projector's switch).
  static bool environment();
  // VLM_DEBUG present now, or the profiler enabled (the Mistral model's switch).
  static bool active();
  static void line(const std::string& text);

  // "[1, 74, 110, 1024]"
  static std::string shape(const tensor::Array& a);
  // Population statistics over all elements, in float32.
  static float mean(const tensor::Array& a);
  static float std(const tensor::Array& a);
  static float min(const tensor::Array& a);
  static float max(const tensor::Array& a);
  static float maxAbs(const tensor::Array& a);
  // "[VLM-MEM] label: MLX=…MB, Process=…MB" style memory figures: the prefix, label and both counters.
  static void memory(const std::string& prefix, const std::string& label);
};

}  // namespace fluxtext
