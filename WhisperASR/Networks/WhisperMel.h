#pragma once
// The log-mel front end of Whisper as a network: a 30-s window of 16 kHz samples, a centred
// 400-point STFT (reflected edges, periodic Hann window, hop 160) whose last frame is dropped,
// power through the mel filters, log10 clamped at 1e-10 and to 8 below the maximum, then
// (x + 4) / 4. Computed in f32 whatever the precision: the features feed every later product.
#include <vector>

#include "AudioCommon/RealFFT.h"
#include "Tensor/Array.h"

namespace whisper {

class WhisperMel {
 public:
  // filters [mel bins, 201].
  explicit WhisperMel(tensor::Array filters);
  // samples [n] (any float dtype) -> [mel bins, n / 160] f32.
  tensor::Array operator()(const tensor::Array& samples) const;

 private:
  tensor::Array filters_;
  audio::RealFFT fft_;
  std::vector<float> window_;  // the periodic Hann window of 400 samples
};

}  // namespace whisper
