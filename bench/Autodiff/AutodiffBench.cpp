// The fusing compile and the backward pass at training sizes:
// - a chain of 8 element-wise operations on 64 Mi floats, compiled (one pass) and uncompiled (one
//   pass per operation), against a multi-threaded copy of the same bytes timed alternately;
// - forward and backward of one FLUX.2 klein double-stream block (bf16, 1024 tokens: 768 image and
//   256 text), gradients for the inputs and every weight, against 3× the forward's product FLOPs
//   at oneDNN's bf16 matrix-product rate measured in the same run.
#include <cstdio>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "Flux2Core/Transformer/Flux2TransformerBlock.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Tensor.h"
#include "bench/Tensor/BenchClock.h"
#include "bench/Tensor/Yardsticks.h"

namespace {

using tensor::Array;

std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = "?";
  if (f) {
    if (!std::fgets(buf, sizeof(buf), f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  return s.substr(0, s.find(' '));
}

std::vector<Array> chain(const std::vector<Array>& in) {
  Array t = tensor::add(tensor::multiply(in[0], 1.5f), 0.25f);
  t = tensor::maximum(tensor::subtract(t, in[0]), -0.5f);
  t = tensor::multiply(tensor::abs(t), 0.75f);
  t = tensor::minimum(tensor::add(t, in[0]), 2.0f);
  return {t};
}

void fusedChain() {
  const int64_t n = int64_t(64) << 20;
  Array x = tensor::astype(tensor::random::uniform({n}, tensor::float32, -1.0, 1.0, tensor::random::key(1)),
                           tensor::float32);
  x.eval();
  auto compiled = tensor::compile(chain);
  bench::CopySweep copy;
  copy.size = size_t(n) * 4;
  copy.src.assign(copy.size, 1);
  copy.dst.assign(copy.size, 0);
  const double bytes = 2.0 * double(n) * 4;  // one read and one write of every element
  auto fused = bench::pairedSeconds([&] { compiled({x})[0].eval(); }, [&] { copy.run(); });
  bench::report("8-op chain on 64 Mi floats, compiled (GB/s)", bytes / fused.ours / 1e9,
                copy.bytes() / fused.yardstick / 1e9, "GB/s", 0.6);
  auto plain = bench::pairedSeconds([&] { chain({x})[0].eval(); }, [&] { compiled({x})[0].eval(); });
  std::printf("%-58s compiled %.3f s, uncompiled %.3f s: %.2fx faster (load %s)\n\n", "8-op chain, compiled vs not",
              plain.yardstick, plain.ours, plain.ours / plain.yardstick, loadAverage().c_str());
}

double bf16MatmulRate() {
  tensor::backend::GemmDesc d;
  d.inDtype = tensor::bfloat16;
  d.outDtype = tensor::bfloat16;
  d.M = 1024;
  d.N = 9216;
  d.K = 3072;
  d.transB = true;
  d.lda = d.K;
  d.ldb = d.K;
  d.ldc = d.N;
  std::vector<tensor::bfloat16_t> a(d.M * d.K, 0.01f), b(d.N * d.K, 0.02f), c(d.M * d.N);
  const double t = bench::bestSeconds([&] { tensor::backend::gemm(d, a.data(), b.data(), c.data()); }, 5);
  return 2.0 * d.M * d.N * d.K / t;
}

Array randomBf16(const tensor::Shape& shape, uint64_t seed, float scale = 1.0f) {
  Array a = tensor::astype(
      tensor::multiply(tensor::random::normal(shape, tensor::float32, 0.0, 1.0, tensor::random::key(seed)), scale),
      tensor::bfloat16);
  a.eval();
  return a;
}

void blockBackward() {
  using namespace flux2;
  const Flux2TransformerConfig cfg = Flux2TransformerConfig::klein4B();
  const int64_t H = cfg.numAttentionHeads, D = cfg.attentionHeadDim, d = H * D, mlp = 3 * d;
  const int64_t imgTokens = 768, txtTokens = 256, L = imgTokens + txtTokens;
  const double forwardFlops = 8.0 * L * d * d + 6.0 * L * d * mlp + 4.0 * L * L * d;

  tensor::random::seed(7);
  Flux2TransformerBlock block(d, H, D, 3.0f);
  tensor::nn::Parameters p;
  for (auto& [k, v] : block.parameters()) p[k] = tensor::astype(v, tensor::bfloat16);
  block.update(p);
  std::vector<Array> weights;
  for (auto& [k, v] : block.parameters()) weights.push_back(v);
  tensor::eval(weights);

  Flux2RoPE rope(cfg.axesDimsRope, cfg.ropeTheta, 8);
  RotaryTables tables = rope(generateCombinedPositionIDs(txtTokens, 24, 32));
  tensor::eval(tables.cos, tables.sin);
  const Array img = randomBf16({1, imgTokens, d}, 1), txt = randomBf16({1, txtTokens, d}, 2),
              temb = randomBf16({1, d}, 3);
  std::vector<ModulationParams> imgMod, txtMod;
  for (int i = 0; i < 2; ++i) {
    imgMod.push_back({randomBf16({1, d}, 10 + i), randomBf16({1, d}, 12 + i, 0.1f), randomBf16({1, d}, 14 + i)});
    txtMod.push_back({randomBf16({1, d}, 20 + i), randomBf16({1, d}, 22 + i, 0.1f), randomBf16({1, d}, 24 + i)});
  }
  auto vg = tensor::nn::valueAndGrad([&](tensor::nn::Module& m, const std::vector<Array>& in) {
    auto out = static_cast<Flux2TransformerBlock&>(m)(in[0], in[1], temb, tables, imgMod, txtMod);
    Array loss = tensor::add(tensor::sum(tensor::astype(out.img, tensor::float32)),
                             tensor::sum(tensor::astype(out.txt, tensor::float32)));
    return std::vector<Array>{loss};
  });
  auto step = [&] {
    auto [loss, grads] = vg(block, {img, txt});
    std::vector<Array> all{loss[0]};
    for (auto& [k, g] : grads) all.push_back(g);
    tensor::eval(all);
  };
  const double rate = bf16MatmulRate();
  const size_t base = tensor::memory::activeMemory();
  tensor::memory::resetPeakMemory();
  const double t = bench::bestSeconds(step, 2);
  const double peak = double(tensor::memory::peakMemory() - base) / (1 << 20);
  const double ideal = 3.0 * forwardFlops / rate;
  bench::report("double-stream block fwd+bwd, bf16, 1024 tokens (GFLOP/s)", 3.0 * forwardFlops / t / 1e9,
                rate / 1e9, "GFLOP/s", 0.5);
  std::printf("  %.3f s against %.3f s at the GEMM rate; peak above the weights %.0f MiB (load %s)\n", t, ideal, peak,
              loadAverage().c_str());
}

}  // namespace

int main() {
  std::printf("threads %d, oneDNN ISA %s, load %s\n\n", tensor::backend::threadCount(), tensor::backend::isaName(),
              loadAverage().c_str());
  fusedChain();
  blockBackward();
  return 0;
}
