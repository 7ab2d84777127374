#pragma once
// Magnitudes of the real DFT of equal-length frames, on the CPU: radix-2 for power-of-two sizes,
// a direct transform with a precomputed table otherwise.

#include <complex>
#include <cstdint>
#include <vector>

namespace mlxcommon {

class RealFFT {
 public:
  explicit RealFFT(int64_t size);
  int64_t size() const { return n_; }
  // The n/2 + 1 complex bins of one frame of n samples.
  void forward(const float* frame, std::complex<double>* bins) const;

 private:
  int64_t n_;
  bool radix2_;
  std::vector<std::complex<double>> twiddles_;
  std::vector<int64_t> bitReverse_;
};

}  // namespace mlxcommon
