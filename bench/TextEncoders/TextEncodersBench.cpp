// Times 4 Qwen3 decoder layers at the klein 4B text encoder's widths (hidden 2560, 32 heads of
// 128, 8 key/value heads, MLP 9728) with 8-bit weights over a 512-token prompt, the way the klein
// extractor runs them (one masked pass, three hidden states kept). The yardstick is oneDNN's bf16
// matrix-product rate measured in the same run: the ratio is (FLOPs / that rate) / measured time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/NN/Quantize.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& fn, int runs) {
  fn();  // warm-up: first-touch allocations and oneDNN primitive creation
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// oneDNN bf16 GEMM at the MLP's shape: [512, 2560] × [2560, 9728].
double bf16MatmulRate() {
  tensor::backend::GemmDesc d;
  d.inDtype = tensor::bfloat16;
  d.outDtype = tensor::bfloat16;
  d.M = 512;
  d.N = 9728;
  d.K = 2560;
  d.transB = true;
  d.lda = d.K;
  d.ldb = d.K;
  d.ldc = d.N;
  std::vector<tensor::bfloat16_t> a(d.M * d.K, 0.01f), b(d.N * d.K, 0.02f), c(d.M * d.N);
  double t = seconds([&] { tensor::backend::gemm(d, a.data(), b.data(), c.data()); }, 5);
  return 2.0 * d.M * d.N * d.K / t;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a;
  f >> a;
  return a;
}

}  // namespace

int main() {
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

  const double rate = bf16MatmulRate();
  std::printf("yardstick: oneDNN bf16 GEMM 512x9728x2560: %.1f GFLOP/s (load %s)\n", rate / 1e9, loadAverage().c_str());
  const double t = seconds([&] { model.model->forwardWithHiddenStates(input, {1, 2, 3}, attention); }, 3);
  // Per layer: the seven projections and the two attention products over the full key range.
  const double d = 2560, q = 32 * 128, kv = 8 * 128, mlp = 9728, L = double(tokens);
  const double layerFlops = 2 * L * (d * q + 2 * d * kv + q * d + 3 * d * mlp) + 2 * 2 * L * L * q;
  const double perLayer = t / double(layers);
  std::printf("Qwen3 layer, 8-bit, 512 tokens: %.3f s/layer   %.1f GFLOP   ideal %.3f s   ratio %.2f\n", perLayer,
              layerFlops / 1e9, layerFlops / rate, layerFlops / rate / perLayer);
  std::printf("projected 36-layer klein 4B encoder: %.2f s (load %s)\n", perLayer * double(fullLayers),
              loadAverage().c_str());
  return 0;
}
