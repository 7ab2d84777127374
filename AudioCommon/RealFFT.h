#pragma once
// Forward FFT of real frames whose length is a power of two, through one complex FFT of half the
// length. The plan (twiddles, bit reversal) is built once and shared read-only by every caller.
#include <complex>
#include <cstddef>
#include <vector>

namespace audio {

class RealFFT {
 public:
  // n: a power of two, at least 4. Throws std::invalid_argument otherwise.
  explicit RealFFT(size_t n);
  size_t size() const { return n_; }
  size_t bins() const { return n_ / 2 + 1; }
  // out[k] = Σ in[t]·e^(−2πi·k·t/n) for k = 0 … n/2 (the plain DFT, no scaling). `scratch` holds n/2
  // complex values and is overwritten; passing it lets callers run frames without allocating.
  void forward(const float* in, std::complex<float>* out, std::complex<float>* scratch) const;
  void forward(const float* in, std::complex<float>* out) const;

 private:
  size_t n_;
  std::vector<size_t> reversal_;              // bit reversal of n/2 indices
  std::vector<std::complex<float>> twiddle_;  // e^(−2πi·k/(n/2)), k < n/4
  std::vector<std::complex<float>> split_;    // e^(−2πi·k/n), k <= n/2
};

}  // namespace audio
