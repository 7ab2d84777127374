#include "AudioCommon/RealFFT.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace audio {

namespace {

// The plain product: std::complex's operator* also handles infinities and NaNs through a slow
// library call, which frames of finite samples never need.
template <typename Real>
inline std::complex<Real> times(const std::complex<Real>& a, const std::complex<Real>& b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// −i·a
template <typename Real>
inline std::complex<Real> minusI(const std::complex<Real>& a) {
  return {a.imag(), -a.real()};
}

// The DFT of R values in place, for the radices with a butterfly of their own.
template <typename Real, size_t R>
inline void smallDFT(std::complex<Real>* v) {
  using C = std::complex<Real>;
  if constexpr (R == 2) {
    const C a = v[0];
    v[0] = a + v[1];
    v[1] = a - v[1];
  } else if constexpr (R == 3) {
    constexpr Real s = Real(0.86602540378443864676);  // sin(2π/3)
    const C sum = v[1] + v[2], diff = minusI<Real>((v[1] - v[2]) * s);
    const C mid = v[0] - sum * Real(0.5);
    v[0] += sum;
    v[1] = mid + diff;
    v[2] = mid - diff;
  } else if constexpr (R == 4) {
    const C s0 = v[0] + v[2], s1 = v[0] - v[2], s2 = v[1] + v[3], s3 = minusI<Real>(v[1] - v[3]);
    v[0] = s0 + s2;
    v[1] = s1 + s3;
    v[2] = s0 - s2;
    v[3] = s1 - s3;
  } else if constexpr (R == 5) {
    constexpr Real c1 = Real(0.30901699437494742410), c2 = Real(-0.80901699437494742410);  // cos(2π/5), cos(4π/5)
    constexpr Real s1 = Real(0.95105651629515357212), s2 = Real(0.58778525229247312917);   // sin(2π/5), sin(4π/5)
    const C p1 = v[1] + v[4], m1 = v[1] - v[4], p2 = v[2] + v[3], m2 = v[2] - v[3];
    const C a1 = v[0] + p1 * c1 + p2 * c2, a2 = v[0] + p1 * c2 + p2 * c1;
    const C b1 = minusI<Real>(m1 * s1 + m2 * s2), b2 = minusI<Real>(m1 * s2 - m2 * s1);
    v[0] += p1 + p2;
    v[1] = a1 + b1;
    v[4] = a1 - b1;
    v[2] = a2 + b2;
    v[3] = a2 - b2;
  }
}

}  // namespace

template <typename Real>
BasicRealFFT<Real>::BasicRealFFT(size_t n) : n_(n), m_(n % 2 == 0 ? n / 2 : n) {
  if (n < 1) throw std::invalid_argument("RealFFT: length must be at least 1");
  // Radix 4 first (the cheapest butterfly per point), then 2, 3, 5 and the remaining primes.
  size_t rest = m_;
  const auto take = [&](size_t p) {
    while (rest % p == 0) {
      rest /= p;
      stages_.push_back({p, p == 2   ? &BasicRealFFT::pass<2>
                            : p == 3 ? &BasicRealFFT::pass<3>
                            : p == 4 ? &BasicRealFFT::pass<4>
                            : p == 5 ? &BasicRealFFT::pass<5>
                                     : &BasicRealFFT::pass<0>});
      largestRadix_ = std::max(largestRadix_, p);
    }
  };
  for (size_t p : {size_t{4}, size_t{2}, size_t{3}, size_t{5}}) take(p);
  for (size_t p = 7; p * p <= rest; p += 2) take(p);
  if (rest > 1) take(rest);

  twiddle_.resize(m_);
  for (size_t t = 0; t < m_; ++t) {
    const double a = -2.0 * M_PI * static_cast<double>(t) / static_cast<double>(m_);
    twiddle_[t] = {static_cast<Real>(std::cos(a)), static_cast<Real>(std::sin(a))};
  }
  if (n % 2 == 0) {
    split_.resize(m_ + 1);
    for (size_t k = 0; k <= m_; ++k) {
      const double a = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
      split_[k] = {static_cast<Real>(std::cos(a)), static_cast<Real>(std::sin(a))};
    }
  }
}

// One pass of the self-sorting (Stockham) transform: the R inputs j, j + m/R, … are turned by the
// twiddles of their position inside the `done` points already combined, transformed by a DFT of R
// and written R·done apart from where their group starts, so that no reordering pass is needed.
template <typename Real>
template <size_t R>
void BasicRealFFT<Real>::pass(const Complex* in, Complex* out, size_t radix, size_t done, Complex* work) const {
  const size_t r = R ? R : radix, span = m_ / r, step = m_ / (done * r);
  const Complex* w = twiddle_.data();
  Complex fixed[R ? R : 1];
  Complex* v = R ? fixed : work;
  for (size_t group = 0; group < span / done; ++group) {
    for (size_t k = 0; k < done; ++k) {
      const size_t j = group * done + k;
      v[0] = in[j];
      for (size_t q = 1; q < r; ++q) v[q] = times(in[j + q * span], w[q * k * step]);
      Complex* dst = out + group * done * r + k;
      if constexpr (R != 0) {
        smallDFT<Real, R>(v);
        for (size_t q = 0; q < r; ++q) dst[q * done] = v[q];
      } else {
        // Any other prime: the direct DFT of r values, with the roots of unity of m.
        const size_t root = m_ / r;
        for (size_t q = 0; q < r; ++q) {
          Complex sum = v[0];
          for (size_t t = 1, index = q * root; t < r; ++t, index = (index + q * root) % m_)
            sum += times(v[t], w[index]);
          dst[q * done] = sum;
        }
      }
    }
  }
}

template <typename Real>
auto BasicRealFFT<Real>::transform(Complex* data, Complex* other, Complex* work) const -> Complex* {
  size_t done = 1;
  for (const Stage& stage : stages_) {
    (this->*stage.run)(data, other, stage.radix, done, work);
    std::swap(data, other);
    done *= stage.radix;
  }
  return data;
}

template <typename Real>
void BasicRealFFT<Real>::forward(const float* in, Complex* out) const {
  std::vector<Complex> scratch(scratchSize());
  forward(in, out, scratch.data());
}

template <typename Real>
void BasicRealFFT<Real>::forward(const float* in, Complex* out, Complex* scratch) const {
  Complex* z = scratch;
  const bool even = n_ % 2 == 0;
  // Even lengths: even samples as real parts, odd samples as imaginary parts.
  for (size_t j = 0; j < m_; ++j)
    z[j] = even ? Complex(in[2 * j], in[2 * j + 1]) : Complex(static_cast<Real>(in[j]), Real(0));
  const Complex* spectrum = transform(z, scratch + m_, scratch + 2 * m_);
  if (!even) {
    std::copy(spectrum, spectrum + bins(), out);
    return;
  }
  // Split the half-length transform into the spectra of the even and odd samples.
  const size_t h = m_;
  for (size_t k = 0; k <= h; ++k) {
    const Complex a = spectrum[k % h], b = std::conj(spectrum[(h - k) % h]);
    const Complex evens = Real(0.5) * (a + b);
    const Complex odds = Complex(0, Real(-0.5)) * (a - b);
    out[k] = evens + times(split_[k], odds);
  }
}

template class BasicRealFFT<float>;
template class BasicRealFFT<double>;

}  // namespace audio
