// Times, with random bf16 weights at the released widths:
//  - a 512 × 512 image (36 × 36 patches of 14) through 4 layers of the Pixtral vision encoder
//    (hidden 1024, 16 heads of 64, MLP 4096), projected to its 24 layers;
//  - one Qwen3.5 gated delta-net layer (hidden 2560, 16 key and 32 value heads of 128, kernel 4)
//    over a 2048-token prompt.
// The yardstick is oneDNN's bf16 matrix-product rate measured alternately in the same run: the
// ratio is (the pass's FLOPs / that rate) / the measured time.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Common/BenchClock.h"
#include "Common/BenchCommandLine.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35GatedDeltaNet.h"
#include "FluxTextEncoders/Vision/VisionEncoder.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a;
  f >> a;
  return a;
}

void randomBf16(tensor::nn::Module& module) {
  tensor::nn::Parameters p;
  for (auto& [k, v] : module.parameters())
    p[k] = tensor::astype(tensor::random::normal(v.shape(), tensor::float32, 0.0, 0.02), tensor::bfloat16);
  module.update(p);
  std::vector<Array> all;
  for (auto& [k, v] : module.parameters()) all.push_back(v);
  tensor::eval(all);
}

// oneDNN bf16 GEMM [M, K] × [K, N].
struct Yardstick {
  tensor::backend::GemmDesc d;
  std::vector<tensor::bfloat16_t> a, b, c;
  Yardstick(int64_t M, int64_t N, int64_t K) {
    d.inDtype = tensor::bfloat16;
    d.outDtype = tensor::bfloat16;
    d.M = M;
    d.N = N;
    d.K = K;
    d.transB = true;
    d.lda = K;
    d.ldb = K;
    d.ldc = N;
    a.assign(size_t(M * K), 0.01f);
    b.assign(size_t(N * K), 0.02f);
    c.resize(size_t(M * N));
  }
  void run() { tensor::backend::gemm(d, a.data(), b.data(), c.data()); }
  double flops() const { return 2.0 * double(d.M) * double(d.N) * double(d.K); }
};

void report(const char* name, double flops, const bench::Pair& t, const Yardstick& y) {
  const double rate = y.flops() / t.yardstick;
  std::printf("%s: %.3f s  %.1f GFLOP  %.1f GFLOP/s  yardstick %.1f GFLOP/s  ratio %.2f  (load %s)\n", name, t.ours,
              flops / 1e9, flops / t.ours / 1e9, rate / 1e9, flops / rate / t.ours, loadAverage().c_str());
}

}  // namespace

const bench::Usage usage{
    .synopsis = "vision-language-bench",
    .description =
        "A 512x512 image through 4 layers of the Pixtral vision encoder (projected to 24) and one\n"
        "Qwen3.5 gated delta-net layer over 2048 tokens, random bf16 weights at the released widths,\n"
        "against oneDNN's bf16 product rate timed alternately.\n",
    .threads = false};

int main(int argc, char** argv) {
  bench::arguments(argc, argv, usage);
  std::printf("kernels %s, oneDNN ISA %s\n", tensor::backend::kernelLevel(), tensor::backend::isaName());

  {
    fluxtext::PixtralVisionConfig config;
    config.numHiddenLayers = 4;
    fluxtext::VisionEncoder encoder(config);
    randomBf16(encoder);
    const Array image = tensor::random::normal({1, 512, 512, 3}, tensor::float32, 0.0, 1.0);
    const double N = 36.0 * 36.0, D = 1024, F = 4096, patchIn = 14.0 * 14.0 * 3.0;
    const double layer = 2 * N * 4 * D * D + 2 * N * 3 * D * F + 2 * 2 * N * N * D;
    const double flops = 2 * N * patchIn * D + double(config.numHiddenLayers) * layer;
    Yardstick y(1296, 4096, 1024);
    const auto t = bench::pairedSeconds([&] { encoder(image).eval(); }, [&] { y.run(); }, 3);
    report("Pixtral encoder, 512x512, 4 of 24 layers", flops, t, y);
    std::printf("projected 24-layer encoder: %.2f s\n", t.ours / double(config.numHiddenLayers) * 24.0);
  }

  {
    fluxtext::Qwen35TextConfig config;
    config.hiddenSize = 2560;
    config.intermediateSize = 9216;
    config.numHiddenLayers = 1;
    config.numAttentionHeads = 16;
    config.numKeyValueHeads = 4;
    fluxtext::Qwen35GatedDeltaNet net(config);
    randomBf16(net);
    const int64_t L = 2048;
    const Array x = tensor::astype(tensor::random::normal({1, L, 2560}, tensor::float32, 0.0, 1.0), tensor::bfloat16);
    const double H = 2560, conv = 8192, value = 4096, heads = 32, Dk = 128, Dv = 128;
    // Projections, the depthwise convolution and the recurrence (decay, read, write, read-out).
    const double flops = 2 * double(L) * H * (conv + value + 2 * heads) + 2 * double(L) * value * H +
                         2 * double(L) * conv * 4 + double(L) * heads * 7 * Dk * Dv;
    Yardstick y(2048, 8192, 2560);
    const auto t = bench::pairedSeconds(
        [&] {
          fluxtext::Qwen35DeltaState state;
          net(x, Array(), state).eval();
        },
        [&] { y.run(); }, 3);
    report("Qwen3.5 gated delta-net layer, 2048 tokens", flops, t, y);
  }
  return 0;
}
