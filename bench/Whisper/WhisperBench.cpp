// Whisper at the large-v3 widths (1280 wide, 20 heads, feed-forward 5120, 128 mel bins, vocabulary
// 51866; 32 encoder layers, the 4 decoder layers of the default turbo model) with random weights:
//   encoder  one 30-s window (3000 mel frames, 1500 encoded) through the encoder and the decoder's
//            cross-attention projections, bf16 products, against the time its product FLOPs take at
//            oneDNN's bf16 GEMM rate on the encoder's feed-forward shape, timed alternately;
//            ratio = (FLOPs / rate) / measured, target >= 0.6. Runs `encoder_layers` (default 8)
//            of the 32 layers and projects the rest, which are the same work;
//   decoder  one cached decoder step (cache 224 positions, 100 written) against the time to read
//            its weights, the window's cross keys and values and its caches once at the memory
//            bandwidth measured alternately; ratio = (bytes / bandwidth) / measured, target >= 0.6;
//   rtf      the projected real-time factor of a 10-minute recording: 20 windows, each one mel,
//            one encoder, language detection, a 3-step prompt and 3 tokens per second of speech.
// Usage: whisper-bench [encoder_layers]; BENCH_ONLY=decoder (or mel, encoder) runs only those parts
// (the real-time factor needs all three).
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Common/BenchClock.h"
#include "Common/BenchCommandLine.h"
#include "Common/StepAnatomy.h"
#include "Common/Yardsticks.h"
#include "ParakeetASR/MelPreprocessor.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Tensor.h"
#include "WhisperASR/Networks/WhisperDecoder.h"
#include "WhisperASR/Networks/WhisperEncoder.h"
#include "WhisperASR/Networks/WhisperMel.h"

using tensor::Array;

namespace {

tensor::nn::Parameters randomWeights(const tensor::nn::Module& m, uint64_t seed) {
  tensor::random::KeyScope scope(seed);
  tensor::nn::Parameters out;
  for (const auto& [name, a] : m.parameters()) {
    const bool unit = name.find("norm") != std::string::npos;
    const int64_t fanIn = a.ndim() >= 2 ? a.size() / a.shape(0) : 1;
    Array r = tensor::random::normal(a.shape()) * (unit ? 0.02f : 1.0f / std::sqrt(static_cast<float>(fanIn)));
    if (unit) r = r + 1.0f;
    r.eval();
    out[name] = r;
  }
  return out;
}

double peakResidentMB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Multiply-adds × 2 of the encoder's products on a 30-s window, per part.
struct EncoderFlops {
  double stem, perLayer, cross;
};
EncoderFlops encoderFlops(const whisper::WhisperSizes& s) {
  const double T = static_cast<double>(s.sourcePositions), d = static_cast<double>(s.dModel);
  const double stem = 2 * (2 * T) * (static_cast<double>(s.melBins) * 3) * d + 2 * T * (d * 3) * d;
  const double perLayer = 2 * T * d * d * 4 + 2 * T * T * d * 2 + 2 * T * d * static_cast<double>(s.encoderFfn) * 2;
  const double cross = static_cast<double>(s.decoderLayers) * 2 * (2 * T * d * d);
  return {stem, perLayer, cross};
}

}  // namespace

const bench::Usage usage{
    .synopsis = "whisper-bench [ENCODER_LAYERS]",
    .description =
        "Whisper at the large-v3 widths with random weights: the mel of a 30-s window, the encoder\n"
        "(ENCODER_LAYERS of its 32 layers, 8 by default, projected) against oneDNN's bf16 rate, one\n"
        "cached decoder step against reading what it reads at the measured bandwidth, and the\n"
        "projected real-time factor of a 10-minute recording (which needs all three parts).\n",
    .sections = "mel, encoder, decoder"};

int main(int argc, char** argv) {
  const auto args = bench::arguments(argc, argv, usage);
  const int64_t runLayers = args.empty() ? 8 : std::atoll(args[0].c_str());
  bench::startBenchmark();
  const whisper::WhisperSizes full;  // the defaults are the large-v3 (turbo) widths
  whisper::WhisperSizes s = full;
  s.encoderLayers = runLayers;

  // Mel of one window.
  const auto filters = parakeet::MelPreprocessor::buildMelFilterbank(s.melBins, 201, 16000, 400);
  const whisper::WhisperMel mel(Array::fromVector(filters, {s.melBins, 201}));
  const Array samples = tensor::astype(tensor::random::normal({480000}) * 0.1f, tensor::float16);
  samples.eval();
  double melSeconds = 0, encoderSeconds = 0;
  if (bench::section("mel")) {
    melSeconds = bench::bestSeconds([&] { mel(samples).eval(); }, 3);
    std::printf("mel, 30-s window: %.3f s\n", melSeconds);
  }

  // Encoder against the bf16 GEMM rate.
  if (bench::section("encoder")) {
    whisper::WhisperEncoder encoder(s);
    encoder.load(randomWeights(encoder, 1), tensor::bfloat16);
    const Array features = tensor::astype(tensor::random::normal({1, s.melBins, s.melFrames()}), tensor::float16);
    features.eval();
    tensor::backend::GemmDesc g;
    g.inDtype = g.outDtype = tensor::bfloat16;
    g.M = s.sourcePositions;
    g.K = s.dModel;
    g.N = s.encoderFfn;
    g.transB = true;
    g.lda = g.K;
    g.ldb = g.K;
    g.ldc = g.N;
    std::vector<tensor::bfloat16_t> a(static_cast<size_t>(g.M * g.K), 0.01f), b(static_cast<size_t>(g.N * g.K), 0.02f),
        c(static_cast<size_t>(g.M * g.N));
    const int reps = 20;
    Array cross;
    const auto pair = bench::pairedSeconds(
        [&] {
          cross = encoder.crossKeysAndValues(encoder.encode(features));
          cross.eval();
        },
        [&] {
          for (int i = 0; i < reps; ++i) tensor::backend::gemm(g, a.data(), b.data(), c.data());
        },
        3);
    const double rate = 2.0 * static_cast<double>(g.M * g.N * g.K) * reps / pair.yardstick;
    const EncoderFlops f = encoderFlops(s);
    const double flops = f.stem + f.perLayer * static_cast<double>(runLayers) + f.cross;
    std::printf("yardstick: oneDNN bf16 GEMM %lldx%lldx%lld at %.1f GFLOP/s\n", static_cast<long long>(g.M),
                static_cast<long long>(g.N), static_cast<long long>(g.K), rate / 1e9);
    const double encoderRatio = flops / rate / pair.ours;
    encoderSeconds = pair.ours * (f.stem + f.perLayer * static_cast<double>(full.encoderLayers) + f.cross) / flops;
    std::printf(
        "encoder, %lld of %lld layers + cross projections: measured %.3f s, %.1f GFLOP at the GEMM rate %.3f s, "
        "ratio %.2f (target >= 0.60)%s; all %lld layers projected %.2f s\n",
        static_cast<long long>(runLayers), static_cast<long long>(full.encoderLayers), pair.ours, flops / 1e9,
        flops / rate, encoderRatio, encoderRatio >= 0.6 ? "" : "  MISS", static_cast<long long>(full.encoderLayers),
        encoderSeconds);
  }

  // One decoder step against reading its bytes once.
  if (!bench::section("decoder")) {
    std::printf("peak resident memory: %.0f MB\n", peakResidentMB());
    return 0;
  }
  whisper::WhisperDecoder decoder(full);
  const auto decoderWeights = randomWeights(decoder, 2);
  decoder.load(decoderWeights, tensor::bfloat16);
  const int64_t D = full.cacheDim(), L = full.cacheLength, written = 100;
  whisper::WhisperDecoder::StepInput in;
  in.token = 440;
  in.position = static_cast<int32_t>(written);
  in.keyCache = tensor::astype(tensor::random::normal({1, D, 1, L}), tensor::float16);
  in.valueCache = tensor::astype(tensor::random::normal({1, D, 1, L}), tensor::float16);
  std::vector<float> update(static_cast<size_t>(L), 0.0f), padding(static_cast<size_t>(L), -10000.0f);
  update[written] = 1.0f;
  for (int64_t p = 0; p <= written; ++p) padding[static_cast<size_t>(p)] = 0.0f;
  in.updateMask = tensor::astype(Array::fromVector(update, {1, L}), tensor::float16);
  in.paddingMask = tensor::astype(Array::fromVector(padding, {1, L}), tensor::float16);
  in.crossKeysAndValues = tensor::astype(
      tensor::random::normal({1, 2 * full.decoderLayers, full.sourcePositions, full.dModel}), tensor::float16);
  for (const auto* x : {&in.keyCache, &in.valueCache, &in.updateMask, &in.paddingMask, &in.crossKeysAndValues})
    x->eval();
  double weightBytes = 0;
  for (const auto& [name, w] : decoderWeights)
    if (name.find("embed_positions") == std::string::npos) weightBytes += 2.0 * static_cast<double>(w.size());
  const double bytes =
      weightBytes + 2.0 * static_cast<double>(in.crossKeysAndValues.size()) + 2.0 * 2.0 * static_cast<double>(D * L);
  bench::ReadSweep sweep;
  const int stepsPerRun = 10;
  const auto stepPair = bench::pairedSeconds(
      [&] {
        for (int i = 0; i < stepsPerRun; ++i) {
          auto o = decoder.step(in);
          tensor::eval({o.logits, o.keyUpdates, o.valueUpdates});
        }
      },
      [&] { sweep.run(); }, 3);
  const double bandwidth = sweep.bytes() / stepPair.yardstick;
  const double step = stepPair.ours / stepsPerRun;
  const double stepRatio = bytes / bandwidth / step;
  std::printf("yardstick: read sweep of %.0f MB at %.1f GB/s\n", sweep.bytes() / 1e6, bandwidth / 1e9);
  std::printf(
      "decoder step: measured %.2f ms, %.0f MB (weights %.0f MB) at the bandwidth %.2f ms, ratio %.2f "
      "(target >= 0.60)%s\n",
      step * 1e3, bytes / 1e6, weightBytes / 1e6, bytes / bandwidth * 1e3, stepRatio, stepRatio >= 0.6 ? "" : "  MISS");
  bench::printStepAnatomy("decoder step", bench::recordSteps([&] {
                            auto o = decoder.step(in);
                            tensor::eval({o.logits, o.keyUpdates, o.valueUpdates});
                          }),
                          bytes, bandwidth);

  // Ten minutes: 20 windows of 30 s with 90 tokens each (3 per second), plus per window language
  // detection, the three prompt steps and the no-timestamps step that ends in the end token.
  if (melSeconds > 0 && encoderSeconds > 0) {
    const double window = melSeconds + encoderSeconds + (90 + 1 + 3 + 1) * step;
    std::printf("projected 10-minute recording: %.1f s per window, %.1f s, real-time factor %.3f\n", window,
                20 * window, 20 * window / 600.0);
  }
  std::printf("peak resident memory: %.0f MB\n", peakResidentMB());
  return 0;
}
