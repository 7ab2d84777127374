#pragma once
// The log-mel front end of the Parakeet encoder: pre-emphasis, a centred 512-point STFT with a
// symmetric Hann window, the power spectrum, a Slaney mel filterbank, a guarded natural log and
// per-feature normalisation over frame chunks. Output: [1, mel bins, frames] float16.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "AudioCommon/CoreML/MLMultiArray.h"
#include "AudioCommon/RealFFT.h"
#include "ParakeetASR/ParakeetConfig.h"

namespace parakeet {

class MelPreprocessor {
 public:
  // Only the log guard differs: fine 2^-26, coarse 2^-24.
  enum class Calibration { fine, coarse };

  static constexpr int64_t paddedFFT = 512;
  static constexpr int64_t nBins = 257;
  static constexpr int64_t centrePad = 256;
  static constexpr int64_t windowOffset = 56;

  // Throws ParakeetConfigError for sizes the fixed 512-point frame cannot hold (a window longer
  // than 456 samples, a hop or band count below 1).
  MelPreprocessor(const ParakeetConfig& config, Calibration calibration);

  struct Features {
    std::shared_ptr<audio::ml::MLMultiArray> mel;  // [1, numMelBins, frames]
    int64_t melLength = 0;                         // valid frames: frames - 1
  };
  // Throws AudioModelError: inferenceFailed ("mel extraction", "Audio is empty") for no samples,
  // invalidConfiguration for a normalisation window below one frame.
  Features extract(const std::vector<float>& samples, std::optional<int64_t> normalizationWindowLength = {}) const;

  // Frames start … start + length − 1 of every row of a [1, M, T] float16 array; the array itself
  // when that is all of it.
  static std::shared_ptr<audio::ml::MLMultiArray> slice(const std::shared_ptr<audio::ml::MLMultiArray>& mel,
                                                        int64_t start, int64_t length);

  // Slaney-scale, Slaney-normalised weights, row-major [nMels, nBins].
  static std::vector<float> buildMelFilterbank(int64_t nMels, int64_t nBins, int64_t sampleRate, int64_t paddedFFT);

  const ParakeetConfig& config() const { return config_; }
  float logGuard() const { return logGuard_; }
  const std::vector<float>& hannWindow() const { return hannWindow_; }
  const std::vector<float>& melFilterbank() const { return melFilterbank_; }

 private:
  ParakeetConfig config_;
  float logGuard_;
  std::shared_ptr<const audio::RealFFT> fft_;
  std::vector<float> hannWindow_;
  std::vector<float> melFilterbank_;
  // Non-zero bin span [first, last) of each band, so the product skips the zeros.
  std::vector<std::pair<int64_t, int64_t>> bandSpans_;
};

}  // namespace parakeet
