// The real FFT against the plain DFT, at the sizes the front ends use and at awkward ones.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "AudioCommon/RealFFT.h"

namespace {

std::vector<float> signal(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(std::sin(double(i) * 0.7) + 0.1 * double(i % 13) - 0.3);
  return x;
}

// The largest distance from the direct transform, relative to the largest bin.
template <typename FFT>
double worstError(size_t n) {
  const auto x = signal(n);
  const FFT fft(n);
  EXPECT_EQ(fft.bins(), n / 2 + 1);
  std::vector<typename FFT::Complex> out(fft.bins());
  fft.forward(x.data(), out.data());
  double worst = 0, largest = 1;
  for (size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> direct = 0;
    for (size_t t = 0; t < n; ++t)
      direct += double(x[t]) * std::polar(1.0, -2 * M_PI * double((k * t) % n) / double(n));
    worst = std::max(worst, std::abs(std::complex<double>(out[k]) - direct));
    largest = std::max(largest, std::abs(direct));
  }
  return worst / largest;
}

TEST(RealFFT, IsThePlainDFTAtEverySize) {
  // Powers of two, the recognisers' 400, mixed factors, odd lengths and primes (small and large).
  for (size_t n : {1, 2, 3, 4, 5, 6, 7, 12, 16, 45, 48, 64, 97, 200, 400, 512, 1000, 1024, 1031}) {
    EXPECT_LT(worstError<audio::RealFFT>(n), 2e-6) << n;
    EXPECT_LT(worstError<audio::RealFFT64>(n), 1e-12) << n;
  }
}

TEST(RealFFT, ReusesScratchAcrossFramesAndRefusesLengthZero) {
  const audio::RealFFT fft(400);
  std::vector<std::complex<float>> scratch(fft.scratchSize()), a(fft.bins()), b(fft.bins()), fresh(fft.bins());
  const auto x = signal(400), y = signal(401);
  fft.forward(x.data(), a.data(), scratch.data());
  fft.forward(y.data() + 1, b.data(), scratch.data());
  fft.forward(x.data(), fresh.data(), scratch.data());
  EXPECT_EQ(a, fresh);  // nothing of an earlier frame stays in the scratch
  EXPECT_NE(a, b);
  EXPECT_THROW(audio::RealFFT(0), std::invalid_argument);
}

}  // namespace
