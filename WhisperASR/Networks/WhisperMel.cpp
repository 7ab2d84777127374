/*
 * Computes log-mel features from raw samples. The constructor prepares the filters and window
 * once; each call then pads, transforms the frames in parallel and finishes with tensor operations
 * on the collected power.
 */
#include "WhisperASR/Networks/WhisperMel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Ops.h"

namespace whisper {

using tensor::Array;

namespace {
constexpr int64_t kFFT = 400, kHop = 160, kBins = kFFT / 2 + 1;
}

WhisperMel::WhisperMel(Array filters)
    : filters_(tensor::contiguous(tensor::astype(std::move(filters), tensor::float32))), fft_(kFFT), window_(kFFT) {
  if (filters_.ndim() != 2 || filters_.shape(1) != kBins)
    throw std::invalid_argument("mel filters are not [bins, 201]");
  for (int64_t i = 0; i < kFFT; ++i)
    window_[size_t(i)] = static_cast<float>(0.5 * (1 - std::cos(2 * M_PI * static_cast<double>(i) / kFFT)));
  // Computes the lazy conversion now, so calls find the filters ready.
  filters_.eval();
}

Array WhisperMel::operator()(const Array& samples) const {
  const int64_t n = samples.shape(0);
  // The reflection reads x[200] on the left and x[n - 201] on the right, so at least 201 samples
  // are needed.
  if (n <= kFFT / 2) throw std::invalid_argument("too few samples for the mel front end");
  const std::vector<float> x = tensor::astype(samples, tensor::float32).toVector<float>();
  // Reflected padding of 200 on both sides: x[200] … x[1], x, x[n-2] … x[n-201].
  constexpr int64_t half = kFFT / 2;
  std::vector<float> padded(size_t(n + kFFT));
  for (int64_t i = 0; i < half; ++i) {
    padded[size_t(i)] = x[size_t(half - i)];
    padded[size_t(half + n + i)] = x[size_t(n - 2 - i)];
  }
  std::copy(x.begin(), x.end(), padded.begin() + half);
  const int64_t frames = n / kHop;  // the last STFT frame is dropped
  std::vector<float> power(size_t(frames * kBins));
  // Each range has its own buffers and writes only the rows of its own frames, so ranges share no
  // written memory.
  tensor::backend::parallelFor(frames, 16, [&](int64_t begin, int64_t end) {
    std::vector<float> frame(kFFT);
    std::vector<std::complex<float>> spectrum(kBins), scratch(fft_.scratchSize());
    for (int64_t t = begin; t < end; ++t) {
      const float* src = padded.data() + t * kHop;
      for (int64_t i = 0; i < kFFT; ++i) frame[size_t(i)] = src[i] * window_[size_t(i)];
      fft_.forward(frame.data(), spectrum.data(), scratch.data());
      // std::norm is the squared magnitude: 3 + 4i gives 25, not 5.
      for (int64_t k = 0; k < kBins; ++k) power[size_t(t * kBins + k)] = std::norm(spectrum[size_t(k)]);
    }
  });
  Array mel = tensor::matmul(filters_, tensor::transpose(Array::fromVector(power, {frames, kBins})));  // [mels, frames]
  mel = tensor::log10(tensor::maximum(mel, Array(1e-10f)));
  // The maximum is taken over the whole window, so a frame's features depend on the loudest one. A
  // peak of 1 sets the floor at -7, and the scaling maps these to 1.25 and -0.75.
  mel = tensor::maximum(mel, tensor::max(mel) - 8.0f);
  return (mel + 4.0f) / 4.0f;
}

}  // namespace whisper
