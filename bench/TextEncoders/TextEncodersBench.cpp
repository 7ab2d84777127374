// Times 4 Qwen3 decoder layers at the klein 4B text encoder's widths (hidden 2560, 32 heads of
// 128, 8 key/value heads, MLP 9728) with 8-bit weights over a 512-token prompt, the way the klein
// extractor runs them (one masked pass, three hidden states kept). The layers keep their
// activations in float32 after every norm, so the yardstick is oneDNN's float32 product rate on the
// MLP's shape, timed alternately with the layers: ratio = (FLOPs / that rate) / measured time.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "Common/BenchCommandLine.h"
#include "Common/Yardsticks.h"
#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "Tensor/NN/Quantize.h"
#include "Tensor/Tensor.h"

namespace {
using tensor::Array;
}  // namespace

const bench::Usage usage{
    .synopsis = "text-encoders-bench",
    .description =
        "4 Qwen3 decoder layers at the klein 4B text encoder's widths, 8-bit weights, over a\n"
        "512-token prompt as the klein extractor runs them, against oneDNN's f32 product rate on the\n"
        "MLP's shape timed alternately.\n"};

int main(int argc, char** argv) {
  bench::arguments(argc, argv, usage);
  bench::startBenchmark();
  const int64_t layers = 4, fullLayers = 36, tokens = 512;
  fluxtext::Qwen3TextConfig config(1024, 2560, 9728, layers, 32, 8, 40960, 1e-6f, 1000000.0f, true, "silu", false, 0.0f,
                                   128);
  fluxtext::Qwen3ForCausalLM model(config);
  {
    tensor::nn::Parameters p;
    for (auto& [k, v] : model.parameters())
      p[k] = tensor::astype(tensor::random::normal(v.shape(), tensor::float32, 0.0, 0.02), tensor::bfloat16);
    model.update(p);
    tensor::nn::quantize(model, 64, 8);
    std::vector<Array> all;
    for (auto& [k, v] : model.parameters()) all.push_back(v);
    tensor::eval(all);
  }
  model.model->memoryConfig = fluxtext::TextEncoderMemoryConfig::aggressive;
  std::vector<int32_t> ids(tokens);
  for (int64_t i = 0; i < tokens; ++i) ids[i] = int32_t((i * 37) % 1000);
  std::vector<int32_t> mask(tokens, 1);
  std::fill(mask.begin() + 400, mask.end(), 0);
  const Array input = Array::fromVector(ids, {1, tokens});
  const Array attention = Array::fromVector(mask, {1, tokens});

  bench::GemmYardstick yardstick(false, 512, 9728, 2560);
  const auto p = bench::pairedSeconds(
      [&] {
        model.model->forwardWithHiddenStates(input, {1, 2, 3}, attention);
      },
      [&] { yardstick.run(); }, 3, 5);
  const double rate = yardstick.flops() / p.yardstick;
  std::printf("yardstick: %s: %.1f GFLOP/s\n", yardstick.name().c_str(), rate / 1e9);
  // Per layer: the seven projections and the two attention products over the full key range.
  const double d = 2560, q = 32 * 128, kv = 8 * 128, mlp = 9728, L = double(tokens);
  const double layerFlops = 2 * L * (d * q + 2 * d * kv + q * d + 3 * d * mlp) + 2 * 2 * L * L * q;
  const double perLayer = p.ours / double(layers);
  std::printf(
      "Qwen3 layer, 8-bit, 512 tokens: %.3f s/layer   %.1f GFLOP   ideal %.3f s   ratio %.2f (target >= 0.60)\n",
      perLayer, layerFlops / 1e9, layerFlops / rate, layerFlops / rate / perLayer);
  std::printf("projected 36-layer klein 4B encoder: %.2f s (load %s)\n", perLayer * double(fullLayers),
              bench::loadAverage().c_str());
  return 0;
}
