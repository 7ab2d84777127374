/*
 * Turns a recording into a speaker embedding in two stages. The first pads and windows the 24 kHz
 * signal, takes magnitude spectra and projects them onto mel bands in the log domain. The second
 * runs that [batch, time, band] array through a convolution and three residual blocks, each fed by
 * the one before, then merges all three outputs, pools them over time and projects the result. The
 * time length stays the same up to the pooling, which is what lets the block outputs be joined.
 */
#include "Qwen3TTS/SpeakerEncoder.h"

#include <cmath>
#include <stdexcept>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/RealFFT.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using tensor::Array;
using tensor::nn::Conv1d;

namespace {

// A real signal's spectrum needs only half the bins plus one: 1024 / 2 + 1 = 513.
constexpr int64_t kFft = 1024, kHop = 256, kBands = 128, kBins = kFft / 2 + 1;

float htkMel(float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); }

}  // namespace

// Builds triangular filters that rise from one mel point to the next and fall to the one after.
// Their peak height is 1 and they are not normalised by area.
std::vector<float> SpeakerMel::filterbank() {
  std::vector<float> f(static_cast<size_t>(kBins)), h(static_cast<size_t>(kBands + 2));
  // Bins lie 24000 / 1024 = 23.4375 Hz apart, so the last one, 512, is at 12000 Hz.
  for (int64_t k = 0; k < kBins; ++k) f[size_t(k)] = 24000.0f * float(k) / float(kFft);
  const float lo = htkMel(0.0f), hi = htkMel(12000.0f);
  for (int64_t i = 0; i < kBands + 2; ++i) {
    // 130 points evenly spaced in mel give 128 overlapping triangles; the line below inverts
    // htkMel to get back to Hz.
    const float m = lo + (hi - lo) * float(i) / float(kBands + 1);
    h[size_t(i)] = 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
  }
  std::vector<float> fb(static_cast<size_t>(kBins * kBands), 0.0f);
  for (int64_t j = 0; j < kBands; ++j)
    for (int64_t k = 0; k < kBins; ++k) {
      const float x = f[size_t(k)], a = h[size_t(j)], m = h[size_t(j + 1)], b = h[size_t(j + 2)];
      float w = 0;
      // The strict comparisons of the corner points keep either slope from dividing by zero.
      if (a <= x && x <= m && a < m)
        w = (x - a) / (m - a);
      else if (m < x && x <= b && m < b)
        w = (b - x) / (b - m);
      fb[size_t(k * kBands + j)] = w;
    }
  return fb;
}

Array SpeakerMel::compute(const std::vector<float>& audio, int64_t sampleRate) {
  // Must come before the padding, which reads x[n - 1] and would index below zero.
  if (audio.empty()) throw std::invalid_argument("SpeakerMel: no audio");
  const std::vector<float> x = sampleRate == 24000 ? audio
                                                   : audio::AudioFileLoader::resample(audio, sampleRate, 24000,
                                                                                      audio::ResampleQuality::standard);
  const int64_t n = int64_t(x.size());
  std::vector<float> padded(static_cast<size_t>(n + kFft));
  // Mirrors the start without repeating the first sample: padded[511] is x[1] and padded[0] is
  // x[512]. Recordings too short for that repeat their last sample, and the right side likewise
  // falls back to x[0].
  for (int64_t p = 1; p <= 512; ++p) padded[size_t(512 - p)] = x[size_t(std::min(p, n - 1))];
  for (int64_t i = 0; i < n; ++i) padded[size_t(512 + i)] = x[size_t(i)];
  for (int64_t t = 0; t < 512; ++t) padded[size_t(512 + n + t)] = x[size_t(std::max<int64_t>(n - 2 - t, 0))];
  // One frame per 256 samples plus one: 24000 samples give 93 + 1 = 94. The 1024 samples of
  // padding ensure the last window fits.
  const int64_t frames = n / kHop + 1;
  std::vector<float> window(static_cast<size_t>(kFft)), frame(static_cast<size_t>(kFft));
  // Dividing by kFft, not kFft - 1, gives the periodic form of the Hann window.
  for (int64_t i = 0; i < kFft; ++i) window[size_t(i)] = 0.5f * (1.0f - std::cos(6.283185f * float(i) / float(kFft)));
  const audio::RealFFT64 fft(kFft);
  std::vector<std::complex<double>> bins(static_cast<size_t>(kBins)), scratch(fft.scratchSize());
  std::vector<float> magnitudes(static_cast<size_t>(frames * kBins));
  for (int64_t i = 0; i < frames; ++i) {
    for (int64_t t = 0; t < kFft; ++t) frame[size_t(t)] = padded[size_t(i * kHop + t)] * window[size_t(t)];
    fft.forward(frame.data(), bins.data(), scratch.data());
    for (int64_t k = 0; k < kBins; ++k) magnitudes[size_t(i * kBins + k)] = float(std::abs(bins[size_t(k)]));
  }
  const Array mel =
      tensor::matmul(Array::fromVector(magnitudes, {frames, kBins}), Array::fromVector(filterbank(), {kBins, kBands}));
  // The floor keeps silence finite, at about -11.5 after the log; the added leading axis is the
  // batch.
  return tensor::expandDims(tensor::log(tensor::maximum(mel, Array(1e-5f))), 0);
}

SEBlock::SEBlock(int64_t channels, int64_t bottleneck) {
  registerChild("conv1", conv1 = std::make_shared<Conv1d>(channels, bottleneck, 1));
  registerChild("conv2", conv2 = std::make_shared<Conv1d>(bottleneck, channels, 1));
}

// Averages over time, derives one gate between 0 and 1 per channel, and scales each channel by it
// at every time step.
Array SEBlock::operator()(const Array& x) const {
  Array s = tensor::mean(x, 1, true);
  s = tensor::sigmoid((*conv2)(tensor::relu((*conv1)(s))));
  return x * s;
}

// The channels must divide evenly by scale: 512 over 8 gives parts of 64 and seven convolutions.
// The padding keeps the length for odd kernels, for example 4 for kernel 3 and dilation 4.
Res2NetBlock::Res2NetBlock(int64_t channels, int scale, int kernelSize, int dilation) : scaleCount(scale) {
  const int64_t width = channels / scale;
  for (int i = 0; i + 1 < scale; ++i)
    blocks.push_back(std::make_shared<Conv1d>(width, width, kernelSize, 1, dilation * (kernelSize - 1) / 2, dilation));
  registerChildList("blocks", blocks);
}

Array Res2NetBlock::operator()(const Array& x) const {
  const std::vector<Array> parts = tensor::split(x, int(scaleCount), -1);
  std::vector<Array> ys{parts[0]};
  // The first part passes through unchanged. From the third on, a part is added to the previous
  // output before its convolution, so later parts see a wider stretch of time.
  for (int64_t i = 1; i < scaleCount; ++i) {
    const Array in = i == 1 ? parts[size_t(i)] : parts[size_t(i)] + ys.back();
    ys.push_back(tensor::relu((*blocks[size_t(i - 1)])(in)));
  }
  return tensor::concatenate(ys, -1);
}

ECAPABlock::ECAPABlock(int64_t channels, int kernelSize, int dilation) {
  registerChild("tdnn1", tdnn1 = std::make_shared<Conv1d>(channels, channels, 1));
  registerChild("res2netBlock", res2netBlock = std::make_shared<Res2NetBlock>(channels, 8, kernelSize, dilation));
  registerChild("tdnn2", tdnn2 = std::make_shared<Conv1d>(channels, channels, 1));
  registerChild("seBlock", seBlock = std::make_shared<SEBlock>(channels, 128));
}

Array ECAPABlock::operator()(const Array& x) const {
  Array h = tensor::relu((*tdnn1)(x));
  h = (*res2netBlock)(h);
  h = tensor::relu((*tdnn2)(h));
  // The input is added back, so the block must preserve both channels and length.
  return (*seBlock)(h) + x;
}

// The first layer takes three times the channels because it sees the input, its mean and its
// deviation side by side.
AttentiveStatisticsPooling::AttentiveStatisticsPooling(int64_t channels, int64_t attention) {
  registerChild("tdnn", tdnn = std::make_shared<Conv1d>(3 * channels, attention, 1));
  registerChild("conv", conv = std::make_shared<Conv1d>(attention, channels, 1));
}

Array AttentiveStatisticsPooling::operator()(const Array& x) const {
  const Array m = tensor::mean(x, 1, true);
  // The floor keeps the root away from zero when a channel is constant over time.
  const Array s = tensor::sqrt(tensor::maximum(tensor::mean(tensor::square(x - m), 1, true), Array(1e-12f)));
  const Array input =
      tensor::concatenate({x, tensor::broadcastTo(m, x.shape()), tensor::broadcastTo(s, x.shape())}, -1);
  // Softmax runs over time, so for each channel the weights of all frames sum to 1 and the sums
  // below are weighted averages.
  const Array a = tensor::softmax((*conv)(tensor::tanh((*tdnn)(input))), 1);
  const Array mu = tensor::sum(a * x, 1);
  const Array sigma =
      tensor::sqrt(tensor::maximum(tensor::sum(a * tensor::square(x - tensor::expandDims(mu, 1)), 1), Array(1e-12f)));
  return tensor::concatenate({mu, sigma}, -1);
}

MFA::MFA(int64_t channels) { registerChild("conv", conv = std::make_shared<Conv1d>(channels, channels, 1)); }

Array MFA::operator()(const Array& x) const { return tensor::relu((*conv)(x)); }

// The widths depend on each other: three blocks of 512 joined give 1536, and pooling to mean and
// deviation doubles that to 3072.
SpeakerEncoder::SpeakerEncoder(int64_t embeddingDim) {
  registerChild("blocks", initialConv = std::make_shared<Conv1d>(128, 512, 5, 1, 2));
  registerChild("block1", block1 = std::make_shared<ECAPABlock>(512, 3, 2));
  registerChild("block2", block2 = std::make_shared<ECAPABlock>(512, 3, 3));
  registerChild("block3", block3 = std::make_shared<ECAPABlock>(512, 3, 4));
  registerChild("mfa", mfa = std::make_shared<MFA>(1536));
  registerChild("asp", asp = std::make_shared<AttentiveStatisticsPooling>(1536, 128));
  registerChild("fc", fc = std::make_shared<Conv1d>(3072, embeddingDim, 1));
}

Array SpeakerEncoder::operator()(const Array& mel) const {
  const Array h0 = tensor::relu((*initialConv)(mel));
  const Array h1 = (*block1)(h0), h2 = (*block2)(h1), h3 = (*block3)(h2);
  const Array m = (*mfa)(tensor::concatenate({h1, h2, h3}, -1));
  // Pooling removed the time axis; a length of one is put back for the final convolution and
  // squeezed out after it.
  const Array p = tensor::expandDims((*asp)(m), 1);
  return tensor::squeeze((*fc)(p), 1);
}

}  // namespace qwen3tts
