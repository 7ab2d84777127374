// One denoising step of the transformer at the released widths (4096 wide, 32 heads, 12288 MLP,
// text width 3072) with 2 of the 36 blocks, on a 1024x1024 image (4096 image tokens), for bf16 and
// 8-bit weights in each compute path. Prints seconds per block, the projected full step, and the
// ratio of the step's matrix-product work at oneDNN's product rate, timed right after each path, to
// the time.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "Common/BenchCommandLine.h"
#include "Common/Yardsticks.h"
#include "ErnieImage/ErnieTransformer.h"
#include "ErnieImage/ErnieWeightFolder.h"
#include "Platform/System/ProcessInfo.h"
#include "Tensor/Tensor.h"

using tensor::Array;
namespace t = tensor;
using Clock = std::chrono::steady_clock;

namespace ernie {
namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

uint64_t seedCounter = 1;
Array weight(const t::Shape& shape, double scale) {
  return t::astype(t::random::normal(shape, t::float32, 0.0, scale, t::random::key(seedCounter++)), t::bfloat16);
}

std::map<std::string, Array> weights(const ErnieDims::Transformer& d, int bits) {
  std::map<std::string, Array> w;
  auto lin = [&](const std::string& k, int64_t in, int64_t out, bool bias) {
    Array m = weight({out, in}, 1.0 / std::sqrt(double(in)));
    if (bits) {
      t::QuantizedWeight q = t::quantize(m, 64, bits);
      t::eval(q.weight, q.scales, q.biases);
      w[k + ".weight"] = q.weight;
      w[k + ".scales"] = q.scales;
      w[k + ".biases"] = q.biases;
    } else {
      m.eval();
      w[k + ".weight"] = m;
    }
    if (bias) w[k + ".bias"] = weight({out}, 0.02);
  };
  w["x_embedder.proj.weight"] = weight({d.hidden, 1, 1, d.latentChannels}, 0.1);
  w["x_embedder.proj.bias"] = weight({d.hidden}, 0.02);
  lin("text_proj", d.textWidth, d.hidden, true);
  lin("time_embedding.linear_1", d.hidden, d.hidden, true);
  lin("time_embedding.linear_2", d.hidden, d.hidden, true);
  lin("adaln_modulation", d.hidden, 6 * d.hidden, true);
  lin("final_norm.linear", d.hidden, 2 * d.hidden, true);
  lin("final_linear", d.hidden, d.latentChannels, true);
  for (int64_t i = 0; i < d.blocks; ++i) {
    const std::string l = "layers." + std::to_string(i);
    for (const char* n :
         {".self_attention.to_q", ".self_attention.to_k", ".self_attention.to_v", ".self_attention.to_out.0"})
      lin(l + n, d.hidden, d.hidden, false);
    lin(l + ".mlp.gate_proj", d.hidden, d.mlp, false);
    lin(l + ".mlp.up_proj", d.hidden, d.mlp, false);
    lin(l + ".mlp.linear_fc2", d.mlp, d.hidden, false);
    for (const char* n : {".adaLN_sa_ln.weight", ".adaLN_mlp_ln.weight"}) w[l + n] = t::ones({d.hidden}, t::bfloat16);
    for (const char* n : {".self_attention.norm_q.weight", ".self_attention.norm_k.weight"})
      w[l + n] = t::ones({d.headDim}, t::bfloat16);
  }
  return w;
}

}  // namespace
}  // namespace ernie

const bench::Usage usage{
    .synopsis = "ernie-step-bench",
    .description =
        "One ERNIE-Image-Turbo denoising step at the released widths (2 of the 36 blocks, projected),\n"
        "1024x1024, bf16 and 8-bit weights in each compute path, against the step's products at\n"
        "oneDNN's product rate timed right after each path.\n"};

int main(int argc, char** argv) {
  using namespace ernie;
  bench::arguments(argc, argv, usage);
  ErnieDims::Transformer d;  // the released widths
  const int64_t fullBlocks = d.blocks;
  d.blocks = 2;
  const int64_t h = 64, w = 64, T = 128;
  const int64_t L = h * w + T;
  // Matrix products of one block: q, k, v, out, gate, up, down, then scores and weighted values.
  const double blockFlops =
      2.0 * L * (4.0 * d.hidden * d.hidden + 3.0 * d.hidden * d.mlp) + 4.0 * double(L) * L * d.hidden;
  const double topFlops = 2.0 * (T * d.textWidth * d.hidden + h * w * d.latentChannels * d.hidden * 2.0);
  const double stepFlops = fullBlocks * blockFlops + topFlops;

  bench::startBenchmark();
  // The product-rate yardsticks of the step's shape class: float32 for the reference path (its
  // products promote to float32), bfloat16 for the other two.
  bench::GemmYardstick f32Gemm(false, 4096, 4096, 4096), bf16Gemm(true, 4096, 4096, 4096);
  auto rate = [](bench::GemmYardstick& g) { return g.flops() / bench::bestSeconds([&] { g.run(); }, 3); };
  std::printf("%-6s %-12s %10s %12s %8s %10s %14s\n", "weights", "path", "s/block", "s/step(36)", "ratio", "peak MB",
              "GEMM GFLOP/s");

  Array x = t::astype(t::random::normal({1, d.latentChannels, h, w}, t::float32, 0, 1, t::random::key(5)), t::bfloat16);
  Array text = t::astype(t::random::normal({1, T, d.textWidth}, t::float32, 0, 1, t::random::key(6)), t::bfloat16);
  Array ts = Array::fromVector(std::vector<float>{500.0f}, {1}, t::float32);
  auto pos = ErnieTransformer::positions(h, w, T, d);
  t::eval(x, text, ts, pos.cos, pos.sin);

  for (int bits : {0, 8}) {
    auto tensors = weights(d, bits);
    ErnieWeightFolder folder(std::move(tensors), "transformer");
    ErnieTransformer net(folder, d);
    net.materialize();
    struct Path {
      const char* name;
      ErnieTransformer::Stream stream;
      bench::GemmYardstick* yardstick;
    };
    for (const Path& p : {Path{"reference", ErnieTransformer::Stream::reference, &f32Gemm},
                          Path{"bf16Matmuls", ErnieTransformer::Stream::bf16Matmuls, &bf16Gemm},
                          Path{"bf16", ErnieTransformer::Stream::bf16, &bf16Gemm}}) {
      net.stream = p.stream;
      net.compiledBlocks.clear();
      net(x, ts, text, pos, {}).eval();  // traces the compiled blocks
      auto start = Clock::now();
      net(x, ts, text, pos, {}).eval();
      const double twoBlocks = seconds(start);
      const double perBlock = twoBlocks / 2.0;
      const double step = perBlock * fullBlocks;
      const double gemmRate = rate(*p.yardstick);
      const double ratio = (stepFlops / gemmRate) / step;
      std::printf("%-6s %-12s %10.3f %12.2f %8.2f %10llu %9.1f %s\n", bits ? "8-bit" : "bf16", p.name, perBlock, step,
                  ratio, static_cast<unsigned long long>(platform::processMemory().peak >> 20), gemmRate / 1e9,
                  p.yardstick->bf16 ? "bf16" : "f32");
      std::fflush(stdout);
    }
  }
  return 0;
}
