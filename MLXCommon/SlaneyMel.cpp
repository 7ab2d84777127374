/*
 * Computes a mel spectrogram on the CPU up to the power spectrum, then hands the filterbank
 * product and the optional log to the array library. melSpec pads, frames, windows and transforms
 * the signal; filterbank supplies the triangular weights, with the same nFft/2 + 1 bins per row so
 * that the two matrices multiply.
 */
#include "MLXCommon/SlaneyMel.h"

#include <cmath>
#include <stdexcept>

#include "AudioCommon/RealFFT.h"
#include "Tensor/Ops.h"

namespace mlxcommon {

namespace {

// The scale is linear up to 1000 Hz, which lies at 1000 / (200/3) = 15 mel, and logarithmic above.
constexpr float kHzPerMel = 200.0f / 3.0f;
constexpr float kLogStep = 0.068751775f;  // ln(6.4) / 27
// Slightly above 15, so that a mel value of exactly 15 takes the linear branch; both branches give
// 1000 Hz there.
constexpr float kBreakMel = 15.000001f;

float hzToMel(float f) { return f < 1000.0f ? f / kHzPerMel : 15.0f + std::log(f / 1000.0f) / kLogStep; }
float melToHz(float m) { return m < kBreakMel ? kHzPerMel * m : 1000.0f * std::exp((m - 15.0f) * kLogStep); }

}  // namespace

std::vector<float> SlaneyMel::filterbank(const SlaneyMelConfig& c) {
  const int64_t bins = c.nFft / 2 + 1;
  std::vector<float> f(static_cast<size_t>(bins));
  for (int64_t k = 0; k < bins; ++k) f[size_t(k)] = float(c.sampleRate) * float(k) / float(c.nFft);
  const float lo = hzToMel(c.fmin), hi = hzToMel(c.fmax);
  std::vector<float> h(size_t(c.nMels + 2));
  // Each triangle needs a left edge, a peak and a right edge shared with its neighbours, hence
  // nMels + 2 points evenly spaced in mel.
  for (int64_t j = 0; j < c.nMels + 2; ++j) h[size_t(j)] = melToHz(lo + (hi - lo) * float(j) / float(c.nMels + 1));
  std::vector<float> fb(size_t(c.nMels * bins), 0.0f);
  for (int64_t j = 0; j < c.nMels; ++j) {
    const float a = h[size_t(j)], m = h[size_t(j + 1)], b = h[size_t(j + 2)];
    const float width = b - a;
    // A height of 2/width gives each triangle unit area in Hz; the fixed value keeps a degenerate
    // width from dividing by zero.
    const float norm = width <= 1e-12f ? 2e12f : 2.0f / width;
    for (int64_t k = 0; k < bins; ++k) {
      const float x = f[size_t(k)];
      if (x < a || x > b) continue;
      const float w = x <= m ? (x - a) / std::max(m - a, 1e-12f) : (b - x) / std::max(b - m, 1e-12f);
      fb[size_t(j * bins + k)] = w * norm;
    }
  }
  return fb;
}

tensor::Array SlaneyMel::melSpec(const std::vector<float>& samples, const SlaneyMelConfig& c) {
  if (c.hop < 1 || c.win > c.nFft || c.nFft < 1) throw std::invalid_argument("SlaneyMel: bad frame settings");
  std::vector<float> x = samples;
  const int64_t n = int64_t(samples.size());
  if (c.centerPad) {
    const int64_t p = c.nFft / 2;
    if (p >= n) throw std::invalid_argument("SlaneyMel: signal shorter than the centre padding");
    x.assign(size_t(n + 2 * p), 0.0f);
    // Reflects without repeating the edge sample: a b c d with p = 2 becomes c b a b c d c b.
    // Index p is read here, which is why p must be less than n.
    for (int64_t i = 0; i < p; ++i) x[size_t(i)] = samples[size_t(p - i)];
    for (int64_t i = 0; i < n; ++i) x[size_t(p + i)] = samples[size_t(i)];
    for (int64_t i = 0; i < p; ++i) x[size_t(p + n + i)] = samples[size_t(n - 2 - i)];
  }
  const int64_t N = int64_t(x.size());
  if (N < c.nFft) throw std::invalid_argument("SlaneyMel: signal shorter than one frame");
  // Samples after the last whole frame are dropped: N = 1000, nFft = 400 and hop = 160 give 4
  // frames.
  const int64_t frames = (N - c.nFft) / c.hop + 1, bins = c.nFft / 2 + 1;
  std::vector<float> window(size_t(c.nFft), 0.0f);
  int64_t D = c.periodicHann ? c.win : c.win - 1;
  // A one-sample symmetric window would otherwise divide by zero.
  if (D < 2) D = 1;
  for (int64_t i = 0; i < c.win; ++i) window[size_t(i)] = 0.5f * (1.0f - std::cos(6.283185f * float(i) / float(D)));
  const audio::RealFFT64 fft(size_t(c.nFft));
  std::vector<float> frame(size_t(c.nFft)), spectrum(size_t(frames * bins));
  std::vector<std::complex<double>> out(static_cast<size_t>(bins)), scratch(fft.scratchSize());
  for (int64_t i = 0; i < frames; ++i) {
    for (int64_t t = 0; t < c.nFft; ++t) frame[size_t(t)] = x[size_t(i * c.hop + t)] * window[size_t(t)];
    fft.forward(frame.data(), out.data(), scratch.data());
    for (int64_t k = 0; k < bins; ++k) {
      float mag = float(std::abs(out[size_t(k)]));
      if (c.power != 1.0f) mag = std::pow(mag, c.power);
      spectrum[size_t(i * bins + k)] = mag;
    }
  }
  const tensor::Array spec = tensor::Array::fromVector(spectrum, {frames, bins});
  const tensor::Array fb = tensor::Array::fromVector(filterbank(c), {c.nMels, bins});
  tensor::Array mel = tensor::matmul(spec, tensor::transpose(fb));
  if (c.logMel) mel = tensor::log(tensor::maximum(mel, tensor::Array(c.logFloor)));
  return mel;
}

}  // namespace mlxcommon
