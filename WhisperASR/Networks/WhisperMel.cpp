#include "WhisperASR/Networks/WhisperMel.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "Tensor/Ops.h"

namespace whisper {

using tensor::Array;

namespace {
constexpr int64_t kFFT = 400, kHop = 160, kBins = kFFT / 2 + 1;
}

WhisperMel::WhisperMel(Array filters)
    : filters_(tensor::contiguous(tensor::astype(std::move(filters), tensor::float32))) {
  if (filters_.ndim() != 2 || filters_.shape(1) != kBins)
    throw std::invalid_argument("mel filters are not [bins, 201]");
  std::vector<float> basis(static_cast<size_t>(kFFT * 2 * kBins));
  for (int64_t i = 0; i < kFFT; ++i) {
    const double w = 0.5 * (1 - std::cos(2 * M_PI * static_cast<double>(i) / kFFT));  // periodic
    for (int64_t k = 0; k < kBins; ++k) {
      const double a = 2 * M_PI * static_cast<double>((k * i) % kFFT) / kFFT;
      basis[static_cast<size_t>(i * 2 * kBins + k)] = static_cast<float>(w * std::cos(a));
      basis[static_cast<size_t>(i * 2 * kBins + kBins + k)] = static_cast<float>(-w * std::sin(a));
    }
  }
  basis_ = Array::fromVector(basis, {kFFT, 2 * kBins});
  filters_.eval();
}

Array WhisperMel::operator()(const Array& samples) const {
  const int64_t n = samples.shape(0);
  if (n <= kFFT / 2) throw std::invalid_argument("too few samples for the mel front end");
  const Array x = tensor::astype(samples, tensor::float32);
  // Reflected padding of 200 on both sides: x[200] … x[1], x, x[n-2] … x[n-201].
  const Array left = tensor::flip(tensor::sliceAxis(x, 0, 1, kFFT / 2 + 1), 0);
  const Array right = tensor::flip(tensor::sliceAxis(x, 0, n - kFFT / 2 - 1, n - 1), 0);
  const Array padded = tensor::contiguous(tensor::concatenate({left, x, right}, 0));
  const int64_t frames = n / kHop;  // the last STFT frame is dropped
  const Array windows = tensor::asStrided(padded, {frames, kFFT}, {kHop, 1}, 0);
  const Array spectrum = tensor::matmul(windows, basis_);  // [frames, re | im]
  const Array re = tensor::sliceAxis(spectrum, 1, 0, kBins), im = tensor::sliceAxis(spectrum, 1, kBins, 2 * kBins);
  const Array power = re * re + im * im;
  Array mel = tensor::matmul(filters_, tensor::transpose(power));  // [mels, frames]
  mel = tensor::log10(tensor::maximum(mel, Array(1e-10f)));
  mel = tensor::maximum(mel, tensor::max(mel) - 8.0f);
  return (mel + 4.0f) / 4.0f;
}

}  // namespace whisper
