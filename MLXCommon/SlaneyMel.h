#pragma once
// Mel spectrogram on the Slaney scale with Slaney area normalisation, every parameter configurable.

#include <cstdint>
#include <vector>

#include "Tensor/Array.h"

namespace mlxcommon {

struct SlaneyMelConfig {
  SlaneyMelConfig(int64_t sampleRate, int64_t nFft, int64_t hop, int64_t win, int64_t nMels, float fmin, float fmax,
                  float power, bool logMel, float logFloor, bool centerPad, bool periodicHann)
      : sampleRate(sampleRate),
        nFft(nFft),
        hop(hop),
        win(win),
        nMels(nMels),
        fmin(fmin),
        fmax(fmax),
        power(power),
        logMel(logMel),
        logFloor(logFloor),
        centerPad(centerPad),
        periodicHann(periodicHann) {}
  int64_t sampleRate, nFft, hop, win, nMels;
  float fmin, fmax, power;
  bool logMel;
  float logFloor;
  bool centerPad, periodicHann;
};

struct SlaneyMel {
  // [frames, nMels] float32. Throws std::invalid_argument when the signal is too short for the
  // padding or one frame, or hop < 1, or win > nFft.
  static tensor::Array melSpec(const std::vector<float>& samples, const SlaneyMelConfig& config);
  static tensor::Array melSpecMLX(const std::vector<float>& samples, const SlaneyMelConfig& config) {
    return melSpec(samples, config);
  }
  // The filterbank [nMels, nFft/2 + 1].
  static std::vector<float> filterbank(const SlaneyMelConfig& config);
};

}  // namespace mlxcommon
