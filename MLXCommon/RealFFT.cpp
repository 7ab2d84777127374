/*
 * Turns one frame of real samples into its n/2 + 1 DFT bins, in double precision. The constructor
 * picks a path by size and builds the tables that path reads; forward leaves them unchanged and
 * keeps its work array local.
 */
#include "MLXCommon/RealFFT.h"

#include <cmath>

namespace mlxcommon {

RealFFT::RealFFT(int64_t size) : n_(size), radix2_(size > 0 && (size & (size - 1)) == 0) {
  const double tau = 2.0 * M_PI;
  if (radix2_) {
    twiddles_.resize(size_t(n_ / 2));
    for (int64_t k = 0; k < n_ / 2; ++k) twiddles_[size_t(k)] = std::polar(1.0, -tau * double(k) / double(n_));
    bitReverse_.resize(size_t(n_));
    int bits = 0;
    while ((int64_t(1) << bits) < n_) ++bits;
    for (int64_t i = 0; i < n_; ++i) {
      int64_t r = 0;
      for (int b = 0; b < bits; ++b)
        if (i & (int64_t(1) << b)) r |= int64_t(1) << (bits - 1 - b);
      // Mirrors the low `bits` bits of the index: for size 8, index 3 (011) maps to 6 (110).
      bitReverse_[size_t(i)] = r;
    }
  } else {
    twiddles_.resize(size_t(n_));
    for (int64_t k = 0; k < n_; ++k) twiddles_[size_t(k)] = std::polar(1.0, -tau * double(k) / double(n_));
  }
}

void RealFFT::forward(const float* frame, std::complex<double>* bins) const {
  const int64_t half = n_ / 2;
  if (!radix2_) {
    for (int64_t k = 0; k <= half; ++k) {
      std::complex<double> s = 0;
      for (int64_t t = 0; t < n_; ++t) s += double(frame[t]) * twiddles_[size_t((k * t) % n_)];
      bins[k] = s;
    }
    return;
  }
  std::vector<std::complex<double>> a(static_cast<size_t>(n_));
  for (int64_t i = 0; i < n_; ++i) a[size_t(bitReverse_[size_t(i)])] = double(frame[i]);
  for (int64_t len = 2; len <= n_; len <<= 1) {
    const int64_t step = n_ / len;
    for (int64_t i = 0; i < n_; i += len)
      for (int64_t j = 0; j < len / 2; ++j) {
        // Stepping by n/len lets one table serve each stage: for n = 8 and len = 4, j = 1 reads
        // entry 2, which is exp(-2πi/4).
        const std::complex<double> u = a[size_t(i + j)], v = a[size_t(i + j + len / 2)] * twiddles_[size_t(j * step)];
        a[size_t(i + j)] = u + v;
        a[size_t(i + j + len / 2)] = u - v;
      }
  }
  for (int64_t k = 0; k <= half; ++k) bins[k] = a[size_t(k)];
}

}  // namespace mlxcommon
