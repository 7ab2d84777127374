/*
 * Computes normalised log-mel features from raw audio samples. The constructor checks the sizes
 * and prepares what does not depend on the audio: FFT, window, filterbank and the non-zero span of
 * each band. extract then pads and pre-emphasises the signal, transforms frames in parallel, takes
 * guarded logs and normalises each band's row. slice cuts a range of frames out of such a result.
 * extract is const and keeps its working buffers local, so it leaves the prepared tables
 * untouched.
 */
#include "ParakeetASR/MelPreprocessor.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "AudioCommon/AudioModelError.h"
#include "Tensor/Backend/Kernels.h"

namespace parakeet {
namespace {

using audio::ml::MLMultiArray;
using audio::ml::MLMultiArrayDataType;

// The scale is linear up to 1000 Hz, which is mel 15, and logarithmic above: 500 Hz gives 7.5 and
// 8000 Hz about 45.25. melToHz is the inverse, its factor being 1 / 14.545078, so the two
// constants must change together.
double hzToMel(double f) { return f < 1000.0 ? 3.0 * f / 200.0 : 15.0 + std::log(f / 1000.0) * 14.545078; }
double melToHz(double m) { return m < 15.0 ? 200.0 * m / 3.0 : 1000.0 * std::exp((m - 15.0) * 0.068751775); }

}  // namespace

MelPreprocessor::MelPreprocessor(const ParakeetConfig& config, Calibration calibration)
    : config_(config), logGuard_(calibration == Calibration::fine ? 1.4901161e-8f : 5.9604645e-8f) {
  // The window is written from sample 56 of the 512-point frame, which leaves room for 456. Two is
  // the least because the Hann formula divides by n - 1.
  if (config.winLength < 2 || config.winLength > paddedFFT - windowOffset)
    throw ParakeetConfigError("config.json: winLength must lie between 2 and 456 samples");
  if (config.hopLength < 1) throw ParakeetConfigError("config.json: hopLength must be at least 1");
  if (config.numMelBins < 1) throw ParakeetConfigError("config.json: numMelBins must be at least 1");
  if (config.sampleRate < 1) throw ParakeetConfigError("config.json: sampleRate must be at least 1");
  fft_ = std::make_shared<audio::RealFFT>(paddedFFT);
  const int64_t n = config.winLength;
  hannWindow_.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    hannWindow_[static_cast<size_t>(i)] =
        0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / static_cast<float>(n - 1)));
  melFilterbank_ = buildMelFilterbank(config.numMelBins, nBins, config.sampleRate, paddedFFT);
  for (int64_t m = 0; m < config.numMelBins; ++m) {
    const float* row = melFilterbank_.data() + m * nBins;
    // Trims the zeros at both ends of the row. A band too narrow to touch a bin ends up with the
    // empty span (257, 257); its sum stays 0 and extract yields the log of the guard alone.
    int64_t first = 0, last = nBins;
    while (first < nBins && row[first] == 0.0f) ++first;
    while (last > first && row[last - 1] == 0.0f) --last;
    bandSpans_.emplace_back(first, last);
  }
}

// Builds triangular bands whose edges are equally spaced in mel from 0 to half the sample rate.
// nMels bands need nMels + 2 edges, as band j rises from edge j to j + 1 and falls to j + 2. At
// 16000 Hz and 512 points the bins lie 31.25 Hz apart, and bin 256 sits on the upper limit.
std::vector<float> MelPreprocessor::buildMelFilterbank(int64_t nMels, int64_t bins, int64_t sampleRate,
                                                       int64_t fftLength) {
  std::vector<double> freqs(static_cast<size_t>(bins));
  for (int64_t k = 0; k < bins; ++k)
    freqs[static_cast<size_t>(k)] =
        static_cast<double>(sampleRate) * static_cast<double>(k) / static_cast<double>(fftLength);
  const double melMax = hzToMel(static_cast<double>(sampleRate) / 2.0);
  std::vector<double> h(static_cast<size_t>(nMels + 2));
  for (int64_t i = 0; i < nMels + 2; ++i)
    h[static_cast<size_t>(i)] = melToHz(melMax * static_cast<double>(i) / static_cast<double>(nMels + 1));
  std::vector<float> fb(static_cast<size_t>(nMels * bins), 0.0f);
  for (int64_t j = 0; j < nMels; ++j) {
    const double lo = h[j], mid = h[j + 1], hi = h[j + 2];
    // Height 2 / (hi - lo) over a base of hi - lo gives each triangle an area of 1, so wide high
    // bands do not outweigh narrow low ones.
    const double norm = 2.0 / (hi - lo);
    for (int64_t k = 0; k < bins; ++k) {
      const double f = freqs[static_cast<size_t>(k)];
      // The smaller of the rising and falling slopes forms the triangle; outside the band it is
      // negative and clamped to 0.
      const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      fb[static_cast<size_t>(j * bins + k)] = static_cast<float>(w * norm);
    }
  }
  return fb;
}

MelPreprocessor::Features MelPreprocessor::extract(const std::vector<float>& x,
                                                   std::optional<int64_t> normalizationWindowLength) const {
  if (x.empty()) throw audio::AudioModelError::inferenceFailed("mel extraction", "Audio is empty");
  if (normalizationWindowLength && *normalizationWindowLength < 1)
    throw audio::AudioModelError::invalidConfiguration("Parakeet",
                                                       "Normalization window must contain at least one frame");
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t hop = config_.hopLength, win = config_.winLength, mels = config_.numMelBins;
  // 16000 samples with a hop of 160 give 101 frames, of which 100 are valid. Audio shorter than
  // one hop gives a single frame and a valid length of 0, so the result is all zeros.
  const int64_t frames = n / hop + 1;
  const int64_t melLength = frames - 1;

  // Pre-emphasised signal with the centre padding of zeros on both sides.
  std::vector<float> padded(static_cast<size_t>(n + 2 * centrePad), 0.0f);
  // The first sample has no predecessor and is kept as it is. The others subtract the original
  // previous sample, not the filtered one.
  padded[centrePad] = x[0];
  for (int64_t i = 1; i < n; ++i) padded[static_cast<size_t>(centrePad + i)] = x[i] - config_.preEmphasis * x[i - 1];

  // Log-mel matrix, row-major [mels, frames].
  std::vector<float> mel(static_cast<size_t>(mels * frames));
  tensor::backend::parallelFor(frames, 16, [&](int64_t begin, int64_t end) {
    // Buffers belong to one range of frames, so parallel ranges share only read-only data and
    // write to different columns of mel.
    std::vector<float> buffer(paddedFFT);
    std::vector<std::complex<float>> spectrum(nBins), scratch(fft_->scratchSize());
    std::vector<float> power(nBins);
    for (int64_t t = begin; t < end; ++t) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      // Frame t covers padded samples t * hop to t * hop + 511 and is centred on input sample t *
      // hop. As t * hop is at most n, the two pads of 256 keep the last read inside the array.
      const float* src = padded.data() + t * hop + windowOffset;
      for (int64_t i = 0; i < win; ++i) buffer[static_cast<size_t>(windowOffset + i)] = src[i] * hannWindow_[i];
      fft_->forward(buffer.data(), spectrum.data(), scratch.data());
      // std::norm is the squared magnitude, so this is already power and needs no further
      // squaring.
      for (int64_t k = 0; k < nBins; ++k) power[k] = std::norm(spectrum[k]);
      for (int64_t m = 0; m < mels; ++m) {
        const float* row = melFilterbank_.data() + m * nBins;
        float s = 0;
        for (int64_t k = bandSpans_[m].first; k < bandSpans_[m].second; ++k) s += row[k] * power[k];
        // The guard keeps silence finite: a sum of 0 gives about -18.02 with the fine guard and
        // -16.64 with the coarse one.
        mel[static_cast<size_t>(m * frames + t)] = std::log(s + logGuard_);
      }
    }
  });

  // Per-row normalisation over chunks of the valid frames; the trailing frame becomes 0.
  const int64_t window = normalizationWindowLength ? *normalizationWindowLength : std::max<int64_t>(melLength, 1);
  tensor::backend::parallelFor(mels, 1, [&](int64_t begin, int64_t end) {
    for (int64_t m = begin; m < end; ++m) {
      float* row = mel.data() + m * frames;
      for (int64_t c = 0; c < melLength; c += window) {
        const int64_t L = std::min(window, melLength - c);
        float* chunk = row + c;
        bool constant = true;
        for (int64_t i = 1; i < L && constant; ++i) constant = chunk[i] == chunk[0];
        // A chunk of one frame also counts as constant, so L - 1 below is at least 1 and the
        // division is defined.
        if (constant) {
          std::fill(chunk, chunk + L, 0.0f);
          continue;
        }
        double sum = 0;
        for (int64_t i = 0; i < L; ++i) sum += chunk[i];
        const float mean = static_cast<float>(sum / static_cast<double>(L));
        double squares = 0;
        for (int64_t i = 0; i < L; ++i) {
          chunk[i] -= mean;
          squares += static_cast<double>(chunk[i]) * chunk[i];
        }
        const double variance = squares / static_cast<double>(L) * static_cast<double>(L) / static_cast<double>(L - 1);
        // The deviation uses the divisor L - 1: a chunk of 1 and 3 has variance 2 and becomes
        // about -0.707 and 0.707. The 1e-5 limits the scale for nearly constant chunks.
        const float scale = static_cast<float>(1.0 / (std::sqrt(variance) + 1e-5));
        for (int64_t i = 0; i < L; ++i) chunk[i] *= scale;
      }
      std::fill(row + std::max<int64_t>(melLength, 0), row + frames, 0.0f);
    }
  });

  auto out = MLMultiArray::make({1, mels, frames}, MLMultiArrayDataType::float16);
  auto* dst = out->data<tensor::float16_t>();
  // Narrowed to float16 only here, so logs and normalisation run at higher precision.
  for (size_t i = 0; i < mel.size(); ++i) dst[i] = static_cast<tensor::float16_t>(mel[i]);
  return {out, melLength};
}

std::shared_ptr<MLMultiArray> MelPreprocessor::slice(const std::shared_ptr<MLMultiArray>& mel, int64_t start,
                                                     int64_t length) {
  const int64_t M = mel->shape()[1], T = mel->shape()[2];
  // The full range returns the same array, not a copy, so writing to the result would change the
  // input too. Otherwise start and length must lie within the T frames, because the row copies
  // below rely on it.
  if (start == 0 && length == T) return mel;
  auto out = MLMultiArray::make({1, M, length}, MLMultiArrayDataType::float16);
  const auto* src = mel->data<tensor::float16_t>();
  auto* dst = out->data<tensor::float16_t>();
  for (int64_t i = 0; i < M; ++i)
    std::memcpy(dst + i * length, src + i * T + start, static_cast<size_t>(length) * sizeof(tensor::float16_t));
  return out;
}

}  // namespace parakeet
