#pragma once
// Forward DFT of real frames of any length, for the mel front ends and the speaker encoder. An even
// length runs as one complex FFT of half the length; the complex FFT splits its length into factors
// of 4, 2, 3, 5 and any larger primes, one self-sorting pass per factor. The plan (factors,
// twiddles) is built once and shared read-only by every caller; Real is the precision of the
// arithmetic and of the result.
#include <complex>
#include <cstddef>
#include <vector>

namespace audio {

template <typename Real>
class BasicRealFFT {
 public:
  using Complex = std::complex<Real>;

  // n: at least 1. Throws std::invalid_argument otherwise.
  explicit BasicRealFFT(size_t n);
  size_t size() const { return n_; }
  size_t bins() const { return n_ / 2 + 1; }
  // Complex values the scratch of forward() holds.
  size_t scratchSize() const { return 2 * m_ + largestRadix_; }

  // out[k] = Σ in[t]·e^(−2πi·k·t/n) for k = 0 … n/2 (the plain DFT, no scaling). `scratch` holds
  // scratchSize() values and is overwritten; passing it lets callers run frames without allocating.
  void forward(const float* in, Complex* out, Complex* scratch) const;
  void forward(const float* in, Complex* out) const;

 private:
  // R: a radix with a butterfly of its own, or 0 for any other (`radix`, with `work` of that size).
  template <size_t R>
  void pass(const Complex* in, Complex* out, size_t radix, size_t done, Complex* work) const;
  using Pass = void (BasicRealFFT::*)(const Complex*, Complex*, size_t, size_t, Complex*) const;
  struct Stage {
    size_t radix;
    Pass run;
  };
  // The complex transform of `data` (m values); returns whichever of the two buffers holds it.
  Complex* transform(Complex* data, Complex* other, Complex* work) const;

  size_t n_;
  size_t m_;  // the complex length: n/2 for even n, n otherwise
  size_t largestRadix_ = 1;
  std::vector<Stage> stages_;
  std::vector<Complex> twiddle_;  // e^(−2πi·t/m), t < m
  std::vector<Complex> split_;    // e^(−2πi·k/n), k <= n/2 (even n only)
};

using RealFFT = BasicRealFFT<float>;
using RealFFT64 = BasicRealFFT<double>;

}  // namespace audio
