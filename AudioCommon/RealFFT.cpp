#include "AudioCommon/RealFFT.h"

#include <cmath>
#include <stdexcept>

namespace audio {

RealFFT::RealFFT(size_t n) : n_(n) {
  if (n < 4 || (n & (n - 1)) != 0) throw std::invalid_argument("RealFFT: length must be a power of two >= 4");
  const size_t h = n / 2;
  size_t bits = 0;
  while ((size_t{1} << bits) < h) ++bits;
  reversal_.resize(h);
  for (size_t i = 0; i < h; ++i) {
    size_t r = 0;
    for (size_t b = 0; b < bits; ++b)
      if (i & (size_t{1} << b)) r |= size_t{1} << (bits - 1 - b);
    reversal_[i] = r;
  }
  twiddle_.resize(h / 2);
  for (size_t k = 0; k < h / 2; ++k) {
    const double a = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(h);
    twiddle_[k] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  }
  split_.resize(h + 1);
  for (size_t k = 0; k <= h; ++k) {
    const double a = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
    split_[k] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  }
}

void RealFFT::forward(const float* in, std::complex<float>* out) const {
  std::vector<std::complex<float>> scratch(n_ / 2);
  forward(in, out, scratch.data());
}

void RealFFT::forward(const float* in, std::complex<float>* out, std::complex<float>* z) const {
  const size_t h = n_ / 2;
  // Even samples as real parts, odd samples as imaginary parts, in bit-reversed order.
  for (size_t i = 0; i < h; ++i) z[reversal_[i]] = {in[2 * i], in[2 * i + 1]};
  for (size_t len = 2; len <= h; len <<= 1) {
    const size_t half = len / 2, step = h / len;
    for (size_t start = 0; start < h; start += len)
      for (size_t k = 0; k < half; ++k) {
        const std::complex<float> t = twiddle_[k * step] * z[start + k + half];
        z[start + k + half] = z[start + k] - t;
        z[start + k] += t;
      }
  }
  // Split the half-length transform into the spectra of the even and odd samples.
  for (size_t k = 0; k <= h; ++k) {
    const std::complex<float> a = z[k % h], b = std::conj(z[(h - k) % h]);
    const std::complex<float> even = 0.5f * (a + b);
    const std::complex<float> odd = std::complex<float>(0, -0.5f) * (a - b);
    out[k] = even + split_[k] * odd;
  }
}

}  // namespace audio
