// Text generation with the Qwen3 model at the 4B widths (hidden 2560, 32 heads of 128, 8 key/value
// heads, MLP 9216, vocabulary 151936 with the tied head), 8-bit weights (group 64), random values:
//  1. greedy decoding: one decoder layer's single-token step (with a cache) and the rest of a step
//     (embedding row, final norm, tied head over the packed table, arg-max), each timed alone and
//     projected to 36 layers, against the time to read the packed weights of the 36-layer model
//     once at the memory bandwidth measured in the same run (a decoding step is a one-row product
//     over every weight: memory-bound); and, as a check, the generators' loop on the 4-layer model
//     against its own weights;
//  2. the prefill of a 512-token prompt (4 layers, logits of the last position only) against its
//     product FLOPs at oneDNN's bf16 matmul rate.
// BENCH_ONLY=decode, loop or prefill (or a list of them) runs only those parts.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "Common/BenchClock.h"
#include "Common/BenchCommandLine.h"
#include "Common/StepAnatomy.h"
#include "Common/Yardsticks.h"
#include "FluxTextEncoders/Generation/GenerationLoop.h"
#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "MLXProfiler/MLXProfiler.h"
#include "Tensor/NN/Quantize.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using fluxtext::Qwen3ForCausalLM;
using tensor::Array;

fluxtext::Qwen3TextConfig configWith(int64_t layers) {
  const auto& b = fluxtext::Qwen3TextConfig::qwen3_4B();
  return fluxtext::Qwen3TextConfig(b.vocabSize, b.hiddenSize, b.intermediateSize, layers, b.numAttentionHeads,
                                   b.numKeyValueHeads, b.maxPositionEmbeddings, b.rmsNormEps, b.ropeTheta, true,
                                   b.hiddenAct, b.attentionBias, b.attentionDropout, 128);
}

// Random bf16 weights, then every Linear and the embedding table packed to 8 bits.
std::shared_ptr<Qwen3ForCausalLM> makeModel(int64_t layers) {
  auto model = std::make_shared<Qwen3ForCausalLM>(configWith(layers));
  tensor::nn::Parameters p;
  for (auto& [k, v] : model->parameters())
    p[k] = tensor::astype(tensor::random::normal(v.shape(), tensor::float32, 0.0, 0.02), tensor::bfloat16);
  model->update(p);
  tensor::nn::quantize(*model, 64, 8);
  model->useTiedWeights = true;
  std::vector<Array> all;
  for (auto& [k, v] : model->parameters())
    if (k.rfind("lm_head.", 0) != 0) all.push_back(v);
  tensor::eval(all);
  return model;
}

// Best seconds of `fn` over `runs` calls, interleaved with nothing else.
double best(const std::function<void()>& fn, int runs) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) b = std::min(b, bench::bestSeconds(fn, 1));
  return b;
}

// Seconds per generated token of a greedy generation, from the loop's own phase timings.
double secondsPerToken(Qwen3ForCausalLM& model, int64_t tokens) {
  const fluxtext::GenerationLoop::Model stepper{
      [&] { return model.createCache(); },
      [&](const Array& ids, std::vector<tensor::nn::KVCache>* cache) { return model.nextTokenLogits(ids, cache); }};
  std::vector<int32_t> prompt(16);
  for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = int32_t(i * 977 % 150000);
  const fluxtext::GenerationLoop::Prompt text{[&] { return prompt; }, [](int32_t) { return false; },
                                              [](const std::vector<int32_t>&) { return std::string(); }, 20, true};
  auto parameters = fluxtext::GenerateParameters::greedy();
  parameters.maxTokens = tokens;
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  profiler.enable();
  fluxtext::GenerationLoop::run(stepper, text, parameters, {});
  const auto metrics = profiler.getLLMMetrics();
  profiler.disable();
  return metrics.generationTime / double(metrics.generatedTokens);
}

}  // namespace

const bench::Usage usage{.synopsis = "text-generation-bench",
                         .description =
                             "Text generation with Qwen3 at the 4B widths, 8-bit weights: a greedy decoding step (one\n"
                             "layer and the rest, projected to 36 layers) against reading the weights at the measured\n"
                             "bandwidth, the generators' loop, and a 512-token prefill against oneDNN's bf16 rate.\n",
                         .sections = "decode, loop, prefill"};

int main(int argc, char** argv) {
  bench::arguments(argc, argv, usage);
  bench::startBenchmark();
  const int64_t fullLayers = 36, tokens = 32;
  auto four = makeModel(4);
  const auto& c = four->config;

  // 1. Decoding. The pieces of one step, each alone, after a 16-token prompt in the caches.
  auto cache = four->createCache();
  std::vector<int32_t> prompt(16, 11);
  four->nextTokenLogits(Array::fromVector(prompt, {1, 16}), &cache).eval();
  const Array h = tensor::random::normal({1, 1, c.hiddenSize});
  h.eval();
  bench::ReadSweep sweep;
  double layerSeconds = 1e30, restSeconds = 1e30, sweepSeconds = 1e30, loopSeconds = 1e30;
  const bool pieces = bench::section("decode"), loop = bench::section("loop");
  for (int run = 0; run < 5; ++run) {
    for (size_t i = 0; pieces && i < four->model->layers.size(); ++i) {
      const tensor::nn::DecoderPositions positions{.offset = cache[i].offset()};
      layerSeconds =
          std::min(layerSeconds, best([&] { (*four->model->layers[i])(h, Array(), positions, &cache[i]).eval(); }, 3));
    }
    if (pieces)
      restSeconds = std::min(
          restSeconds,
          best(
              [&] {
                const Array e = (*four->model->embed_tokens)(Array::fromVector(std::vector<int32_t>{7}, {1, 1}));
                const Array logits = four->model->embed_tokens->asLinear((*four->model->norm)(e));
                tensor::argmax(logits).item<uint32_t>();
              },
              3));
    sweepSeconds = std::min(sweepSeconds, bench::bestSeconds([&] { sweep.run(); }, 1));
    if (loop && run < 2) loopSeconds = std::min(loopSeconds, secondsPerToken(*four, tokens));
  }
  const double bandwidth = sweep.bytes() / sweepSeconds;
  double layerBytes = 0, restBytes = 0;
  for (const auto& [k, v] : four->parameters()) {
    if (k.rfind("lm_head.", 0) == 0) continue;
    (k.rfind("model.layers.", 0) == 0 ? layerBytes : restBytes) += double(v.nbytes());
  }
  layerBytes /= 4;
  const double projected = restSeconds + double(fullLayers) * layerSeconds;
  const double bound = (restBytes + double(fullLayers) * layerBytes) / bandwidth;
  std::printf("read sweep %.1f GB/s; per step: layer %.1f MB, rest %.1f MB\n", bandwidth / 1e9, layerBytes / 1e6,
              restBytes / 1e6);
  // The pieces are timed only in the "decode" section.
  if (pieces) std::printf("per step: layer %.2f ms, rest %.2f ms\n", layerSeconds * 1e3, restSeconds * 1e3);
  std::printf("packed weights of the 36-layer model %.2f GB\n", (restBytes + double(fullLayers) * layerBytes) / 1e9);
  if (pieces)
    bench::report("greedy decoding, 36 layers projected, tokens/s", 1.0 / projected, 1.0 / bound, "tok/s", 0.6);
  if (loop)
    bench::report("generation loop, 4 layers as built, tokens/s", 1.0 / loopSeconds,
                  bandwidth / (restBytes + 4 * layerBytes), "tok/s", 0.6);
  if (pieces || loop) {
    // One step of the 4-layer model as the loop takes it: the next token's logits and its choice.
    const auto step = bench::recordSteps([&] {
      const Array logits = four->nextTokenLogits(Array::fromVector(std::vector<int32_t>{7}, {1, 1}), &cache);
      tensor::argmax(logits).item<uint32_t>();
    });
    bench::printStepAnatomy("a 4-layer step", step, restBytes + 4 * layerBytes, bandwidth);
  }
  if (!bench::section("prefill")) return 0;

  // 2. Prefill of 512 tokens against the bf16 matmul rate at the MLP's shape.
  const int64_t L = 512;
  std::vector<int32_t> ids(L);
  for (int64_t i = 0; i < L; ++i) ids[size_t(i)] = int32_t(i * 37 % 150000);
  const Array input = Array::fromVector(ids, {1, L});
  const int64_t M = L, N = c.intermediateSize, K = c.hiddenSize;
  auto a = bench::randomBf16(size_t(M * K), 1), b = bench::randomBf16(size_t(N * K), 2);
  std::vector<uint16_t> out(size_t(M * N));
  bench::DirectMatmul gemm(dnnl::memory::data_type::bf16, M, N, K, true, a.data(), b.data(), out.data());
  const auto t = bench::pairedSeconds(
      [&] {
        auto cache = four->createCache();
        four->nextTokenLogits(input, &cache).eval();
      },
      [&] { gemm.run(); }, 3);
  const double d = double(K), q = double(c.numAttentionHeads * c.headDim), kv = double(c.numKeyValueHeads * c.headDim),
               mlp = double(N), n = double(L);
  // Per layer: the seven projections and the two causal attention products; then the head for one row.
  const double flops =
      4 * (2 * n * (d * q + 2 * d * kv + q * d + 3 * d * mlp) + 2 * n * n * q) + 2 * d * double(c.vocabSize);
  const double rate = 2.0 * double(M) * double(N) * double(K) / t.yardstick;
  bench::report("prefill 512 tokens (4 layers, 8-bit), GFLOP/s", flops / t.ours / 1e9, rate / 1e9, "GFLOP/s", 0.6);
  std::printf("prefill %.3f s for 4 layers; projected 36-layer prefill %.2f s (load %s)\n", t.ours,
              t.ours * double(fullLayers) / 4, bench::loadAverage().c_str());
  return 0;
}
